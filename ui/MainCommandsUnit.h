// Helpers of the main window's commands that need no window: the shell gate,
// the second copy's command line, the text editor's command and shortcuts.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

//--- Shell gate
// Every ShellExecuteA and WinExec of the program goes through ShellCall, so
// a test can watch them instead of starting real programs.
struct TShellCall {
  bool Exec = false;   // true: WinExec of Target; false: ShellExecuteA
  HWND Owner = nullptr;
  std::string Verb;    // "open", "explore"; empty for WinExec
  std::string Target;  // command line, web address or folder
};
// Returns what the platform call would: above 31 on success.
typedef uintptr_t (*TShellCallHook)(const TShellCall& Call);
extern TShellCallHook ShellCallHook;  // null: the real platform call
uintptr_t ShellCall(const TShellCall& Call);

// ShellExecuteA(Owner, Verb, Target) with no parameters or folder, SW_SHOWNORMAL.
uintptr_t ShellOpen(HWND Owner, const std::string& Verb, const std::string& Target);
// WinExec(CommandLine, SW_SHOWNORMAL); above 31 when the process started.
uintptr_t ShellExec(const std::string& CommandLine);

//--- Text helpers
// Leading and trailing characters of codes 0 to 32 removed.
std::string TrimBlanks(const std::string& Text);
// A decimal integer with optional sign; 0 when Text is none or overflows 32 bits.
int32_t DecimalOrZero(const std::string& Text);
// Double quotes around Word when it holds a blank; nothing else is escaped.
std::string QuoteWithBlank(const std::string& Word);

//--- Second copy of the program
// The first word whose name (before its first "=") is Name in any letter
// case becomes Name=Value; without one, Name=Value is appended.
void SetCommandWord(std::vector<std::string>& Words, const std::string& Name,
                    const std::string& Value);
// ExePath and Words joined by blanks, each quoted when it holds a blank,
// with Port set to Port and, when IP is not 0, IP set to its signed decimal.
std::string SecondCopyCommandLine(const std::string& ExePath, std::vector<std::string> Words,
                                  int32_t Port, int32_t IP);

//--- The registered text editor
// The default value of HKEY_CLASSES_ROOT\txtfile\shell\open\command; empty when missing.
std::string ReadEditorCommand();
// The first "%SystemRoot%" becomes WindowsDir (when not empty); then every
// "%1" and "*" becomes FileName, in one pass, unquoted.
std::string BuildEditorCommand(const std::string& Command, const std::string& WindowsDir,
                               const std::string& FileName);

//--- Shortcuts
// With AllUsers, the first "\Administrator\" of Folder becomes "\All Users\".
std::string ShortcutFolder(const std::string& Folder, bool AllUsers);
// Writes Folder\Name.lnk pointing at Target (replacing an existing file).
// COM must be initialised on the calling thread. Failures are silent.
void CreateShortcut(const std::string& Target, const std::string& Folder, const std::string& Name,
                    bool AllUsers);

//--- Web addresses opened by the commands
// "http://localhost" + (":" + Port unless 80) + "/".
std::string RootPageURL(int Port);
// "http://" + MakerWebHost + Path.
std::string MakerPageURL(const std::string& Path);

/*
 * Wraps the shell and registry calls that the main window's commands need, plus small text and web
 * address helpers. ShellOpen and ShellExec fill a TShellCall and pass it to ShellCall. ShellCall
 * hands the call to ShellCallHook when one is set, and otherwise calls ShellExecuteA or WinExec.
 * SecondCopyCommandLine rewrites the Port and IP words through SetCommandWord and quotes each part
 * with QuoteWithBlank. ReadEditorCommand gives the raw registry command that BuildEditorCommand
 * fills with a file name. CreateShortcut needs COM to be initialised on its thread before it is
 * called.
 */
#include "ui/MainCommandsUnit.h"

#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <climits>

#include "server/HttpServerUnit.h"

//--- Shell gate

TShellCallHook ShellCallHook = nullptr;

// A set hook replaces both platform calls, so no program is started, and the hook's value is
// returned as it is.
uintptr_t ShellCall(const TShellCall& Call) {
  if (ShellCallHook) return ShellCallHook(Call);
  if (Call.Exec) return WinExec(Call.Target.c_str(), SW_SHOWNORMAL);
  return reinterpret_cast<uintptr_t>(ShellExecuteA(Call.Owner, Call.Verb.c_str(), Call.Target.c_str(),
                                                   nullptr, nullptr, SW_SHOWNORMAL));
}

uintptr_t ShellOpen(HWND Owner, const std::string& Verb, const std::string& Target) {
  TShellCall c;
  c.Owner = Owner;
  c.Verb = Verb;
  c.Target = Target;
  return ShellCall(c);
}

uintptr_t ShellExec(const std::string& CommandLine) {
  TShellCall c;
  c.Exec = true;
  c.Target = CommandLine;
  return ShellCall(c);
}

//--- Text helpers

std::string TrimBlanks(const std::string& Text) {
  // b and e close in from both ends; a text made only of blanks and control codes ends with b == e
  // and gives "".
  size_t b = 0, e = Text.size();
  while (b < e && static_cast<unsigned char>(Text[b]) <= 32) b++;
  while (e > b && static_cast<unsigned char>(Text[e - 1]) <= 32) e--;
  return Text.substr(b, e - b);
}

int32_t DecimalOrZero(const std::string& Text) {
  size_t i = 0;
  bool negative = false;
  // Only one sign is taken, so "--5" reaches the digit loop with a "-" and gives 0.
  if (i < Text.size() && (Text[i] == '+' || Text[i] == '-')) negative = Text[i++] == '-';
  // "" and a lone "+" or "-" give 0.
  if (i == Text.size()) return 0;
  long long n = 0;
  for (; i < Text.size(); i++) {
    if (Text[i] < '0' || Text[i] > '9') return 0;
    n = n * 10 + (Text[i] - '0');
    // Stopping just past INT_MAX + 1 keeps n from overflowing long long on long digit strings, yet
    // still lets 2147483648 through for the negative case.
    if (n > static_cast<long long>(INT_MAX) + 1) return 0;
  }
  if (negative) n = -n;
  // "-2147483648" becomes INT_MIN and is kept; "2147483648" stays above INT_MAX and gives 0.
  if (n > INT_MAX || n < INT_MIN) return 0;
  return static_cast<int32_t>(n);
}

std::string QuoteWithBlank(const std::string& Word) {
  // Only the blank is checked, so a word holding a tab or a double quote comes back as it is.
  return Word.find(' ') == std::string::npos ? Word : "\"" + Word + "\"";
}

static bool SameAsciiText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    // Adding 32 lowers only the ASCII capitals, so "PORT" matches "port", but letters outside A to
    // Z must match exactly.
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

//--- Second copy of the program

void SetCommandWord(std::vector<std::string>& Words, const std::string& Name,
                    const std::string& Value) {
  for (std::string& w : Words) {
    size_t eq = w.find('=');
    // A word without "=" names nothing.
    if (eq != std::string::npos && SameAsciiText(w.substr(0, eq), Name)) {
      // The word takes Name's own spelling: with Name "Port", the word "port=80" becomes
      // "Port=8080".
      w = Name + "=" + Value;
      return;
    }
  }
  Words.push_back(Name + "=" + Value);
}

// Words comes by value, so the caller's list keeps its old Port and IP words.
std::string SecondCopyCommandLine(const std::string& ExePath, std::vector<std::string> Words,
                                  int32_t Port, int32_t IP) {
  // With ExePath "C:\Web Dir\s.exe", Words {"Root=x"}, Port 8080 and IP 0, the result is "\"C:\Web
  // Dir\s.exe\" Root=x Port=8080".
  SetCommandWord(Words, "Port", std::to_string(Port));
  if (IP != 0) SetCommandWord(Words, "IP", std::to_string(IP));
  std::string line = QuoteWithBlank(ExePath);
  for (const std::string& w : Words) line += " " + QuoteWithBlank(w);
  return line;
}

//--- The registered text editor

std::string ReadEditorCommand() {
  HKEY key;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, "txtfile\\shell\\open\\command", 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return "";
  std::string value;
  DWORD type = 0, size = 0;
  // The first query asks only for the size in bytes; a value that is not a string gives "".
  if (RegQueryValueExA(key, nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ) && size > 0) {
    value.resize(size);
    if (RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(&value[0]), &size) ==
        ERROR_SUCCESS) {
      // The second call reports the bytes it stored, which can include a terminator; cutting at
      // the first null drops it, so "notepad %1" and its null end as 10 characters.
      value.resize(size);
      size_t end = value.find('\0');
      if (end != std::string::npos) value.resize(end);
    } else {
      value.clear();
    }
  }
  RegCloseKey(key);
  return value;
}

std::string BuildEditorCommand(const std::string& Command, const std::string& WindowsDir,
                               const std::string& FileName) {
  std::string c = Command;
  size_t at = c.find("%SystemRoot%");
  // 12 is the length of "%SystemRoot%". Only its first occurrence is replaced, and an empty
  // WindowsDir leaves it in place.
  if (at != std::string::npos && !WindowsDir.empty()) c.replace(at, 12, WindowsDir);
  // One pass, so that a "*" in the inserted path is never replaced again.
  std::string out;
  for (size_t i = 0; i < c.size(); i++) {
    if (c[i] == '*') {
      out += FileName;
    } else if (c[i] == '%' && i + 1 < c.size() && c[i + 1] == '1') {
      // The i++ also skips the "1", so "%1" is replaced as a pair, while a lone "%" is copied.
      out += FileName;
      i++;
    } else {
      out += c[i];
    }
  }
  return out;
}

//--- Shortcuts

std::string ShortcutFolder(const std::string& Folder, bool AllUsers) {
  std::string f = Folder;
  size_t at = f.find("\\Administrator\\");
  // 14 characters: the backslash after the name stays.
  if (AllUsers && at != std::string::npos) f.replace(at, 14, "\\All Users");
  return f;
}

void CreateShortcut(const std::string& Target, const std::string& Folder, const std::string& Name,
                    bool AllUsers) {
  // When COM is not initialised on this thread, CoCreateInstance fails and nothing is written.
  IShellLinkA* link = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                              reinterpret_cast<void**>(&link))))
    return;
  IPersistFile* file = nullptr;
  // SetPath and Save run only when the link also offers IPersistFile, and their results are not
  // checked.
  if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
    link->SetPath(Target.c_str());
    std::string path = ShortcutFolder(Folder, AllUsers) + "\\" + Name + ".lnk";
    // With -1 as the length, the count includes the terminating null, so wide has room for it; a
    // failed count leaves a one-character string that holds only the null.
    int n = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
    std::wstring wide(n > 0 ? n : 1, L'\0');
    MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, &wide[0], n);
    file->Save(wide.c_str(), FALSE);
    file->Release();
  }
  link->Release();
}

//--- Web addresses

std::string RootPageURL(int Port) {
  return "http://localhost" + (Port == 80 ? std::string() : ":" + std::to_string(Port)) + "/";
}

std::string MakerPageURL(const std::string& Path) { return "http://" + MakerWebHost + Path; }

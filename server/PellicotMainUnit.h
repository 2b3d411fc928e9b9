// The program's settings and the start and stop of its one server.
// Settings are Name=Value lines, read from the command line and from the
// settings file beside the program; the window reads and changes the Cfg*
// globals directly and calls the operations below, all on the GUI thread.
#pragma once
#include "server/HttpServerUnit.h"

#include <cstdint>
#include <string>
#include <vector>

//--- TStringList: lines of text with Name=Value access
// The name of a line is everything before its first "=", compared with a
// key ignoring case (user locale) and without trimming; a line without "="
// has no name.
class TStringList {
 public:
  std::vector<std::string> Lines;

  int Count() const { return (int)Lines.size(); }
  void Add(const std::string& Line) { Lines.push_back(Line); }
  void Clear() { Lines.clear(); }
  // Index of the first line named Name, or -1.
  int IndexOfName(const std::string& Name) const;
  // Everything after the first "=" of the first line named Name, untrimmed;
  // empty when there is no such line.
  std::string Value(const std::string& Name) const;
  // Replaces the first line named Name, or appends one; an empty Value
  // removes that line instead.
  void SetValue(const std::string& Name, const std::string& Value);
  // Splits Text at CR LF, LF or CR; a final line end makes no empty line.
  void SetText(const std::string& Text);
  // Every line followed by CR LF.
  std::string Text() const;
};

//--- Settings globals (defaults as at program start)
extern std::string CfgFileName;      // full path of the current settings file
extern bool CfgPortGiven;            // a Port key was read
extern int32_t CfgPort;              // 80
extern bool CfgListing;              // true
extern std::string CfgRoot;          // absolute, ends in "\" after LoadSettings
extern std::string CfgGUI;           // option words
extern std::string CfgStartup;       // option words
extern std::string CfgAuthDir;
extern std::string CfgAuthUser;      // passwords in hashed form only
extern std::string CfgIndex;
extern std::string CfgIndexTemplate;
extern std::string CfgServer;        // "brenvik/1.1 (Win32)"
extern std::string CfgMIME;
extern int32_t CfgIP;                // network byte order; never saved
extern std::string CfgListingTitle;
extern std::string CfgListingInfo;
extern std::string CfgListingBg;
extern std::string CfgLinkTitle;
extern std::string CfgLinkDescr;

// The program's folder with a trailing backslash; set before main runs.
extern std::string ExeDir;
// Full path of the running program file, of any length.
std::string ProgramFilePath();

// Where AddCommandLine reads the command line; GetCommandLineA unless a
// test puts its own text here.
extern const char* (*CommandLineSource)();

//--- Settings operations
// Applies the keys found in List, in the fixed read order; an empty
// (trimmed) value changes nothing. Holds HttpLock while it replaces CfgRoot.
void ApplySettings(const TStringList& List);
// Puts the persisted settings into List as Name=Value lines, written order.
void CollectSettings(TStringList& List);
// Appends the command-line words after the program name, one line each.
void AddCommandLine(TStringList& List);
void ApplyCommandLine();
// Loads and applies one settings file. False, with nothing changed, when
// the file does not exist or cannot be read.
bool LoadSettingsFile(const std::string& FileName);
// The start-up loader: command line, settings file, command line again.
// False when the port is outside 1..65535, or when the settings file
// exists but cannot be read (then CfgFileUnread is set).
bool LoadSettings();
extern bool CfgFileUnread;
// Whether the settings file (an empty name: CfgFileName) still holds what
// this copy last read from it or wrote to it. A missing file is unchanged:
// a save loses nothing there.
enum TSettingsFileState { sfUnchanged, sfChanged, sfUnreadable };
TSettingsFileState SettingsFileState(const std::string& FileName);
// Writes the persisted settings; an empty name means CfgFileName. The old
// file is replaced only by a completely written new one.
bool SaveSettingsFile(const std::string& FileName);
// Writes the text of a save into the opened new file; true when all of it
// was written. Tests put a failing one here.
extern bool (*WriteSettingsText)(HANDLE File, const std::string& Text);

//--- Paths and folders
// Name for the wide file functions; a long one in the "\\?\" form.
std::wstring SystemFileName(const std::string& Name);
std::string ExpandPath(const std::string& Path, const std::string& Base);
std::string ExpandFolder(const std::string& Path, const std::string& Base);
std::string RelativePath(const std::string& Path, const std::string& Base);
std::string ToURLPath(const std::string& Path);
bool FolderExists(const std::string& Path);
// Creates Path with all missing parents; True when it exists afterwards
// or is too short to create.
bool ForceFolder(const std::string& Path);

//--- Option words: comma-separated, A-Z match a-z, blanks belong to a word
bool HasOption(const std::string& Word, const std::string& List);
void AddOption(std::string& List, const std::string& Word);
// Removes the first occurrence of Word and every empty item.
void RemoveOption(std::string& List, const std::string& Word);

//--- The program's server
extern HttpServerType HttpServer;
extern AuthDefRec AuthDefs;
// The window's hook for every reply header; copied into each connection.
extern TConnectionHook ResponseHeaderHook;
// The window's hook for the end of serving after an accept error that
// cannot heal; StartServer puts it into HttpServer.
extern TServerEndedHook ServerEndedHook;

// Copies the settings into HttpServer and starts it on CfgPort (with Retry,
// on up to six ports). True when it runs afterwards. Call only while stopped.
bool StartServer(bool Retry);
// Stops HttpServer, also completing a run that an accept error ended;
// nothing when it is stopped.
void StopServer();
// Copies the listing look from the settings into HttpServer. While the
// server runs, the caller holds HttpLock.
void ApplyListingLook();
// Most request bytes, header and body together, that the program accepts
// on one connection.
const int32_t RequestBytesLimit = 64 * 1024;
// The server's OnHeader hook: installs ResponseHeaderHook, limits the
// request to RequestBytesLimit, and drops every method but GET and HEAD
// without a reply.
void HandleRequestHeader(THttpServerThread* Conn);
// The server's OnRequest hook: resolves under the current CfgRoot with the
// current protection data.
void HandleRequest(THttpServerThread* Conn);

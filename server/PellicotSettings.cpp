// Settings store, settings text format and the start-up loader.
#include "server/PellicotMainUnit.h"

#include "server/HttpCriticalUnit.h"

#include <cerrno>
#include <cstdlib>

//--- Globals
std::string CfgFileName;
bool CfgPortGiven = false;
int32_t CfgPort = 80;
bool CfgListing = true;
std::string CfgRoot;
std::string CfgGUI;
std::string CfgStartup;
std::string CfgAuthDir;
std::string CfgAuthUser;
std::string CfgIndex;
std::string CfgIndexTemplate;
std::string CfgServer = "brenvik/1.1 (Win32)";
std::string CfgMIME;
int32_t CfgIP = 0;
std::string CfgListingTitle;
std::string CfgListingInfo;
std::string CfgListingBg;
std::string CfgLinkTitle;
std::string CfgLinkDescr;

static const char* const DefaultServer = "brenvik/1.1 (Win32)";

// The program's file, however long its path: a cut one would name another
// settings file and another folder.
std::string ProgramFilePath() {
  std::wstring Buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, &Buffer[0], (DWORD)Buffer.size());
    if (n == 0) return std::string();
    if (n < Buffer.size()) {
      Buffer.resize(n);
      break;
    }
    Buffer.resize(Buffer.size() * 2);
  }
  int Size = WideCharToMultiByte(CP_ACP, 0, Buffer.data(), (int)Buffer.size(), nullptr, 0, nullptr, nullptr);
  std::string Path(Size, '\0');
  WideCharToMultiByte(CP_ACP, 0, Buffer.data(), (int)Buffer.size(), &Path[0], Size, nullptr, nullptr);
  return Path;
}

static std::string ProgramFolder() {
  std::string Path = ProgramFilePath();
  size_t Slash = Path.rfind('\\');
  return Slash == std::string::npos ? std::string() : Path.substr(0, Slash + 1);
}

std::string ExeDir = ProgramFolder();

static const char* SystemCommandLine() { return GetCommandLineA(); }
const char* (*CommandLineSource)() = SystemCommandLine;

//--- Small text helpers
static bool SameText(const std::string& a, const std::string& b) {
  return CompareStringA(LOCALE_USER_DEFAULT, NORM_IGNORECASE, a.data(), (int)a.size(), b.data(),
                        (int)b.size()) == CSTR_EQUAL;
}

// Only A to Z; umlauts and all other bytes stay as they are.
static std::string LowerAZ(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
  return s;
}

// The ANSI code page's lower case, umlauts included.
static std::string AnsiLower(std::string s) {
  if (!s.empty()) CharLowerBuffA(&s[0], (DWORD)s.size());
  return s;
}

static std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (unsigned char)s[b] <= 32) b++;
  while (e > b && (unsigned char)s[e - 1] <= 32) e--;
  return s.substr(b, e - b);
}

// A signed 32-bit decimal number with an optional sign and nothing else.
static bool ParseInt32(const std::string& s, int32_t& Result) {
  size_t i = 0;
  bool Negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) Negative = s[i++] == '-';
  if (i == s.size()) return false;
  int64_t n = 0;
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    n = n * 10 + (s[i] - '0');
    if (n > 2147483648LL) return false;
  }
  if (Negative) n = -n;
  if (n > 2147483647LL || n < -2147483648LL) return false;
  Result = (int32_t)n;
  return true;
}

static std::string ChangeExtToIni(const std::string& Path) {
  size_t Dot = Path.find_last_of(".\\:");
  if (Dot != std::string::npos && Path[Dot] == '.') return Path.substr(0, Dot) + ".ini";
  return Path + ".ini";
}

//--- TStringList
static bool NameOf(const std::string& Line, std::string& Name) {
  size_t Eq = Line.find('=');
  if (Eq == std::string::npos) return false;
  Name = Line.substr(0, Eq);
  return true;
}

int TStringList::IndexOfName(const std::string& Name) const {
  std::string LineName;
  for (size_t i = 0; i < Lines.size(); i++)
    if (NameOf(Lines[i], LineName) && SameText(LineName, Name)) return (int)i;
  return -1;
}

std::string TStringList::Value(const std::string& Name) const {
  int i = IndexOfName(Name);
  if (i < 0) return std::string();
  return Lines[i].substr(Lines[i].find('=') + 1);
}

void TStringList::SetValue(const std::string& Name, const std::string& Value) {
  int i = IndexOfName(Name);
  if (Value.empty()) {
    if (i >= 0) Lines.erase(Lines.begin() + i);
  } else if (i >= 0) {
    Lines[i] = Name + "=" + Value;
  } else {
    Lines.push_back(Name + "=" + Value);
  }
}

void TStringList::SetText(const std::string& Text) {
  Lines.clear();
  size_t i = 0, n = Text.size();
  while (i < n) {
    size_t e = i;
    while (e < n && Text[e] != '\r' && Text[e] != '\n') e++;
    Lines.push_back(Text.substr(i, e - i));
    if (e < n && Text[e] == '\r') {
      e++;
      if (e < n && Text[e] == '\n') e++;
    } else if (e < n) {
      e++;
    }
    i = e;
  }
}

std::string TStringList::Text() const {
  std::string s;
  for (const std::string& Line : Lines) s += Line + "\r\n";
  return s;
}

//--- Paths and folders
std::string ExpandPath(const std::string& Path, const std::string& Base) {
  std::string p = Path;
  for (char& c : p)
    if (c == '/') c = '\\';
  if ((p.size() >= 2 && p[0] == '\\' && p[1] == '\\') || (p.size() >= 2 && p[1] == ':')) return p;
  return Base + p;
}

std::string ExpandFolder(const std::string& Path, const std::string& Base) {
  std::string p = ExpandPath(Path, Base);
  if (p.empty() || p.back() != '\\') p += '\\';
  return p;
}

std::string RelativePath(const std::string& Path, const std::string& Base) {
  if (Path.size() > Base.size() && AnsiLower(Path.substr(0, Base.size())) == AnsiLower(Base))
    return Path.substr(Base.size());
  return Path;
}

std::string ToURLPath(const std::string& Path) {
  std::string p = Path;
  for (char& c : p)
    if (c == '\\') c = '/';
  if (!p.empty() && p[0] != '/') p = "/" + p;
  return p;
}

// The name as the wide file functions take it. From MAX_PATH - 12 on (the
// bound of a folder's name) in the long-path form, "\\?\C:\..." or
// "\\?\UNC\host\...", which takes a name as it stands: made full first.
std::wstring SystemFileName(const std::string& Name) {
  int n = MultiByteToWideChar(CP_ACP, 0, Name.data(), (int)Name.size(), nullptr, 0);
  std::wstring w(n, L'\0');
  if (n) MultiByteToWideChar(CP_ACP, 0, Name.data(), (int)Name.size(), &w[0], n);
  if (w.size() < MAX_PATH - 12 || w.compare(0, 4, L"\\\\?\\") == 0) return w;
  DWORD Need = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (Need) {
    std::wstring Full(Need, L'\0');
    DWORD Got = GetFullPathNameW(w.c_str(), Need, &Full[0], nullptr);
    if (Got && Got < Need) w = Full.substr(0, Got);
  }
  if (w.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + w.substr(2);
  return L"\\\\?\\" + w;
}

bool FolderExists(const std::string& Path) {
  DWORD a = GetFileAttributesW(SystemFileName(Path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool ForceFolder(const std::string& Path) {
  std::string p = Path;
  while (!p.empty() && p.back() == '\\') p.pop_back();
  if (p.size() < 3 || FolderExists(p)) return true;
  size_t Last = p.find_last_of("\\:");
  std::string Parent = Last == std::string::npos ? std::string() : p.substr(0, Last + 1);
  // "C:\a" has the parent "C:\", "\\host\a" keeps "\\"; else drop the "\".
  if (!Parent.empty() && Parent.back() == '\\' && Parent.size() >= 2 &&
      Parent[Parent.size() - 2] != ':' && Parent[Parent.size() - 2] != '\\')
    Parent.pop_back();
  if (Parent == p) return true;
  if (!ForceFolder(Parent)) return false;
  return CreateDirectoryW(SystemFileName(p).c_str(), nullptr) != 0;
}

//--- Option words
bool HasOption(const std::string& Word, const std::string& List) {
  return LowerAZ("," + List + ",").find(LowerAZ("," + ShortStr(Word, 255) + ",")) !=
         std::string::npos;
}

void AddOption(std::string& List, const std::string& Word) {
  if (HasOption(Word, List)) return;
  if (!List.empty() && List.back() != ',') List += ',';
  List += Word;
}

void RemoveOption(std::string& List, const std::string& Word) {
  std::string W = ShortStr("," + Word + ",", 255);
  std::string l = "," + List + ",";
  size_t At = LowerAZ(l).find(LowerAZ(W));
  if (At != std::string::npos) l.erase(At, W.size() - 1);
  size_t Double;
  while ((Double = l.find(",,")) != std::string::npos) l.erase(Double, 1);
  while (!l.empty() && l.back() == ',') l.pop_back();
  while (!l.empty() && l[0] == ',') l.erase(0, 1);
  List = l;
}

//--- Applying and collecting
void ApplySettings(const TStringList& List) {
  auto Get = [&](const char* Key, std::string& Value) {
    Value = Trim(List.Value(Key));
    return !Value.empty();
  };
  std::string v;
  if (Get("cfg", v) && CfgFileName.empty()) CfgFileName = ExpandPath(v, ExeDir);
  if (Get("Port", v)) {
    CfgPortGiven = true;
    ParseInt32(v, CfgPort);
  }
  if (Get("Root", v)) {
    std::string Root = ExpandFolder(v, ExeDir), Canonical;
    // Absolute and in long form, as protection compares request paths.
    if (CanonicalRoot(Root, Canonical)) Root = Canonical;
    HttpLockHold Hold;  // connection threads read CfgRoot for every request
    CfgRoot = Root;
  }
  if (Get("Server", v)) CfgServer = v;
  if (Get("Listing", v)) CfgListing = v == "1";
  if (Get("MIME", v)) CfgMIME = v;
  if (Get("IP", v)) ParseInt32(v, CfgIP);
  if (Get("GUI", v)) CfgGUI = v;
  if (Get("Startup", v)) CfgStartup = v;
  if (Get("AuthDir", v)) CfgAuthDir = v;
  if (Get("AuthUser", v)) CfgAuthUser = HashAuthPasswords(v);
  if (Get("Index", v)) CfgIndex = v;
  if (Get("IndexTemplate", v)) CfgIndexTemplate = v;
  if (Get("ListingTitle", v)) CfgListingTitle = v;
  if (Get("ListingInfo", v)) CfgListingInfo = v;
  if (Get("ListingBg", v)) CfgListingBg = v;
  if (Get("LinkTitle", v)) CfgLinkTitle = v;
  if (Get("LinkDescr", v)) CfgLinkDescr = v;
}

void CollectSettings(TStringList& List) {
  List.SetValue("Port", CfgPortGiven || CfgPort != 80 ? std::to_string(CfgPort) : std::string());
  List.SetValue("Server", CfgServer != DefaultServer ? CfgServer : std::string());
  List.SetValue("Root", RelativePath(CfgRoot, ExeDir));
  List.SetValue("MIME", CfgMIME);
  List.SetValue("GUI", CfgGUI);
  List.SetValue("Startup", CfgStartup);
  List.SetValue("AuthDir", CfgAuthDir);
  List.SetValue("AuthUser", CfgAuthUser);
  std::string Index = LowerAZ(CfgIndex);
  List.SetValue("Index", Index == "index.html" ? std::string() : Index);
  List.SetValue("IndexTemplate", RelativePath(CfgIndexTemplate, CfgRoot));
  List.SetValue("Listing", CfgListing ? "1" : "0");
  List.SetValue("ListingTitle", CfgListingTitle.empty() ? "Directory Listing" : CfgListingTitle);
  List.SetValue("ListingInfo", CfgListingInfo);
  List.SetValue("ListingBg", ToURLPath(CfgListingBg));
  List.SetValue("LinkTitle", CfgLinkTitle);
  List.SetValue("LinkDescr", CfgLinkDescr);
}

//--- Command line
// Words are separated by blanks; double quotes group blanks into a word and
// are not part of it.
static std::vector<std::string> CommandLineWords(const char* p) {
  std::vector<std::string> Words;
  if (!p) return Words;
  for (;;) {
    while (*p && (unsigned char)*p <= ' ') p++;
    if (!*p) break;
    std::string Word;
    bool Quoted = false;
    while (*p && ((unsigned char)*p > ' ' || Quoted)) {
      if (*p == '"')
        Quoted = !Quoted;
      else
        Word += *p;
      p++;
    }
    Words.push_back(Word);
  }
  return Words;
}

void AddCommandLine(TStringList& List) {
  std::vector<std::string> Words = CommandLineWords(CommandLineSource());
  for (size_t i = 1; i < Words.size(); i++) List.Add(Words[i]);
}

void ApplyCommandLine() {
  TStringList List;
  AddCommandLine(List);
  ApplySettings(List);
}

//--- Files
bool CfgFileUnread = false;

// What this copy last read from or wrote to its settings file, so that a save
// sees whether another program changed the file since.
static std::string KnownName;
static bool KnownFound = false;  // false: no file was there
static std::string KnownBytes;

static void RememberFile(const std::string& Name, bool Found, const std::string& Bytes) {
  KnownName = Name;
  KnownFound = Found;
  KnownBytes = Bytes;
}

enum TReadResult { rrRead, rrMissing, rrUnreadable };

// Only a name that is certainly not there is missing; any other failure
// (a folder, no right to look) is a file that cannot be read.
static TReadResult Presence(const std::wstring& Name) {
  DWORD a = GetFileAttributesW(Name.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) {
    DWORD e = GetLastError();
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? rrMissing : rrUnreadable;
  }
  return a & FILE_ATTRIBUTE_DIRECTORY ? rrUnreadable : rrRead;
}

// Another program's open or lock of the file, which passes soon.
static bool Passing(DWORD Error) {
  return Error == ERROR_SHARING_VIOLATION || Error == ERROR_LOCK_VIOLATION;
}

// The whole file as raw bytes. Another program's lock is waited for a
// little (backup programs and scanners hold files briefly).
static TReadResult ReadWholeFile(const std::string& FileName, std::string& Data) {
  std::wstring Name = SystemFileName(FileName);
  TReadResult There = Presence(Name);
  if (There != rrRead) return There;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int Attempt = 0; Attempt < 20; Attempt++) {
    h = CreateFileW(Name.c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) break;
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return rrMissing;
    if (!Passing(e)) return rrUnreadable;
    Sleep(100);
  }
  if (h == INVALID_HANDLE_VALUE) return rrUnreadable;
  Data.clear();
  bool Ok = true;
  char Buffer[65536];
  for (;;) {
    DWORD Got = 0;
    if (!ReadFile(h, Buffer, sizeof Buffer, &Got, nullptr)) {
      Ok = false;
      break;
    }
    if (Got == 0) break;
    Data.append(Buffer, Got);
  }
  CloseHandle(h);
  return Ok ? rrRead : rrUnreadable;
}

// A file that exists but cannot be read is a failed load, applied not at all.
static TReadResult LoadFile(const std::string& FileName) {
  std::string Name = ExpandPath(FileName, ExeDir), Data;
  TReadResult Result = ReadWholeFile(Name, Data);
  if (Result != rrRead) return Result;
  CfgFileName = Name;
  RememberFile(Name, true, Data);
  TStringList List;
  List.SetText(Data);
  ApplySettings(List);
  return rrRead;
}

bool LoadSettingsFile(const std::string& FileName) { return LoadFile(FileName) == rrRead; }

bool LoadSettings() {
  CfgFileUnread = false;
  ApplyCommandLine();
  if (CfgFileName.empty()) CfgFileName = ChangeExtToIni(ProgramFilePath());
  switch (LoadFile(CfgFileName)) {
    case rrRead:
      ApplyCommandLine();
      break;
    case rrMissing:
      RememberFile(CfgFileName, false, std::string());
      break;
    case rrUnreadable:
      // Nothing runs on settings that were not read.
      CfgFileUnread = true;
      return false;
  }
  if (CfgPort < 1 || CfgPort > 65535) return false;
  if (CfgRoot.empty()) {
    HttpLockHold Hold;
    CfgRoot = ExeDir + "WebRoot\\";
  }
  if (!FolderExists(CfgRoot)) ForceFolder(CfgRoot);
  if (!CfgIndexTemplate.empty()) CfgIndexTemplate = ExpandPath(CfgIndexTemplate, CfgRoot);
  return true;
}

TSettingsFileState SettingsFileState(const std::string& FileName) {
  std::string Name = FileName.empty() ? CfgFileName : FileName, Data;
  switch (ReadWholeFile(Name, Data)) {
    case rrMissing:
      return sfUnchanged;  // nothing there that a save could lose
    case rrUnreadable:
      return sfUnreadable;
    case rrRead:
      break;
  }
  bool Same = KnownFound && AnsiLower(KnownName) == AnsiLower(Name) && KnownBytes == Data;
  return Same ? sfUnchanged : sfChanged;
}

bool WriteSettingsBytes(HANDLE File, const std::string& Text) {
  DWORD Written = 0;
  return Text.empty() ||
         (WriteFile(File, Text.data(), (DWORD)Text.size(), &Written, nullptr) &&
          Written == Text.size());
}

bool (*WriteSettingsText)(HANDLE File, const std::string& Text) = WriteSettingsBytes;

// A new, empty file beside Name ("cfgXXXX.tmp"), opened for writing.
static HANDLE CreateTemporaryFile(const std::string& Name, std::wstring& Temp) {
  size_t Slash = Name.find_last_of("\\:");
  std::string Folder = Slash == std::string::npos ? std::string() : Name.substr(0, Slash + 1);
  unsigned Seed = (unsigned)GetTickCount() ^ (unsigned)GetCurrentProcessId() << 4;
  for (unsigned Attempt = 0; Attempt < 256; Attempt++) {
    char Part[16];
    wsprintfA(Part, "cfg%04X.tmp", (Seed + Attempt) & 0xFFFF);
    Temp = SystemFileName(Folder + Part);
    HANDLE h = CreateFileW(Temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return h;
  }
  return INVALID_HANDLE_VALUE;
}

// Writes the new text to a temporary file beside Name and only then puts it
// in place of the old file, so a failed write never loses the old settings.
bool SaveSettingsFile(const std::string& FileName) {
  std::string Name = FileName;
  if (Name.empty()) {
    if (CfgFileName.empty()) CfgFileName = ChangeExtToIni(ProgramFilePath());
    Name = CfgFileName;
  }
  const std::wstring Target = SystemFileName(Name);
  // An existing file that may not be written or replaced (read-only,
  // locked, held open without delete sharing) stays as it is; the replace
  // below would not check that everywhere, and Wine's leaves a file of its
  // own behind when it fails.
  DWORD OldAttributes = GetFileAttributesW(Target.c_str());
  bool Exists = OldAttributes != INVALID_FILE_ATTRIBUTES;
  if (Exists) {
    HANDLE Old = INVALID_HANDLE_VALUE;
    for (int Attempt = 0; Attempt < 20 && Old == INVALID_HANDLE_VALUE; Attempt++) {
      if (Attempt) Sleep(100);
      Old = CreateFileW(Target.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (Old == INVALID_HANDLE_VALUE && !Passing(GetLastError())) break;
    }
    if (Old == INVALID_HANDLE_VALUE) return false;
    CloseHandle(Old);
  }
  std::wstring Temp;
  HANDLE h = CreateTemporaryFile(Name, Temp);
  if (h == INVALID_HANDLE_VALUE) return false;
  CfgFileName = Name;
  TStringList List;
  CollectSettings(List);
  bool Ok = WriteSettingsText(h, List.Text());
  Ok = CloseHandle(h) && Ok;
  if (Ok && Exists) {
    // The replaced file keeps its attributes, rights and creation time.
    for (int Attempt = 0; Attempt < 20; Attempt++) {
      if (Attempt) Sleep(100);
      Ok = ReplaceFileW(Target.c_str(), Temp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                        nullptr, nullptr);
      // The old file is still whole when it could not be removed.
      if (Ok || (GetLastError() != ERROR_UNABLE_TO_REMOVE_REPLACED && !Passing(GetLastError())))
        break;
    }
    // Wine's replace takes the new file's attributes instead.
    if (Ok && GetFileAttributesW(Target.c_str()) != OldAttributes)
      SetFileAttributesW(Target.c_str(), OldAttributes);
    // Without a backup name this failure has already removed the old file:
    // the complete new one takes its place.
    if (!Ok && GetLastError() == ERROR_UNABLE_TO_MOVE_REPLACEMENT &&
        GetFileAttributesW(Target.c_str()) == INVALID_FILE_ATTRIBUTES)
      Ok = MoveFileExW(Temp.c_str(), Target.c_str(), MOVEFILE_WRITE_THROUGH);
  } else if (Ok) {
    Ok = MoveFileExW(Temp.c_str(), Target.c_str(), MOVEFILE_WRITE_THROUGH);
  }
  if (!Ok) DeleteFileW(Temp.c_str());
  if (Ok) RememberFile(Name, true, List.Text());
  return Ok;
}

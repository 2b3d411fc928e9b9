// Request resolution: from the request target to a file, a listing or an
// error status below the web root; byte ranges and content types.
#include "server/HttpServerUnit.h"

#include "server/HttpCriticalUnit.h"

#include <algorithm>
#include <cstring>

namespace {

const size_t MaxPath = 200;
const int32_t SmallFile = 32768;
const int32_t RangesFrom = 16384;

// One pass over the path: refuses the characters a file name cannot hold,
// cuts query and fragment, turns "/" into "\". False means 400.
bool ScanPath(std::string& Path, bool& Escaped) {
  Escaped = false;
  for (size_t i = 0; i < Path.size(); ++i) {
    unsigned char c = Path[i];
    if (c < 0x20 || c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '|')
      return false;
    if (c == '#' || c == '?') {
      Path.resize(i);
      break;
    }
    if (c == '/') Path[i] = '\\';
    if (c == '%') Escaped = true;
  }
  return true;
}

// Windows opens a device for these names in any folder, with any extension.
bool IsDeviceName(const std::string& Component) {
  std::string Base = Component.substr(0, Component.find('.'));
  while (!Base.empty() && Base.back() == ' ') Base.pop_back();
  for (char& c : Base)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (Base == "CON" || Base == "PRN" || Base == "AUX" || Base == "NUL" || Base == "CONIN$" ||
      Base == "CONOUT$")
    return true;
  if (Base.size() != 4 || (Base.compare(0, 3, "COM") != 0 && Base.compare(0, 3, "LPT") != 0))
    return false;
  unsigned char d = Base[3];
  // COM0 and LPT0 too; the superscript digits 1 to 3 of the code page count
  // as digits here.
  return (d >= '0' && d <= '9') || d == 0xB9 || d == 0xB2 || d == 0xB3;
}

// Windows drops a trailing dot or blank of a name, so 'private.' would open
// 'private' past the protection check; such names are refused.
bool HasAliasComponent(const std::string& Path) {
  size_t Start = 0;
  while (Start < Path.size()) {
    size_t End = Path.find('\\', Start);
    if (End == std::string::npos) End = Path.size();
    if (End > Start) {
      std::string Component = Path.substr(Start, End - Start);
      char Last = Component.back();
      if (Last == '.' || Last == ' ' || IsDeviceName(Component)) return true;
    }
    Start = End + 1;
  }
  return false;
}

// A non-negative decimal number of at most 31 bits; false for anything else.
bool ReadRangeNumber(const std::string& Text, int64_t& Value) {
  if (Text.empty() || Text.size() > 10) return false;
  Value = 0;
  for (char c : Text) {
    if (c < '0' || c > '9') return false;
    Value = Value * 10 + (c - '0');
  }
  return Value <= 0x7FFFFFFF;
}

// What a request opened; closed at the end of the scope unless the reply
// took it.
class TOpened {
 public:
  explicit TOpened(HANDLE h) : Handle(h) {}
  ~TOpened() {
    if (Handle != INVALID_HANDLE_VALUE) CloseHandle(Handle);
  }
  TOpened(const TOpened&) = delete;
  TOpened& operator=(const TOpened&) = delete;
  HANDLE Get() const { return Handle; }
  HANDLE Release() {
    HANDLE h = Handle;
    Handle = INVALID_HANDLE_VALUE;
    return h;
  }

 private:
  HANDLE Handle;
};

HANDLE OpenFile(const std::string& Name) {
  return CreateFileA(Name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The folder that holds Real, or empty.
std::wstring FolderOf(const std::wstring& Real) {
  size_t p = Real.rfind(L'\\');
  return p == std::wstring::npos ? std::wstring() : Real.substr(0, p);
}

}  // namespace

void (*AccessGranted)(THttpServerThread* Conn) = nullptr;

void ResolveRequest(THttpServerThread* Conn, const std::string& WebRoot, AuthDefRec* Defs) {
  if (Conn->State == 2) return;
  // A copy: the password check lets go of HttpLock, and the window may
  // change the root meanwhile.
  const std::string Root = WebRoot;
  Conn->FileHandle = INVALID_HANDLE_VALUE;
  Conn->FileSize = 0;
  Conn->SendLength = 0;
  Conn->Status = Status400;

  // The target: an absolute path, checked, decoded once, checked again.
  std::string Path = ShortStr(Conn->URI, 255);
  if (Path.empty() || Path[0] != '/') return;
  Path.erase(0, 1);
  bool Escaped;
  if (!ScanPath(Path, Escaped)) return;
  if (Escaped) {
    Path = ShortStr(URLDecode(Path), 255);
    if (!ScanPath(Path, Escaped)) return;
  }
  Conn->LocalPath = Path.empty() ? "\\" : Path;
  if (Path.size() > MaxPath) return;

  // Clean up; nothing may leave the root or name a file by another name.
  bool Normalised = false;
  size_t Lead = Path.find_first_not_of('\\');
  if (Lead != 0) {
    Path.erase(0, Lead == std::string::npos ? Path.size() : Lead);
    Normalised = true;
  }
  if (Path.find("..") != std::string::npos) return;
  for (size_t p; (p = Path.find("\\\\")) != std::string::npos;) {
    Path.erase(p, 1);
    Normalised = true;
  }
  if (HasAliasComponent(Path)) return;
  // Clients send names percent-encoded in UTF-8: when the bytes as sent (the
  // ANSI reading) name nothing, the UTF-8 reading in the ANSI code page is
  // tried.
  std::string Converted;
  if (Utf8ToAnsi(Path, Converted) && !HasAliasComponent(Converted) &&
      GetFileAttributesA((Root + Path).c_str()) == INVALID_FILE_ATTRIBUTES) {
    Path = Converted;
    if (Utf8ToAnsi(Conn->LocalPath, Converted)) Conn->LocalPath = Converted;
  }
  enum { Undecided, Folder, File } Kind = Undecided;
  if (Path.empty() || Path.back() == '\\') Kind = Folder;

  // Look it up.
  Conn->Status = Status404;
  std::string FileName = Root + Path;
  if (Kind == Undecided) {
    DWORD Attributes = GetFileAttributesA(FileName.c_str());
    if (Attributes == INVALID_FILE_ATTRIBUTES) return;
    if (Attributes & FILE_ATTRIBUTE_DIRECTORY) {
      Kind = Folder;
      Normalised = true;
      Path += '\\';
      FileName += '\\';
    } else {
      Kind = File;
    }
  }
  if (Path.empty()) Path = "\\";

  // Open what is served, once: the file, the folder's index file, or the
  // folder itself for its listing. Protection is decided on where that open
  // object lies, and the reply is made from the same handle.
  bool Listing = false;
  if (Kind == Folder) FileName += Conn->Server->IndexFile;
  HANDLE First = OpenFile(FileName);
  if (First == INVALID_HANDLE_VALUE && Kind == Folder) {
    FileName.resize(FileName.size() - Conn->Server->IndexFile.size());
    First = OpenFolder(FileName);
    Listing = true;
  }
  TOpened Opened(First);
  // What is not there, or cannot be opened: a file 404, a folder as an
  // empty listing.
  const uint8_t Absent = Kind == Folder && !Conn->Server->ListingEnabled ? Status403 : Status404;
  if (Defs) {
    TRequestPlace Place;
    if (Opened.Get() != INVALID_HANDLE_VALUE) {
      if (!ObjectPlace(Opened.Get(), Place.Real)) {
        Conn->Status = Status403;
        return;
      }
      if (Kind == Folder) Place.PageOf = Listing ? Place.Real : FolderOf(Place.Real);
    }
    std::string Realm;
    switch (DecideAccess(Conn, Root, *Defs, Path, Place, Realm)) {
      case AccessServe:
        break;
      case AccessLogin:
        Conn->Status = Status401;
        Conn->AuthRealm = "Login" + Realm;
        return;
      case AccessRefused:
        Conn->Status = Status403;
        return;
      case AccessNotThere:
        Conn->Status = Absent;
        return;
    }
    if (AccessGranted) AccessGranted(Conn);
  }
  if (Opened.Get() == INVALID_HANDLE_VALUE) {
    Conn->Status = Absent;
    return;
  }
  if (Listing) {
    if (Conn->Server->ListingEnabled)
      BuildListing(Conn, Opened.Get(), Path, Normalised);
    else
      Conn->Status = Status403;
    return;
  }
  const HANDLE h = Opened.Get();
  // Size and write time only: the full handle information also asks for the
  // volume serial number, which under Wine costs a round trip to the mount
  // manager and a scan of every drive letter, all of it inside HttpLock.
  LARGE_INTEGER Size;
  FILETIME WriteTime;
  if (!GetFileSizeEx(h, &Size) || Size.HighPart != 0 || static_cast<int32_t>(Size.LowPart) <= 0 ||
      !GetFileTime(h, nullptr, nullptr, &WriteTime))
    return;

  // If-Modified-Since compares the exact date text.
  Conn->FileTime = SYSTEMTIME{};
  if (FileTimeToSystemTime(&WriteTime, &Conn->FileTime)) {
    Conn->LastModified = ShortStr(HttpDate(Conn->FileTime), 31);
    std::string Since = GetHeaderValue(Conn, "If-Modified-Since");
    Since = Since.substr(0, Since.find(';'));
    if (Since == Conn->LastModified) {
      Conn->Status = Status304;
      return;
    }
  } else {
    Conn->FileTime.wYear = 0;
  }

  Conn->FileSize = static_cast<int32_t>(Size.LowPart);
  Conn->SendLength = Conn->FileSize;
  Conn->FileHandle = Opened.Release();
  Conn->Status = Status200;
  Conn->ContentType = ShortStr(ContentTypeFor(Conn, FileName), 63);
  ParseRange(Conn);
  Conn->AcceptRanges = Conn->Status == Status200 && Conn->FileSize >= RangesFrom;
  Conn->ResponseLength = Conn->SendLength;
  // A small file is read into the body here and closed; nothing is sent yet.
  if (Conn->FileSize <= SmallFile) SendFile(Conn);
}

// A single range "bytes=first-last", "bytes=first-" or "bytes=-suffix";
// anything else, and a range that is empty or covers the whole file, is
// ignored and the whole file goes out.
void ParseRange(THttpServerThread* Conn) {
  const std::string Value = GetHeaderValue(Conn, "Range");
  size_t Equals = Value.find('=');
  if (Value.empty() || Equals == std::string::npos) return;
  if (AnsiLowerCase(Value.substr(0, Equals)) != "bytes") return;
  const std::string Rest = Value.substr(Equals + 1);
  if (Rest.find(',') != std::string::npos) return;
  size_t Dash = Rest.find('-');
  if (Dash == std::string::npos) return;
  const std::string FirstText = TrimControls(Rest.substr(0, Dash));
  const std::string LastText = TrimControls(ShortStr(Rest.substr(Dash + 1), 127));
  if (FirstText.empty() && LastText.empty()) return;
  int64_t FirstPart = 0, LastPart = 0;
  if (!FirstText.empty() && !ReadRangeNumber(FirstText, FirstPart)) return;
  if (!LastText.empty() && !ReadRangeNumber(LastText, LastPart)) return;

  const int64_t Size = Conn->FileSize;
  int64_t First, Last = Size - 1;
  if (FirstText.empty()) {
    First = std::max<int64_t>(0, Size - LastPart);
  } else {
    First = FirstPart;
    if (!LastText.empty()) Last = std::min(LastPart, Size - 1);
  }
  const int64_t Length = Last - First + 1;
  if (Length < 1 || Length >= Size) return;
  Conn->Status = Status206;
  Conn->SendOffset = static_cast<int32_t>(First);
  Conn->SendLength = static_cast<int32_t>(Length);
  Conn->ContentRange = ShortStr(
      std::to_string(First) + "-" + std::to_string(Last) + "/" + std::to_string(Size), 47);
}

//--- Content types

std::string ContentTypeFor(THttpServerThread* Conn, const std::string& FileName) {
  size_t Dot = FileName.rfind('.');
  if (Dot == std::string::npos || FileName.find_first_of("\\:", Dot) != std::string::npos)
    return "";
  const std::string Extension = AnsiLowerCase(FileName.substr(Dot));
  std::string Type = LookupMimeSetting(Conn->Server->MimeTypes, Extension);
  if (Type.empty()) Type = BuiltinMimeType(Extension);
  return Type.empty() ? "application/octet-stream" : Type;
}

// The user's map "ext=type;ext=type", normalised at the start of the server.
std::string LookupMimeSetting(const std::string& Map, const std::string& Extension) {
  if (Map.empty()) return "";
  std::string Ext = Extension;
  if (!Ext.empty() && Ext[0] == '.') Ext.erase(0, 1);
  if (Ext.empty()) return "";
  const std::string Text = ";" + Map;
  size_t p = Text.find(";" + Ext + "=");
  if (p == std::string::npos) return "";
  p += Ext.size() + 2;
  size_t End = Text.find(';', p);
  return ShortStr(TrimControls(Text.substr(p, End == std::string::npos ? std::string::npos : End - p)), 255);
}

// Extension with its dot, lower case.
std::string BuiltinMimeType(const std::string& Extension) {
  if (Extension.size() < 3 || Extension[0] != '.') return "";
  const std::string e = Extension.substr(1);
  const char c = e[0];
  auto Is = [&](const char* Name) { return e == Name; };
  auto Begins = [&](const char* Start) { return e.compare(0, strlen(Start), Start) == 0; };
  switch (c) {
    case 'a': if (Is("avi")) return "video/x-msvideo"; break;
    case 'c': if (Is("css")) return "text/css"; break;
    case 'd': if (Begins("do")) return "application/msword"; break;
    case 'e': if (Is("exe")) return "application/octet-stream"; break;
    case 'g': if (Is("gif")) return "image/gif"; break;
    case 'h': if (Begins("ht")) return "text/html"; break;
    case 'i': if (Is("ico")) return "image/x-icon"; break;
    case 'j':
      if (Begins("jp")) return "image/jpeg";
      if (Is("js")) return "text/javascript";
      break;
    case 'm':
      if (Begins("mi")) return "audio/x-midi";
      if (Begins("mp2") || Begins("mp3")) return "audio/x-mpeg";
      if (Begins("mp")) return "video/mpeg";
      break;
    case 'p':
      if (Is("pdf")) return "application/pdf";
      if (Is("png")) return "image/png";
      if (Begins("pp")) return "application/mspowerpoint";
      break;
    case 'r':
      if (Is("rar")) return "application/x-rar-compressed";
      if (Is("rtf")) return "text/rtf";
      break;
    case 's': if (Is("swf")) return "application/x-shockwave-flash"; break;
    case 't': if (Is("txt")) return "text/plain"; break;
    case 'w': if (Is("wmv")) return "video/x-ms-wmv"; break;
    case 'x':
      if (Begins("xl")) return "application/msexcel";
      if (Begins("xm")) return "text/xml";
      break;
    case 'z': if (Is("zip")) return "application/zip"; break;
  }
  return "";
}

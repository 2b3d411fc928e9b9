// The dynamic-DNS update client: its install folder and log file through the
// registry and the Windows user name, and the address its log last reported.
#include <windows.h>

#include <vector>

#include "client/myIPsUnit.h"
#include "server/PellicotMainUnit.h"

const char* const DUCUninstallKey = "NoIPDUC";

namespace {
// A string value of a key under HKEY_LOCAL_MACHINE, opened read-only in the
// registry view View (0: the program's own). Empty when the key or value is
// missing or the value holds no string.
std::string ReadMachineString(const std::string& Key, const char* Value, REGSAM View = 0) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, Key.c_str(), 0, KEY_READ | View, &key) != ERROR_SUCCESS) return "";
  std::string result;
  DWORD type = 0, size = 0;
  if (RegQueryValueExA(key, Value, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ) && size > 0) {
    std::vector<char> data(size + 1, 0);
    if (RegQueryValueExA(key, Value, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) ==
        ERROR_SUCCESS)
      result = data.data();  // up to the first NUL
  }
  RegCloseKey(key);
  return result;
}

bool FileExists(const std::string& Path) {
  DWORD a = GetFileAttributesA(Path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Lines ended by CR LF, CR or LF; a last line without an end counts too.
std::vector<std::string> SplitLines(const std::string& Text) {
  std::vector<std::string> lines;
  size_t i = 0, n = Text.size();
  while (i < n) {
    size_t start = i;
    while (i < n && Text[i] != '\r' && Text[i] != '\n') ++i;
    lines.push_back(Text.substr(start, i - start));
    if (i < n && Text[i] == '\r') {
      ++i;
      if (i < n && Text[i] == '\n') ++i;
    } else if (i < n) {
      ++i;
    }
  }
  return lines;
}

// The address of the newest decisive line. The first line is never examined:
// it may be the cut-off end of an older line.
std::string IPFromLogText(const std::string& Text) {
  std::vector<std::string> lines = SplitLines(Text);
  for (size_t i = lines.size(); i-- > 1;) {
    std::string line = lines[i].substr(0, 127);
    size_t mark = line.find("] ");
    if (mark == std::string::npos) continue;
    line.erase(0, mark + 2);
    if (line.size() < 5) continue;
    if (line.compare(0, 7, "Current") == 0) {
      size_t using_ = line.find("using ");
      if (using_ == std::string::npos) continue;
      line.erase(0, using_ + 6);
      size_t for_ = line.find(" for");
      if (for_ == std::string::npos) continue;
      return line.substr(0, for_);
    }
    if (line.compare(0, 5, "Error") == 0 || line.compare(0, 10, "IP changed") == 0) return "";
  }
  return "";
}
}  // namespace

std::string GetWindowsUserName() {
  std::string name = ReadMachineString("Network\\Logon", "username");
  if (name.empty())
    name = ReadMachineString("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon", "DefaultUserName");
  return name;
}

std::string FindDUCFolder() {
  // A 32-bit installer registers in the 32-bit view, a 64-bit one in the
  // 64-bit view: the program's own view first, then the other one.
  const REGSAM otherView = sizeof(void*) == 8 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
  const std::string key =
      std::string("Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + DUCUninstallKey;
  for (REGSAM view : {REGSAM(0), otherView}) {
    std::string icon = ReadMachineString(key, "DisplayIcon", view);
    size_t cut = icon.find_last_of("\\:");
    if (cut == std::string::npos) continue;
    std::string folder = icon.substr(0, cut + 1);
    if (FolderExists(folder)) return folder;
  }
  return "";
}

std::string FindDUCLogFile() {
  std::string folder = FindDUCFolder();
  if (folder.empty()) return "";
  if (WindowsUserName.empty()) WindowsUserName = GetWindowsUserName();
  if (WindowsUserName.empty()) return "";  // a later call tries again
  std::string path = folder + "DUC - " + WindowsUserName + ".log";
  return FileExists(path) ? path : "";
}

std::string ReadIPFromDUCLog() {
  // The client may be writing the log right now.
  HANDLE f = CreateFileA(DUCLogFile.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return "";
  LARGE_INTEGER size;
  if (!GetFileSizeEx(f, &size) || size.QuadPart < 1) {
    CloseHandle(f);
    return "";
  }
  DWORD n = size.QuadPart < 2048 ? static_cast<DWORD>(size.QuadPart) : 2048;
  LARGE_INTEGER from;
  from.QuadPart = size.QuadPart - n;
  std::string text(n, '\0');
  DWORD got = 0;
  bool ok = SetFilePointerEx(f, from, nullptr, FILE_BEGIN) && ReadFile(f, &text[0], n, &got, nullptr) &&
            got == n;
  CloseHandle(f);
  return ok ? IPFromLogText(text) : "";
}

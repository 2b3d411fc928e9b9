/*
 * Gives each test a scratch folder under the system drive and fills it with folders and files of
 * set content, size and attributes. Only under Wine on a Linux host does it also make Unix
 * symbolic links through raw x86-64 system calls. Link records each link's Unix path, and the
 * destructor unlinks these before Remove deletes the tree.
 */
#include "tree_fixture.h"

TempTree::TempTree(const char* Name) {
  // Not below the working folder: the path length then depends on the checkout's.
  char Drive[MAX_PATH] = "C:";
  GetEnvironmentVariableA("SystemDrive", Drive, MAX_PATH);
  std::string Base = std::string(Drive) + "\\pellicot-trees\\";
  CreateDirectoryA(Base.c_str(), nullptr);
  // The process id keeps parallel runs apart, and Remove clears anything left by an earlier run
  // with the same name and id.
  Root = Base + Name + "_" + std::to_string(GetCurrentProcessId()) + "\\";
  Remove(Root);
  CreateDirectoryA(Root.c_str(), nullptr);
}

namespace {
// Wine on x86-64 Linux: its Unix file names and the kernel's own calls.
typedef char*(CDECL* UnixNameFn)(LPCWSTR);
UnixNameFn UnixName() {
  typedef const char*(CDECL* HostFn)(const char**, const char**);
  HostFn Host = reinterpret_cast<HostFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll"), "wine_get_host_version")));
  const char *System = nullptr, *Release = nullptr;
  // Null unless the Wine host query exists and names Linux, so links are only attempted there.
  if (!Host) return nullptr;
  Host(&System, &Release);
  if (!System || std::string(System) != "Linux") return nullptr;
  return reinterpret_cast<UnixNameFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleA("kernel32"), "wine_get_unix_file_name")));
}
long LinuxCall(long Number, const char* a, const char* b) {
#if defined(__x86_64__)
  long Result;
  // The number goes in rax and the two arguments in rdi and rsi; the syscall instruction itself
  // overwrites rcx and r11. The kernel returns 0 on success and a negative error otherwise.
  asm volatile("syscall" : "=a"(Result) : "a"(Number), "D"(a), "S"(b) : "rcx", "r11", "memory");
  return Result;
#else
  return -1;
#endif
}
const long LinuxSymlink = 88, LinuxUnlink = 87, LinuxRename = 82;
}  // namespace

TempTree::~TempTree() {
  for (const std::string& l : Links) LinuxCall(LinuxUnlink, l.c_str(), nullptr);
  Remove(Root);
}

namespace {
// The Unix path of the Windows path Path, or empty.
std::string UnixPath(const std::string& Path) {
  UnixNameFn Name = UnixName();
  wchar_t Wide[MAX_PATH];
  if (!Name || !MultiByteToWideChar(CP_ACP, 0, Path.c_str(), -1, Wide, MAX_PATH)) return "";
  char* Unix = Name(Wide);
  if (!Unix) return "";
  std::string Result = Unix;
  // The Wine call hands back a buffer from the process heap, freed here once copied.
  HeapFree(GetProcessHeap(), 0, Unix);
  return Result;
}
}  // namespace

bool TempTree::Link(const std::string& Rel, const std::string& Target) {
  const std::string Path = UnixPath(Root + Rel);
  if (Path.empty() || LinuxCall(LinuxSymlink, Target.c_str(), Path.c_str()) != 0) return false;
  Links.push_back(Path);
  return true;
}

bool TempTree::Relink(const std::string& Rel, const std::string& Target) {
  const std::string Path = UnixPath(Root + Rel);
  if (Path.empty()) return false;
  const std::string New = Path + ".new";
  // The new link is made beside the old one and renamed over it, so the name always points at one
  // of the two targets; after a failed rename the spare is unlinked.
  if (LinuxCall(LinuxSymlink, Target.c_str(), New.c_str()) != 0) return false;
  if (LinuxCall(LinuxRename, New.c_str(), Path.c_str()) == 0) return true;
  LinuxCall(LinuxUnlink, New.c_str(), nullptr);
  return false;
}

void TempTree::Folder(const std::string& Rel) { CreateDirectoryA((Root + Rel).c_str(), nullptr); }

bool TempTree::File(const std::string& Rel, DWORD Size, DWORD Attributes, char Fill) {
  if (!File(Rel, std::string(Size, Fill))) return false;
  // Attributes are set only after the content is written; 0 leaves them as created.
  return !Attributes || SetFileAttributesA((Root + Rel).c_str(), Attributes);
}

bool TempTree::File(const std::string& Rel, const std::string& Content) {
  HANDLE h = CreateFileA((Root + Rel).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD Written = 0;
  bool Ok = Content.empty() ||
            (WriteFile(h, Content.data(), static_cast<DWORD>(Content.size()), &Written, nullptr) &&
             Written == Content.size());
  CloseHandle(h);
  return Ok;
}

void TempTree::Remove(const std::string& Dir) {
  WIN32_FIND_DATAA d;
  HANDLE s = FindFirstFileA((Dir + "*").c_str(), &d);
  if (s != INVALID_HANDLE_VALUE) {
    do {
      std::string n = d.cFileName;
      if (n == "." || n == "..") continue;
      std::string p = Dir + n;
      // Cleared first so that read-only entries can be deleted.
      SetFileAttributesA(p.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        Remove(p + "\\");
      else
        DeleteFileA(p.c_str());
    } while (FindNextFileA(s, &d));
    FindClose(s);
  }
  RemoveDirectoryA(Dir.c_str());
}

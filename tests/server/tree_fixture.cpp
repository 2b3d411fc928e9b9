#include "tree_fixture.h"

TempTree::TempTree(const char* Name) {
  // Not below the working folder: the path length then depends on the checkout's.
  char Drive[MAX_PATH] = "C:";
  GetEnvironmentVariableA("SystemDrive", Drive, MAX_PATH);
  std::string Base = std::string(Drive) + "\\pellicot-trees\\";
  CreateDirectoryA(Base.c_str(), nullptr);
  Root = Base + Name + "_" + std::to_string(GetCurrentProcessId()) + "\\";
  Remove(Root);
  CreateDirectoryA(Root.c_str(), nullptr);
}

TempTree::~TempTree() { Remove(Root); }

void TempTree::Folder(const std::string& Rel) { CreateDirectoryA((Root + Rel).c_str(), nullptr); }

bool TempTree::File(const std::string& Rel, DWORD Size, DWORD Attributes, char Fill) {
  if (!File(Rel, std::string(Size, Fill))) return false;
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

#include "ui/ChooseLocalFolder.h"

#include <objbase.h>
#include <shlobj.h>

std::string GetSpecialFolderPath(int Csidl, HWND Owner) {
  LPITEMIDLIST items = nullptr;
  if (FAILED(SHGetSpecialFolderLocation(Owner, Csidl, &items)) || !items) return "";
  char path[MAX_PATH];
  path[0] = '\0';
  BOOL ok = SHGetPathFromIDListA(items, path);
  CoTaskMemFree(items);  // the shell's allocator
  return ok ? std::string(path) : std::string();
}

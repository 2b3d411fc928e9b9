/*
 * Path helpers keep folder names in one form: "C:\" for a root, otherwise no final backslash.
 * TDirectoryListBox keeps FPaths parallel to its items. Fill rebuilds both from FDirectory: first
 * the chain from the root down, each step indented two spaces more, then the subfolders, sorted
 * without regard to case, and it selects the open folder's row. SetDirectory is where FDirectory
 * changes: it resolves the full path, normalises it, refills the list and raises OnChange only on
 * a real change. TDriveComboBox keeps FDrives parallel to its items as lower-case letters, with
 * FDrive the selected one; SetDrive and the selection notification both raise OnChange only when
 * the drive changes.
 */
#include "ui/vcl/FileCtrl.h"

#include <algorithm>

static bool IsFolder(const std::string& Path) {
  DWORD a = GetFileAttributesA(Path.c_str());
  // A missing path gives INVALID_FILE_ATTRIBUTES and so false.
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// "C:\" for a drive root, else the path without final backslashes.
static std::string NormalFolder(std::string Path) {
  while (Path.size() > 3 && Path.back() == '\\') Path.pop_back();
  // The loop stops at three characters, so "C:\" keeps its backslash, and a bare "D:" becomes
  // "D:\".
  if (Path.size() == 2 && Path[1] == ':') Path += '\\';
  return Path;
}

static std::string Child(const std::string& Folder, const std::string& Name) {
  // This avoids a doubled backslash after a root: ("C:\", "x") gives "C:\x", ("C:\a", "x") gives
  // "C:\a\x".
  return Folder.back() == '\\' ? Folder + Name : Folder + "\\" + Name;
}

//--- TDirectoryListBox

void TDirectoryListBox::Create(TWinControl* Parent, const CreateArgs& Args) {
  TListBox::CreateArgs a;
  a.Left = Args.Left;
  a.Top = Args.Top;
  a.Width = Args.Width;
  a.Height = Args.Height;
  a.ItemHeight = Args.ItemHeight;
  TListBox::Create(Parent, a);
  char cwd[MAX_PATH] = "";
  // The list starts on the process's current directory.
  GetCurrentDirectoryA(MAX_PATH, cwd);
  FDirectory = NormalFolder(cwd);
  Fill();
}

bool TDirectoryListBox::SetDirectory(const std::string& Path) {
  if (Path.empty() || !IsFolder(Path)) return false;
  char full[MAX_PATH] = "";
  DWORD n = GetFullPathNameA(Path.c_str(), MAX_PATH, full, nullptr);
  // A relative path such as "..\x" is made full when the result fits MAX_PATH; otherwise Path is
  // used as given.
  std::string d = NormalFolder(n > 0 && n < MAX_PATH ? std::string(full) : Path);
  // Opening the folder that is already open refills nothing and raises no OnChange, but still
  // counts as success.
  if (d == FDirectory) return true;
  FDirectory = d;
  Fill();
  if (OnChange) OnChange(this);
  return true;
}

std::string TDirectoryListBox::ItemPath(int I) const {
  // An index outside FPaths gives an empty string, which SetDirectory rejects.
  return I >= 0 && I < static_cast<int>(FPaths.size()) ? FPaths[static_cast<size_t>(I)] : std::string();
}

void TDirectoryListBox::OpenCurrent() {
  int i = ItemIndex();
  if (i >= 0) SetDirectory(ItemPath(i));
}

LRESULT TDirectoryListBox::WndProc(UINT Msg, WPARAM W, LPARAM L) {
  switch (Msg) {
    case WM_GETDLGCODE: {
      // Enter belongs to the list, not to the dialog's default button.
      LRESULT r = TListBox::WndProc(Msg, W, L);
      auto* m = reinterpret_cast<MSG*>(L);
      // Asking for the Enter key message makes the dialog key handling pass Enter to the list
      // instead of pressing the default button.
      if (m && m->message == WM_KEYDOWN && m->wParam == VK_RETURN) r |= DLGC_WANTMESSAGE;
      return r;
    }
    case WM_KEYDOWN:
      if (W == VK_RETURN) {
        if (OnDblClick) OnDblClick(this);
        else OpenCurrent();
        return 0;
      }
      break;
    case WM_CHAR:
      // The character made from that same Enter is dropped as well.
      if (W == '\r') return 0;
      break;
  }
  return TListBox::WndProc(Msg, W, L);
}

void TDirectoryListBox::Fill() {
  FPaths.clear();
  Clear();
  // The chain from the root: "C:\", "C:\a", "C:\a\b" (or "\\server\share" first).
  std::vector<std::string> chain;
  std::string d = FDirectory;
  // For "C:\a\b" the root ends at 3; for "\\server\share\x" it ends at the backslash after the
  // share; with no further backslash the whole path is the root.
  size_t rootEnd = d.size() >= 3 && d[1] == ':' ? 3 : d.find('\\', d.find('\\', 2) + 1);
  if (rootEnd == std::string::npos || rootEnd > d.size()) rootEnd = d.size();
  chain.push_back(d.substr(0, rootEnd));
  // "C:\a\b" adds "C:\a" and then "C:\a\b" after the root "C:\".
  for (size_t at = rootEnd; at < d.size();) {
    size_t next = d.find('\\', at + 1);
    if (next == std::string::npos) next = d.size();
    chain.push_back(d.substr(0, next));
    at = next;
  }
  std::string indent;
  for (const std::string& p : chain) {
    size_t slash = p.find_last_of('\\', p.size() - 2);
    // The root row shows the whole root; each later row shows only its last name.
    std::string name = &p == &chain.front() ? p : p.substr(slash + 1);
    Add(indent + name);
    FPaths.push_back(p);
    indent += "  ";
  }
  // The last chain row is the open folder itself, selected again at the end of Fill.
  FOpenIndex = Count() - 1;
  // The subfolders, sorted as the shell would (ignoring case).
  std::vector<std::string> subs;
  WIN32_FIND_DATAA f;
  HANDLE h = FindFirstFileA(Child(FDirectory, "*").c_str(), &f);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      std::string n = f.cFileName;
      // The "." and ".." entries are skipped.
      if ((f.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && n != "." && n != "..") subs.push_back(n);
    } while (FindNextFileA(h, &f));
    FindClose(h);
  }
  std::sort(subs.begin(), subs.end(),
            [](const std::string& a, const std::string& b) { return lstrcmpiA(a.c_str(), b.c_str()) < 0; });
  for (const std::string& n : subs) {
    // Subfolders sit one indent deeper than the open folder, and their paths are built with Child.
    Add(indent + n);
    FPaths.push_back(Child(FDirectory, n));
  }
  SetItemIndex(FOpenIndex);
}

//--- TDriveComboBox

void TDriveComboBox::Create(TWinControl* Parent, const CreateArgs& Args) {
  CreateHandle(Parent, "COMBOBOX", WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST, 0,
               std::string(), Args.Left, Args.Top, Args.Width, Args.Height);
  DWORD mask = GetLogicalDrives();
  // Bit i of the mask is drive letter 'a' + i, for 26 letters.
  for (int i = 0; i < 26; i++) {
    if (!(mask & (1u << i))) continue;
    char letter = static_cast<char>('a' + i);
    FDrives.push_back(letter);
    std::string item = std::string(1, letter) + ":";
    SendMessageA(Handle, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item.c_str()));
  }
  // Start on the drive of the current folder, like the folder list.
  char cwd[MAX_PATH] = "";
  GetCurrentDirectoryA(MAX_PATH, cwd);
  // A current directory without "X:" (a UNC path) gives 0, so the first drive is chosen below.
  char start = cwd[1] == ':' ? cwd[0] : 0;
  // Adding 32 turns an upper-case ASCII letter into lower case, as stored in FDrives.
  if (start >= 'A' && start <= 'Z') start = static_cast<char>(start + 32);
  auto at = std::find(FDrives.begin(), FDrives.end(), start);
  // With no drives at all, FDrive stays 0 and nothing is selected.
  if (at == FDrives.end() && !FDrives.empty()) at = FDrives.begin();
  if (at != FDrives.end()) {
    FDrive = *at;
    SendMessageA(Handle, CB_SETCURSEL, static_cast<WPARAM>(at - FDrives.begin()), 0);
  }
}

void TDriveComboBox::SetDrive(char Letter) {
  if (Letter >= 'A' && Letter <= 'Z') Letter = static_cast<char>(Letter + 32);
  auto at = std::find(FDrives.begin(), FDrives.end(), Letter);
  // A letter not in the box, or the current drive, returns without selecting anything or raising
  // OnChange.
  if (at == FDrives.end() || Letter == FDrive) return;
  FDrive = Letter;
  SendMessageA(Handle, CB_SETCURSEL, static_cast<WPARAM>(at - FDrives.begin()), 0);
  if (OnChange) OnChange(this);
}

void TDriveComboBox::Notify(WORD Code) {
  if (Code != CBN_SELCHANGE) return;
  LRESULT i = SendMessageA(Handle, CB_GETCURSEL, 0, 0);
  // CB_GETCURSEL returns -1 when nothing is selected.
  if (i < 0 || i >= static_cast<LRESULT>(FDrives.size())) return;
  char d = FDrives[static_cast<size_t>(i)];
  // Selecting the drive already current raises no OnChange.
  if (d == FDrive) return;
  FDrive = d;
  if (OnChange) OnChange(this);
}

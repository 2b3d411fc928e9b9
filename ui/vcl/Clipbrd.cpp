#include "ui/vcl/Clipbrd.h"

#include <windows.h>

#include <cstring>

#include "ui/vcl/Forms.h"

TClipboard& Clipboard() {
  static TClipboard c;
  return c;
}

// The clipboard is opened with the application window as owner: opened
// without a window, EmptyClipboard leaves no owner and SetClipboardData fails.
static bool OpenWithRetry() {
  for (int i = 0; i < 10; ++i) {
    if (OpenClipboard(Application.Handle)) return true;
    Sleep(20);
  }
  return false;
}

void TClipboard::SetAsText(const std::string& Text) {
  if (!OpenWithRetry()) return;
  EmptyClipboard();
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, Text.size() + 1);
  if (mem) {
    char* p = static_cast<char*>(GlobalLock(mem));
    std::memcpy(p, Text.c_str(), Text.size() + 1);
    GlobalUnlock(mem);
    if (!SetClipboardData(CF_TEXT, mem)) GlobalFree(mem);
  }
  CloseClipboard();
}

std::string TClipboard::AsText() const {
  std::string s;
  if (!OpenWithRetry()) return s;
  if (HANDLE h = GetClipboardData(CF_TEXT)) {
    if (const char* p = static_cast<const char*>(GlobalLock(h))) {
      s = p;
      GlobalUnlock(h);
    }
  }
  CloseClipboard();
  return s;
}

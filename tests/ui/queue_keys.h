// Keystrokes as the keyboard gives them: WM_KEYDOWN and WM_KEYUP posted to
// the window that has the focus, one key at a time, and the queue run
// through the program's own message handling (the dialog manager, and
// TranslateMessage, which makes the WM_CHAR). Nothing sets a text directly.
#pragma once
#include <windows.h>

#include <string>

#include "ui/vcl/Forms.h"

namespace queue_keys {

// The state of Shift for the keys that follow (TranslateMessage reads it).
inline void HoldShift(bool Down) {
  BYTE keys[256];
  GetKeyboardState(keys);
  keys[VK_SHIFT] = keys[VK_LSHIFT] = Down ? 0x80 : 0;
  SetKeyboardState(keys);
}

// The window that the keys are meant for: the one given to FocusOn, or the
// one that had the focus at the last key.
inline HWND& LastFocus() {
  static HWND last = nullptr;
  return last;
}

inline void FocusOn(HWND Wnd) {
  LastFocus() = Wnd;
  SetFocus(Wnd);
}

// The focus window of this thread. Tests run side by side, and another
// test's window that takes the foreground takes the focus from this
// thread's windows; coming back, the form itself gets it, not the control.
// Then the control that had it gets it back, as the user would find it.
inline HWND KeyTarget() {
  HWND& last = LastFocus();
  HWND focus = GetFocus();
  bool lost = !focus || (last && focus == GetAncestor(last, GA_ROOT) && focus != last);
  if (!lost) return last = focus;
  if (!last || !IsWindow(last)) return focus;
  SetFocus(last);
  return last;
}

// One key pressed and let go, while the focus window has it.
inline void PressKey(WORD Vk, bool Shift = false) {
  HWND to = KeyTarget();
  UINT scan = MapVirtualKeyA(Vk, MAPVK_VK_TO_VSC);
  if (Shift) HoldShift(true);
  PostMessageA(to, WM_KEYDOWN, Vk, 1 | (LPARAM)scan << 16);
  Application.ProcessMessages();
  PostMessageA(to, WM_KEYUP, Vk, 1 | (LPARAM)scan << 16 | 0xC0000000);
  Application.ProcessMessages();
  if (Shift) HoldShift(false);
}

// Types Text key by key into whatever window has the focus at each key.
inline void TypeKeys(const std::string& Text) {
  for (char c : Text) {
    SHORT k = VkKeyScanA(c);
    PressKey(LOBYTE(k), (HIBYTE(k) & 1) != 0);
  }
}

}  // namespace queue_keys

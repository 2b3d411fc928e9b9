#include "ui/vcl/ComCtrls.h"

#include <commctrl.h>

void TStatusBar::Create(TWinControl* Parent, const CreateArgs& Args) {
  FAlign = alBottom;
  CreateHandle(Parent, STATUSCLASSNAMEA, WS_VISIBLE | SBARS_SIZEGRIP, 0, std::string(), 0, 0, 0, 0);
  SendMessageA(Handle, SB_SIMPLE, Args.SimplePanel, 0);
  if (Parent) Parent->Realign();
}

void TStatusBar::SetSimpleText(const std::string& Text) {
  FText = Text;
  SendMessageA(Handle, SB_SETTEXTA, SB_SIMPLEID, reinterpret_cast<LPARAM>(FText.c_str()));
}

LRESULT TStatusBar::WndProc(UINT Msg, WPARAM W, LPARAM L) {
  LRESULT r = TControl::WndProc(Msg, W, L);
  // The control repaints only what a resize uncovered; its size grip moves with the right edge.
  if (Msg == WM_SIZE && Handle) InvalidateRect(Handle, nullptr, TRUE);
  return r;
}

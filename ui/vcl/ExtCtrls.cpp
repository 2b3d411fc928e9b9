/*
 * TPanel and TSplitter take part in their parent's alignment: creating one that has an alignment
 * makes the parent Realign. On each mouse press the splitter looks for the visible sibling with
 * its own alignment whose edge touches it. It then resizes that control while it holds the mouse
 * capture, keeping both that control and the rest of the parent at least MinSize. TTimer uses
 * thread timers with no window; a shared map from timer id to object routes the single static
 * callback to its instance. Restart keeps that map and the system timer in step whenever Enabled
 * or Interval changes.
 */
#include "ui/vcl/ExtCtrls.h"

#include <windowsx.h>

#include <map>

//--- TPanel

void TPanel::Create(TWinControl* Parent, const CreateArgs& Args) {
  FBevel = Args.BevelOuter;
  FColor = Args.Color;
  FAlign = Args.Align;
  CreateContainer(Parent, Args.Visible ? WS_VISIBLE : 0, 0, Args.Caption, Args.Left, Args.Top, Args.Width,
                  Args.Height);
  if (Parent && FAlign != alNone) Parent->Realign();
}

void TPanel::SetCaption(const std::string& Text) {
  TControl::SetCaption(Text);
  // Paint draws the caption, so a new caption needs a repaint.
  Invalidate();
}

void TPanel::AdjustClientRect(RECT& R) {
  // Aligned children are laid out one pixel inside each side, clear of the bevel.
  if (FBevel != bvNone) InflateRect(&R, -1, -1);  // the bevel is one pixel wide
}

void TPanel::Paint(HDC Dc) {
  RECT r{};
  GetClientRect(Handle, &r);
  if (FBevel != bvNone) DrawEdge(Dc, &r, FBevel == bvRaised ? BDR_RAISEDINNER : BDR_SUNKENOUTER, BF_RECT);
  std::string t = Caption();
  if (t.empty()) return;
  HGDIOBJ old = SelectObject(Dc, FFont.Handle());
  SetBkMode(Dc, TRANSPARENT);
  SetTextColor(Dc, ColorToRGB(FFont.Color));
  DrawTextA(Dc, t.c_str(), static_cast<int>(t.size()), &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  SelectObject(Dc, old);
}

//--- TSplitter

void TSplitter::Create(TWinControl* Parent, const CreateArgs& Args) {
  FAlign = Args.Align;
  MinSize = Args.MinSize;
  FBeveled = Args.Beveled;
  bool vertical = FAlign == alLeft || FAlign == alRight;
  SetCursor(vertical ? IDC_SIZEWE : IDC_SIZENS);
  CreateContainer(Parent, WS_VISIBLE, 0, std::string(), 0, 0, vertical ? Args.Size : 10, vertical ? 10 : Args.Size);
  if (Parent) Parent->Realign();
}

// The visible control aligned to the same side that touches the splitter's outer edge.
TControl* TSplitter::Neighbour() const {
  if (!Parent) return nullptr;
  for (TControl* c : Parent->Controls) {
    if (c == this || c->Align() != FAlign || !c->Visible()) continue;
    switch (FAlign) {
      // For alLeft the neighbour's right edge is the splitter's left edge; the other cases mirror
      // this.
      case alLeft: if (c->Left() + c->Width() == Left()) return c; break;
      case alRight: if (c->Left() == Left() + Width()) return c; break;
      case alTop: if (c->Top() + c->Height() == Top()) return c; break;
      case alBottom: if (c->Top() == Top() + Height()) return c; break;
      default: break;
    }
  }
  return nullptr;
}

LRESULT TSplitter::WndProc(UINT Msg, WPARAM W, LPARAM L) {
  bool vertical = FAlign == alLeft || FAlign == alRight;
  switch (Msg) {
    case WM_LBUTTONDOWN:
      FDragged = Neighbour();
      if (FDragged) {
        GetCursorPos(&FStart);
        FStartSize = vertical ? FDragged->Width() : FDragged->Height();
        // FStartRest is the free extent of the parent's align area at the press, which bounds how
        // far the drag may grow the control.
        RECT rest = Parent->AlignRect();
        FStartRest = vertical ? rest.right - rest.left : rest.bottom - rest.top;
        SetCapture(Handle);
      }
      return 0;
    case WM_MOUSEMOVE:
      // Moves count only while this splitter holds the capture and a neighbour was found.
      if (FDragged && GetCapture() == Handle) {
        POINT p;
        GetCursorPos(&p);
        int d = vertical ? p.x - FStart.x : p.y - FStart.y;
        // A right or bottom control grows when the splitter moves left or up, so the delta is
        // negated.
        if (FAlign == alRight || FAlign == alBottom) d = -d;
        int size = FStartSize + d;
        // The maximum leaves MinSize to the rest: start 200, rest 300 and MinSize 30 allow at most
        // 470, and never less than 30.
        if (size > FStartSize + FStartRest - MinSize) size = FStartSize + FStartRest - MinSize;
        if (size < MinSize) size = MinSize;
        if (vertical) FDragged->SetWidth(size);
        else FDragged->SetHeight(size);
      }
      return 0;
    case WM_LBUTTONUP:
    // Losing the capture ends the drag just as releasing the button does.
    case WM_CAPTURECHANGED:
      if (GetCapture() == Handle) ReleaseCapture();
      FDragged = nullptr;
      return 0;
  }
  return TWinControl::WndProc(Msg, W, L);
}

void TSplitter::Paint(HDC Dc) {
  if (!FBeveled) return;
  RECT r{};
  GetClientRect(Handle, &r);
  DrawEdge(Dc, &r, BDR_RAISEDINNER, BF_RECT);
}

//--- TTimer

namespace {
// A function-local static, so the map exists before its first use.
std::map<UINT_PTR, TTimer*>& Timers() {
  static std::map<UINT_PTR, TTimer*> t;
  return t;
}
}  // namespace

// Disabling kills the system timer and removes this object from the map before the object goes
// away.
TTimer::~TTimer() { SetEnabled(false); }

void TTimer::SetEnabled(bool E) {
  FEnabled = E;
  Restart();
}

void TTimer::SetInterval(unsigned Ms) {
  FInterval = Ms;
  Restart();
}

void TTimer::Restart() {
  // The old timer is always killed first, so a new interval restarts the counting.
  if (FId) {
    KillTimer(nullptr, FId);
    Timers().erase(FId);
    FId = 0;
  }
  // Interval 0 leaves the timer stopped even when it is enabled.
  if (FEnabled && FInterval) {
    // With no window the system picks the id; 0 means failure, and then nothing is registered.
    FId = SetTimer(nullptr, 0, FInterval, TimerProc);
    if (FId) Timers()[FId] = this;
  }
}

void CALLBACK TTimer::TimerProc(HWND, UINT, UINT_PTR Id, DWORD) {
  auto it = Timers().find(Id);
  // An id that is no longer in the map is ignored, as for a tick that was queued before the timer
  // was killed.
  if (it != Timers().end() && it->second->OnTimer) it->second->OnTimer(it->second);
}

/*
 * Implements the widget layer's window-owning class. Each TControl wraps a Win32 window of one of
 * two kinds. A window of the layer's own class gets its object in GWLP_USERDATA during
 * WM_NCCREATE; a standard control is subclassed to SubclassProc right after creation. Both
 * procedures pass every message to the virtual WndProc, and FromHandle recognises layer windows by
 * their window procedure. Containers reflect WM_COMMAND, WM_DRAWITEM and colour messages back to
 * the child object, lay out aligned children on WM_SIZE, and paint their own background. Colours
 * and fonts become GDI objects through process-wide caches that are never emptied.
 */
#include "ui/vcl/Controls.h"

#include <windowsx.h>

#include <map>
#include <tuple>

#include "ui/vcl/Forms.h"
#include "ui/vcl/Menus.h"

const char* const LayerClassName = "PellicotLayerWindow";

//--- Colours, fonts and canvas

COLORREF ColorToRGB(TColor Color) {
  // The top bit marks a system colour, and the low byte is its index. clDefault lacks that bit, so
  // it needs its own test: without one, masking clDefault to 24 bits gives 0, which is black.
  if (Color & 0x80000000u) return GetSysColor(static_cast<int>(Color & 0xFF));
  if (Color == clDefault) return GetSysColor(COLOR_BTNFACE);
  return Color & 0x00FFFFFFu;
}

HBRUSH BrushOf(TColor Color) {
  static std::map<TColor, HBRUSH> cache;
  // operator[] inserts a null entry on the first lookup, and the test below fills it. A failed
  // CreateSolidBrush leaves null, so creation is tried again on the next call.
  HBRUSH& b = cache[Color];
  if (!b) b = (Color & 0x80000000u) ? GetSysColorBrush(static_cast<int>(Color & 0xFF))
                                    : CreateSolidBrush(ColorToRGB(Color));
  return b;
}

HFONT TFont::Handle() const {
  // Colour is not part of the key, because text colour is set on the DC with SetTextColor rather
  // than stored in the font.
  static std::map<std::tuple<std::string, int, unsigned>, HFONT> cache;
  HFONT& f = cache[std::make_tuple(Name, Height, Style)];
  if (!f) {
    LOGFONTA lf{};
    lf.lfHeight = Height;
    lf.lfWeight = (Style & fsBold) ? FW_BOLD : FW_NORMAL;
    lf.lfItalic = (Style & fsItalic) ? 1 : 0;
    lf.lfUnderline = (Style & fsUnderline) ? 1 : 0;
    lf.lfCharSet = DEFAULT_CHARSET;
    // A face name longer than 31 characters is cut off to fit LF_FACESIZE.
    lstrcpynA(lf.lfFaceName, Name.c_str(), LF_FACESIZE);
    f = CreateFontIndirectA(&lf);
  }
  return f;
}

void TCanvas::FillRect(const RECT& R) { ::FillRect(Handle, &R, BrushOf(BrushColor)); }

int TCanvas::TextWidth(const std::string& Text) {
  SIZE s{};
  // Measured with whatever font is currently selected into the DC, in its logical units.
  GetTextExtentPoint32A(Handle, Text.c_str(), static_cast<int>(Text.size()), &s);
  return s.cx;
}

void TCanvas::DrawText(const std::string& Text, RECT& R, UINT Flags) {
  // A transparent background lets text drawn after FillRect keep the filled colour behind it.
  SetBkMode(Handle, TRANSPARENT);
  SetTextColor(Handle, ColorToRGB(FontColor));
  ::DrawTextA(Handle, Text.c_str(), static_cast<int>(Text.size()), &R, Flags);
}

//--- Window procedures: both find the object in GWLP_USERDATA.

LRESULT CALLBACK LayerWndProc(HWND Wnd, UINT Msg, WPARAM W, LPARAM L) {
  // WM_NCCREATE is the first message that carries lpCreateParams, and CreateHandle passes the
  // object there only for the layer's own class. Messages that arrive earlier find no object and
  // go to DefWindowProcA.
  if (Msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTA*>(L);
    auto* obj = static_cast<TControl*>(cs->lpCreateParams);
    SetWindowLongPtrA(Wnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(obj));
    // Setting Handle here lets WndProc use it during creation, before CreateWindowExA has
    // returned.
    if (obj) obj->Handle = Wnd;
  }
  TControl* obj = TControl::FromHandle(Wnd);
  if (!obj) return DefWindowProcA(Wnd, Msg, W, L);
  LRESULT r = obj->WndProc(Msg, W, L);
  // Once WM_NCDESTROY has been handled the window is gone. Clearing the link makes the
  // destructor's check fail, so it does not call DestroyWindow a second time.
  if (Msg == WM_NCDESTROY) {
    SetWindowLongPtrA(Wnd, GWLP_USERDATA, 0);
    obj->Handle = nullptr;
  }
  return r;
}

// Standard controls receive their creation messages through their class procedure, because the
// subclassing only happens after CreateWindowExA returns.
LRESULT CALLBACK SubclassProc(HWND Wnd, UINT Msg, WPARAM W, LPARAM L) {
  TControl* obj = TControl::FromHandle(Wnd);
  if (!obj) return DefWindowProcA(Wnd, Msg, W, L);
  LRESULT r = obj->WndProc(Msg, W, L);
  if (Msg == WM_NCDESTROY) {
    SetWindowLongPtrA(Wnd, GWLP_USERDATA, 0);
    obj->Handle = nullptr;
  }
  return r;
}

void RegisterLayerClasses() {
  // Registers the class once per process. Later calls return at once.
  static bool done = false;
  if (done) return;
  done = true;
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  // Forms and panels draw edges along their borders: a size change repaints them whole.
  wc.style = CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = LayerWndProc;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.hCursor = LoadCursorA(nullptr, IDC_ARROW);
  // Uses icon resource 1 of the executable, and falls back to the stock application icon when it
  // cannot be loaded.
  wc.hIcon = LoadIconA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(1));
  if (!wc.hIcon) wc.hIcon = LoadIconA(nullptr, IDI_APPLICATION);
  wc.lpszClassName = LayerClassName;
  RegisterClassExA(&wc);
}

namespace {
std::map<int, TControl*>& ControlIds() {
  static std::map<int, TControl*> ids;
  return ids;
}
// Ids are handed out upward from 1000, one per child control, and are never reused.
int NextControlId = 1000;  // menu ids start far above (Menus.cpp)
}  // namespace

// Only windows of the layer carry a TControl in GWLP_USERDATA; other
// windows of the thread (common dialogs) may use it for their own data.
TControl* TControl::FromHandle(HWND Wnd) {
  if (!Wnd) return nullptr;
  auto proc = reinterpret_cast<WNDPROC>(GetWindowLongPtrA(Wnd, GWLP_WNDPROC));
  // Checking the window procedure keeps foreign data in GWLP_USERDATA from being read as a
  // TControl.
  if (proc != LayerWndProc && proc != SubclassProc) return nullptr;
  return reinterpret_cast<TControl*>(GetWindowLongPtrA(Wnd, GWLP_USERDATA));
}

//--- TControl

TControl::~TControl() {
  // Unregistering the id keeps WM_COMMAND routing from reaching an object that has been destroyed.
  if (Id) ControlIds().erase(Id);
  if (Parent) {
    auto& v = Parent->Controls;
    for (size_t i = 0; i < v.size(); ++i)
      if (v[i] == this) { v.erase(v.begin() + static_cast<long>(i)); break; }
  }
  // The window is destroyed only while it still points to this object. Restoring the old procedure
  // and clearing the link first sends the destroy messages past WndProc of an object that is being
  // torn down.
  if (Handle && FromHandle(Handle) == this) {
    HWND h = Handle;
    if (FOldProc) SetWindowLongPtrA(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(FOldProc));
    SetWindowLongPtrA(h, GWLP_USERDATA, 0);
    Handle = nullptr;
    DestroyWindow(h);
  }
}

void TControl::CreateHandle(TWinControl* AParent, const char* ClassName, DWORD Style, DWORD ExStyle,
                            const std::string& Text, int L, int T, int W, int H, HWND Owner) {
  RegisterLayerClasses();
  Parent = AParent;
  FOwnClass = lstrcmpA(ClassName, LayerClassName) == 0;
  if (Parent) {
    Style |= WS_CHILD | WS_CLIPSIBLINGS;
    // Only child windows get an id. For a top-level window the hMenu argument would be read as a
    // menu handle, so it stays null.
    Id = NextControlId++;
    ControlIds()[Id] = this;
    // The parent's font is copied once, at creation; later font changes on the parent do not reach
    // this control.
    FFont = Parent->Font();
  }
  HMENU menuOrId = Parent ? reinterpret_cast<HMENU>(static_cast<INT_PTR>(Id)) : nullptr;
  HWND p = Parent ? Parent->Handle : Owner;
  HWND h = CreateWindowExA(ExStyle, ClassName, Text.c_str(), Style, L, T, W, H, p, menuOrId,
                           GetModuleHandleA(nullptr), FOwnClass ? this : nullptr);
  Handle = h;
  if (!FOwnClass && h) {
    SetWindowLongPtrA(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    FOldProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrA(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(SubclassProc)));
  }
  // Controls is appended after creation, so its order is creation order, which Realign and
  // DialogChar follow.
  if (Parent) Parent->Controls.push_back(this);
  ApplyFont();
}

LRESULT TControl::DefaultProc(UINT Msg, WPARAM W, LPARAM L) {
  if (FOldProc) return CallWindowProcA(FOldProc, Handle, Msg, W, L);
  return DefWindowProcA(Handle, Msg, W, L);
}

static TMouseButton ButtonOf(UINT Msg) {
  switch (Msg) {
    case WM_RBUTTONDOWN: case WM_RBUTTONUP: return mbRight;
    case WM_MBUTTONDOWN: case WM_MBUTTONUP: return mbMiddle;
    default: return mbLeft;
  }
}

LRESULT TControl::WndProc(UINT Msg, WPARAM W, LPARAM L) {
  switch (Msg) {
    case WM_SETFOCUS: {
      LRESULT r = DefaultProc(Msg, W, L);
      if (OnEnter) OnEnter(this);
      return r;
    }
    case WM_KILLFOCUS: {
      LRESULT r = DefaultProc(Msg, W, L);
      if (OnExit) OnExit(this);
      return r;
    }
    case WM_LBUTTONDOWN: case WM_RBUTTONDOWN: case WM_MBUTTONDOWN: {
      // The handler runs before default processing, so it sees the press before the control reacts
      // to it. If the handler destroyed the window, Handle is null and nothing more is done.
      if (OnMouseDown) OnMouseDown(this, ButtonOf(Msg), static_cast<TShiftState>(W), GET_X_LPARAM(L), GET_Y_LPARAM(L));
      if (!Handle) return 0;
      return DefaultProc(Msg, W, L);
    }
    case WM_LBUTTONUP: case WM_RBUTTONUP: case WM_MBUTTONUP: {
      LRESULT r = DefaultProc(Msg, W, L);
      if (OnMouseUp) OnMouseUp(this, ButtonOf(Msg), static_cast<TShiftState>(W), GET_X_LPARAM(L), GET_Y_LPARAM(L));
      return r;
    }
    case WM_LBUTTONDBLCLK: {  // standard controls report theirs as a notification
      LRESULT r = DefaultProc(Msg, W, L);
      if (FOwnClass && OnDblClick) OnDblClick(this);
      return r;
    }
    case WM_CONTEXTMENU:
      if (PopupMenu) {
        int x = GET_X_LPARAM(L), y = GET_Y_LPARAM(L);
        // A context menu opened from the keyboard reports -1,-1, so the menu is shown at the
        // control's top-left corner in screen coordinates instead.
        if (x == -1 && y == -1) {  // from the keyboard: at the control's corner
          POINT pt{0, 0};
          ClientToScreen(Handle, &pt);
          x = pt.x;
          y = pt.y;
        }
        // Records which control opened the menu.
        PopupMenu->PopupComponent = this;
        PopupMenu->Popup(x, y);
        return 0;
      }
      break;
    case WM_SETCURSOR:
      // Applies only over the client area, so border and size cursors are left to the system.
      if (FCursor && LOWORD(L) == HTCLIENT) {
        ::SetCursor(LoadCursorA(nullptr, FCursor));
        return TRUE;
      }
      break;
    case WM_GETDLGCODE: {
      // A key-press handler sees Enter before the dialog manager presses the default button.
      LRESULT r = DefaultProc(Msg, W, L);
      auto* m = reinterpret_cast<MSG*>(L);
      if (OnKeyPress && m && m->message == WM_KEYDOWN && m->wParam == VK_RETURN) r |= DLGC_WANTMESSAGE;
      return r;
    }
    case WM_CHAR:
      if (OnKeyPress) {
        // The handler may change Key. If it sets Key to 0, the character is swallowed; if it
        // destroys the control, processing stops.
        char k = static_cast<char>(W);
        OnKeyPress(this, k);
        if (!k || !Handle) return 0;
        // The cast goes through unsigned char so Windows-1252 characters keep their value: 0xE9
        // stays 233 instead of sign-extending to a huge WPARAM.
        W = static_cast<unsigned char>(k);
      }
      break;
  }
  return DefaultProc(Msg, W, L);
}

HBRUSH TControl::CtlColor(HDC Dc) {
  TColor bg = FColor;
  // The background is the control's own colour, otherwise the parent's, otherwise button face. The
  // parent's colour can itself be clDefault, which is why the next line checks again.
  if (bg == clDefault) bg = Parent ? Parent->Color() : clBtnFace;
  if (bg == clDefault) bg = clBtnFace;
  SetTextColor(Dc, ColorToRGB(FFont.Color));
  SetBkColor(Dc, ColorToRGB(bg));
  return BrushOf(bg);
}

void TControl::ApplyFont() {
  if (Handle) SendMessageA(Handle, WM_SETFONT, reinterpret_cast<WPARAM>(FFont.Handle()), TRUE);
}

void TControl::SetFont(const TFont& F) {
  FFont = F;
  ApplyFont();
  Invalidate();
}

void TControl::SetColor(TColor C) {
  FColor = C;
  Invalidate();
}

static RECT RectInParent(HWND Wnd) {
  RECT r{};
  GetWindowRect(Wnd, &r);
  // A top-level window's rectangle stays in screen coordinates. A child's two corners are mapped
  // into its parent's client area.
  HWND p = (GetWindowLongA(Wnd, GWL_STYLE) & WS_CHILD) ? GetParent(Wnd) : nullptr;
  if (p) MapWindowPoints(HWND_DESKTOP, p, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

int TControl::Left() const { return Handle ? RectInParent(Handle).left : 0; }
int TControl::Top() const { return Handle ? RectInParent(Handle).top : 0; }
int TControl::Width() const {
  RECT r = Handle ? RectInParent(Handle) : RECT{};
  return r.right - r.left;
}
int TControl::Height() const {
  RECT r = Handle ? RectInParent(Handle) : RECT{};
  return r.bottom - r.top;
}
int TControl::ClientWidth() const {
  RECT r{};
  if (Handle) GetClientRect(Handle, &r);
  // The client rectangle always starts at 0,0, so right and bottom are the width and height.
  return r.right;
}
int TControl::ClientHeight() const {
  RECT r{};
  if (Handle) GetClientRect(Handle, &r);
  return r.bottom;
}

void TControl::SetBounds(int L, int T, int W, int H) {
  if (!Handle) return;
  MoveWindow(Handle, L, T, W, H, TRUE);
  // For an aligned control, Realign then overrides the given position along its aligned edge.
  if (FAlign != alNone && Parent) Parent->Realign();
}

void TControl::SetAlign(TAlign A) {
  FAlign = A;
  if (Parent) Parent->Realign();
}

bool TControl::Visible() const { return Handle && (GetWindowLongA(Handle, GWL_STYLE) & WS_VISIBLE); }

void TControl::SetVisible(bool V) {
  // Returning when the state is unchanged avoids a needless Realign.
  if (!Handle || Visible() == V) return;
  ShowWindow(Handle, V ? SW_SHOW : SW_HIDE);
  if (FAlign != alNone && Parent) Parent->Realign();
}

bool TControl::Enabled() const { return Handle && !(GetWindowLongA(Handle, GWL_STYLE) & WS_DISABLED); }

void TControl::SetEnabled(bool E) {
  if (!Handle) return;
  TForm* form = OwnerForm();
  HWND focus = GetFocus();
  // Focus is checked before EnableWindow runs, so the form can be told which window had it.
  bool hadFocus = focus && (focus == Handle || IsChild(Handle, focus));
  EnableWindow(Handle, E ? TRUE : FALSE);
  if (!form) return;
  if (!E && hadFocus) form->FocusDisabled(focus, this);
  if (E) form->FocusEnabled(this);
}

std::string TControl::Caption() const {
  if (!Handle) return std::string();
  int n = GetWindowTextLengthA(Handle);
  // The buffer has room for the terminator. It is then resized to the count actually copied, and a
  // failed read returns an empty string.
  std::string s(static_cast<size_t>(n) + 1, '\0');
  n = GetWindowTextA(Handle, &s[0], n + 1);
  s.resize(static_cast<size_t>(n > 0 ? n : 0));
  return s;
}

void TControl::SetCaption(const std::string& Text) {
  if (Handle) SetWindowTextA(Handle, Text.c_str());
}

bool TControl::CanFocus() const {
  for (const TControl* c = this; c; c = c->Parent)
    if (!c->Visible() || !c->Enabled()) return false;
  return true;
}

void TControl::SetFocus() {
  if (Handle) ::SetFocus(Handle);
}

void TControl::BringToFront() {
  if (Handle) SetWindowPos(Handle, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

void TControl::Invalidate() {
  if (Handle) InvalidateRect(Handle, nullptr, TRUE);
}

TForm* TControl::OwnerForm() const {
  const TControl* c = this;
  while (c->Parent) c = c->Parent;
  // Walks up to the topmost ancestor. The result is null when that ancestor is not a TForm.
  return dynamic_cast<TForm*>(const_cast<TControl*>(c));
}

//--- TWinControl

void TWinControl::CreateContainer(TWinControl* AParent, DWORD Style, DWORD ExStyle,
                                  const std::string& Text, int L, int T, int W, int H, HWND Owner) {
  // clDefault is resolved once, at creation, so WM_ERASEBKGND has a concrete colour; later changes
  // to the parent's colour are not followed.
  if (FColor == clDefault) FColor = AParent ? AParent->Color() : clBtnFace;
  // WS_CLIPCHILDREN keeps background erasing off the children. WS_EX_CONTROLPARENT lets dialog
  // navigation step into them.
  CreateHandle(AParent, LayerClassName, Style | WS_CLIPCHILDREN, ExStyle | WS_EX_CONTROLPARENT, Text,
               L, T, W, H, Owner);
}

void TWinControl::Realign() {
  if (!Handle) return;
  RECT r{};
  GetClientRect(Handle, &r);
  AdjustClientRect(r);
  // Each pass places one alignment and shrinks r. Example: in a 400x300 client area with a 30-high
  // top child, a 20-high bottom child and a 100-wide left child, the top child gets 0,0-400,30,
  // the bottom 0,280-400,300, the left 0,30-100,280, and an alClient child gets 100,30-400,280.
  for (TAlign a : {alTop, alBottom, alLeft, alRight, alClient}) {
    for (TControl* c : Controls) {
      if (c->Align() != a || !c->Visible() || !c->Handle) continue;
      int w = c->Width(), h = c->Height();
      RECT b{};
      switch (a) {
        case alTop: b = {r.left, r.top, r.right, r.top + h}; r.top += h; break;
        case alBottom: b = {r.left, r.bottom - h, r.right, r.bottom}; r.bottom -= h; break;
        case alLeft: b = {r.left, r.top, r.left + w, r.bottom}; r.left += w; break;
        case alRight: b = {r.right - w, r.top, r.right, r.bottom}; r.right -= w; break;
        default: b = r; break;
      }
      // When the children need more room than there is, sizes are clamped to zero instead of going
      // negative.
      if (b.right < b.left) b.right = b.left;
      if (b.bottom < b.top) b.bottom = b.top;
      SetWindowPos(c->Handle, nullptr, b.left, b.top, b.right - b.left, b.bottom - b.top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
    }
  }
  FAlignRect = r;
}

bool TWinControl::DialogChar(char Key) {
  for (TControl* c : Controls)
    if (c->Visible() && c->Enabled() && c->DialogChar(Key)) return true;
  return false;
}

LRESULT TWinControl::WndProc(UINT Msg, WPARAM W, LPARAM L) {
  switch (Msg) {
    // Focus moves are handled by the form, so the request is passed up to it when this container
    // is not the form itself.
    case WM_NEXTDLGCTL:  // from a control inside a panel: the form moves the focus
      if (TForm* f = OwnerForm())
        if (f != static_cast<TControl*>(this)) return SendMessageA(f->Handle, Msg, W, L);
      break;
    case WM_COMMAND: {
      HWND child = reinterpret_cast<HWND>(L);
      // A child's notification carries its HWND in lParam and the notification code in
      // HIWORD(wParam).
      if (TControl* c = FromHandle(child)) {
        c->Notify(HIWORD(W));
        return 0;
      }
      int id = LOWORD(W);
      auto it = ControlIds().find(id);
      if (it != ControlIds().end()) {  // the dialog manager's default button
        it->second->Notify(BN_CLICKED);
        return 0;
      }
      if (DispatchMenuCommand(id)) return 0;
      break;
    }
    case WM_DRAWITEM: {
      auto* di = reinterpret_cast<DRAWITEMSTRUCT*>(L);
      if (TControl* c = FromHandle(di->hwndItem)) {
        c->DrawItem(di);
        return TRUE;
      }
      break;
    }
    case WM_CTLCOLOREDIT: case WM_CTLCOLORSTATIC: case WM_CTLCOLORLISTBOX: case WM_CTLCOLORBTN:
      if (TControl* c = FromHandle(reinterpret_cast<HWND>(L)))
        return reinterpret_cast<LRESULT>(c->CtlColor(reinterpret_cast<HDC>(W)));
      break;
    case WM_SIZE:
      // Re-lays out the children, then falls through to TControl::WndProc.
      Realign();
      break;
    case WM_ERASEBKGND: {
      RECT r{};
      GetClientRect(Handle, &r);
      ::FillRect(reinterpret_cast<HDC>(W), &r, BrushOf(FColor == clDefault ? clBtnFace : FColor));
      return 1;
    }
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(Handle, &ps);
      Paint(dc);
      EndPaint(Handle, &ps);
      return 0;
    }
  }
  return TControl::WndProc(Msg, W, L);
}

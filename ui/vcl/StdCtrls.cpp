/*
 * Wraps the Win32 STATIC, EDIT, BUTTON and LISTBOX classes. Each Create turns its CreateArgs into
 * style bits and calls CreateHandle. Notification codes reach Notify and become events, and
 * CtlColor supplies colors. The label sizes itself to the ink of its caption and moves focus on
 * its accelerator. The list box keeps its strings and object pointers in vectors beside the
 * control's own items: Count, String and Object read these, while selection and scroll position
 * are read from the control.
 */
#include "ui/vcl/StdCtrls.h"

#include "ui/vcl/Forms.h"

//--- TLabel

void TLabel::Create(TWinControl* Parent, const CreateArgs& Args) {
  // A width of 0 selects auto-sizing; AutoSize at the end then replaces the provisional 10x13
  // size.
  FAutoSize = Args.Width == 0;
  FocusControl = Args.FocusControl;
  // An auto-sized label must stay on one line, so it does not wrap; SS_LEFT wraps at a fixed
  // width.
  DWORD style = WS_VISIBLE | SS_NOTIFY | (FAutoSize ? SS_LEFTNOWORDWRAP : SS_LEFT);
  if (!Args.ShowAccelChar) style |= SS_NOPREFIX;
  CreateHandle(Parent, "STATIC", style, 0, Args.Caption, Args.Left, Args.Top, Args.Width ? Args.Width : 10,
               Args.Height ? Args.Height : 13);
  if (Args.Link) {
    TFont f = FFont;
    f.Color = clBlue;
    f.Style |= fsUnderline;
    SetFont(f);
    SetCursor(IDC_HAND);
  }
  // This runs after any link font is set, so the final font is measured.
  AutoSize();
}

// The pixels that Text, drawn from the top left corner as the control draws
// it, covers: right and bottom edge of its ink. A substituted font can paint
// wider than its own text measurement, so the ink is what counts.
static SIZE InkExtent(HDC Dc, const std::string& Text, UINT Flags, const RECT& Measured) {
  // The bitmap is twice the measured size plus margins, so ink spilling past the measurement is
  // still caught; 40x13 gives 112x42.
  int w = Measured.right * 2 + 32, h = Measured.bottom * 2 + 16;
  HDC mem = CreateCompatibleDC(Dc);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = w;
  // A negative height makes the DIB top-down, so row y starts at px[y * w].
  bi.bmiHeader.biHeight = -h;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bmp = CreateDIBSection(Dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  SIZE ink{0, 0};
  // On failure the ink is 0x0, and the caller falls back to the measured rectangle.
  if (!mem || !bmp || !bits) {
    if (bmp) DeleteObject(bmp);
    if (mem) DeleteDC(mem);
    return ink;
  }
  HGDIOBJ oldBmp = SelectObject(mem, bmp);
  // The font is taken from Dc; AutoSize has already selected the control's own font there.
  HGDIOBJ oldFont = SelectObject(mem, GetCurrentObject(Dc, OBJ_FONT));
  RECT all{0, 0, w, h};
  FillRect(mem, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  SetBkMode(mem, TRANSPARENT);
  SetTextColor(mem, RGB(0, 0, 0));
  RECT r{0, 0, Measured.right, Measured.bottom};
  // DT_NOCLIP lets ink outside r still land in the bitmap.
  DrawTextA(mem, Text.c_str(), -1, &r, Flags | DT_NOCLIP);
  // Queued GDI drawing must finish before the pixels are read.
  GdiFlush();
  const DWORD* px = static_cast<const DWORD*>(bits);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if ((px[y * w + x] & 0xFFFFFF) != 0xFFFFFF) {
        if (x + 1 > ink.cx) ink.cx = x + 1;
        if (y + 1 > ink.cy) ink.cy = y + 1;
      }
  SelectObject(mem, oldFont);
  SelectObject(mem, oldBmp);
  DeleteObject(bmp);
  DeleteDC(mem);
  return ink;
}

// Measured as the control draws: with the font it holds and its own prefix
// rule, wide and high enough for the measured text and for its ink.
void TLabel::AutoSize() {
  if (!FAutoSize || !Handle) return;
  HDC dc = GetDC(Handle);
  // The font the control holds is used, not FFont, so the size matches what the control paints.
  HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageA(Handle, WM_GETFONT, 0, 0)));
  std::string t = Caption();
  // An empty caption is measured as a space, so the label keeps one line of height.
  if (t.empty()) t = " ";
  UINT flags = DT_LEFT | DT_EXPANDTABS;
  // The prefix rule follows the control's style, so "&&" is measured as one character only when
  // the control shows it that way.
  if (GetWindowLongA(Handle, GWL_STYLE) & SS_NOPREFIX) flags |= DT_NOPREFIX;
  RECT r{0, 0, 0, 0};
  DrawTextA(dc, t.c_str(), -1, &r, flags | DT_CALCRECT);
  SIZE ink = InkExtent(dc, t, flags, r);
  SelectObject(dc, old);
  ReleaseDC(Handle, dc);
  // Each side takes the larger of measurement and ink; a measured width of 40 with ink at 43 gives
  // 43.
  int w = ink.cx > r.right ? ink.cx : r.right, h = ink.cy > r.bottom ? ink.cy : r.bottom;
  SetWindowPos(Handle, nullptr, 0, 0, w, h, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

LRESULT TLabel::WndProc(UINT Msg, WPARAM W, LPARAM L) {
  LRESULT r = TControl::WndProc(Msg, W, L);
  // Runs after the base has stored the new font, so the label is re-sized with it.
  if (Msg == WM_SETFONT) AutoSize();
  return r;
}

// "&&" pairs are skipped. In "A&&B&C" the search finds 1, jumps to 3, then stops at 4, so 'C' is
// the accelerator.
bool TLabel::DialogChar(char Key) {
  if (!FocusControl || (GetWindowLongA(Handle, GWL_STYLE) & SS_NOPREFIX)) return false;
  std::string t = Caption();
  size_t i = 0;
  while ((i = t.find('&', i)) != std::string::npos && i + 1 < t.size() && t[i + 1] == '&') i += 2;
  // No single "&", or one at the end, means no accelerator.
  if (i == std::string::npos || i + 1 >= t.size()) return false;
  auto upper = [](char c) {  // in the ANSI code page, umlauts included
    CharUpperBuffA(&c, 1);
    return c;
  };
  // Both characters are upper-cased, so Alt+c matches "&C".
  if (upper(t[i + 1]) != upper(Key) || !FocusControl->CanFocus()) return false;
  TForm* f = OwnerForm();
  if (!f) return false;
  // A TRUE lParam makes wParam the window to focus; the dialog manager moves the focus.
  SendMessageA(f->Handle, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(FocusControl->Handle), TRUE);
  return true;
}

void TLabel::SetCaption(const std::string& Text) {
  TControl::SetCaption(Text);
  AutoSize();
}

// SS_NOTIFY, set in Create, makes the static send these codes.
void TLabel::Notify(WORD Code) {
  if (Code == STN_CLICKED && OnClick) OnClick(this);
  if (Code == STN_DBLCLK && OnDblClick) OnDblClick(this);
}

//--- TEdit

void TEdit::Create(TWinControl* Parent, const CreateArgs& Args) {
  DWORD style = WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL | (Args.ReadOnly ? ES_READONLY : 0);
  CreateHandle(Parent, "EDIT", style, WS_EX_CLIENTEDGE, Args.Text, Args.Left, Args.Top, Args.Width, Args.Height);
  if (Args.MaxLength) SetMaxLength(Args.MaxLength);
}

// The style bit is read live each time; without a handle the result is false.
bool TEdit::ReadOnly() const { return Handle && (GetWindowLongA(Handle, GWL_STYLE) & ES_READONLY); }
void TEdit::SetReadOnly(bool R) { SendMessageA(Handle, EM_SETREADONLY, R, 0); }
void TEdit::SetMaxLength(int N) { SendMessageA(Handle, EM_SETLIMITTEXT, static_cast<WPARAM>(N), 0); }
void TEdit::SelectAll() { SendMessageA(Handle, EM_SETSEL, 0, -1); }

void TEdit::Notify(WORD Code) {
  if (Code == EN_CHANGE && OnChange) OnChange(this);
}

HBRUSH TEdit::CtlColor(HDC Dc) {
  TColor bg = FColor == clDefault ? clWindow : FColor;
  SetTextColor(Dc, ColorToRGB(FFont.Color));
  SetBkColor(Dc, ColorToRGB(bg));
  return BrushOf(bg);
}

//--- TMemo

void TMemo::Create(TWinControl* Parent, const CreateArgs& Args) {
  // Without ES_AUTOHSCROLL, added below, the edit wraps lines at its width.
  DWORD style = WS_VISIBLE | WS_TABSTOP | ES_MULTILINE | ES_AUTOVSCROLL | (Args.ReadOnly ? ES_READONLY : 0);
  if (Args.ScrollBars) style |= WS_VSCROLL | WS_HSCROLL;
  if (!Args.WordWrap) style |= ES_AUTOHSCROLL;
  CreateHandle(Parent, "EDIT", style, WS_EX_CLIENTEDGE, std::string(), Args.Left, Args.Top, Args.Width,
               Args.Height);
}

LRESULT TMemo::WndProc(UINT Msg, WPARAM W, LPARAM L) {
  LRESULT r = TEdit::WndProc(Msg, W, L);
  auto* m = reinterpret_cast<MSG*>(L);
  // A multi-line edit asks for all keys. For a plain Tab keydown those bits are removed, so the
  // dialog moves the focus; with Ctrl held, GetKeyState is negative and the bits stay. L can be
  // null, hence the check.
  if (Msg == WM_GETDLGCODE && m && m->message == WM_KEYDOWN && m->wParam == VK_TAB && GetKeyState(VK_CONTROL) >= 0)
    r &= ~static_cast<LRESULT>(DLGC_WANTTAB | DLGC_WANTALLKEYS);
  return r;
}

//--- TButton

void TButton::Create(TWinControl* Parent, const CreateArgs& Args) {
  CreateHandle(Parent, "BUTTON", WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0, Args.Caption, Args.Left, Args.Top,
               Args.Width, Args.Height);
  ModalResult = Args.ModalResult;
  if (Args.Bold) {
    TFont f = FFont;
    f.Style |= fsBold;
    SetFont(f);
  }
  // Runs after CreateHandle, since SetDefault needs the handle and the owning form.
  if (Args.Default) SetDefault(true);
  if (Args.Cancel) SetCancel(true);
}

// The form's pointer is cleared only if it still points to this button.
void TButton::SetDefault(bool D) {
  FDefault = D;
  if (Handle) SendMessageA(Handle, BM_SETSTYLE, D ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON, TRUE);
  if (TForm* f = OwnerForm()) {
    if (D) f->DefaultButton = this;
    else if (f->DefaultButton == this) f->DefaultButton = nullptr;
  }
}

void TButton::SetCancel(bool C) {
  if (TForm* f = OwnerForm()) {
    if (C) f->CancelButton = this;
    else if (f->CancelButton == this) f->CancelButton = nullptr;
  }
}

void TButton::Click() {
  // ModalResult is set before OnClick, so the handler sees it and can overwrite it.
  if (ModalResult)
    if (TForm* f = OwnerForm()) f->ModalResult = ModalResult;
  if (OnClick) OnClick(this);
}

void TButton::Notify(WORD Code) {
  if (Code == BN_CLICKED) Click();
}

//--- TCheckBox

void TCheckBox::Create(TWinControl* Parent, const CreateArgs& Args) {
  CreateHandle(Parent, "BUTTON", WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX, 0, Args.Caption, Args.Left, Args.Top,
               Args.Width, Args.Height);
  SetChecked(Args.Checked);
}

// The check state lives only in the control and is never cached.
bool TCheckBox::Checked() const { return SendMessageA(Handle, BM_GETCHECK, 0, 0) == BST_CHECKED; }
void TCheckBox::SetChecked(bool C) { SendMessageA(Handle, BM_SETCHECK, C ? BST_CHECKED : BST_UNCHECKED, 0); }

void TCheckBox::Notify(WORD Code) {
  if (Code == BN_CLICKED && OnClick) OnClick(this);
}

//--- TListBox

void TListBox::Create(TWinControl* Parent, const CreateArgs& Args) {
  // LBS_HASSTRINGS keeps the strings in owner-drawn lists too. LBS_NOINTEGRALHEIGHT keeps the
  // given height exactly.
  DWORD style = WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | WS_HSCROLL | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT | LBS_HASSTRINGS;
  if (Args.Style == lbOwnerDrawFixed) style |= LBS_OWNERDRAWFIXED;
  CreateHandle(Parent, "LISTBOX", style, WS_EX_CLIENTEDGE, std::string(), Args.Left, Args.Top, Args.Width,
               Args.Height);
  if (Args.ItemHeight) SetItemHeight(Args.ItemHeight);
}

int TListBox::Add(const std::string& S, void* Obj) {
  Insert(Count(), S, Obj);
  return Count() - 1;
}

void TListBox::Insert(int I, const std::string& S, void* Obj) {
  FStrings.insert(FStrings.begin() + I, S);
  FObjects.insert(FObjects.begin() + I, Obj);
  LRESULT at = SendMessageA(Handle, LB_INSERTSTRING, static_cast<WPARAM>(I), reinterpret_cast<LPARAM>(S.c_str()));
  SendMessageA(Handle, LB_SETITEMDATA, static_cast<WPARAM>(at), reinterpret_cast<LPARAM>(Obj));
}

void TListBox::Delete(int I) {
  FStrings.erase(FStrings.begin() + I);
  FObjects.erase(FObjects.begin() + I);
  SendMessageA(Handle, LB_DELETESTRING, static_cast<WPARAM>(I), 0);
}

void TListBox::Clear() {
  FStrings.clear();
  FObjects.clear();
  SendMessageA(Handle, LB_RESETCONTENT, 0, 0);
}

// The text cannot change in place, so the item is deleted and inserted again, which loses its item
// data and selection. Redrawing is paused, the object is restored from FObjects, and the selection
// is restored only if it was this item. The scroll position is restored as well.
void TListBox::SetString(int I, const std::string& S) {
  FStrings[static_cast<size_t>(I)] = S;
  int sel = ItemIndex(), top = TopIndex();
  SendMessageA(Handle, WM_SETREDRAW, FALSE, 0);
  SendMessageA(Handle, LB_DELETESTRING, static_cast<WPARAM>(I), 0);
  SendMessageA(Handle, LB_INSERTSTRING, static_cast<WPARAM>(I), reinterpret_cast<LPARAM>(S.c_str()));
  SendMessageA(Handle, LB_SETITEMDATA, static_cast<WPARAM>(I), reinterpret_cast<LPARAM>(Object(I)));
  if (sel == I) SetItemIndex(sel);
  SetTopIndex(top);
  SendMessageA(Handle, WM_SETREDRAW, TRUE, 0);
  InvalidateRect(Handle, nullptr, FALSE);
}

void TListBox::SetObject(int I, void* Obj) {
  FObjects[static_cast<size_t>(I)] = Obj;
  SendMessageA(Handle, LB_SETITEMDATA, static_cast<WPARAM>(I), reinterpret_cast<LPARAM>(Obj));
}

// Pointers are compared, and the first match is returned.
int TListBox::IndexOfObject(const void* Obj) const {
  for (size_t i = 0; i < FObjects.size(); ++i)
    if (FObjects[i] == Obj) return static_cast<int>(i);
  return -1;
}

// LB_ERR (-1) comes back when nothing is selected.
int TListBox::ItemIndex() const { return static_cast<int>(SendMessageA(Handle, LB_GETCURSEL, 0, 0)); }
void TListBox::SetItemIndex(int I) { SendMessageA(Handle, LB_SETCURSEL, static_cast<WPARAM>(I), 0); }
int TListBox::ItemHeight() const { return static_cast<int>(SendMessageA(Handle, LB_GETITEMHEIGHT, 0, 0)); }
void TListBox::SetItemHeight(int H) { SendMessageA(Handle, LB_SETITEMHEIGHT, 0, H); }
int TListBox::TopIndex() const { return static_cast<int>(SendMessageA(Handle, LB_GETTOPINDEX, 0, 0)); }
void TListBox::SetTopIndex(int I) { SendMessageA(Handle, LB_SETTOPINDEX, static_cast<WPARAM>(I), 0); }
void TListBox::SetHorizontalExtent(int Pixels) { SendMessageA(Handle, LB_SETHORIZONTALEXTENT, static_cast<WPARAM>(Pixels), 0); }

int TListBox::ItemAtPos(POINT P, bool Existing) const {
  // The low word is the nearest index; the high word is nonzero outside the client area.
  LRESULT r = SendMessageA(Handle, LB_ITEMFROMPOINT, 0, MAKELPARAM(P.x, P.y));
  int i = LOWORD(r);
  bool outside = HIWORD(r) != 0;
  if (Existing) {
    if (outside || i >= Count()) return -1;
    // LB_ITEMFROMPOINT gives the nearest item; below the last one it is no hit.
    RECT ir{};
    // A point under the last of three items yields index 2 inside the client area. Only its item
    // rectangle rejects it.
    SendMessageA(Handle, LB_GETITEMRECT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&ir));
    if (!PtInRect(&ir, P)) return -1;
    return i;
  }
  // Without Existing, the nearest index is returned even for a point outside.
  return i;
}

void TListBox::Notify(WORD Code) {
  if (Code == LBN_SELCHANGE && OnClick) OnClick(this);
  if (Code == LBN_DBLCLK && OnDblClick) OnDblClick(this);
}

void TListBox::DrawItem(DRAWITEMSTRUCT* Item) {
  // An itemID of -1 occurs when an empty list draws its focus, so only the background is painted.
  if (Item->itemID == static_cast<UINT>(-1) || static_cast<int>(Item->itemID) >= Count()) {
    ::FillRect(Item->hDC, &Item->rcItem, BrushOf(clWindow));
    return;
  }
  unsigned state = 0;
  if (Item->itemState & ODS_SELECTED) state |= odSelected;
  if (Item->itemState & ODS_FOCUS) state |= odFocused;
  if (Item->itemState & ODS_DISABLED) state |= odDisabled;
  // Canvas borrows the DC only for this call and is released after it.
  Canvas.Handle = Item->hDC;
  HGDIOBJ old = SelectObject(Item->hDC, FFont.Handle());
  // Selection colors are set in advance for OnDrawItem and for the default drawing alike.
  Canvas.BrushColor = (state & odSelected) ? SysColor(COLOR_HIGHLIGHT) : clWindow;
  Canvas.FontColor = (state & odSelected) ? SysColor(COLOR_HIGHLIGHTTEXT) : FFont.Color;
  int index = static_cast<int>(Item->itemID);
  if (OnDrawItem) {
    OnDrawItem(this, index, Item->rcItem, state);
  } else {
    Canvas.FillRect(Item->rcItem);
    RECT r = Item->rcItem;
    r.left += 2;
    // The default drawing is the string with a 2-pixel left margin and "&" shown as written.
    Canvas.DrawText(String(index), r, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
  }
  SelectObject(Item->hDC, old);
  Canvas.Handle = nullptr;
}

HBRUSH TListBox::CtlColor(HDC Dc) {
  // clDefault falls back to the window color, as in TEdit.
  TColor bg = FColor == clDefault ? clWindow : FColor;
  SetTextColor(Dc, ColorToRGB(FFont.Color));
  SetBkColor(Dc, ColorToRGB(bg));
  return BrushOf(bg);
}

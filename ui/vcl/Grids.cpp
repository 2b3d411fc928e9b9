#include "ui/vcl/Grids.h"

#include <windowsx.h>

#include <algorithm>
#include <cstring>

const char* const TStringGrid::PasswordMask = "********";

namespace {
const int LineWidth = 1;     // grid lines between all cells
const int SizingMargin = 3;  // pixels around a column border that start a resize
const int MinColWidth = 8;
}  // namespace

//--- The cell editor: an EDIT child of the grid that hands the cell keys to it.
class TInplaceEdit : public TControl {
 public:
  explicit TInplaceEdit(TStringGrid* AGrid) : Grid(AGrid) {
    CreateHandle(AGrid, "EDIT", WS_TABSTOP | ES_AUTOHSCROLL, 0, "", 0, 0, 10, 10);
  }
  TStringGrid* Grid;

  // The text as the grid reads it, past the answer to other threads below.
  std::string OwnText() {
    int n = static_cast<int>(DefaultProc(WM_GETTEXTLENGTH, 0, 0));
    std::string s(static_cast<size_t>(n) + 1, '\0');
    n = static_cast<int>(DefaultProc(WM_GETTEXT, static_cast<WPARAM>(n + 1), reinterpret_cast<LPARAM>(&s[0])));
    s.resize(static_cast<size_t>(n > 0 ? n : 0));
    return s;
  }

  // What a password cell's editor tells another thread or program that asks
  // for its text: the mask, never the typed password (Wine's edit control
  // gives it out, Windows' does not).
  LRESULT AnswerOutside(UINT Msg, WPARAM W, LPARAM L) {
    const std::string mask = DefaultProc(WM_GETTEXTLENGTH, 0, 0) > 0 ? TStringGrid::PasswordMask : "";
    const size_t n = mask.size();
    switch (Msg) {
      case WM_GETTEXTLENGTH:
        return static_cast<LRESULT>(n);
      case WM_GETTEXT: {
        if (W == 0 || !L) return 0;
        size_t c = std::min(n, static_cast<size_t>(W) - 1);
        char* buf = reinterpret_cast<char*>(L);
        memcpy(buf, mask.data(), c);
        buf[c] = '\0';
        return static_cast<LRESULT>(c);
      }
      default: {  // EM_GETLINE: the buffer's first word is its size; no final zero
        if (!L) return 0;
        size_t c = std::min(n, static_cast<size_t>(*reinterpret_cast<WORD*>(L)));
        memcpy(reinterpret_cast<char*>(L), mask.data(), c);
        return static_cast<LRESULT>(c);
      }
    }
  }

  void Notify(WORD Code) override {
    if (Code == EN_CHANGE) Grid->EditorChanged();
  }

  LRESULT WndProc(UINT Msg, WPARAM W, LPARAM L) override {
    switch (Msg) {
      case WM_GETTEXT: case WM_GETTEXTLENGTH: case EM_GETLINE:
        if (Grid->Col() == Grid->PasswordCol() && InSendMessageEx(nullptr) != ISMEX_NOSEND)
          return AnswerOutside(Msg, W, L);
        break;
      case WM_GETDLGCODE:
        // Tab and the arrows belong to the grid; Enter and Esc stay with the dialog.
        return DefaultProc(Msg, W, L) | DLGC_WANTTAB | DLGC_WANTARROWS;
      case WM_KEYDOWN: {
        bool shift = GetKeyState(VK_SHIFT) < 0, ctrl = GetKeyState(VK_CONTROL) < 0;
        // The edit control copies on Ctrl+Insert and cuts on Shift+Delete
        // without a WM_COPY or WM_CUT: in a password cell these keys go the
        // way of those messages, so no password reaches the clipboard.
        if (Grid->Col() == Grid->PasswordCol()) {
          if (W == VK_INSERT && ctrl && !shift) return SendMessageA(Handle, WM_COPY, 0, 0);
          if (W == VK_DELETE && shift && !ctrl) return SendMessageA(Handle, WM_CUT, 0, 0);
        }
        // Keys that edit without a message of their own: Shift+Insert pastes,
        // Shift+Delete cuts, Delete clears.
        if (W == VK_DELETE || (W == VK_INSERT && shift)) Grid->Unmask();
        switch (W) {
          case VK_TAB:
            if (!Grid->TabMove(shift ? -1 : 1)) {
              // Past the last (or before the first) cell: on to the dialog's next control.
              HWND root = GetAncestor(Handle, GA_ROOT);
              HWND next = GetNextDlgTabItem(root, Handle, shift ? TRUE : FALSE);
              if (next && next != Handle) ::SetFocus(next);
            }
            return 0;
          case VK_UP: Grid->Select(Grid->Col(), Grid->Row() - 1); return 0;
          case VK_DOWN: Grid->Select(Grid->Col(), Grid->Row() + 1); return 0;
          case VK_PRIOR: Grid->Select(Grid->Col(), Grid->Row() - Grid->VisibleRowCount()); return 0;
          case VK_NEXT: Grid->Select(Grid->Col(), Grid->Row() + Grid->VisibleRowCount()); return 0;
        }
        break;
      }
      case WM_CHAR:
        if (W == '\t') return 0;  // no beep for the Tab handled above
        // Ctrl+C and Ctrl+X in a password cell: as WM_COPY and WM_CUT.
        if (Grid->Col() == Grid->PasswordCol() && (W == 0x03 || W == 0x18))
          return W == 0x03 ? 0 : SendMessageA(Handle, WM_CUT, 0, 0);
        // A character, Backspace, Ctrl+V or Ctrl+X.
        if (W >= ' ' || W == VK_BACK || W == 0x16 || W == 0x18) Grid->Unmask();
        break;
      case WM_PASTE: case WM_CLEAR: case EM_REPLACESEL:
        Grid->Unmask();
        break;
      case WM_UNDO: case EM_UNDO:
        if (Grid->FMasked) return 0;  // nothing typed yet
        break;
      case WM_MOUSEWHEEL:
        return SendMessageA(Grid->Handle, Msg, W, L);
      case WM_CUT:
        // A password is never copied out: a cut only removes, the mask
        // the whole password, a typed password its selected part.
        if (Grid->Col() == Grid->PasswordCol()) {
          Grid->Unmask();
          DefaultProc(WM_CLEAR, 0, 0);
          return 0;
        }
        break;
      case WM_COPY:
        if (Grid->Col() == Grid->PasswordCol()) return 0;
        break;
      case WM_CONTEXTMENU:
        // The menu offers Paste and Cut only to a writable editor; a command
        // taken from it comes as its message and unmasks the cell first.
        if (Grid->FMasked) {
          SendMessageA(Handle, EM_SETREADONLY, FALSE, 0);
          LRESULT r = TControl::WndProc(Msg, W, L);
          if (Handle && Grid->FMasked) SendMessageA(Handle, EM_SETREADONLY, TRUE, 0);
          return r;
        }
        break;
    }
    return TControl::WndProc(Msg, W, L);
  }
};

//--- TStringGrid

TStringGrid::TStringGrid() = default;

TStringGrid::~TStringGrid() {
  delete FEditor;
  FEditor = nullptr;
}

void TStringGrid::Create(TWinControl* AParent, const CreateArgs& Args) {
  FColCount = std::max(1, Args.ColCount);
  FColWidths.assign(FColCount, Args.DefaultColWidth);
  FRowHeight = Args.DefaultRowHeight;
  FPasswordCol = Args.PasswordCol;
  Cells.assign(std::max(2, Args.RowCount), std::vector<std::string>(FColCount));
  FColor = clWindow;
  CreateContainer(AParent, WS_VISIBLE | WS_VSCROLL | WS_HSCROLL, WS_EX_CLIENTEDGE, "", Args.Left,
                  Args.Top, Args.Width, Args.Height);
  FEditor = new TInplaceEdit(this);
  FCol = 0;
  FRow = 1;
  if (Args.Align != alNone) SetAlign(Args.Align);
  CellsChanged();
}

const std::string& TStringGrid::Cell(int ACol, int ARow) const {
  static const std::string empty;
  if (ARow < 0 || ARow >= RowCount() || ACol < 0 || ACol >= (int)Cells[ARow].size()) return empty;
  return Cells[ARow][ACol];
}

void TStringGrid::SetCell(int ACol, int ARow, const std::string& Text) {
  if (ARow < 0 || ARow >= RowCount() || ACol < 0 || ACol >= FColCount) return;
  Cells[ARow][ACol] = Text;
  CellsChanged();
}

void TStringGrid::CellsChanged() {
  if (Cells.size() < 2) Cells.resize(2);
  for (auto& r : Cells) r.resize(FColCount);
  FRow = std::min(FRow, RowCount() - 1);
  UpdateScrollBars();
  PlaceEditor(true);  // the program may have changed the current cell
  Invalidate();
}

void TStringGrid::SetRowCount(int Rows) {
  Cells.resize(std::max(2, Rows));
  CellsChanged();
}

void TStringGrid::SetColWidth(int ACol, int Width) {
  if (ACol < 0 || ACol >= FColCount) return;
  FColWidths[ACol] = std::max(MinColWidth, Width);
  UpdateScrollBars();
  PlaceEditor();
  Invalidate();
}

int TStringGrid::VisibleRowCount() const {
  int h = ClientHeight() - (FRowHeight + LineWidth);
  return std::max(1, h / (FRowHeight + LineWidth));
}

void TStringGrid::Select(int ACol, int ARow) {
  ACol = std::max(0, std::min(ACol, FColCount - 1));
  ARow = std::max(1, std::min(ARow, RowCount() - 1));
  FCol = ACol;
  FRow = ARow;
  // Keep the current row in view.
  if (FRow < FTopRow) ScrollTo(FRow);
  else if (FRow >= FTopRow + VisibleRowCount()) ScrollTo(FRow - VisibleRowCount() + 1);
  // And the current column, as far as it fits.
  int left = ColLeft(FCol) + FLeftOffset, right = left + FColWidths[FCol];
  int cw = ClientWidth();
  if (left < FLeftOffset) FLeftOffset = left;
  else if (right > FLeftOffset + cw) FLeftOffset = std::max(0, std::min(left, right - cw));
  UpdateScrollBars();
  PlaceEditor(true);
  Invalidate();
}

bool TStringGrid::TabMove(int Step) {
  int index = (FRow - 1) * FColCount + FCol + Step;
  if (index < 0 || index >= (RowCount() - 1) * FColCount) return false;
  Select(index % FColCount, 1 + index / FColCount);
  return true;
}

std::string TStringGrid::DisplayText(int ACol, int ARow) const {
  const std::string& t = Cell(ACol, ARow);
  if (ARow > 0 && ACol == FPasswordCol && !t.empty()) return PasswordMask;
  return t;
}

HWND TStringGrid::EditorHandle() const { return FEditor ? FEditor->Handle : nullptr; }

int TStringGrid::ColLeft(int ACol) const {
  int x = -FLeftOffset;
  for (int c = 0; c < ACol; c++) x += FColWidths[c] + LineWidth;
  return x;
}

int TStringGrid::RowTop(int ARow) const {
  if (ARow == 0) return 0;
  if (ARow < FTopRow) return -1;
  return (FRowHeight + LineWidth) * (1 + ARow - FTopRow);
}

int TStringGrid::TotalWidth() const { return ColLeft(FColCount) + FLeftOffset; }

RECT TStringGrid::CellRect(int ACol, int ARow) const {
  RECT r{};
  int top = RowTop(ARow);
  if (top < 0 || top >= ClientHeight() || ACol < 0 || ACol >= FColCount) return r;
  int left = ColLeft(ACol);
  return RECT{left, top, left + FColWidths[ACol], top + FRowHeight};
}

int TStringGrid::SizingBorderAt(int X, int Y) const {
  if (Y < 0 || Y >= FRowHeight) return -1;
  for (int c = 0; c < FColCount; c++) {
    int border = ColLeft(c) + FColWidths[c];
    if (X >= border - SizingMargin && X <= border + SizingMargin) return c;
  }
  return -1;
}

void TStringGrid::ScrollTo(int Top) {
  int maxTop = std::max(1, RowCount() - VisibleRowCount());
  FTopRow = std::max(1, std::min(Top, maxTop));
}

void TStringGrid::UpdateScrollBars() {
  if (!Handle) return;
  SCROLLINFO si{};
  si.cbSize = sizeof si;
  si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS | SIF_DISABLENOSCROLL;
  si.nMin = 0;
  si.nMax = RowCount() - 2;
  si.nPage = VisibleRowCount();
  si.nPos = FTopRow - 1;
  SetScrollInfo(Handle, SB_VERT, &si, TRUE);
  int total = TotalWidth();
  FLeftOffset = std::max(0, std::min(FLeftOffset, total - ClientWidth()));
  si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
  si.nMax = total - 1;
  si.nPage = ClientWidth();
  si.nPos = FLeftOffset;
  SetScrollInfo(Handle, SB_HORZ, &si, TRUE);
}

void TStringGrid::PlaceEditor(bool Enter) {
  if (!FEditor || !FEditor->Handle) return;
  RECT r = CellRect(FCol, FRow);
  HWND e = FEditor->Handle;
  if (Enter) {
    // A filled password cell gives the editor the mask only: the stored text,
    // and so its length, never reaches the editor.
    const std::string& text = Cell(FCol, FRow);
    bool password = FCol == FPasswordCol;
    FMasked = password && !text.empty();
    SendMessageA(e, EM_SETPASSWORDCHAR, password ? '*' : 0, 0);
    // The mask itself can never be edited: a way of editing that does not
    // unmask first finds the editor read-only.
    SendMessageA(e, EM_SETREADONLY, FMasked, 0);
    FFilling = true;
    SetWindowTextA(e, FMasked ? PasswordMask : text.c_str());
    FFilling = false;
    SendMessageA(e, EM_SETSEL, 0, -1);  // typing replaces the cell's text
  }
  if (r.right <= r.left) {
    bool focused = GetFocus() == e;
    ShowWindow(e, SW_HIDE);
    if (focused) ::SetFocus(Handle);
    return;
  }
  // Inside the cell, the text where the painted cells have theirs.
  SetWindowPos(e, HWND_TOP, r.left + 2, r.top + 4, r.right - r.left - 3, r.bottom - r.top - 5,
               SWP_NOACTIVATE | SWP_SHOWWINDOW);
  InvalidateRect(e, nullptr, TRUE);
}

void TStringGrid::EditorChanged() {
  if (FFilling || !FEditor) return;
  FMasked = false;
  Cells[FRow][FCol] = FEditor->OwnText();
}

void TStringGrid::Unmask() {
  if (!FMasked || !FEditor) return;
  FMasked = false;
  Cells[FRow][FCol].clear();
  FFilling = true;
  SetWindowTextA(FEditor->Handle, "");
  FFilling = false;
  SendMessageA(FEditor->Handle, EM_SETREADONLY, FALSE, 0);
}

void TStringGrid::Paint(HDC Dc) {
  RECT client{};
  GetClientRect(Handle, &client);
  // Drawn off screen in one go, so resizing a column does not flicker.
  HDC mem = CreateCompatibleDC(Dc);
  HBITMAP bmp = CreateCompatibleBitmap(Dc, std::max(1L, client.right), std::max(1L, client.bottom));
  HGDIOBJ oldBmp = SelectObject(mem, bmp);
  ::FillRect(mem, &client, BrushOf(clWindow));
  HGDIOBJ oldFont = SelectObject(mem, FFont.Handle());
  SetBkMode(mem, TRANSPARENT);
  HPEN line = CreatePen(PS_SOLID, 1, GetSysColor(COLOR_BTNFACE));
  HPEN dark = CreatePen(PS_SOLID, 1, GetSysColor(COLOR_BTNSHADOW));
  HGDIOBJ oldPen = SelectObject(mem, line);

  int rows = RowCount();
  for (int r = 0; r < rows; r++) {
    int top = RowTop(r);
    if (top < 0) continue;
    if (top >= client.bottom) break;
    for (int c = 0; c < FColCount; c++) {
      RECT cell = CellRect(c, r);
      if (cell.right <= cell.left || cell.left >= client.right || cell.right < 0) continue;
      bool fixed = r == 0;
      ::FillRect(mem, &cell, BrushOf(fixed ? clBtnFace : clWindow));
      if (fixed) {  // a raised header cell
        RECT edge = cell;
        DrawEdge(mem, &edge, BDR_RAISEDINNER, BF_RECT);
      }
      RECT text = cell;
      text.left += 2;
      text.top += 4;
      SetTextColor(mem, GetSysColor(COLOR_WINDOWTEXT));
      std::string t = DisplayText(c, r);
      DrawTextA(mem, t.c_str(), (int)t.size(), &text, DT_LEFT | DT_TOP | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
      // The lines right of and below the cell.
      SelectObject(mem, fixed ? dark : line);
      MoveToEx(mem, cell.right, cell.top, nullptr);
      LineTo(mem, cell.right, cell.bottom + 1);
      MoveToEx(mem, cell.left, cell.bottom, nullptr);
      LineTo(mem, cell.right + 1, cell.bottom);
    }
  }
  BitBlt(Dc, 0, 0, client.right, client.bottom, mem, 0, 0, SRCCOPY);
  SelectObject(mem, oldPen);
  SelectObject(mem, oldFont);
  SelectObject(mem, oldBmp);
  DeleteObject(line);
  DeleteObject(dark);
  DeleteObject(bmp);
  DeleteDC(mem);
}

LRESULT TStringGrid::WndProc(UINT Msg, WPARAM W, LPARAM L) {
  switch (Msg) {
    case WM_ERASEBKGND:
      return 1;  // Paint covers everything
    case WM_SIZE: {
      LRESULT r = TWinControl::WndProc(Msg, W, L);
      ScrollTo(FTopRow);
      UpdateScrollBars();
      PlaceEditor();
      Invalidate();
      return r;
    }
    case WM_SETFOCUS:
      if (FEditor && IsWindowVisible(FEditor->Handle)) {
        ::SetFocus(FEditor->Handle);
        return 0;
      }
      break;
    case WM_GETDLGCODE:
      return DLGC_WANTARROWS;
    case WM_KEYDOWN:  // the grid has the focus only while the editor is scrolled out
      if (W == VK_UP || W == VK_DOWN || W == VK_TAB) {
        Select(FCol, FRow + (W == VK_UP ? -1 : W == VK_DOWN ? 1 : 0));
        if (FEditor) ::SetFocus(FEditor->Handle);
        return 0;
      }
      break;
    case WM_VSCROLL: {
      SCROLLINFO si{};
      si.cbSize = sizeof si;
      si.fMask = SIF_ALL;
      GetScrollInfo(Handle, SB_VERT, &si);
      int top = FTopRow;
      switch (LOWORD(W)) {
        case SB_LINEUP: top--; break;
        case SB_LINEDOWN: top++; break;
        case SB_PAGEUP: top -= VisibleRowCount(); break;
        case SB_PAGEDOWN: top += VisibleRowCount(); break;
        case SB_THUMBTRACK: case SB_THUMBPOSITION: top = si.nTrackPos + 1; break;  // live
        case SB_TOP: top = 1; break;
        case SB_BOTTOM: top = RowCount(); break;
      }
      ScrollTo(top);
      UpdateScrollBars();
      PlaceEditor();
      Invalidate();
      return 0;
    }
    case WM_HSCROLL: {
      SCROLLINFO si{};
      si.cbSize = sizeof si;
      si.fMask = SIF_ALL;
      GetScrollInfo(Handle, SB_HORZ, &si);
      int x = FLeftOffset;
      switch (LOWORD(W)) {
        case SB_LINELEFT: x -= 16; break;
        case SB_LINERIGHT: x += 16; break;
        case SB_PAGELEFT: x -= ClientWidth(); break;
        case SB_PAGERIGHT: x += ClientWidth(); break;
        case SB_THUMBTRACK: case SB_THUMBPOSITION: x = si.nTrackPos; break;
      }
      FLeftOffset = std::max(0, x);
      UpdateScrollBars();
      PlaceEditor();
      Invalidate();
      return 0;
    }
    case WM_MOUSEWHEEL: {
      int delta = GET_WHEEL_DELTA_WPARAM(W);
      ScrollTo(FTopRow - (delta / WHEEL_DELTA) * 3);
      UpdateScrollBars();
      PlaceEditor();
      Invalidate();
      return 0;
    }
    case WM_SETCURSOR:
      if (LOWORD(L) == HTCLIENT) {
        POINT pt;
        GetCursorPos(&pt);
        ScreenToClient(Handle, &pt);
        if (FSizingCol >= 0 || SizingBorderAt(pt.x, pt.y) >= 0) {
          ::SetCursor(LoadCursorA(nullptr, IDC_SIZEWE));
          return TRUE;
        }
      }
      break;
    case WM_LBUTTONDOWN: {
      int x = GET_X_LPARAM(L), y = GET_Y_LPARAM(L);
      int c = SizingBorderAt(x, y);
      if (c >= 0) {
        FSizingCol = c;
        FSizingStart = x - FColWidths[c];
        SetCapture(Handle);
        return 0;
      }
      // A click into a normal cell makes it the current one.
      for (int r = FTopRow; r < RowCount(); r++)
        for (int col = 0; col < FColCount; col++) {
          RECT cell = CellRect(col, r);
          if (x >= cell.left && x <= cell.right && y >= cell.top && y <= cell.bottom) {
            Select(col, r);
            if (FEditor) ::SetFocus(FEditor->Handle);
            return 0;
          }
        }
      return 0;
    }
    case WM_MOUSEMOVE:
      if (FSizingCol >= 0) {
        SetColWidth(FSizingCol, GET_X_LPARAM(L) - FSizingStart);
        return 0;
      }
      break;
    case WM_LBUTTONUP: case WM_CAPTURECHANGED:
      if (FSizingCol >= 0) {
        FSizingCol = -1;
        if (Msg == WM_LBUTTONUP) ReleaseCapture();
        return 0;
      }
      break;
  }
  return TWinControl::WndProc(Msg, W, L);
}

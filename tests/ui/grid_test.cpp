// The string grid: editing in place, Tab between cells, the header row,
// scrolling to the current row, column widths by mouse, the password mask.
#include <doctest.h>

#include "queue_keys.h"
#include "ui/vcl/Forms.h"
#include "ui/vcl/Grids.h"
#include "ui/vcl/StdCtrls.h"

namespace {

struct GridForm : TForm {
  TStringGrid Grid;
  TButton After;
  GridForm() {
    CreateArgs a;
    a.Caption = "grid";
    a.ClientWidth = 420;
    a.ClientHeight = 300;
    CreateForm(a);
    TStringGrid::CreateArgs g;
    g.Left = 10;
    g.Top = 10;
    g.Width = 377;
    g.Height = 200;
    g.ColCount = 3;
    g.RowCount = 51;
    g.DefaultColWidth = 116;
    g.PasswordCol = 1;
    Grid.Create(this, g);
    TButton::CreateArgs b;
    b.Caption = "weiter";
    b.Top = 250;
    After.Create(this, b);
    Show();
    Application.ProcessMessages();
  }
};

void Key(HWND Wnd, WPARAM Vk, bool Shift = false) {
  BYTE keys[256];
  GetKeyboardState(keys);
  keys[VK_SHIFT] = Shift ? 0x80 : 0;
  SetKeyboardState(keys);
  SendMessageA(Wnd, WM_KEYDOWN, Vk, 0);
  keys[VK_SHIFT] = 0;
  SetKeyboardState(keys);
}

void Type(HWND Editor, const char* Text) { SetWindowTextA(Editor, Text); }

std::string WindowText(HWND Wnd) {
  char buf[256] = {};
  GetWindowTextA(Wnd, buf, sizeof buf);
  return buf;
}

}  // namespace

TEST_CASE("cells are edited in place, Tab moves between cells, the header stays fixed") {
  GridForm f;
  TStringGrid& g = f.Grid;
  HWND ed = g.EditorHandle();
  REQUIRE(ed);
  CHECK(IsWindowVisible(ed));
  CHECK(g.Row() == 1);
  CHECK(g.Col() == 0);

  g.Select(2, 0);  // the header row is never the current one
  CHECK(g.Row() == 1);
  g.Select(0, 1);

  Type(ed, "anna");
  CHECK(g.Cell(0, 1) == "anna");
  Key(ed, VK_TAB);
  CHECK(g.Col() == 1);
  Type(ed, "geheim");
  Key(ed, VK_TAB);
  Type(ed, "Freunde");
  CHECK(g.Cells[1] == std::vector<std::string>{"anna", "geheim", "Freunde"});
  Key(ed, VK_TAB);  // on to the next row
  CHECK(g.Row() == 2);
  CHECK(g.Col() == 0);
  Key(ed, VK_TAB, true);  // and back
  CHECK(g.Row() == 1);
  CHECK(g.Col() == 2);
  CHECK(WindowText(ed) == "Freunde");  // the editor shows the current cell

  Key(ed, VK_UP);
  CHECK(g.Row() == 1);
  Key(ed, VK_DOWN);
  CHECK(g.Row() == 2);

  // Cells changed by the program reach the editor.
  g.Cells[2][2] = "Hobby";
  g.CellsChanged();
  CHECK(WindowText(ed) == "Hobby");

  // Tab from the last cell leaves the grid for the dialog's next control.
  g.Select(2, 50);
  SetFocus(ed);
  Key(ed, VK_TAB);
  CHECK(GetFocus() == f.After.Handle);
}

TEST_CASE("the current row is scrolled into view, also with the editor") {
  GridForm f;
  TStringGrid& g = f.Grid;
  CHECK(g.TopRow() == 1);
  g.Select(0, 50);
  CHECK(g.TopRow() > 1);
  RECT r = g.CellRect(0, 50);
  CHECK(r.bottom <= g.ClientHeight());
  CHECK(r.right > r.left);
  CHECK(IsWindowVisible(g.EditorHandle()));
  // Scrolled away with the scroll bar: the editor hides, the cell stays current.
  SendMessageA(g.Handle, WM_VSCROLL, MAKEWPARAM(SB_TOP, 0), 0);
  CHECK(g.TopRow() == 1);
  CHECK(g.Row() == 50);
  CHECK(!IsWindowVisible(g.EditorHandle()));
  // Live with the thumb.
  SendMessageA(g.Handle, WM_VSCROLL, MAKEWPARAM(SB_LINEDOWN, 0), 0);
  CHECK(g.TopRow() == 2);
}

TEST_CASE("a column border in the header row is dragged to a new width") {
  GridForm f;
  TStringGrid& g = f.Grid;
  int border = g.ColWidth(0);
  SendMessageA(g.Handle, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(border, 5));
  SendMessageA(g.Handle, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(border + 40, 5));
  SendMessageA(g.Handle, WM_LBUTTONUP, 0, MAKELPARAM(border + 40, 5));
  CHECK(g.ColWidth(0) == 156);
  CHECK(g.ColWidth(1) == 116);
  // The same drag in a normal row selects a cell instead.
  SendMessageA(g.Handle, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(170, 60));
  SendMessageA(g.Handle, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(210, 60));
  SendMessageA(g.Handle, WM_LBUTTONUP, 0, MAKELPARAM(210, 60));
  CHECK(g.ColWidth(1) == 116);
  CHECK(g.Col() == 1);
  CHECK(g.Row() == 2);
}

TEST_CASE("a password cell shows a mask, also while it is edited") {
  GridForm f;
  TStringGrid& g = f.Grid;
  HWND ed = g.EditorHandle();
  g.Cells[1] = {"anna", "$tok$secret", "x"};
  g.Cells[0] = {" Benutzername", " Passwort", " Gruppe(n)"};
  g.CellsChanged();
  CHECK(g.DisplayText(1, 1) == TStringGrid::PasswordMask);
  CHECK(g.DisplayText(1, 1).find("secret") == std::string::npos);
  CHECK(g.DisplayText(1, 2).empty());   // an empty cell shows nothing
  CHECK(g.DisplayText(1, 0) == " Passwort");
  CHECK(g.DisplayText(0, 1) == "anna");

  g.Select(1, 1);
  CHECK(SendMessageA(ed, EM_GETPASSWORDCHAR, 0, 0) != 0);
  Type(ed, "neu");
  CHECK(g.Cell(1, 1) == "neu");
  g.Select(2, 1);
  CHECK(SendMessageA(ed, EM_GETPASSWORDCHAR, 0, 0) == 0);
}

TEST_CASE("entering a cell selects its text, so that the keys typed replace it") {
  using namespace queue_keys;
  GridForm f;
  TStringGrid& g = f.Grid;
  HWND ed = g.EditorHandle();
  g.Cells[1] = {"anna", "", "Freunde"};
  g.Cells[2] = {"otto", "", "Hobby"};
  g.CellsChanged();
  g.Select(0, 1);
  FocusOn(ed);

  TypeKeys("berta");  // the cell the grid starts on
  CHECK(g.Cell(0, 1) == "berta");
  PressKey(VK_TAB);
  PressKey(VK_TAB);  // by Tab
  TypeKeys("firma");
  CHECK(g.Cell(2, 1) == "firma");
  PressKey(VK_DOWN);  // by an arrow
  TypeKeys("x");
  CHECK(g.Cell(2, 2) == "x");
  PressKey(VK_TAB, true);
  PressKey(VK_TAB, true);  // back by Shift+Tab
  CHECK(g.Col() == 0);
  CHECK(g.Row() == 2);
  TypeKeys("paul");
  CHECK(g.Cell(0, 2) == "paul");
  // By the mouse.
  RECT r = g.CellRect(0, 1);
  PostMessageA(g.Handle, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(r.left + 5, r.top + 5));
  PostMessageA(g.Handle, WM_LBUTTONUP, 0, MAKELPARAM(r.left + 5, r.top + 5));
  Application.ProcessMessages();
  CHECK(g.Col() == 0);
  CHECK(g.Row() == 1);
  TypeKeys("carl");
  CHECK(g.Cell(0, 1) == "carl");
  // Within a cell, the keys edit as usual once it is entered.
  PressKey(VK_BACK);
  TypeKeys("a");
  CHECK(g.Cell(0, 1) == "cara");
  CHECK(g.Cells[1] == std::vector<std::string>{"cara", "", "firma"});
  CHECK(g.Cells[2] == std::vector<std::string>{"paul", "", "x"});
}

TEST_CASE("the editor of a filled password cell shows a mask of one length, whatever the password") {
  using namespace queue_keys;
  GridForm f;
  TStringGrid& g = f.Grid;
  HWND ed = g.EditorHandle();
  g.Cells[1] = {"anna", "ab", ""};
  g.Cells[2] = {"otto", "$tok$ein-langer-gespeicherter-Wert", ""};
  g.CellsChanged();
  g.Select(1, 1);
  FocusOn(ed);
  std::string first = WindowText(ed);
  PressKey(VK_DOWN);
  std::string second = WindowText(ed);
  CHECK(first == TStringGrid::PasswordMask);
  CHECK(second == TStringGrid::PasswordMask);
  CHECK(SendMessageA(ed, EM_GETPASSWORDCHAR, 0, 0) != 0);
  CHECK(g.Cell(1, 2) == "$tok$ein-langer-gespeicherter-Wert");  // kept while not typed over

  // The first key replaces the whole password, whatever the caret did before.
  PressKey(VK_END);
  TypeKeys("neu");
  CHECK(g.Cell(1, 2) == "neu");
  CHECK(WindowText(ed) == "neu");
  // Left and entered again: the mask, not the typed text.
  PressKey(VK_UP);
  PressKey(VK_DOWN);
  CHECK(WindowText(ed) == TStringGrid::PasswordMask);
  CHECK(g.Cell(1, 2) == "neu");
  // Delete removes the password as a whole.
  PressKey(VK_UP);
  PressKey(VK_DELETE);
  CHECK(g.Cell(1, 1).empty());
  CHECK(WindowText(ed).empty());
  CHECK(g.DisplayText(1, 2) == TStringGrid::PasswordMask);
}

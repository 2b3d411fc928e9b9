/*
 * Tests the window layer under ui/vcl on real Win32 windows: layout of aligned children, repaints
 * on resizing, focus on reactivation, control state and events, list boxes, menus and shortcuts,
 * message boxes, label sizing, modal loops, timers and the clipboard. The pixel helpers paint
 * either a control's own drawing or a reference DrawText into a memory bitmap, and the cases
 * compare the resulting ink masks. TTestForm builds one form with most control kinds and counts
 * its events in int fields that the cases read back. MessageDlgHook and ShowModalHook are globals,
 * and each case that sets one clears it again before it ends.
 */
#include <doctest.h>

#include <algorithm>
#include <vector>

#include "ui/vcl/Vcl.h"

namespace {
// Which pixels of a W x H picture differ from the face colour: of a control
// as it paints itself, or of Text drawn with Font and Flags.
std::vector<bool> Ink(HWND Control, HFONT Font, const std::string* Text, UINT Flags, COLORREF TextColour) {
  // The client rectangle sets the bitmap size, so two masks can only be equal when both pictures
  // have the same width and height.
  RECT r{};
  GetClientRect(Control, &r);
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  // The bitmap is made compatible with the screen, not the memory DC, which would give a one-bit
  // bitmap whose colours could not be compared with the face colour.
  HBITMAP bmp = CreateCompatibleBitmap(screen, r.right, r.bottom);
  HGDIOBJ oldBmp = SelectObject(dc, bmp);
  COLORREF face = GetSysColor(COLOR_BTNFACE);
  if (Text) {
    // The reference is first filled with the face colour so that, as in the control's picture,
    // every pixel the text leaves alone counts as no ink.
    HBRUSH b = CreateSolidBrush(face);
    FillRect(dc, &r, b);
    DeleteObject(b);
    HGDIOBJ oldFont = SelectObject(dc, Font);
    // Transparent mode keeps DrawText from filling each glyph cell, so only the letters themselves
    // change pixels.
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, TextColour);
    DrawTextA(dc, Text->c_str(), static_cast<int>(Text->size()), &r, Flags);
    SelectObject(dc, oldFont);
  } else {
    // WM_PRINTCLIENT with PRF_ERASEBKGND makes the control erase and paint into the memory DC, so
    // nothing has to be visible on screen.
    SendMessageA(Control, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), PRF_CLIENT | PRF_ERASEBKGND);
  }
  std::vector<bool> ink;
  for (int y = 0; y < r.bottom; ++y)
    for (int x = 0; x < r.right; ++x) ink.push_back(GetPixel(dc, x, y) != face);
  // The old bitmap goes back into the DC before the bitmap is deleted, because GDI will not delete
  // a bitmap that is still selected.
  SelectObject(dc, oldBmp);
  DeleteObject(bmp);
  DeleteDC(dc);
  ReleaseDC(nullptr, screen);
  return ink;
}

// True when the label shows Text as Flags draw it in the font the label holds.
bool Shows(TLabel& Label, const std::string& Text, UINT Flags) {
  // WM_GETFONT gives the font the label actually draws with, which may differ from the one its
  // Font property asked for.
  auto font = reinterpret_cast<HFONT>(SendMessageA(Label.Handle, WM_GETFONT, 0, 0));
  std::vector<bool> painted = Ink(Label.Handle, font, nullptr, 0, 0);
  bool any = false;
  for (bool b : painted) any = any || b;
  // Requiring some ink stops a label that paints nothing from matching an equally empty reference;
  // the reference uses the label's own text colour.
  return any && painted == Ink(Label.Handle, font, &Text, Flags, ColorToRGB(Label.Font().Color));
}

// Right and bottom edge of the pixels that Text inks when drawn unclipped
// from the top left corner with the label's font and Flags: what the label
// must hold, whatever font the system put in place of the one asked for.
SIZE InkReach(TLabel& Label, const std::string& Text, UINT Flags) {
  auto font = reinterpret_cast<HFONT>(SendMessageA(Label.Handle, WM_GETFONT, 0, 0));
  // A 1000 x 100 canvas is far larger than any caption here, so the measured reach is not cut off
  // by the bitmap's edge.
  const int W = 1000, H = 100;
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  HBITMAP bmp = CreateCompatibleBitmap(screen, W, H);
  HGDIOBJ oldBmp = SelectObject(dc, bmp);
  RECT all{0, 0, W, H};
  FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  HGDIOBJ oldFont = SelectObject(dc, font);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(0, 0, 0));
  RECT r{0, 0, 10, 10};
  // The 10 x 10 rectangle is smaller than any caption; DT_NOCLIP lets the text run past it, so all
  // its ink lands on the canvas.
  DrawTextA(dc, Text.c_str(), -1, &r, Flags | DT_NOCLIP);
  SIZE reach{0, 0};
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      if (GetPixel(dc, x, y) != RGB(255, 255, 255)) {
        // The reach is one past the furthest inked pixel: ink in column 87 and row 12 gives cx 88
        // and cy 13.
        reach.cx = std::max<LONG>(reach.cx, x + 1);
        reach.cy = std::max<LONG>(reach.cy, y + 1);
      }
  SelectObject(dc, oldFont);
  SelectObject(dc, oldBmp);
  DeleteObject(bmp);
  DeleteDC(dc);
  ReleaseDC(nullptr, screen);
  return reach;
}

// A small form with the layout pieces the windows use.
class TTestForm : public TForm {
 public:
  TPanel Top, Mid;
  TLabel Caption;
  TEdit Field;
  TButton Ok, Cancel;
  TCheckBox Box;
  TListBox List;
  TSplitter Split;
  TMemo Memo;
  TStatusBar Status;
  TMainMenu MainMenu;
  TMenuItem File, Quit, Hidden;
  TPopupMenu Popup;
  TMenuItem Copy;
  // Counters bumped by the handlers below and read by the cases; the form never resets them.
  int Clicks = 0, Copies = 0, Changes = 0, Closes = 0;

  TTestForm() {
    CreateForm({"Test", 500, 300});
    Top.Create(this, {"", 0, 0, 500, 60, alTop});
    Caption.Create(&Top, {"&Feld", 8, 8});
    Field.Create(&Top, {"", 60, 8, 121, 21});
    Field.OnChange = [this](TObject*) { ++Changes; };
    // The flags make Ok the form's DefaultButton and Cancel its CancelButton, each with its modal
    // result, as the state case checks.
    Ok.Create(&Top, {"OK", 200, 8, 75, 25, true, false, mrOk});
    Ok.OnClick = [this](TObject*) { ++Clicks; };
    Cancel.Create(&Top, {"Abbrechen", 280, 8, 75, 25, false, true, mrCancel});
    // The flag makes the box start ticked.
    Box.Create(&Top, {"Kasten", 8, 36, 97, 17, true});
    Status.Create(this);
    Mid.Create(this, {"", 0, 0, 10, 10, alClient, bvNone});
    // Set to the right, the memo takes the edge first and the 8-pixel splitter lines up to its
    // left, so the list gets what remains.
    Memo.Create(&Mid, {0, 0, 120, 10, true});
    Memo.SetAlign(alRight);
    Split.Create(&Mid, {alRight, 8, 60, true});
    // Owner-drawn with fixed items of 20 pixels, which the list case uses to work out which item
    // lies under a point.
    List.Create(&Mid, {0, 0, 10, 10, lbOwnerDrawFixed, 20});
    List.SetAlign(alClient);
    MainMenu.Create(this);
    File.Create(&MainMenu.Items, {"Datei"});
    Quit.Create(&File, {"Beenden", [this](TObject*) { ++Clicks; }});
    // These flags leave the item hidden, so the menu bar holds one item until it is shown.
    Hidden.Create(&MainMenu.Items, {"Extras", nullptr, false, true, false});
    Popup.Create(this);
    // The shortcut belongs to the popup menu that the list holds, so Ctrl+C is handled on the list
    // and not on the edit.
    Copy.Create(&Popup.Items, {"Zeile kopieren", [this](TObject*) { ++Copies; }, false, true, true, scCtrl | 'C'});
    List.PopupMenu = &Popup;
    // Setting caNone keeps the form open; the modal case replaces this handler with its own.
    OnClose = [this](TObject*, TCloseAction& a) { ++Closes; a = caNone; };
  }
};
}  // namespace

TEST_CASE("a form lays out its aligned children") {
  TTestForm f;
  CHECK(f.Top.Width() == 500);
  CHECK(f.Top.Height() == 60);
  CHECK(f.Status.Top() + f.Status.Height() == f.ClientHeight());  // the menu bar took its share
  CHECK(f.Mid.Top() == 60);
  CHECK(f.Mid.Height() == f.ClientHeight() - 60 - f.Status.Height());
  // Right-aligned: the memo at the edge, the splitter left of it, the list fills the rest.
  CHECK(f.Memo.Left() + f.Memo.Width() == 500);
  CHECK(f.Split.Left() + 8 == f.Memo.Left());
  // The list sits at x 0 and ends where the splitter starts, so its width equals the splitter's
  // left.
  CHECK(f.List.Width() == f.Split.Left());
  f.Memo.Hide();
  f.Split.Hide();
  CHECK(f.List.Width() == 500);
  f.Memo.Show();
  f.Split.Show();
  // Shown again, memo and splitter take back 120 + 8 pixels of the 500.
  CHECK(f.List.Width() + 8 + 120 == 500);
  f.SetClientSize(700, 300);
  Application.ProcessMessages();
  CHECK(f.Top.Width() == 700);
  CHECK(f.Memo.Left() + f.Memo.Width() == 700);
}

TEST_CASE("a bevelled panel's aligned children leave the bevel free; a form stops at its smallest size") {
  TForm form;
  TForm::CreateArgs fa;
  fa.ClientWidth = 400;
  form.CreateForm(fa);
  form.Constraints.MinWidth = 300;
  form.Constraints.MinHeight = 200;
  TPanel bevelled, inner, plain, innerPlain;
  bevelled.Create(&form, {"", 0, 0, 400, 41, alTop});
  inner.Create(&bevelled, {"", 0, 0, 100, 20, alRight, bvNone});
  plain.Create(&form, {"", 0, 0, 400, 41, alTop, bvNone});
  innerPlain.Create(&plain, {"", 0, 0, 100, 20, alRight, bvNone});
  // The bevel takes one pixel on each side: the right child ends at ClientWidth - 1, starts at top
  // 1 and is two pixels shorter.
  CHECK(inner.Left() + inner.Width() == bevelled.ClientWidth() - 1);
  CHECK(inner.Top() == 1);
  CHECK(inner.Height() == bevelled.ClientHeight() - 2);
  CHECK(innerPlain.Left() + innerPlain.Width() == plain.ClientWidth());
  CHECK(innerPlain.Height() == plain.ClientHeight());
  // A 50 x 50 size lies below both minima, so the form stops at 300 x 200.
  SetWindowPos(form.Handle, nullptr, 0, 0, 50, 50, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  CHECK(form.Width() == 300);
  CHECK(form.Height() == 200);
}

TEST_CASE("widening a form repaints the panel's and the status bar's old right edge") {
  TTestForm f;
  f.Show();
  // Once all is painted the update regions are empty, so any region found after widening comes
  // from the resize alone.
  Application.ProcessMessages();  // all painted
  int old = f.ClientWidth();
  f.SetClientSize(old + 200, f.ClientHeight());
  auto pending = [](TControl& C, int X, int Y) {
    HRGN rgn = CreateRectRgn(0, 0, 0, 0);
    // FALSE reads the update region without erasing it; the region stays pending for the next
    // paint.
    GetUpdateRgn(C.Handle, rgn, FALSE);
    bool in = PtInRegion(rgn, X, Y) != 0;
    DeleteObject(rgn);
    return in;
  };
  // The column just left of the old width held the panel's right bevel, which has to be drawn
  // again further right.
  CHECK(pending(f.Top, old - 1, f.Top.ClientHeight() / 2));        // the bevel
  CHECK(pending(f.Status, old - 4, f.Status.ClientHeight() - 4));  // the size grip
  Application.ProcessMessages();
  f.Hide();
}

TEST_CASE("a form gives the focus back to its control when it is activated again") {
  TTestForm f;
  f.Show();
  Application.ProcessMessages();
  f.Field.SetFocus();
  REQUIRE(GetFocus() == f.Field.Handle);
  // A second top-level window takes activation from the form and with it the focus of its edit.
  HWND other = CreateWindowExA(0, "STATIC", "other", WS_OVERLAPPED | WS_VISIBLE, 0, 0, 100, 50,
                               nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
  SetActiveWindow(other);
  Application.ProcessMessages();
  CHECK(GetFocus() != f.Field.Handle);
  SetActiveWindow(f.Handle);
  Application.ProcessMessages();
  CHECK(GetFocus() == f.Field.Handle);
  DestroyWindow(other);
  f.Hide();
}

TEST_CASE("controls keep their texts, states and events") {
  TTestForm f;
  f.Field.SetText("abc");
  CHECK(f.Field.Text() == "abc");
  // SetText fires OnChange, once here.
  CHECK(f.Changes == 1);
  CHECK(f.Box.Checked());
  f.Box.SetChecked(false);
  CHECK_FALSE(f.Box.Checked());
  CHECK(f.DefaultButton == &f.Ok);
  CHECK(f.CancelButton == &f.Cancel);
  f.Ok.SetEnabled(false);
  CHECK_FALSE(f.Ok.Enabled());
  CHECK_FALSE(f.Ok.CanFocus());  // also hidden: the form is not shown
  f.Ok.SetEnabled(true);
  f.Ok.Click();
  CHECK(f.Clicks == 1);
  // A click on a button with a modal result passes that result on to the form.
  CHECK(f.ModalResult == mrOk);
  f.Status.SetSimpleText("Server gestartet");
  CHECK(f.Status.SimpleText() == "Server gestartet");
}

TEST_CASE("a list box keeps strings with objects") {
  TTestForm f;
  int a = 1, b = 2;
  f.List.Add("eins", &a);
  f.List.Add("zwei", &b);
  f.List.Add("drei");
  CHECK(f.List.Count() == 3);
  f.List.SetItemIndex(1);
  f.List.SetString(1, "ZWEI");
  CHECK(f.List.String(1) == "ZWEI");
  CHECK(f.List.Object(1) == &b);
  CHECK(f.List.ItemIndex() == 1);
  CHECK(f.List.IndexOfObject(&a) == 0);
  f.List.Delete(0);
  CHECK(f.List.IndexOfObject(&b) == 0);
  CHECK(f.List.ItemHeight() == 20);
  // After the first item is deleted two items remain, at 0 to 19 and 20 to 39, so y 5 hits item 0
  // and y 45 hits none.
  CHECK(f.List.ItemAtPos({5, 5}, true) == 0);
  CHECK(f.List.ItemAtPos({5, 45}, true) == -1);  // below the last item
  // Characters above 127 survive.
  std::string high = "\xE4\xE8\xFF";
  f.List.Add(high);
  CHECK(f.List.String(2) == high);
}

TEST_CASE("menus: items, shortcuts and visibility") {
  TTestForm f;
  CHECK(f.MainMenu.Handle != nullptr);
  CHECK(GetMenuItemCount(f.MainMenu.Handle) == 1);  // "Extras" is invisible
  f.Hidden.SetVisible(true);
  CHECK(GetMenuItemCount(f.MainMenu.Handle) == 2);
  // The command id is routed to the Quit item's handler, as a click in the menu bar would be.
  CHECK(DispatchMenuCommand(f.Quit.Command));
  CHECK(f.Clicks == 1);
  f.Quit.SetEnabled(false);
  f.Quit.Click();
  // A disabled item's Click does not reach its handler, so the count stays at 1.
  CHECK(f.Clicks == 1);
  CHECK(HandleShortCut(f.List.Handle, scCtrl | 'C'));
  CHECK(f.Copies == 1);
  CHECK_FALSE(HandleShortCut(f.Field.Handle, scCtrl | 'C'));
  CHECK(ShortCutToText(16451) == "Strg+C");
  f.MainMenu.Destroy();
  CHECK(GetMenu(f.Handle) == nullptr);
}

TEST_CASE("message boxes go through the hook with their German captions") {
  std::string seen;
  unsigned buttons = 0;
  // The hook takes the box's place: it sees text, type and buttons, and its return value is what
  // MessageDlg gives back.
  MessageDlgHook = [&](const std::string& t, TMsgDlgType type, unsigned b) {
    seen = MessageDlgCaption(type) + ":" + t;
    buttons = b;
    return mrRetry;
  };
  CHECK(MessageDlg("Port belegt", mtError, mbCancel | mbRetry) == mrRetry);
  CHECK(seen == "Fehler:Port belegt");
  CHECK(buttons == (mbCancel | mbRetry));
  MessageDlgHook = nullptr;
  CHECK(MessageDlgCaption(mtWarning) == "Warnung");
  CHECK(MessageDlgCaption(mtInformation) == "Information");
  CHECK(MessageDlgCaption(mtConfirmation) == "Best\xE4tigung");
}

TEST_CASE("an auto-sized label shows its whole caption in the font it draws with") {
  TTestForm f;
  TFont big;
  big.Name = "Verdana";
  big.Height = -16;
  big.Style = fsBold;
  // Its last letters ink past the advance widths that the measurement adds
  // up, as a font substituted for the one asked for can.
  TFont slanted;
  slanted.Height = -13;
  slanted.Style = fsItalic;
  struct {
    const char* Caption;
    bool Link;
    const TFont* Font;  // given after the label was made
  } cases[] = {{"www.pellicot.example/links", true, nullptr},
               {"www.pellicot.example/news", true, nullptr},
               {"www.pellicot.example/links", true, &big},
               {"&IP + Port als URL", false, &big},
               {"Hilfe zum Tarif", false, &slanted},
               {"www.pellicot.example/software/", true, &slanted}};
  for (auto& c : cases) {
    std::string caption = c.Caption;
    CAPTURE(caption);
    TLabel l;
    TLabel::CreateArgs a;
    a.Caption = c.Caption;
    a.Left = 200;
    a.Top = 36;
    a.Link = c.Link;
    l.Create(&f.Top, a);
    // The font is set only after the label was made, so the auto-size must follow a later font
    // change.
    if (c.Font) l.SetFont(*c.Font);
    // The whole caption on one line, as an unclipped rectangle shows it.
    RECT need{};
    HDC dc = GetDC(l.Handle);
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageA(l.Handle, WM_GETFONT, 0, 0)));
    // DT_CALCRECT grows the empty rectangle to what the caption needs on one line, without drawing
    // anything.
    DrawTextA(dc, caption.c_str(), -1, &need, DT_CALCRECT | DT_LEFT | DT_SINGLELINE);
    SelectObject(dc, old);
    ReleaseDC(l.Handle, dc);
    CHECK(l.ClientWidth() >= need.right);
    CHECK(l.ClientHeight() >= need.bottom);
    // Its ink, too, lies inside: the label cuts off what lies beyond.
    SIZE ink = InkReach(l, caption, DT_LEFT | DT_SINGLELINE);
    CHECK(ink.cx > 0);
    CHECK(ink.cx <= l.ClientWidth());
    CHECK(ink.cy <= l.ClientHeight());
    CHECK(Shows(l, caption, DT_LEFT | DT_SINGLELINE));
  }
}

TEST_CASE("a box shows an \"&\" of its text as written") {
  std::string text = "Forschung & Entwicklung: Tom && Jerry";
  bool shown = false;
  ShowModalHook = [&](TForm* box) {
    for (TControl* c : box->Controls)
      if (auto* l = dynamic_cast<TLabel*>(c)) shown = Shows(*l, text, DT_LEFT | DT_WORDBREAK | DT_NOPREFIX);
    box->ModalResult = mrOk;
  };
  MessageDlg(text, mtInformation, mbOK);
  ShowModalHook = nullptr;
  CHECK(shown);
}

TEST_CASE("a real box answers to its buttons") {
  // The box runs its own modal loop; a posted click on its default button closes it.
  ShowModalHook = [](TForm* box) { PostMessageA(box->Handle, WM_COMMAND, IDOK, 0); };
  CHECK(MessageDlg("Frage ?", mtConfirmation, mbYes | mbNo | mbCancel) == mrYes);
  ShowModalHook = [](TForm* box) { PostMessageA(box->Handle, WM_COMMAND, IDCANCEL, 0); };
  CHECK(MessageDlg("Frage ?", mtConfirmation, mbYes | mbNo | mbCancel) == mrCancel);
  ShowModalHook = [](TForm* box) { PostMessageA(box->Handle, WM_CLOSE, 0, 0); };
  // Closing a box that has no Cancel button still gives mrCancel.
  CHECK(MessageDlg("Frage ?", mtConfirmation, mbYes | mbNo) == mrCancel);
  // A retry box, as Windows' own: Wiederholen has the focus and is Enter's button.
  std::string focused;
  ShowModalHook = [&focused](TForm* box) {
    char t[32] = {};
    // The focused window's caption is read while the box is up, before the posted command closes
    // it.
    GetWindowTextA(GetFocus(), t, sizeof t);
    focused = t;
    PostMessageA(box->Handle, WM_COMMAND, IDOK, 0);
  };
  CHECK(MessageDlg("Port belegt", mtError, mbCancel | mbRetry) == mrRetry);
  CHECK(focused == "&Wiederholen");
  ShowModalHook = nullptr;
}

TEST_CASE("a modal form: OnClose can keep it open") {
  TTestForm f;
  int round = 0;
  ShowModalHook = [&](TForm* form) {
    // First the OnClose keeps the form; then it lets it go.
    form->ModalResult = mrOk;
  };
  f.OnClose = [&](TObject*, TCloseAction& a) {
    if (++round == 1) {
      a = caNone;
      // The first close is refused and Enter is posted, so a second close is attempted and this
      // time let through.
      PostMessageA(f.Handle, WM_COMMAND, IDOK, 0);  // Enter: the default button
    }
  };
  CHECK(f.ShowModal() == mrOk);
  CHECK(round == 2);
  CHECK_FALSE(f.Visible());
  ShowModalHook = nullptr;
}

TEST_CASE("timers fire inside the message loop") {
  TTimer t;
  int n = 0;
  // The handler turns the timer off, so it fires only once however long the loop keeps pumping.
  t.OnTimer = [&](TObject*) { ++n; t.SetEnabled(false); };
  t.SetInterval(20);
  t.SetEnabled(true);
  // Up to 100 rounds of 10 ms, about one second, for a 20 ms interval.
  for (int i = 0; i < 100 && n == 0; ++i) {
    Sleep(10);
    Application.ProcessMessages();
  }
  CHECK(n == 1);
  CHECK_FALSE(t.Enabled());
}

TEST_CASE("the clipboard takes text") {
  Application.Initialize();
  Clipboard().SetAsText("05-14 10:00:00  127.0.0.1  /a.txt");
  CHECK(Clipboard().AsText() == "05-14 10:00:00  127.0.0.1  /a.txt");
}

// The live log without a server: line texts, status decisions, trimming,
// tidying, the popup menu and the header pane.
#include <doctest.h>
#include <thread>

#include "WindowFixture.h"
#include "server/HttpCriticalUnit.h"
#include "server/PellicotMainUnit.h"

TEST_CASE("a line's text: length characters and positions") {
  std::string line = MakeLogLine("12-15 05:08:25", 'W', "127.0.0.1", 'B', "0 %", "/a.txt");
  // Each field with a length character stores that length plus 32, so the 14-character time gives
  // 46 here and the 9-character address gives 41 at position 23; the fixed columns take 55
  // characters, and the 6-character message makes 61.
  CHECK(line.size() == 6 + 55);
  CHECK(line[0] == static_cast<char>(14 + 32));
  CHECK(line.substr(1, 14) == "12-15 05:08:25");
  CHECK(line.substr(15, 7) == std::string(7, ' '));
  CHECK(line[22] == 'W');
  CHECK(line[23] == static_cast<char>(9 + 32));
  CHECK(line.substr(24, 9) == "127.0.0.1");
  // Position 39 is still padding after the address, so the colour letter always sits at 40
  // whatever the address length.
  CHECK(line[39] == ' ');
  CHECK(line[40] == 'B');
  CHECK(LogField(line, LogStatusPos) == "0 %");
  CHECK(line.substr(49, 2) == "  ");
  CHECK(LogField(line, LogMessagePos) == "/a.txt");
  CHECK(line.substr(line.size() - 3) == "   ");

  // A 250-character message is cut to 200, and 55 fixed characters plus 200 gives the 255 that
  // this case checks.
  SUBCASE("the message is cut to 200 characters, so a line is at most 255 long") {
    std::string l = MakeLogLine("12-15 05:08:25", 'W', "", '0', "", std::string(250, 'p'));
    CHECK(l.size() == 255);
    CHECK(LogField(l, LogMessagePos) == std::string(200, 'p'));
  }
  SUBCASE("a new status keeps the colour letter and the rest") {
    std::string l = WithStatus(line, "57 %");
    CHECK(LogField(l, LogStatusPos) == "57 %");
    CHECK(l[40] == 'B');
    CHECK(LogField(l, LogMessagePos) == "/a.txt");
    CHECK(LogField(WithStatus(l, ""), LogStatusPos) == "");
    // The status column has a fixed width, so clearing it keeps the line exactly as long as
    // before.
    CHECK(WithStatus(l, "").size() == line.size());
  }
}

// Each row gives the inputs of DecideLogStatus and the expected line, bind, status text and colour
// letter; '0' is the colour letter of a line with no status colour.
TEST_CASE("status texts, colour letters, progress thresholds and the image rule") {
  struct Case {
    uint8_t status, method;
    int32_t length;
    const char* type;
    uint8_t limit;
    bool record, images;
    bool line, bind;
    const char* text;
    char colour;
  } cases[] = {
      {Status200, MethodGet, 61440, "text/plain", 0, true, true, true, false, "", '0'},
      {Status200, MethodGet, 61441, "text/plain", 0, true, true, true, true, "0 %", 'B'},
      {Status206, MethodGet, 20480, "text/plain", 2, true, true, true, false, "", '0'},
      {Status206, MethodGet, 20481, "text/plain", 2, true, true, true, true, "0 %", 'B'},
      {Status200, MethodGet, 6144, "text/plain", 1, true, true, true, false, "", '0'},
      {Status200, MethodGet, 6145, "text/plain", 1, true, true, true, true, "0 %", 'B'},
      // HEAD or no free record: no progress line; then the image rule.
      {Status200, MethodHead, 70000, "image/png", 0, true, false, false, false, "", '0'},
      {Status200, MethodHead, 70000, "image/png", 0, true, true, true, false, "", '0'},
      {Status200, MethodGet, 70000, "image/png", 0, false, false, false, false, "", '0'},
      {Status200, MethodHead, 70000, "text/html", 0, true, false, true, false, "", '0'},
      {Status200, MethodHead, 61440, "image/png", 0, true, false, true, false, "", '0'},
      {Status304, MethodGet, 0, "", 0, true, true, true, false, "", '0'},
      {Status400, MethodGet, 0, "", 0, true, true, true, false, "bad", 'R'},
      {Status401, MethodGet, 0, "", 0, true, true, true, false, "Auth", 'G'},
      {Status403, MethodGet, 0, "", 0, true, true, true, false, "fbdd", 'R'},
      {Status404, MethodGet, 0, "", 0, true, true, true, false, "not", 'R'},
      {9, MethodGet, 0, "", 0, true, true, true, false, "", '0'},
  };
  for (const Case& c : cases) {
    TLogStatus d = DecideLogStatus(c.status, c.method, c.length, c.type, c.limit, c.record, c.images);
    // INFO names the failing row, since all rows run inside the one test case.
    INFO("status " << int(c.status) << " length " << c.length << " limit " << int(c.limit));
    CHECK(d.MakeLine == c.line);
    CHECK(d.Bind == c.bind);
    CHECK(d.Status == c.text);
    CHECK(d.Colour == c.colour);
  }
}

TEST_CASE("the address field: user names of 15 characters and more, or the client address") {
  // Names of 15 or more characters are cut to 14 and end in a dot, so the field never holds more
  // than 15 characters; a 14-character name stays whole.
  CHECK(LogAddressOf("abcdefghijklmnopqrst", 0) == "abcdefghijklmn.");
  CHECK(LogAddressOf("abcdefghijklmno", 0) == "abcdefghijklmn.");
  CHECK(LogAddressOf("abcdefghijklmn", 0) == "abcdefghijklmn");
  // The address is read lowest byte first: 0x7F, 0x00, 0x00, 0x01 gives 127.0.0.1.
  CHECK(LogAddressOf("", 0x0100007F) == "127.0.0.1");
  // Each control character, tab included, becomes one dot, while the space is kept.
  CHECK(DotControlChars(std::string("/a\x01\x1f b\t")) == "/a.. b.");
}

TEST_CASE("the credentials of an Authorization line are masked") {
  // The header name is in lower case here, so the match ignores case.
  std::string h = "GET / HTTP/1.0\r\nHost: x\r\nauthorization: Basic dXNlcjpwYXNz\r\nAccept: */*\r\n";
  std::string m = MaskAuthorization(h);
  // Only the credentials go; the scheme word and the neighbouring header lines stay byte for byte.
  CHECK(m.find("dXNlcjpwYXNz") == std::string::npos);
  CHECK(m.find("authorization: Basic ") != std::string::npos);
  CHECK(m.find("Host: x\r\n") != std::string::npos);
  CHECK(m.find("Accept: */*\r\n") != std::string::npos);
  // A header whose name merely ends in Authorization is not masked, so the name must start its
  // line.
  CHECK(MaskAuthorization("X-Authorization: Basic abc\r\n") == "X-Authorization: Basic abc\r\n");
}

namespace {
// A line whose record is in use, with Sending or Keep set by hand.
LogHeadRec* RecordOf(TWindowFixture& f, int i) { return static_cast<LogHeadRec*>(f.Form->LogBox.Object(i)); }

// Each call adds one green event line and takes one record, so n calls fill n rows and n records.
void Fill(TWindowFixture& f, int n) {
  for (int i = 0; i < n; ++i) LogMessage("line " + std::to_string(i), 'G');
}
}  // namespace

TEST_CASE("trimming keeps the list to its window, sparing kept lines and running transfers") {
  TWindowFixture f;
  int cap = f.Capacity();
  // The subcases below address lines up to index 5, so the window must show at least six.
  REQUIRE(cap >= 6);
  Fill(f, cap);
  CHECK(f.Lines() == cap);
  CHECK(f.Message(0) == "line 0");

  SUBCASE("from the top") {
    LogMessage("next", 'G');
    CHECK(f.Lines() == cap);
    CHECK(f.Message(0) == "line 1");
    // The record of the removed line goes back to the table, so the table never runs out while
    // lines are trimmed.
    CHECK_FALSE(LogHeadTable[0].InUse);  // the record of the removed line is free again
  }
  SUBCASE("a kept line and a running transfer stay; the next removable line goes") {
    RecordOf(f, 0)->Keep = true;
    RecordOf(f, 1)->Sending = true;
    LogMessage("next", 'G');
    CHECK(f.Lines() == cap);
    CHECK(f.Message(0) == "line 0");
    CHECK(f.Message(1) == "line 1");
    CHECK(f.Message(2) == "line 3");
  }
  SUBCASE("after a right click on line 3 only lines below it go, until a left click") {
    // Rows are 20 pixels high, so y = 65 falls 5 pixels into row 3.
    int y = 3 * 20 + 5;
    f.Form->LogBoxMouseDown(&f.Form->LogBox, mbRight, 0, 5, y);
    CHECK(f.Form->LogBox.ItemIndex() == 3);
    CHECK_FALSE(LogTrimFromTop);
    LogMessage("next", 'G');
    CHECK(f.Message(3) == "line 3");
    CHECK(f.Message(4) == "line 5");
    CHECK(f.Message(0) == "line 0");
    f.Form->LogBoxClick(&f.Form->LogBox);
    CHECK(LogTrimFromTop);
    LogMessage("again", 'G');
    CHECK(f.Message(0) == "line 1");
  }
  SUBCASE("when spared lines fill the window the list grows") {
    // With every line kept nothing is removable, so the list must grow instead of refusing the new
    // line.
    for (int i = 0; i < cap; ++i) RecordOf(f, i)->Keep = true;
    LogMessage("next", 'G');
    CHECK(f.Lines() == cap + 1);
    CHECK(f.Form->LogBox.TopIndex() > 0);  // scrolled to the new line
    // The added line is not kept, so it is the first removable line when the next one comes; the
    // count stays at cap + 1.
    LogMessage("more", 'G');  // "next" is not kept: it goes
    CHECK(f.Lines() == cap + 1);
    CHECK(f.Message(cap) == "more");
  }
}

TEST_CASE("event lines: 200 characters of a message, class letters, no header texts") {
  TWindowFixture f;
  // A 255-character event message is cut to 200, the line is 255 long, and position 40 holds the
  // colour letter '0' since event lines have no status colour.
  LogMessage(std::string(255, 'm'), 'R');
  CHECK(f.Message(0) == std::string(200, 'm'));
  CHECK(f.Form->LogBox.String(0).size() == 255);
  CHECK(f.Class(0) == 'R');
  CHECK(f.Status(0) == "");
  CHECK(f.Form->LogBox.String(0)[40] == '0');
}

TEST_CASE("Log-Screen aufräumen removes kept lines, leaves running transfers, clears selection and pane") {
  TWindowFixture f;
  Fill(f, 4);
  RecordOf(f, 1)->Keep = true;
  RecordOf(f, 2)->Sending = true;
  LogHeadRec* running = RecordOf(f, 2);
  f.Form->LogBox.SetItemIndex(0);
  f.Form->HeadMemo.SetText("x");
  LogTrimFromTop = false;
  f.Form->TidyLogScreen1Click(nullptr);
  REQUIRE(f.Lines() == 1);
  CHECK(f.Message(0) == "line 2");
  // The running line keeps its own record and moves up to row 0.
  CHECK(RecordOf(f, 0) == running);
  CHECK(f.Form->LogBox.ItemIndex() == -1);
  CHECK(f.Form->HeadMemo.Text() == "");
  CHECK(LogTrimFromTop);
  // Only the running line's record stays in use; the three removed lines freed theirs.
  int inUse = 0;
  for (const LogHeadRec& r : LogHeadTable) inUse += r.InUse;
  CHECK(inUse == 1);
}

TEST_CASE("the popup menu's items follow the line under the mouse") {
  TWindowFixture f;
  Fill(f, 2);
  TForm1& w = *f.Form;
  SUBCASE("below the last line: no line, every item disabled") {
    w.HeadMemo.SetText("old");
    // Two 20-pixel rows end at y = 40, so y = 200 is below the last line and the right click
    // clears the selection and the header pane.
    w.LogBoxMouseDown(&w.LogBox, mbRight, 0, 5, 200);
    CHECK(w.LogBox.ItemIndex() == -1);
    CHECK(w.HeadMemo.Text() == "");
    w.LogPopupPopup(&w.LogPopup);
    CHECK(PopupLine == nullptr);
    CHECK(w.popInfoSize.Caption() == "keine Informationen");
    for (TMenuItem* i : {&w.popInfoSize, &w.popLineCopy, &w.popStayWith, &w.popLimit0, &w.popLimit1kb,
                         &w.popLimit4kb, &w.popAbort})
      CHECK_FALSE(i->Enabled());
    CHECK_FALSE(w.popLimit0.Checked());
  }
  SUBCASE("an event line: copy and keep, no limits") {
    // y = 25 falls in row 1, the second event line.
    w.LogBoxMouseDown(&w.LogBox, mbRight, 0, 5, 25);
    w.LogPopupPopup(&w.LogPopup);
    CHECK(PopupLine == RecordOf(f, 1));
    CHECK(w.popLineCopy.Enabled());
    CHECK(w.popStayWith.Enabled());
    CHECK_FALSE(w.popStayWith.Checked());
    CHECK_FALSE(w.popLimit0.Enabled());
    CHECK_FALSE(w.popAbort.Enabled());
    CHECK_FALSE(w.popInfoSize.Enabled());
    // Keeping a green line makes it yellow; unticking makes it a white request line.
    w.popStayWithClick(nullptr);
    CHECK(f.Class(1) == 'Y');
    w.LogPopupPopup(&w.LogPopup);
    CHECK(w.popStayWith.Checked());
    w.popStayWithClick(nullptr);
    CHECK(f.Class(1) == 'W');
  }
  SUBCASE("a running transfer: its limits and the abort") {
    RecordOf(f, 0)->Sending = true;
    // SpeedLimit 2 ticks the 4 KB item; a click on 1 KB stores 1 in the popup line's record.
    RecordOf(f, 0)->SpeedLimit = 2;
    w.LogBoxMouseDown(&w.LogBox, mbRight, 0, 5, 5);
    w.LogPopupPopup(&w.LogPopup);
    CHECK(w.popLimit0.Enabled());
    CHECK_FALSE(w.popLimit0.Checked());
    CHECK(w.popLimit4kb.Checked());
    CHECK(w.popAbort.Enabled());
    w.popLimit1kbClick(nullptr);
    CHECK(PopupLine->SpeedLimit == 1);
    // After the abort the record no longer counts as running, so the abort item is disabled, while
    // the chosen limit keeps its tick.
    w.popAbortClick(nullptr);
    w.LogPopupPopup(&w.LogPopup);
    CHECK(w.popLimit1kb.Checked());
    CHECK_FALSE(w.popAbort.Enabled());
  }
}

TEST_CASE("Zeile kopieren puts time, address and message on the clipboard") {
  TWindowFixture f;
  LogMessage(std::string(200, 'q'), 'G');
  TForm1& w = *f.Form;
  w.LogBox.SetItemIndex(0);
  w.LogPopupPopup(&w.LogPopup);
  Clipboard().SetAsText("before");
  w.popLineCopyClick(nullptr);
  std::string line = w.LogBox.String(0);
  // The copied text is the time field, four spaces and the whole 200-character message, with no
  // address here since the event line has none.
  CHECK(Clipboard().AsText() == LogField(line, 0) + "    " + std::string(200, 'q'));
  // The Ctrl+C shortcut of the popup works on the focused list.
  CHECK(w.popLineCopy.ShortCut() == 16451);
}

TEST_CASE("the global limit menu ticks one item and sets the threshold") {
  TWindowFixture f;
  TForm1& w = *f.Form;
  // Limit0 is ticked when the window starts, and the items act as a radio group: ticking one
  // unticks the others.
  CHECK(w.Limit0.Checked());
  w.Limit1kbClick(nullptr);
  CHECK(SpeedLimit == 1);
  CHECK(w.Limit1kb.Checked());
  CHECK_FALSE(w.Limit0.Checked());
  w.Limit4kbClick(nullptr);
  // The 4 KB item sets SpeedLimit to 2, whose threshold is 20480, the same edge as limit 2 in the
  // status table.
  CHECK(ProgressThreshold(SpeedLimit) == 20480);
  CHECK(w.Limit4kb.Checked());
  CHECK_FALSE(w.Limit1kb.Checked());
  w.Limit0Click(nullptr);
  CHECK(w.Limit0.Checked());
  // A record taken now carries the global limit.
  w.Limit4kbClick(nullptr);
  LogMessage("x", 'G');
  // The new line's record takes the global limit at the moment it is taken, here 2.
  CHECK(static_cast<LogHeadRec*>(w.LogBox.Object(0))->SpeedLimit == 2);
}

TEST_CASE("image option and header pane change their option words") {
  TWindowFixture f;
  TForm1& w = *f.Form;
  w.logMiniImages1Click(nullptr);
  CHECK_FALSE(w.logMiniImages1.Checked());
  // Unticking the image item adds DoNotLogSmallImages to CfgGUI, and ticking it removes the word
  // again.
  CHECK(HasOption("DoNotLogSmallImages", CfgGUI));
  w.logMiniImages1Click(nullptr);
  CHECK(w.logMiniImages1.Checked());
  CHECK_FALSE(HasOption("DoNotLogSmallImages", CfgGUI));

  w.HeadMemo.SetText("x");
  w.HeaderView1Click(nullptr);
  CHECK_FALSE(w.HeaderView1.Checked());
  CHECK_FALSE(w.HeadMemo.Visible());
  CHECK_FALSE(w.Splitter1.Visible());
  CHECK(w.HeadMemo.Text() == "");
  CHECK(HasOption("HeaderViewOff", CfgGUI));
  // The width is read with the pane hidden, so the check below can show that the pane takes room
  // from the list again.
  int widthWithout = w.LogBox.Width();
  w.HeaderView1Click(nullptr);
  CHECK(w.HeaderView1.Checked());
  CHECK(w.HeadMemo.Visible());
  CHECK(w.Splitter1.Visible());
  CHECK(w.LogBox.Width() < widthWithout);
  // Both option words are gone once both items are ticked again, so CfgGUI ends empty.
  CHECK(CfgGUI == "");
}

TEST_CASE("lines handed over by connection threads are applied together as one after another") {
  TWindowFixture f;
  int cap = f.Capacity();
  REQUIRE(cap >= 6);
  Fill(f, cap);
  RecordOf(f, 1)->Keep = true;
  // Queued on another thread, so they wait for the GUI thread in one batch.
  std::thread t([cap] {
    HttpLockHold hold;
    for (int i = 0; i < cap + 2; ++i)
      AddLogLine("12-15 05:08:25", "127.0.0.1", "t" + std::to_string(i), "", "", 'W', nullptr);
  });
  t.join();
  CHECK(f.Lines() == cap);  // nothing applied yet
  ApplyLogChanges();
  TListBox& lb = f.Form->LogBox;
  REQUIRE(f.Lines() == cap);
  CHECK(f.Message(0) == "line 1");  // kept
  for (int i = 1; i < cap; ++i) CHECK(f.Message(i) == "t" + std::to_string(i + 2));
  // Lines trimmed in the same batch, new ones included, freed their records.
  int inUse = 0;
  for (const LogHeadRec& r : LogHeadTable) inUse += r.InUse;
  CHECK(inUse == cap);
  // The control holds what the list says.
  REQUIRE(SendMessageA(lb.Handle, LB_GETCOUNT, 0, 0) == cap);
  for (int i = 0; i < cap; ++i)
    CHECK(reinterpret_cast<void*>(SendMessageA(lb.Handle, LB_GETITEMDATA, i, 0)) == lb.Object(i));
  CHECK(lb.TopIndex() == 0);
}

TEST_CASE("an ampersand in a path is drawn as it is, not as a prefix") {
  TWindowFixture f;
  LogMessage("&&", 'G');
  LogMessage("&", 'G');
  TListBox& lb = f.Form->LogBox;
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  HBITMAP bmp = CreateCompatibleBitmap(screen, 700, 20);
  ReleaseDC(nullptr, screen);
  HGDIOBJ oldBmp = SelectObject(dc, bmp);
  // The list's font is selected into the memory context, so the drawn ink is the list's own text.
  HGDIOBJ oldFont = SelectObject(dc, lb.Font().Handle());
  // The ink of a line's message column; the other columns are alike.
  auto ink = [&](int Index) {
    RECT r{0, 0, 700, 20};
    lb.Canvas.Handle = dc;
    f.Form->LogBoxDrawItem(&lb, Index, r, 0);
    int n = 0;
    // Only pixels right of the time, address and status columns count, and any pixel unlike the
    // pale green background counts as ink.
    for (int x = 2 + TimeColumnWidth + AddressColumnWidth + StatusColumnWidth; x < 700; ++x)
      for (int y = 0; y < 20; ++y) n += GetPixel(dc, x, y) != RGB(224, 255, 224);
    return n;
  };
  int two = ink(0), one = ink(1);
  SelectObject(dc, oldFont);
  SelectObject(dc, oldBmp);
  DeleteObject(bmp);
  DeleteDC(dc);
  // As prefixes, "&&" would show as one "&" and a lone "&" as nothing.
  CHECK(one > 0);
  // Two ampersands should give about twice the ink of one, so more than 1.5 times passes.
  CHECK(two > one * 3 / 2);
}

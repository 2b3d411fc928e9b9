// Form1's life: first activation, the start with its retry box, the option
// words, the close questions, the layout and the address field.
#include <doctest.h>

#include <algorithm>

#include <functional>

#include "WindowFixture.h"
#include "client/LinklistService.h"
#include "server/HttpCriticalUnit.h"
#include "server/PellicotMainUnit.h"

namespace {
// A listening socket that takes a port away from the server.
struct TPortTaker {
  // Binds on all addresses and listens, so the server's own start on this port fails.
  explicit TPortTaker(uint16_t Port) {
    s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(Port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(s, 1);
  }
  ~TPortTaker() { closesocket(s); }
  SOCKET s;
};
}  // namespace

// The first activation must start the server, log the start and take the settings snapshot; later
// activations must do none of this.
TEST_CASE("the first activation starts the server once and shows the start") {
  TWindowFixture f;
  TForm1& w = *f.Form;
  w.FormActivate(&w);
  REQUIRE(HttpServer.Running);
  CHECK(FirstActivationDone);
  CHECK(AskOnClose);
  CHECK((ResponseHeaderHook == &LogRequest));
  CHECK(SettingsSnapshot == GetSettingsText());
  // Port field, title, status bar, tray tip and last log line all name the port the fixture chose.
  std::string n = std::to_string(CfgPort);
  CHECK(w.PortEd.Text() == n);
  CHECK(Application.Title() == "Port " + n + " (Brenvik Webserver)");
  CHECK(w.StatusBar.SimpleText() == "Server gestartet an Port " + n);
  CHECK(std::string(TrayIconData.szTip) == "Port " + n);
  CHECK(f.Message(f.Lines() - 1) == "Server gestartet an Port " + n);
  CHECK(f.Class(f.Lines() - 1) == 'G');
  CHECK(w.RootEd.Text() == CfgRoot);
  // A second start would add a log line and retake the snapshot, so an unchanged count and
  // \"kept\" prove that none happened.
  int lines = f.Lines();
  SettingsSnapshot = "kept";
  w.FormActivate(&w);
  FirstActivationDone = false;  // a running server alone also stops it
  w.FormActivate(&w);
  CHECK(f.Lines() == lines);
  CHECK(SettingsSnapshot == "kept");
  CHECK(f.Boxes.empty());
}

TEST_CASE("a taken port gives the retry box; Cancel leaves the server stopped") {
  TWindowFixture f;
  TPortTaker taker(static_cast<uint16_t>(CfgPort));
  TForm1& w = *f.Form;
  CfgStartup = "linklist";  // no entry is tried after a failed start
  // The typed port is ignored: both boxes name CfgPort, and after giving up the field is emptied.
  w.PortEd.SetText("123");
  // Retry answers the first box and Cancel the second, so the start is tried twice and then given
  // up.
  f.Answers = {mrRetry, mrCancel};
  w.FormActivate(&w);
  CHECK_FALSE(HttpServer.Running);
  std::string box = "Webserver an Port " + std::to_string(CfgPort) + " konnte nicht gestartet werden.";
  REQUIRE(f.Boxes.size() == 2);  // Retry repeats the start from the configured port
  CHECK(f.Boxes[0] == box);
  CHECK(f.Boxes[1] == box);
  CHECK(w.StatusBar.SimpleText() == "Server NICHT gestartet");
  CHECK(f.Message(f.Lines() - 1) == "Server NICHT gestartet");
  CHECK(f.Class(f.Lines() - 1) == 'R');
  CHECK(w.PortEd.Text() == "");
  // Title and tray tip return to the texts used while no server runs.
  CHECK(Application.Title() == "Pellicot");
  CHECK(std::string(TrayIconData.szTip) == "Webserver ZEDODEV");
}

namespace {
// The listening socket goes away under the accept, which fails at once.
SOCKET WSAAPI GoneAccept(SOCKET s, sockaddr*, int*) {
  // Closing the listening socket means a repeat accept would fail too. WSAENOTSOCK is error 10038,
  // the number the log line shows.
  closesocket(s);
  WSASetLastError(WSAENOTSOCK);
  return INVALID_SOCKET;
}
}  // namespace

TEST_CASE("an accept error that cannot heal shows the server stopped and logs why") {
  TWindowFixture f;
  TForm1& w = *f.Form;
  // The fake is set before the start and restored right after the wait, so the StartServer at the
  // end uses the real accept.
  AcceptSocket = GoneAccept;
  w.FormActivate(&w);
  bool Shown = PumpUntil([&] { return w.StatusBar.SimpleText() == "Server NICHT gestartet"; });
  AcceptSocket = accept;
  REQUIRE(Shown);
  CHECK_FALSE(HttpServer.Running);
  CHECK(HttpServer.AcceptThread == nullptr);  // the stop was completed
  CHECK(w.PortEd.Text() == "");
  CHECK(Application.Title() == "Pellicot");
  // The reason line comes just before the stopped line, so it sits second from the end.
  REQUIRE(f.Lines() >= 2);
  CHECK(f.Message(f.Lines() - 2) ==
        "Server beendet: Verbindungen können nicht mehr angenommen werden (Fehler 10038)");
  CHECK(f.Class(f.Lines() - 2) == 'R');
  CHECK(f.Message(f.Lines() - 1) == "Server NICHT gestartet");
  CHECK(f.Boxes.empty());
  // The port is free again: a new start serves.
  CHECK(StartServer(false));
  CHECK(HttpServer.Running);
}

TEST_CASE("Retry after the port became free starts the server") {
  TWindowFixture f;
  auto taker = std::make_unique<TPortTaker>(static_cast<uint16_t>(CfgPort));
  // The hook frees the port while the box is open, so the retry it returns can succeed. It also
  // checks the box kind and its buttons.
  MessageDlgHook = [&](const std::string& Text, TMsgDlgType Type, unsigned Buttons) {
    CHECK(Type == mtError);
    CHECK(Buttons == (mbCancel | mbRetry));
    taker.reset();
    return static_cast<int>(mrRetry);
  };
  f.Form->FormActivate(f.Form.get());
  CHECK(HttpServer.Running);
  // The server runs on the configured port itself.
  CHECK(HttpServer.Port == CfgPort);
}

TEST_CASE("a missing root folder is logged in red and the start goes on") {
  TWindowFixture f("C:\\no-such-folder-pellicot\\");
  f.Form->FormActivate(f.Form.get());
  CHECK(HttpServer.Running);
  CHECK(f.Message(0) == "Root-Pfad existiert nicht");
  CHECK(f.Class(0) == 'R');
}

TEST_CASE("GUI words at the first activation") {
  SUBCASE("minimize hides the window into the notification area after a start") {
    TWindowFixture f;
    CfgGUI = "minimize";
    f.Form->Show();
    f.Form->FormActivate(f.Form.get());
    CHECK(f.Form->Minimize1.Checked());
    // The hide comes later through the message loop, so the test pumps for up to ten seconds.
    PumpUntil([&] { return !f.Form->Visible(); }, 10000);
    CHECK_FALSE(f.Form->Visible());
    CHECK(TrayAdds == 1);
    CHECK_FALSE(IsWindowVisible(Application.Handle));
    // A double click on the icon brings it back and removes the icon.
    SendMessageA(f.Form->Handle, WM_TRAYICON, 0, WM_LBUTTONDOWN);
    CHECK_FALSE(f.Form->Visible());
    SendMessageA(f.Form->Handle, WM_TRAYICON, 0, WM_LBUTTONDBLCLK);
    CHECK(f.Form->Visible());
    CHECK(TrayDeletes >= 1);
    CHECK(IsWindowVisible(Application.Handle));
  }
  SUBCASE("minimize after a failed start: the window stays") {
    TWindowFixture f;
    TPortTaker taker(static_cast<uint16_t>(CfgPort));
    CfgGUI = "minimize";
    f.Form->Show();
    f.Form->FormActivate(f.Form.get());
    // This gives a delayed hide time to happen; after a failed start none comes, and no icon is
    // added.
    Pump(300);
    CHECK(f.Form->Visible());
    CHECK(TrayAdds == 0);
  }
  SUBCASE("HeaderViewOff hides the pane; DoNotLogSmallImages unticks the image item") {
    TWindowFixture f;
    // Several words in one comma list each take effect; \"minimize\" is absent, so Minimize1 stays
    // unticked.
    CfgGUI = "HeaderViewOff,DoNotLogSmallImages";
    f.Form->FormActivate(f.Form.get());
    CHECK_FALSE(f.Form->HeaderView1.Checked());
    CHECK_FALSE(f.Form->HeadMemo.Visible());
    CHECK_FALSE(f.Form->Splitter1.Visible());
    CHECK_FALSE(f.Form->logMiniImages1.Checked());
    CHECK_FALSE(f.Form->Minimize1.Checked());
  }
}

TEST_CASE("closing asks at most one question") {
  TWindowFixture f;
  TForm1& w = *f.Form;
  w.FormActivate(&w);
  REQUIRE(HttpServer.Running);
  // doctest runs the case body again for every subcase, so each subcase gets a fresh fixture with
  // a running server. FormClose sets caNone to keep the window and otherwise leaves the action as
  // it was.
  TCloseAction action = caHide;

  SUBCASE("settings changed: only the save question; Cancel keeps the window") {
    // The setting now differs from the snapshot taken at activation, and that difference brings up
    // the save question.
    CfgListingTitle = "changed";
    f.Answers = {mrCancel};
    w.FormClose(&w, action);
    CHECK(action == caNone);
    CHECK(f.Boxes == std::vector<std::string>{"Einstellungen speichern ?"});
    CHECK(AskOnClose);
    CHECK(w.TopPanel.Visible());
    f.Answers = {mrYes};
    action = caHide;
    w.FormClose(&w, action);
    CHECK(action == caHide);
    CHECK(f.Boxes.size() == 2);  // no stop question after Yes
    // The fixture deleted the ini, so its existence proves that Yes saved.
    CHECK(GetFileAttributesA(f.IniFile.c_str()) != INVALID_FILE_ATTRIBUTES);
    CHECK_FALSE(w.TopPanel.Visible());
    CHECK_FALSE(w.MidPanel.Visible());
    CHECK(GetMenu(w.Handle) == nullptr);
    CHECK(w.StatusBar.SimpleText() == "Programm wird beendet");
    CHECK(TrayDeletes >= 1);
    // The fixture does not reset CfgListingTitle, so each subcase clears it itself.
    CfgListingTitle.clear();
  }
  SUBCASE("settings changed, No: closes without saving and without the stop question") {
    CfgListingTitle = "changed";
    f.Answers = {mrNo};
    w.FormClose(&w, action);
    CHECK(action == caHide);
    CHECK(f.Boxes.size() == 1);
    // No leaves the ini unwritten.
    CHECK(GetFileAttributesA(f.IniFile.c_str()) == INVALID_FILE_ATTRIBUTES);
    CfgListingTitle.clear();
  }
  SUBCASE("settings saved during the run still count as changed") {
    CfgListingTitle = "changed";
    // Saving does not retake the snapshot, so the close still sees a change.
    SaveSettingsFile(std::string());
    f.Answers = {mrNo};
    w.FormClose(&w, action);
    CHECK(f.Boxes == std::vector<std::string>{"Einstellungen speichern ?"});
    CfgListingTitle.clear();
  }
  SUBCASE("unchanged and running: the stop question; No keeps the window and asks again") {
    // No keeps the window; the second close gets Yes and hides it.
    f.Answers = {mrNo, mrYes};
    w.FormClose(&w, action);
    CHECK(action == caNone);
    CHECK(f.Boxes == std::vector<std::string>{"Server wirklich beenden ?"});
    action = caHide;
    w.FormClose(&w, action);
    CHECK(action == caHide);
    CHECK(f.Boxes.size() == 2);
  }
  SUBCASE("unchanged and stopped: no question") {
    // With the server stopped and nothing changed, there is nothing to ask.
    StopServer();
    w.FormClose(&w, action);
    CHECK(action == caHide);
    CHECK(f.Boxes.empty());
  }
  SUBCASE("Programm beenden asks nothing and ends the loop") {
    CfgListingTitle = "changed";
    w.Programmbeenden1Click(nullptr);
    CHECK(f.Boxes.empty());
    CHECK(Application.Terminated);
    CHECK(HttpWaitTerminated);  // a wait for the status service would end now
    CHECK_FALSE(w.Visible());
    // The changed setting is not saved on this path.
    CHECK(GetFileAttributesA(f.IniFile.c_str()) == INVALID_FILE_ATTRIBUTES);
    CfgListingTitle.clear();
  }
}

TEST_CASE("the three fields make their buttons the default one") {
  TWindowFixture f;
  TForm1& w = *f.Form;
  // While a field has the focus, Enter presses its button; leaving the field clears the default
  // again.
  w.PortEdEnter(nullptr);
  CHECK(w.DefaultButton == &w.startPortBtn);
  w.PortEdExit(nullptr);
  CHECK(w.DefaultButton == nullptr);
  w.RootEdEnter(nullptr);
  CHECK(w.DefaultButton == &w.SelRootBtn);
  w.RootEdExit(nullptr);
  w.IPEdEnter(nullptr);
  CHECK(w.DefaultButton == &w.FindIPBtn);
  w.IPEdExit(nullptr);
  CHECK(w.DefaultButton == nullptr);
  // An emptied port field gets the running port back, only while the server runs.
  w.PortEd.SetText("  ");
  w.PortEdExit(nullptr);
  CHECK(w.PortEd.Text() == "  ");
  // This activation starts the server, so the next exit can fill in the running port.
  w.FormActivate(&w);
  w.PortEd.SetText(" ");
  w.PortEdExit(nullptr);
  CHECK(w.PortEd.Text() == std::to_string(HttpServer.Port));
}

TEST_CASE("the keyboard: Tab walks the tab stops and back, Alt+letter focuses a label's field") {
  TWindowFixture f;
  TForm1& w = *f.Form;
  w.Show();  // the first activation starts the server
  REQUIRE(PumpUntil([&] { return HttpServer.Running && w.PortEd.Focused(); }));
  // The expected tab order from PortEd. Index i % 10 wraps, so the tenth Tab returns to stops[0].
  const std::pair<TControl*, const char*> stops[] = {
      {&w.PortEd, "PortEd"},       {&w.startPortBtn, "startPortBtn"}, {&w.ListingCheckBox, "ListingCheckBox"},
      {&w.RootEd, "RootEd"},       {&w.SelRootBtn, "SelRootBtn"},     {&w.IPEd, "IPEd"},
      {&w.FindIPBtn, "FindIPBtn"}, {&w.ListingEdBtn, "ListingEdBtn"}, {&w.LogBox, "LogBox"},
      {&w.HeadMemo, "HeadMemo"}};
  auto focused = [&] {
    for (auto& s : stops)
      if (s.first->Focused()) return std::string(s.second);
    return std::string("elsewhere");
  };
  // A port typed over the running one enables the start button.
  PressKey(VK_HOME);
  // Home then Shift+End selects the whole running port, so typing replaces it.
  PressKey(VK_END, true);
  TypeKeys("123");
  CHECK(w.PortEd.Text() == "123");
  // A disabled button would drop out of the tab order and shift every expected stop.
  REQUIRE(w.startPortBtn.Enabled());
  std::string forth, back, want;
  for (size_t i = 1; i <= 10; ++i) {
    PressKey(VK_TAB);
    forth += focused() + " ";
    want += std::string(stops[i % 10].second) + " ";
  }
  CHECK(forth == want);
  std::string wantBack;
  // Shift+Tab from PortEd goes backwards: i = 1 expects stops[9], HeadMemo, and i = 10 expects
  // PortEd again.
  for (size_t i = 1; i <= 10; ++i) {
    PressKey(VK_TAB, true);
    back += focused() + " ";
    wantBack += std::string(stops[(10 - i) % 10].second) + " ";
  }
  CHECK(back == wantBack);
  for (auto key : {std::make_pair('R', "RootEd"), std::make_pair('I', "IPEd"), std::make_pair('P', "PortEd")}) {
    // Moving the focus away first means that reaching the field proves the shortcut worked. The
    // last shortcut leaves PortEd focused.
    PressKey(VK_TAB);  // from somewhere else
    PressKey(key.first, false, true);
    CHECK(focused() == std::string(key.second));
  }
  // The field comes with its text selected, so that typing replaces it.
  TypeKeys("8");
  CHECK(w.PortEd.Text() == "8");
  // Tab stops left out: a disabled button, and the fields of a hidden pane.
  w.startPortBtn.SetEnabled(false);
  // After the header-view toggle, Tab from PortEd skips the disabled button to ListingCheckBox.
  // Two Shift+Tabs then pass PortEd and wrap past the hidden HeadMemo to LogBox.
  w.HeaderView1Click(nullptr);
  PressKey(VK_TAB);
  CHECK(focused() == "ListingCheckBox");
  PressKey(VK_TAB, true);
  PressKey(VK_TAB, true);
  CHECK(focused() == "LogBox");
}

namespace {
// True when the foreground is another process's: a test running alongside
// that shows a window takes the activation from this thread's windows.
bool OtherProcessInFront() {
  DWORD pid = 0;
  GetWindowThreadProcessId(GetForegroundWindow(), &pid);
  return pid != GetCurrentProcessId();
}
}  // namespace

TEST_CASE("after a dialog or a box closes, the main window is active and Tab moves the focus on") {
  TWindowFixture f;
  TForm1& w = *f.Form;
  w.Show();
  REQUIRE(PumpUntil([&] { return HttpServer.Running && w.PortEd.Focused(); }));
  // MessageDlg now reaches a real modal box, which ShowModalHook closes with its key.
  MessageDlgHook = nullptr;  // real boxes
  struct Case {
    const char* Name;
    TControl* From;  // has the focus when the dialog opens
    std::function<void()> Open;
    WORD CloseKey;   // pressed inside the dialog
    TControl* Next;  // Tab afterwards
  } cases[] = {
      {"listing dialog", &w.ListingEdBtn, [&] { w.ListingEdBtnClick(nullptr); }, VK_ESCAPE, &w.LogBox},
      // Opened by the key, so that its button is disabled while the chooser runs.
      {"folder chooser", &w.SelRootBtn, [&] { PressKey(VK_SPACE); }, VK_ESCAPE, &w.IPEd},
      {"message box", &w.PortEd, [&] { MessageDlg("Hinweis", mtInformation, mbOK); }, VK_RETURN,
       &w.ListingCheckBox},
  };
  for (Case& c : cases) {
    CAPTURE(std::string(c.Name));
    bool active = false, back = false, on = false, shown = false;
    // A round in which another test took the foreground tells nothing; it is run again.
    for (int round = 0; round < 5; ++round) {
      // Each round starts with the main window in front and From focused, so a repeated round
      // begins as the first did.
      SetForegroundWindow(w.Handle);
      Application.ProcessMessages();
      c.From->SetFocus();
      shown = false;
      WORD key = c.CloseKey;
      // The hook runs once the dialog is modal; pressing the close key from inside it lets Open
      // return.
      ShowModalHook = [&shown, key](TForm*) {
        shown = true;
        PressKey(key);
      };
      c.Open();
      ShowModalHook = nullptr;
      active = GetActiveWindow() == w.Handle;
      back = c.From->Focused();
      PressKey(VK_TAB);
      on = c.Next->Focused();
      // At most five rounds are run, and the results of the last round are checked.
      if (!OtherProcessInFront()) break;
    }
    CHECK(shown);
    CHECK(active);
    CHECK(back);
    CHECK(on);
  }
}

TEST_CASE("FormResize keeps the right edges") {
  TWindowFixture f;
  TForm1& w = *f.Form;
  for (int width : {720, 1000, 600}) {
    w.SetClientSize(width, 440);
    Application.ProcessMessages();
    // Right-aligned controls end 20 pixels inside the top panel, and each field ends 8 pixels
    // before its button.
    int right = w.TopPanel.ClientWidth() - 20;
    CHECK(w.BrenvikNewsLabel.Left() + w.BrenvikNewsLabel.Width() == right);
    CHECK(w.BrenvikLinksLabel.Left() == w.BrenvikNewsLabel.Left());
    CHECK(w.SelRootBtn.Left() + w.SelRootBtn.Width() == right);
    CHECK(w.FindIPBtn.Left() == w.SelRootBtn.Left());
    CHECK(w.RootEd.Left() + w.RootEd.Width() == w.SelRootBtn.Left() - 8);
    CHECK(w.IPEd.Left() + w.IPEd.Width() == w.FindIPBtn.Left() - 8);
  }
}

TEST_CASE("narrowed as far as it goes, the link labels keep clear of the first row and the fields of their buttons") {
  TWindowFixture f;
  TForm1& w = *f.Form;
  // Asks for a window far too small; the form keeps a larger minimum width, checked next.
  SetWindowPos(w.Handle, nullptr, 0, 0, 120, 80, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  Application.ProcessMessages();
  CHECK(w.Width() > 120);
  // The first row ends at whichever is farther right: the listing button or the checkbox.
  int firstRowEnd = std::max(w.ListingEdBtn.Left() + w.ListingEdBtn.Width(),
                             w.ListingCheckBox.Left() + w.ListingCheckBox.Width());
  CHECK(w.BrenvikNewsLabel.Left() > firstRowEnd);
  CHECK(w.BrenvikLinksLabel.Left() > firstRowEnd);
  CHECK(w.BrenvikNewsLabel.Left() + w.BrenvikNewsLabel.Width() == w.TopPanel.ClientWidth() - 20);
  CHECK(w.RootEd.Width() > 100);
  CHECK(w.IPEd.Width() > 100);
  // The top panel and the status bar keep their heights, with room for log lines between.
  CHECK(w.TopPanel.Height() == 100);
  CHECK(w.MidPanel.Height() >= 2 * w.LogBox.ItemHeight());
}

TEST_CASE("ShowIPAsURL") {
  TWindowFixture f;
  TForm1& w = *f.Form;
  // Each bad address leaves the field empty and CfgIP at the fixture's zero.
  for (const char* bad : {"0.0.0.0", "", "..", "1.2.3"}) {
    ShowIPAsURL(bad);
    CHECK(w.IPEd.Text() == "");
    CHECK(CfgIP == 0);
  }
  // Port 80 is left out of the URL.
  CfgPort = 80;
  ShowIPAsURL("192.168.1.20");
  CHECK(w.IPEd.Text() == "http://192.168.1.20/");
  CHECK(CfgIP == StrToIPv4("192.168.1.20"));
  CfgPort = 8080;
  HttpServer.Port = 8081;  // the configured port counts, not the one the server won
  ShowIPAsURL("10.0.0.1");
  CHECK(w.IPEd.Text() == "http://10.0.0.1:8080/");
  // A bad address or the number 0 after a good one keeps the previous URL.
  ShowIPAsURL("0.0.0.0");
  CHECK(w.IPEd.Text() == "http://10.0.0.1:8080/");
  ShowIPFromNumber(0);
  CHECK(w.IPEd.Text() == "http://10.0.0.1:8080/");
  ShowIPFromNumber(StrToIPv4("1.2.3.4"));
  CHECK(w.IPEd.Text() == "http://1.2.3.4:8080/");
}

TEST_CASE("the yellow of the address field goes with the timer") {
  TWindowFixture f;
  TForm1& w = *f.Form;
  w.IPEd.SetColor(clYellow);
  // The timer gives the field its normal colour back and switches itself off, so its disabling
  // marks the end.
  w.GelbAusTimer.SetEnabled(true);
  CHECK(PumpUntil([&] { return !w.GelbAusTimer.Enabled(); }, 10000));
  CHECK(w.IPEd.Color() == clWindow);
}

TEST_CASE("the wait panel is centred and disables the two panels") {
  TWindowFixture f;
  TForm1& w = *f.Form;
  std::string text = "Eintragung in Linkliste, bitte warten ...";
  ShowWaitPanel(text);
  // Width is the text width times 5/4 plus 40, in integer steps; e.g. text width 203 gives 203 / 4
  // = 50, times 5 = 250, plus 40 = 290.
  int width = (w.TextWidth(text) / 4) * 5 + 40;
  CHECK(w.WaitPanel.Visible());
  CHECK(w.WaitPanel.Caption() == text);
  CHECK(w.WaitPanel.Width() == width);
  CHECK(w.WaitPanel.Height() == 41);
  // Centring uses integer halves of the space left over.
  CHECK(w.WaitPanel.Left() == (w.ClientWidth() - width) / 2);
  CHECK(w.WaitPanel.Top() == (w.ClientHeight() - 41) / 2);
  CHECK_FALSE(w.TopPanel.Enabled());
  CHECK_FALSE(w.MidPanel.Enabled());
  HideWaitPanel();
  CHECK_FALSE(w.WaitPanel.Visible());
  CHECK(w.TopPanel.Enabled());
  CHECK(w.MidPanel.Enabled());
  // Wider than the window: centred, the left edge off the window.
  ShowWaitPanel(std::string(300, 'W'));
  CHECK(w.WaitPanel.Left() < 0);
  HideWaitPanel();
}

TEST_CASE("the tray record and the minimise command") {
  TWindowFixture f;
  TForm1& w = *f.Form;
  CHECK(TrayIconData.uFlags == (NIF_MESSAGE | NIF_ICON | NIF_TIP));
  CHECK(TrayIconData.uCallbackMessage == 0x681);
  // The WM_TRAYICON messages below reach the form through this handle.
  CHECK(TrayIconData.hWnd == w.Handle);
  CHECK(std::string(TrayIconData.szTip) == "Webserver ZEDODEV");
  w.Show();
  SendMessageA(w.Handle, WM_SYSCOMMAND, SC_MINIMIZE | 2, 0);  // the low four bits do not count
  CHECK_FALSE(w.Visible());
  // The window goes to the notification area hidden instead of becoming an icon on the taskbar.
  CHECK_FALSE(IsIconic(w.Handle));
  CHECK(TrayAdds == 1);
  // Right button-down does nothing; the button-up restores the window.
  SendMessageA(w.Handle, WM_TRAYICON, 0, WM_RBUTTONDOWN);
  CHECK_FALSE(w.Visible());
  SendMessageA(w.Handle, WM_TRAYICON, 0, WM_RBUTTONUP);
  CHECK(w.Visible());
}

TEST_CASE("a close while the window hides in the notification area is ignored") {
  TWindowFixture f;
  TForm1& w = *f.Form;
  // Closing the main form would end the application, so the test first confirms it is this form.
  REQUIRE(Application.MainForm == &w);
  w.Show();
  w.FormActivate(&w);
  REQUIRE(HttpServer.Running);
  REQUIRE(AskOnClose);
  SendMessageA(w.Handle, WM_SYSCOMMAND, SC_MINIMIZE, 0);
  REQUIRE_FALSE(w.Visible());
  // What the taskbar, taskkill and other programs send.
  for (HWND h : {Application.Handle, w.Handle}) {
    SendMessageA(h, WM_CLOSE, 0, 0);
    PostMessageA(h, WM_CLOSE, 0, 0);
  }
  // SC_CLOSE on the application window, as the taskbar sends it.
  SendMessageA(Application.Handle, WM_SYSCOMMAND, SC_CLOSE, 0);
  // This delivers the posted WM_CLOSE messages, which must be ignored too.
  Application.ProcessMessages();
  CHECK(f.Boxes.empty());
  CHECK_FALSE(Application.Terminated);
  CHECK_FALSE(w.Visible());
  CHECK(w.TopPanel.Visible());  // no shutdown step ran
  CHECK(HttpServer.Running);
  // Shown again from the icon, a close asks as always.
  SendMessageA(w.Handle, WM_TRAYICON, 0, WM_RBUTTONUP);
  REQUIRE(w.Visible());
  // The settings are unchanged and the server is running, so only the stop question comes.
  SendMessageA(Application.Handle, WM_CLOSE, 0, 0);
  CHECK(f.Boxes == std::vector<std::string>{"Server wirklich beenden ?"});
}

// Form1's layout and life: creation, first activation with the server
// start, the address field, the close questions and the shutdown steps.
#include "ui/Unit1.h"

#include <algorithm>

#include "client/LinklistService.h"
#include "server/HttpCriticalUnit.h"
#include "server/PellicotMainUnit.h"
#include "ui/Unit1Commands.h"

// Points at the main window from the constructor until the destructor clears it under HttpLock.
// ServerEnded and PostLogChanges post nothing while it is null.
TForm1* Form1 = nullptr;
// Set by the first FormActivate, so the start-up there runs once, however often the window is
// activated later.
bool FirstActivationDone = false;
// Becomes true at the first activation. While set, FormClose asks its questions; answering the
// save question, or closing through Programmbeenden1Click, clears it so the server question is
// skipped too.
bool AskOnClose = false;
// Starts true; LogLinkListEntry clears it once a link-list entry has been logged.
bool AskOnlineCheck = true;
// Settings text taken at the first activation, before the server starts. FormClose compares
// GetSettingsText against it and asks about saving only when the two differ.
std::string SettingsSnapshot;

namespace {
// Description and pattern pairs separated by "|", shared by the open and the save dialog.
const char* const ConfigFilter = "Konfiguration|*.ini;*.cfg;.txt|alle Dateien|*.*";
}

// Controls are created and their handlers hooked before Form1 is set and DoCreate is called, so
// OnCreate already names FormCreate at that point.
TForm1::TForm1() {
  TForm::CreateArgs f;
  f.Caption = "Pellicot";
  f.ClientWidth = 720;
  f.ClientHeight = 440;
  f.Position = poScreenCenter;
  CreateForm(f);

  // Top panel, row one.
  TopPanel.Create(this, {"", 0, 0, 720, 100, alTop});
  Label2.Create(&TopPanel, {"&Port", 8, 13});
  PortEd.Create(&TopPanel, {"", 112, 9, 65, 21});
  Label2.FocusControl = &PortEd;
  PortEd.OnChange = Method(this, &TForm1::PortEdChange);
  PortEd.OnEnter = Method(this, &TForm1::PortEdEnter);
  PortEd.OnExit = Method(this, &TForm1::PortEdExit);
  startPortBtn.Create(&TopPanel, {"neuen Port starten", 184, 7, 121, 25});
  // Disabled at creation; it starts out as no command.
  startPortBtn.SetEnabled(false);
  startPortBtn.OnClick = Method(this, &TForm1::startPortBtnClick);
  ListingCheckBox.Create(&TopPanel, {"Directory-Listing", 320, 11, 113, 17, true});
  ListingCheckBox.OnClick = Method(this, &TForm1::ListingCheckBoxClick);
  // Row two.
  Label1.Create(&TopPanel, {"&Root", 8, 43});
  RootEd.Create(&TopPanel, {"", 112, 39, 400, 21, true});
  Label1.FocusControl = &RootEd;
  RootEd.OnEnter = Method(this, &TForm1::RootEdEnter);
  RootEd.OnExit = Method(this, &TForm1::RootEdExit);
  SelRootBtn.Create(&TopPanel, {"Ordner wählen", 520, 37, 105, 25});
  SelRootBtn.OnClick = Method(this, &TForm1::SelRootBtnClick);
  // Row three.
  Label3.Create(&TopPanel, {"&IP + Port als URL", 8, 73});
  IPEd.Create(&TopPanel, {"", 112, 69, 400, 21, true});
  Label3.FocusControl = &IPEd;
  IPEd.OnEnter = Method(this, &TForm1::IPEdEnter);
  IPEd.OnExit = Method(this, &TForm1::IPEdExit);
  FindIPBtn.Create(&TopPanel, {"IP ermitteln", 520, 67, 105, 25});
  FindIPBtn.OnClick = Method(this, &TForm1::FindIPBtnClick);
  // Last in tab order, though it stands in row one.
  ListingEdBtn.Create(&TopPanel, {"edit", 436, 7, 41, 25});
  ListingEdBtn.OnClick = Method(this, &TForm1::ListingEdBtnClick);
  // The left value 560 only holds until FormResize, which aligns both link labels to the panel's
  // right edge.
  BrenvikNewsLabel.Create(&TopPanel, {MakerWebHost + "/news", 560, 6, 0, 0, nullptr, true});
  BrenvikNewsLabel.OnClick = Method(this, &TForm1::BrenvikNewsLabelClick);
  BrenvikLinksLabel.Create(&TopPanel, {MakerWebHost + "/links", 560, 21, 0, 0, nullptr, true});
  BrenvikLinksLabel.OnClick = Method(this, &TForm1::BrenvikLinksLabelClick);

  StatusBar.Create(this);

  // Mid panel: the header pane at the right edge, the splitter left of it, the log in the rest.
  MidPanel.Create(this, {"", 0, 0, 720, 300, alClient, bvNone});
  HeadMemo.Create(&MidPanel, {0, 0, 185, 300, true, true, false});
  HeadMemo.SetAlign(alRight);
  // Right-aligned after HeadMemo, so it sits directly left of the header pane, and dragging it
  // resizes that pane.
  Splitter1.Create(&MidPanel, {alRight, 8, 60, true});
  LogBox.Create(&MidPanel, {0, 0, 300, 300, lbOwnerDrawFixed, 20});
  LogBox.SetAlign(alClient);
  LogBox.PopupMenu = &LogPopup;
  LogBox.OnClick = Method(this, &TForm1::LogBoxClick);
  LogBox.OnDrawItem = Method(this, &TForm1::LogBoxDrawItem);
  LogBox.OnMouseDown = Method(this, &TForm1::LogBoxMouseDown);
  // Placed after the header pane, but before it in the tab order.
  LogBox.BringToFront();

  CreateWaitPanel(this, WaitPanel);

  iniOpenDialog.Name = "iniOpenDialog";
  iniOpenDialog.Title = "Konfiguration laden";
  iniOpenDialog.Filter = ConfigFilter;
  iniOpenDialog.DefaultExt = "ini";
  iniOpenDialog.Options = ofHideReadOnly | ofFileMustExist | ofEnableSizing;
  iniSaveDialog.Name = "iniSaveDialog";
  iniSaveDialog.Title = "Konfiguration speichern";
  iniSaveDialog.Filter = ConfigFilter;
  iniSaveDialog.DefaultExt = "ini";
  iniSaveDialog.Options = ofHideReadOnly | ofPathMustExist | ofEnableSizing;

  // One-shot: GelbAusTimerTimer disables the timer on its first tick and resets the address
  // field's colour, one second after the timer is enabled.
  GelbAusTimer.Name = "GelbAusTimer";
  GelbAusTimer.SetInterval(1000);
  GelbAusTimer.OnTimer = Method(this, &TForm1::GelbAusTimerTimer);

  MainMenu.Create(this);
  Datei1.Create(&MainMenu.Items, {"Datei"});
  Konfigurationladen1.Create(&Datei1, {"Konfiguration laden + starten  ...", Method(this, &TForm1::Konfigurationladen1Click)});
  Konfigurationspeichern1.Create(&Datei1, {"Konfiguration speichern", Method(this, &TForm1::Konfigurationspeichern1Click)});
  iniDateibearbeiten1.Create(&Datei1, {".ini-Datei bearbeiten ...", Method(this, &TForm1::iniDateibearbeiten1Click)});
  N3.Create(&Datei1, {"-"});
  IconOnDesktop.Create(&Datei1, {"Icon auf dem Desktop erstellen", Method(this, &TForm1::IconOnDesktopClick)});
  ToAutostart.Create(&Datei1, {"zum Autostart hinzufügen", Method(this, &TForm1::ToAutostartClick)});
  N1.Create(&Datei1, {"-"});
  Programmbeenden1.Create(&Datei1, {"Programm beenden", Method(this, &TForm1::Programmbeenden1Click)});

  Explore1.Create(&MainMenu.Items, {"Root"});
  RootOrdnerwhlen1.Create(&Explore1, {"Root-Verzeichnis wählen ...", Method(this, &TForm1::RootOrdnerwhlen1Click)});
  N2.Create(&Explore1, {"-"});
  RootmitdemDateimanageraufrufen1.Create(&Explore1, {"Root mit dem Dateimanager anzeigen ...", Method(this, &TForm1::RootmitdemDateimanageraufrufen1Click)});
  RootmitdemBrowseraufrufen1.Create(&Explore1, {"Root mit dem Browser abfrufen ...", Method(this, &TForm1::RootmitdemBrowseraufrufen1Click)});
  N4.Create(&Explore1, {"-"});
  AuthOptions1.Create(&Explore1, {"geschütztes Verzeichnis und Passworte ...", Method(this, &TForm1::AuthOptions1Click)});

  Limit1.Create(&MainMenu.Items, {"Limit"});
  Limit0.Create(&Limit1, {"volles Rohr  (kein Begrenzung)", Method(this, &TForm1::Limit0Click), true});
  Limit1kb.Create(&Limit1, {"generell max. 1 kb / Sek.", Method(this, &TForm1::Limit1kbClick)});
  Limit4kb.Create(&Limit1, {"generell max. 4 kb / Sek.", Method(this, &TForm1::Limit4kbClick)});

  Ansicht1.Create(&MainMenu.Items, {"Ansicht"});
  TidyLogScreen1.Create(&Ansicht1, {"Log-Screen aufräumen", Method(this, &TForm1::TidyLogScreen1Click)});
  N7.Create(&Ansicht1, {"-"});
  logMiniImages1.Create(&Ansicht1, {"kleine Grafiken loggen", Method(this, &TForm1::logMiniImages1Click), true});
  HeaderView1.Create(&Ansicht1, {"Header-Bereich anzeigen", Method(this, &TForm1::HeaderView1Click), true});
  N8.Create(&Ansicht1, {"-"});
  Minimize1.Create(&Ansicht1, {"nach dem Start minimieren (Tray-Icon)", Method(this, &TForm1::Minimize1Click)});

  IP1.Create(&MainMenu.Items, {"IP-Adresse"});
  InternetIPermitteln1.Create(&IP1, {"Internet-IP ermitteln", Method(this, &TForm1::InternetIPermitteln1Click)});
  lokaleIPsuchen1.Create(&IP1, {"lokale IP suchen (nur für LAN)", Method(this, &TForm1::lokaleIPsuchen1Click)});
  N5.Create(&IP1, {"-"});
  inLinkListeeintragen1.Create(&IP1, {"in öffentliche Link-Liste eintragen ...", Method(this, &TForm1::inLinkListeeintragen1Click)});

  Extras1.Create(&MainMenu.Items, {"Extras", nullptr, false, true, false});
  ThumbnailGalerie1.Create(&Extras1, {"Thumbnail-Galerie erstellen ...", nullptr, false, false});
  HomepageindenCacheSpeicherladen1.Create(&Extras1, {"Homepage in den Cache-Speicher laden", nullptr, false, false});
  AuthOptions2.Create(&Extras1, {"geschütztes Verzeichnis und Passworte ...", Method(this, &TForm1::AuthOptions2Click)});

  Sprache1.Create(&MainMenu.Items, {"Sprache", nullptr, false, true, false});
  Deutsch1.Create(&Sprache1, {"Deutsch", nullptr, true});
  Englisch1.Create(&Sprache1, {"Englisch", nullptr, false, false});
  Spanisch1.Create(&Sprache1, {"Spanisch", nullptr, false, false});
  Franzsisch1.Create(&Sprache1, {"Französisch", nullptr, false, false});

  Info1.Create(&MainMenu.Items, {"Info"});
  WebserverHomepage1.Create(&Info1, {"Webserver-Homepage", Method(this, &TForm1::WebserverHomepage1Click)});
  UpdatesNews1.Create(&Info1, {"Updates  " + MakerWebHost + "/news", Method(this, &TForm1::UpdatesNews1Click)});
  N6.Create(&Info1, {"-"});
  WebserverLinkListe1.Create(&Info1, {"Linkliste  " + MakerWebHost + "/links", Method(this, &TForm1::WebserverLinkListe1Click)});

  LogPopup.Create(this);
  LogPopup.OnPopup = Method(this, &TForm1::LogPopupPopup);
  popInfoSize.Create(&LogPopup.Items, {"Info"});
  N11.Create(&LogPopup.Items, {"-"});
  popLineCopy.Create(&LogPopup.Items, {"Zeile kopieren", Method(this, &TForm1::popLineCopyClick), false, true, true, scCtrl | 'C'});
  popStayWith.Create(&LogPopup.Items, {"Zeile behalten", Method(this, &TForm1::popStayWithClick)});
  N9.Create(&LogPopup.Items, {"-"});
  popLimit0.Create(&LogPopup.Items, {"kein Speed-Limit", Method(this, &TForm1::popLimit0Click), true});
  popLimit1kb.Create(&LogPopup.Items, {"Limit   1 kb / Sek.", Method(this, &TForm1::popLimit1kbClick)});
  popLimit4kb.Create(&LogPopup.Items, {"Limit   4 kb / Sek.", Method(this, &TForm1::popLimit4kbClick)});
  N10.Create(&LogPopup.Items, {"-"});
  popAbort.Create(&LogPopup.Items, {"Upload abbrechen", Method(this, &TForm1::popAbortClick)});

  // The tray icon's WM_TRAYICON and WM_SYSCOMMAND go to the handlers in Unit1Tray.cpp.
  MessageMethods[WM_SYSCOMMAND] = Method(this, &TForm1::WMSysCommand);
  MessageMethods[WM_TRAYICON] = Method(this, &TForm1::WMTrayIcon);
  OnCreate = Method(this, &TForm1::FormCreate);
  OnShow = Method(this, &TForm1::FormShow);
  OnActivate = Method(this, &TForm1::FormActivate);
  OnClose = Method(this, &TForm1::FormClose);
  OnResize = Method(this, &TForm1::FormResize);
  ActiveControl = &PortEd;
  // A wait for the status service ends when the program does.
  Application.OnTerminate = [] { HttpWaitTerminated = true; };
  Form1 = this;
  DoCreate();
  // Lays out the top panel for the initial width. FormResize returns at once while TopPanel has no
  // handle.
  FormResize(this);
  // Narrower, the right-aligned link labels would run into the check box and
  // the "edit" button, and the fields would leave no room for the address.
  RECT frame{0, 0, 0, 0};
  // TRUE because the form has a menu bar. The rectangle then holds the frame's, caption's and
  // menu's extra size, which turns client sizes into window sizes.
  AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongA(Handle, GWL_STYLE)), TRUE,
                     static_cast<DWORD>(GetWindowLongA(Handle, GWL_EXSTYLE)));
  int labels = std::max(BrenvikNewsLabel.Width(), BrenvikLinksLabel.Width());
  // Worked example: the edit button ends at 436 + 41 = 477. With labels 100 wide and a frame 16
  // wide, the minimum is 477 + 16 + 100 + 20 + 16 = 629.
  Constraints.MinWidth = ListingEdBtn.Left() + ListingEdBtn.Width() + 16 + labels + 20 +
                         (frame.right - frame.left);
  // Keeps the top panel, four log rows (4 × 20 pixels with the item height set above) and the
  // status bar visible.
  Constraints.MinHeight = TopPanel.Height() + 4 * LogBox.ItemHeight() + StatusBar.Height() +
                          (frame.bottom - frame.top);
}

TForm1::~TForm1() {
  HttpLockHold hold;  // connection threads read Form1 only with it held
  // Only the current window clears the global. DropLogChanges requires HttpLock, which hold
  // provides.
  if (Form1 == this) {
    Form1 = nullptr;
    DropLogChanges();
  }
}

void TForm1::FormCreate(TObject* Sender) {
  InitTrayIconData();
  // Each column is as wide as its widest sample text plus a few letters of margin, measured with
  // the form's font.
  TimeColumnWidth = TextWidth("99-99 99:99:99xXX");
  AddressColumnWidth = TextWidth("999.999.999.999xXX");
  StatusColumnWidth = TextWidth("999 %xX");
  // A horizontal extent of 650 pixels lets the log scroll sideways when lines are wider than the
  // box.
  LogBox.SetHorizontalExtent(650);
}

//--- First activation and the start

void TForm1::FormActivate(TObject* Sender) {
  // Also skipped when the server is already running, so an activation never starts it a second
  // time.
  if (FirstActivationDone || HttpServer.Running) return;
  FirstActivationDone = true;
  bool minimise = HasOption("minimize", CfgGUI);
  Minimize1.SetChecked(minimise);
  SetLogMiniImages(!HasOption("DoNotLogSmallImages", CfgGUI));
  HeaderView1.SetChecked(!HasOption("HeaderViewOff", CfgGUI));
  if (!HeaderView1.Checked()) HideHeaderView();
  // Lets the window paint with these settings before the start, which can block in retry dialogs.
  Application.ProcessMessages();
  AskOnClose = true;
  SettingsSnapshot = GetSettingsText();
  // The hooks are set before the start, so the first request and an early accept error already
  // reach the log and the window.
  ResponseHeaderHook = LogRequest;
  ServerEndedHook = ServerEnded;
  // Without a port in the settings, the server is asked to choose one itself.
  StartServerFromSettings(!CfgPortGiven);
  // Posted rather than done at once, so the minimise runs after this activation has finished; it
  // happens only when the start succeeded.
  if (HttpServer.Running && minimise) PostMessageA(Handle, WM_SYSCOMMAND, SC_MINIMIZE, 0);
}

// Copies the settings into the fields, then retries the start for as long as the user picks Retry;
// Cancel leaves the server stopped. Afterwards it may enter the link list.
void StartServerFromSettings(bool AutoPort) {
  TForm1& f = *Form1;
  f.RootEd.SetText(CfgRoot);
  f.ListingCheckBox.SetChecked(CfgListing);
  // An address of 0 leaves the IP field as it is.
  ShowIPFromNumber(CfgIP);
  f.iniOpenDialog.FileName = CfgFileName;
  f.iniSaveDialog.FileName = CfgFileName;
  // A missing root is only logged; the server is still started.
  if (!FolderExists(CfgRoot)) LogMessage("Root-Pfad existiert nicht", 'R');
  Application.ProcessMessages();
  for (;;) {
    if (StartServer(AutoPort)) {
      ShowServerStarted();
      break;
    }
    std::string text = "Webserver an Port " + std::to_string(HttpServer.Port) + " konnte nicht gestartet werden.";
    if (MessageDlg(text, mtError, mbCancel | mbRetry) != mrRetry) {
      ShowServerStopped();
      break;
    }
  }
  // The link-list entry is made only for a running server without a LinkRef yet, and when the
  // startup settings hold the "linklist" option. An empty error text means success.
  if (HttpServer.Running && LinkRef.empty() && HasOption("linklist", CfgStartup)) {
    ShowWaitPanel("Eintragung in Linkliste, bitte warten ...");
    uint8_t code = EnterLinkList(true);
    HideWaitPanel();
    std::string text = OnlineErrorText(code);
    if (text.empty()) LogLinkListEntry();
    else MessageDlg(text, mtError, mbOK);
  }
}

void ShowServerStarted() {
  std::string n = std::to_string(HttpServer.Port);
  // Shows the port actually used, which may differ from the field when the server chose it.
  Form1->PortEd.SetText(n);
  Application.SetTitle("Port " + n + " (Brenvik Webserver)");
  SetTrayTip("Port " + n);
  std::string text = "Server gestartet an Port " + n;
  Form1->StatusBar.SetSimpleText(text);
  LogMessage(text, 'G');
}

void ShowServerStopped() {
  Form1->PortEd.SetText(std::string());
  Application.SetTitle("Pellicot");
  SetTrayTip("Webserver ZEDODEV");
  Form1->StatusBar.SetSimpleText("Server NICHT gestartet");
  LogMessage("Server NICHT gestartet", 'R');
}

// Runs on the accept thread with HttpLock held, so it only posts. The error travels in WPARAM to
// WndProc, which passes it to ServerEndedArrived.
void ServerEnded(HttpServerType* Server, int32_t Error) {
  if (Form1 && Form1->Handle) PostMessageA(Form1->Handle, WM_SERVERENDED, static_cast<WPARAM>(Error), 0);
}

void ServerEndedArrived(int32_t Error) {
  // Only while that run is still ended and neither stopped nor started since.
  if (HttpServer.Running || !HttpServer.AcceptThread) return;
  // StopServer finishes the run that the accept error left half ended.
  StopServer();
  LogMessage("Server beendet: Verbindungen können nicht mehr angenommen werden (Fehler " +
                 std::to_string(Error) + ")",
             'R');
  ShowServerStopped();
}

// The lines from CollectSettings joined into one text. Equal texts are taken as unchanged
// settings.
std::string GetSettingsText() {
  TStringList list;
  CollectSettings(list);
  return list.Text();
}

std::string IPAsURL(const std::string& Address, int32_t Port) {
  std::string port = Port == 80 ? std::string() : ShortStr(":" + std::to_string(Port), 7);
  return "http://" + Address + port + "/";
}

void ShowIPAsURL(const std::string& Address) {
  int32_t ip = StrToIPv4(Address);
  // A result of 0 leaves both CfgIP and the field unchanged.
  if (ip == 0) return;
  CfgIP = ip;
  // Built with CfgPort, the configured port, not with HttpServer.Port.
  Form1->IPEd.SetText(IPAsURL(Address, CfgPort));
}

void ShowIPFromNumber(int32_t Address) {
  if (Address != 0) ShowIPAsURL(IPv4ToStr(Address));
}

void LogLinkListEntry() {
  AskOnlineCheck = false;
  LogMessage("in Linkliste eingetragen als " + (CfgLinkTitle.empty() ? std::string("NoName") : CfgLinkTitle), 'G');
}

//--- Close

void TForm1::FormClose(TObject* Sender, TCloseAction& Action) {
  // Yes saves and goes on, No goes on without saving, and any other answer keeps the window open.
  if (AskOnClose && GetSettingsText() != SettingsSnapshot) {
    int answer = MessageDlg("Einstellungen speichern ?", mtConfirmation, mbYesNoCancel);
    if (answer == mrYes) {
      // Settings that could not be saved keep the window open.
      if (!SaveSettingsReported()) {
        Action = caNone;
        return;
      }
      // Cleared after either answer, so the server question below comes only when the settings
      // were unchanged.
      AskOnClose = false;
    } else if (answer == mrNo) {
      AskOnClose = false;
    } else {
      Action = caNone;
      return;
    }
  }
  if (AskOnClose && HttpServer.Running) {
    if (MessageDlg("Server wirklich beenden ?", mtConfirmation, mbYesNo) != mrYes) {
      Action = caNone;
      return;
    }
  }
  // Shutdown steps, reached only when no question has kept the window open: hide the panels, drop
  // the menu, show the status, leave the link list, and remove the tray icon last.
  TopPanel.Hide();
  MidPanel.Hide();
  MainMenu.Destroy();
  StatusBar.SetSimpleText("Programm wird beendet");
  LeaveLinkList(true);
  RemoveTrayIcon();
}

void TForm1::Programmbeenden1Click(TObject* Sender) {
  // Clearing the flag first makes FormClose skip both questions.
  AskOnClose = false;
  Close();
}

//--- Default buttons of the three fields

void TForm1::PortEdEnter(TObject* Sender) { startPortBtn.SetDefault(true); }

void TForm1::PortEdExit(TObject* Sender) {
  startPortBtn.SetDefault(false);
  // A blank or all-space port field gets the running port back when it loses focus; with no server
  // running it stays blank.
  if (PortEd.Text().find_first_not_of(' ') == std::string::npos && HttpServer.Running)
    PortEd.SetText(std::to_string(HttpServer.Port));
}

// Each field makes its button the default while it has focus, so Enter in the field presses that
// button.
void TForm1::RootEdEnter(TObject* Sender) { SelRootBtn.SetDefault(true); }
void TForm1::RootEdExit(TObject* Sender) { SelRootBtn.SetDefault(false); }
void TForm1::IPEdEnter(TObject* Sender) { FindIPBtn.SetDefault(true); }
void TForm1::IPEdExit(TObject* Sender) { FindIPBtn.SetDefault(false); }

//--- Layout and the yellow address field

void TForm1::FormResize(TObject* Sender) {
  if (!TopPanel.Handle) return;
  // Worked example with a client width of 720: r = 700, and SelRootBtn (105 wide) moves to 595.
  // The fields then end at 587, so RootEd becomes 587 - 112 = 475 wide.
  int r = TopPanel.ClientWidth() - 20;
  BrenvikNewsLabel.SetLeft(r - BrenvikNewsLabel.Width());
  BrenvikLinksLabel.SetLeft(BrenvikNewsLabel.Left());
  r -= SelRootBtn.Width();
  SelRootBtn.SetLeft(r);
  FindIPBtn.SetLeft(r);
  r -= 8;
  RootEd.SetWidth(r - RootEd.Left());
  IPEd.SetWidth(r - IPEd.Left());
}

void TForm1::GelbAusTimerTimer(TObject* Sender) {
  GelbAusTimer.SetEnabled(false);
  IPEd.SetColor(clWindow);
}

//--- Messages: the log's hand-over from connection threads

LRESULT TForm1::WndProc(UINT Msg, WPARAM W, LPARAM L) {
  // Both application messages are handled here and never reach the default procedure.
  if (Msg == WM_LOGCHANGES) {
    LogChangesArrived();
    return 0;
  }
  if (Msg == WM_SERVERENDED) {
    ServerEndedArrived(static_cast<int32_t>(W));
    return 0;
  }
  // WM_TIMER messages of other timers go on to TForm::WndProc.
  if (Msg == WM_TIMER && LogApplyTimerFired(W)) return 0;
  return TForm::WndProc(Msg, W, L);
}

// Posted by connection threads; never sent, so they never wait for this thread.
bool PostLogChanges() {
  // False without a window, without a handle, or when the post fails. The destructor clears Form1
  // under HttpLock, so a caller holding that lock sees either the live window or null.
  return Form1 && Form1->Handle && PostMessageA(Form1->Handle, WM_LOGCHANGES, 0, 0);
}

// The main window Form1: its layout, its life from the first activation to
// the close, the live request log, the notification-area icon and the wait
// panel. Everything here runs on the GUI thread, except LogRequest and
// UpdateTransferProgress, which connection threads call with HttpLock held.
#pragma once
#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <string>

#include "server/HttpServerUnit.h"
#include "ui/vcl/Vcl.h"

// The notification-area icon's message to the main window.
const UINT WM_TRAYICON = WM_USER + 0x281;  // 0x681

class TForm1 : public TForm {
 public:
  TForm1();
  // Connection threads that outlive the server's stop find no window.
  ~TForm1() override;

  //--- TopPanel: three rows and two links
  TPanel TopPanel;
  TLabel Label2;
  TEdit PortEd;
  TButton startPortBtn;
  TCheckBox ListingCheckBox;
  TLabel Label1;
  TEdit RootEd;
  TButton SelRootBtn;
  TLabel Label3;
  TEdit IPEd;
  TButton FindIPBtn;
  TButton ListingEdBtn;
  TLabel BrenvikNewsLabel;
  TLabel BrenvikLinksLabel;
  //--- MidPanel: the log, the splitter and the header pane
  TPanel MidPanel;
  TMemo HeadMemo;
  TSplitter Splitter1;
  TListBox LogBox;
  //--- Further components
  TStatusBar StatusBar;
  TPanel WaitPanel;
  TOpenDialog iniOpenDialog;
  TSaveDialog iniSaveDialog;
  TTimer GelbAusTimer;
  //--- Menu bar
  TMainMenu MainMenu;
  TMenuItem Datei1, Konfigurationladen1, Konfigurationspeichern1, iniDateibearbeiten1, N3, IconOnDesktop,
      ToAutostart, N1, Programmbeenden1;
  TMenuItem Explore1, RootOrdnerwhlen1, N2, RootmitdemDateimanageraufrufen1, RootmitdemBrowseraufrufen1, N4,
      AuthOptions1;
  TMenuItem Limit1, Limit0, Limit1kb, Limit4kb;
  TMenuItem Ansicht1, TidyLogScreen1, N7, logMiniImages1, HeaderView1, N8, Minimize1;
  TMenuItem IP1, InternetIPermitteln1, lokaleIPsuchen1, N5, inLinkListeeintragen1;
  TMenuItem Extras1, ThumbnailGalerie1, HomepageindenCacheSpeicherladen1, AuthOptions2;
  TMenuItem Sprache1, Deutsch1, Englisch1, Spanisch1, Franzsisch1;
  TMenuItem Info1, WebserverHomepage1, UpdatesNews1, N6, WebserverLinkListe1;
  //--- Popup menu of the log
  TPopupMenu LogPopup;
  TMenuItem popInfoSize, N11, popLineCopy, popStayWith, N9, popLimit0, popLimit1kb, popLimit4kb, N10, popAbort;

  //--- Life of the window (Unit1.cpp)
  void FormCreate(TObject* Sender);
  void FormActivate(TObject* Sender);
  void FormClose(TObject* Sender, TCloseAction& Action);
  void FormResize(TObject* Sender);
  void Programmbeenden1Click(TObject* Sender);
  void PortEdEnter(TObject* Sender);
  void PortEdExit(TObject* Sender);
  void RootEdEnter(TObject* Sender);
  void RootEdExit(TObject* Sender);
  void IPEdEnter(TObject* Sender);
  void IPEdExit(TObject* Sender);
  void GelbAusTimerTimer(TObject* Sender);

  //--- The live log (Unit1Log.cpp)
  void LogBoxDrawItem(TObject* Control, int Index, RECT Rect, unsigned State);
  void LogBoxClick(TObject* Sender);
  void LogBoxMouseDown(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
  void LogPopupPopup(TObject* Sender);
  void popLineCopyClick(TObject* Sender);
  void popStayWithClick(TObject* Sender);
  void popAbortClick(TObject* Sender);
  void popLimit0Click(TObject* Sender);
  void popLimit1kbClick(TObject* Sender);
  void popLimit4kbClick(TObject* Sender);
  void Limit0Click(TObject* Sender);
  void Limit1kbClick(TObject* Sender);
  void Limit4kbClick(TObject* Sender);
  void TidyLogScreen1Click(TObject* Sender);
  void logMiniImages1Click(TObject* Sender);
  void HeaderView1Click(TObject* Sender);

  //--- Notification area and show (Unit1Tray.cpp)
  void FormShow(TObject* Sender);
  void WMSysCommand(TMessage& Msg);
  void WMTrayIcon(TMessage& Msg);

  //--- The commands of the top panel and the menus live in their own unit,
  // Unit1Commands.cpp.
  void startPortBtnClick(TObject* Sender);
  void PortEdChange(TObject* Sender);
  void FindIPBtnClick(TObject* Sender);
  void InternetIPermitteln1Click(TObject* Sender);
  void lokaleIPsuchen1Click(TObject* Sender);
  void SelRootBtnClick(TObject* Sender);
  void RootOrdnerwhlen1Click(TObject* Sender);
  void RootmitdemDateimanageraufrufen1Click(TObject* Sender);
  void RootmitdemBrowseraufrufen1Click(TObject* Sender);
  void ListingCheckBoxClick(TObject* Sender);
  void Konfigurationladen1Click(TObject* Sender);
  void Konfigurationspeichern1Click(TObject* Sender);
  void iniDateibearbeiten1Click(TObject* Sender);
  void IconOnDesktopClick(TObject* Sender);
  void ToAutostartClick(TObject* Sender);
  void BrenvikNewsLabelClick(TObject* Sender);
  void BrenvikLinksLabelClick(TObject* Sender);
  void UpdatesNews1Click(TObject* Sender);
  void WebserverLinkListe1Click(TObject* Sender);
  void WebserverHomepage1Click(TObject* Sender);
  void inLinkListeeintragen1Click(TObject* Sender);
  void Minimize1Click(TObject* Sender);
  void AuthOptions1Click(TObject* Sender);
  void AuthOptions2Click(TObject* Sender);
  void ListingEdBtnClick(TObject* Sender);

  LRESULT WndProc(UINT Msg, WPARAM W, LPARAM L) override;
};

extern TForm1* Form1;

//--- Window-wide globals
extern bool FirstActivationDone;
extern bool AskOnClose;
extern bool AskOnlineCheck;
extern std::string SettingsSnapshot;

//--- Start, stop and the address field (Unit1.cpp)
void StartServerFromSettings(bool AutoPort);
std::string GetSettingsText();
void ShowIPAsURL(const std::string& Address);
void ShowIPFromNumber(int32_t Address);
void LogLinkListEntry();
void ShowServerStarted();
void ShowServerStopped();
// The server's OnEnded hook: posts WM_SERVERENDED with the error to Form1.
// Accept thread, HttpLock held; never waits for the GUI thread.
const UINT WM_SERVERENDED = WM_APP + 0x102;
void ServerEnded(HttpServerType* Server, int32_t Error);
// Completes the stop of a run that an accept error ended, logs why and
// shows the server stopped. GUI thread.
void ServerEndedArrived(int32_t Error);
// "http://" + Address + (":" + Port unless 80) + "/".
std::string IPAsURL(const std::string& Address, int32_t Port);

//--- The live log (Unit1Log.cpp)
struct LogHeadRec {
  int32_t Id;
  bool InUse;
  uint8_t SpeedLimit;  // 0 none, 1 = 1 kb/s, 2 = 4 kb/s
  bool Sending;
  bool Keep;
  bool AbortRequested;
  int32_t LastPercent;
  int32_t Size;
  std::string RequestHeader;   // credentials of "Authorization" masked
  std::string ResponseHeader;
};
const int LogHeadCount = 100;
extern LogHeadRec LogHeadTable[LogHeadCount];
extern uint8_t SpeedLimit;
extern int32_t LogLineCounter;
extern bool LogTrimFromTop;
extern LogHeadRec* PopupLine;
extern int32_t TimeColumnWidth, AddressColumnWidth, StatusColumnWidth;

// Clears the table (unit start-up).
void ClearLogHeadTable();
// A free record, taken and reset, or null. The caller holds HttpLock.
LogHeadRec* AllocLogLine();
// Makes a line; Conn is null for event lines. The caller holds HttpLock.
// On a connection thread the list change is handed to the GUI thread.
void AddLogLine(const std::string& LineTime, const std::string& Address, const std::string& Message,
                const std::string& RequestHeader, const std::string& ResponseHeader, char LineClass,
                THttpServerThread* Conn);
void LogRequest(THttpServerThread* Conn);
void UpdateTransferProgress(THttpServerThread* Conn);
void LogMessage(const std::string& Text, char LineClass);  // takes HttpLock itself
void TidyLog();           // the caller holds HttpLock
void ShowLineHeaders();   // the caller holds HttpLock
void HideHeaderView();
void UpdateLimitMenu();
// Ticks or unticks logMiniImages1; connection threads read the tick.
void SetLogMiniImages(bool Checked);
// Applies the list changes that connection threads handed over; GUI thread.
void ApplyLogChanges();
// The wake-up has come: applies the changes now, or with a timer of Form1
// when the last update is too recent. GUI thread.
void LogChangesArrived();
// Applies the changes when Id is that timer's; false for another timer.
bool LogApplyTimerFired(UINT_PTR Id);
// Forgets the changes not yet applied, with their wake-up; the window goes.
// The caller holds HttpLock.
void DropLogChanges();
// The wake-up that a connection thread posts to Form1 after handing over a
// change; false when there is no window to post to.
const UINT WM_LOGCHANGES = WM_APP + 0x101;
bool PostLogChanges();

// The pure parts of a line.
struct TLogStatus {
  bool MakeLine;       // false: the image rule leaves the request out
  bool Bind;           // a progress line: the record is bound to the connection
  std::string Status;  // at most 7 characters
  char Colour;         // "0", "B", "G", "R"
};
TLogStatus DecideLogStatus(uint8_t Status, uint8_t Method, int32_t ResponseLength, const std::string& ContentType,
                           uint8_t GlobalLimit, bool HaveRecord, bool LogSmallImages);
// The byte count above which a GET reply gets a progress line.
int32_t ProgressThreshold(uint8_t GlobalLimit);
std::string MakeLogLine(const std::string& LineTime, char LineClass, const std::string& Address, char Colour,
                        const std::string& Status, const std::string& Message);
// The field whose length character stands at Pos.
std::string LogField(const std::string& Line, size_t Pos);
const size_t LogTimePos = 0, LogClassPos = 22, LogAddressPos = 23, LogColourPos = 40, LogStatusPos = 41,
             LogMessagePos = 51;
// Writes a new status field into a line; the colour letter stays.
std::string WithStatus(const std::string& Line, const std::string& Status);
std::string MaskAuthorization(const std::string& Header);
std::string LogAddressOf(const std::string& AuthUser, int32_t ClientAddress);
// Characters below 32 shown as ".".
std::string DotControlChars(const std::string& Text);

//--- Notification area and wait panel (Unit1Tray.cpp)
extern NOTIFYICONDATAA TrayIconData;
// The shell call of the icon; tests put their own function here.
extern BOOL (WINAPI* ShellNotifyIcon)(DWORD Message, PNOTIFYICONDATAA Data);
void InitTrayIconData();
void SetTrayTip(const std::string& Tip);
void AddTrayIcon();
void RemoveTrayIcon();
void HideAppWindow();
void ShowAppWindow();
void ShowWaitPanel(const std::string& Text);
void HideWaitPanel();
// The green wait panel of a form, and its showing centred with a text;
// shared by the main window and the link-list dialog.
void CreateWaitPanel(TForm* Owner, TPanel& Panel);
void PlaceWaitPanel(TForm& Form, TPanel& Panel, const std::string& Text);

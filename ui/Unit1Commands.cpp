// Main window commands: the port, the address and the root folder.
#include "ui/Unit1Commands.h"

#include "client/LinklistService.h"
#include "client/myIPsUnit.h"
#include "server/HttpCriticalUnit.h"
#include "server/PellicotMainUnit.h"
#include "ui/ChooseLocalFolder.h"
#include "ui/MainCommandsUnit.h"
#include "ui/Unit1.h"

void (*FindInternetIPProc)() = FindInternetIP;

// Selects the field's text and focuses it, when it can take the focus.
static void FocusStep(TEdit& Ed) {
  if (!Ed.CanFocus()) return;
  Ed.SelectAll();
  Ed.SetFocus();
}

static void FocusWhenPossible(TControl& C) {
  if (C.CanFocus()) C.SetFocus();
}

static std::string RunningPortText() { return std::to_string(HttpServer.Port); }

//--- Port

void TForm1::startPortBtnClick(TObject* Sender) {
  std::string t = TrimBlanks(PortEd.Text());
  if (t.empty()) {
    if (HttpServer.Running) PortEd.SetText(RunningPortText());
    return;
  }
  int32_t n = DecimalOrZero(t);
  std::string message;
  if (n < 1 || n > 65535)
    message = "Der Port muss zwischen 1 und 65535 liegen.";
  else if (HttpServer.Running && n == HttpServer.Port)
    message = "Port " + std::to_string(n) + " läuft bereits,\rbitte nehmen Sie einen anderen Port.";
  if (!message.empty()) {
    MessageDlg(message, mtError, mbOK);
    if (HttpServer.Running) PortEd.SetText(RunningPortText());
    FocusStep(PortEd);
    return;
  }

  if (!HttpServer.Running) {
    // Exactly the typed port: no moving on to further ports.
    CfgPort = n;
    StartServerFromSettings(false);
    if (HttpServer.Running) {
      startPortBtn.SetEnabled(false);
      FocusWhenPossible(RootEd);
    }
    return;
  }

  // This window's server keeps its port: a second copy serves the new one.
  // It reads the same settings file and then its command line, so its Port wins.
  TStringList words;
  AddCommandLine(words);
  ShellExec(SecondCopyCommandLine(ProgramFilePath(), words.Lines, n, CfgIP));
  PortEd.SetText(RunningPortText());
  FocusWhenPossible(RootEd);
}

void TForm1::PortEdChange(TObject* Sender) {
  std::string t = TrimBlanks(PortEd.Text());
  int32_t n = DecimalOrZero(t);
  bool usable = !t.empty() && n >= 1 && n <= 65535 && !(HttpServer.Running && n == HttpServer.Port);
  if (startPortBtn.Enabled() != usable) startPortBtn.SetEnabled(usable);
}

//--- Address

void TForm1::FindIPBtnClick(TObject* Sender) {
  std::string old = IPEd.Text();
  FindInternetIPProc();
  if (!InternetIP.empty()) {
    ShowIPAsURL(InternetIP);
    FocusStep(IPEd);
    return;
  }

  if (DUCLogFile.empty() && !FindDUCLogFile().empty()) {
    int answer = MessageDlg("Möchten Sie die IP aus dem No-IP DUN Log-File lesen lassen?", mtConfirmation,
                            mbYesNoCancel);
    if (answer != mrYes && answer != mrNo) return;
    // Yes is remembered: later clicks read the log without asking.
    if (answer == mrYes) DUCLogFile = FindDUCLogFile();
  }
  if (!DUCLogFile.empty()) {
    InternetIP = ShortStr(ReadIPFromDUCLog(), 19);
    if (!InternetIP.empty()) {
      ShowIPAsURL(InternetIP);
      FocusStep(IPEd);
      return;
    }
  }

  if (AskOnlineCheck &&
      MessageDlg("Es wurde keine oder keine eindeutige Internet-IP gefunden.\r"
                 "Möchten Sie es mittels einer Online-Anfrage weiterversuchen?",
                 mtConfirmation, mbYes | mbCancel) != mrYes)
    return;
  AskOnlineCheck = false;

  ShowWaitPanel("Online-Check, bitte warten ...");
  int32_t service = 0;
  uint8_t error = 0;
  std::string address;
  FindInternetIPOnline(true, service, error, address);
  HideWaitPanel();
  std::string errorText = OnlineErrorText(error);
  if (!errorText.empty()) {
    MessageDlg(errorText, mtError, mbOK);
    return;
  }

  // Shown and kept in CfgIP only, not in InternetIP: the next click asks
  // the interfaces and the log again first.
  ShowIPAsURL(ShortStr(address, 255));
  IPEd.SetColor(clYellow);
  if (IPEd.Text() == old) MessageDlg("Die IP hatte sich nicht verändert.", mtInformation, mbOK);
  FocusStep(IPEd);
  GelbAusTimer.SetEnabled(true);
}

void TForm1::InternetIPermitteln1Click(TObject* Sender) { FindIPBtn.Click(); }

void TForm1::lokaleIPsuchen1Click(TObject* Sender) {
  std::string ip;
  FindLanIP(ip);
  ShowIPAsURL(ip);
  FocusStep(IPEd);
}

//--- Root folder

void TForm1::SelRootBtnClick(TObject* Sender) {
  SelRootBtn.SetEnabled(false);
  std::string f = ChooseFolder("", RootEd.Text(), "");
  if (!f.empty() && f != RootEd.Text()) {
    RootEd.SetText(f);
    Application.ProcessMessages();
    {
      // Connection threads read CfgRoot for every request, under the lock.
      HttpLockHold hold;
      CfgRoot = f;
    }
    LogMessage("Root " + f, 'G');
  }
  SelRootBtn.SetEnabled(true);
}

void TForm1::RootOrdnerwhlen1Click(TObject* Sender) { SelRootBtn.Click(); }

void TForm1::RootmitdemDateimanageraufrufen1Click(TObject* Sender) {
  ShellOpen(Application.Handle, "explore", RootEd.Text());
}

void TForm1::RootmitdemBrowseraufrufen1Click(TObject* Sender) {
  if (!HttpServer.Running) {
    MessageDlg("Server läuft nicht", mtError, mbOK);
    return;
  }
  ShellOpen(Application.Handle, "open", RootPageURL(HttpServer.Port));
}

void TForm1::ListingCheckBoxClick(TObject* Sender) {
  CfgListing = ListingCheckBox.Checked();
  // A one-byte flag that connection threads only read: the next request follows it.
  HttpServer.ListingEnabled = CfgListing;
}

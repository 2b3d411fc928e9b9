// The program entry of Pellicot: settings, the main window's message loop,
// and the server stop at the very end.
#include <windows.h>

#include "server/PellicotMainUnit.h"
#include "ui/Unit1.h"
#include "ui/vcl/Dialogs.h"

// A settings file that is there but could not be read: said on the standard
// error of a program started from a terminal (scripts/run.sh watches for
// this line), then in the box. Nothing is served with settings not read.
static void ReportUnreadSettings() {
  const std::string text = "Datei konnte nicht geladen werden.";
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err && err != INVALID_HANDLE_VALUE) {
    std::string line = "Pellicot: " + text + " " + CfgFileName + "\n";
    DWORD written = 0;
    WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  }
  MessageDlg(text + "\r" + CfgFileName, mtError, mbOK);
}

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  Application.Initialize();
  Application.SetTitle("ZEDODEV Pellicot");
  auto* form = new TForm1;
  if (!LoadSettings()) {
    if (CfgFileUnread)
      ReportUnreadSettings();
    else
      MessageBeep(MB_ICONEXCLAMATION);
    delete form;
    return 0;
  }
  Application.Run();
  Application.ProcessMessages();
  StopServer();
  delete form;
  // Connections that outlived the stop still use the server record, the
  // settings and HttpLock, which the static destructors would take away.
  // Ending here runs neither those nor DLL detach code, which could wait
  // for a lock that a killed connection thread held.
  if (LiveConnections() > 0) TerminateProcess(GetCurrentProcess(), 0);
  return 0;
}

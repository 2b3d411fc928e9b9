// The program entry of Pellicot: settings, the main window's message loop,
// and the server stop at the very end.
#include <windows.h>

#include "server/PellicotMainUnit.h"
#include "ui/Unit1.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  Application.Initialize();
  Application.SetTitle("ZEDODEV Pellicot");
  auto* form = new TForm1;
  if (!LoadSettings()) {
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

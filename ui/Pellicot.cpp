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
  return 0;
}

// Starts the engine the way the program does: LoadSettings from the command
// line and the settings file, then StartServer, and serves until killed, or
// until a line "stop" on standard input: then StopServer, as the program's
// exit does, and the process ends.
// Usage: bench_engine Port=N Root=FOLDER [more Name=Value words]
#include "server/PellicotMainUnit.h"

#include <cstdio>
#include <cstring>

static HANDLE StopAsked;

static DWORD WINAPI WatchInput(LPVOID) {
  char Line[64];
  while (fgets(Line, sizeof Line, stdin))
    if (strncmp(Line, "stop", 4) == 0) {
      SetEvent(StopAsked);
      break;
    }
  return 0;
}

int main() {
  if (!LoadSettings()) {
    fprintf(stderr, "settings not usable\n");
    return 1;
  }
  if (!StartServer(false)) {
    fprintf(stderr, "cannot start on port %d\n", (int)CfgPort);
    return 1;
  }
  printf("listening\n");
  fflush(stdout);
  // Without a standard input (an empty one ends the watch at once) the
  // event is never set.
  StopAsked = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE Watch = CreateThread(nullptr, 0, WatchInput, nullptr, 0, nullptr);
  if (Watch) CloseHandle(Watch);
  WaitForSingleObject(StopAsked, INFINITE);
  ULONGLONG Asked = GetTickCount64();
  StopServer();
  printf("stopped after %llu ms\n", (unsigned long long)(GetTickCount64() - Asked));
  fflush(stdout);
  return 0;
}

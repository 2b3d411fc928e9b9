// Starts the engine the way the program does: LoadSettings from the command
// line and the settings file, then StartServer, and serves until killed.
// Usage: bench_engine Port=N Root=FOLDER [more Name=Value words]
#include "server/PellicotMainUnit.h"

#include <cstdio>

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
  for (;;) Sleep(1000);
}

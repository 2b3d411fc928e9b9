// The engine started as the program starts it (settings from the command
// line and the file, then StartServer), for the check of a real shortage
// of descriptors. It prints every failed accept and an end of serving, so
// that the check sees where the shortage showed and whether serving went on.
// Usage: shortage_engine Port=N Root=FOLDER [more Name=Value words]
// Exit codes: 1 settings not usable, 2 the port could not be opened.
#include <cstdio>

#include "server/HttpServerUnit.h"
#include "server/PellicotMainUnit.h"

namespace {
SOCKET WSAAPI NotedAccept(SOCKET Listening, sockaddr* Address, int* Length) {
  SOCKET s = accept(Listening, Address, Length);
  if (s == INVALID_SOCKET) {
    const int error = WSAGetLastError();
    std::printf("accept error %d\n", error);
    std::fflush(stdout);
    WSASetLastError(error);
  }
  return s;
}

void NotedEnd(HttpServerType*, int32_t Error) {
  std::printf("serving ended: %d\n", static_cast<int>(Error));
  std::fflush(stdout);
}
}  // namespace

int main() {
  AcceptSocket = NotedAccept;
  ServerEndedHook = NotedEnd;
  if (!LoadSettings()) {
    std::fprintf(stderr, "settings not usable\n");
    return 1;
  }
  if (!StartServer(false)) {
    std::printf("cannot start on port %d\n", static_cast<int>(CfgPort));
    return 2;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  for (;;) Sleep(1000);
}

#pragma once
// A port of this machine that nothing holds now, for a test's own server.
#include <winsock2.h>
#include <windows.h>
#include <cstdint>

// Below the system's range of ephemeral ports, so that the outgoing sockets of
// tests and programs running alongside cannot take the port between this check
// and the bind (a bind to port 0 draws from that range, and fails when it is
// used up). Each process starts at a place of its own. 0 when none is free.
inline uint16_t FreePortBelowEphemeral() {
  const unsigned First = 20000, Count = 12000;
  static unsigned next = (GetCurrentProcessId() * 131u) % Count;
  for (unsigned tried = 0; tried < Count; ++tried) {
    uint16_t port = static_cast<uint16_t>(First + next++ % Count);
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    bool free = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    closesocket(s);
    if (free) return port;
  }
  return 0;
}

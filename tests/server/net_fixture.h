// Test helpers over real sockets on 127.0.0.1: a server record started on a
// free port with a test's own hooks, and a raw TCP client.
#pragma once
#include "server/HttpServerUnit.h"

#include <atomic>
#include <string>
#include <vector>

// Starts Windows Sockets once for the test process (the client side).
void NetStartup();

// A port that was free a moment ago (bound to port 0, then released).
uint16_t FreePort();

// A server record that is stopped when it goes out of scope.
struct TestServer {
  HttpServerType Server;
  TestServer() = default;
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  ~TestServer() { Stop(); }
  // Opens the record on a free port (retrying when another test took it).
  bool Start(TConnectionHook OnRequest, TConnectionHook OnHeader = nullptr,
             TConnectionHook OnBody = nullptr);
  void Stop() { StopHttpServer(&Server); }
  uint16_t Port() const { return Server.Port; }
};

// A connected socket to 127.0.0.1:Port, or INVALID_SOCKET. A ReceiveWindow
// above 0 is set before the connect.
SOCKET ConnectLocal(uint16_t Port, int ReceiveWindow = 0);
// A connection whose receive window is small, so that a reply that is not
// read lies mostly in the server's own buffers.
inline SOCKET ConnectSmallWindow(uint16_t Port) { return ConnectLocal(Port, 4096); }

// Waits up to Ms for Value to reach Target; whether it did.
bool WaitFor(const std::atomic<int>& Value, int Target, int Ms);

// Sends Data whole on a blocking socket; false on a socket error.
bool SendAll(SOCKET s, const std::string& Data);

// Everything the peer sends until it closes, fails, or nothing came for
// TimeoutMs; Closed tells whether the peer really closed.
std::string ReceiveAll(SOCKET s, int TimeoutMs = 15000, bool* Closed = nullptr);

struct ExchangeOptions {
  int PauseMs = 0;         // pause between pieces
  bool HalfClose = false;  // shut down the sending side after the last piece
  int TimeoutMs = 15000;   // longest silence while reading the reply
};

// Connects, sends the pieces one by one, optionally half-closes, and returns
// everything the server sent until it closed the connection.
std::string Exchange(uint16_t Port, const std::vector<std::string>& Pieces,
                     const ExchangeOptions& Options = ExchangeOptions());
inline std::string Exchange(uint16_t Port, const std::string& Request) {
  return Exchange(Port, std::vector<std::string>{Request});
}

// Splits a reply into its header (up to and without the blank line) and body.
void SplitReply(const std::string& Reply, std::string& Header, std::string& Body);

// An accept that takes the connection for real, then fails as Windows may
// under a shortage: the peer's connection is closed and accept reports
// FailWith, for the next FailAccepts calls. A test puts it into AcceptSocket.
extern std::atomic<int> FailAccepts;
extern int FailWith;
SOCKET WSAAPI FailingAccept(SOCKET s, sockaddr* a, int* len);

// Holds every accept of the process until the test lets it through: one
// connection at a time (Allow), or all from now on (Open). Made before the
// server, so that it outlives the server's stop; a TAcceptGate::Opener made
// after the server opens it before the stop, which waits for the accept
// thread.
struct TAcceptGate {
  TAcceptGate();
  ~TAcceptGate();
  TAcceptGate(const TAcceptGate&) = delete;
  TAcceptGate& operator=(const TAcceptGate&) = delete;
  void Allow(int Count = 1);
  void Open();
  struct Opener {
    TAcceptGate& Gate;
    ~Opener() { Gate.Open(); }
  };
};


/*
 * Implements the loopback socket helpers: a once-only Winsock start, a test server opened on a
 * free port, and a blocking client that sends and then reads until silence or close. It also
 * provides two replacements for the server's accept, installed through the global AcceptSocket.
 * FailingAccept drops real connections with a chosen error while FailAccepts is above zero.
 * TAcceptGate installs GatedAccept, which holds each accept on a semaphore or a manual-reset event
 * until the test releases it.
 */
#include "net_fixture.h"
#include "free_port.h"

void NetStartup() {
  // The initialiser of a function-local static runs once even with concurrent callers, so
  // WSAStartup is called a single time and its result is discarded.
  static bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

uint16_t FreePort() {
  NetStartup();
  return FreePortBelowEphemeral();
}

bool TestServer::Start(TConnectionHook OnRequest, TConnectionHook OnHeader,
                       TConnectionHook OnBody) {
  // A port found free can be taken by another test before the bind, so up to 20 ports are tried,
  // and 0 means none was found. The hooks are passed on in StartHttpServer's order: header, body,
  // request.
  for (int attempt = 0; attempt < 20; attempt++) {
    uint16_t port = FreePort();
    if (port != 0 &&
        StartHttpServer(&Server, port, false, OnHeader, OnBody, OnRequest))
      return true;
  }
  return false;
}

bool WaitFor(const std::atomic<int>& Value, int Target, int Ms) {
  // Polls every 20 ms, so the wait lasts up to Ms rounded up to a multiple of 20. The final
  // comparison catches a value reached during the last sleep.
  for (int t = 0; t < Ms && Value < Target; t += 20) Sleep(20);
  return Value >= Target;
}

SOCKET ConnectLocal(uint16_t Port, int ReceiveWindow) {
  NetStartup();
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return s;
  // The buffer is set before connect so the window advertised in the handshake already reflects
  // it. A failing setsockopt is ignored.
  if (ReceiveWindow > 0)
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&ReceiveWindow),
               sizeof ReceiveWindow);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(Port);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

bool SendAll(SOCKET s, const std::string& Data) {
  size_t done = 0;
  while (done < Data.size()) {
    int n = send(s, Data.data() + done, static_cast<int>(Data.size() - done), 0);
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

std::string ReceiveAll(SOCKET s, int TimeoutMs, bool* Closed) {
  std::string got;
  char buf[8192];
  if (Closed) *Closed = false;
  for (;;) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    // The timeout is rebuilt each round, so TimeoutMs limits each silence rather than the whole
    // read.
    timeval tv{TimeoutMs / 1000, (TimeoutMs % 1000) * 1000};
    // A timeout or a select error ends the read with what has arrived so far, and Closed stays
    // false.
    if (select(0, &set, nullptr, nullptr, &tv) <= 0) break;
    int n = recv(s, buf, sizeof buf, 0);
    if (n <= 0) {
      if (Closed) *Closed = true;  // orderly close or reset: the server is done
      break;
    }
    got.append(buf, n);
  }
  return got;
}

std::string Exchange(uint16_t Port, const std::vector<std::string>& Pieces,
                     const ExchangeOptions& Options) {
  SOCKET s = ConnectLocal(Port);
  if (s == INVALID_SOCKET) return "";
  for (size_t i = 0; i < Pieces.size(); i++) {
    // The pause falls only between pieces, never before the first one.
    if (i > 0 && Options.PauseMs > 0) Sleep(Options.PauseMs);
    // A failed send drops the remaining pieces, but the reply is still read.
    if (!SendAll(s, Pieces[i])) break;
  }
  if (Options.HalfClose) shutdown(s, SD_SEND);
  std::string reply = ReceiveAll(s, Options.TimeoutMs);
  closesocket(s);
  return reply;
}

void SplitReply(const std::string& Reply, std::string& Header, std::string& Body) {
  size_t p = Reply.find("\r\n\r\n");
  // Without a blank line, the whole reply counts as header and the body is empty.
  if (p == std::string::npos) {
    Header = Reply;
    Body.clear();
  } else {
    Header = Reply.substr(0, p);
    Body = Reply.substr(p + 4);
  }
}

std::atomic<int> FailAccepts{0};
int FailWith = 0;

SOCKET WSAAPI FailingAccept(SOCKET s, sockaddr* a, int* len) {
  // The real accept runs first, so the connection leaves the listen backlog. Only a successful
  // accept uses up one of FailAccepts.
  SOCKET got = accept(s, a, len);
  if (got == INVALID_SOCKET || FailAccepts <= 0) return got;
  FailAccepts--;
  closesocket(got);
  WSASetLastError(FailWith);
  return INVALID_SOCKET;
}

namespace {
HANDLE GatePermits = nullptr;  // one accept per count
HANDLE GateOpen = nullptr;     // set: every accept goes through
SOCKET WSAAPI GatedAccept(SOCKET s, sockaddr* a, int* len) {
  HANDLE both[2] = {GatePermits, GateOpen};
  // With bWaitAll FALSE the wait ends when either object is signalled. A semaphore permit is used
  // up, while the manual-reset event stays set and passes every later accept.
  WaitForMultipleObjects(2, both, FALSE, INFINITE);
  return accept(s, a, len);
}
}  // namespace

TAcceptGate::TAcceptGate() {
  // Permits start at zero, so every accept waits until Allow or Open is called.
  GatePermits = CreateSemaphoreA(nullptr, 0, 1000000, nullptr);
  GateOpen = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  AcceptSocket = GatedAccept;
}

TAcceptGate::~TAcceptGate() {
  // accept is put back before the handles close, so no later accept waits on a closed handle.
  AcceptSocket = accept;
  CloseHandle(GatePermits);
  CloseHandle(GateOpen);
  GatePermits = GateOpen = nullptr;
}

void TAcceptGate::Allow(int Count) { ReleaseSemaphore(GatePermits, Count, nullptr); }

void TAcceptGate::Open() { SetEvent(GateOpen); }

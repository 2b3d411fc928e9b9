#include <doctest.h>
#include "net_fixture.h"
#include "server/HttpCriticalUnit.h"
#include "skip.h"

#include <atomic>
#include <new>
#include <random>
#include <vector>

namespace {
std::atomic<int> HeaderCalls{0}, RequestCalls{0}, Ended{0};

void CountHeader(THttpServerThread*) { HeaderCalls++; }

void OkHook(THttpServerThread* Conn) {
  RequestCalls++;
  Conn->Status = Status200;
  Conn->ResponseBody = "hello";
}

void CountEnd(THttpServerThread* Conn) {
  if (Conn->Progress == 101) Ended++;
}

// A reply far larger than the socket buffers, so that a peer that does not
// read leaves the connection's send stalled. A small send buffer keeps the
// bytes between the two ends few, so that the send stalls soon after the
// peer's window is full.
void LargeHook(THttpServerThread* Conn) {
  Conn->Status = Status200;
  Conn->ResponseBody.assign(2 * 1024 * 1024, 'x');
  Conn->OnProgress = CountEnd;
  int small = 8192;
  setsockopt(Conn->Socket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&small), sizeof small);
}

// Holds a port taken on all local addresses, as another program would.
struct PortHolder {
  SOCKET s = INVALID_SOCKET;
  bool Take(uint16_t Port) {
    s = CreateListenSocket(Port);
    return s != INVALID_SOCKET;
  }
  ~PortHolder() {
    if (s != INVALID_SOCKET) closesocket(s);
  }
};

bool PortFree(uint16_t Port) {
  SOCKET s = CreateListenSocket(Port);
  if (s == INVALID_SOCKET) return false;
  closesocket(s);
  return true;
}

// A port that other programs are not likely to hold: above the well-known
// ones and below the ephemeral ranges of Linux (from 32768) and Windows (from
// 49152), where the local ends of their connections lie, thousands of them
// on a busy machine. Still probed before use: another test may take it.
const int QuietFirst = 20000, QuietLast = 32000;
uint16_t QuietPort() {
  static std::mt19937 pick(static_cast<unsigned>(GetTickCount64() ^ GetCurrentProcessId()));
  return static_cast<uint16_t>(std::uniform_int_distribution<int>(QuietFirst, QuietLast)(pick));
}
const char* const NoQuietPorts = "no free ports of 127.0.0.1 between 20000 and 32007 could be had";

// Fails the first FailAccepts calls with FailWith without accepting anything,
// noting when each call came.
std::vector<ULONGLONG> CallTimes;
SOCKET WSAAPI FailFirstAccepts(SOCKET s, sockaddr* a, int* len) {
  CallTimes.push_back(GetTickCount64());
  if (FailAccepts <= 0) return accept(s, a, len);
  FailAccepts--;
  WSASetLastError(FailWith);
  return INVALID_SOCKET;
}

std::atomic<int> EndedCalls{0}, EndedError{0}, EndedLockDepth{0};
void CountEnded(HttpServerType*, int32_t Error) {
  EndedCalls++;
  EndedError = Error;
  EndedLockDepth = HttpLockDepth;
}

// The listening socket goes away under the accept, as when the network
// stack drops it.
SOCKET WSAAPI GoneAccept(SOCKET s, sockaddr*, int*) {
  CallTimes.push_back(GetTickCount64());
  closesocket(s);
  WSASetLastError(WSAENOTSOCK);
  return INVALID_SOCKET;
}

// Connects without waiting; the connect completes once the listen queue
// takes it.
SOCKET StartConnect(uint16_t Port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return s;
  u_long nonBlocking = 1;
  ioctlsocket(s, FIONBIO, &nonBlocking);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(Port);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 &&
      WSAGetLastError() != WSAEWOULDBLOCK) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

// Whether the connect of s completes before the tick Deadline.
bool Connected(SOCKET s, ULONGLONG Deadline) {
  ULONGLONG now = GetTickCount64();
  DWORD left = now < Deadline ? static_cast<DWORD>(Deadline - now) : 0;
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(s, &writable);
  FD_SET(s, &failed);
  timeval tv{static_cast<long>(left / 1000), static_cast<long>(left % 1000) * 1000};
  return select(0, nullptr, &writable, &failed, &tv) > 0 && FD_ISSET(s, &writable);
}

// Puts the real accept back however the test ends.
struct AcceptSwap {
  explicit AcceptSwap(SOCKET(WSAAPI* Seam)(SOCKET, sockaddr*, int*) = FailingAccept) {
    AcceptSocket = Seam;
    CallTimes.clear();
    CallTimes.reserve(100);
  }
  ~AcceptSwap() { AcceptSocket = accept; }
};

// The hook that throws, chosen by the test; the others answer normally.
enum ThrowPlace { ThrowNowhere, ThrowInHeader, ThrowInRequest, ThrowInResponseHeader, ThrowInProgress };
std::atomic<int> ThrowIn{ThrowNowhere};

void MaybeThrow(ThrowPlace Place) {
  if (ThrowIn == Place) throw std::bad_alloc();
}
void ThrowingProgress(THttpServerThread* Conn) {
  if (Conn->Progress == 101) MaybeThrow(ThrowInProgress);
}
void ThrowingResponseHeader(THttpServerThread*) { MaybeThrow(ThrowInResponseHeader); }
void ThrowingHeader(THttpServerThread*) { MaybeThrow(ThrowInHeader); }
void ThrowingRequest(THttpServerThread* Conn) {
  MaybeThrow(ThrowInRequest);
  OkHook(Conn);
  Conn->OnResponseHeader = ThrowingResponseHeader;
  Conn->OnProgress = ThrowingProgress;
}

// The first wait of a connection that returns once the server's stop has
// begun looks whether the stop had closed the listening socket by then. It
// reads the server's own record, not a connect: under Wine a closed
// listening socket may take a connection for a moment after its close.
HttpServerType* Stopping = nullptr;
std::atomic<int> ListeningAtWake{-1};  // -1 not looked, 0 no, 1 yes
DWORD WINAPI ProbingWait(DWORD Count, const HANDLE* Objects, BOOL All, DWORD Ms) {
  DWORD r = WaitForMultipleObjects(Count, Objects, All, Ms);
  int none = -1;
  if (Stopping && !Stopping->Running && ListeningAtWake.compare_exchange_strong(none, 2))
    ListeningAtWake = Stopping->ListenSocket != INVALID_SOCKET;
  return r;
}
struct ProbeSwap {
  explicit ProbeSwap(HttpServerType& Server) {
    Stopping = &Server;
    ListeningAtWake = -1;
    WaitObjects = ProbingWait;
  }
  ~ProbeSwap() {
    WaitObjects = WaitForMultipleObjects;
    Stopping = nullptr;
  }
};

}  // namespace

TEST_CASE("a started server answers on its port") {
  TestServer t;
  REQUIRE(t.Start(OkHook));
  CHECK(t.Server.Running);
  CHECK(t.Server.IndexFile == "index.html");
  CHECK(Exchange(t.Port(), "GET / HTTP/1.0\r\n\r\n") ==
        "HTTP/1.0 200 Ok\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
}

TEST_CASE("port attempts" * doctest::test_suite("machine")) {
  NetStartup();
  SUBCASE("with Retry the attempts go to +1, +3, +7") {
    bool done = false;
    for (int attempt = 0; attempt < 50 && !done; attempt++) {
      uint16_t p = QuietPort();
      PortHolder a, b, c;
      if (!a.Take(p) || !b.Take(p + 1) || !c.Take(p + 3) || !PortFree(p + 7)) continue;
      HttpServerType s;
      bool started = StartHttpServer(&s, p, true, nullptr, nullptr, OkHook);
      if (!started) continue;  // another program took p + 7 meanwhile
      CHECK(s.Port == p + 7);
      CHECK(Exchange(s.Port, "GET / HTTP/1.0\r\n\r\n").find("hello") != std::string::npos);
      StopHttpServer(&s);
      done = true;
    }
    if (!done) SkipCheck(NoQuietPorts);
  }
  SUBCASE("without Retry one attempt, and Port holds it") {
    PortHolder a;
    uint16_t p = 0;
    for (int attempt = 0; attempt < 50 && p == 0; attempt++) {
      uint16_t q = QuietPort();
      if (a.Take(q)) p = q;
    }
    if (p == 0) {
      SkipCheck(NoQuietPorts);
      return;
    }
    HttpServerType s;
    CHECK_FALSE(StartHttpServer(&s, p, false, nullptr, nullptr, OkHook));
    CHECK(s.Port == p);
    CHECK_FALSE(s.Running);
  }
  SUBCASE("a retry from 65535 never listens on port 0") {
    PortHolder top;
    top.Take(65535);  // or another program holds it: taken either way
    REQUIRE_FALSE(PortFree(65535));
    HttpServerType s;
    bool started = StartHttpServer(&s, 65535, true, nullptr, nullptr, OkHook);
    CHECK(s.Port != 0);
    CHECK(s.Running == started);
    if (started) {
      sockaddr_in a{};
      int len = sizeof a;
      REQUIRE(getsockname(s.ListenSocket, reinterpret_cast<sockaddr*>(&a), &len) == 0);
      CHECK(ntohs(a.sin_port) == s.Port);
      CHECK(Exchange(s.Port, "GET / HTTP/1.0\r\n\r\n").find("hello") != std::string::npos);
      StopHttpServer(&s);
    }
  }
  SUBCASE("port 0 becomes 500") {
    HttpServerType s;
    bool started = StartHttpServer(&s, 0, false, nullptr, nullptr, OkHook);
    CHECK(s.Port == 500);
    CHECK(s.Running == started);
    StopHttpServer(&s);
  }
  SUBCASE("a running record stays as it is") {
    TestServer t;
    REQUIRE(t.Start(OkHook));
    uint16_t p = t.Port();
    CHECK(OpenHttpServer(&t.Server, static_cast<uint16_t>(p + 1), nullptr, nullptr, nullptr));
    CHECK(t.Server.Port == p);
    CHECK((t.Server.OnRequest == OkHook));
  }
}

TEST_CASE("accept errors by kind") {
  enum Kind { Again, Shortage, Other };
  const struct {
    int error;
    Kind kind;
  } cases[] = {{WSAECONNRESET, Again}, {WSAECONNABORTED, Again}, {WSAEINTR, Again},
               // Wine's accept of a connection reset before it was taken
               {WSAENOTCONN, Again},
               // Wine reports a shortage of descriptors as WSAEINVAL
               {WSAENOBUFS, Shortage}, {WSAEMFILE, Shortage}, {WSAEINVAL, Shortage},
               {WSAENOTSOCK, Other}, {WSAENETDOWN, Other}, {WSAEFAULT, Other}};
  for (const auto& c : cases) {
    CAPTURE(c.error);
    {
      // An accept that took its connection, then failed: that peer gets
      // nothing, the next is served, and the accept thread lives on.
      AcceptSwap swap;
      FailWith = c.error;
      FailAccepts = 1;
      EndedCalls = 0;
      TestServer t;
      t.Server.OnEnded = CountEnded;
      REQUIRE(t.Start(OkHook));
      CHECK(Exchange(t.Port(), "GET / HTTP/1.0\r\n\r\n") == "");
      CHECK(FailAccepts == 0);
      CHECK(Exchange(t.Port(), "GET / HTTP/1.0\r\n\r\n").find("hello") != std::string::npos);
      CHECK(t.Server.Running);
      CHECK(EndedCalls == 0);
      CHECK(WaitForSingleObject(t.Server.AcceptThread, 0) == WAIT_TIMEOUT);
      t.Stop();
      CHECK(t.Server.AcceptThread == nullptr);  // the stop still ends it
    }
    // The pauses between failed accepts.
    AcceptSwap swap(FailFirstAccepts);
    FailWith = c.error;
    const int fails = c.kind == Again ? 20 : 6;
    FailAccepts = fails;
    TestServer t;
    REQUIRE(t.Start(OkHook));
    CHECK(Exchange(t.Port(), "GET / HTTP/1.0\r\n\r\n").find("hello") != std::string::npos);
    // Only a shortage lowers the bound.
    CHECK((ConnectionBound.Bound() < ConnectionBound.Limit) == (c.kind == Shortage));
    t.Stop();
    REQUIRE(CallTimes.size() >= static_cast<size_t>(fails + 1));
    if (c.kind == Again) {
      // No pause: twenty such errors in a row would take about 14 s of
      // pauses if they backed off.
      CHECK(CallTimes[fails] - CallTimes[0] < 3000);
    } else {
      // About 10 ms first, then 20, 40, 80, 160, 320.
      CHECK(CallTimes[6] - CallTimes[5] >= 250);
      CHECK(CallTimes[2] - CallTimes[1] < CallTimes[6] - CallTimes[5]);
      CHECK(CallTimes[6] - CallTimes[0] >= 500);
    }
  }
}

TEST_CASE("a listening socket that is gone ends serving and says so") {
  AcceptSwap swap(GoneAccept);
  EndedCalls = EndedError = EndedLockDepth = 0;
  TestServer t;
  t.Server.OnEnded = CountEnded;
  REQUIRE(t.Start(OkHook));
  REQUIRE(WaitForSingleObject(t.Server.AcceptThread, 10000) == WAIT_OBJECT_0);
  CHECK_FALSE(t.Server.Running);
  CHECK(EndedCalls == 1);
  CHECK(EndedError == WSAENOTSOCK);
  CHECK(EndedLockDepth == 1);
  CHECK(CallTimes.size() == 1);  // not tried again
  // The stop completes the run: the port is free and the record starts again.
  const uint16_t Port = t.Port();
  t.Stop();
  CHECK(t.Server.AcceptThread == nullptr);
  CHECK(t.Server.ListenSocket == INVALID_SOCKET);
  AcceptSocket = accept;
  CHECK(OpenHttpServer(&t.Server, Port, nullptr, nullptr, OkHook));
  CHECK(Exchange(t.Port(), "GET / HTTP/1.0\r\n\r\n").find("hello") != std::string::npos);
  CHECK(EndedCalls == 1);
}

TEST_CASE("connections closed or reset before they are taken cost no thread and no pause") {
  const struct {
    const char* name;
    bool reset;
  } cases[] = {{"closed", false}, {"reset", true}};
  NetStartup();
  for (const auto& c : cases) {
    CAPTURE(c.name);
    TAcceptGate gate;  // connections queue until it opens
    TestServer t;
    REQUIRE(t.Start(OkHook));
    TAcceptGate::Opener opener{gate};  // before the stop, however the test ends
    // More than a listen queue of 100 holds, all waiting there.
    const int Ended = 300;
    std::vector<SOCKET> peers;
    for (int i = 0; i < Ended; i++) {
      SOCKET s = StartConnect(t.Port());
      REQUIRE(s != INVALID_SOCKET);
      peers.push_back(s);
    }
    int connected = 0;
    const ULONGLONG deadline = GetTickCount64() + 20000;
    for (SOCKET s : peers) connected += Connected(s, deadline);
    CHECK(connected == Ended);
    for (SOCKET s : peers) {
      linger reset{1, 0};
      if (c.reset)
        setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
      closesocket(s);
    }
    const int64_t threads = ConnectionThreadsStarted();
    gate.Open();
    // Backing off at each would take minutes. The request queued behind
    // them all is the only one that gets a thread.
    const ULONGLONG t0 = GetTickCount64();
    CHECK(Exchange(t.Port(), "GET / HTTP/1.0\r\n\r\n").find("hello") != std::string::npos);
    CHECK(GetTickCount64() - t0 < 15000);
    CHECK(ConnectionThreadsStarted() - threads == 1);
    CHECK(t.Server.Running);
  }
}

TEST_CASE("a stop ends stalled transfers within its bound") {
  TestServer t;
  REQUIRE(t.Start(LargeHook));
  ProbeSwap probe(t.Server);
  Ended = 0;
  const int Stalled = 100;
  std::vector<SOCKET> peers;
  for (int i = 0; i < Stalled; i++) {
    SOCKET s = ConnectSmallWindow(t.Port());
    REQUIRE(s != INVALID_SOCKET);
    REQUIRE(SendAll(s, "GET /big HTTP/1.0\r\n\r\n"));
    char buf[4096];
    REQUIRE(recv(s, buf, sizeof buf, 0) > 0);  // under way; then nothing is read
    peers.push_back(s);
  }
  // Stalled once the bytes waiting at the peers stop growing.
  u_long seen = 0;
  ULONGLONG since = GetTickCount64();
  for (ULONGLONG end = since + 30000; GetTickCount64() < end && GetTickCount64() - since < 1000;) {
    Sleep(50);
    u_long all = 0;
    for (SOCKET s : peers) {
      u_long waiting = 0;
      ioctlsocket(s, FIONREAD, &waiting);
      all += waiting;
    }
    if (all != seen) {
      seen = all;
      since = GetTickCount64();
    }
  }
  const ULONGLONG t0 = GetTickCount64();
  t.Stop();
  // Its two waits of 3 s, not the 30 s of a stalled send.
  CHECK(GetTickCount64() - t0 < 15000);
  CHECK(WaitFor(Ended, Stalled, 10000));
  // The stalled sends slept through the stop's start: the first to wake
  // found the listening socket closed already, so that the stop's own
  // calls did not wait behind theirs.
  CHECK(ListeningAtWake == 0);
  for (SOCKET s : peers) closesocket(s);
}

TEST_CASE("an exception in a hook ends only its connection") {
  const struct {
    ThrowPlace place;
    bool replied;  // the reply went out before the throw
  } cases[] = {{ThrowInHeader, false},
               {ThrowInRequest, false},
               {ThrowInResponseHeader, false},
               {ThrowInProgress, true}};
  TestServer t;
  REQUIRE(t.Start(ThrowingRequest, ThrowingHeader));
  for (const auto& c : cases) {
    CAPTURE(c.place);
    ThrowIn = c.place;
    std::string reply = Exchange(t.Port(), "GET / HTTP/1.0\r\n\r\n");
    CHECK((reply.find("hello") != std::string::npos) == c.replied);
    ThrowIn = ThrowNowhere;
    // HttpLock was let go, and the next request is served.
    CHECK(Exchange(t.Port(), "GET / HTTP/1.0\r\n\r\n").find("hello") != std::string::npos);
    CHECK(WaitForConnections(&t.Server, 3));
  }
}

TEST_CASE("a connect-and-close calls no hook and frees its connection") {
  TestServer t;
  REQUIRE(t.Start(OkHook, CountHeader));
  HeaderCalls = RequestCalls = 0;
  SOCKET s = ConnectLocal(t.Port());
  REQUIRE(s != INVALID_SOCKET);
  Sleep(100);  // accepted and registered
  closesocket(s);
  CHECK(WaitForConnections(&t.Server, 3));
  CHECK(HeaderCalls == 0);
  CHECK(RequestCalls == 0);
}

TEST_CASE("the server name is kept only with a slash after its first character") {
  const struct {
    const char* name;
    const char* kept;
  } cases[] = {{"brenvik/1.1 (Win32)", "brenvik/1.1 (Win32)"}, {"/x/y", "/x/y"},
               {"/abc", ""}, {"brenvik", ""}};
  for (const auto& c : cases) {
    TestServer t;
    t.Server.ServerName = c.name;
    t.Server.MimeTypes = " .TXT=Text/Plain ;\t.x = a/b ";
    REQUIRE(t.Start(OkHook));
    CHECK(t.Server.ServerName == c.kept);
    CHECK(t.Server.MimeTypes == ".txt=text/plain;.x=a/b");
  }
}

TEST_CASE("a stop during a large transfer returns soon; the record starts again") {
  TestServer t;
  REQUIRE(t.Start(LargeHook));
  Ended = 0;
  const int32_t before = LiveConnections();
  SOCKET s = ConnectSmallWindow(t.Port());
  REQUIRE(s != INVALID_SOCKET);
  REQUIRE(SendAll(s, "GET /big HTTP/1.0\r\n\r\n"));
  char buf[4096];
  REQUIRE(recv(s, buf, sizeof buf, 0) > 0);  // the reply is under way, then we stop reading
  // The window is full once the bytes waiting here stop growing; the server's
  // send then has nowhere to put its next bytes and stalls.
  u_long waiting = 0, seen = 0;
  ULONGLONG since = GetTickCount64();
  for (ULONGLONG end = since + 30000; GetTickCount64() < end && GetTickCount64() - since < 1000;) {
    Sleep(50);
    REQUIRE(ioctlsocket(s, FIONREAD, &waiting) == 0);
    if (waiting != seen) {
      seen = waiting;
      since = GetTickCount64();
    }
  }
  CHECK(waiting > 0);

  ULONGLONG t0 = GetTickCount64();
  t.Stop();
  ULONGLONG took = GetTickCount64() - t0;
  CHECK_FALSE(t.Server.Running);
  CHECK(took < 20000);  // it waits 2 x 3 s for connections, not the 30 s drain
  CHECK(WaitFor(Ended, 1, 10000));  // the stop wakes its stalled send

  // The same record starts again.
  REQUIRE(t.Start(OkHook));
  CHECK(Exchange(t.Port(), "GET / HTTP/1.0\r\n\r\n").find("hello") != std::string::npos);

  closesocket(s);
  t.Stop();
  for (int i = 0; i < 500 && LiveConnections() > before; i++) Sleep(20);
  CHECK(LiveConnections() == before);
  StopHttpServer(&t.Server);  // a stopped record: nothing happens
}

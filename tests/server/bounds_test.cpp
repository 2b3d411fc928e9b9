#include <doctest.h>
#include "net_fixture.h"
#include "server/HttpCriticalUnit.h"
#include "server/PellicotMainUnit.h"

#include <algorithm>
#include <atomic>

namespace {
int RequestCalls = 0;
std::atomic<int> Moves{0};  // replies to "/move" begun
std::string LastHeader, LastBody;
// "/verify" waits in its hook, without HttpLock, until this is set; the
// count tells that it waits.
HANDLE Verified = nullptr;
std::atomic<int> Verifying{0};

// "/move" gets a reply paced to about 1 KB/s that lasts for minutes: a
// reply that moves, as long as the socket buffers take it. "/drain" gets
// more than one send takes, so that its drain waits for the peer's close;
// "/big" far more than the socket buffers hold. Anything else gets "ok".
void Record(THttpServerThread* Conn) {
  RequestCalls++;
  LastHeader = Conn->Header;
  LastBody = Conn->Body;
  Conn->Status = Status200;
  if (Conn->URI == "/move") {
    Moves++;
    Conn->SpeedLimit = 1;
    Conn->ResponseBody.assign(1024 * 1024, 'm');
  } else if (Conn->URI == "/drain") {
    Conn->ResponseBody.assign(100000, 'd');
  } else if (Conn->URI == "/big") {
    Conn->ResponseBody.assign(16 * 1024 * 1024, 'b');
  } else if (Conn->URI == "/verify") {
    Verifying++;
    HttpLockRelease letGo;
    WaitForSingleObject(Verified, 60000);
    Conn->ResponseBody = "ok";
  } else {
    Conn->ResponseBody = "ok";
  }
}

void KeepNoBody(THttpServerThread* Conn) { Conn->DiscardBody = true; }

const char* OkReply = "HTTP/1.0 200 Ok\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

// Waits until exactly Count connection objects are alive.
bool LiveReach(int32_t Count, int Ms) {
  for (int i = 0; i < Ms / 20 && LiveConnections() != Count; i++) Sleep(20);
  return LiveConnections() == Count;
}

// Waits until the bound in force is Bound.
bool BoundReaches(int32_t Bound, int Ms) {
  for (int i = 0; i < Ms / 20 && ConnectionBound.Bound() != Bound; i++) Sleep(20);
  return ConnectionBound.Bound() == Bound;
}

struct LimitSwap {
  explicit LimitSwap(int32_t Limit) : Was(ConnectionBound.Limit) { ConnectionBound.Limit = Limit; }
  ~LimitSwap() { ConnectionBound.Limit = Was; }
  int32_t Was;
};

// A connection to 127.0.0.1:Port from the local address 127.0.0.Host;
// Window, when not 0, is its receive window, set before the connect.
SOCKET ConnectFrom(int Host, uint16_t Port, int Window = 0) {
  NetStartup();
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return s;
  if (Window)
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&Window), sizeof Window);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7F000000u | static_cast<u_long>(Host));
  sockaddr_in to = a;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(Port);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

const char* HalfHeader = "GET /held HTTP/1.0\r\nHost: a";
const char* Moving = "GET /move HTTP/1.0\r\n\r\n";

// A held connection from 127.0.0.Host that sent Data, once the server
// holds Live connections (and, for Moving, once its reply has begun).
SOCKET Hold(int Host, uint16_t Port, const std::string& Data, int32_t Live) {
  const int moves = Moves;
  SOCKET s = ConnectFrom(Host, Port);
  REQUIRE(s != INVALID_SOCKET);
  REQUIRE(SendAll(s, Data));
  REQUIRE(LiveReach(Live, 10000));
  for (int i = 0; i < 500 && Data == Moving && Moves == moves; i++) Sleep(20);
  REQUIRE((Data != Moving || Moves > moves));
  return s;
}

// The whole reply of a request from 127.0.0.Host.
std::string AskFrom(int Host, uint16_t Port, const std::string& Request, bool* Closed = nullptr) {
  SOCKET s = ConnectFrom(Host, Port);
  if (s == INVALID_SOCKET) return "no connection";
  SendAll(s, Request);  // a refused connection may be reset before it is sent
  std::string reply = ReceiveAll(s, 15000, Closed);
  closesocket(s);
  return reply;
}

// True when the peer has closed s or reset it; what is waiting is read.
bool PeerEnded(SOCKET s) {
  u_long nonBlocking = 1;
  ioctlsocket(s, FIONBIO, &nonBlocking);
  char buf[4096];
  for (;;) {
    int n = recv(s, buf, sizeof buf, 0);
    if (n > 0) continue;
    bool ended = n == 0 || WSAGetLastError() != WSAEWOULDBLOCK;
    u_long blocking = 0;
    ioctlsocket(s, FIONBIO, &blocking);
    return ended;
  }
}

// Connects and sends Data without blocking the test on a peer that stops
// reading: what the server does not take for a few seconds stays unsent.
SOCKET SendWithoutWaiting(uint16_t Port, const std::string& Data) {
  SOCKET s = ConnectLocal(Port);
  if (s == INVALID_SOCKET) return s;
  u_long nonBlocking = 1;
  ioctlsocket(s, FIONBIO, &nonBlocking);
  size_t sent = 0;
  for (int stalled = 0; stalled < 500 && sent < Data.size();) {
    int n = send(s, Data.data() + sent, static_cast<int>(Data.size() - sent), 0);
    if (n > 0) {
      sent += n;
      stalled = 0;
    } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
      Sleep(10);
      stalled++;
    } else {
      break;
    }
  }
  return s;
}

// The bytes that the receptions took, counted (peeks do not take any).
std::atomic<int64_t> BytesTaken{0};
int WSAAPI CountedReceive(SOCKET s, char* Buffer, int Length, int Flags) {
  int n = recv(s, Buffer, Length, Flags);
  if (n > 0 && !(Flags & MSG_PEEK)) BytesTaken += n;
  return n;
}
struct ReceiveCount {
  ReceiveCount() {
    BytesTaken = 0;
    ReceiveSocket = CountedReceive;
  }
  ~ReceiveCount() { ReceiveSocket = recv; }
};

// Whether the server has closed or reset the connection of s; never waits.
bool ClosedByServer(SOCKET s) {
  fd_set r;
  FD_ZERO(&r);
  FD_SET(s, &r);
  timeval none{0, 0};
  if (select(0, &r, nullptr, nullptr, &none) != 1) return false;
  char c;
  return recv(s, &c, 1, MSG_PEEK) <= 0;
}
// Whether a connection of the server ranks Rank at the bound, within Ms.
bool RanksAs(TestServer& t, TShedRank Rank, int Ms) {
  for (int i = 0; i <= Ms / 50; i++) {
    std::shared_ptr<TConnectionList> list = t.Server.Connections;
    EnterCriticalSection(&list->Lock);
    bool found = false;
    for (THttpServerThread* c : list->Items) {
      ULONGLONG since;
      found = found || ShedRank(c, GetTickCount64(), since) == Rank;
    }
    LeaveCriticalSection(&list->Lock);
    if (found) return true;
    Sleep(50);
  }
  return false;
}

// A connection thread that the machine starves: the first connection to
// wait on its socket after Arm waits, whatever comes, until Release.
HANDLE StarvedEvent = nullptr, StarveEnds = nullptr;
std::atomic<bool> StarveArmed{false};
DWORD WINAPI StarvingWait(DWORD Count, const HANDLE* Objects, BOOL All, DWORD Ms) {
  if (Count == 2 && StarveArmed.exchange(false)) StarvedEvent = Objects[1];
  if (Count == 2 && Objects[1] == StarvedEvent) WaitForSingleObject(StarveEnds, 60000);
  return WaitForMultipleObjects(Count, Objects, All, Ms);
}
struct StarveSwap {
  StarveSwap() {
    StarveEnds = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    StarvedEvent = nullptr;
    StarveArmed = true;
    WaitObjects = StarvingWait;
  }
  ~StarveSwap() {
    Release();
    WaitObjects = WaitForMultipleObjects;
    CloseHandle(StarveEnds);
  }
  void Release() { SetEvent(StarveEnds); }
};

// Reads 512 bytes of S every 250 ms on a thread of its own, until Reading
// is cleared or the peer ends the connection.
// LongestGap: the longest time between two of its reads, in ms.
struct SlowReader {
  SOCKET S;
  std::atomic<bool> Reading{true}, Ended{false};
  std::atomic<int64_t> Got{0};
  std::atomic<ULONGLONG> LongestGap{0};
  static DWORD WINAPI Run(LPVOID Param) {
    SlowReader& r = *static_cast<SlowReader*>(Param);
    char buf[512];
    ULONGLONG last = GetTickCount64();
    while (r.Reading) {
      int n = recv(r.S, buf, sizeof buf, 0);
      const ULONGLONG now = GetTickCount64();
      r.LongestGap = std::max<ULONGLONG>(r.LongestGap, now - last);
      last = now;
      if (n <= 0) {
        r.Ended = true;
        break;
      }
      r.Got += n;
      Sleep(250);
    }
    return 0;
  }
};

// Accepts fail as Wine's do when the Wine server lacks descriptors.
struct AcceptSwap {
  AcceptSwap() {
    FailWith = WSAEINVAL;
    AcceptSocket = FailingAccept;
  }
  ~AcceptSwap() { AcceptSocket = accept; }
};
}  // namespace

TEST_CASE("at the bound a connection that waits for its request gives its place") {
  REQUIRE(LiveReach(0, 40000));
  TestServer t;
  REQUIRE(t.Start(Record));
  SUBCASE("the oldest of the address that holds the most, not the oldest of all") {
    LimitSwap limit(3);
    SOCKET b1 = Hold(3, t.Port(), HalfHeader, 1);
    SOCKET a1 = Hold(2, t.Port(), HalfHeader, 2);
    SOCKET a2 = Hold(2, t.Port(), HalfHeader, 3);
    CHECK(AskFrom(1, t.Port(), "GET /new HTTP/1.0\r\n\r\n") == OkReply);
    bool closed = false;
    CHECK(ReceiveAll(a1, 10000, &closed).empty());  // ended without a reply
    CHECK(closed);
    // The others were held: they are answered once their requests are whole.
    REQUIRE(LiveReach(2, 10000));
    for (SOCKET s : {b1, a2}) {
      REQUIRE(SendAll(s, "\r\n\r\n"));
      CHECK(ReceiveAll(s) == OkReply);
    }
    for (SOCKET s : {a1, b1, a2}) closesocket(s);
  }
  SUBCASE("one address that fills the bound keeps no other out") {
    LimitSwap limit(3);
    std::vector<SOCKET> held;
    for (int32_t i = 1; i <= 3; i++) held.push_back(Hold(2, t.Port(), HalfHeader, i));
    // Further connections of that address that have not sent a whole
    // request are refused at once: they would only take the place of its own.
    for (int i = 0; i < 5; i++) {
      bool closed = false;
      CHECK(AskFrom(2, t.Port(), HalfHeader, &closed).empty());
      CHECK(closed);
    }
    CHECK(LiveConnections() == 3);
    CHECK(AskFrom(1, t.Port(), "GET /other HTTP/1.0\r\n\r\n") == OkReply);
    CHECK(LastHeader == "GET /other HTTP/1.0");
    for (SOCKET s : held) closesocket(s);
  }
  SUBCASE("one whose reply is out and that waits only for the close goes first") {
    LimitSwap limit(2);
    SOCKET h = Hold(2, t.Port(), HalfHeader, 1);  // older, and its address holds as many
    SOCKET d = ConnectFrom(3, t.Port());
    REQUIRE(d != INVALID_SOCKET);
    REQUIRE(SendAll(d, "GET /drain HTTP/1.0\r\n\r\n"));
    bool closed = false;
    CHECK(ReceiveAll(d, 15000, &closed).size() > 100000);
    CHECK(closed);  // the server's half-close: it drains now
    REQUIRE(LiveConnections() == 2);
    CHECK(AskFrom(1, t.Port(), "GET /new HTTP/1.0\r\n\r\n") == OkReply);
    CHECK_FALSE(PeerEnded(h));
    REQUIRE(SendAll(h, "\r\n\r\n"));
    CHECK(ReceiveAll(h) == OkReply);
    closesocket(h);
    closesocket(d);
  }
  SUBCASE("a request that is whole when it is ranked keeps its place") {
    LimitSwap limit(2);
    StarveSwap starve;  // w's thread gets no CPU once it waits
    SOCKET w = Hold(2, t.Port(), HalfHeader, 1);  // older, and its address holds as many
    for (int i = 0; i < 500 && !StarvedEvent; i++) Sleep(20);
    REQUIRE(StarvedEvent);
    SOCKET x = Hold(3, t.Port(), HalfHeader, 2);
    REQUIRE(SendAll(w, "\r\n\r\n"));  // whole, and not yet read
    CHECK(AskFrom(1, t.Port(), "GET /new HTTP/1.0\r\n\r\n") == OkReply);
    bool closed = false;
    CHECK(ReceiveAll(x, 10000, &closed).empty());
    CHECK(closed);
    starve.Release();
    CHECK(ReceiveAll(w) == OkReply);
    closesocket(w);
    closesocket(x);
  }
  SUBCASE("a reply that moves is never the one closed") {
    LimitSwap limit(2);
    SOCKET m = Hold(2, t.Port(), Moving, 1);  // older, and its address holds as many
    SOCKET h = Hold(3, t.Port(), HalfHeader, 2);
    CHECK(AskFrom(1, t.Port(), "GET /new HTTP/1.0\r\n\r\n") == OkReply);
    bool closed = false;
    CHECK(ReceiveAll(h, 10000, &closed).empty());
    CHECK(closed);
    REQUIRE(LiveReach(1, 10000));
    CHECK_FALSE(PeerEnded(m));
    closesocket(m);
    closesocket(h);
  }
}

TEST_CASE("at the bound a stalled reply gives its place; a reply that waits for its hook or still moves keeps it") {
  REQUIRE(LiveReach(0, 40000));
  LimitSwap limit(1);
  TestServer t;
  REQUIRE(t.Start(Record));
  SUBCASE("a reply whose client takes nothing") {
    SOCKET st = ConnectFrom(2, t.Port(), 4096);
    REQUIRE(st != INVALID_SOCKET);
    REQUIRE(SendAll(st, "GET /big HTTP/1.0\r\n\r\n"));
    REQUIRE(RanksAs(t, RankStalled, 60000));
    CHECK(AskFrom(1, t.Port(), "GET /new HTTP/1.0\r\n\r\n") == OkReply);
    REQUIRE(LiveReach(0, 30000));  // after it proved that its client takes nothing
    CHECK(PeerEnded(st));
    closesocket(st);
  }
  SUBCASE("a reply that waits in its hook for longer than a stall") {
    Verified = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    Verifying = 0;
    SOCKET v = ConnectFrom(2, t.Port());
    REQUIRE(v != INVALID_SOCKET);
    REQUIRE(SendAll(v, "GET /verify HTTP/1.0\r\n\r\n"));
    for (int i = 0; i < 500 && Verifying == 0; i++) Sleep(20);
    REQUIRE(Verifying == 1);
    Sleep(StalledShedMs + 1000);
    SOCKET n = ConnectFrom(1, t.Port());
    REQUIRE(n != INVALID_SOCKET);
    REQUIRE(SendAll(n, "GET /new HTTP/1.0\r\n\r\n"));
    // Had it taken v's place, it would be answered at once.
    CHECK(ReceiveAll(n, 3000).empty());
    SetEvent(Verified);
    CHECK(ReceiveAll(v) == OkReply);
    CHECK(ReceiveAll(n) == OkReply);  // taken once v has ended
    closesocket(v);
    closesocket(n);
    CloseHandle(Verified);
  }
  SUBCASE("a reply whose client still reads, slowly") {
    // A reader that the machine starved for about as long as a reply may
    // take nothing looked like one that reads nothing: such a run says
    // nothing and is made again.
    bool judged = false;
    for (int attempt = 0; attempt < 3 && !judged; attempt++) {
      SOCKET r = ConnectFrom(2, t.Port(), 4096);
      REQUIRE(r != INVALID_SOCKET);
      REQUIRE(SendAll(r, "GET /big HTTP/1.0\r\n\r\n"));
      // About 2 KB a second: the system wakes the sender only when a good
      // part of its buffer is free, so it may rank as stalled meanwhile.
      SlowReader reader{r};
      HANDLE thread = CreateThread(nullptr, 0, SlowReader::Run, &reader, 0, nullptr);
      REQUIRE(thread);
      RanksAs(t, RankStalled, 15000);  // or it moves too often to rank so
      SOCKET n = ConnectFrom(1, t.Port());
      REQUIRE(n != INVALID_SOCKET);
      REQUIRE(SendAll(n, "GET /new HTTP/1.0\r\n\r\n"));
      Sleep(StalledShedMs + 1000);  // longer than it may prove that it moves
      const int64_t before = reader.Got;
      for (int i = 0; i < 250 && reader.Got == before && !reader.Ended; i++) Sleep(20);
      reader.Reading = false;
      WaitForSingleObject(thread, 10000);
      CloseHandle(thread);
      closesocket(r);
      const bool starved = reader.LongestGap + 1000 >= StalledShedMs;
      if (!reader.Ended || !starved) {
        judged = true;
        CHECK(reader.Got > before);  // still reading
        CHECK_FALSE(reader.Ended);
      }
      CHECK(ReceiveAll(n) == OkReply);
      closesocket(n);
      REQUIRE(LiveReach(0, 20000));
    }
    CHECK(judged);
  }
}

TEST_CASE("at the bound a whole request from the address that fills it takes the place of its oldest") {
  REQUIRE(LiveReach(0, 40000));
  LimitSwap limit(3);
  TAcceptGate permits;  // a request is surely there when its connection is taken
  TestServer t;
  REQUIRE(t.Start(Record));
  TAcceptGate::Opener opener{permits};
  std::vector<SOCKET> held;
  for (int32_t i = 1; i <= 3; i++) {
    permits.Allow();
    held.push_back(Hold(2, t.Port(), HalfHeader, i));
  }
  SOCKET own = ConnectFrom(2, t.Port());
  REQUIRE(own != INVALID_SOCKET);
  REQUIRE(SendAll(own, "GET /own HTTP/1.0\r\n\r\n"));
  permits.Allow();  // taken with its request there
  CHECK(ReceiveAll(own) == OkReply);
  bool closed = false;
  CHECK(ReceiveAll(held[0], 10000, &closed).empty());
  CHECK(closed);
  REQUIRE(LiveReach(2, 10000));
  for (size_t i = 1; i < held.size(); i++) {
    REQUIRE(SendAll(held[i], "\r\n\r\n"));
    CHECK(ReceiveAll(held[i]) == OkReply);
  }
  for (SOCKET s : held) closesocket(s);
  closesocket(own);
}

TEST_CASE("connections past the bound wait in the listen queue while every reply moves") {
  REQUIRE(LiveReach(0, 40000));
  LimitSwap limit(3);
  TestServer t;
  REQUIRE(t.Start(Record));
  std::vector<SOCKET> held;
  for (int32_t i = 1; i <= 3; i++) held.push_back(Hold(1, t.Port(), Moving, i));
  SOCKET next = ConnectLocal(t.Port());  // taken into the listen queue
  REQUIRE(next != INVALID_SOCKET);
  REQUIRE(SendAll(next, "GET /next HTTP/1.0\r\n\r\n"));
  bool closed = true;
  CHECK(ReceiveAll(next, 1500, &closed).empty());
  CHECK_FALSE(closed);
  CHECK(LiveConnections() == 3);

  closesocket(held[0]);  // one ends: the next is accepted and served
  CHECK(ReceiveAll(next, 15000) == OkReply);
  CHECK(LastHeader == "GET /next HTTP/1.0");
  closesocket(next);
  for (size_t i = 1; i < held.size(); i++) closesocket(held[i]);
  // The stop still ends an accept thread that waits for room.
  REQUIRE(LiveReach(0, 40000));
  SOCKET a = ConnectLocal(t.Port()), b = ConnectLocal(t.Port()), c = ConnectLocal(t.Port());
  REQUIRE(LiveReach(3, 10000));
  ULONGLONG t0 = GetTickCount64();
  t.Stop();
  CHECK(GetTickCount64() - t0 < 10000);
  CHECK(t.Server.AcceptThread == nullptr);
  closesocket(a);
  closesocket(b);
  closesocket(c);
}

TEST_CASE("an abort of a running server's connections wakes those and no later one") {
  TestServer t;
  REQUIRE(t.Start(Record));
  REQUIRE(LiveReach(0, 40000));
  SOCKET s = ConnectLocal(t.Port());
  REQUIRE(s != INVALID_SOCKET);
  REQUIRE(SendAll(s, "GET /waits HTTP/1.0\r\nHost: a"));
  REQUIRE(LiveReach(1, 10000));
  AbortConnections(&t.Server);
  bool closed = false;
  CHECK(ReceiveAll(s, 10000, &closed).empty());  // woken, and ended without a reply
  CHECK(closed);
  closesocket(s);
  RequestCalls = 0;
  CHECK(Exchange(t.Port(), {"GET /later HTTP/1.0\r\n", "\r\n"}, ExchangeOptions{300}) == OkReply);
  CHECK(RequestCalls == 1);
  CHECK(t.Server.Running);
}

TEST_CASE("bodies that no hook uses hold no request memory") {
  SUBCASE("a long header is answered beside bodies that would fill the budget") {
    ReceiveCount count;
    TestServer t;
    REQUIRE(t.Start(Record, KeepNoBody));
    // Twelve bodies just under the default limit of one connection, which
    // together would hold 45 MB, each still waiting for its last bytes. Each
    // is taken whole before the next is sent: kept, the first eight would
    // hold all but 24 KB of the 32 MB that requests may hold together, less
    // than the long header needs, and the later ones would be dropped.
    const std::string request =
        "GET /h HTTP/1.0\r\nContent-Length: 4000000\r\n\r\n" + std::string(3900000, 'h');
    std::vector<SOCKET> peers;
    int64_t most = 0;
    for (int i = 0; i < 12; i++) {
      CAPTURE(i);
      const int64_t before = BytesTaken;
      SOCKET s = SendWithoutWaiting(t.Port(), request);
      REQUIRE(s != INVALID_SOCKET);
      peers.push_back(s);
      for (int wait = 0; wait < 3000 && BytesTaken - before < static_cast<int64_t>(request.size()) &&
                         !ClosedByServer(s);
           wait++)
        Sleep(20);
      most = std::max(most, HeldRequestBytes());
    }
    std::string head = "GET /long HTTP/1.0\r\nX-Fill: " + std::string(8000, 'f');
    CHECK(Exchange(t.Port(), head + "\r\n\r\n") == OkReply);
    CHECK(LastHeader == head);
    CHECK(most < 1024 * 1024);
    for (SOCKET s : peers) closesocket(s);
  }
  SUBCASE("the program's hook lets a body go") {
    TestServer t;
    REQUIRE(t.Start(Record, HandleRequestHeader));
    SOCKET s = ConnectLocal(t.Port());
    REQUIRE(s != INVALID_SOCKET);
    REQUIRE(SendAll(s, "GET /b HTTP/1.0\r\nContent-Length: 60000\r\n\r\n"));
    int64_t most = 0;
    for (int i = 0; i < 10; i++) {
      REQUIRE(SendAll(s, std::string(6000, 'b')));
      Sleep(20);
      most = std::max(most, HeldRequestBytes());
    }
    CHECK(ReceiveAll(s) == OkReply);
    closesocket(s);
    CHECK(most == 0);
    CHECK(LastBody.empty());
  }
}

TEST_CASE("a shortage lowers the bound to three quarters of the connections held") {
  REQUIRE(LiveReach(0, 40000));
  AcceptSwap swap;
  TestServer t;
  REQUIRE(t.Start(Record));
  CHECK(ConnectionBound.Bound() == ConnectionBound.Limit.load());
  // Replies that move: none of them gives its place at the bound.
  std::vector<SOCKET> held;
  for (int32_t i = 1; i <= 12; i++) held.push_back(Hold(1, t.Port(), Moving, i));
  FailAccepts = 1;
  SOCKET failed = ConnectLocal(t.Port());
  bool closed = false;
  CHECK(ReceiveAll(failed, 60000, &closed).empty());
  CHECK(closed);
  closesocket(failed);
  // The peer sees its close before the accept thread notes the shortage.
  CHECK(BoundReaches(9, 60000));
  CHECK(t.Server.Running);

  SOCKET next = ConnectLocal(t.Port());
  REQUIRE(SendAll(next, "GET /next HTTP/1.0\r\n\r\n"));
  CHECK(ReceiveAll(next, 1500, &closed).empty());
  CHECK_FALSE(closed);
  for (int i = 0; i < 4; i++) closesocket(held[i]);  // 8 are left, below the bound
  CHECK(ReceiveAll(next, 15000) == OkReply);
  closesocket(next);
  for (size_t i = 4; i < held.size(); i++) closesocket(held[i]);

  // Once no shortage has been met for a while, the full bound is tried again.
  const DWORD hold = ConnectionBound.ShortageHoldMs;
  ConnectionBound.ShortageHoldMs = 300;
  CHECK(BoundReaches(ConnectionBound.Limit.load(), 10000));
  ConnectionBound.ShortageHoldMs = hold;
  t.Stop();
  REQUIRE(t.Start(Record));
  CHECK(ConnectionBound.Bound() == ConnectionBound.Limit.load());  // a new start tries the full bound again
}

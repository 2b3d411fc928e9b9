#include <doctest.h>
#include "net_fixture.h"
#include "server/PellicotMainUnit.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>

namespace {
// What the request hook saw of the last request.
struct Seen {
  int Calls = 0;
  uint8_t Method = 0;
  std::string URI, Header, Body, Range, Long;
  int32_t ContentLength = -1, Written = 0;
} Last;
std::atomic<int> HeaderCalls{0};
std::atomic<int> Ended{0};
std::atomic<ULONGLONG> EndedAt{0};

void Record(THttpServerThread* Conn) {
  Last.Calls++;
  Last.Method = Conn->Method;
  Last.URI = Conn->URI;
  Last.Header = Conn->Header;
  Last.Body = Conn->Body;
  Last.ContentLength = Conn->ContentLength;
  Last.Written = Conn->Written;
  Last.Range = GetHeaderValue(Conn, "Range");
  Last.Long = GetHeaderValue(Conn, "x-long");
  Conn->Status = Status200;
  Conn->ResponseBody = "ok";
}

void CountHeader(THttpServerThread*) { HeaderCalls++; }

// Short time-outs on a connection the test controls.
void ShortTimeouts(THttpServerThread* Conn) {
  Conn->IdleTimeout = 1;
  Conn->TotalTimeout = 3;
}

void DropOthers(THttpServerThread* Conn) {
  if (Conn->Method != MethodGet && Conn->Method != MethodHead) Conn->State = 2;
}

void ToUploadFile(THttpServerThread* Conn) { Conn->UploadFileName = "upload_test.bin"; }

void NoteEnd(THttpServerThread* Conn) {
  if (Conn->Progress != 101) return;
  EndedAt = GetTickCount64();
  Ended++;
}

void LargeReply(THttpServerThread* Conn) {
  Conn->Status = Status200;
  Conn->ResponseBody.assign(200000, 'y');
  Conn->OnProgress = NoteEnd;
}

// The receive calls of the reception that take data, counted: one after
// every wake-up (a wait may peek, which does not count).
// ResetNext makes the next one fail as on a connection reset by the peer.
// Returned counts them once they are back: a receive that has begun may
// still take data that comes meanwhile.
std::atomic<int> Receives{0}, Returned{0};
std::atomic<bool> ResetNext{false};
int WSAAPI CountingReceive(SOCKET s, char* Buffer, int Length, int Flags) {
  if (!(Flags & MSG_PEEK)) Receives++;
  int n = SOCKET_ERROR;
  if (ResetNext.exchange(false)) WSASetLastError(WSAECONNRESET);
  else n = recv(s, Buffer, Length, Flags);
  if (!(Flags & MSG_PEEK)) Returned++;
  return n;
}
struct ReceiveSwap {
  ReceiveSwap() { ReceiveSocket = CountingReceive; }
  ~ReceiveSwap() { ReceiveSocket = recv; }
};

// The waits of the connections on their sockets, counted by what ended
// them, with the longest time one was given.
std::atomic<int> DataWakes{0}, TimedWakes{0}, StopWakes{0};
std::atomic<DWORD> LongestWait{0};
DWORD WINAPI CountingWait(DWORD Count, const HANDLE* Objects, BOOL All, DWORD Ms) {
  if (Ms > LongestWait) LongestWait = Ms;
  DWORD r = WaitForMultipleObjects(Count, Objects, All, Ms);
  // The socket's event comes after the stop's.
  if (Count == 2 && r == WAIT_OBJECT_0 + 1) DataWakes++;
  if (r == WAIT_OBJECT_0) StopWakes++;
  if (r == WAIT_TIMEOUT) TimedWakes++;
  return r;
}
struct WaitSwap {
  WaitSwap() {
    DataWakes = 0;
    TimedWakes = 0;
    StopWakes = 0;
    LongestWait = 0;
    WaitObjects = CountingWait;
  }
  ~WaitSwap() { WaitObjects = WaitForMultipleObjects; }
};

// Socket calls that fail, as they may on a real system.
int WSAAPI FailingSelect(SOCKET, WSAEVENT, long) {
  WSASetLastError(WSAENOBUFS);
  return SOCKET_ERROR;
}
int WSAAPI FailingMode(SOCKET s, long Command, u_long* Argument) {
  if (static_cast<u_long>(Command) != FIONBIO) return ioctlsocket(s, Command, Argument);
  WSASetLastError(WSAENOBUFS);
  return SOCKET_ERROR;
}
struct SocketCallSwap {
  SocketCallSwap(bool NoEvents, bool NoMode) {
    if (NoEvents) SelectSocketEvents = FailingSelect;
    if (NoMode) SetSocketMode = FailingMode;
  }
  ~SocketCallSwap() {
    SelectSocketEvents = WSAEventSelect;
    SetSocketMode = ioctlsocket;
  }
};

// Waits until the reception has made at least Count receive calls.
bool ReceivesReach(int Count, const std::atomic<int>& Counter = Receives) {
  for (int i = 0; i < 500 && Counter < Count; i++) Sleep(20);
  return Counter >= Count;
}

// Waits until at most Count connection objects are left.
bool LiveFallTo(int32_t Count, int Ms) {
  for (int i = 0; i < Ms / 20 && LiveConnections() > Count; i++) Sleep(20);
  return LiveConnections() <= Count;
}

// Stops the server while the connection on s waits for its header: the
// stop's own event ends the wait, so that it ends at once without a reply.
// Left waiting, it would be woken only through its socket's event by the
// abort that follows the stop's first wait for the connections. The
// caller's WaitSwap was in place before the connection began to wait.
void StopEndsWait(TestServer& t, SOCKET s) {
  StopWakes = DataWakes = 0;
  ULONGLONG t0 = GetTickCount64();
  t.Stop();
  CHECK(StopWakes.load() > 0);
  CHECK(DataWakes.load() == 0);
  CHECK(GetTickCount64() - t0 < 20000);
  bool closed = false;
  CHECK(ReceiveAll(s, 5000, &closed).empty());
  CHECK(closed);
}

const char* OkReply = "HTTP/1.0 200 Ok\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
}  // namespace

TEST_CASE("the request line and header lines") {
  TestServer t;
  REQUIRE(t.Start(Record));
  const std::string longValue(300, 'v');
  const struct {
    std::string request;
    uint8_t method;
    const char* uri;
    int32_t length;
    const char* range;
  } cases[] = {
      {"GET / HTTP/1.0\r\n\r\n", MethodGet, "/", 0, ""},
      {"get /x HTTP/1.0\r\n\r\n", MethodGet, "/x", 0, ""},
      {"HEAD /a HTTP/1.0\r\n\r\n", MethodHead, "/a", 0, ""},
      {"\r\n  Post /p HTTP/1.0\r\n\r\n", MethodPost, "/p", 0, ""},
      {"FOO /d HTTP/1.0\r\n\r\n", MethodOther, "/d", 0, ""},
      {"GET /a b http/1.0 HTTP/1.1\r\n\r\n", MethodGet, "/a b http/1.0", 0, ""},
      {"GET /c HTTP/1.0\r\nContent-Length: -5\r\n\r\n", MethodGet, "/c", 0, ""},
      {"GET /c HTTP/1.0\r\ncontent-length: 1x\r\n\r\n", MethodGet, "/c", 0, ""},
      {"GET /r HTTP/1.0\r\nrange:   bytes=1-2  \r\n\r\n", MethodGet, "/r", 0, "bytes=1-2"},
      {"GET /r HTTP/1.0\r\nRange:bytes=1-2\r\n\r\n", MethodGet, "/r", 0, ""},
      {"GET /r HTTP/1.0\r\nX-Range: bytes=1-2\r\n\r\n", MethodGet, "/r", 0, ""},
      {"GET /r HTTP/1.0\r\nHost: h\r\nRange: bytes=3-\r\nRange: bytes=4-\r\n\r\n", MethodGet,
       "/r", 0, "bytes=3-"},
  };
  for (const auto& c : cases) {
    CAPTURE(c.request);
    std::string reply = Exchange(t.Port(), c.request);
    CHECK(reply.rfind("HTTP/1.0 200 Ok\r\n", 0) == 0);
    CHECK(Last.Method == c.method);
    CHECK(Last.URI == c.uri);
    CHECK(Last.ContentLength == c.length);
    CHECK(Last.Range == c.range);
    CHECK(Last.Body.empty());
  }
  // A value is cut to 255 characters.
  Exchange(t.Port(), "GET / HTTP/1.0\r\nX-Long: " + longValue + "\r\n\r\n");
  CHECK(Last.Long == longValue.substr(0, 255));
  // The last header line without its line end, at the peer's half-close.
  Exchange(t.Port(), std::vector<std::string>{"GET / HTTP/1.0\r\nRange: bytes=9-"},
           ExchangeOptions{0, true});
  CHECK(Last.Range == "bytes=9-");
}

TEST_CASE("a request in several packets and a request body") {
  TestServer t;
  REQUIRE(t.Start(Record));
  Last = Seen();
  SUBCASE("pieces") {
    CHECK(Exchange(t.Port(), {"GE", "T /piece", "s HTTP/1.0\r\nHost: a\r\n\r", "\n"},
                   ExchangeOptions{100}) == OkReply);
    CHECK(Last.URI == "/pieces");
    CHECK(Last.Header == "GET /pieces HTTP/1.0\r\nHost: a");
  }
  SUBCASE("data that arrives during the wait ends it") {
    // Counted at the wait itself, so that a loaded machine cannot blur it:
    // the wait ends on the socket's event, not when its time is up.
    ReceiveSwap receives;
    WaitSwap waits;
    Receives = 0;
    Returned = 0;
    SOCKET s = ConnectLocal(t.Port());
    REQUIRE(SendAll(s, "GET /q HTTP/1.0\r\n"));
    // Two receives are back: the first line is in, and the socket was empty
    // before the reception waits.
    REQUIRE(ReceivesReach(2, Returned));
    REQUIRE(SendAll(s, "\r\n"));
    CHECK(ReceiveAll(s) == OkReply);
    closesocket(s);
    CHECK(DataWakes >= 1);
    CHECK(TimedWakes == 0);
  }
  SUBCASE("a body that arrives later") {
    CHECK(Exchange(t.Port(), {"GET /b HTTP/1.0\r\nContent-Length: 10\r\n\r\n", "01234", "56789"},
                   ExchangeOptions{100}) == OkReply);
    CHECK(Last.Body == "0123456789");
    CHECK(Last.ContentLength == 10);
  }
  SUBCASE("a body longer than its first part") {
    std::string body(5000, 'b');
    CHECK(Exchange(t.Port(), {"GET /b HTTP/1.0\r\nContent-Length: 5000\r\n\r\n" + body}) ==
          OkReply);
    CHECK(Last.Body == body);
  }
  SUBCASE("LF-only lines are answered at the peer's half-close") {
    CHECK(Exchange(t.Port(), {"GET /lf HTTP/1.0\nHost: a\n\n"}, ExchangeOptions{0, true}) ==
          OkReply);
    CHECK(Last.URI == "/lf");
    CHECK(Last.Header == "GET /lf HTTP/1.0\nHost: a\n\n");
  }
  SUBCASE("a header that the peer's half-close ends") {
    CHECK(Exchange(t.Port(), {"GET /h"}, ExchangeOptions{0, true}) == OkReply);
    CHECK(Last.URI == "/h");
  }
}

TEST_CASE("a connection that waits for its header") {
  TestServer t;
  REQUIRE(t.Start(Record));
  ReceiveSwap swap;
  WaitSwap waits;
  Last = Seen();
  Receives = 0;
  int32_t others = LiveConnections();
  SOCKET s = ConnectLocal(t.Port());
  REQUIRE(SendAll(s, "GET /wait HTTP/1.0\r\nHost: a"));
  REQUIRE(ReceivesReach(2));  // the half header is in, and nothing more waits

  SUBCASE("sleeps until data comes, and reads what comes") {
    int before = Receives;
    Sleep(2500);
    // A wake-up now and then would make a receive call after each.
    CHECK(Receives.load() == before);
    CHECK(TimedWakes.load() == 0);
    CHECK(DataWakes.load() == 0);
    CHECK(LongestWait.load() > 25000);  // its wait lasts until the 30 s idle time-out
    REQUIRE(SendAll(s, "\r\n\r\n"));
    CHECK(ReceiveAll(s) == OkReply);
    CHECK(Last.URI == "/wait");
  }
  SUBCASE("a reset by the peer ends it at once") {
    // The byte wakes the wait; the receive after it reports the reset.
    ResetNext = true;
    REQUIRE(SendAll(s, "x"));
    // Waiting on would end it at the 30 s idle time-out.
    CHECK(LiveFallTo(others, 10000));
    CHECK(Last.Calls == 0);
  }
  SUBCASE("a stop ends it") {
    StopEndsWait(t, s);
    CHECK(Last.Calls == 0);
  }
  if (s != INVALID_SOCKET) closesocket(s);
}

TEST_CASE("waits stay bounded when the socket's mode or events cannot be set") {
  const struct {
    const char* name;
    bool noEvents, noMode;
  } cases[] = {{"no events", true, false}, {"no non-blocking mode", false, true},
               {"neither", true, true}};
  for (const auto& c : cases) {
    CAPTURE(c.name);
    TestServer t;
    REQUIRE(t.Start(Record));
    ReceiveSwap receives;
    SocketCallSwap fail(c.noEvents, c.noMode);
    Last = Seen();
    CHECK(Exchange(t.Port(), {"GET /m HTTP/1.0\r\n", "\r\n"}, ExchangeOptions{100}) == OkReply);
    CHECK(Last.URI == "/m");
    // With neither, a receive time-out set at the start bounds the wait; the
    // 30 s test shows it.
    if (c.noEvents && c.noMode) continue;
    Receives = 0;
    WaitSwap waits;
    SOCKET s = ConnectLocal(t.Port());
    REQUIRE(SendAll(s, "GET /n HTTP/1.0\r\n"));
    REQUIRE(ReceivesReach(2));
    StopEndsWait(t, s);
    closesocket(s);
  }
}

TEST_CASE("the header limit of 4096 bytes") {
  TestServer t;
  REQUIRE(t.Start(Record, CountHeader));
  std::string head = "GET /big HTTP/1.0\r\nX-Fill: ";
  head += std::string(4096 - head.size(), 'f');
  REQUIRE(head.size() == 4096);
  HeaderCalls = 0;
  Last = Seen();

  SUBCASE("4096 bytes are waited for; one more drops the request") {
    SOCKET s = ConnectLocal(t.Port());
    REQUIRE(SendAll(s, head));
    bool closed = true;
    CHECK(ReceiveAll(s, 600, &closed).empty());
    CHECK_FALSE(closed);
    REQUIRE(SendAll(s, "f"));
    CHECK(ReceiveAll(s, 5000, &closed).empty());
    CHECK(closed);
    closesocket(s);
    CHECK(HeaderCalls == 0);
    CHECK(Last.Calls == 0);
  }
  SUBCASE("the blank line in the pass that goes above is still served") {
    CHECK(Exchange(t.Port(), {head, "\r\n\r\n"}, ExchangeOptions{300}) == OkReply);
    CHECK(Last.Header == head);
  }
}

TEST_CASE("requests that end without a reply") {
  TestServer t;
  REQUIRE(t.Start(Record, DropOthers));
  Last = Seen();
  SUBCASE("a hook drops a POST") {
    CHECK(Exchange(t.Port(), "POST /form HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc").empty());
  }
  SUBCASE("more than the default most request bytes") {
    std::string request = "GET / HTTP/1.0\r\nContent-Length: 9000000\r\n\r\n";
    request += std::string(4300000, 'm');
    ULONGLONG t0 = GetTickCount64();
    CHECK(Exchange(t.Port(), request).empty());
    CHECK(GetTickCount64() - t0 < 20000);  // dropped, not left to the 30 s idle time-out
  }
  CHECK(Last.Calls == 0);
}

TEST_CASE("request bytes held in memory are bounded") {
  SUBCASE("the program takes 64 KB of a request at most") {
    TestServer t;
    REQUIRE(t.Start(Record, HandleRequestHeader));
    Last = Seen();
    const std::string head = "GET /b HTTP/1.0\r\nContent-Length: ";
    std::string fits(60000, 'f'), over(70000, 'o');
    CHECK(Exchange(t.Port(), head + "60000\r\n\r\n" + fits) == OkReply);
    CHECK(Last.Body.empty());  // read and let go: nothing of the program uses it
    Last = Seen();
    CHECK(Exchange(t.Port(), head + "70000\r\n\r\n" + over).empty());
    CHECK(Last.Calls == 0);
  }
  SUBCASE("all receptions together hold at most 32 MB beyond their first buffers") {
    TestServer t;
    REQUIRE(t.Start(Record));
    // Twelve bodies just under the default limit of one connection, which
    // together would hold 45 MB.
    const int count = 12;
    const std::string body(3900000, 'h');
    std::vector<SOCKET> peers;
    int64_t most = 0;
    for (int i = 0; i < count; i++) {
      SOCKET s = ConnectLocal(t.Port());
      REQUIRE(s != INVALID_SOCKET);
      // A non-blocking send: a dropped request no longer reads.
      u_long nonBlocking = 1;
      ioctlsocket(s, FIONBIO, &nonBlocking);
      std::string request = "GET /h HTTP/1.0\r\nContent-Length: 4000000\r\n\r\n" + body;
      size_t sent = 0;
      for (int pass = 0; pass < 500 && sent < request.size(); pass++) {
        int n = send(s, request.data() + sent, static_cast<int>(request.size() - sent), 0);
        if (n > 0) sent += n;
        else if (WSAGetLastError() == WSAEWOULDBLOCK) Sleep(10);
        else break;
        most = std::max(most, HeldRequestBytes());
      }
      peers.push_back(s);
    }
    for (int i = 0; i < 50; i++) {
      most = std::max(most, HeldRequestBytes());
      Sleep(20);
    }
    CHECK(most > 16 * 1024 * 1024);  // the bodies did arrive
    CHECK(most <= 32 * 1024 * 1024);
    for (SOCKET s : peers) closesocket(s);
    for (int i = 0; i < 1000 && HeldRequestBytes() > 0; i++) Sleep(20);
    CHECK(HeldRequestBytes() == 0);  // every reception gave its bytes back
  }
}

TEST_CASE("short idle and total time-outs") {
  TestServer t;
  REQUIRE(t.Start(Record, ShortTimeouts));
  Last = Seen();
  const char* head = "GET /t HTTP/1.0\r\nContent-Length: 10\r\n\r\n";
  SUBCASE("idle: no body arrives") {
    ULONGLONG t0 = GetTickCount64();
    CHECK(Exchange(t.Port(), head).empty());
    ULONGLONG took = GetTickCount64() - t0;
    CHECK(took >= 900);
    CHECK(took < 2500);  // the total limit would end it at 3 s
  }
  SUBCASE("total: a byte now and then keeps the idle time-out away") {
    std::vector<std::string> pieces{head};
    for (int i = 0; i < 9; i++) pieces.push_back("x");
    ULONGLONG t0 = GetTickCount64();
    CHECK(Exchange(t.Port(), pieces, ExchangeOptions{500}).empty());
    ULONGLONG took = GetTickCount64() - t0;
    CHECK(took >= 2900);
    CHECK(took < 5000);  // without the total limit: 5.5 s
  }
  SUBCASE("the body in time") {
    CHECK(Exchange(t.Port(), {head, "0123456789"}, ExchangeOptions{500}) == OkReply);
    CHECK(Last.Body == "0123456789");
  }
  CHECK(Last.Calls == (Last.Body.empty() ? 0 : 1));
}

TEST_CASE("a body streamed into an upload file") {
  TestServer t;
  REQUIRE(t.Start(Record, ToUploadFile));
  std::string body;
  for (int i = 0; i < 40000; i++) body += static_cast<char>('a' + i % 26);
  CHECK(Exchange(t.Port(), {"POST /up HTTP/1.0\r\nContent-Length: 40000\r\n\r\n", body},
                 ExchangeOptions{50}) == OkReply);
  CHECK(Last.Body.empty());
  CHECK(Last.Written == 40000);
  std::ifstream f("upload_test.bin", std::ios::binary);
  std::stringstream got;
  got << f.rdbuf();
  f.close();
  CHECK(got.str() == body);
  DeleteFileA("upload_test.bin");
}

// The 30 s limits, measured once and side by side.
TEST_CASE("the 30 s idle time-out and the bounded closing drain") {
  TestServer idle, drain;
  REQUIRE(idle.Start(Record));
  REQUIRE(drain.Start(LargeReply));
  ReceiveSwap receives;
  Last = Seen();
  Ended = 0;
  ULONGLONG t0 = GetTickCount64();
  // LF-only lines never end the header: the request waits for more data.
  SOCKET a = ConnectLocal(idle.Port());
  REQUIRE(SendAll(a, "GET /lf HTTP/1.0\nHost: a\n\n"));
  // A peer that reads the whole reply but never closes.
  SOCKET b = ConnectLocal(drain.Port());
  REQUIRE(SendAll(b, "GET /large HTTP/1.0\r\n\r\n"));
  bool closed = false;
  std::string reply = ReceiveAll(b, 5000, &closed);
  CHECK(closed);  // the server's half-close
  CHECK(reply.size() > 200000);
  // A socket that stays blocking and has no events: its receive blocks.
  SOCKET c = INVALID_SOCKET;
  ULONGLONG t0c = 0;
  {
    SocketCallSwap fail(true, true);
    int before = Receives;
    c = ConnectLocal(idle.Port());
    t0c = GetTickCount64();
    REQUIRE(SendAll(c, "GET /blocked HTTP/1.0\r\n"));
    REQUIRE(ReceivesReach(before + 2));  // its second receive is waiting
  }

  CHECK(ReceiveAll(a, 45000, &closed).empty());
  CHECK(closed);
  ULONGLONG idleTook = GetTickCount64() - t0;
  CHECK(idleTook >= 29500);
  CHECK(idleTook < 40000);
  CHECK(ReceiveAll(c, 45000, &closed).empty());
  CHECK(closed);
  ULONGLONG blockedTook = GetTickCount64() - t0c;
  CHECK(blockedTook >= 29500);
  CHECK(blockedTook < 40000);
  CHECK(Last.Calls == 0);

  for (int i = 0; i < 300 && Ended == 0; i++) Sleep(50);
  REQUIRE(Ended == 1);
  ULONGLONG drainTook = EndedAt - t0;
  CHECK(drainTook >= 29500);
  CHECK(drainTook < 40000);
  closesocket(a);
  closesocket(b);
  closesocket(c);
}

#include <doctest.h>
#include "net_fixture.h"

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
std::atomic<int> Receives{0};
int WSAAPI CountingReceive(SOCKET s, char* Buffer, int Length, int Flags) {
  if (!(Flags & MSG_PEEK)) Receives++;
  return recv(s, Buffer, Length, Flags);
}
struct ReceiveSwap {
  ReceiveSwap() { ReceiveSocket = CountingReceive; }
  ~ReceiveSwap() { ReceiveSocket = recv; }
};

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
  SUBCASE("data that arrives during the wait is read at once") {
    // A fixed 50 ms sleep would make every exchange last 50 ms at least; the
    // fastest of several stays far below that even on a slow, busy machine.
    ULONGLONG fastest = ~0ULL;
    for (int i = 0; i < 20; i++) {
      ULONGLONG t0 = GetTickCount64();
      CHECK(Exchange(t.Port(), {"GET /q HTTP/1.0\r\n", "\r\n"}, ExchangeOptions{5}) == OkReply);
      fastest = std::min(fastest, GetTickCount64() - t0);
    }
    CHECK(fastest < 45);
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
  Last = Seen();
  Receives = 0;
  SOCKET s = ConnectLocal(t.Port());
  REQUIRE(SendAll(s, "GET /wait HTTP/1.0\r\nHost: a"));
  for (int i = 0; i < 250 && Receives < 2; i++) Sleep(20);
  REQUIRE(Receives >= 2);  // the half header is in, and nothing more waits

  SUBCASE("wakes a few times a second at most, and still reads what comes") {
    int before = Receives;
    ULONGLONG t0 = GetTickCount64();
    Sleep(2500);
    double seconds = (GetTickCount64() - t0) / 1000.0;
    // A wake-up every 50 ms would make 50 receive calls here.
    CHECK(Receives - before <= 2 * seconds + 2);
    REQUIRE(SendAll(s, "\r\n\r\n"));
    CHECK(ReceiveAll(s) == OkReply);
    CHECK(Last.URI == "/wait");
  }
  SUBCASE("a stop ends it") {
    ULONGLONG t0 = GetTickCount64();
    t.Stop();
    CHECK(GetTickCount64() - t0 < 5000);  // both waits of the stop would take 6 s
    bool closed = false;
    CHECK(ReceiveAll(s, 5000, &closed).empty());
    CHECK(closed);
    CHECK(Last.Calls == 0);
  }
  closesocket(s);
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

// The two 30 s limits, measured once and side by side.
TEST_CASE("the 30 s idle time-out and the bounded closing drain") {
  TestServer idle, drain;
  REQUIRE(idle.Start(Record));
  REQUIRE(drain.Start(LargeReply));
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

  CHECK(ReceiveAll(a, 45000, &closed).empty());
  CHECK(closed);
  ULONGLONG idleTook = GetTickCount64() - t0;
  CHECK(idleTook >= 29500);
  CHECK(idleTook < 40000);
  CHECK(Last.Calls == 0);

  for (int i = 0; i < 300 && Ended == 0; i++) Sleep(50);
  REQUIRE(Ended == 1);
  ULONGLONG drainTook = EndedAt - t0;
  CHECK(drainTook >= 29500);
  CHECK(drainTook < 40000);
  closesocket(a);
  closesocket(b);
}

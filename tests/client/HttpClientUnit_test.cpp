/*
 * Checks the threaded HTTP client end to end against local fake servers, plus its pure helpers
 * (URL splitting, request building, blank-line completion, name resolution) with input tables.
 * Each request test fills a THttpClientThread's fields, calls Start, polls IsDone with a bounded
 * WaitFor, then compares State, Header, Body, Socket and the raw requests the fake server
 * recorded. The process-wide settings these tests change are put back before the test ends, some
 * through scope guards so a failed REQUIRE cannot leave them changed: the run-queue limit, the
 * enabled flag, the client's tick clock and the cancel hook. Hooks counts callbacks on the request
 * threads and must be cleared by each test that reads it.
 */
#include <doctest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>
#include <thread>

#include "FakeHttpServer.h"
#include "client/HttpClientUnit.h"
#include "server/HttpServerUnit.h"
#include "skip.h"

namespace {
// Runs one request to URL and waits for its end.
std::unique_ptr<THttpClientThread> Fetch(const std::string& URL, int IdleTimeout = 5) {
  // Both time-outs are set only through these fields, and REQUIRE aborts the calling test if the
  // request does not end within 15 s.
  auto r = std::make_unique<THttpClientThread>();
  r->URL = URL;
  r->IdleTimeout = IdleTimeout;
  REQUIRE(r->Start());
  REQUIRE(WaitFor([&] { return r->IsDone(); }, 15000));
  return r;
}

// Starts with a space because it follows the request target in "GET <target>", and stops before
// the Host line because direct requests add one and proxied requests do not.
const char* const ExpectedLines =
    " HTTP/1.0\r\nAccept: */*\r\n"
    "User-Agent: Mozilla/4.0 (compatible; MSIE 5.5; Windows 98)\r\n"
    "Accept-Language: en\r\n";

// What the hooks saw, filled on the request thread.
struct HookLog {
  // The counters are atomic because the hooks bump them on the request thread while the test
  // thread polls them; the strings are read only after IsDone.
  std::atomic<int> Headers{0}, BodyStarts{0}, Dones{0};
  std::string HeaderAtHeader, BodyAtHeader, BodyAtBodyStart;
  // Hooks is one global shared by every test, so any test that counts hooks clears it first.
  void Clear() {
    Headers = BodyStarts = Dones = 0;
    HeaderAtHeader.clear();
    BodyAtHeader.clear();
    BodyAtBodyStart.clear();
  }
} Hooks;

// Copies Header and Body as they stand when the hook fires, so a test can check that the body is
// still empty at header time.
void OnHeaderHook(THttpClientThread* r) {
  ++Hooks.Headers;
  Hooks.HeaderAtHeader = r->Header;
  Hooks.BodyAtHeader = r->Body;
}
// Copies Body at body start; the answer-shape test expects at most its first 128 bytes here.
void OnBodyStartHook(THttpClientThread* r) {
  ++Hooks.BodyStarts;
  Hooks.BodyAtBodyStart = r->Body;
}
void OnDoneHook(THttpClientThread*) { ++Hooks.Dones; }
// Throws a standard allocation error to show that an exception from any hook ends only its own
// request.
void ThrowingHook(THttpClientThread*) { throw std::bad_alloc(); }
}  // namespace

// oldPort is the port passed in; a port part with no usable number must leave it untouched, e.g.
// "h.example:12x/p" with 81 keeps 81.
TEST_CASE("SplitURL: scheme, port and path") {
  struct Case {
    const char* url;
    uint16_t oldPort;
    const char *host, *path;
    uint16_t port;
  } cases[] = {
      {"www.host.example:8080/a/b?x=1&y=2", 80, "www.host.example", "/a/b?x=1&y=2", 8080},
      {"http://www.host.example", 80, "www.host.example", "/", 80},
      {"https://h.example/p", 80, "h.example", "/p", 80},
      {"h.example:8080", 80, "h.example", "/", 8080},
      {"h.example:abc/p", 80, "h.example", "/p", 80},  // no number: the old port stays
      {"h.example:12x/p", 81, "h.example", "/p", 81},
      {"h.example:/p", 81, "h.example", "/p", 81},
      {"abcdef://x/y", 80, "x", "/y", 80},             // "://" at character 7 is a scheme
      {"abcdefg://x/y", 80, "abcdefg", "//x/y", 80},   // at character 8 it is not
      {"abcdefgh://x/y", 80, "abcdefgh", "//x/y", 80},
      {"", 80, "", "/", 80},
  };
  for (const Case& c : cases) {
    CAPTURE(c.url);
    // Both outputs are preset to "old" so every row proves SplitURL overwrites them, even with an
    // empty URL.
    std::string host = "old", path = "old";
    uint16_t port = c.oldPort;
    SplitURL(c.url, host, port, path);
    CHECK(host == c.host);
    CHECK(path == c.path);
    CHECK(port == c.port);
  }
}

// Per the table, text not ending in LF gets two CR LFs, text ending in LF gets one, and only a
// trailing LF CR LF counts as finished: "a\n\n" still gains a CR LF.
TEST_CASE("EnsureBlankLine and BuildGetRequest") {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"", "\r\n\r\n"},
      {"GET / HTTP/1.0", "GET / HTTP/1.0\r\n\r\n"},
      {"GET / HTTP/1.0\r\n", "GET / HTTP/1.0\r\n\r\n"},
      {"GET / HTTP/1.0\r\n\r\n", "GET / HTTP/1.0\r\n\r\n"},
      {"\n", "\n\r\n"},
      {"a\n\n", "a\n\n\r\n"},  // shorter than 4
      {"ab\n\n", "ab\n\n\r\n"},
      {"ab\n\r\n", "ab\n\r\n"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.in);
    std::string t = c.in;
    EnsureBlankLine(t);
    CHECK(t == c.out);
  }

  // A "*" language becomes "en" and a "*" agent becomes the default agent string; an empty path
  // becomes "/".
  CHECK(BuildGetRequest("h", "/p", "*", "*", "en") ==
        std::string("GET /p") + ExpectedLines + "Host: h\r\n");
  CHECK(BuildGetRequest("", "", "", "", "") == "GET / HTTP/1.0\r\nAccept: */*\r\n");
  CHECK(BuildGetRequest("", "/", "text/html", "Agent/1", "*") ==
        "GET / HTTP/1.0\r\nAccept: text/html\r\nUser-Agent: Agent/1\r\nAccept-Language: en\r\n");
  // An empty agent omits the User-Agent line while the other lines remain.
  CHECK(BuildGetRequest("", "/", "*", "", "de") ==
        "GET / HTTP/1.0\r\nAccept: */*\r\nAccept-Language: de\r\n");
}

// The URL carries the server's port, yet the expected Host line names only 127.0.0.1.
TEST_CASE("a direct request sends the five lines and the empty line; the Host line has no port") {
  FakeHttpServer server(ReplyWith(HttpAnswer("hello")));
  REQUIRE(server.Listening());
  auto r = Fetch(server.HostPort() + "/a/b?x=1");
  CHECK(r->State == ClientDone);
  REQUIRE(server.RequestCount() == 1);
  CHECK(server.Requests()[0] == std::string("GET /a/b?x=1") + ExpectedLines + "Host: 127.0.0.1\r\n\r\n");
  CHECK(r->Header == "HTTP/1.0 200 OK\r\nContent-Type: text/plain");
  CHECK(r->Body == "hello");
  // Received counts every byte of the answer, status line and header included, not just the body.
  CHECK(r->Received == static_cast<int32_t>(HttpAnswer("hello").size()));
  // The request leaves Socket as INVALID_SOCKET once it ends.
  CHECK(r->Socket == INVALID_SOCKET);  // closed, and never closed again
}

TEST_CASE("a preset request gets one more CR LF; a proxy gets the full target and no Host line") {
  // A preset Request is sent in place of one built from the URL's path, with CR LF appended to
  // complete the blank line.
  SUBCASE("preset") {
    FakeHttpServer server(ReplyWith(HttpAnswer("x")));
    auto r = std::make_unique<THttpClientThread>();
    r->URL = server.HostPort() + "/ignored";
    r->Request = "GET /own HTTP/1.0\r\n";
    REQUIRE(r->Start());
    REQUIRE(WaitFor([&] { return r->IsDone(); }, 15000));
    CHECK(r->State == ClientDone);
    REQUIRE(server.RequestCount() == 1);
    CHECK(server.Requests()[0] == "GET /own HTTP/1.0\r\n\r\n");
  }
  SUBCASE("proxy") {
    FakeHttpServer proxy(ReplyWith(HttpAnswer("x")));
    auto r = std::make_unique<THttpClientThread>();
    // SetProxy splits the "host:port" text into ProxyHost and ProxyPort.
    r->SetProxy(proxy.HostPort());
    CHECK(r->ProxyHost == "127.0.0.1");
    CHECK(r->ProxyPort == proxy.Port());
    // Never resolved: only the proxy is connected.
    r->URL = "http://www.pellicot.example:8080/p?q";
    REQUIRE(r->Start());
    REQUIRE(WaitFor([&] { return r->IsDone(); }, 15000));
    CHECK(r->State == ClientDone);
    REQUIRE(proxy.RequestCount() == 1);
    // Through a proxy the request line carries the whole URL, scheme and port included, and the
    // headers end with the blank line and no Host line.
    CHECK(proxy.Requests()[0] ==
          std::string("GET http://www.pellicot.example:8080/p?q") + ExpectedLines + "\r\n");
  }
}

TEST_CASE("answer shapes: header, first 128 body bytes and the rest") {
  Hooks.Clear();
  std::string header = "HTTP/1.0 200 OK\r\nX-A: 1";
  auto run = [&](FakeHttpServer::Handler h) {
    FakeHttpServer server(h);
    auto r = std::make_unique<THttpClientThread>();
    r->URL = server.HostPort() + "/";
    r->IdleTimeout = 5;
    r->OnHeader = OnHeaderHook;
    r->OnBodyStart = OnBodyStartHook;
    REQUIRE(r->Start());
    REQUIRE(WaitFor([&] { return r->IsDone(); }, 15000));
    return r;
  };

  // An answer with no blank line is taken as all header; OnBodyStart still fires once.
  SUBCASE("no empty line: all of it is the header") {
    auto r = run(ReplyWith(header));
    CHECK(r->State == ClientDone);
    CHECK(r->Header == header);
    CHECK(r->Body.empty());
    CHECK(Hooks.Headers == 1);
    CHECK(Hooks.BodyStarts == 1);
  }
  SUBCASE("header and a long body in one piece") {
    // 300 bytes of a repeating alphabet, so a wrong 128-byte slice would not compare equal by
    // accident.
    std::string body(300, 'b');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    auto r = run(ReplyWith(header + "\r\n\r\n" + body));
    CHECK(r->State == ClientDone);
    CHECK(r->Header == header);
    CHECK(r->Body == body);
    CHECK(Hooks.HeaderAtHeader == header);
    CHECK(Hooks.BodyAtHeader.empty());
    // At body start only the first 128 body bytes are present in Body.
    CHECK(Hooks.BodyAtBodyStart == body.substr(0, 128));
  }
  // 50 bytes never reach 128, so Body gets them only when the server closes the connection 300 ms
  // later.
  SUBCASE("a short body reaches Body only at the close") {
    std::atomic<bool> closed{false};
    auto r = run([&](FakeConnection& c) {
      SendAll(c.Socket, header + "\r\n\r\n" + std::string(50, 's'));
      Sleep(300);
      closed = true;
    });
    CHECK(r->State == ClientDone);
    CHECK(r->Body == std::string(50, 's'));
    CHECK(Hooks.BodyStarts == 1);
    CHECK(Hooks.BodyAtBodyStart == std::string(50, 's'));
    // closed proves the request ended only after the server had finished its handler.
    CHECK(closed);
  }
  SUBCASE("a server that accepts and closes: failed") {
    // The handler returns without sending, so the connection closes with no answer at all.
    auto r = run([](FakeConnection&) {});
    CHECK(r->State == ClientFailed);
    CHECK(r->Header.empty());
    CHECK(Hooks.Headers == 0);
  }
  SUBCASE("a refused connection: failed, nothing received") {
    auto r = std::make_unique<THttpClientThread>();
    // A port that nothing listens on, so the connect is refused.
    r->URL = "127.0.0.1:" + std::to_string(UnusedPort()) + "/";
    REQUIRE(r->Start());
    REQUIRE(WaitFor([&] { return r->IsDone(); }, 15000));
    CHECK(r->State == ClientFailed);
  }
}

TEST_CASE("idle and total time-outs") {
  SUBCASE("idle: a silent server") {
    FakeHttpServer server(HoldUntilReleased());
    auto r = std::make_unique<THttpClientThread>();
    r->URL = server.HostPort() + "/";
    r->IdleTimeout = 1;
    // With a 1 s idle limit, the bounds allow 100 ms of timer slack below and about 5 s of machine
    // load above.
    int64_t t0 = NowMs();
    REQUIRE(r->Start());
    REQUIRE(WaitFor([&] { return r->IsDone(); }, 10000));
    int64_t took = NowMs() - t0;
    CHECK(r->State == ClientFailed);
    CHECK(took >= 900);
    CHECK(took < 6000);
  }
  SUBCASE("total: a server that sends a byte every 200 ms") {
    // The idle time-out is far beyond the total one, so a starved server
    // thread cannot end the request by looking idle; the server sends for
    // at least 20 s, so only the total time-out ends it before that.
    FakeHttpServer server([](FakeConnection& c) {
      // Up to 100 bytes at 200 ms apiece, so about 20 s unless the fake server is shutting down.
      for (int i = 0; i < 100 && !c.Server->Closing; ++i) {
        send(c.Socket, "x", 1, 0);
        Sleep(200);
      }
    });
    auto r = std::make_unique<THttpClientThread>();
    r->URL = server.HostPort() + "/";
    r->IdleTimeout = 60;
    // The check of at least 1900 ms shows the 2 s total limit, not the sends, ended the request.
    r->TotalTimeout = 2;
    int64_t t0 = NowMs();
    REQUIRE(r->Start());
    REQUIRE(WaitFor([&] { return r->IsDone(); }, 120000));
    int64_t took = NowMs() - t0;
    CHECK(r->State == ClientFailed);
    CHECK(took >= 1900);
    CHECK(took < 15000);
  }
  SUBCASE("neither: runs until cancelled") {
    FakeHttpServer server(HoldUntilReleased());
    auto r = std::make_unique<THttpClientThread>();
    r->URL = server.HostPort() + "/";
    // An IdleTimeout of 0 turns the idle limit off, so only the cancel can end this request.
    r->IdleTimeout = 0;
    REQUIRE(r->Start());
    REQUIRE(server.WaitForRequests(1, 15000));
    Sleep(1500);
    CHECK_FALSE(r->IsDone());
    CHECK(r->State == ClientRunning);
    // A request that was connected and then cancelled ends as ClientFailed, unlike a still-queued
    // one, which ends as ClientCancelled.
    r->Cancel(true, false);
    REQUIRE(WaitFor([&] { return r->IsDone(); }, 15000));
    CHECK(r->State == ClientFailed);
  }
}

TEST_CASE("an endless answer: MaxBytes, the total time-out and a cancel end the request at once") {
  const struct {
    const char* what;
    int32_t maxBytes, total;
  } cases[] = {{"MaxBytes", 200000, 0}, {"total time-out", 0, 1}, {"cancel", 0, 0}};
  for (const auto& c : cases) {
    CAPTURE(c.what);
    EndlessAnswer stream;
    // Mark is the byte count at which the stream records the time it passed, in PassedMark; with
    // MaxBytes the abort happens there.
    if (c.maxBytes > 0) stream.Mark = c.maxBytes;
    FakeHttpServer server(stream.Handler());
    auto r = std::make_unique<THttpClientThread>();
    r->URL = server.HostPort() + "/";
    r->IdleTimeout = 0;
    r->MaxBytes = c.maxBytes;
    r->TotalTimeout = c.total;
    int64_t t0 = NowMs();
    REQUIRE(r->Start());
    // The end counts from the abort, whenever a loaded machine lets it come.
    int64_t abortAt = t0 + c.total * 1000;
    // The total-time-out row counts from the start plus its seconds; the other rows wait for the
    // stream to pass its mark.
    if (c.total == 0) {
      REQUIRE(WaitFor([&] { return stream.PassedMark != 0; }, 15000));
      abortAt = stream.PassedMark;
      if (c.maxBytes == 0) {
        abortAt = NowMs();
        // The cancel row cancels only after the stream has passed the mark, so the data is flowing
        // when the cancel comes.
        r->Cancel(true, false);
      }
    }
    REQUIRE(WaitFor([&] { return r->IsDone(); }, 300000));
    // The end must come within 1.5 s of the abort, however long the wait before it was.
    CHECK(NowMs() - abortAt < 1500);
    CHECK(r->State == ClientFailed);
    CHECK(r->Socket == INVALID_SOCKET);
  }
}

// Tagged "machine" because the result depends on how this host's resolver answers.
TEST_CASE("a name that does not resolve is not connected to" * doctest::test_suite("machine")) {
  std::string name = UnresolvableName();
  if (name.empty()) {
    SkipCheck("this machine's resolver answers even names under .invalid");
    return;
  }
  // Address 0 would reach this machine, where the server listens on the port.
  FakeHttpServer server(ReplyWith(HttpAnswer("local")));
  REQUIRE(server.Listening());
  // ResolveHost gives 0 for a name it cannot resolve.
  CHECK(ResolveHost(name) == 0);
  auto r = Fetch(name + ":" + std::to_string(server.Port()) + "/");
  CHECK(r->State == ClientFailed);
  CHECK(r->Body.empty());
  CHECK(r->Socket == INVALID_SOCKET);
  // No request reached the local server, so the client did not connect to address 0.
  CHECK(server.RequestCount() == 0);
}

namespace {
// The fake clock starts well above zero and moves only when the test adds to it.
std::atomic<uint64_t> TestTick{1000000};
uint64_t TestClock() { return TestTick.load(); }
// Puts the test's clock in place of the client's for one scope.
struct TestClockInUse {
  // Keeps the clock that was in place and puts it back on scope exit, even when a REQUIRE ends the
  // test early.
  uint64_t (*Steady)() = ClientTickMs;
  TestClockInUse() { ClientTickMs = TestClock; }
  ~TestClockInUse() { ClientTickMs = Steady; }
};
}  // namespace

TEST_CASE("the time-outs follow the client's steady clock, not the time of day") {
  FakeHttpServer server(HoldUntilReleased());
  TestClockInUse clock;
  const struct {
    const char* name;
    int32_t idle, total;
  } cases[] = {{"idle", 1, 0}, {"total", 0, 1}};
  for (const auto& c : cases) {
    CAPTURE(c.name);
    auto r = std::make_unique<THttpClientThread>();
    r->URL = server.HostPort() + "/";
    r->IdleTimeout = c.idle;
    r->TotalTimeout = c.total;
    REQUIRE(r->Start());
    // Real time passes while the client's clock stands still.
    Sleep(2500);
    CHECK_FALSE(r->IsDone());
    // 1001 ms on the fake clock is just past the 1 s limit, so the request must now fail.
    TestTick += 1001;
    CHECK(WaitFor([&] { return r->IsDone(); }, 15000));
    CHECK(r->State == ClientFailed);
  }
}

TEST_CASE("a request cancelled while it waits in the run queue never connects, also when a place frees") {
  Hooks.Clear();
  FakeHttpServer server(ReplyWith(HttpAnswer("x")));
  std::vector<std::unique_ptr<THttpClientThread>> rs;
  struct Places {
    // Puts the limit back to 7 on every exit from the test, including an aborted REQUIRE.
    ~Places() { MaxRunningRequests = 7; }
  } places;
  MaxRunningRequests = 0;  // every request waits
  for (int i = 0; i < 20; ++i) {
    rs.push_back(std::make_unique<THttpClientThread>());
    rs.back()->URL = server.HostPort() + "/" + std::to_string(i);
    rs.back()->OnDone = OnDoneHook;
    REQUIRE(rs.back()->Start());
  }
  // A request waiting in the queue already reports ClientRunning, so this only shows every Start
  // has taken effect.
  REQUIRE(WaitFor([&] {
    return std::all_of(rs.begin(), rs.end(), [](auto& r) { return r->State == ClientRunning; });
  }, 15000));
  Sleep(100);  // all of them in the queue's pause
  for (auto& r : rs) r->Cancel(true, false);
  MaxRunningRequests = 7;  // the next pass finds a free place
  for (auto& r : rs) REQUIRE(WaitFor([&] { return r->IsDone(); }, 15000));
  // Each cancelled queued request ends as ClientCancelled, and OnDone still runs for all 20.
  for (auto& r : rs) CHECK(r->State == ClientCancelled);
  CHECK(Hooks.Dones == 20);
  Sleep(300);
  // The pause gives any request that wrongly connected after the limit rose time to reach the
  // server.
  CHECK(server.RequestCount() == 0);
}

TEST_CASE("run queue: seven at once, the eighth waits; a queued cancel keeps state 2") {
  Hooks.Clear();
  FakeHttpServer server(HoldUntilReleased());
  std::vector<std::unique_ptr<THttpClientThread>> rs;
  for (int i = 0; i < 8; ++i) {
    rs.push_back(std::make_unique<THttpClientThread>());
    rs.back()->URL = server.HostPort() + "/" + std::to_string(i);
    rs.back()->IdleTimeout = 0;
    rs.back()->OnDone = OnDoneHook;
    REQUIRE(rs.back()->Start());
  }
  // Seven requests reach the server and are held there; the eighth stays queued.
  REQUIRE(server.WaitForRequests(7, 15000));
  Sleep(500);
  CHECK(server.RequestCount() == 7);
  {
    // RunningList is read under its own lock because the request threads change it.
    EnterCriticalSection(&RunningList->Lock);
    CHECK(RunningList->Items.size() == 7);
    LeaveCriticalSection(&RunningList->Lock);
  }

  SUBCASE("one leaves, the eighth runs") {
    // Releases lets one held request get its answer, which frees a place for the queued request.
    server.Releases = 1;
    CHECK(server.WaitForRequests(8, 15000));
    CHECK(WaitFor([&] { return Hooks.Dones == 1; }, 15000));
  }
  SUBCASE("cancel on the queued one") {
    THttpClientThread* queued = nullptr;
    std::vector<std::string> targets;
    // Only the queued request's target "/i" is missing from what the server has seen, which picks
    // it out.
    for (const std::string& q : server.Requests()) targets.push_back(RequestTarget(q));
    for (int i = 0; i < 8; ++i)
      if (std::find(targets.begin(), targets.end(), "/" + std::to_string(i)) == targets.end())
        queued = rs[i].get();
    REQUIRE(queued != nullptr);
    CHECK(queued->State == ClientRunning);
    queued->Cancel(true, false);
    REQUIRE(WaitFor([&] { return queued->IsDone(); }, 10000));
    CHECK(queued->State == ClientCancelled);
    CHECK(Hooks.Dones == 1);  // OnDone is still called
    server.Releases = 7;
    Sleep(300);
    CHECK(server.RequestCount() == 7);  // it never connected
  }
  // Ends every request whichever subcase ran; in both, the total of OnDone calls reaches 8.
  for (auto& r : rs) r->Cancel(true, false);
  for (auto& r : rs) CHECK(WaitFor([&] { return r->IsDone(); }, 15000));
  CHECK(Hooks.Dones == 8);
}

TEST_CASE("Start is refused twice, after a cancel and while the client is disabled") {
  FakeHttpServer server(ReplyWith(HttpAnswer("x")));
  auto r = std::make_unique<THttpClientThread>();
  r->URL = server.HostPort() + "/";
  CHECK(r->Start());
  // A second Start on a running request is refused, and so is a Start once it has ended.
  CHECK_FALSE(r->Start());
  REQUIRE(WaitFor([&] { return r->IsDone(); }, 15000));
  CHECK_FALSE(r->Start());

  THttpClientThread cancelled;
  // A cancel on a request that never started sets ClientCancelled and marks it done at once.
  cancelled.Cancel(false, false);
  CHECK(cancelled.State == ClientCancelled);
  CHECK_FALSE(cancelled.Start());
  CHECK(cancelled.IsDone());

  // While ClientEnabled is false Start is refused and the request stays ClientNew.
  ClientEnabled = false;
  THttpClientThread disabled;
  CHECK_FALSE(disabled.Start());
  ClientEnabled = true;
  CHECK(disabled.State == ClientNew);
}

TEST_CASE("deleting a running request cancels it and drops OnDone; CancelAllRequests keeps it") {
  Hooks.Clear();
  FakeHttpServer server(HoldUntilReleased());
  // The server holds every request, so each ends only by its delete. A few
  // rounds, since the end that the delete wakes races with the delete.
  const int Rounds = 10;
  for (int round = 1; round <= Rounds; ++round) {
    // Created with new so the delete itself can be timed while the server still holds the request.
    auto r = new THttpClientThread;
    r->URL = server.HostPort() + "/";
    r->IdleTimeout = 0;
    r->OnDone = OnDoneHook;
    REQUIRE(r->Start());
    // Bounds for a loaded machine, where the suite's Wine server may stall all
    // its programs for seconds.
    REQUIRE(server.WaitForRequests(round, 60000));
    int64_t t0 = NowMs();
    delete r;
    CHECK(NowMs() - t0 < 20000);  // without the cancel it would wait for ever
  }
  // No deleted request called OnDone.
  CHECK(Hooks.Dones == 0);

  auto k = std::make_unique<THttpClientThread>();
  k->URL = server.HostPort() + "/";
  k->IdleTimeout = 0;
  k->OnDone = OnDoneHook;
  REQUIRE(k->Start());
  REQUIRE(server.WaitForRequests(Rounds + 1, 60000));
  // CancelAllRequests also turns ClientEnabled off; unlike a delete, it ends the request as
  // ClientFailed and still calls OnDone.
  CancelAllRequests();
  CHECK_FALSE(ClientEnabled);
  REQUIRE(WaitFor([&] { return k->IsDone(); }, 60000));
  CHECK(k->State == ClientFailed);
  CHECK(Hooks.Dones == 1);
  // Turns the client back on only if the socket layer is ready, which the final test expects.
  ClientEnabled = WinsockReady;
}

namespace {
// Holds the cancel, once it has woken the request thread, until that thread
// has ended: an OnDone still set by then has been called.
void LetWokenThreadEnd(THttpClientThread* Request) {
  WaitFor([&] { return Request->IsDone(); }, 60000);
}
// Installs the wait in CancelWokeThread for one scope and clears it afterwards.
struct WokenThreadEnds {
  WokenThreadEnds() { CancelWokeThread = LetWokenThreadEnd; }
  ~WokenThreadEnds() { CancelWokeThread = nullptr; }
};
}  // namespace

TEST_CASE("a delete drops OnDone before the request thread that it wakes can end") {
  Hooks.Clear();
  FakeHttpServer server(HoldUntilReleased());
  auto r = new THttpClientThread;
  r->URL = server.HostPort() + "/";
  r->IdleTimeout = 0;
  r->OnDone = OnDoneHook;
  REQUIRE(r->Start());
  REQUIRE(server.WaitForRequests(1, 60000));
  {
    WokenThreadEnds hold;
    // The hook holds the delete until the woken thread has ended, so a count of zero proves OnDone
    // was cleared before the wake.
    delete r;
  }
  CHECK(Hooks.Dones == 0);
}

namespace {
// Counts destructor runs, so each subcase can tell how many times its object was deleted.
std::atomic<int> Deletions{0};
struct CountedRequest : THttpClientThread {
  ~CountedRequest() override { ++Deletions; }
};
}  // namespace

TEST_CASE("Cancel with FreeWhenDone: exactly one side deletes the object") {
  FakeHttpServer server(HoldUntilReleased());
  SUBCASE("its thread still runs: the thread deletes it as it ends") {
    auto r = new CountedRequest;
    r->URL = server.HostPort() + "/";
    r->IdleTimeout = 0;
    REQUIRE(r->Start());
    REQUIRE(server.WaitForRequests(1, 15000));
    // Reset after Start, so only deletions caused by the cancel are counted.
    Deletions = 0;
    r->Cancel(true, true);
    // With the thread still running, the deletion comes later from that thread, hence the wait.
    CHECK(WaitFor([] { return Deletions == 1; }, 15000));
  }
  SUBCASE("its thread has ended, or it never ran: Cancel deletes it") {
    server.Releases = 1;
    auto ended = new CountedRequest;
    ended->URL = server.HostPort() + "/";
    REQUIRE(ended->Start());
    REQUIRE(WaitFor([&] { return ended->IsDone(); }, 15000));
    Deletions = 0;
    ended->Cancel(true, true);
    // The thread has already ended, so the cancel deletes the object before it returns.
    CHECK(Deletions == 1);
    (new CountedRequest)->Cancel(false, true);
    CHECK(Deletions == 2);
  }
}

TEST_CASE("the body file receives the whole body; a limit deletes it") {
  std::string body;
  for (int i = 0; i < 20000; ++i) body += static_cast<char>('0' + i % 10);
  char dir[MAX_PATH];
  GetTempPathA(MAX_PATH, dir);
  // The process id in the name keeps parallel runs from sharing a file.
  std::string file = std::string(dir) + "pellicot_client_body_" + std::to_string(GetCurrentProcessId());
  FakeHttpServer server(ReplyWith(HttpAnswer(body)));

  SUBCASE("whole body") {
    auto r = std::make_unique<THttpClientThread>();
    r->URL = server.HostPort() + "/";
    r->FileName = file;
    REQUIRE(r->Start());
    REQUIRE(WaitFor([&] { return r->IsDone(); }, 15000));
    CHECK(r->State == ClientDone);
    // With a FileName the body goes to the file only; Body stays empty and Written counts the
    // bytes.
    CHECK(r->Body.empty());
    CHECK(r->Written == static_cast<int32_t>(body.size()));
    std::ifstream in(file, std::ios::binary);
    std::stringstream got;
    got << in.rdbuf();
    CHECK(got.str() == body);
  }
  SUBCASE("MaxBytes exceeded after the file was opened") {
    auto r = std::make_unique<THttpClientThread>();
    r->URL = server.HostPort() + "/";
    r->FileName = file;
    // The limit falls inside the 20000-byte body, after writing has begun.
    r->MaxBytes = 12000;
    REQUIRE(r->Start());
    REQUIRE(WaitFor([&] { return r->IsDone(); }, 15000));
    CHECK(r->State == ClientFailed);
    CHECK(r->Written > 0);
    // The request fails and the partly written file is gone.
    CHECK(GetFileAttributesA(file.c_str()) == INVALID_FILE_ATTRIBUTES);
  }
  DeleteFileA(file.c_str());
}

TEST_CASE("a failed write to the body file fails the request") {
  // A pipe whose reading end closes as soon as the client has opened it:
  // every later write to it fails.
  std::string pipe = "\\\\.\\pipe\\pellicot_client_body_" + std::to_string(GetCurrentProcessId());
  // One inbound byte-mode instance, so the client's open pairs with the single ConnectNamedPipe
  // below.
  HANDLE p = CreateNamedPipeA(pipe.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 0, 0,
                              nullptr);
  REQUIRE(p != INVALID_HANDLE_VALUE);
  std::atomic<bool> readerGone{false};
  std::thread reader([&] {
    // Blocks until the client opens the pipe, then closes the server end so later writes fail.
    ConnectNamedPipe(p, nullptr);
    CloseHandle(p);
    readerGone = true;
  });
  // The first part opens the file, the rest arrives once the pipe is broken.
  FakeHttpServer server([&](FakeConnection& c) {
    // The 6000 body bytes in the first send make the client open the pipe and write to it.
    SendAll(c.Socket, HttpAnswer(std::string(6000, 'a')));
    WaitFor([&] { return readerGone.load(); }, 15000);
    SendAll(c.Socket, std::string(20000, 'b'));
  });
  auto r = std::make_unique<THttpClientThread>();
  r->URL = server.HostPort() + "/";
  r->IdleTimeout = 10;
  r->FileName = pipe;
  REQUIRE(r->Start());
  REQUIRE(WaitFor([&] { return r->IsDone(); }, 15000));
  // The client never opened it: let the reader go.
  if (!readerGone) CloseHandle(CreateFileA(pipe.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, 0));
  reader.join();
  CHECK(r->State == ClientFailed);
  // 6000 plus 20000 body bytes were sent, so any lower count shows the writes stopped after the
  // break.
  CHECK(r->Written < 26000);
}

TEST_CASE("an exception in a hook fails only its request") {
  FakeHttpServer server(ReplyWith(HttpAnswer("hello")));
  REQUIRE(server.Listening());
  const struct {
    // A pointer to a hook member, so one loop can set each hook in turn.
    TClientHook THttpClientThread::*hook;
    uint8_t state;
  } cases[] = {{&THttpClientThread::OnHeader, ClientFailed},
               {&THttpClientThread::OnBodyStart, ClientFailed},
               {&THttpClientThread::OnDone, ClientDone}};
  for (const auto& c : cases) {
    auto r = std::make_unique<THttpClientThread>();
    r->URL = server.HostPort() + "/";
    r->IdleTimeout = 5;
    r.get()->*c.hook = ThrowingHook;
    REQUIRE(r->Start());
    REQUIRE(WaitFor([&] { return r->IsDone(); }, 15000));
    CHECK(r->State == c.state);
    // HttpLock and the run list are free again: the next request runs.
    Hooks.Clear();
    auto next = std::make_unique<THttpClientThread>();
    next->URL = server.HostPort() + "/";
    next->OnDone = OnDoneHook;
    REQUIRE(next->Start());
    REQUIRE(WaitFor([&] { return next->IsDone(); }, 15000));
    CHECK(next->State == ClientDone);
    CHECK(next->Body == "hello");
    CHECK(Hooks.Dones == 1);
  }
}

TEST_CASE("ResolveHost takes a dotted address as it is") {
  // A dotted address is turned into a number without any name lookup, which matches StrToIPv4.
  CHECK(ResolveHost("127.0.0.1") == StrToIPv4("127.0.0.1"));
  CHECK(ResolveHost("10.1.2.3") == StrToIPv4("10.1.2.3"));
  // Checks that every earlier test left the socket layer ready and the client enabled.
  CHECK(WinsockReady);
  CHECK(ClientEnabled);
}

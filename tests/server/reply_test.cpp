/*
 * Runs a test server whose request hook, PrepareHook, hands each connection to the std::function
 * Prepare that the current case has installed, so every case fills in the connection's reply
 * fields itself and then compares the raw bytes that Exchange returns. Header hooks edit, empty or
 * abort the header, or count how often it is built. Progress hooks append each Progress value to
 * ProgressSeen under ProgressLock, because the server calls them on its own thread while
 * WaitForEnd polls from the test thread. Files are written with WriteFile and attached with
 * OpenForReply. Every test sets Prepare back to null before it ends, so a later server never calls
 * a lambda whose captures are gone.
 */
#include <doctest.h>
#include "net_fixture.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>

namespace {
// Each test prepares the reply in its own way.
std::function<void(THttpServerThread*)> Prepare;
// Atomic because CountHeaderHook runs on the server's connection thread while the test thread
// resets and reads the count.
std::atomic<int> HeaderHookCalls{0};
std::mutex ProgressLock;
// Guarded by ProgressLock: RecordProgress appends on the server's thread, and WaitForEnd reads on
// the test thread.
std::vector<int32_t> ProgressSeen;

// With Prepare null the connection keeps whatever the server set, which the "nothing prepared"
// case expects to be a 200 with a one-blank body.
void PrepareHook(THttpServerThread* Conn) {
  if (Prepare) Prepare(Conn);
}

void CountHeaderHook(THttpServerThread*) { HeaderHookCalls++; }
// Emptying the header and setting Abort both leave the client with an empty reply, as the HEAD
// test checks.
void EmptyHeaderHook(THttpServerThread* Conn) { Conn->ResponseHeader.clear(); }
void AbortHeaderHook(THttpServerThread* Conn) { Conn->Abort = true; }
// The text ends without a line end; the expected reply shows that the server appends "\r\n" and
// the blank line itself.
void EditHeaderHook(THttpServerThread* Conn) { Conn->ResponseHeader = "HTTP/1.0 200 Ok\r\nX: y"; }

void RecordProgress(THttpServerThread* Conn) {
  std::lock_guard<std::mutex> hold(ProgressLock);
  ProgressSeen.push_back(Conn->Progress);
}
// Every report is recorded first, then Abort is set for any value other than 101. The first report
// therefore already stops the body, while 101 is what the tests expect as the final report.
void AbortAtProgress(THttpServerThread* Conn) {
  RecordProgress(Conn);
  if (Conn->Progress != 101) Conn->Abort = true;
}

// Polls every 20 ms for up to Ms milliseconds and returns early once the last recorded value is
// 101. For example, Ms = 10000 allows at most 500 polls. The list is copied out under the lock, so
// the caller gets a stable snapshot.
std::vector<int32_t> WaitForEnd(int Ms) {
  for (int t = 0; t < Ms; t += 20) {
    {
      std::lock_guard<std::mutex> hold(ProgressLock);
      if (!ProgressSeen.empty() && ProgressSeen.back() == 101) return ProgressSeen;
    }
    Sleep(20);
  }
  std::lock_guard<std::mutex> hold(ProgressLock);
  return ProgressSeen;
}

// For i = 0, 1 and 2 this gives 'A', 'H' and 'O'. Without the i / 251 term the bytes would repeat
// every 26 positions, and a body shifted by 26 bytes would still compare equal.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('A' + (i * 7 + i / 251) % 26);
  return s;
}

void WriteFile(const char* Name, const std::string& Data) {
  // Binary mode keeps the bytes untranslated. The stream is a temporary that closes at the end of
  // the statement, so the file is complete before any request opens it.
  std::ofstream(Name, std::ios::binary) << Data;
}

// What a resolved file leaves in the connection.
void OpenForReply(THttpServerThread* Conn, const char* Name, int32_t Offset, int32_t Length) {
  // Length goes into both SendLength and ResponseLength: Content-Length follows ResponseLength, as
  // the case with a file shorter than Length shows.
  Conn->FileHandle = CreateFileA(Name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  Conn->SendOffset = Offset;
  Conn->SendLength = Length;
  Conn->ResponseLength = Length;
}

// The search resumes one past each hit, so overlapping occurrences count: "aa" is found twice in
// "aaa".
size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) n++;
  return n;
}

// Expected only where ServerName is set; the HEAD test leaves it unset and expects no Server line.
const char* Server = "Server: brenvik/1.1 (Win32)\r\n";
const char* Close = "Connection: close\r\n\r\n";
}  // namespace

TEST_CASE("the exact reply of each status") {
  TestServer t;
  t.Server.ServerName = "brenvik/1.1 (Win32)";
  REQUIRE(t.Start(PrepareHook));
  const std::string s = Server, c = Close;
  const std::string modified = "Sun, 06 Nov 1994 08:49:37 GMT";
  // Filled in by the file case's prepare lambda while its request runs, which is before that
  // case's expected text is built below.
  std::string date;  // the Date line's text, from the connection's start time
  const struct {
    const char* name;
    std::function<void(THttpServerThread*)> prepare;
    std::string reply;  // "%D" stands for the Date value
  } cases[] = {
      {"listing", [](THttpServerThread* k) { k->Status = Status200;
         k->ContentType = "text/html"; k->ResponseBody = "<html>abc</html>"; },
       "HTTP/1.0 200 Ok\r\n" + s + "Content-Type: text/html\r\nContent-Length: 16\r\n" + c +
           "<html>abc</html>"},
      {"nothing prepared", nullptr, "HTTP/1.0 200 Ok\r\n" + s + c + " "},
      {"one-byte body", [](THttpServerThread* k) { k->Status = Status200; k->ResponseBody = "x"; },
       "HTTP/1.0 200 Ok\r\n" + s + c + "x"},
      {"file with date and ranges", [&](THttpServerThread* k) { k->Status = Status200;
         k->AcceptRanges = true; k->LastModified = modified; k->ContentType = "text/plain";
         k->ResponseBody = "ab"; date = HttpDate(k->StartTime); },
       "HTTP/1.0 200 Ok\r\n" + s + "Accept-Ranges: bytes\r\nDate: %D\r\nLast-Modified: " + modified +
           "\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n" + c + "ab"},
      {"206", [](THttpServerThread* k) { k->Status = Status206; k->ResponseBody = "bc";
         k->ContentRange = "1-2/10"; k->NoCache = true; },
       "HTTP/1.0 206 Partial Content\r\n" + s + "Content-Length: 2\r\n"
           "Content-Range: bytes 1-2/10\r\nCache-Control: no-cache\r\n" + c + "bc"},
      {"304", [&](THttpServerThread* k) { k->Status = Status304; k->LastModified = modified;
         k->ResponseLength = 100; k->AcceptRanges = true; },
       "HTTP/1.0 304 Not modified\r\n" + s + "Accept-Ranges: bytes\r\n" + c + " "},
      {"400", [](THttpServerThread* k) { k->Status = Status400; },
       "HTTP/1.0 400 Bad Request\r\n" + s + "Content-Type: text/plain\r\n" + c + "Invalid Request"},
      {"401", [](THttpServerThread* k) { k->Status = Status401; k->AuthRealm = "2"; },
       "HTTP/1.0 401 Authorization Required\r\n" + s + "WWW-Authenticate: Basic realm=\"2\"\r\n"
           "Content-Type: text/plain\r\nCache-Control: no-cache\r\n" + c + "Authorization required"},
      {"403", [](THttpServerThread* k) { k->Status = Status403; },
       "HTTP/1.0 403 Forbidden\r\n" + s + "Content-Type: text/plain\r\n" + c + "Forbidden"},
      {"404", [](THttpServerThread* k) { k->Status = Status404; },
       "HTTP/1.0 404 Not found\r\n" + s + "Content-Type: text/plain\r\n" + c + "File not found"},
      {"404 with its own page", [](THttpServerThread* k) { k->Status = Status404;
         k->ContentType = "text/html"; k->ResponseBody = "<p>no</p>"; },
       "HTTP/1.0 404 Not found\r\n" + s + "Content-Type: text/html\r\n" + c + "<p>no</p>"},
  };
  // All cases go through one running server, one request after another, with Prepare switched
  // before each request.
  for (const auto& k : cases) {
    CAPTURE(k.name);
    Prepare = k.prepare;
    std::string reply = Exchange(t.Port(), "GET / HTTP/1.0\r\n\r\n");
    std::string expected = k.reply;
    // Only the first "%D" is replaced; every case has at most one.
    size_t d = expected.find("%D");
    if (d != std::string::npos) expected.replace(d, 2, date);
    CHECK(reply == expected);
  }
  Prepare = nullptr;
}

TEST_CASE("HEAD replies and the response header hook") {
  TestServer t;
  REQUIRE(t.Start(PrepareHook));
  WriteFile("reply_head.bin", Pattern(100000));
  // Content-Length comes from ResponseLength (100000), yet the body is the single blank byte, so
  // the file's data never goes out.
  SUBCASE("HEAD of a file: its length, one blank byte, the file unread") {
    Prepare = [](THttpServerThread* k) {
      k->Status = Status200;
      OpenForReply(k, "reply_head.bin", 0, 100000);
    };
    CHECK(Exchange(t.Port(), "HEAD /f HTTP/1.0\r\n\r\n") ==
          "HTTP/1.0 200 Ok\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n ");
  }
  SUBCASE("HEAD of an error") {
    Prepare = [](THttpServerThread* k) { k->Status = Status404; };
    CHECK(Exchange(t.Port(), "HEAD /f HTTP/1.0\r\n\r\n") ==
          "HTTP/1.0 404 Not found\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n ");
  }
  SUBCASE("the hook empties the header or aborts: nothing is sent") {
    // A function pointer, copied by value into the lambda, so the capture stays valid for the
    // whole exchange.
    for (TConnectionHook hook : {EmptyHeaderHook, AbortHeaderHook}) {
      Prepare = [hook](THttpServerThread* k) { k->OnResponseHeader = hook; k->ResponseBody = "b"; };
      CHECK(Exchange(t.Port(), "GET / HTTP/1.0\r\n\r\n").empty());
    }
  }
  SUBCASE("an edited header gets its line end and the blank line") {
    Prepare = [](THttpServerThread* k) { k->OnResponseHeader = EditHeaderHook; k->ResponseBody = "b"; };
    CHECK(Exchange(t.Port(), "GET / HTTP/1.0\r\n\r\n") == "HTTP/1.0 200 Ok\r\nX: y\r\n\r\nb");
  }
  Prepare = nullptr;
  DeleteFileA("reply_head.bin");
}

// The cases are a whole large file, a 206 slice starting at offset 1000, and a length of exactly
// 32768.
TEST_CASE("a file over 32768 bytes goes out in chunks after one header") {
  TestServer t;
  REQUIRE(t.Start(PrepareHook));
  const std::string data = Pattern(100000);
  WriteFile("reply_large.bin", data);
  const struct {
    uint8_t status;
    int32_t offset, length;
  } cases[] = {{Status200, 0, 100000}, {Status206, 1000, 70000}, {Status200, 0, 32768}};
  for (const auto& k : cases) {
    CAPTURE(k.length);
    // Reset for each case so the check below counts the header builds of this one reply only.
    HeaderHookCalls = 0;
    Prepare = [&k](THttpServerThread* c) {
      c->Status = k.status;
      c->OnResponseHeader = CountHeaderHook;
      OpenForReply(c, "reply_large.bin", k.offset, k.length);
    };
    std::string header, body;
    SplitReply(Exchange(t.Port(), "GET /large HTTP/1.0\r\n\r\n"), header, body);
    CHECK(header.find("Content-Length: " + std::to_string(k.length) + "\r\n") != std::string::npos);
    CHECK(body == data.substr(k.offset, k.length));
    // A reply sent in several chunks must still carry exactly one status line, and the hook must
    // run once.
    CHECK(Count(header + body, "HTTP/1.0 ") == 1);
    CHECK(HeaderHookCalls == 1);
  }
  // The file has 100000 bytes but 150000 are announced: the header keeps 150000 and the body is
  // what could be read.
  SUBCASE("a file that ends early ends the reply with what was read") {
    Prepare = [](THttpServerThread* c) {
      c->Status = Status200;
      OpenForReply(c, "reply_large.bin", 0, 150000);
    };
    std::string header, body;
    SplitReply(Exchange(t.Port(), "GET /large HTTP/1.0\r\n\r\n"), header, body);
    CHECK(header.find("Content-Length: 150000\r\n") != std::string::npos);
    CHECK(body == data);
  }
  SUBCASE("a file that cannot be positioned sends nothing of it") {
    Prepare = [](THttpServerThread* c) {
      c->Status = Status200;
      OpenForReply(c, "reply_large.bin", 10, 5);
      CloseHandle(c->FileHandle);
      // Once the real handle is closed, a value that is no file handle stands in, so positioning
      // at offset 10 fails.
      c->FileHandle = reinterpret_cast<HANDLE>(0x1234);  // not a file
    };
    std::string header, body;
    SplitReply(Exchange(t.Port(), "GET /large HTTP/1.0\r\n\r\n"), header, body);
    CHECK(header.rfind("HTTP/1.0 200 Ok\r\n", 0) == 0);
    // The body falls back to the single blank byte that an empty reply also carries.
    CHECK(body == " ");
  }
  Prepare = nullptr;
  DeleteFileA("reply_large.bin");
}

TEST_CASE("paced sending and progress") {
  TestServer t;
  REQUIRE(t.Start(PrepareHook));
  const std::string data = Pattern(16384);
  WriteFile("reply_paced.bin", data);
  {
    std::lock_guard<std::mutex> hold(ProgressLock);
    ProgressSeen.clear();
  }
  SUBCASE("16 KB at SpeedLimit 3 take about 2 s; progress ends with 101") {
    Prepare = [](THttpServerThread* c) {
      c->Status = Status200;
      c->SpeedLimit = 3;
      c->OnProgress = RecordProgress;
      OpenForReply(c, "reply_paced.bin", 0, 16384);
    };
    ULONGLONG t0 = GetTickCount64();
    std::string header, body;
    SplitReply(Exchange(t.Port(), "GET /paced HTTP/1.0\r\n\r\n"), header, body);
    ULONGLONG took = GetTickCount64() - t0;
    CHECK(body == data);
    CHECK(took >= 1500);
    // The lower bound of 1500 ms shows the pacing is applied; the upper bound tells SpeedLimit 3
    // apart from the slower pace.
    CHECK(took < 8000);  // the pace of SpeedLimit 1 would take 16 s
    std::vector<int32_t> seen = WaitForEnd(10000);
    REQUIRE(!seen.empty());
    CHECK(seen.back() == 101);
    // 101 must come exactly once and last, and every earlier report must be a percentage from 0 to
    // 100.
    CHECK(std::count(seen.begin(), seen.end(), 101) == 1);
    for (size_t i = 0; i + 1 < seen.size(); i++) {
      CHECK(seen[i] >= 0);
      CHECK(seen[i] <= 100);
    }
  }
  SUBCASE("SpeedLimit 2 is about half as fast") {
    Prepare = [](THttpServerThread* c) {
      c->Status = Status200;
      c->SpeedLimit = 2;
      // An in-memory body of 8192 bytes, so pacing also applies when no file is attached.
      c->ResponseBody.assign(8192, 'p');
    };
    ULONGLONG t0 = GetTickCount64();
    std::string reply = Exchange(t.Port(), "GET /paced HTTP/1.0\r\n\r\n");
    ULONGLONG took = GetTickCount64() - t0;
    CHECK(reply.size() > 8192);
    CHECK(took >= 1500);  // the pace of SpeedLimit 3 takes 1 s
    CHECK(took < 6000);   // the pace of SpeedLimit 1 would take 8 s
  }
  // Without a file the first report is 99. AbortAtProgress aborts at that report, so less than the
  // 65536-byte body arrives, and a final 101 is still reported.
  SUBCASE("a reply without a file reports 99; an abort at a report stops the body") {
    Prepare = [](THttpServerThread* c) {
      c->Status = Status200;
      c->SpeedLimit = 3;
      c->OnProgress = AbortAtProgress;
      c->ResponseBody.assign(65536, 'a');
    };
    ULONGLONG t0 = GetTickCount64();
    std::string header, body;
    SplitReply(Exchange(t.Port(), "GET /abort HTTP/1.0\r\n\r\n"), header, body);
    CHECK(GetTickCount64() - t0 < 6000);  // the whole body would take 8 s
    CHECK(body.size() < 65536);
    std::vector<int32_t> seen = WaitForEnd(10000);
    REQUIRE(seen.size() >= 2);
    CHECK(seen.front() == 99);
    CHECK(seen.back() == 101);
  }
  Prepare = nullptr;
  DeleteFileA("reply_paced.bin");
}

TEST_CASE("date and time texts") {
  SYSTEMTIME t{};
  // The year 5 must come out padded to four digits, and the unset time fields print as zeros.
  t.wYear = 5;
  t.wMonth = 3;
  t.wDay = 7;
  CHECK(DateText(t) == "0005-03-07");
  CHECK(TimeText(t) == "00:00:00");
  t.wYear = 1000;
  t.wHour = 9;
  t.wMinute = 5;
  t.wSecond = 1;
  CHECK(DateTimeText(t) == "1000-03-07 09:05:01");

  SYSTEMTIME d{};
  d.wYear = 1994;
  d.wMonth = 11;
  d.wDayOfWeek = 0;
  d.wDay = 6;
  d.wHour = 8;
  d.wMinute = 49;
  d.wSecond = 37;
  CHECK(HttpDate(d) == "Sun, 06 Nov 1994 08:49:37 GMT");
  CHECK(HttpDateCached(d) == "Sun, 06 Nov 1994 08:49:37 GMT");
  // An out-of-range weekday and month give empty names, which leaves the leading comma and a
  // double blank in the text.
  d.wDayOfWeek = 7;
  d.wMonth = 13;
  CHECK(HttpDate(d) == ", 06  1994 08:49:37 GMT");

  // The cache is renewed for the same day number of the next month.
  SYSTEMTIME a{};
  a.wYear = 2026;
  a.wMonth = 1;
  a.wDay = 5;
  a.wDayOfWeek = 1;
  a.wHour = 12;
  CHECK(HttpDateCached(a) == "Mon, 05 Jan 2026 12:00:00 GMT");
  a.wSecond = 9;
  CHECK(HttpDateCached(a) == "Mon, 05 Jan 2026 12:00:09 GMT");
  a.wMonth = 2;
  a.wDayOfWeek = 4;
  CHECK(HttpDateCached(a) == "Thu, 05 Feb 2026 12:00:09 GMT");
}

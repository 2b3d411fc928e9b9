#include <doctest.h>
#include "net_fixture.h"

#include <iphlpapi.h>

#include <algorithm>
#include <atomic>
#include <vector>

namespace {
std::atomic<int> Ended{0};
std::atomic<ULONGLONG> EndedAt{0};

void NoteEnd(THttpServerThread* Conn) {
  if (Conn->Progress != 101) return;
  EndedAt = GetTickCount64();
  Ended++;
}

// The sends of the connections: when bytes last went out, how many, and
// how often the socket took none.
std::atomic<ULONGLONG> LastSent{0}, FirstRefused{0};
std::atomic<int64_t> BytesSent{0};
std::atomic<int> Refused{0};
int WSAAPI NotingSend(SOCKET s, const char* Data, int Length, int Flags) {
  int n = send(s, Data, Length, Flags);
  if (n > 0) {
    LastSent = GetTickCount64();
    BytesSent += n;
  }
  if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK) {
    Refused++;
    ULONGLONG none = 0;
    FirstRefused.compare_exchange_strong(none, GetTickCount64());
    WSASetLastError(WSAEWOULDBLOCK);
  }
  return n;
}
// The waits of the connections on their sockets: how many ended by their
// time, not by an event.
std::atomic<int> TimedWakes{0};
DWORD WINAPI CountingWait(DWORD Count, const HANDLE* Objects, BOOL All, DWORD Ms) {
  DWORD r = WaitForMultipleObjects(Count, Objects, All, Ms);
  if (r == WAIT_TIMEOUT) TimedWakes++;
  return r;
}
struct SendSwap {
  SendSwap() {
    LastSent = 0;
    FirstRefused = 0;
    BytesSent = 0;
    Refused = 0;
    Ended = 0;
    TimedWakes = 0;
    SendSocket = NotingSend;
    WaitObjects = CountingWait;
  }
  ~SendSwap() {
    SendSocket = send;
    WaitObjects = WaitForMultipleObjects;
  }
};

// What the next reply is: its size, its speed limit, and a short idle
// time-out that a test can wait for, yet long beside the stalls of a loaded
// machine.
const int32_t ReplyIdleTimeout = 5;
size_t ReplySize = 0;
uint8_t ReplyLimit = 0;
void Reply(THttpServerThread* Conn) {
  Conn->IdleTimeout = ReplyIdleTimeout;
  Conn->Status = Status200;
  Conn->SpeedLimit = ReplyLimit;
  Conn->ResponseBody.assign(ReplySize, 'x');
  Conn->OnProgress = NoteEnd;
}

// Whether the system's table of TCP connections has no entry of the
// server's end of the connection from ClientPort, within Ms.
bool ServerEndGone(uint16_t ServerPort, uint16_t ClientPort, int Ms) {
  typedef DWORD(WINAPI * TableCall)(PMIB_TCPTABLE, PULONG, BOOL);
  HMODULE lib = LoadLibraryA("iphlpapi.dll");
  REQUIRE(lib);
  // Through a pointer of no type: a cast from FARPROC warns.
  TableCall table =
      reinterpret_cast<TableCall>(reinterpret_cast<void*>(GetProcAddress(lib, "GetTcpTable")));
  REQUIRE(bool(table));
  for (int t = 0;; t += 100) {
    ULONG size = 0;
    table(nullptr, &size, FALSE);
    std::vector<char> buf(size + 4096);
    size = static_cast<ULONG>(buf.size());
    PMIB_TCPTABLE rows = reinterpret_cast<PMIB_TCPTABLE>(buf.data());
    REQUIRE(table(rows, &size, FALSE) == NO_ERROR);
    bool found = false;
    for (DWORD i = 0; i < rows->dwNumEntries; i++) {
      const MIB_TCPROW& r = rows->table[i];
      if (ntohs(static_cast<u_short>(r.dwLocalPort)) == ServerPort &&
          ntohs(static_cast<u_short>(r.dwRemotePort)) == ClientPort)
        found = true;
    }
    if (!found) return true;
    if (t >= Ms) return false;
    Sleep(100);
  }
}

}  // namespace

TEST_CASE("a reply that the peer stops reading ends after the idle time-out") {
  SendSwap sends;
  ReplySize = 32 * 1024 * 1024;
  ReplyLimit = 0;
  TestServer t;
  REQUIRE(t.Start(Reply));
  SOCKET s = ConnectSmallWindow(t.Port());
  REQUIRE(s != INVALID_SOCKET);
  REQUIRE(SendAll(s, "GET /big HTTP/1.0\r\n\r\n"));
  char buf[4096];
  REQUIRE(recv(s, buf, sizeof buf, 0) > 0);  // the reply is under way; then nothing is read

  REQUIRE(WaitFor(Ended, 1, 60000));
  CHECK(Refused > 0);
  // The waiting send slept until its time-out: no look by the clock in
  // between. Each time-out ends one wait; a last try then may find that
  // the socket takes a few bytes after all, and wait again.
  CAPTURE(TimedWakes.load());
  CHECK(TimedWakes * ReplyIdleTimeout * 1000 <= static_cast<int64_t>(EndedAt - FirstRefused) + 1000);
  // What the system took of the reply, beside the few KB the peer holds:
  // the connection's send buffer is bounded.
  CAPTURE(BytesSent.load());
  CHECK(BytesSent < 256 * 1024);
  // The connection's own time-out after the last byte went out, not sooner;
  // a loaded machine may take its time to notice, but well before the
  // default time-out of 30 s.
  const ULONGLONG quiet = EndedAt - LastSent;
  CHECK(quiet >= ReplyIdleTimeout * 1000 - 100);
  CHECK(quiet < 28000);
  CHECK(t.Server.Running);  // no stop was needed
  // The cut reply is reset, so that it ends for a peer that never reads
  // again too; a close would wait behind the bytes that peer does not take,
  // and the system would keep the connection for minutes.
  sockaddr_in local{};
  int len = sizeof local;
  REQUIRE(getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0);
  CHECK(ServerEndGone(t.Port(), ntohs(local.sin_port), 10000));
  closesocket(s);
}

TEST_CASE("a slow reader and a paced reply are not cut") {
  const struct {
    const char* name;
    size_t size;
    uint8_t limit;
    int readPauseMs;  // pause of the reader between its receives
  } cases[] = {
      // Far more than the socket buffers take: the socket refuses bytes
      // again and again, each time for less than the time-out.
      {"a slow reader", 24 * 1024 * 1024, 0, 20},
      // About 1 KB/s: passes without a byte, for longer than the time-out
      // in all.
      {"a paced reply", 7000, 1, 0},
  };
  for (const auto& c : cases) {
    CAPTURE(c.name);
    // A reader that the machine starved for about the time-out looked idle
    // to the server, which then rightly cut the reply: such a run says
    // nothing and is made again.
    bool judged = false;
    for (int attempt = 0; attempt < 5 && !judged; attempt++) {
      SendSwap sends;
      ReplySize = c.size;
      ReplyLimit = c.limit;
      TestServer t;
      REQUIRE(t.Start(Reply));
      SOCKET s = ConnectLocal(t.Port());
      REQUIRE(s != INVALID_SOCKET);
      REQUIRE(SendAll(s, "GET /slow HTTP/1.0\r\n\r\n"));
      ULONGLONG t0 = GetTickCount64(), last = t0, longestGap = 0;
      std::string got;
      std::string buf(65536, '\0');
      for (;;) {
        int n = recv(s, &buf[0], static_cast<int>(buf.size()), 0);
        const ULONGLONG now = GetTickCount64();
        longestGap = std::max(longestGap, now - last);
        last = now;
        if (n <= 0) break;
        got.append(buf, 0, n);
        if (c.readPauseMs) Sleep(c.readPauseMs);
      }
      closesocket(s);
      std::string header, body;
      SplitReply(got, header, body);
      const bool starved = longestGap + 1000 >= ReplyIdleTimeout * 1000;
      if (body.size() != c.size && starved) continue;
      judged = true;
      CHECK(body.size() == c.size);
      CHECK(GetTickCount64() - t0 > ReplyIdleTimeout * 1000);  // longer than the time-out
      if (c.limit == 0) CHECK(Refused > 0);
    }
    CHECK(judged);
  }
}

namespace {
// "/held" gets far more than the socket buffers take, and an idle time-out
// longer than any test; anything else "ok".
void HeldOrOk(THttpServerThread* Conn) {
  Conn->Status = Status200;
  if (Conn->URI == "/held") {
    Conn->IdleTimeout = 600;
    Conn->ResponseBody.assign(4 * 1024 * 1024, 'h');
  } else {
    Conn->ResponseBody = "ok";
  }
}

// Ms to serve Count requests one after the other.
ULONGLONG ServeMany(uint16_t Port, int Count) {
  const ULONGLONG t0 = GetTickCount64();
  for (int i = 0; i < Count; i++)
    REQUIRE(Exchange(Port, "GET /ok HTTP/1.0\r\n\r\n").find("\r\n\r\nok") != std::string::npos);
  return GetTickCount64() - t0;
}
}  // namespace

TEST_CASE("held stalled sends wake for no clock while new connections are taken") {
  SendSwap sends;
  TestServer t;
  REQUIRE(t.Start(HeldOrOk));
  const int Requests = 100;
  const ULONGLONG alone = ServeMany(t.Port(), Requests);
  const int Held = 100;
  std::vector<SOCKET> held;
  for (int i = 0; i < Held; i++) {
    SOCKET s = ConnectSmallWindow(t.Port());
    REQUIRE(s != INVALID_SOCKET);
    REQUIRE(SendAll(s, "GET /held HTTP/1.0\r\n\r\n"));
    char buf[4096];
    REQUIRE(recv(s, buf, sizeof buf, 0) > 0);  // under way; then nothing is read
    held.push_back(s);
  }
  // Stalled once the server's sends take nothing more for a while.
  int64_t seen = -1;
  ULONGLONG since = GetTickCount64();
  for (ULONGLONG end = since + 60000; GetTickCount64() < end && GetTickCount64() - since < 1000;) {
    Sleep(50);
    if (BytesSent != seen) {
      seen = BytesSent;
      since = GetTickCount64();
    }
  }
  REQUIRE(LiveConnections() >= Held);
  TimedWakes = 0;
  const ULONGLONG beside = ServeMany(t.Port(), Requests);
  // The held sends sleep until their socket takes more: the accept thread
  // and the Wine server are not kept busy by them.
  CHECK(TimedWakes == 0);
  MESSAGE(Requests, " requests took ", alone, " ms alone and ", beside, " ms beside ", Held,
          " stalled sends");
  for (SOCKET s : held) closesocket(s);
}

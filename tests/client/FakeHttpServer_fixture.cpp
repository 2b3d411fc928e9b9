/*
 * Runs the test server. The constructor binds a loopback listener and starts an accept thread,
 * which polls every 20 ms until Closing is set. Each connection gets a worker thread that reads
 * the request header, records it under Mutex, runs the test's handler and then closes the socket.
 * The destructor sets Closing and joins the acceptor before the workers, so no worker is added
 * while they are being joined. A handler that holds its connection must poll Closing, or that join
 * waits for it. The free helpers build answers and handlers, and find a host name and a port that
 * fail.
 */
#include "FakeHttpServer.h"

#include <chrono>

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Condition is checked at least once, even for an Ms of 0, and the wait gives up only once the
// clock has passed end, so it can run about 10 ms past Ms.
bool WaitFor(const std::function<bool()>& Condition, int Ms) {
  int64_t end = NowMs() + Ms;
  while (!Condition()) {
    if (NowMs() > end) return false;
    Sleep(10);
  }
  return true;
}

namespace {
struct WinsockUse {
  WinsockUse() {
    WSADATA d;
    // A static WinsockUse in each function that needs sockets starts Winsock on first use and
    // cleans it up at program exit.
    WSAStartup(0x0202, &d);
  }
  ~WinsockUse() { WSACleanup(); }
};

// Waits up to Ms for the socket to become readable.
bool Readable(SOCKET s, int Ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  // For example, an Ms of 2500 gives 2 s and 500000 µs.
  timeval tv{Ms / 1000, (Ms % 1000) * 1000};
  return select(0, &set, nullptr, nullptr, &tv) > 0;
}

std::string ReadRequestHeader(SOCKET s) {
  std::string r;
  char buf[2048];
  int64_t end = NowMs() + 5000;
  // Stops at the blank line that ends the header, at close or error, or after 5 s, so a partial
  // header still comes back as it arrived.
  while (r.find("\r\n\r\n") == std::string::npos && NowMs() < end) {
    if (!Readable(s, 100)) continue;
    int n = recv(s, buf, sizeof(buf), 0);
    if (n <= 0) break;
    r.append(buf, n);
  }
  return r;
}
}  // namespace

FakeHttpServer::FakeHttpServer(Handler OnConnection, uint16_t Port) : OnConnection(OnConnection) {
  static WinsockUse winsock;
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(Port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  BOOL exclusive = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char*>(&exclusive), sizeof(exclusive));
  // On failure Listener stays INVALID_SOCKET, so Listening() is false and no thread starts.
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(s, 16) != 0) {
    closesocket(s);
    return;
  }
  int len = sizeof(a);
  // With Port 0 the system picks the port, and getsockname reads it back.
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  BoundPort = ntohs(a.sin_port);
  Listener = s;
  Acceptor = std::thread([this] { AcceptLoop(); });
}

FakeHttpServer::~FakeHttpServer() {
  Closing = true;
  if (Acceptor.joinable()) Acceptor.join();
  for (std::thread& t : Workers) t.join();
  if (Listener != INVALID_SOCKET) closesocket(Listener);
}

void FakeHttpServer::AcceptLoop() {
  while (!Closing) {
    if (!Readable(Listener, 20)) continue;
    SOCKET c = accept(Listener, nullptr, nullptr);
    if (c == INVALID_SOCKET) continue;
    std::lock_guard<std::mutex> hold(Mutex);
    Workers.emplace_back([this, c] {
      FakeConnection conn{this, c, ReadRequestHeader(c)};
      {
        std::lock_guard<std::mutex> h(Mutex);
        // Recorded before the handler runs, so WaitForRequests sees a request even while its
        // handler still holds the connection.
        Received.push_back(conn.Request);
      }
      OnConnection(conn);
      closesocket(c);
    });
  }
}

std::vector<std::string> FakeHttpServer::Requests() {
  std::lock_guard<std::mutex> hold(Mutex);
  return Received;
}

size_t FakeHttpServer::RequestCount() {
  std::lock_guard<std::mutex> hold(Mutex);
  return Received.size();
}

bool FakeHttpServer::WaitForRequests(size_t n, int Ms) {
  return WaitFor([&] { return RequestCount() >= n; }, Ms);
}

void SendAll(SOCKET s, const std::string& Data) {
  size_t done = 0;
  while (done < Data.size()) {
    int n = send(s, Data.data() + done, static_cast<int>(Data.size() - done), 0);
    // On an error or a closed connection it stops quietly, and the rest stays unsent.
    if (n <= 0) return;
    done += n;
  }
}

std::string HttpAnswer(const std::string& Body, const std::string& StatusLine) {
  return StatusLine + "\r\nContent-Type: text/plain\r\n\r\n" + Body;
}

FakeHttpServer::Handler ReplyWith(const std::string& Answer) {
  return [Answer](FakeConnection& c) { SendAll(c.Socket, Answer); };
}

FakeHttpServer::Handler HoldUntilReleased() {
  return [](FakeConnection& c) {
    FakeHttpServer& s = *c.Server;
    while (!s.Closing) {
      int n = s.Releases.load();
      // The exchange takes a release only if no other handler took it first; after a lost race
      // this one waits 10 ms and tries again.
      if (n > 0 && s.Releases.compare_exchange_strong(n, n - 1)) return;
      Sleep(10);
    }
  };
}

std::string RequestTarget(const std::string& Request) {
  if (Request.compare(0, 4, "GET ") != 0) return "";
  // Only an HTTP/1.0 GET line matches: "GET /a HTTP/1.0\r\n" gives "/a".
  size_t end = Request.find(" HTTP/1.0\r\n");
  return end == std::string::npos ? "" : Request.substr(4, end - 4);
}

FakeHttpServer::Handler EndlessAnswer::Handler() {
  return [this](FakeConnection& c) {
    SendAll(c.Socket, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n");
    // A client that neither reads nor closes must not hold the server for ever.
    DWORD sendTimeout = 5000;
    setsockopt(c.Socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<char*>(&sendTimeout), sizeof(sendTimeout));
    const std::string piece(65536, 'x');
    int64_t end = NowMs() + LimitMs;
    while (!c.Server->Closing && NowMs() < end) {
      int n = send(c.Socket, piece.data(), static_cast<int>(piece.size()), 0);
      if (n <= 0) return;
      // Set only once: with Mark 262144 and full 65536-byte sends, this happens on the fifth send,
      // when Sent reaches 327680.
      if ((Sent += n) > Mark && PassedMark == 0) PassedMark = NowMs();
    }
  };
}

std::string UnresolvableName() {
  static WinsockUse winsock;
  for (const char* name : {"no-such-host.invalid", "pellicot-nowhere.invalid", "x.y.invalid"})
    if (gethostbyname(name) == nullptr) return name;
  return "";
}

uint16_t UnusedPort() {
  static WinsockUse winsock;
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 gets a free port, and closing the socket leaves nothing listening there.
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  int len = sizeof(a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  closesocket(s);
  return ntohs(a.sin_port);
}

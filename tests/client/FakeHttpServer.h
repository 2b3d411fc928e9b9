// A small HTTP server of the tests on 127.0.0.1: each connection gets its
// request header read, then a handler of the test decides what happens.
#pragma once
#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FakeHttpServer;

struct FakeConnection {
  FakeHttpServer* Server;
  SOCKET Socket;
  std::string Request;  // up to and including the empty line (or what came)
};

class FakeHttpServer {
 public:
  // Runs on a thread of its own per connection; the socket is closed after it.
  using Handler = std::function<void(FakeConnection&)>;

  // Port 0 takes a free port.
  explicit FakeHttpServer(Handler OnConnection, uint16_t Port = 0);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  bool Listening() const { return Listener != INVALID_SOCKET; }
  uint16_t Port() const { return BoundPort; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(BoundPort); }

  std::vector<std::string> Requests();
  size_t RequestCount();
  // True when at least n requests came within Ms milliseconds.
  bool WaitForRequests(size_t n, int Ms);

  // Set by the destructor; handlers that hold a connection poll it.
  std::atomic<bool> Closing{false};
  // Released by the test: holding handlers may end one connection per count.
  std::atomic<int> Releases{0};

 private:
  void AcceptLoop();
  SOCKET Listener = INVALID_SOCKET;
  uint16_t BoundPort = 0;
  Handler OnConnection;
  std::mutex Mutex;
  std::vector<std::string> Received;
  std::vector<std::thread> Workers;
  std::thread Acceptor;
};

// Sends all of Data (blocking).
void SendAll(SOCKET s, const std::string& Data);
// A complete answer: status line, Content-Type, the empty line, then Body.
std::string HttpAnswer(const std::string& Body, const std::string& StatusLine = "HTTP/1.0 200 OK");
// A handler that sends Answer and closes.
FakeHttpServer::Handler ReplyWith(const std::string& Answer);
// A handler that sends nothing and holds the connection until the server's
// Releases count lets it go (or the server closes).
FakeHttpServer::Handler HoldUntilReleased();
// An answer that never ends: a header, then body bytes as fast as the
// client takes them, until the client goes or the server closes. It stops
// after LimitMs all the same, so that a client that does not end shows as a
// slow, failing test rather than a hang.
struct EndlessAnswer {
  int64_t Mark = 256 * 1024;            // PassedMark is the moment Sent first exceeded it
  int LimitMs = 20000;
  std::atomic<int64_t> Sent{0};         // body bytes handed to the connection
  std::atomic<int64_t> PassedMark{0};   // NowMs, or 0 while not yet
  // The handler refers to this object: it must outlive the server.
  FakeHttpServer::Handler Handler();
};
// The first of a few names under ".invalid" that this machine's resolver
// does not resolve; empty when it resolves them all.
std::string UnresolvableName();
// The target of a request line ("GET <target> HTTP/1.0"), or empty.
std::string RequestTarget(const std::string& Request);
// A port of 127.0.0.1 on which nothing listens (a connect is refused).
uint16_t UnusedPort();
// Milliseconds of a monotonic clock.
int64_t NowMs();
// Polls Condition every 10 ms for up to Ms milliseconds.
bool WaitFor(const std::function<bool()>& Condition, int Ms);

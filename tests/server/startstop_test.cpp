// The program's server over real sockets: start from the settings, the
// request hooks, live root changes and the stop.
#include <doctest.h>

#include "net_fixture.h"
#include "server/HttpCriticalUnit.h"
#include "server/PellicotMainUnit.h"

#include <atomic>
#include <string>

namespace {

std::atomic<int> HookCalls{0};
void CountingHook(THttpServerThread* Conn) { HookCalls++; }

void WriteTextFile(const std::string& Name, const std::string& Data) {
  HANDLE h = CreateFileA(Name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  REQUIRE(h != INVALID_HANDLE_VALUE);
  DWORD Written;
  WriteFile(h, Data.data(), (DWORD)Data.size(), &Written, nullptr);
  CloseHandle(h);
}

// Two roots with the same file of different content, and a protected folder.
struct Roots {
  std::string A = ExeDir + "startstop_test.a\\";
  std::string B = ExeDir + "startstop_test.b\\";
  Roots() {
    ForceFolder(A + "priv");
    ForceFolder(B);
    WriteTextFile(A + "a.txt", "from A");
    WriteTextFile(B + "a.txt", "from B");
    WriteTextFile(A + "priv\\p.txt", "private");
  }
};

// Starts HttpServer from the settings on a free port.
bool StartOnFreePort() {
  for (int i = 0; i < 20; i++) {
    CfgPort = FreePort();
    if (StartServer(false)) return true;
  }
  return false;
}

std::string Get(const std::string& Path, const std::string& Extra = "") {
  return Exchange(HttpServer.Port, "GET " + Path + " HTTP/1.0\r\n" + Extra + "\r\n");
}

std::string BodyOf(const std::string& Reply) {
  std::string Header, Body;
  SplitReply(Reply, Header, Body);
  return Body;
}

void ResetServerSettings(const std::string& Root) {
  CfgRoot = Root;
  CfgServer = "brenvik/1.1 (Win32)";
  CfgListing = true;
  CfgMIME.clear();
  CfgIndex.clear();
  CfgAuthDir.clear();
  CfgAuthUser.clear();
  CfgListingTitle.clear();
  CfgListingInfo.clear();
  CfgListingBg.clear();
  ResponseHeaderHook = CountingHook;
  HookCalls = 0;
}

// Holds the first connection thread that reaches its end, after its object
// is freed, until the test lets it go.
struct TLeftHold {
  HANDLE Held = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE Release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE Thread = nullptr;
  std::atomic<bool> Taken{false};
  // Whether that thread had ended when the stop returned.
  bool EndedAtStop = false;
  ~TLeftHold() {
    ConnectionLeft = nullptr;
    SetEvent(Release);
    CloseHandle(Held);
    CloseHandle(Release);
    if (Thread) CloseHandle(Thread);
  }
};
TLeftHold* LeftHold = nullptr;

void HoldLeftThread() {
  TLeftHold* h = LeftHold;
  if (!h || h->Taken.exchange(true)) return;
  h->Thread = OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId());
  SetEvent(h->Held);
  WaitForSingleObject(h->Release, INFINITE);
}

DWORD WINAPI StopAndLook(LPVOID) {
  StopServer();
  LeftHold->EndedAtStop = WaitForSingleObject(LeftHold->Thread, 0) == WAIT_OBJECT_0;
  return 0;
}

}  // namespace

TEST_CASE("requests through the program's hooks") {
  Roots r;
  ResetServerSettings(r.A);
  REQUIRE(StartOnFreePort());
  CHECK(HttpServer.Running);
  CHECK(HttpServer.Port == CfgPort);

  SUBCASE("GET and HEAD are served and reach the response hook") {
    std::string Reply = Get("/a.txt");
    CHECK(Reply.compare(0, 12, "HTTP/1.0 200") == 0);
    CHECK(Reply.find("\r\nServer: brenvik/1.1 (Win32)\r\n") != std::string::npos);
    CHECK(BodyOf(Reply) == "from A");
    Reply = Exchange(HttpServer.Port, "HEAD /a.txt HTTP/1.0\r\n\r\n");
    CHECK(Reply.compare(0, 12, "HTTP/1.0 200") == 0);
    CHECK(BodyOf(Reply) == " ");  // a HEAD reply carries one blank
    CHECK(HookCalls == 2);
  }
  SUBCASE("every other method gets no reply and no hook call") {
    const char* Methods[] = {"POST", "PUT", "DELETE", "OPTIONS", "BREW"};
    for (const char* m : Methods) {
      CAPTURE(m);
      std::string Request = std::string(m) + " /a.txt HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc";
      CHECK(Exchange(HttpServer.Port, Request) == "");
    }
    CHECK(HookCalls == 0);
    CHECK(BodyOf(Get("/a.txt")) == "from A");  // the server still serves
  }
  SUBCASE("a root change reaches the next request without a restart") {
    CHECK(BodyOf(Get("/a.txt")) == "from A");
    {
      HttpLockHold Hold;
      CfgRoot = r.B;
    }
    CHECK(BodyOf(Get("/a.txt")) == "from B");
  }

  StopServer();
  CHECK_FALSE(HttpServer.Running);
  CHECK(Exchange(HttpServer.Port, "GET /a.txt HTTP/1.0\r\n\r\n") == "");
}

TEST_CASE("StopServer on a stopped server does nothing") {
  Roots r;
  ResetServerSettings(r.A);
  StopServer();  // never started in this case, or stopped by the one before
  CHECK_FALSE(HttpServer.Running);
  REQUIRE(StartOnFreePort());
  uint16_t Port = HttpServer.Port;
  StopServer();
  StopServer();
  CHECK_FALSE(HttpServer.Running);
  CHECK(HttpServer.Port == Port);
  // It starts again after that.
  REQUIRE(StartOnFreePort());
  CHECK(BodyOf(Get("/a.txt")) == "from A");
  StopServer();
}

TEST_CASE("settings are cut to the record's capacities") {
  Roots r;
  ResetServerSettings(r.A);
  std::string Name = "Langer/" + std::string(200, 'n');
  std::string Index = "start-" + std::string(25, 'i') + ".htm";  // 35 characters
  std::string Bg = "bilder\\hinter grund\\" + std::string(300, 'b');
  CfgServer = Name;
  CfgIndex = Index;
  CfgListingBg = Bg;
  CfgListingTitle = "Titel";
  CfgListingInfo = "Info";
  WriteTextFile(r.A + Index.substr(0, 31), "index cut to 31");
  REQUIRE(StartOnFreePort());

  CHECK(HttpServer.ServerName == Name.substr(0, 127));
  CHECK(HttpServer.IndexFile == Index.substr(0, 31));
  std::string Url = ("/" + Bg).substr(0, 255);
  for (char& c : Url)
    if (c == '\\') c = '/';
  CHECK(HttpServer.ListingBg == URLEncode(Url));
  CHECK(HttpServer.ListingBg.find("hinter%20grund") != std::string::npos);
  CHECK(HttpServer.ListingTitle == "Titel");
  CHECK(HttpServer.ListingInfo == "Info");

  std::string Reply = Get("/");
  CHECK(Reply.find("\r\nServer: " + Name.substr(0, 127) + "\r\n") != std::string::npos);
  CHECK(BodyOf(Reply) == "index cut to 31");
  StopServer();
}

TEST_CASE("protection data from the settings") {
  Roots r;
  ResetServerSettings(r.A);
  // "anna:Geheim" in Basic form.
  const std::string Login = "Authorization: Basic YW5uYTpHZWhlaW0=\r\n";
  CfgAuthUser = HashAuthPasswords("anna:Geheim:friends");

  SUBCASE("no protected folder: never a login") {
    REQUIRE(StartOnFreePort());
    CHECK(Get("/priv/p.txt").compare(0, 12, "HTTP/1.0 200") == 0);
  }
  SUBCASE("a protected folder asks for the login") {
    CfgAuthDir = "priv:friends";
    REQUIRE(StartOnFreePort());
    CHECK(Get("/priv/p.txt").compare(0, 12, "HTTP/1.0 401") == 0);
    CHECK(BodyOf(Get("/priv/p.txt", Login)) == "private");
    CHECK(BodyOf(Get("/a.txt")) == "from A");
  }
  StopServer();
}

TEST_CASE("a stop returns once the threads of the connections that ended have ended") {
  // A thread that outlived the stop would still run while the host goes on,
  // through its exit and the end of what the thread uses.
  Roots r;
  ResetServerSettings(r.A);
  TLeftHold Hold;
  LeftHold = &Hold;
  ConnectionLeft = HoldLeftThread;
  REQUIRE(StartOnFreePort());
  CHECK(BodyOf(Get("/a.txt")) == "from A");
  REQUIRE(WaitForSingleObject(Hold.Held, INFINITE) == WAIT_OBJECT_0);
  REQUIRE(Hold.Thread != nullptr);
  HANDLE Stopper = CreateThread(nullptr, 0, StopAndLook, nullptr, 0, nullptr);
  REQUIRE(Stopper != nullptr);
  // The held thread is let go once the stop has returned, or has not within
  // a while; only a stop that returned while it was held is a fault.
  WaitForSingleObject(Stopper, 2000);
  SetEvent(Hold.Release);
  WaitForSingleObject(Stopper, INFINITE);
  CloseHandle(Stopper);
  CHECK(Hold.EndedAtStop);
  CHECK_FALSE(HttpServer.Running);
  LeftHold = nullptr;
}

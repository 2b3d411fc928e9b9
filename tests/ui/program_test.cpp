// Pellicot.exe itself: a bad port ends it at once, a good one serves files.
#include <doctest.h>

#include <algorithm>

#include "WindowFixture.h"
#include "program_fixture.h"

namespace {
std::string TempIni() {
  char tmp[MAX_PATH];
  GetTempPathA(MAX_PATH, tmp);
  return std::string(tmp) + "pellicot-program-test-" + std::to_string(GetCurrentProcessId()) + ".ini";
}
}  // namespace

TEST_CASE("a port of 0 or 70000 ends the program with exit code 0") {
  REQUIRE(GetFileAttributesA(ProgramPath().c_str()) != INVALID_FILE_ATTRIBUTES);
  for (const char* port : {"Port=0", "Port=70000"}) {
    TProgram p(std::string("cfg=") + TempIni() + " " + port);
    INFO(p.State());
    REQUIRE(p.Started);
    CHECK(p.Ended(ProgramWaitMs));
    CHECK(p.ExitCode() == 0);
  }
  DeleteFileA(TempIni().c_str());
}

// Started with a root holding hello.txt and a free port.
struct TServingProgram {
  TTempRoot Root;
  uint16_t Port = FreePort();
  std::unique_ptr<TProgram> Program;
  TServingProgram() {
    Root.Write("hello.txt", 5, 'h');
    std::string rootWord = Root.Path;
    rootWord.pop_back();  // a word ending in a backslash would escape its closing quote
    Program = std::make_unique<TProgram>("cfg=" + TempIni() + " \"Root=" + rootWord +
                                         "\" Port=" + std::to_string(Port));
  }
  ~TServingProgram() { DeleteFileA(TempIni().c_str()); }
  // What a GET of hello.txt brought, once the program serves it.
  std::string WaitUntilServing() {
    std::string body;
    WhileRunning(*Program, [&] {
      TRawClient c(Port);
      c.Send("GET /hello.txt HTTP/1.0\r\n\r\n");
      // A connection taken is answered, however long a loaded machine takes.
      ReceiveUntil(c, *Program, "hhhhh");
      body = c.Received;
      return body.find("hhhhh") != std::string::npos;
    });
    return body;
  }
};

TEST_CASE("started with a root and a port it serves a file") {
  TServingProgram s;
  TProgram& p = *s.Program;
  uint16_t port = s.Port;
  INFO(p.State());
  REQUIRE(p.Started);
  std::string body = s.WaitUntilServing();
  CHECK(body.find("200") != std::string::npos);
  CHECK(body.find("hhhhh") != std::string::npos);
  auto titles = p.Titles();
  CHECK(std::find(titles.begin(), titles.end(), "Port " + std::to_string(port) + " (Brenvik Webserver)") !=
        titles.end());
}

namespace {
// The application window (the one whose title names the port) and the
// main window it owns.
struct TProgramWindows {
  HWND App = nullptr, Main = nullptr;
  TProgramWindows(const TProgram& P, uint16_t Port) {
    for (HWND w : P.Windows()) {
      char t[256] = {0};
      GetWindowTextA(w, t, sizeof t);
      if (std::string(t) == "Port " + std::to_string(Port) + " (Brenvik Webserver)") App = w;
    }
    if (!App) return;
    for (HWND w : P.Windows())
      if (GetWindow(w, GW_OWNER) == App && IsWindowVisible(w)) Main = w;
  }
};

// A socket connected to Port of 127.0.0.1, or INVALID_SOCKET. A receive
// buffer given is set before the connect, where it limits the window.
SOCKET Dial(uint16_t Port, int ReceiveBuffer = 0) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (ReceiveBuffer > 0)
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&ReceiveBuffer),
               sizeof ReceiveBuffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(Port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

bool Refused(uint16_t Port) {
  SOCKET s = Dial(Port);
  if (s == INVALID_SOCKET) return true;
  closesocket(s);
  return false;
}
}  // namespace

TEST_CASE("closing the application window is the main window's close, with its questions") {
  // Each subcase runs against a program of its own.
  TServingProgram s;
  TProgram& p = *s.Program;
  INFO(p.State());
  REQUIRE(p.Started);
  REQUIRE(s.WaitUntilServing().find("hhhhh") != std::string::npos);
  TProgramWindows w(p, s.Port);
  REQUIRE(w.App != nullptr);
  REQUIRE(w.Main != nullptr);
  SUBCASE("settings unchanged: the stop question; No keeps serving, Yes ends the program") {
    PostMessageA(w.App, WM_CLOSE, 0, 0);
    REQUIRE(Answer(p, "Server wirklich beenden ?", "&Nein"));
    CHECK_FALSE(p.Ended(1000));
    CHECK(s.WaitUntilServing().find("hhhhh") != std::string::npos);
    CHECK(IsWindowVisible(w.Main));

    // The close command of its system menu (the taskbar's, or Alt+F4) takes the same way.
    PostMessageA(w.App, WM_SYSCOMMAND, SC_CLOSE, 0);
    REQUIRE(Answer(p, "Server wirklich beenden ?", "&Ja"));
    REQUIRE(p.Ended(ProgramWaitMs));
    CHECK(p.ExitCode() == 0);
    CHECK(Refused(s.Port));
  }
  SUBCASE("settings changed: the save question") {
    HWND listing = FindButton(w.Main, "Directory-Listing");
    REQUIRE(listing != nullptr);
    SendMessageA(listing, BM_CLICK, 0, 0);  // the Listing setting changes

    PostMessageA(w.App, WM_CLOSE, 0, 0);
    REQUIRE(Answer(p, "Einstellungen speichern ?", "Abbrechen"));
    CHECK_FALSE(p.Ended(1000));
    PostMessageA(w.App, WM_CLOSE, 0, 0);
    REQUIRE(Answer(p, "Einstellungen speichern ?", "&Nein"));
    REQUIRE(p.Ended(ProgramWaitMs));
    CHECK(p.ExitCode() == 0);
    CHECK(Refused(s.Port));
  }
}

TEST_CASE("ended while a reply is blocked in send, the program exits with code 0") {
  // A reply far larger than what the sockets between the two ends hold.
  const size_t Size = 24 * 1024 * 1024;
  TServingProgram s;
  s.Root.Write("big.bin", Size, 'b');
  TProgram& p = *s.Program;
  INFO(p.State());
  REQUIRE(p.Started);
  REQUIRE(s.WaitUntilServing().find("hhhhh") != std::string::npos);

  // A client that asks for it and does not read: the connection's thread
  // blocks in send and is still alive when the program ends.
  SOCKET c = Dial(s.Port, 4096);
  REQUIRE(c != INVALID_SOCKET);
  std::string get = "GET /big.bin HTTP/1.0\r\n\r\n";
  send(c, get.data(), static_cast<int>(get.size()), 0);
  // The reply has begun: its first bytes wait here, unread.
  u_long nb = 1;
  ioctlsocket(c, FIONBIO, &nb);
  REQUIRE(WhileRunning(p, [&] {
    char first;
    return recv(c, &first, 1, MSG_PEEK) == 1;
  }));
  nb = 0;
  ioctlsocket(c, FIONBIO, &nb);

  TProgramWindows w(p, s.Port);
  REQUIRE(w.Main != nullptr);
  PostMessageA(w.Main, WM_CLOSE, 0, 0);
  REQUIRE(Answer(p, "Server wirklich beenden ?", "&Ja"));
  // The stop waits up to about 6 s for the connection, then the process ends.
  REQUIRE(p.Ended(ProgramWaitMs));
  CHECK(p.ExitCode() == 0);

  // What reached the client: the reply had begun and was cut off by the end
  // of the process, so the connection was alive then.
  size_t received = 0;
  char buf[65536];
  DWORD timeout = 10000;
  setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
  for (int n; (n = recv(c, buf, sizeof buf, 0)) > 0;) received += static_cast<size_t>(n);
  closesocket(c);
  CHECK(received > 0);
  CHECK(received < Size);
}

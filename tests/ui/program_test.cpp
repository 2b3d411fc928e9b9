// Pellicot.exe itself: a bad port ends it at once, a good one serves files.
#include <doctest.h>

#include <algorithm>

#include "WindowFixture.h"

namespace {
std::string ExePath() {
  char buf[MAX_PATH];
  GetModuleFileNameA(nullptr, buf, MAX_PATH);
  std::string p = buf;
  return p.substr(0, p.find_last_of('\\') + 1) + "Pellicot.exe";
}

struct TProgram {
  PROCESS_INFORMATION Info{};
  bool Started = false;
  DWORD Error = 0;  // of a failed start
  explicit TProgram(const std::string& Words) {
    std::string cmd = "\"" + ExePath() + "\" " + Words;
    STARTUPINFOA si{};
    si.cb = sizeof si;
    // Wine has been seen to refuse a start now and then on a loaded machine;
    // the error of the last attempt is kept for the report.
    for (int attempt = 0; attempt < 3 && !Started; ++attempt) {
      if (attempt) Sleep(500);
      Started = CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &Info);
      if (!Started) Error = GetLastError();
    }
  }
  ~TProgram() {
    if (!Started) return;
    if (WaitForSingleObject(Info.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(Info.hProcess, 1);
    WaitForSingleObject(Info.hProcess, 5000);
    CloseHandle(Info.hProcess);
    CloseHandle(Info.hThread);
  }
  // The process's top-level windows.
  std::vector<HWND> Windows() const {
    struct Ctx { DWORD Pid; std::vector<HWND> W; } ctx{Info.dwProcessId, {}};
    EnumWindows(
        [](HWND w, LPARAM l) -> BOOL {
          auto* c = reinterpret_cast<Ctx*>(l);
          DWORD pid = 0;
          GetWindowThreadProcessId(w, &pid);
          if (pid == c->Pid) c->W.push_back(w);
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&ctx));
    return ctx.W;
  }
  // The titles of the process's top-level windows.
  std::vector<std::string> Titles() const {
    struct Ctx { DWORD Pid; std::vector<std::string> T; } ctx{Info.dwProcessId, {}};
    EnumWindows(
        [](HWND w, LPARAM l) -> BOOL {
          auto* c = reinterpret_cast<Ctx*>(l);
          DWORD pid = 0;
          GetWindowThreadProcessId(w, &pid);
          char t[256] = {0};
          if (pid == c->Pid && GetWindowTextA(w, t, sizeof t) > 0) c->T.push_back(t);
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&ctx));
    return ctx.T;
  }
};

// A child window of that class and text anywhere inside Top, or nullptr.
HWND FindChild(HWND Top, const char* Class, const char* Text) {
  struct Ctx { const char* Class; const char* Text; HWND Found; } ctx{Class, Text, nullptr};
  EnumChildWindows(
      Top,
      [](HWND w, LPARAM l) -> BOOL {
        auto* c = reinterpret_cast<Ctx*>(l);
        char cls[32] = {0}, text[128] = {0};
        GetClassNameA(w, cls, sizeof cls);
        GetWindowTextA(w, text, sizeof text);
        if (lstrcmpiA(cls, c->Class) == 0 && lstrcmpA(text, c->Text) == 0) {
          c->Found = w;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&ctx));
  return ctx.Found;
}

HWND FindButton(HWND Top, const char* Caption) { return FindChild(Top, "Button", Caption); }

std::string TempIni() {
  char tmp[MAX_PATH];
  GetTempPathA(MAX_PATH, tmp);
  return std::string(tmp) + "pellicot-program-test-" + std::to_string(GetCurrentProcessId()) + ".ini";
}
}  // namespace

TEST_CASE("a port of 0 or 70000 ends the program with exit code 0") {
  REQUIRE(GetFileAttributesA(ExePath().c_str()) != INVALID_FILE_ATTRIBUTES);
  for (const char* port : {"Port=0", "Port=70000"}) {
    TProgram p(std::string("cfg=") + TempIni() + " " + port);
    INFO("CreateProcess error ", p.Error);
    REQUIRE(p.Started);
    CHECK(WaitForSingleObject(p.Info.hProcess, 20000) == WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(p.Info.hProcess, &code);
    CHECK(code == 0);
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
    PumpUntil(
        [&] {
          TRawClient c(Port);
          c.Send("GET /hello.txt HTTP/1.0\r\n\r\n");
          for (int i = 0; i < 50 && c.Received.find("hhhhh") == std::string::npos; ++i) {
            Sleep(20);
            c.ReadAvailable();
          }
          body = c.Received;
          return body.find("hhhhh") != std::string::npos;
        },
        20000);
    return body;
  }
};

TEST_CASE("started with a root and a port it serves a file") {
  TServingProgram s;
  TProgram& p = *s.Program;
  uint16_t port = s.Port;
  INFO("CreateProcess error ", p.Error);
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

// Waits for a box of the program that shows Question and presses its button
// Answer; false when no such box came. The box's controls exist before it
// is shown and takes input: it is answered only once it and the button are
// visible and enabled, as a user would see it.
bool Answer(const TProgram& P, const char* Question, const char* Answer) {
  auto ready = [](HWND w) { return IsWindowVisible(w) && IsWindowEnabled(w); };
  return PumpUntil(
      [&] {
        for (HWND w : P.Windows())
          if (ready(w) && FindChild(w, "Static", Question))
            if (HWND b = FindButton(w, Answer))
              if (ready(b)) {
                SendMessageA(b, BM_CLICK, 0, 0);
                return true;
              }
        return false;
      },
      60000);
}

bool Ended(const TProgram& P, DWORD Ms) { return WaitForSingleObject(P.Info.hProcess, Ms) == WAIT_OBJECT_0; }

DWORD ExitCode(const TProgram& P) {
  DWORD code = 1;
  GetExitCodeProcess(P.Info.hProcess, &code);
  return code;
}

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
  INFO("CreateProcess error ", p.Error);
  REQUIRE(p.Started);
  REQUIRE(s.WaitUntilServing().find("hhhhh") != std::string::npos);
  TProgramWindows w(p, s.Port);
  REQUIRE(w.App != nullptr);
  REQUIRE(w.Main != nullptr);
  SUBCASE("settings unchanged: the stop question; No keeps serving, Yes ends the program") {
    PostMessageA(w.App, WM_CLOSE, 0, 0);
    REQUIRE(Answer(p, "Server wirklich beenden ?", "&Nein"));
    CHECK_FALSE(Ended(p, 1000));
    CHECK(s.WaitUntilServing().find("hhhhh") != std::string::npos);
    CHECK(IsWindowVisible(w.Main));

    // The close command of its system menu (the taskbar's, or Alt+F4) takes the same way.
    PostMessageA(w.App, WM_SYSCOMMAND, SC_CLOSE, 0);
    REQUIRE(Answer(p, "Server wirklich beenden ?", "&Ja"));
    REQUIRE(Ended(p, 60000));
    CHECK(ExitCode(p) == 0);
    CHECK(Refused(s.Port));
  }
  SUBCASE("settings changed: the save question") {
    HWND listing = FindButton(w.Main, "Directory-Listing");
    REQUIRE(listing != nullptr);
    SendMessageA(listing, BM_CLICK, 0, 0);  // the Listing setting changes

    PostMessageA(w.App, WM_CLOSE, 0, 0);
    REQUIRE(Answer(p, "Einstellungen speichern ?", "Abbrechen"));
    CHECK_FALSE(Ended(p, 1000));
    PostMessageA(w.App, WM_CLOSE, 0, 0);
    REQUIRE(Answer(p, "Einstellungen speichern ?", "&Nein"));
    REQUIRE(Ended(p, 60000));
    CHECK(ExitCode(p) == 0);
    CHECK(Refused(s.Port));
  }
}

TEST_CASE("ended while a reply is blocked in send, the program exits with code 0") {
  // A reply far larger than what the sockets between the two ends hold.
  const size_t Size = 24 * 1024 * 1024;
  TServingProgram s;
  s.Root.Write("big.bin", Size, 'b');
  TProgram& p = *s.Program;
  INFO("CreateProcess error ", p.Error);
  REQUIRE(p.Started);
  REQUIRE(s.WaitUntilServing().find("hhhhh") != std::string::npos);

  // A client that asks for it and does not read: the connection's thread
  // blocks in send and is still alive when the program ends.
  SOCKET c = Dial(s.Port, 4096);
  REQUIRE(c != INVALID_SOCKET);
  std::string get = "GET /big.bin HTTP/1.0\r\n\r\n";
  send(c, get.data(), static_cast<int>(get.size()), 0);
  Sleep(500);

  TProgramWindows w(p, s.Port);
  REQUIRE(w.Main != nullptr);
  PostMessageA(w.Main, WM_CLOSE, 0, 0);
  REQUIRE(Answer(p, "Server wirklich beenden ?", "&Ja"));
  // The stop waits up to about 6 s for the connection, then the process ends.
  REQUIRE(Ended(p, 60000));
  CHECK(ExitCode(p) == 0);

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

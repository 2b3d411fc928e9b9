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

// A button of that caption anywhere inside Top, or nullptr.
HWND FindButton(HWND Top, const char* Caption) {
  struct Ctx { const char* Caption; HWND Found; } ctx{Caption, nullptr};
  EnumChildWindows(
      Top,
      [](HWND w, LPARAM l) -> BOOL {
        auto* c = reinterpret_cast<Ctx*>(l);
        char cls[32] = {0}, text[64] = {0};
        GetClassNameA(w, cls, sizeof cls);
        GetWindowTextA(w, text, sizeof text);
        if (lstrcmpiA(cls, "Button") == 0 && lstrcmpA(text, c->Caption) == 0) {
          c->Found = w;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&ctx));
  return ctx.Found;
}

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

TEST_CASE("ended while a connection is still idle, the program exits with code 0") {
  TServingProgram s;
  TProgram& p = *s.Program;
  INFO("CreateProcess error ", p.Error);
  REQUIRE(p.Started);
  REQUIRE(s.WaitUntilServing().find("hhhhh") != std::string::npos);
  // A request without its blank line: the connection waits beyond the stop.
  TRawClient idle(s.Port);
  idle.Send("GET /hello.txt HTTP/1.0\r\n");
  Sleep(300);

  // The main window is the one owned by the application's window, whose
  // title names the port.
  HWND app = nullptr, main = nullptr;
  for (HWND w : p.Windows()) {
    char t[256] = {0};
    GetWindowTextA(w, t, sizeof t);
    if (std::string(t) == "Port " + std::to_string(s.Port) + " (Brenvik Webserver)") app = w;
  }
  REQUIRE(app != nullptr);
  for (HWND w : p.Windows())
    if (GetWindow(w, GW_OWNER) == app && IsWindowVisible(w)) main = w;
  REQUIRE(main != nullptr);
  PostMessageA(main, WM_CLOSE, 0, 0);
  // "Server wirklich beenden ?" is answered with Ja.
  bool answered = PumpUntil(
      [&] {
        for (HWND w : p.Windows())
          if (HWND yes = FindButton(w, "&Ja")) {
            SendMessageA(yes, BM_CLICK, 0, 0);
            return true;
          }
        return false;
      },
      20000);
  REQUIRE(answered);
  // The stop waits up to about 6 s for the idle connection.
  REQUIRE(WaitForSingleObject(p.Info.hProcess, 60000) == WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeProcess(p.Info.hProcess, &code);
  CHECK(code == 0);
}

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
  explicit TProgram(const std::string& Words) {
    std::string cmd = "\"" + ExePath() + "\" " + Words;
    STARTUPINFOA si{};
    si.cb = sizeof si;
    Started = CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &Info);
  }
  ~TProgram() {
    if (!Started) return;
    if (WaitForSingleObject(Info.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(Info.hProcess, 1);
    WaitForSingleObject(Info.hProcess, 5000);
    CloseHandle(Info.hProcess);
    CloseHandle(Info.hThread);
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
    REQUIRE(p.Started);
    CHECK(WaitForSingleObject(p.Info.hProcess, 20000) == WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(p.Info.hProcess, &code);
    CHECK(code == 0);
  }
  DeleteFileA(TempIni().c_str());
}

TEST_CASE("started with a root and a port it serves a file") {
  TTempRoot root;
  root.Write("hello.txt", 5, 'h');
  uint16_t port = FreePort();
  std::string rootWord = root.Path;
  rootWord.pop_back();  // a word ending in a backslash would escape its closing quote
  TProgram p("cfg=" + TempIni() + " \"Root=" + rootWord + "\" Port=" + std::to_string(port));
  REQUIRE(p.Started);
  std::string body;
  PumpUntil(
      [&] {
        TRawClient c(port);
        c.Send("GET /hello.txt HTTP/1.0\r\n\r\n");
        for (int i = 0; i < 50 && c.Received.find("hhhhh") == std::string::npos; ++i) {
          Sleep(20);
          c.ReadAvailable();
        }
        body = c.Received;
        return body.find("hhhhh") != std::string::npos;
      },
      20000);
  CHECK(body.find("200") != std::string::npos);
  CHECK(body.find("hhhhh") != std::string::npos);
  auto titles = p.Titles();
  CHECK(std::find(titles.begin(), titles.end(), "Port " + std::to_string(port) + " (Brenvik Webserver)") !=
        titles.end());
  DeleteFileA(TempIni().c_str());
}

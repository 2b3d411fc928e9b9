// Pellicot.exe under the closes that other programs send: taskkill without
// /f sends WM_CLOSE to every top-level window of the program, shown or
// hidden. Protection and the settings file stay as they are, and one close
// request asks one question.
#include <doctest.h>

#include <fstream>
#include <sstream>

#include "WindowFixture.h"

namespace {

std::string ProgramPath() {
  char buf[MAX_PATH];
  GetModuleFileNameA(nullptr, buf, MAX_PATH);
  std::string p = buf;
  return p.substr(0, p.find_last_of('\\') + 1) + "Pellicot.exe";
}

std::string FileText(const std::string& Path) {
  std::ifstream f(Path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The program with a settings file of its own that protects the folder geheim.
struct TProtectedProgram {
  TTempRoot Root;
  uint16_t Port = FreePort();
  std::string Ini;
  PROCESS_INFORMATION Info{};
  bool Started = false;
  TProtectedProgram() {
    CreateDirectoryA((Root.Path + "geheim").c_str(), nullptr);
    Root.Write("geheim\\secret.txt", 6, 's');
    Ini = Root.Path + "Pellicot.ini";
    std::ofstream(Ini, std::ios::binary) << "Port=" << Port << "\r\nRoot=" << Root.Path
                                         << "\r\nAuthDir=geheim:Freunde\r\nAuthUser=anna:pw1:Freunde\r\n";
    Root.Files.push_back("Pellicot.ini");
    std::string cmd = "\"" + ProgramPath() + "\" \"cfg=" + Ini + "\"";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    for (int attempt = 0; attempt < 3 && !Started; ++attempt) {
      if (attempt) Sleep(500);
      Started = CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &Info);
    }
  }
  ~TProtectedProgram() {
    if (!Started) return;
    if (WaitForSingleObject(Info.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(Info.hProcess, 1);
    WaitForSingleObject(Info.hProcess, 5000);
    CloseHandle(Info.hProcess);
    CloseHandle(Info.hThread);
  }
  bool Ended(DWORD Ms) const { return WaitForSingleObject(Info.hProcess, Ms) == WAIT_OBJECT_0; }

  // The status code of a GET of the protected file, without credentials or with them.
  std::string Status(const std::string& Credentials = "") const {
    TRawClient c(Port);
    std::string req = "GET /geheim/secret.txt HTTP/1.0\r\n";
    if (!Credentials.empty()) req += "Authorization: Basic " + Credentials + "\r\n";
    c.Send(req + "\r\n");
    for (int i = 0; i < 500 && c.Received.find("\r\n") == std::string::npos; ++i) {
      Sleep(20);
      c.ReadAvailable();
    }
    return c.Received.size() >= 12 ? c.Received.substr(9, 3) : std::string();
  }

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
  HWND Titled(const std::string& Title) const {
    for (HWND w : Windows()) {
      char t[256] = {0};
      GetWindowTextA(w, t, sizeof t);
      if (Title == t) return w;
    }
    return nullptr;
  }
  // The shown boxes asking Question.
  std::vector<HWND> Boxes(const char* Question) const {
    std::vector<HWND> b;
    for (HWND w : Windows())
      if (IsWindowVisible(w) && FindWindowExA(w, nullptr, "Static", Question)) b.push_back(w);
    return b;
  }
  // What taskkill without /f does.
  void CloseAll() const {
    for (HWND w : Windows()) PostMessageA(w, WM_CLOSE, 0, 0);
  }
};

// Base64 of "anna:pw1".
const char AnnaCredentials[] = "YW5uYTpwdzE=";

// The command id of the menu item "geschütztes Verzeichnis und Passworte ...":
// a main window built here, as the first menus of this process, numbers its
// items as the program numbers its own (another process's menus cannot be read).
UINT MembersCommand() {
  TWindowFixture fx;
  return static_cast<UINT>(fx.Form->AuthOptions1.Command);
}

bool ShownAndEnabled(HWND W) { return W && IsWindowVisible(W) && IsWindowEnabled(W); }

}  // namespace

TEST_CASE("closes sent to every window of the program keep protection and settings; one question each") {
  const UINT members = MembersCommand();
  TProtectedProgram p;
  REQUIRE(p.Started);
  REQUIRE(PumpUntil([&] { return p.Status() == "401"; }, 30000));
  REQUIRE(p.Status(AnnaCredentials) == "200");
  const std::string title = "Port " + std::to_string(p.Port) + " (Brenvik Webserver)";
  HWND app = p.Titled(title), main = p.Titled("Pellicot");
  REQUIRE(app != nullptr);
  REQUIRE(main != nullptr);
  const std::string settings = FileText(p.Ini);

  // The members editor opened and closed unchanged: it stays, hidden.
  PostMessageA(main, WM_COMMAND, members, 0);
  HWND editor = nullptr;
  REQUIRE(PumpUntil([&] { return ShownAndEnabled(editor = p.Titled(" Members")); }, 20000));
  PostMessageA(editor, WM_CLOSE, 0, 0);
  REQUIRE(PumpUntil([&] { return !IsWindowVisible(editor) && IsWindowEnabled(main); }, 20000));

  // A close to the hidden editor asks nothing.
  PostMessageA(editor, WM_CLOSE, 0, 0);
  Pump(1500);
  CHECK(p.Boxes("Änderungen speichern ?").empty());
  CHECK_FALSE(IsWindowVisible(editor));

  // Under the open editor a close of the application window ends nothing:
  // the editor comes to the front.
  PostMessageA(main, WM_COMMAND, members, 0);
  REQUIRE(PumpUntil([&] { return ShownAndEnabled(editor); }, 20000));
  SetForegroundWindow(main);
  PostMessageA(app, WM_CLOSE, 0, 0);
  CHECK(PumpUntil([&] { return GetForegroundWindow() == editor; }, 5000));
  Pump(1500);
  CHECK(p.Boxes("Server wirklich beenden ?").empty());
  CHECK(ShownAndEnabled(editor));
  CHECK_FALSE(p.Ended(0));
  PostMessageA(editor, WM_CLOSE, 0, 0);
  REQUIRE(PumpUntil([&] { return !IsWindowVisible(editor) && IsWindowEnabled(main); }, 20000));

  // Closes to all windows: one stop question, asked once; Nein keeps everything.
  p.CloseAll();
  std::vector<HWND> asked;
  REQUIRE(PumpUntil([&] { return !(asked = p.Boxes("Server wirklich beenden ?")).empty(); }, 20000));
  Pump(1500);
  asked = p.Boxes("Server wirklich beenden ?");
  CHECK(asked.size() == 1);
  CHECK(p.Boxes("Änderungen speichern ?").empty());
  REQUIRE_FALSE(asked.empty());
  HWND no = FindWindowExA(asked[0], nullptr, "Button", "&Nein");
  REQUIRE(no != nullptr);
  SendMessageA(no, BM_CLICK, 0, 0);
  CHECK(PumpUntil([&] { return p.Boxes("Server wirklich beenden ?").empty(); }, 5000));
  Pump(1500);
  CHECK(p.Boxes("Server wirklich beenden ?").empty());
  CHECK_FALSE(p.Ended(0));
  CHECK(p.Status() == "401");
  CHECK(p.Status(AnnaCredentials) == "200");
  CHECK(FileText(p.Ini) == settings);

  // And Ja ends the program, again without touching the settings file.
  p.CloseAll();
  REQUIRE(PumpUntil([&] { return !(asked = p.Boxes("Server wirklich beenden ?")).empty(); }, 20000));
  HWND yes = FindWindowExA(asked[0], nullptr, "Button", "&Ja");
  REQUIRE(yes != nullptr);
  SendMessageA(yes, BM_CLICK, 0, 0);
  CHECK(p.Ended(60000));
  CHECK(FileText(p.Ini) == settings);
}

// Pellicot.exe under the closes that other programs send: taskkill without
// /f sends WM_CLOSE to every top-level window of the program, shown or
// hidden. Protection and the settings file stay as they are, and one close
// request asks one question.
#include <doctest.h>

#include <fstream>
#include <sstream>

#include "WindowFixture.h"
#include "program_fixture.h"

namespace {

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
  std::unique_ptr<TProgram> Program;
  TProtectedProgram() {
    CreateDirectoryA((Root.Path + "geheim").c_str(), nullptr);
    Root.Write("geheim\\secret.txt", 6, 's');
    Ini = Root.Path + "Pellicot.ini";
    std::ofstream(Ini, std::ios::binary) << "Port=" << Port << "\r\nRoot=" << Root.Path
                                         << "\r\nAuthDir=geheim:Freunde\r\nAuthUser=anna:pw1:Freunde\r\n";
    Root.Files.push_back("Pellicot.ini");
    Program = std::make_unique<TProgram>("\"cfg=" + Ini + "\"");
  }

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

  // The shown boxes asking Question.
  std::vector<HWND> Boxes(const char* Question) const {
    std::vector<HWND> b;
    for (HWND w : Program->Windows())
      if (IsWindowVisible(w) && FindWindowExA(w, nullptr, "Static", Question)) b.push_back(w);
    return b;
  }
  // What taskkill without /f does.
  void CloseAll() const {
    for (HWND w : Program->Windows()) PostMessageA(w, WM_CLOSE, 0, 0);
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
  REQUIRE(p.Program->Started);
  REQUIRE(PumpUntil([&] { return p.Status() == "401"; }, 30000));
  REQUIRE(p.Status(AnnaCredentials) == "200");
  const std::string title = "Port " + std::to_string(p.Port) + " (Brenvik Webserver)";
  HWND app = p.Program->Titled(title), main = p.Program->Titled("Pellicot");
  REQUIRE(app != nullptr);
  REQUIRE(main != nullptr);
  const std::string settings = FileText(p.Ini);

  // The members editor opened and closed unchanged: it stays, hidden.
  PostMessageA(main, WM_COMMAND, members, 0);
  HWND editor = nullptr;
  REQUIRE(PumpUntil([&] { return ShownAndEnabled(editor = p.Program->Titled(" Members")); }, 20000));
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
  CHECK(PumpUntil([&] { return GetForegroundWindow() == editor; }, 20000));
  Pump(1500);
  CHECK(p.Boxes("Server wirklich beenden ?").empty());
  CHECK(ShownAndEnabled(editor));
  CHECK_FALSE(p.Program->Ended(0));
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
  REQUIRE(Answer(*p.Program, "Server wirklich beenden ?", "&Nein"));
  CHECK(PumpUntil([&] { return p.Boxes("Server wirklich beenden ?").empty(); }, 20000));
  Pump(1500);
  CHECK(p.Boxes("Server wirklich beenden ?").empty());
  CHECK_FALSE(p.Program->Ended(0));
  CHECK(p.Status() == "401");
  CHECK(p.Status(AnnaCredentials) == "200");
  CHECK(FileText(p.Ini) == settings);

  // And Ja ends the program, again without touching the settings file.
  p.CloseAll();
  REQUIRE(Answer(*p.Program, "Server wirklich beenden ?", "&Ja"));
  CHECK(p.Program->Ended(60000));
  CHECK(FileText(p.Ini) == settings);
}

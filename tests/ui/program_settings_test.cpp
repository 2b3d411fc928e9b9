// Pellicot.exe and its settings file when another program holds it, makes it
// read-only or writes it too: nothing is served with settings not read, a
// save that fails says so, and what another copy saved is not lost unasked.
#include <doctest.h>

#include <fstream>
#include <sstream>

#include "WindowFixture.h"
#include "program_fixture.h"
#include "server/PellicotMainUnit.h"

namespace {

std::string FileText(const std::string& Path) {
  std::ifstream f(Path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// True when something accepts connections on the port.
bool Listening(uint16_t Port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(Port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  closesocket(s);
  return ok;
}

// A root with a protected file and a settings file of its own.
struct TSettingsWorld {
  TTempRoot Root;
  uint16_t Port = FreePort();
  std::string Ini;
  TSettingsWorld() {
    CreateDirectoryA((Root.Path + "geheim").c_str(), nullptr);
    Root.Write("geheim\\secret.txt", 6, 's');
    Ini = Root.Path + "Pellicot.ini";
    std::ofstream(Ini, std::ios::binary) << "Port=" << Port << "\r\nRoot=" << Root.Path
                                         << "\r\nAuthDir=geheim:Freunde\r\nAuthUser=anna:pw1:Freunde\r\n";
    Root.Files.push_back("Pellicot.ini");
  }
  ~TSettingsWorld() { SetFileAttributesA(Ini.c_str(), FILE_ATTRIBUTE_NORMAL); }
  std::string Words() const { return "\"cfg=" + Ini + "\""; }
};

// The command ids of the main window's menu items: a main window built here,
// as the first menus of this process, numbers its items as the program does.
struct TCommands {
  UINT Save = 0, Minimize = 0;
  static const TCommands& Get() {
    static const TCommands c;
    return c;
  }

 private:
  TCommands() {
    TWindowFixture fx;
    Save = static_cast<UINT>(fx.Form->Konfigurationspeichern1.Command);
    Minimize = static_cast<UINT>(fx.Form->Minimize1.Command);
  }
};

// The program's main window once it serves.
HWND ServingMain(const TProgram& P, uint16_t Port) {
  HWND main = nullptr;
  WhileRunning(P, [&] { return Listening(Port) && (main = P.Titled("Pellicot")) != nullptr; });
  return main;
}

bool BoxShown(const TProgram& P, const std::string& Text) {
  for (HWND w : P.Windows())
    if (IsWindowVisible(w) && FindChild(w, "Static", Text.c_str())) return true;
  return false;
}

// Presses the button of the box that shows Text, once box and button take
// input, and waits until the box has gone: a message posted while its modal
// loop still runs would be handled inside that loop. The press is the
// button's own notification, which needs neither the focus nor the mouse.
bool Answered(const TProgram& P, const std::string& Text, const char* Button) {
  auto ready = [](HWND w) { return IsWindowVisible(w) && IsWindowEnabled(w); };
  HWND box = nullptr;
  bool pressed = WhileRunning(
      P, [&] {
        for (HWND w : P.Windows())
          if (ready(w) && FindChild(w, "Static", Text.c_str()))
            if (HWND b = FindButton(w, Button))
              if (ready(b)) {
                box = w;
                return PostMessageA(w, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(b), BN_CLICKED),
                                    reinterpret_cast<LPARAM>(b)) != 0;
              }
        return false;
      });
  return pressed && WhileRunning(P, [&] { return !IsWindow(box) || !IsWindowVisible(box); });
}

// Enter, as the keyboard gives it to the focused control of the box that
// shows Text, once that box has the focus; then waits until the box has gone.
bool EnterPressed(const TProgram& P, const std::string& Text) {
  HWND box = nullptr, focus = nullptr;
  bool pressed = WhileRunning(P, [&] {
    for (HWND w : P.Windows())
      if (IsWindowVisible(w) && IsWindowEnabled(w) && FindChild(w, "Static", Text.c_str())) {
        GUITHREADINFO gui{sizeof gui};
        if (!GetGUIThreadInfo(GetWindowThreadProcessId(w, nullptr), &gui) || !gui.hwndFocus ||
            !IsChild(w, gui.hwndFocus))
          return false;
        box = w;
        focus = gui.hwndFocus;
        PostMessageA(focus, WM_KEYDOWN, VK_RETURN, 1);
        PostMessageA(focus, WM_KEYUP, VK_RETURN, 0xC0000001);
        return true;
      }
    return false;
  });
  return pressed && WhileRunning(P, [&] { return !IsWindow(box) || !IsWindowVisible(box); });
}

}  // namespace

TEST_CASE("a settings file held open by another program at the start: the box names it, nothing is served") {
  TSettingsWorld world;
  const std::string before = FileText(world.Ini);
  // As a backup program or an editor holds it: no sharing at all.
  HANDLE held = CreateFileA(world.Ini.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  REQUIRE(held != INVALID_HANDLE_VALUE);
  TProgram p(world.Words());
  REQUIRE(p.Started);
  const std::string text = "Datei konnte nicht geladen werden.\r" + world.Ini;
  INFO(p.State());
  bool shown = WhileRunning(p, [&] { return BoxShown(p, text); });
  CloseHandle(held);
  REQUIRE(shown);
  CHECK_FALSE(Listening(world.Port));
  CHECK(p.Titled("Fehler") != nullptr);
  // The lock is gone now; the program ends all the same, having served nothing.
  REQUIRE(Answered(p, text, "OK"));
  CHECK(p.Ended(ProgramWaitMs));
  CHECK(p.ExitCode() == 0);
  CHECK_FALSE(Listening(world.Port));
  CHECK(FileText(world.Ini) == before);
}

TEST_CASE("a read-only settings file: each save shows the error box, and the close's Ja keeps the program") {
  const TCommands& commands = TCommands::Get();
  TSettingsWorld world;
  TProgram p(world.Words());
  INFO(p.State());
  REQUIRE(p.Started);
  HWND main = ServingMain(p, world.Port);
  REQUIRE(main != nullptr);
  REQUIRE(SetFileAttributesA(world.Ini.c_str(), FILE_ATTRIBUTE_READONLY));
  const std::string before = FileText(world.Ini);
  const std::string error = "Fehler beim Speichern der .ini-Datei\r" + world.Ini;

  PostMessageA(main, WM_COMMAND, commands.Save, 0);
  REQUIRE(Answered(p, error, "OK"));
  CHECK(FileText(world.Ini) == before);

  // A changed setting; Ja to the save question cannot save it.
  PostMessageA(main, WM_COMMAND, commands.Minimize, 0);
  PostMessageA(main, WM_CLOSE, 0, 0);
  REQUIRE(Answered(p, "Einstellungen speichern ?", "&Ja"));
  REQUIRE(Answered(p, error, "OK"));
  CHECK(FileText(world.Ini) == before);
  CHECK(Listening(world.Port));

  // Still open, and still asking: once the file may be written, Ja saves it.
  REQUIRE(SetFileAttributesA(world.Ini.c_str(), FILE_ATTRIBUTE_NORMAL));
  PostMessageA(main, WM_CLOSE, 0, 0);
  REQUIRE(Answered(p, "Einstellungen speichern ?", "&Ja"));
  CHECK(p.Ended(ProgramWaitMs));
  CHECK(FileText(world.Ini).find("\r\nGUI=minimize\r\n") != std::string::npos);
}

TEST_CASE("two copies on one settings file: a user saved by the other is not written over unasked") {
  const TCommands& commands = TCommands::Get();
  TSettingsWorld world;
  TProgram p(world.Words());
  INFO(p.State());
  REQUIRE(p.Started);
  HWND main = ServingMain(p, world.Port);
  REQUIRE(main != nullptr);

  // The other copy (this process, with the program's own settings code)
  // reads the file, adds a user and saves.
  REQUIRE(LoadSettingsFile(world.Ini));
  CfgAuthUser += "|otto:pw2:Freunde";
  REQUIRE(SaveSettingsFile(world.Ini));
  const std::string withOtto = FileText(world.Ini);
  REQUIRE(withOtto.find("|otto:") != std::string::npos);

  const std::string question = "Die Datei " + world.Ini +
                               " wurde inzwischen von einem anderen Programm geändert.\r"
                               "Trotzdem überschreiben ?";
  // Enter answers Nein: Ja would drop the other's user.
  PostMessageA(main, WM_COMMAND, commands.Save, 0);
  REQUIRE(EnterPressed(p, question));
  CHECK(FileText(world.Ini) == withOtto);
  // The same question again shows that the first save has ended, unwritten.
  PostMessageA(main, WM_COMMAND, commands.Save, 0);
  REQUIRE(WhileRunning(p, [&] { return BoxShown(p, question); }));
  CHECK(FileText(world.Ini) == withOtto);
  REQUIRE(Answered(p, question, "&Ja"));

  // What it wrote itself is no change of another: the next save asks
  // nothing. The stop question shows that both saves have ended.
  PostMessageA(main, WM_COMMAND, commands.Save, 0);
  PostMessageA(main, WM_CLOSE, 0, 0);
  REQUIRE(WhileRunning(p, [&] { return BoxShown(p, "Server wirklich beenden ?"); }));
  CHECK_FALSE(BoxShown(p, question));
  CHECK(FileText(world.Ini).find("|otto:") == std::string::npos);  // the user's own choice
  REQUIRE(Answered(p, "Server wirklich beenden ?", "&Ja"));
  CHECK(p.Ended(ProgramWaitMs));
}

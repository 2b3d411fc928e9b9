// Pellicot.exe under what other programs send. The closes: taskkill without
// /f sends WM_CLOSE to every top-level window of the program, shown or
// hidden. Protection and the settings file stay as they are, and one close
// request asks one question. And the reads of a typed password.
#include <doctest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "WindowFixture.h"
#include "program_fixture.h"
#include "ui/vcl/Grids.h"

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
  static const UINT command = [] {
    TWindowFixture fx;
    return static_cast<UINT>(fx.Form->AuthOptions1.Command);
  }();
  return command;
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

namespace {
// The text of a window of the program, as another program reads it.
std::string TextOf(HWND W) {
  char buf[256] = {0};
  DWORD_PTR n = 0;
  SendMessageTimeoutA(W, WM_GETTEXT, sizeof buf, reinterpret_cast<LPARAM>(buf), SMTO_ABORTIFHUNG, 10000, &n);
  return buf;
}

// The first edit of a window's children from the top, or from the left.
HWND FirstEdit(HWND Parent, bool FromLeft) {
  struct Ctx { HWND Found; LONG At; bool FromLeft; } ctx{nullptr, 0, FromLeft};
  EnumChildWindows(
      Parent,
      [](HWND w, LPARAM l) -> BOOL {
        auto* c = reinterpret_cast<Ctx*>(l);
        char cls[16] = {0};
        GetClassNameA(w, cls, sizeof cls);
        RECT r;
        GetWindowRect(w, &r);
        const LONG at = c->FromLeft ? r.left : r.top;
        if (lstrcmpiA(cls, "Edit") == 0 && (!c->Found || at < c->At)) {
          c->Found = w;
          c->At = at;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&ctx));
  return ctx.Found;
}
// The topmost edit of a dialog: the first field.
HWND FirstField(HWND Dialog) { return FirstEdit(Dialog, false); }
// The cell editor of the members editor's users grid: the leftmost of its edits.
HWND UsersEditor(HWND Editor) { return FirstEdit(Editor, true); }
}  // namespace

// A close sent to an open dialog cancels it, as Windows' dialogs do; the
// closes to the other windows then ask the window's question.
TEST_CASE("closes sent to every window while the listing properties are open cancel them, then one question") {
  TProtectedProgram p;
  REQUIRE(p.Program->Started);
  REQUIRE(PumpUntil([&] { return p.Status() == "401"; }, 30000));
  HWND main = p.Program->Titled("Pellicot");
  REQUIRE(main != nullptr);
  HWND edit = FindButton(main, "edit");
  REQUIRE(edit != nullptr);
  const std::string settings = FileText(p.Ini);
  const char Caption[] = "Eigenschaften von Directory-Listings";

  PostMessageA(edit, BM_CLICK, 0, 0);
  HWND dialog = nullptr;
  REQUIRE(PumpUntil([&] { return ShownAndEnabled(dialog = p.Program->Titled(Caption)); }, 20000));
  HWND title = FirstField(dialog);
  REQUIRE(title != nullptr);
  REQUIRE(TextOf(title) == "Directory Listing");
  SendMessageA(title, WM_SETTEXT, 0, reinterpret_cast<LPARAM>("Getippter Titel"));
  REQUIRE(TextOf(title) == "Getippter Titel");
  // The dialog is in front, so the closes reach it first, as taskkill's do.
  REQUIRE(PumpUntil([&] { return GetForegroundWindow() == dialog; }, 30000));

  p.CloseAll();
  REQUIRE(PumpUntil([&] { return !p.Boxes("Server wirklich beenden ?").empty(); }, 20000));
  CHECK_FALSE(IsWindowVisible(dialog));
  Pump(1500);
  CHECK(p.Boxes("Server wirklich beenden ?").size() == 1);
  // What was typed is dropped: the settings did not change, so no save question.
  CHECK(p.Boxes("Einstellungen speichern ?").empty());
  REQUIRE(Answer(*p.Program, "Server wirklich beenden ?", "&Nein"));
  CHECK(PumpUntil([&] { return p.Boxes("Server wirklich beenden ?").empty(); }, 20000));
  CHECK_FALSE(p.Program->Ended(0));
  CHECK(p.Status() == "401");

  // Opened again, it shows the stored title.
  REQUIRE(PumpUntil([&] { return IsWindowEnabled(main) && IsWindowEnabled(edit); }, 20000));
  PostMessageA(edit, BM_CLICK, 0, 0);
  REQUIRE(PumpUntil([&] { return ShownAndEnabled(dialog); }, 20000));
  CHECK(TextOf(title) == "Directory Listing");
  CHECK(FileText(p.Ini) == settings);
}


TEST_CASE("another program that asks the password cell for its text gets the mask; the program saves the typed one") {
  const UINT members = MembersCommand();
  TProtectedProgram p;
  REQUIRE(p.Program->Started);
  REQUIRE(PumpUntil([&] { return p.Status() == "401"; }, 30000));
  HWND main = p.Program->Titled("Pellicot");
  REQUIRE(main != nullptr);
  PostMessageA(main, WM_COMMAND, members, 0);
  HWND editor = nullptr;
  REQUIRE(PumpUntil([&] { return ShownAndEnabled(editor = p.Program->Titled(" Members")); }, 20000));
  HWND ed = UsersEditor(editor);
  REQUIRE(ed != nullptr);

  // Tab to anna's password, then a new one typed over the mask.
  PostMessageA(ed, WM_KEYDOWN, VK_TAB, 1);
  REQUIRE(PumpUntil([&] { return SendMessageA(ed, EM_GETPASSWORDCHAR, 0, 0) != 0; }, 20000));
  for (char c : std::string("neu12")) PostMessageA(ed, WM_CHAR, static_cast<WPARAM>(c), 1);
  // Typed: the caret stands behind the fifth character.
  REQUIRE(PumpUntil([&] { return SendMessageA(ed, EM_GETSEL, 0, 0) == MAKELONG(5, 5); }, 20000));

  struct Read {
    const char* Name;
    UINT Msg;
  } reads[] = {{"WM_GETTEXT", WM_GETTEXT}, {"EM_GETLINE", EM_GETLINE}, {"WM_GETTEXTLENGTH", WM_GETTEXTLENGTH}};
  for (const Read& r : reads) {
    CAPTURE(std::string(r.Name));
    char buf[64] = {0};
    *reinterpret_cast<WORD*>(buf) = sizeof buf - 1;
    DWORD_PTR got = 0;
    REQUIRE(SendMessageTimeoutA(ed, r.Msg, r.Msg == WM_GETTEXT ? sizeof buf : 0,
                                r.Msg == WM_GETTEXTLENGTH ? 0 : reinterpret_cast<LPARAM>(buf), SMTO_ABORTIFHUNG,
                                10000, &got));
    if (r.Msg == WM_GETTEXTLENGTH) {
      CHECK(got == strlen(TStringGrid::PasswordMask));
    } else {
      buf[got < sizeof buf ? got : sizeof buf - 1] = '\0';
      CHECK(std::string(buf) == std::string(TStringGrid::PasswordMask));
    }
  }

  // The program itself reads what was typed: anna logs in with it after "speichern".
  HWND save = FindButton(editor, "speichern");
  REQUIRE(save != nullptr);
  PostMessageA(save, BM_CLICK, 0, 0);
  CHECK(PumpUntil([&] { return p.Status("YW5uYTpuZXUxMg==") == "200"; }, 30000));  // anna:neu12
  CHECK(p.Status(AnnaCredentials) == "401");
  CHECK(FileText(p.Ini).find("neu12") == std::string::npos);
}

// Pellicot.exe under what other programs send. The closes: taskkill without
// /f sends WM_CLOSE to every top-level window of the program, shown or
// hidden. Protection and the settings file stay as they are, and one close
// request asks one question. And the reads of a typed password.
#include <doctest.h>

#include <cstring>
#include <functional>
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
    // As long as the connection and the program live: a loaded machine may
    // take long to answer.
    ReceiveUntil(c, *Program, "\r\n");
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

// The command ids of the menu items "geschütztes Verzeichnis und Passworte ..."
// and "in öffentliche Link-Liste eintragen ...": a main window built here, as
// the first menus of this process, numbers its items as the program numbers
// its own (another process's menus cannot be read).
struct TCommands {
  UINT Members = 0, Linklist = 0;
  static const TCommands& Get() {
    static const TCommands c;
    return c;
  }

 private:
  TCommands() {
    TWindowFixture fx;
    Members = static_cast<UINT>(fx.Form->AuthOptions1.Command);
    Linklist = static_cast<UINT>(fx.Form->inLinkListeeintragen1.Command);
  }
};
UINT MembersCommand() { return TCommands::Get().Members; }

bool ShownAndEnabled(HWND W) { return W && IsWindowVisible(W) && IsWindowEnabled(W); }

}  // namespace

TEST_CASE("closes sent to every window of the program keep protection and settings; one question each") {
  const UINT members = MembersCommand();
  TProtectedProgram p;
  INFO(p.Program->State());
  REQUIRE(p.Program->Started);
  REQUIRE(WhileRunning(*p.Program, [&] { return p.Status() == "401"; }));
  REQUIRE(p.Status(AnnaCredentials) == "200");
  const std::string title = "Port " + std::to_string(p.Port) + " (Brenvik Webserver)";
  HWND app = p.Program->Titled(title), main = p.Program->Titled("Pellicot");
  REQUIRE(app != nullptr);
  REQUIRE(main != nullptr);
  const std::string settings = FileText(p.Ini);

  // The members editor opened and closed unchanged: it stays, hidden.
  PostMessageA(main, WM_COMMAND, members, 0);
  HWND editor = nullptr;
  REQUIRE(WhileRunning(*p.Program, [&] { return ShownAndEnabled(editor = p.Program->Titled(" Members")); }));
  PostMessageA(editor, WM_CLOSE, 0, 0);
  REQUIRE(WhileRunning(*p.Program, [&] { return !IsWindowVisible(editor) && IsWindowEnabled(main); }));

  // A close to the hidden editor asks nothing.
  PostMessageA(editor, WM_CLOSE, 0, 0);
  Pump(1500);
  CHECK(p.Boxes("Änderungen speichern ?").empty());
  CHECK_FALSE(IsWindowVisible(editor));

  // Under the open editor a close of the application window ends nothing:
  // the editor comes to the front.
  PostMessageA(main, WM_COMMAND, members, 0);
  REQUIRE(WhileRunning(*p.Program, [&] { return ShownAndEnabled(editor); }));
  SetForegroundWindow(main);
  PostMessageA(app, WM_CLOSE, 0, 0);
  CHECK(WhileRunning(*p.Program, [&] { return GetForegroundWindow() == editor; }));
  Pump(1500);
  CHECK(p.Boxes("Server wirklich beenden ?").empty());
  CHECK(ShownAndEnabled(editor));
  CHECK_FALSE(p.Program->Ended(0));
  PostMessageA(editor, WM_CLOSE, 0, 0);
  REQUIRE(WhileRunning(*p.Program, [&] { return !IsWindowVisible(editor) && IsWindowEnabled(main); }));

  // Closes to all windows: one stop question, asked once; Nein keeps everything.
  p.CloseAll();
  std::vector<HWND> asked;
  REQUIRE(WhileRunning(*p.Program, [&] { return !(asked = p.Boxes("Server wirklich beenden ?")).empty(); }));
  Pump(1500);
  asked = p.Boxes("Server wirklich beenden ?");
  CHECK(asked.size() == 1);
  CHECK(p.Boxes("Änderungen speichern ?").empty());
  REQUIRE(Answer(*p.Program, "Server wirklich beenden ?", "&Nein"));
  CHECK(WhileRunning(*p.Program, [&] { return p.Boxes("Server wirklich beenden ?").empty(); }));
  Pump(1500);
  CHECK(p.Boxes("Server wirklich beenden ?").empty());
  CHECK_FALSE(p.Program->Ended(0));
  CHECK(p.Status() == "401");
  CHECK(p.Status(AnnaCredentials) == "200");
  CHECK(FileText(p.Ini) == settings);

  // And Ja ends the program, again without touching the settings file.
  p.CloseAll();
  REQUIRE(Answer(*p.Program, "Server wirklich beenden ?", "&Ja"));
  CHECK(p.Program->Ended(ProgramWaitMs));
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

// Closes sent to every window while a dialog is open (as taskkill without /f
// sends them): the dialog goes as "Abbrechen" makes it go, dropping what was
// typed, and the window then asks its one question; the members editor with
// unsaved rows asks its own question instead, which uses up the closes: after
// its answer the program runs on and asks nothing.
TEST_CASE("closes sent to every window while a dialog is open: the dialog goes, or the members editor asks for its unsaved rows") {
  const UINT members = TCommands::Get().Members, linklist = TCommands::Get().Linklist;
  TProtectedProgram p;
  INFO(p.Program->State());
  REQUIRE(p.Program->Started);
  REQUIRE(WhileRunning(*p.Program, [&] { return p.Status() == "401"; }));
  HWND main = p.Program->Titled("Pellicot");
  REQUIRE(main != nullptr);
  const std::string settings = FileText(p.Ini);
  const char* const Stop = "Server wirklich beenden ?";
  const char* const SaveRows = "Änderungen speichern ?";
  struct Row {
    const char* Dialog;
    const char* Caption;
    std::function<void()> Open;
    // Types into the dialog once it is open; empty: nothing typed.
    std::function<bool(HWND Dialog)> Type;
    const char* Question;  // that comes after the closes
  };
  auto post = [](HWND w, UINT msg, WPARAM wp) { return [=] { PostMessageA(w, msg, wp, 0); }; };
  auto typeTitle = [](HWND dialog) {
    HWND title = FirstField(dialog);
    if (!title) return false;
    SendMessageA(title, WM_SETTEXT, 0, reinterpret_cast<LPARAM>("Getippter Titel"));
    return TextOf(title) == "Getippter Titel";
  };
  auto typeRow = [&](HWND dialog) {
    HWND ed = UsersEditor(dialog);
    if (!ed) return false;
    PostMessageA(ed, WM_CHAR, 'x', 1);
    return WhileRunning(*p.Program, [&] { return TextOf(ed).find('x') != std::string::npos; });
  };
  const Row rows[] = {
      {"listing properties", "Eigenschaften von Directory-Listings", post(FindButton(main, "edit"), BM_CLICK, 0),
       typeTitle, Stop},
      {"link list", " Brenvik Linkliste für temporäre Webserver", post(main, WM_COMMAND, linklist), typeTitle, Stop},
      {"folder chooser", "Ordner auswählen", post(FindButton(main, "Ordner wählen"), BM_CLICK, 0), nullptr, Stop},
      {"members editor, unchanged", " Members", post(main, WM_COMMAND, members), nullptr, Stop},
      {"members editor with unsaved rows", " Members", post(main, WM_COMMAND, members), typeRow, SaveRows},
  };
  for (const Row& r : rows) {
    CAPTURE(std::string(r.Dialog));
    REQUIRE(WhileRunning(*p.Program, [&] { return IsWindowEnabled(main) && p.Boxes(Stop).empty(); }));
    r.Open();
    HWND dialog = nullptr;
    REQUIRE(WhileRunning(*p.Program, [&] { return ShownAndEnabled(dialog = p.Program->Titled(r.Caption)); }));
    if (r.Type) REQUIRE(r.Type(dialog));
    // The dialog is in front, so the closes reach it first, as taskkill's do.
    REQUIRE(WhileRunning(*p.Program, [&] { return GetForegroundWindow() == dialog; }));

    p.CloseAll();
    REQUIRE(WhileRunning(*p.Program, [&] { return !p.Boxes(r.Question).empty(); }));
    Pump(1500);
    CHECK(p.Boxes(r.Question).size() == 1);
    CHECK(p.Boxes(r.Question == Stop ? SaveRows : Stop).empty());
    CHECK(p.Boxes("Einstellungen speichern ?").empty());  // what was typed is no setting
    if (r.Question == Stop) CHECK_FALSE(IsWindowVisible(dialog));
    REQUIRE(Answer(*p.Program, r.Question, "&Nein"));
    CHECK(WhileRunning(*p.Program, [&] { return p.Boxes(r.Question).empty() && !IsWindowVisible(dialog); }));
    // Nothing more is asked, and the program serves on, protected as before.
    Pump(1500);
    CHECK(p.Boxes(Stop).empty());
    CHECK(p.Boxes(SaveRows).empty());
    CHECK_FALSE(p.Program->Ended(0));
    CHECK(p.Status() == "401");
    CHECK(p.Status(AnnaCredentials) == "200");
  }

  // The listing properties opened again show the stored title.
  HWND edit = FindButton(main, "edit");
  PostMessageA(edit, BM_CLICK, 0, 0);
  HWND dialog = nullptr;
  REQUIRE(WhileRunning(*p.Program, [&] {
    return ShownAndEnabled(dialog = p.Program->Titled("Eigenschaften von Directory-Listings"));
  }));
  CHECK(TextOf(FirstField(dialog)) == "Directory Listing");
  CHECK(FileText(p.Ini) == settings);
}

TEST_CASE("another program that asks the password cell for its text gets the mask; the program saves the typed one") {
  const UINT members = MembersCommand();
  TProtectedProgram p;
  INFO(p.Program->State());
  REQUIRE(p.Program->Started);
  REQUIRE(WhileRunning(*p.Program, [&] { return p.Status() == "401"; }));
  HWND main = p.Program->Titled("Pellicot");
  REQUIRE(main != nullptr);
  PostMessageA(main, WM_COMMAND, members, 0);
  HWND editor = nullptr;
  REQUIRE(WhileRunning(*p.Program, [&] { return ShownAndEnabled(editor = p.Program->Titled(" Members")); }));
  HWND ed = UsersEditor(editor);
  REQUIRE(ed != nullptr);

  // Tab to anna's password, then a new one typed over the mask.
  PostMessageA(ed, WM_KEYDOWN, VK_TAB, 1);
  REQUIRE(WhileRunning(*p.Program, [&] { return SendMessageA(ed, EM_GETPASSWORDCHAR, 0, 0) != 0; }));
  for (char c : std::string("neu12")) PostMessageA(ed, WM_CHAR, static_cast<WPARAM>(c), 1);
  // Typed: the caret stands behind the fifth character.
  REQUIRE(WhileRunning(*p.Program, [&] { return SendMessageA(ed, EM_GETSEL, 0, 0) == MAKELONG(5, 5); }));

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
  CHECK(WhileRunning(*p.Program, [&] { return p.Status("YW5uYTpuZXUxMg==") == "200"; }));  // anna:neu12
  CHECK(p.Status(AnnaCredentials) == "401");
  CHECK(FileText(p.Ini).find("neu12") == std::string::npos);
}

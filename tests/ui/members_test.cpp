// The members editor as the user meets it: the grids filled from the
// settings, saving through the dialog, the close question, and the running
// server using the new protection data at once.
#include <doctest.h>

#include "dialogs_fixture.h"
#include "queue_keys.h"
#include "server/PellicotMainUnit.h"
#include "ui/MembersFormUnit.h"
#include "ui/vcl/Clipbrd.h"
#include "ui/vcl/Dialogs.h"

namespace {

const char Aborted[] = "\rSpeichern abgebrochen.";
const char TokenPrefix[] = "$pbkdf2-sha256$";

// Settings of one test, with the settings file in a folder of its own.
struct MembersWorld {
  std::string Dir = TestFolder("members");
  MembersWorld(const std::string& AuthDir, const std::string& AuthUser) {
    CfgFileName = Dir + "Pellicot.ini";
    DeleteFileA(CfgFileName.c_str());
    CfgAuthDir = AuthDir;
    CfgAuthUser = AuthUser;
  }
  ~MembersWorld() {
    CfgAuthDir.clear();
    CfgAuthUser.clear();
  }
};

TMembersForm& F() { return *MembersForm; }

std::vector<std::string> Column(TStringGrid& G, int Col) {
  std::vector<std::string> c;
  for (int r = 1; r < G.RowCount(); r++)
    if (!G.Cell(Col, r).empty()) c.push_back(G.Cell(Col, r));
  return c;
}

// Types into a cell the way the user does: select it, then the editor.
void TypeInto(TStringGrid& G, int Col, int Row, const std::string& Text) {
  G.Select(Col, Row);
  SetWindowTextA(G.EditorHandle(), Text.c_str());
}

void CloseDialog() { F().Close(); }

}  // namespace

TEST_CASE("nothing stored: the three default groups, no status, no close question") {
  MembersWorld world("", "");
  BoxRecorder boxes;
  std::vector<std::string> groups, users;
  std::string status;
  ModalSteps steps({[&] {
                      groups = Column(F().GroupsGrid, 0);
                      users = Column(F().UsersGrid, 0);
                      status = F().StatusBar.SimpleText();
                    },
                    CloseDialog});
  CHECK(!EditMembers());
  CHECK(steps.Done() == 2);
  CHECK(groups == std::vector<std::string>{"Freunde", "Hobby", "Firma"});
  CHECK(users.empty());
  CHECK(status.empty());
  CHECK(boxes.Boxes.empty());
  CHECK(F().UsersGrid.Cell(1, 0) == " Passwort");
  CHECK(F().DirsGrid.Cell(0, 0) == " Unterordner");
  CHECK(F().Caption() == " Members");
}

TEST_CASE("at its smallest size every grid shows its header captions whole and two rows below") {
  MembersWorld world("privat:Freunde", "anna:pw:Freunde");
  BoxRecorder boxes;
  struct Seen {
    std::string Grid;
    bool TwoRows;
    std::vector<std::string> Cut;  // header captions not shown whole
  };
  std::vector<Seen> seen;
  int width = 0, height = 0;
  ModalSteps steps({[&] {
                      SetWindowPos(F().Handle, nullptr, 0, 0, 100, 100, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
                      Application.ProcessMessages();
                      width = F().Width();
                      height = F().Height();
                      for (TStringGrid* g : {&F().UsersGrid, &F().GroupsGrid, &F().DirsGrid}) {
                        Seen s{g->Cell(0, 0), false, {}};
                        RECT second = g->CellRect(0, 2);
                        s.TwoRows = second.bottom > second.top && second.bottom <= g->ClientHeight();
                        for (int c = 0; c < g->ColCount(); c++)
                          if (g->CellRect(c, 0).left + 2 + F().TextWidth(g->Cell(c, 0)) > g->ClientWidth())
                            s.Cut.push_back(g->Cell(c, 0));
                        seen.push_back(s);
                      }
                    },
                    CloseDialog});
  EditMembers();
  REQUIRE(steps.Done() == 2);
  CHECK(width > 100);  // it stopped at its smallest size
  CHECK(height > 100);
  REQUIRE(seen.size() == 3);
  for (const Seen& s : seen) {
    CAPTURE(s.Grid);
    CHECK(s.TwoRows);
    CHECK(s.Cut.empty());
  }
  // Not more than the first showing's size.
  CHECK(width <= 696);
  CHECK(height <= 480);
}

TEST_CASE("a save through the dialog reaches the running server at once; the file holds tokens") {
  std::string root = TestFolder("members-root");
  CreateDirectoryA((root + "privat").c_str(), nullptr);
  WriteTextFile(root + "privat\\a.txt", "geheimer Inhalt");
  CfgRoot = root;
  MembersWorld world("privat:Freunde", "anna:alt:Freunde+Hobby");
  RunningServer server;
  REQUIRE(server.Started);
  REQUIRE(ReplyStatus(GetFromServer("/privat/a.txt", "anna:alt")) == "200");
  REQUIRE(ReplyStatus(GetFromServer("/privat/a.txt", "otto:neu")) == "401");

  BoxRecorder boxes;
  boxes.Answers = {mrNo};  // the close question
  std::string status, otto, anna, ottoNoPw;
  std::vector<std::string> groups;
  ModalSteps steps({
      [&] {
        status = F().StatusBar.SimpleText();
        groups = Column(F().GroupsGrid, 0);
        CHECK(F().UsersGrid.Cells[1] == std::vector<std::string>{"anna", "alt", "Freunde+Hobby"});
        TypeInto(F().UsersGrid, 0, 2, "otto");
        TypeInto(F().UsersGrid, 1, 2, "neu");
        TypeInto(F().UsersGrid, 2, 2, "freunde, Hobby");
        TypeInto(F().DirsGrid, 0, 2, "intern/");
        TypeInto(F().DirsGrid, 1, 2, "*");
        F().SaveBtn.Click();
      },
      [&] {
        // Applied while the dialog is still open.
        otto = ReplyStatus(GetFromServer("/privat/a.txt", "otto:neu"));
        anna = ReplyStatus(GetFromServer("/privat/a.txt", "anna:alt"));
        ottoNoPw = ReplyStatus(GetFromServer("/privat/a.txt"));
        CHECK(F().SaveBtn.Enabled());
      },
      CloseDialog,
  });
  CHECK(EditMembers());
  CHECK(steps.Done() == 3);
  CHECK(status == "1 User geladen");
  CHECK(groups == std::vector<std::string>{"Freunde", "Hobby"});
  CHECK(otto == "200");
  CHECK(anna == "200");
  CHECK(ottoNoPw == "401");

  // The close question came although the save passed: the reference is the
  // state at opening.
  REQUIRE(boxes.Boxes.size() == 1);
  CHECK(boxes.Boxes[0].Text == "Änderungen speichern ?");
  CHECK(boxes.Boxes[0].Type == mtConfirmation);
  CHECK(boxes.Boxes[0].Buttons == mbYesNoCancel);

  // Stored with tokens only: the typed password and the old plain one are gone.
  CHECK(CfgAuthDir == "privat:Freunde|intern:*");
  CHECK(CfgAuthUser.rfind("anna:" + std::string(TokenPrefix), 0) == 0);
  CHECK(CfgAuthUser.find("|otto:" + std::string(TokenPrefix)) != std::string::npos);
  CHECK(CfgAuthUser.find(":freunde+Hobby") == CfgAuthUser.size() - 14);
  std::string file = ReadTextFile(CfgFileName);
  CHECK(file.find("AuthUser=anna:" + std::string(TokenPrefix)) != std::string::npos);
  CHECK(file.find(":neu:") == std::string::npos);
  CHECK(file.find(":alt:") == std::string::npos);
  CHECK(file.find("AuthDir=privat:Freunde|intern:*\r\n") != std::string::npos);

  // Reopened: the loaded tokens stay as they are when saved unchanged.
  std::string before = CfgAuthUser;
  boxes.Boxes.clear();
  ModalSteps again({[&] { F().SaveBtn.Click(); }, CloseDialog});
  CHECK(EditMembers());
  CHECK(CfgAuthUser == before);
  CHECK(boxes.Boxes.empty());
}

TEST_CASE("Yes to the close question while a rule fails keeps the dialog open") {
  MembersWorld world("", "anna:pw:Freunde");
  BoxRecorder boxes;
  boxes.Answers = {mrOk, mrYes, mrOk, mrOk, mrCancel, mrOk, mrNo};
  bool stillOpen = false, stillOpenAfterCancel = false;
  ModalSteps steps({
      [&] { TypeInto(F().GroupsGrid, 0, 3, "Freunde Hobby"); },
      CloseDialog,  // box of the check, then the question: Yes, the box again
      [&] {
        stillOpen = F().Modal() && F().Visible();
        TypeInto(F().UsersGrid, 0, 2, "otto");
      },
      CloseDialog,  // box, question: Cancel
      [&] {
        stillOpenAfterCancel = F().Modal();
        TypeInto(F().GroupsGrid, 0, 3, "");
      },
      CloseDialog,  // otto has no password: box, question: No
  });
  CHECK(!EditMembers());
  CHECK(steps.Done() == 6);
  CHECK(stillOpen);
  CHECK(stillOpenAfterCancel);
  const std::string blank = "Gruppe Freunde Hobby enthält das nicht erlaubte Zeichen \" \"" + std::string(Aborted);
  const std::string noPw = "Passwort fehlt beim Benutzer otto." + std::string(Aborted);
  CHECK(boxes.Texts() == std::vector<std::string>{blank, "Änderungen speichern ?", blank, blank,
                                                  "Änderungen speichern ?", noPw,
                                                  "Änderungen speichern ?"});
  CHECK(boxes.Boxes[0].Type == mtError);
  CHECK(boxes.Boxes[0].Buttons == mbOK);
  CHECK(CfgAuthUser == "anna:pw:Freunde");  // nothing stored
}

TEST_CASE("stored data that break a rule are reported at opening; typed rows are not kept") {
  MembersWorld world("Bilder:Fremde|privat/:Freunde", "anna:pw:Freunde");
  BoxRecorder boxes;
  boxes.Answers = {mrNo};
  std::vector<std::string> dirs;
  ModalSteps steps({[&] {
                      dirs = Column(F().DirsGrid, 0);
                      TypeInto(F().DirsGrid, 0, 3, "getippt");
                    },
                    CloseDialog});
  CHECK(!EditMembers());
  // The groups of stored folders are listed, so the stored data pass.
  CHECK(dirs == std::vector<std::string>{"Bilder", "privat/"});
  CHECK(boxes.Texts() == std::vector<std::string>{"Änderungen speichern ?"});
  CHECK(CfgAuthDir == "Bilder:Fremde|privat/:Freunde");

  // A stored user name with a blank: the check's box comes before the dialog;
  // the typed folder is gone.
  CfgAuthUser = "an na:pw:Freunde";
  boxes.Boxes.clear();
  bool shownAfterBox = false;
  ModalSteps again({[&] {
                      dirs = Column(F().DirsGrid, 0);
                      shownAfterBox = boxes.Boxes.size() == 1;
                    },
                    CloseDialog});
  CHECK(!EditMembers());
  CHECK(shownAfterBox);
  const std::string blank =
      "Benutzername an na enthält das nicht erlaubte Zeichen \" \"" + std::string(Aborted);
  // At opening and at closing; no question, since the check fails alike both times.
  CHECK(boxes.Texts() == std::vector<std::string>{blank, blank});
  CHECK(dirs == std::vector<std::string>{"Bilder", "privat/"});
}

TEST_CASE("a settings file that cannot be written: the error box, the data applied all the same") {
  MembersWorld world("", "");
  CfgFileName = world.Dir + "fehlt\\nicht\\da.ini";
  BoxRecorder boxes;
  boxes.Answers = {mrOk, mrNo};
  ModalSteps steps({[&] {
                      TypeInto(F().UsersGrid, 0, 1, "anna");
                      TypeInto(F().UsersGrid, 1, 1, "geheim");
                      F().SaveBtn.Click();
                    },
                    CloseDialog});
  CHECK(EditMembers());  // applied, although the file failed
  REQUIRE(boxes.Boxes.size() == 2);
  CHECK(boxes.Boxes[0].Text == "Fehler beim Speichern der .ini-Datei\r" + CfgFileName);
  CHECK(boxes.Boxes[0].Type == mtError);
  CHECK(boxes.Boxes[0].Text.find("geheim") == std::string::npos);
  CHECK(CfgAuthUser.rfind("anna:" + std::string(TokenPrefix), 0) == 0);
  CHECK(CfgAuthUser.find("geheim") == std::string::npos);
  CHECK(AuthDefs.Users.find("geheim") == std::string::npos);
}

TEST_CASE("more than 50 users and 4 folders: the hidden entries survive a save") {
  // One token for all, so that the test does not pay 52 hashings.
  std::string token = HashAuthPasswords("x:pw:g");
  token = token.substr(2, token.size() - 4);
  REQUIRE(token.rfind(TokenPrefix, 0) == 0);
  std::string users, dirs;
  for (int i = 1; i <= 52; i++)
    users += (i > 1 ? "|" : "") + std::string("u") + std::to_string(i) + ":" + token + ":g";
  for (int i = 1; i <= 5; i++) dirs += (i > 1 ? "|" : "") + std::string("d") + std::to_string(i) + ":g";
  MembersWorld world(dirs, users);
  BoxRecorder boxes;
  std::string status;
  ModalSteps steps({[&] {
                      status = F().StatusBar.SimpleText();
                      F().SaveBtn.Click();
                    },
                    CloseDialog});
  CHECK(EditMembers());
  CHECK(status == "50 User geladen");
  CHECK(boxes.Boxes.empty());
  CHECK(CfgAuthDir == dirs);
  CHECK(CfgAuthUser == users);
  CHECK(AuthDefs.Dirs.size() == 5);
}

//--- Typed with keys through the message queue

namespace {

std::string EditorText(TStringGrid& G) {
  char buf[512] = {};
  GetWindowTextA(G.EditorHandle(), buf, sizeof buf);
  return buf;
}

// True when some cell of the three grids, or the users grid's editor, holds Text.
bool DialogHolds(const std::string& Text) {
  for (TStringGrid* g : {&F().UsersGrid, &F().GroupsGrid, &F().DirsGrid})
    for (const auto& row : g->Cells)
      for (const std::string& c : row)
        if (c.find(Text) != std::string::npos) return true;
  return EditorText(F().UsersGrid).find(Text) != std::string::npos;
}

}  // namespace

TEST_CASE("a new password typed over a loaded one is stored, and the user logs in with it") {
  using namespace queue_keys;
  std::string root = TestFolder("members-keys-root");
  CreateDirectoryA((root + "privat").c_str(), nullptr);
  WriteTextFile(root + "privat\\a.txt", "geheimer Inhalt");
  CfgRoot = root;
  MembersWorld world("privat:Freunde", HashAuthPasswords("anna:alt:Freunde"));
  RunningServer server;
  REQUIRE(server.Started);
  REQUIRE(ReplyStatus(GetFromServer("/privat/a.txt", "anna:alt")) == "200");

  BoxRecorder boxes;
  boxes.Answers = {mrNo};  // the close question: the grids differ from the opening
  bool startsInNameCell = false, typedOverMask = false, storedAsToken = false, typedGone = false;
  std::string oldLogin, newLogin, noLogin;
  ModalSteps steps({
      [&] {
        TStringGrid& g = F().UsersGrid;
        startsInNameCell = g.Col() == 0 && g.Row() == 1;
        FocusOn(g.EditorHandle());
        PressKey(VK_TAB);     // into the password cell
        TypeKeys("neu7");     // over the mask
        typedOverMask = g.Cell(1, 1) == "neu7";
        F().SaveBtn.Click();
      },
      [&] {
        // Applied while the dialog is still open: the old password no longer opens it.
        oldLogin = ReplyStatus(GetFromServer("/privat/a.txt", "anna:alt"));
        newLogin = ReplyStatus(GetFromServer("/privat/a.txt", "anna:neu7"));
        noLogin = ReplyStatus(GetFromServer("/privat/a.txt"));
        // The typed password has left the cell: it holds the token now.
        storedAsToken = F().UsersGrid.Cell(1, 1).rfind(TokenPrefix, 0) == 0;
        typedGone = !DialogHolds("neu7");
      },
      CloseDialog,
  });
  CHECK(EditMembers());
  CHECK(steps.Done() == 3);
  CHECK(startsInNameCell);
  CHECK(typedOverMask);
  CHECK(oldLogin == "401");
  CHECK(newLogin == "200");
  CHECK(noLogin == "401");
  CHECK(storedAsToken);
  CHECK(typedGone);
  CHECK(boxes.Texts() == std::vector<std::string>{"Änderungen speichern ?"});
  CHECK(CfgAuthUser.rfind("anna:" + std::string(TokenPrefix), 0) == 0);
  CHECK(CfgAuthUser.find("neu7") == std::string::npos);
  CHECK(ReadTextFile(CfgFileName).find("neu7") == std::string::npos);
  // The hidden dialog holds neither the typed password nor a token.
  CHECK_FALSE(DialogHolds("neu7"));
  CHECK_FALSE(DialogHolds(TokenPrefix));
  // And the stored password goes on working after the dialog has gone.
  CHECK(ReplyStatus(GetFromServer("/privat/a.txt", "anna:neu7")) == "200");
  CHECK(ReplyStatus(GetFromServer("/privat/a.txt", "anna:alt")) == "401");
}

TEST_CASE("the editor of a filled password cell never shows the stored password's length") {
  using namespace queue_keys;
  MembersWorld world("", "anna:abc:Freunde|berta:ein-sehr-langes-altes-Passwort:Freunde");
  BoxRecorder boxes;
  boxes.Answers = {mrOk, mrNo};  // anna's password is missing at closing; then: do not save
  std::string short1, long2, typed, back, afterBackspace;
  ModalSteps steps({[&] {
                      TStringGrid& g = F().UsersGrid;
                      FocusOn(g.EditorHandle());
                      PressKey(VK_TAB);  // anna's password
                      short1 = EditorText(g);
                      PressKey(VK_DOWN);  // berta's
                      long2 = EditorText(g);
                      TypeKeys("xy");
                      typed = g.Cell(1, 2);
                      PressKey(VK_UP);
                      PressKey(VK_DOWN);  // back in berta's, now holding what was typed
                      back = EditorText(g);
                      PressKey(VK_UP);
                      PressKey(VK_BACK);  // anna's password removed as a whole
                      afterBackspace = g.Cell(1, 1);
                    },
                    CloseDialog});
  EditMembers();
  CHECK(steps.Done() == 2);
  CHECK(short1 == TStringGrid::PasswordMask);
  CHECK(long2 == TStringGrid::PasswordMask);
  CHECK(typed == "xy");
  CHECK(back == TStringGrid::PasswordMask);
  CHECK(afterBackspace.empty());
  // Closing without saving: no typed password stays in the hidden dialog.
  CHECK(boxes.Texts() == std::vector<std::string>{"Passwort fehlt beim Benutzer anna." + std::string(Aborted),
                                                  "Änderungen speichern ?"});
  CHECK_FALSE(DialogHolds("xy"));
  CHECK_FALSE(DialogHolds("ein-sehr-langes"));
  CHECK(CfgAuthUser == "anna:abc:Freunde|berta:ein-sehr-langes-altes-Passwort:Freunde");
}

namespace {

// The popup menu window this thread shows, or null.
HWND ShownPopupMenu() {
  HWND menu = nullptr;
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND w, LPARAM l) -> BOOL {
        char cls[16] = {};
        GetClassNameA(w, cls, sizeof cls);
        if (lstrcmpA(cls, "#32768") == 0 && IsWindowVisible(w)) *reinterpret_cast<HWND*>(l) = w;
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&menu));
  return menu;
}

// Takes the Paste item of the popup menu that this thread shows next, by
// the keys a user presses; PasteOffered tells whether it could be taken.
bool PasteOffered = false;

void CALLBACK TakePaste(HWND, UINT, UINT_PTR Id, DWORD) {
  HWND menu = ShownPopupMenu();
  if (!menu) return;  // not open yet
  KillTimer(nullptr, Id);
  auto m = reinterpret_cast<HMENU>(SendMessageA(menu, MN_GETHMENU, 0, 0));
  int downs = 0;
  for (int i = 0; i < GetMenuItemCount(m); ++i) {
    if (!(GetMenuState(m, i, MF_BYPOSITION) & MF_SEPARATOR)) ++downs;
    if (GetMenuItemID(m, i) == WM_PASTE) {
      PasteOffered = !(GetMenuState(m, i, MF_BYPOSITION) & (MF_GRAYED | MF_DISABLED));
      break;
    }
  }
  auto key = [&](WPARAM vk) {
    PostMessageA(menu, WM_KEYDOWN, vk, 1);
    PostMessageA(menu, WM_KEYUP, vk, 0xC0000001);
  };
  if (!PasteOffered) {
    key(VK_ESCAPE);
    return;
  }
  for (int i = 0; i < downs; ++i) key(VK_DOWN);
  key(VK_RETURN);
}

// A right click into the edit field opens its own context menu, which
// Handle meets on a timer while it is open.
void RightClickWithMenu(HWND Edit, TIMERPROC Handle) {
  UINT_PTR timer = SetTimer(nullptr, 0, 50, Handle);
  PostMessageA(Edit, WM_RBUTTONDOWN, MK_RBUTTON, MAKELPARAM(5, 5));
  PostMessageA(Edit, WM_RBUTTONUP, 0, MAKELPARAM(5, 5));
  Application.ProcessMessages();
  KillTimer(nullptr, timer);
}

// The context menu's Paste is taken.
bool PasteByContextMenu(HWND Edit) {
  PasteOffered = false;
  RightClickWithMenu(Edit, TakePaste);
  return PasteOffered;
}

}  // namespace

TEST_CASE("a password pasted into a masked cell replaces it, after End by Shift+Insert or by the context menu") {
  using namespace queue_keys;
  std::string root = TestFolder("members-paste-root");
  CreateDirectoryA((root + "privat").c_str(), nullptr);
  WriteTextFile(root + "privat\\a.txt", "geheimer Inhalt");
  CfgRoot = root;
  MembersWorld world("privat:Freunde", HashAuthPasswords("anna:alt:Freunde|berta:alt2:Freunde"));
  RunningServer server;
  REQUIRE(server.Started);

  BoxRecorder boxes;
  boxes.Answers = {mrNo};  // the close question
  std::string byKeys, byMenu, annaNew, bertaNew, annaOld, bertaOld;
  bool menuOffered = false;
  ModalSteps steps({
      [&] {
        TStringGrid& g = F().UsersGrid;
        FocusOn(g.EditorHandle());
        PressKey(VK_TAB);  // anna's password, masked
        Clipboard().SetAsText("pw2");
        PressKey(VK_END);
        PressKey(VK_INSERT, true);
        byKeys = g.Cell(1, 1);
        PressKey(VK_DOWN);  // berta's
        Clipboard().SetAsText("pw3");
        menuOffered = PasteByContextMenu(g.EditorHandle());
        byMenu = g.Cell(1, 2);
        F().SaveBtn.Click();
      },
      [&] {
        annaNew = ReplyStatus(GetFromServer("/privat/a.txt", "anna:pw2"));
        bertaNew = ReplyStatus(GetFromServer("/privat/a.txt", "berta:pw3"));
        annaOld = ReplyStatus(GetFromServer("/privat/a.txt", "anna:alt"));
        bertaOld = ReplyStatus(GetFromServer("/privat/a.txt", "berta:alt2"));
      },
      CloseDialog,
  });
  EditMembers();
  CHECK(steps.Done() == 3);
  CHECK(byKeys == "pw2");
  CHECK(menuOffered);
  CHECK(byMenu == "pw3");
  CHECK(annaNew == "200");
  CHECK(bertaNew == "200");
  CHECK(annaOld == "401");
  CHECK(bertaOld == "401");
  CHECK(CfgAuthUser.find(TStringGrid::PasswordMask) == std::string::npos);
}

TEST_CASE("the mask itself cannot be edited: the editor is read-only until the first edit") {
  using namespace queue_keys;
  MembersWorld world("", "anna:abc:Freunde");
  BoxRecorder boxes;
  boxes.Answers = {mrNo};
  bool readOnlyMasked = false, writableAfter = false;
  std::string afterEnd, afterTyping;
  ModalSteps steps({[&] {
                      TStringGrid& g = F().UsersGrid;
                      HWND ed = g.EditorHandle();
                      FocusOn(ed);
                      PressKey(VK_TAB);
                      readOnlyMasked = (GetWindowLongA(ed, GWL_STYLE) & ES_READONLY) != 0;
                      PressKey(VK_END);  // moves the caret only
                      afterEnd = g.Cell(1, 1);
                      TypeKeys("x");
                      writableAfter = !(GetWindowLongA(ed, GWL_STYLE) & ES_READONLY);
                      afterTyping = g.Cell(1, 1);
                    },
                    CloseDialog});
  EditMembers();
  CHECK(steps.Done() == 2);
  CHECK(readOnlyMasked);
  CHECK(afterEnd == "abc");
  CHECK(writableAfter);
  CHECK(afterTyping == "x");
}

TEST_CASE("after speichern the focus is back on the button, and Tab moves it on") {
  using namespace queue_keys;
  MembersWorld world("", "");
  BoxRecorder boxes;
  bool onSave = false, onGrid = false;
  ModalSteps steps({[&] {
                      FocusOn(F().SaveBtn.Handle);
                      PressKey(VK_SPACE);  // pressed as the user does
                      onSave = GetFocus() == F().SaveBtn.Handle;
                      PressKey(VK_TAB);
                      onGrid = GetFocus() == F().UsersGrid.EditorHandle();
                    },
                    CloseDialog});
  EditMembers();
  CHECK(steps.Done() == 2);
  CHECK(onSave);
  CHECK(onGrid);
  CHECK(GetFileAttributesA(CfgFileName.c_str()) != INVALID_FILE_ATTRIBUTES);  // it saved
}

namespace {

// Ctrl held in the thread's key state for the keys that follow.
void HoldCtrl(bool Down) {
  BYTE keys[256];
  GetKeyboardState(keys);
  keys[VK_CONTROL] = keys[VK_LCONTROL] = Down ? 0x80 : 0;
  SetKeyboardState(keys);
}

void CtrlKey(WORD Vk) {
  HoldCtrl(true);
  queue_keys::PressKey(Vk);
  HoldCtrl(false);
}

// Whether the edit field's own context menu, opened by a right click,
// offers Copy; the menu is closed again with Esc.
bool CopyOffered = false;

void CALLBACK LookAtCopy(HWND, UINT, UINT_PTR Id, DWORD) {
  HWND menu = ShownPopupMenu();
  if (!menu) return;
  KillTimer(nullptr, Id);
  auto m = reinterpret_cast<HMENU>(SendMessageA(menu, MN_GETHMENU, 0, 0));
  for (int i = 0; i < GetMenuItemCount(m); ++i)
    if (GetMenuItemID(m, i) == WM_COPY || GetMenuItemID(m, i) == WM_CUT)
      CopyOffered = CopyOffered || !(GetMenuState(m, i, MF_BYPOSITION) & (MF_GRAYED | MF_DISABLED));
  PostMessageA(menu, WM_KEYDOWN, VK_ESCAPE, 1);
  PostMessageA(menu, WM_KEYUP, VK_ESCAPE, 0xC0000001);
}

bool CopyOrCutInContextMenu(HWND Edit) {
  CopyOffered = false;
  RightClickWithMenu(Edit, LookAtCopy);
  return CopyOffered;
}

}  // namespace

TEST_CASE("a typed password reaches the clipboard by no key and no menu; a cut only removes it") {
  using namespace queue_keys;
  MembersWorld world("", "");
  BoxRecorder boxes;
  boxes.Answers = {mrNo};  // the close question
  struct Copy {
    const char* Name;
    std::function<void(HWND)> Do;
    std::string Clip;
  } copies[] = {
      {"Ctrl+Insert", [](HWND) { CtrlKey(VK_INSERT); }, ""},
      {"Ctrl+C", [](HWND) { CtrlKey('C'); }, ""},
      {"WM_COPY", [](HWND e) { SendMessageA(e, WM_COPY, 0, 0); }, ""},
  };
  bool menuOffers = true;
  std::string typed, clipAfterCut, cellAfterCut, clipAfterCtrlX, cellAfterCtrlX;
  ModalSteps steps({[&] {
                      TStringGrid& g = F().UsersGrid;
                      HWND ed = g.EditorHandle();
                      FocusOn(ed);
                      TypeKeys("anna");
                      PressKey(VK_TAB);
                      TypeKeys("geheim7");
                      typed = g.Cell(1, 1);
                      for (Copy& c : copies) {
                        SendMessageA(ed, EM_SETSEL, 0, -1);
                        Clipboard().SetAsText("vorher");
                        c.Do(ed);
                        c.Clip = Clipboard().AsText();
                      }
                      SendMessageA(ed, EM_SETSEL, 0, -1);
                      menuOffers = CopyOrCutInContextMenu(ed);
                      // Shift+Delete cuts: the selection goes, the clipboard stays.
                      SendMessageA(ed, EM_SETSEL, 0, -1);
                      Clipboard().SetAsText("vorher");
                      PressKey(VK_DELETE, true);
                      clipAfterCut = Clipboard().AsText();
                      cellAfterCut = g.Cell(1, 1);
                      TypeKeys("geheim8");
                      SendMessageA(ed, EM_SETSEL, 0, -1);
                      CtrlKey('X');
                      clipAfterCtrlX = Clipboard().AsText();
                      cellAfterCtrlX = g.Cell(1, 1);
                    },
                    CloseDialog});
  EditMembers();
  CHECK(steps.Done() == 2);
  CHECK(typed == "geheim7");
  for (const Copy& c : copies) {
    CAPTURE(std::string(c.Name));
    CHECK(c.Clip == "vorher");
  }
  CHECK_FALSE(menuOffers);
  CHECK(clipAfterCut == "vorher");
  CHECK(cellAfterCut.empty());
  CHECK(clipAfterCtrlX == "vorher");
  CHECK(cellAfterCtrlX.empty());
}

TEST_CASE("a close sent to the hidden editor asks nothing and stores nothing; protection stays") {
  std::string root = TestFolder("members-hidden-root");
  CreateDirectoryA((root + "privat").c_str(), nullptr);
  WriteTextFile(root + "privat\\a.txt", "geheimer Inhalt");
  CfgRoot = root;
  MembersWorld world("privat:Freunde", HashAuthPasswords("anna:alt:Freunde"));
  std::string users = CfgAuthUser;
  RunningServer server;  // builds the protection data from the settings
  REQUIRE(server.Started);
  REQUIRE(ReplyStatus(GetFromServer("/privat/a.txt")) == "401");
  BoxRecorder boxes;
  boxes.Answers = {mrYes, mrYes};
  {
    ModalSteps steps({CloseDialog});
    EditMembers();
  }
  REQUIRE_FALSE(F().Visible());
  // What taskkill and other programs send to every top-level window.
  SendMessageA(F().Handle, WM_CLOSE, 0, 0);
  PostMessageA(F().Handle, WM_CLOSE, 0, 0);
  Application.ProcessMessages();
  CHECK(boxes.Boxes.empty());
  CHECK(CfgAuthUser == users);
  CHECK(CfgAuthDir == "privat:Freunde");
  CHECK(GetFileAttributesA(CfgFileName.c_str()) == INVALID_FILE_ATTRIBUTES);  // not written
  CHECK(ReplyStatus(GetFromServer("/privat/a.txt")) == "401");
  CHECK(ReplyStatus(GetFromServer("/privat/a.txt", "anna:alt")) == "200");

  // The editor's own close handler, reached without the window's guard: it
  // too asks nothing for the hidden editor. (Called directly: the editor is
  // this test's first form, and a Close of it would end the application.)
  TCloseAction action = caHide;
  F().FormClose(&F(), action);
  CHECK(action == caHide);
  CHECK(boxes.Boxes.empty());
  CHECK(CfgAuthUser == users);
  CHECK(GetFileAttributesA(CfgFileName.c_str()) == INVALID_FILE_ATTRIBUTES);
  CHECK(ReplyStatus(GetFromServer("/privat/a.txt")) == "401");
}

TEST_CASE("speichern over a file that another copy wrote since: asked first, Nein keeps that copy's user") {
  MembersWorld world("", "anna:$pbkdf2-sha256$1000$c2FsdA$aGFzaA:standard");
  REQUIRE(SaveSettingsFile(""));  // as this copy wrote it
  const std::string other = "AuthUser=otto:x:standard\r\n";
  WriteTextFile(CfgFileName, other);  // and then the other copy
  BoxRecorder boxes;
  boxes.Answers = {mrNo, mrNo};  // the question before the save, the close question
  ModalSteps steps({[&] {
                      TypeInto(F().UsersGrid, 0, 2, "berta");
                      TypeInto(F().UsersGrid, 1, 2, "geheim");
                      F().SaveBtn.Click();
                    },
                    CloseDialog});
  EditMembers();
  REQUIRE(boxes.Boxes.size() == 2);
  CHECK(boxes.Boxes[0].Text == "Die Datei " + CfgFileName +
                                   " wurde inzwischen von einem anderen Programm geändert.\r"
                                   "Trotzdem überschreiben ?");
  CHECK(boxes.Boxes[0].Type == mtConfirmation);
  CHECK(boxes.Boxes[0].Buttons == mbYesNo);
  CHECK(boxes.Boxes[1].Text == "Änderungen speichern ?");
  CHECK(ReadTextFile(CfgFileName) == other);
}

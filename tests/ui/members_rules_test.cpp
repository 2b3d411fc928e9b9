// The members editor's rules over grid data: loading the stored texts into
// the grids, the checks with their messages, and the texts written back.
#include <doctest.h>

#include "ui/MembersRules.h"

namespace {

// Row 0 of each grid is its header, so each grid gets one row more than its data rows; Users has
// name, password and groups columns, Groups one, Dirs folder and groups.
struct Grids {
  TGridCells Users, Groups, Dirs;
  TMembersData Data;
  Grids() {
    ClearGridCells(Users, 1 + MembersUserRows, 3);
    ClearGridCells(Groups, 1 + MembersGroupRowsAtStart, 1);
    ClearGridCells(Dirs, 1 + MembersDirRows, 2);
  }
  void Load(const std::string& Dirs_, const std::string& Users_) {
    LoadMembers(Dirs_, Users_, Users, Groups, Dirs, Data);
  }
  // Builds; on failure returns the reason, prefixed with "!".
  std::string Build(std::string* DirsOut = nullptr) {
    std::string u, d, why;
    // BuildMembers fills u and d only when every check passes; on failure both stay empty and why
    // holds the message.
    bool ok = BuildMembers(Users, Groups, Dirs, Data, u, d, why);
    if (DirsOut) *DirsOut = d;
    if (!ok) {
      CHECK(u.empty());
      CHECK(d.empty());
      return "!" + why;
    }
    CHECK(why.empty());
    return u;
  }
  void User(int Row, const std::string& Name, const std::string& Pw, const std::string& G) {
    // A whole row is replaced, so the name, password and groups cells are set together.
    Users[Row] = {Name, Pw, G};
  }
};

}  // namespace

TEST_CASE("loading: nothing stored leaves every grid empty") {
  Grids g;
  g.Users[1][0] = "typed before";
  g.Dirs[2][0] = "typed";
  // Loading empty texts clears cells typed before, so no earlier row survives the load.
  g.Load("", "");
  CHECK(g.Data.LoadedUserCount == 0);
  CHECK(g.Data.LoadedGroupCount == 0);
  CHECK(g.Users[1][0].empty());
  CHECK(g.Dirs[2][0].empty());
  // The groups grid has its header row and five empty rows.
  CHECK(g.Groups.size() == 6);
  std::string dirs;
  CHECK(g.Build(&dirs).empty());
  CHECK(dirs.empty());
}

TEST_CASE("loading: a user with two groups and folders; saving unchanged gives the same texts") {
  Grids g;
  // Loading trims blanks around each field, skips empty entries such as " :: " and ":", and gives
  // a user or folder with no groups the group standard.
  g.Load(" privat/ : Freunde | intern:*|:|x", "anna:$tok$a:Freunde+Hobby| :: |otto:pw");
  CHECK(g.Data.LoadedUserCount == 2);
  CHECK(g.Users[1] == std::vector<std::string>{"anna", "$tok$a", "Freunde+Hobby"});
  CHECK(g.Users[2] == std::vector<std::string>{"otto", "pw", "standard"});
  CHECK(g.Dirs[1] == std::vector<std::string>{"privat/", "Freunde"});
  CHECK(g.Dirs[2] == std::vector<std::string>{"intern", "*"});
  CHECK(g.Dirs[3] == std::vector<std::string>{"x", "standard"});
  // Listed in key order, "*" and "standard" like any other group.
  CHECK(g.Data.LoadedGroupCount == 4);
  CHECK(g.Groups[1][0] == "*");
  CHECK(g.Groups[2][0] == "Freunde");
  CHECK(g.Groups[3][0] == "Hobby");
  CHECK(g.Groups[4][0] == "standard");
  CHECK(g.Groups[5][0].empty());
  CHECK(g.Data.Groups.Keys.empty());
  std::string dirs;
  CHECK(g.Build(&dirs) == "anna:$tok$a:Freunde+Hobby|otto:pw:standard");
  // Saving drops the folder's trailing slash: "privat/" is written as "privat".
  CHECK(dirs == "privat:Freunde|intern:*|x:standard");
}

TEST_CASE("loading: the groups grid grows to hold the listed groups and never shrinks") {
  Grids g;
  g.Load("", "a:p:g1+g2+g3+g4+g5+g6+g7");
  CHECK(g.Data.LoadedGroupCount == 7);
  // Seven groups need nine rows: the header, seven names and one empty row.
  CHECK(g.Groups.size() == 9);
  CHECK(g.Groups[7][0] == "g7");
  g.Load("", "");
  // A second load with no groups leaves the grid at nine rows and only clears the cells.
  CHECK(g.Groups.size() == 9);
  CHECK(g.Groups[1][0].empty());
}

TEST_CASE("the groups cell of a user") {
  struct Case {
    const char* cell;
    const char* stored;  // or "!" and the message
  } cases[] = {
      {"Freunde, Hobby", "u:p:Freunde+Hobby"},
      {"freunde", "u:p:freunde"},  // accepted for "Freunde", stored as typed
      {"", "u:p:standard"},
      {"  ", "u:p:standard"},
      {"StAnDaRd", "u:p:StAnDaRd"},
      {"*", "u:p:*"},
      {"Freunde,,Hobby,", "u:p:Freunde+Hobby"},
      {",+,", "u:p:standard"},
      {"\"Hobby\"", "u:p:Hobby"},
      {"*+Freunde", "!User u gehört zur nicht definierten Gruppe *"},
      {"Freunde+Firma", "!User u gehört zur nicht definierten Gruppe Firma"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.cell);
    Grids g;
    g.Groups[1][0] = "Freunde";
    g.Groups[2][0] = " Hobby ";
    g.User(1, " u ", " p ", c.cell);
    CHECK(g.Build() == c.stored);
  }
}

TEST_CASE("group rows") {
  Grids g;
  g.User(1, "u", "p", "Hobby");
  SUBCASE("a row with exactly * is ignored") {
    // A groups row of exactly "*" counts as empty, so "*" stays undefined when combined with other
    // groups.
    g.Groups[1][0] = "*";
    g.Groups[2][0] = "Hobby";
    CHECK(g.Build() == "u:p:Hobby");
    g.User(1, "u", "p", "Hobby+*");
    CHECK(g.Build() == "!User u gehört zur nicht definierten Gruppe *");
  }
  SUBCASE("a forbidden character stops the save") {
    const char* rows[][2] = {
        {"Freunde Hobby", "!Gruppe Freunde Hobby enthält das nicht erlaubte Zeichen \" \""},
        {"a|b", "!Gruppe a|b enthält das nicht erlaubte Zeichen \"|\""},
        {"x%", "!Gruppe x% enthält das nicht erlaubte Zeichen \"%\""},
        {"it's", "!Gruppe it's enthält das nicht erlaubte Zeichen \"'\""},
        {"a/b", "u:p:Hobby"},  // "/" is allowed in group names
    };
    for (auto& r : rows) {
      CAPTURE(r[0]);
      g.Groups[1][0] = "Hobby";
      g.Groups[3][0] = r[0];
      // Space, "|", "%" and "'" stop the save, each named in the message, while "/" is accepted.
      CHECK(g.Build() == r[1]);
    }
  }
}

TEST_CASE("user rows: the rules in order, each message exact") {
  struct Case {
    const char *name, *pw, *groups, *result;
  } cases[] = {
      {"", "geheim", "", "!Benutzername fehlt beim Passwort."},
      {"anna", " ", "", "!Passwort fehlt beim Benutzer anna."},
      {"an na", "geheim", "", "!Benutzername an na enthält das nicht erlaubte Zeichen \" \""},
      {"a/b", "geheim", "", "!Benutzername a/b enthält das nicht erlaubte Zeichen \"/\""},
      {"a\\b", "geheim", "", "!Benutzername a\\b enthält das nicht erlaubte Zeichen \"\\\""},
      {"a:b", "x:y", "", "!Benutzername a:b enthält das nicht erlaubte Zeichen \":\""},
      {"anna", "ge:heim", "",
       "!beim User anna enhält das Passwort das nicht erlaubte Zeichen \":\""},
      {"anna", "ge|heim", "",
       "!beim User anna enhält das Passwort das nicht erlaubte Zeichen \"|\""},
      {"anna", "geheim", "Nix", "!User anna gehört zur nicht definierten Gruppe Nix"},
      {"", "", "Freunde", ""},  // only a groups cell: skipped
      {"anna", "Gehe im!", "", "anna:Gehe im!:standard"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.result);
    Grids g;
    // Row 7 is used, so a rule must hold for any row and not only the first.
    g.User(7, c.name, c.pw, c.groups);
    std::string r = g.Build();
    CHECK(r == c.result);
    // A password never appears in a message.
    if (r[0] == '!' && std::string(c.pw).size() > 2) CHECK(r.find(c.pw) == std::string::npos);
  }
}

TEST_CASE("folder rows") {
  struct Case {
    const char *folder, *groups, *dirs;
  } cases[] = {
      {"privat/", "", "privat:standard"},
      {"privat\\", "", "privat:standard"},
      {"a/b//", "", "a/b/:standard"},
      {"/", "*", "/:*"},
      {"\\", "", "\\:standard"},
      {" Bilder ", "Hobby, Freunde", "Bilder:Hobby+Freunde"},
      {"Bilder", "Firma", "!Ordner Bilder gehört zur nicht definierten Gruppe Firma"},
      {"a:b", "Hobby", "!Ordner a:b enthält das nicht erlaubte Zeichen \":\""},
      {"a|b", "Hobby", "!Ordner a|b enthält das nicht erlaubte Zeichen \"|\""},
      {"", "Hobby", ""},  // no folder: skipped
  };
  for (const Case& c : cases) {
    CAPTURE(c.folder);
    Grids g;
    // Hobby and Freunde are defined, so only Firma fails as an undefined group.
    g.Groups[1][0] = "Hobby";
    g.Groups[2][0] = "Freunde";
    g.Dirs[4] = {c.folder, c.groups};
    std::string dirs;
    std::string r = g.Build(&dirs);
    if (c.dirs[0] == '!')
      CHECK(r == c.dirs);
    else
      CHECK(dirs == c.dirs);
  }
}

TEST_CASE("entries beyond the grids' capacities are kept and written back unchanged") {
  std::string users, dirs;
  for (int i = 1; i <= 53; i++)
    users += (i > 1 ? "|" : "") + std::string("u") + std::to_string(i) + ":$t$" +
             std::to_string(i) + ":g" + std::to_string(i % 3);
  for (int i = 1; i <= 6; i++) dirs += (i > 1 ? "|" : "") + std::string("d") + std::to_string(i) + ":g1";
  Grids g;
  g.Load(dirs, users + "| ");
  // The users grid takes 50 entries and the folders grid 4; the rest are kept in MoreUsers and
  // MoreDirs.
  CHECK(g.Data.LoadedUserCount == 50);
  CHECK(g.Users[50][0] == "u50");
  CHECK(g.Data.MoreUsers == std::vector<std::string>{"u51:$t$51:g0", "u52:$t$52:g1", "u53:$t$53:g2"});
  CHECK(g.Data.MoreDirs == std::vector<std::string>{"d5:g1", "d6:g1"});
  std::string d;
  CHECK(g.Build(&d) == users);
  CHECK(d == dirs);
  // An edit of a shown row keeps the hidden ones behind the grid rows.
  g.Users[2] = {"", "", ""};
  g.Dirs[1] = {"neu", "g2"};
  std::string u = g.Build(&d);
  CHECK(u.find("u2:") == std::string::npos);
  // The hidden users are written after the grid rows, so the text ends with u53 and its 12
  // characters.
  CHECK(u.substr(u.size() - 12) == "u53:$t$53:g2");
  // The hidden folders likewise follow the grid rows, here d5 and d6 after d4.
  CHECK(d == "neu:g2|d2:g1|d3:g1|d4:g1|d5:g1|d6:g1");
}

TEST_CASE("FindForbiddenChar gives the first character of the set, else A") {
  // FindForbiddenChar gives 'A' when no character of the set occurs, else the first one found in
  // the text.
  CHECK(FindForbiddenChar("abc", GroupNameChars) == 'A');
  CHECK(FindForbiddenChar("a=b<c", GroupNameChars) == '=');
  CHECK(FindForbiddenChar("a\\b", GroupNameChars) == 'A');
  // The backslash is forbidden in user names but not in group names; the two sets have 13 and 15
  // characters.
  CHECK(FindForbiddenChar("a\\b", UserNameChars) == '\\');
  CHECK(std::string(GroupNameChars).size() == 13);
  CHECK(std::string(UserNameChars).size() == 15);
  CHECK(SaveAbortedText("Grund") == "Grund\rSpeichern abgebrochen.");
}

TEST_CASE("the stored passwords go back into the grid rows they were built from") {
  Grids g;
  g.Groups[1][0] = "Freunde";
  g.User(1, " anna ", " neu ", "Freunde");
  g.User(3, "otto", "$tok$o", "");  // row 2 is empty and skipped by the check
  g.User(4, "", "", "Freunde");      // only a groups cell: skipped too
  g.User(5, "paul", "pw", "");
  std::string users = g.Build();
  REQUIRE(users == "anna:neu:Freunde|otto:$tok$o:standard|paul:pw:standard");
  // As HashAuthPasswords gives them back: each typed password a token.
  PutStoredPasswords(g.Users, "anna:$tok$A:Freunde|otto:$tok$o:standard|paul:$tok$P:standard");
  CHECK(g.Users[1] == std::vector<std::string>{" anna ", "$tok$A", "Freunde"});
  CHECK(g.Users[2] == std::vector<std::string>{"", "", ""});
  // The name and groups cells stay as typed: otto's groups cell stays empty though standard was
  // stored.
  CHECK(g.Users[3] == std::vector<std::string>{"otto", "$tok$o", ""});
  CHECK(g.Users[4] == std::vector<std::string>{"", "", "Freunde"});
  CHECK(g.Users[5] == std::vector<std::string>{"paul", "$tok$P", ""});
  // An entry that names another user leaves the row as it is.
  PutStoredPasswords(g.Users, "berta:$tok$B:Freunde");
  CHECK(g.Users[1][1] == "$tok$A");
}

/*
 * Converts between the stored member texts and the three grids of the members editor, and checks
 * the grids before they are stored. The user text holds "|"-separated entries of the form
 * "user:password:groups", and the folder text holds entries of the form "folder:groups".
 * LoadMembers fills the grids, keeps the entries beyond the grid rows in Data.MoreUsers and
 * MoreDirs, and lists the groups it met in the groups grid. BuildMembers reverses this:
 * CollectGroups first fills Data.Groups from the groups grid, then each user and folder row is
 * checked against the forbidden characters and those groups. PutStoredPasswords relies on
 * BuildMembers skipping the same rows.
 */
#include "ui/MembersRules.h"

#include "server/HttpServerUnit.h"

#include <algorithm>
#include <cstring>

// Each set lists the characters that the check rejects in that kind of text; every set contains
// "|" and ":", which separate the entries and their parts in the stored texts.
const char GroupNameChars[] = " |:,;*+=\"<&%'";
const char UserNameChars[] = " |:,;*+=\"<&%'/\\";
const char PasswordChars[] = "|:";
const char FolderChars[] = "|:";

namespace {

const char Quote[] = "\"";

// Locale order of two keys, as the sorted group list uses it.
int CompareKeys(const std::string& a, const std::string& b) {
  // CompareStringA answers 1, 2 or 3 for less, equal and greater, so subtracting CSTR_EQUAL gives
  // -1, 0 or 1, with letter case ignored.
  return CompareStringA(LOCALE_USER_DEFAULT, NORM_IGNORECASE, a.data(), (int)a.size(), b.data(),
                        (int)b.size()) - CSTR_EQUAL;
}

// The items of a groups field as the check reads it: characters below "!"
// dropped, "+" and "," separating, an item opened by a double quote running
// to its closing quote. Empty items are kept; callers skip them.
std::vector<std::string> GroupItems(const std::string& Field) {
  std::string f;
  for (char c : Field) {
    // Blanks fall below "!" too, even inside quotes, so "a b" reads as "ab".
    if ((unsigned char)c < '!') continue;
    f += c == '+' ? ',' : c;
  }
  std::vector<std::string> items;
  // "\"a b\"+c," becomes "\"ab\",c," and gives the items "ab" and "c"; ",," would give two empty
  // items.
  size_t i = 0;
  while (i < f.size()) {
    std::string item;
    if (f[i] == '"') {
      size_t close = f.find('"', i + 1);
      if (close == std::string::npos) close = f.size();
      item = f.substr(i + 1, close - i - 1);
      // Without a closing quote the item runs to the end and i passes f.size(). Text after a
      // closing quote, up to the next comma, is added to the quoted part.
      i = close + 1;
    }
    while (i < f.size() && f[i] != ',') item += f[i++];
    items.push_back(item);
    i++;  // the comma
  }
  return items;
}

// Empty items never reach Groups, and Add drops a name that is already listed in any letter case.
void ListGroups(const std::string& Field, TGroupLists& Groups) {
  for (const std::string& g : GroupItems(Field))
    if (!g.empty()) Groups.Add(g);
}

// User name, password and groups field of an entry; a missing ":" leaves
// the following parts empty.
void SplitUserEntry(const std::string& Entry, std::string& User, std::string& Password,
                    std::string& Groups) {
  // "bob:pw:a+b" splits into "bob", "pw" and "a+b"; "bob" alone gives an empty password and empty
  // groups. Anything after the second colon, further colons included, goes to Groups.
  size_t p1 = Entry.find(':');
  User = TrimControls(Entry.substr(0, p1));
  Password.clear();
  Groups.clear();
  if (p1 == std::string::npos) return;
  std::string rest = Entry.substr(p1 + 1);
  size_t p2 = rest.find(':');
  Password = TrimControls(rest.substr(0, p2));
  if (p2 != std::string::npos) Groups = TrimControls(rest.substr(p2 + 1));
}

const std::string& Cell(const TGridCells& Grid, size_t Row, size_t Col) {
  static const std::string empty;
  // Rows or columns beyond the grid read as "", so short or ragged grids count as blank cells.
  if (Row >= Grid.size() || Col >= Grid[Row].size()) return empty;
  return Grid[Row][Col];
}

std::string CharText(char c) { return Quote + std::string(1, c) + Quote; }

// The groups cell of a user or folder row, checked and normalised; False
// with the undefined group.
bool CheckGroupsCell(const std::string& CellText, const TGroupLists& Groups, std::string& Field,
                     std::string& Undefined) {
  Field = TrimControls(CellText);
  // An empty groups cell means the group "standard", and "*" passes unchanged without a check.
  if (Field.empty()) Field = "standard";
  Undefined.clear();
  if (Field == "*") return true;
  CheckGroupList(Field, Groups, Undefined);
  return Undefined.empty();
}

}  // namespace

void TGroupLists::Clear() {
  Keys.clear();
  Names.clear();
}

bool TGroupLists::Has(const std::string& Key) const {
  for (const std::string& k : Keys)
    if (CompareKeys(k, Key) == 0) return true;
  return false;
}

void TGroupLists::Add(const std::string& Group) {
  // Keys holds the upper-cased names, and Names holds the spelling first added, at the same index.
  std::string key = AnsiUpperCase(Group);
  size_t i = 0;
  while (i < Keys.size()) {
    int c = CompareKeys(Keys[i], key);
    if (c == 0) return;
    // Keys stays sorted by CompareKeys, and a new key goes in before the first greater one. An
    // equal key leaves both lists unchanged, so adding "Hobby" and then "HOBBY" keeps "Hobby".
    if (c > 0) break;
    i++;
  }
  Keys.insert(Keys.begin() + i, key);
  Names.insert(Names.begin() + i, Group);
}

char FindForbiddenChar(const std::string& Text, const char* Set) {
  for (char c : Text)
    if (c != 0 && std::strchr(Set, c)) return c;
  // 'A' means no match, since it is in none of the sets. The c != 0 test is needed because strchr
  // would find the set's terminating null for 0.
  return 'A';
}

void ClearGridCells(TGridCells& Grid, int Rows, int Cols) {
  // The grid grows to Rows but never shrinks; row 0, the header, keeps its texts and only takes
  // Cols columns.
  if ((int)Grid.size() < Rows) Grid.resize(Rows);
  for (int r = 0; r < (int)Grid.size(); r++) {
    Grid[r].resize(Cols);
    if (r > 0)
      for (std::string& c : Grid[r]) c.clear();
  }
}

void LoadMembers(const std::string& AuthDir, const std::string& AuthUser, TGridCells& Users,
                 TGridCells& GroupsGrid, TGridCells& Dirs, TMembersData& Data) {
  ClearGridCells(Users, 1 + MembersUserRows, 3);
  ClearGridCells(GroupsGrid, std::max<int>((int)GroupsGrid.size(), 1 + MembersGroupRowsAtStart), 1);
  ClearGridCells(Dirs, 1 + MembersDirRows, 2);
  Data.Groups.Clear();
  Data.MoreUsers.clear();
  Data.MoreDirs.clear();

  // Users
  int row = 1;
  for (const std::string& raw : SplitText(AuthUser, '|')) {
    std::string entry = TrimControls(raw);
    // ":" and "::" are entries whose parts are all empty, so they are skipped without taking a
    // row.
    if (entry.empty() || entry == ":" || entry == "::") continue;
    // Entries beyond the grid rows are kept as they are, and BuildMembers appends them again
    // without a check.
    if (row > MembersUserRows) {
      Data.MoreUsers.push_back(entry);
      continue;
    }
    std::string user, password, groups;
    SplitUserEntry(entry, user, password, groups);
    if (groups.empty()) groups = "standard";
    Users[row] = {user, password, groups};
    ListGroups(groups, Data.Groups);
    row++;
  }
  Data.LoadedUserCount = row - 1;

  // Folders
  row = 1;
  for (const std::string& raw : SplitText(AuthDir, '|')) {
    std::string entry = TrimControls(raw);
    if (entry.empty() || entry == ":") continue;
    if (row > MembersDirRows) {
      Data.MoreDirs.push_back(entry);
      continue;
    }
    size_t p = entry.find(':');
    std::string folder = TrimControls(entry.substr(0, p));
    std::string groups = p == std::string::npos ? "" : TrimControls(entry.substr(p + 1));
    if (groups.empty()) groups = "standard";
    Dirs[row] = {folder, groups};
    ListGroups(groups, Data.Groups);
    row++;
  }

  // The listed groups in key order; the grid grows to hold them all.
  Data.LoadedGroupCount = (int)Data.Groups.Keys.size();
  // With 5 groups and a 4-row grid, the grid grows to 7 rows: the header, the 5 groups and one
  // empty row.
  if (Data.LoadedGroupCount >= (int)GroupsGrid.size())
    ClearGridCells(GroupsGrid, Data.LoadedGroupCount + 2, 1);
  for (int i = 0; i < Data.LoadedGroupCount; i++) GroupsGrid[i + 1][0] = Data.Groups.Names[i];
  // The list is emptied here; CollectGroups refills it from the grid that the user edited.
  Data.Groups.Clear();
}

bool CollectGroups(const TGridCells& GroupsGrid, TGroupLists& Groups, std::string& Reason) {
  Groups.Clear();
  for (size_t r = 1; r < GroupsGrid.size(); r++) {
    std::string g = TrimControls(Cell(GroupsGrid, r, 0));
    if (g.empty() || g == "*") continue;
    char c = FindForbiddenChar(g, GroupNameChars);
    if (c != 'A') {
      Reason = "Gruppe " + g + " enthält das nicht erlaubte Zeichen " + CharText(c);
      return false;
    }
    Groups.Add(g);
  }
  return true;
}

// Undefined becomes the first item that is neither "standard" in any letter case nor in Groups,
// and Field then stays unchanged.
void CheckGroupList(std::string& Field, const TGroupLists& Groups, std::string& Undefined) {
  Undefined.clear();
  std::string joined;
  for (const std::string& item : GroupItems(Field)) {
    if (item.empty()) continue;
    if (AnsiUpperCase(item) != "STANDARD" && !Groups.Has(AnsiUpperCase(item))) {
      Undefined = item;
      return;
    }
    if (!joined.empty()) joined += '+';
    joined += item;
  }
  // With "Freunde" and "Hobby" defined, "freunde, Hobby" becomes "freunde+Hobby"; a field made
  // only of commas becomes "standard".
  Field = joined.empty() ? "standard" : joined;
}

bool BuildMembers(const TGridCells& UsersGrid, const TGridCells& GroupsGrid,
                  const TGridCells& DirsGrid, TMembersData& Data, std::string& Users,
                  std::string& Dirs, std::string& Reason) {
  // The outputs are cleared first, so on failure Users and Dirs are empty and Reason names the
  // first broken rule.
  Users.clear();
  Dirs.clear();
  Reason.clear();
  std::string users, dirs;
  auto fail = [&](const std::string& Why) {
    Reason = Why;
    return false;
  };
  if (!CollectGroups(GroupsGrid, Data.Groups, Reason)) return false;

  for (int r = 1; r <= MembersUserRows; r++) {
    std::string user = TrimControls(Cell(UsersGrid, r, 0));
    std::string password = TrimControls(Cell(UsersGrid, r, 1));
    // A row whose name and password are both empty is skipped, whatever its groups cell holds.
    if (user.empty() && password.empty()) continue;
    if (user.empty()) return fail("Benutzername fehlt beim Passwort.");
    if (password.empty()) return fail("Passwort fehlt beim Benutzer " + user + ".");
    char c = FindForbiddenChar(user, UserNameChars);
    if (c != 'A')
      return fail("Benutzername " + user + " enthält das nicht erlaubte Zeichen " + CharText(c));
    c = FindForbiddenChar(password, PasswordChars);
    if (c != 'A')
      return fail("beim User " + user + " enhält das Passwort das nicht erlaubte Zeichen " +
                  CharText(c));
    std::string groups, undefined;
    if (!CheckGroupsCell(Cell(UsersGrid, r, 2), Data.Groups, groups, undefined))
      return fail("User " + user + " gehört zur nicht definierten Gruppe " + undefined);
    // Each entry starts with "|", and the leading one is cut off at the end.
    users += "|" + user + ":" + password + ":" + groups;
  }
  for (const std::string& entry : Data.MoreUsers) users += "|" + entry;

  for (int r = 1; r <= MembersDirRows; r++) {
    std::string folder = TrimControls(Cell(DirsGrid, r, 0));
    if (folder.empty()) continue;
    char c = FindForbiddenChar(folder, FolderChars);
    if (c != 'A')
      return fail("Ordner " + folder + " enthält das nicht erlaubte Zeichen " + CharText(c));
    std::string groups, undefined;
    if (!CheckGroupsCell(Cell(DirsGrid, r, 1), Data.Groups, groups, undefined))
      return fail("Ordner " + folder + " gehört zur nicht definierten Gruppe " + undefined);
    // A trailing "/" or "\" is dropped unless it is the whole folder: "pub/" becomes "pub", while
    // "/" stays.
    if (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
    dirs += "|" + folder + ":" + groups;
  }
  for (const std::string& entry : Data.MoreDirs) dirs += "|" + entry;

  Users = users.empty() ? users : users.substr(1);
  Dirs = dirs.empty() ? dirs : dirs.substr(1);
  return true;
}

void PutStoredPasswords(TGridCells& UsersGrid, const std::string& Users) {
  std::vector<std::string> entries = SplitText(Users, '|');
  size_t next = 0;
  for (int r = 1; r <= MembersUserRows && r < (int)UsersGrid.size() && next < entries.size(); r++) {
    std::string user = TrimControls(Cell(UsersGrid, r, 0));
    // This skip rule matches the one in BuildMembers, which keeps entries[next] on the row it came
    // from.
    if (user.empty() && TrimControls(Cell(UsersGrid, r, 1)).empty()) continue;  // skipped by the check
    std::string name, password, groups;
    SplitUserEntry(entries[next++], name, password, groups);
    // The password is written only when the names still match; otherwise the row keeps its cell.
    if (name == user && UsersGrid[r].size() > 1) UsersGrid[r][1] = password;
  }
}

std::string SaveAbortedText(const std::string& Reason) {
  return Reason + "\rSpeichern abgebrochen.";
}

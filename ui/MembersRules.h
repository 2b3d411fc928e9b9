// The rules of the members editor over the data of its three grids: reading
// the stored AuthUser/AuthDir texts into the grids, and checking the grids
// and writing the new texts back. No windows here; the dialog copies its
// grid cells in and out and shows the reasons these functions give.
#pragma once
#include <string>
#include <vector>

// A grid's cells: Cells[row][column], row 0 is the header row.
typedef std::vector<std::vector<std::string>> TGridCells;

// Capacities of the users and folders grids (rows below the header).
const int MembersUserRows = 50;
const int MembersDirRows = 4;
const int MembersGroupRowsAtStart = 5;

// Forbidden characters of the cells (each set tested character by character).
extern const char GroupNameChars[];  // 13 characters
extern const char UserNameChars[];   // the 13 and "/" and "\"
extern const char PasswordChars[];   // "|" and ":"
extern const char FolderChars[];     // "|" and ":": they would break the AuthDir text

// The defined groups: Keys upper-cased in the user's locale, sorted, without
// duplicates; Names[i] is the group as first typed for Keys[i].
struct TGroupLists {
  std::vector<std::string> Keys;
  std::vector<std::string> Names;
  void Clear();
  bool Has(const std::string& Key) const;
  // Adds the group unless its key is already there.
  void Add(const std::string& Group);
};

// What the editor keeps between loading and saving besides the grid cells.
struct TMembersData {
  TGroupLists Groups;
  int LoadedUserCount = 0;
  int LoadedGroupCount = 0;
  // Stored entries beyond the grids' capacities, trimmed, in their order.
  // They are not shown and are written back unchanged after the grid rows.
  std::vector<std::string> MoreUsers;
  std::vector<std::string> MoreDirs;
};

// The first character of Text that is in Set, or 'A' when there is none
// ('A' is in no set).
char FindForbiddenChar(const std::string& Text, const char* Set);

// Sizes a grid to Rows rows of Cols cells (header included) and empties
// every cell below the header.
void ClearGridCells(TGridCells& Grid, int Rows, int Cols);

// Fills the three grids from the stored texts. The users grid must have
// 1 + MembersUserRows rows of 3 cells, the folders grid 1 + MembersDirRows
// rows of 2; the groups grid (1 cell a row) grows when the listed groups do
// not fit and never shrinks. The group lists are empty afterwards.
void LoadMembers(const std::string& AuthDir, const std::string& AuthUser, TGridCells& Users,
                 TGridCells& GroupsGrid, TGridCells& Dirs, TMembersData& Data);

// The defined groups from the groups grid into Data.Groups; False with the
// reason when a group holds a forbidden character.
bool CollectGroups(const TGridCells& GroupsGrid, TGroupLists& Groups, std::string& Reason);

// Normalises a groups field (blanks dropped, "+" and "," separate, items
// joined by "+"; only separators give "standard"). Undefined := the first
// group that is neither "standard" nor defined; the field is then unchanged.
void CheckGroupList(std::string& Field, const TGroupLists& Groups, std::string& Undefined);

// Checks every row and builds the new AuthUser and AuthDir texts, the kept
// entries beyond the grids after the grid rows. False with the reason of the
// first rule that fails; Users and Dirs are empty then. Password cells go
// into Users unchanged (tokens or passwords as typed); a reason never holds
// a password.
bool BuildMembers(const TGridCells& UsersGrid, const TGridCells& GroupsGrid,
                  const TGridCells& DirsGrid, TMembersData& Data, std::string& Users,
                  std::string& Dirs, std::string& Reason);

// Puts the stored form of every password back into the users grid: Users is
// the text that BuildMembers built from this grid, after HashAuthPasswords,
// so its entries follow the grid's filled rows in order. A password typed
// in the dialog thereby leaves the grid once it is stored as a token.
void PutStoredPasswords(TGridCells& UsersGrid, const std::string& Users);

// The text of the error box that ends a check.
std::string SaveAbortedText(const std::string& Reason);

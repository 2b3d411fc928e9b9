// The members editor: users with passwords and groups, the group names and
// the protected folders in three grids. Saving checks every row, rebuilds
// the running server's protection data and writes the settings file.
#pragma once
#include <string>

#include "ui/MembersRules.h"
#include "ui/vcl/ComCtrls.h"
#include "ui/vcl/ExtCtrls.h"
#include "ui/vcl/Forms.h"
#include "ui/vcl/Grids.h"
#include "ui/vcl/StdCtrls.h"

class TMembersForm : public TForm {
 public:
  TMembersForm();  // builds the window; FormCreate runs at its end

  TPanel TopPanel;
  TPanel ButtonPanel;
  TButton HelpBtn;
  TButton SaveBtn;
  TStatusBar StatusBar;
  TStringGrid UsersGrid;
  TSplitter Splitter1;
  TPanel Panel2;
  TStringGrid GroupsGrid;
  TSplitter Splitter2;
  TPanel DirPanel;
  TButton Button2;
  TButton Button1;
  TStringGrid DirsGrid;

  void FormCreate(TObject* Sender);
  void SaveBtnClick(TObject* Sender);
  void FormClose(TObject* Sender, TCloseAction& Action);
  void HelpBtnClick(TObject* Sender);

 private:
  // The smallest size shows every grid's header captions whole and its
  // header with two rows below.
  void SetMinimumSize();
};

extern TMembersForm* MembersForm;  // created on first use, kept for the run
extern bool MembersFormCreated;
// Group lists, load counts and the entries beyond the grids of this showing.
extern TMembersData MembersData;
// The texts the check built right after loading: the close question's reference.
extern std::string LoadedUsers;
extern std::string LoadedDirs;
// A save of this showing passed the checks and rebuilt the protection data.
extern bool MembersSaved;

// Shows the editor modally; True when edited members were applied.
bool EditMembers();

// The unit's steps on the dialog's grids.
void LoadMembers(const std::string& AuthDir, const std::string& AuthUser);
// Error box: Reason, a line break and "Speichern abgebrochen.".
void ShowSaveAborted(const std::string& Reason);
// The check; shows the failing rule's box and gives False.
bool BuildMembers(std::string& Users, std::string& Dirs);
// Check, hash the typed passwords, rebuild AuthDefs, store, write the file.
// True when the settings file was written.
bool SaveMembers();

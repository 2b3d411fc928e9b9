#include "ui/MembersFormUnit.h"

#include <algorithm>
#include <vector>

#include "server/HttpCriticalUnit.h"
#include "server/PellicotMainUnit.h"
#include "ui/MainCommandsUnit.h"
#include "ui/Unit1Commands.h"
#include "ui/vcl/Dialogs.h"

TMembersForm* MembersForm = nullptr;
bool MembersFormCreated = false;
TMembersData MembersData;
std::string LoadedUsers;
std::string LoadedDirs;
bool MembersSaved = false;

//--- The window, one block per component in the order of its layout

TMembersForm::TMembersForm() {
  CreateArgs f;
  f.Caption = " Members";
  f.Position = poScreenCenter;
  f.MinimizeBox = false;
  f.MaximizeBox = true;
  f.Font.Name = "Verdana";
  f.Font.Height = -13;
  f.ClientWidth = 680;  // the outer size is set below
  f.ClientHeight = 440;
  CreateForm(f);
  SetBounds((GetSystemMetrics(SM_CXSCREEN) - 696) / 2, (GetSystemMetrics(SM_CYSCREEN) - 480) / 2,
            696, 480);
  OnClose = Method(this, &TMembersForm::FormClose);
  OnCreate = Method(this, &TMembersForm::FormCreate);

  {
    TPanel::CreateArgs a;
    a.Align = alTop;
    a.Height = 41;
    TopPanel.Create(this, a);
  }
  {
    TPanel::CreateArgs a;
    a.Align = alRight;
    a.Width = 255;
    a.BevelOuter = bvNone;
    ButtonPanel.Create(&TopPanel, a);
  }
  {
    TButton::CreateArgs a;
    a.Caption = "Online-Hilfe";
    a.Left = 8;
    a.Top = 8;
    a.Width = 113;
    HelpBtn.Create(&ButtonPanel, a);
    HelpBtn.OnClick = Method(this, &TMembersForm::HelpBtnClick);
  }
  {
    TButton::CreateArgs a;
    a.Caption = "speichern";
    a.Left = 134;
    a.Top = 8;
    a.Width = 113;
    a.Bold = true;
    SaveBtn.Create(&ButtonPanel, a);
    SaveBtn.OnClick = Method(this, &TMembersForm::SaveBtnClick);
  }
  {
    TStatusBar::CreateArgs a;
    a.SimplePanel = true;
    StatusBar.Create(this, a);
  }
  {
    TStringGrid::CreateArgs a;
    a.Align = alLeft;
    a.Width = 377;
    a.ColCount = 3;
    a.RowCount = 1 + MembersUserRows;
    a.DefaultColWidth = 116;
    a.PasswordCol = 1;
    UsersGrid.Create(this, a);
  }
  {
    TSplitter::CreateArgs a;
    a.Align = alLeft;
    a.Size = 3;
    Splitter1.Create(this, a);
  }
  {
    TPanel::CreateArgs a;
    a.Align = alClient;
    a.BevelOuter = bvNone;
    Panel2.Create(this, a);
  }
  {
    TStringGrid::CreateArgs a;
    a.Align = alTop;
    a.Height = 185;
    a.ColCount = 1;
    a.RowCount = 1 + MembersGroupRowsAtStart;
    a.DefaultColWidth = 200;
    GroupsGrid.Create(&Panel2, a);
  }
  {
    TSplitter::CreateArgs a;
    a.Align = alTop;
    a.Size = 3;
    Splitter2.Create(&Panel2, a);
  }
  {
    // Kept hidden: the folder buttons have no function.
    TPanel::CreateArgs a;
    a.Align = alBottom;
    a.Height = 33;
    a.BevelOuter = bvNone;
    a.Visible = false;
    DirPanel.Create(&Panel2, a);
    TButton::CreateArgs b;
    b.Caption = "Ordner wählen";
    b.Left = 4;
    b.Top = 4;
    b.Width = 120;
    Button2.Create(&DirPanel, b);
    b.Caption = "Ordner erstellen";
    b.Left = 130;
    Button1.Create(&DirPanel, b);
  }
  {
    TStringGrid::CreateArgs a;
    a.Align = alClient;
    a.ColCount = 2;
    a.RowCount = 1 + MembersDirRows;
    a.DefaultColWidth = 140;
    DirsGrid.Create(&Panel2, a);
  }
  SetMinimumSize();
  DoCreate();
}

namespace {
const std::vector<std::string> UsersHeader = {" Benutzername", " Passwort", " Gruppe(n)"};
const std::vector<std::string> GroupsHeader = {" Gruppenname"};
const std::vector<std::string> DirsHeader = {" Unterordner", " Gruppe(n)"};

// Client width in which a grid shows every header caption whole.
int HeaderWidth(const TForm& Form, const TStringGrid& Grid, const std::vector<std::string>& Header) {
  int need = 0, left = 0;
  for (int c = 0; c < Grid.ColCount(); c++) {
    // The caption stands 2 pixels into its cell; a little room behind it.
    need = std::max(need, left + 2 + Form.TextWidth(Header[c]) + 4);
    left += Grid.ColWidth(c) + 1;
  }
  return need;
}

// Client height of the header row and two whole rows with their lines.
int TwoRowsHeight(const TStringGrid& Grid) { return 3 * (Grid.DefaultRowHeight() + 1); }
}  // namespace

void TMembersForm::SetMinimumSize() {
  // A grid's frame with both scroll bars around its cells.
  const int frameW = 2 * GetSystemMetrics(SM_CXEDGE) + GetSystemMetrics(SM_CXVSCROLL);
  const int frameH = 2 * GetSystemMetrics(SM_CYEDGE) + GetSystemMetrics(SM_CYHSCROLL);
  int right = std::max(HeaderWidth(*this, GroupsGrid, GroupsHeader), HeaderWidth(*this, DirsGrid, DirsHeader));
  int users = std::max(UsersGrid.Width(), HeaderWidth(*this, UsersGrid, UsersHeader) + frameW);
  int clientW = users + Splitter1.Width() + right + frameW;
  int clientH = TopPanel.Height() + StatusBar.Height() +
                std::max(TwoRowsHeight(UsersGrid) + frameH,
                         GroupsGrid.Height() + Splitter2.Height() + TwoRowsHeight(DirsGrid) + frameH);
  // Narrower than 480, the button panel would cover the grids' headers and cut its buttons.
  Constraints.MinWidth = std::max(480, clientW + Width() - ClientWidth());
  Constraints.MinHeight = std::max(300, clientH + Height() - ClientHeight());
}

void TMembersForm::FormCreate(TObject* Sender) { MembersFormCreated = true; }

//--- The unit's steps

void LoadMembers(const std::string& AuthDir, const std::string& AuthUser) {
  TMembersForm& f = *MembersForm;
  LoadMembers(AuthDir, AuthUser, f.UsersGrid.Cells, f.GroupsGrid.Cells, f.DirsGrid.Cells,
              MembersData);
  f.UsersGrid.CellsChanged();
  f.GroupsGrid.CellsChanged();
  f.DirsGrid.CellsChanged();
}

void ShowSaveAborted(const std::string& Reason) {
  MessageDlg(SaveAbortedText(Reason), mtError, mbOK);
}

bool BuildMembers(std::string& Users, std::string& Dirs) {
  TMembersForm& f = *MembersForm;
  std::string reason;
  if (BuildMembers(f.UsersGrid.Cells, f.GroupsGrid.Cells, f.DirsGrid.Cells, MembersData, Users,
                   Dirs, reason))
    return true;
  ShowSaveAborted(reason);
  return false;
}

bool SaveMembers() {
  TMembersForm& f = *MembersForm;
  f.SaveBtn.SetEnabled(false);
  Application.ProcessMessages();
  std::string users, dirs;
  if (!BuildMembers(users, dirs)) {
    f.SaveBtn.SetEnabled(true);
    return false;
  }
  // Passwords typed in the dialog become tokens; loaded tokens stay.
  users = HashAuthPasswords(users);
  // The typed passwords leave the grid: its cells hold the tokens now.
  PutStoredPasswords(f.UsersGrid.Cells, users);
  f.UsersGrid.CellsChanged();
  {
    HttpLockHold hold;
    BuildAuthDefs(dirs, users, AuthDefs);
    MembersSaved = true;
  }
  CfgAuthDir = dirs;
  CfgAuthUser = users;
  bool saved = SaveSettingsReported();
  f.SaveBtn.SetEnabled(true);
  return saved;
}

bool EditMembers() {
  if (!MembersFormCreated) MembersForm = new TMembersForm();
  TMembersForm& f = *MembersForm;
  f.UsersGrid.Cells[0] = UsersHeader;
  f.GroupsGrid.Cells[0] = GroupsHeader;
  f.DirsGrid.Cells[0] = DirsHeader;
  LoadMembers(CfgAuthDir, CfgAuthUser);
  if (MembersData.LoadedGroupCount == 0 && MembersData.LoadedUserCount == 0) {
    f.GroupsGrid.Cells[1][0] = "Freunde";
    f.GroupsGrid.Cells[2][0] = "Hobby";
    f.GroupsGrid.Cells[3][0] = "Firma";
    f.GroupsGrid.CellsChanged();
  }
  // The full check, so stored data that break a rule are reported already here.
  BuildMembers(LoadedUsers, LoadedDirs);
  MembersSaved = false;
  f.StatusBar.SetSimpleText(
      MembersData.LoadedUserCount > 0 ? std::to_string(MembersData.LoadedUserCount) + " User geladen"
                                      : std::string());
  f.UsersGrid.Select(0, 1);
  f.ActiveControl = &f.UsersGrid;
  f.ShowModal();
  MembersData.Groups.Clear();
  // The hidden dialog keeps no password, typed or stored; the next opening
  // fills the grids afresh.
  ClearGridCells(f.UsersGrid.Cells, f.UsersGrid.RowCount(), f.UsersGrid.ColCount());
  ClearGridCells(f.GroupsGrid.Cells, f.GroupsGrid.RowCount(), f.GroupsGrid.ColCount());
  ClearGridCells(f.DirsGrid.Cells, f.DirsGrid.RowCount(), f.DirsGrid.ColCount());
  f.UsersGrid.CellsChanged();
  f.GroupsGrid.CellsChanged();
  f.DirsGrid.CellsChanged();
  return MembersSaved;
}

//--- Handlers

void TMembersForm::SaveBtnClick(TObject* Sender) { SaveMembers(); }

void TMembersForm::FormClose(TObject* Sender, TCloseAction& Action) {
  // Only a showing holds loaded grids: the hidden dialog's are empty, and
  // saving them would drop all protection.
  if (!Modal() || !Visible()) return;
  std::string users, dirs;
  BuildMembers(users, dirs);
  if (users == LoadedUsers && dirs == LoadedDirs) return;
  switch (MessageDlg("Änderungen speichern ?", mtConfirmation, mbYesNoCancel)) {
    case mrYes:
      if (!SaveMembers()) Action = caNone;
      break;
    case mrNo:
      break;
    default:
      Action = caNone;
      break;
  }
}

void TMembersForm::HelpBtnClick(TObject* Sender) {
  HelpBtn.SetEnabled(false);
  Application.ProcessMessages();
  ShellOpen(Application.Handle, "open", MakerPageURL("/software/webserver/authorization.html"));
  for (int i = 0; i < 2; i++) {
    Sleep(200);
    Application.ProcessMessages();
  }
  HelpBtn.SetEnabled(true);
}

/*
 * Lets the user pick an existing local folder in a modal dialog that is built once and reused,
 * optionally kept inside one drive-letter folder tree. ChooseFolder sets RestrictRoot and
 * RestrictRootUpper, places the dialog through SetCurrentFolder and then shows it; IsPathAllowed
 * and the handlers read those globals while it is open. Each successful move by the user enables
 * OK, and the result is read from the path field, not from the list.
 */
#include "ui/ChooseLocalFolder.h"

#include <objbase.h>
#include <shlobj.h>

#include "server/PellicotMainUnit.h"
#include "ui/MainCommandsUnit.h"

TChooseLocalFolderForm* ChooseLocalFolderForm = nullptr;
// Set by FormCreate when the constructor's DoCreate runs; ChooseFolder reads it to decide whether
// to build the form.
bool ChooserCreated = false;
std::string RestrictRoot;
std::string RestrictRootUpper;

// Works on its own copy, which CharUpperBuffA converts in place by the user locale; the empty
// check keeps &Text[0] from being taken on an empty string.
static std::string UpperLocale(std::string Text) {
  if (!Text.empty()) CharUpperBuffA(&Text[0], static_cast<DWORD>(Text.size()));
  return Text;
}

//--- The form, as its layout gives it

TChooseLocalFolderForm::TChooseLocalFolderForm() {
  TForm::CreateArgs f;
  f.Caption = "Ordner auswählen";
  f.ClientWidth = 373;
  f.ClientHeight = 389;
  f.BorderStyle = bsDialog;
  f.Position = poScreenCenter;
  f.Font.Name = "Verdana";
  f.Font.Height = -13;
  f.CanBeMainForm = false;
  CreateForm(f);
  {
    TDriveComboBox::CreateArgs a;
    a.Left = 8; a.Top = 8; a.Width = 357;
    DriveComboBox.Create(this, a);
  }
  {
    TDirectoryListBox::CreateArgs a;
    a.Left = 8; a.Top = 40; a.Width = 357; a.Height = 273; a.ItemHeight = 16;
    DirectoryListBox.Create(this, a);
  }
  PathEd.Create(this, {"", 8, 320, 357, 21});
  MyDocumentsLabel.Create(this, {"Eigene Dateien", 8, 362, 0, 0, nullptr, /*Link*/ true});
  DesktopLabel.Create(this, {"Desktop", 128, 362, 0, 0, nullptr, /*Link*/ true});
  OkBtn.Create(this, {"Ok", 210, 356, 75, 25, false, false, mrOk, /*Bold*/ true});
  Button1.Create(this, {"Abbruch", 290, 356, 75, 25, false, /*Cancel*/ true, mrCancel});

  DriveComboBox.OnChange = Method(this, &TChooseLocalFolderForm::DriveComboBoxChange);
  DirectoryListBox.OnChange = Method(this, &TChooseLocalFolderForm::DirectoryListBoxChange);
  DirectoryListBox.OnDblClick = Method(this, &TChooseLocalFolderForm::DirectoryListBoxClick);
  DirectoryListBox.OnMouseUp = Method(this, &TChooseLocalFolderForm::DirectoryListBoxMouseUp);
  PathEd.OnKeyPress = Method(this, &TChooseLocalFolderForm::PathEdKeyPress);
  MyDocumentsLabel.OnClick = Method(this, &TChooseLocalFolderForm::MyDocumentsLabelClick);
  DesktopLabel.OnClick = Method(this, &TChooseLocalFolderForm::DesktopLabelClick);
  OnCreate = Method(this, &TChooseLocalFolderForm::FormCreate);
  DoCreate();
}

void TChooseLocalFolderForm::FormCreate(TObject* Sender) { ChooserCreated = true; }

void TChooseLocalFolderForm::DriveComboBoxChange(TObject* Sender) {
  char d = DriveComboBox.Drive();
  // ASCII-only shift, e.g. 'd' (100) becomes 'D' (68), so the letter compares with the upper-cased
  // root and path.
  if (d >= 'a' && d <= 'z') d = static_cast<char>(d - 32);
  if (!RestrictRootUpper.empty() && RestrictRootUpper[0] != d) return;
  const std::string& now = DirectoryListBox.Directory();
  // When the list is already on that drive, e.g. at d:\Work with drive D chosen, nothing happens
  // and the open subfolder is kept.
  if (now.size() >= 2 && now[1] == ':' && UpperLocale(now.substr(0, 1))[0] == d) return;
  std::string root = std::string(1, d) + ":\\";
  // A drive without a medium leaves the list where it is, and so the path
  // field; the drive box goes back to the list's drive.
  if (DirectoryListBox.SetDirectory(root)) PathEd.SetText(root);
  else if (now.size() >= 2 && now[1] == ':') DriveComboBox.SetDrive(now[0]);
}

void TChooseLocalFolderForm::MyDocumentsLabelClick(TObject* Sender) {
  if (SetCurrentFolder(GetSpecialFolderPath(CSIDL_PERSONAL, Handle))) OkBtn.SetEnabled(true);
}

void TChooseLocalFolderForm::DesktopLabelClick(TObject* Sender) {
  if (SetCurrentFolder(GetSpecialFolderPath(CSIDL_DESKTOPDIRECTORY, Handle))) OkBtn.SetEnabled(true);
}

void TChooseLocalFolderForm::DirectoryListBoxMouseUp(TObject* Sender, TMouseButton Button,
                                                     TShiftState Shift, int X, int Y) {
  // A mouse-up on the list acts as a double click: it opens the item and takes it into the path
  // field.
  DirectoryListBoxClick(Sender);
}

void TChooseLocalFolderForm::DirectoryListBoxClick(TObject* Sender) {
  DirectoryListBox.OpenCurrent();
  PathEd.SetText(DirectoryListBox.Directory());
  OkBtn.SetEnabled(true);
}

void TChooseLocalFolderForm::PathEdKeyPress(TObject* Sender, char& Key) {
  if (Key != '\r') return;
  Key = 0;
  std::string path = PathEd.Text();
  if (SetCurrentFolder(path)) {
    OkBtn.SetEnabled(true);
  } else if (!IsPathAllowed(path)) {
    MessageDlg("Der eingegebene Pfad ist nicht erlaubt.", mtError, mbOK);
  } else {
    MessageDlg("Der eingegebene Pfad existiert nicht.", mtError, mbOK);
  }
}

void TChooseLocalFolderForm::DirectoryListBoxChange(TObject* Sender) {
  // Setting the root fires this again, then with an allowed folder.
  if (!IsPathAllowed(DirectoryListBox.Directory())) DirectoryListBox.SetDirectory(RestrictRoot);
}

//--- Operations

bool IsPathAllowed(const std::string& Path) {
  if (RestrictRootUpper.size() < 2 || RestrictRootUpper[1] != ':') return true;
  // Case-insensitive prefix test, e.g. root C:\DATA and path c:\data\x: the first 7 characters
  // upper-case to C:\DATA and match.
  return UpperLocale(Path.substr(0, RestrictRootUpper.size())) == RestrictRootUpper;
}

bool SetCurrentFolder(const std::string& Path) {
  if (Path.empty() || !FolderExists(Path) || !IsPathAllowed(Path)) return false;
  TChooseLocalFolderForm* f = ChooseLocalFolderForm;
  f->DirectoryListBox.SetDirectory(Path);
  f->PathEd.SetText(Path);
  // Only a path with a drive letter syncs the drive box, and only when the box shows another
  // drive, e.g. path d:\x with the box on C switches it to D.
  if (Path.size() >= 2 && Path[1] == ':') {
    char d = UpperLocale(Path.substr(0, 1))[0];
    char shown = f->DriveComboBox.Drive();
    if (shown >= 'a' && shown <= 'z') shown = static_cast<char>(shown - 32);
    if (shown != d) f->DriveComboBox.SetDrive(d);
  }
  return true;
}

std::string ChooseFolder(const std::string& Caption, const std::string& Start,
                         const std::string& Root) {
  std::string candidate;
  if (ChooserCreated) candidate = ChooseLocalFolderForm->DirectoryListBox.Directory();
  else ChooseLocalFolderForm = new TChooseLocalFolderForm();
  TChooseLocalFolderForm* f = ChooseLocalFolderForm;
  // OK stays off until the user moves the dialog; the SetCurrentFolder call below does not enable
  // it.
  f->OkBtn.SetEnabled(false);
  f->SetCaption(Caption.empty() ? std::string("Ordner auswählen") : Caption);

  RestrictRoot = Root;
  if (!RestrictRoot.empty() && (RestrictRoot.back() == '/' || RestrictRoot.back() == '\\'))
    RestrictRoot.pop_back();
  // A drive root stays one: "C:" alone would name the drive's current folder.
  if (RestrictRoot.size() == 2 && RestrictRoot[1] == ':') RestrictRoot += '\\';
  RestrictRootUpper = UpperLocale(RestrictRoot);
  // Roots that are relative, UNC such as \\server\share, or not existing fail here and leave no
  // restriction at all.
  if (RestrictRoot.size() < 2 || RestrictRoot[1] != ':' || !FolderExists(RestrictRoot)) {
    RestrictRoot.clear();
    RestrictRootUpper.clear();
  }
  // A restricted dialog can only show the root's drive, so the drive box is locked.
  f->DriveComboBox.SetEnabled(RestrictRoot.empty());
  f->MyDocumentsLabel.SetEnabled(IsPathAllowed(GetSpecialFolderPath(CSIDL_PERSONAL, f->Handle)));
  f->DesktopLabel.SetEnabled(IsPathAllowed(GetSpecialFolderPath(CSIDL_DESKTOPDIRECTORY, f->Handle)));

  if (!Start.empty()) candidate = Start;
  // Start wins over the previous position; a disallowed or empty choice falls back to the root,
  // and with no root either SetCurrentFolder gets an empty path, returns false and the list stays
  // where it is.
  if (candidate.empty() || !IsPathAllowed(candidate)) candidate = RestrictRoot;
  SetCurrentFolder(candidate);

  f->ActiveControl = &f->DirectoryListBox;
  if (f->ShowModal() != mrOk) return "";
  std::string text = f->PathEd.Text();
  // The text in the path field at OK counts, typed text included; blank text gives an empty
  // result.
  if (TrimBlanks(text).empty()) return "";
  if (text.back() != '\\') text += '\\';
  return FolderExists(text) ? text : std::string();
}

//--- Special folders

std::string GetSpecialFolderPath(int Csidl, HWND Owner) {
  LPITEMIDLIST items = nullptr;
  // A failed lookup or a null item list yields an empty path, which SetCurrentFolder rejects.
  if (FAILED(SHGetSpecialFolderLocation(Owner, Csidl, &items)) || !items) return "";
  char path[MAX_PATH];
  path[0] = '\0';
  BOOL ok = SHGetPathFromIDListA(items, path);
  CoTaskMemFree(items);  // the shell's allocator
  return ok ? std::string(path) : std::string();
}

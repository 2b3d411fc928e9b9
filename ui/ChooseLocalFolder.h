// The folder chooser: a modal dialog in which the user picks a local folder
// from a drive box and a folder list, by typing a path, or through links to
// the documents and desktop folders, optionally kept inside one folder tree.
#pragma once
#include <windows.h>

#include <string>

#include "ui/vcl/Vcl.h"
#include "ui/vcl/FileCtrl.h"

class TChooseLocalFolderForm : public TForm {
 public:
  TDriveComboBox DriveComboBox;
  TDirectoryListBox DirectoryListBox;
  TEdit PathEd;
  TLabel MyDocumentsLabel;
  TLabel DesktopLabel;
  TButton OkBtn;
  TButton Button1;

  TChooseLocalFolderForm();
  void FormCreate(TObject* Sender);
  void DriveComboBoxChange(TObject* Sender);
  void MyDocumentsLabelClick(TObject* Sender);
  void DesktopLabelClick(TObject* Sender);
  void DirectoryListBoxMouseUp(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
  void DirectoryListBoxClick(TObject* Sender);
  void PathEdKeyPress(TObject* Sender, char& Key);
  void DirectoryListBoxChange(TObject* Sender);
};

//--- Unit globals
extern TChooseLocalFolderForm* ChooseLocalFolderForm;  // created at the first ChooseFolder, kept
extern bool ChooserCreated;
extern std::string RestrictRoot;       // without a final "/" or "\"; empty: no restriction
extern std::string RestrictRootUpper;  // RestrictRoot upper-cased (user locale)

// Shows the chooser. Empty Caption: "Ordner auswählen"; empty Start or Root: none.
// Returns the chosen folder ending in "\", or empty on cancel or when the
// typed text is no existing folder.
std::string ChooseFolder(const std::string& Caption, const std::string& Start,
                         const std::string& Root);
// Moves the dialog to an existing, allowed folder; False otherwise. The dialog must exist.
bool SetCurrentFolder(const std::string& Path);
bool IsPathAllowed(const std::string& Path);

// Path of a shell special folder (a CSIDL number), or empty when the shell
// cannot give one. Owner is the window that owns any shell interaction.
std::string GetSpecialFolderPath(int Csidl, HWND Owner);

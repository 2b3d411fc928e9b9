// The folder controls of the folder chooser: a drive box and a folder list.
// They are not coupled to each other; the form moves one when the other changes.
#pragma once
#include <string>
#include <vector>

#include "ui/vcl/StdCtrls.h"

//--- TDirectoryListBox: the path of the current folder from the drive root
// down, indented, then the folder's subfolders, sorted. A folder is opened
// (becomes Directory) by OpenCurrent or SetDirectory; a click only selects.
// Enter opens the selected folder as a double click does: through
// OnDblClick when it is set, else by OpenCurrent.
class TDirectoryListBox : public TListBox {
 public:
  struct CreateArgs {
    int Left = 0, Top = 0, Width = 145, Height = 97;
    int ItemHeight = 16;
  };
  void Create(TWinControl* Parent, const CreateArgs& Args);
  TNotifyEvent OnChange;  // after Directory changed

  // The open folder: "C:\" for a drive root, else without a final backslash.
  const std::string& Directory() const { return FDirectory; }
  // Opens Path when it is an existing folder; False (nothing changed) otherwise.
  bool SetDirectory(const std::string& Path);
  // The folder of item I.
  std::string ItemPath(int I) const;
  // Opens the selected item's folder.
  void OpenCurrent();
  LRESULT WndProc(UINT Msg, WPARAM W, LPARAM L) override;

 private:
  void Fill();
  std::string FDirectory;
  std::vector<std::string> FPaths;
  int FOpenIndex = -1;
};

//--- TDriveComboBox: the drives of the machine as "c:", one selected.
class TDriveComboBox : public TControl {
 public:
  struct CreateArgs {
    int Left = 0, Top = 0, Width = 145, Height = 200;  // height with the list open
  };
  void Create(TWinControl* Parent, const CreateArgs& Args);
  TNotifyEvent OnChange;  // after the user or SetDrive chose another drive

  char Drive() const { return FDrive; }  // lower case; 0 before Create
  void SetDrive(char Letter);            // a letter not in the box changes nothing
  std::vector<char> Drives() const { return FDrives; }
  void Notify(WORD Code) override;

 private:
  std::vector<char> FDrives;
  char FDrive = 0;
};

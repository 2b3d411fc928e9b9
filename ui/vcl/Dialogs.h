// Message boxes and the file dialogs.
#pragma once
#include <functional>
#include <string>

#include "ui/vcl/Controls.h"

//--- Message boxes. Every box of the program goes through MessageDlg, so
// that tests answer them through MessageDlgHook.
enum TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };
enum TMsgDlgBtn : unsigned { mbYes = 1, mbNo = 2, mbOK = 4, mbCancel = 8, mbAbort = 16, mbRetry = 32, mbIgnore = 64 };
// The usual sets.
constexpr unsigned mbYesNo = mbYes | mbNo;
constexpr unsigned mbYesNoCancel = mbYes | mbNo | mbCancel;
constexpr unsigned mbOKCancel = mbOK | mbCancel;

// Shows a modal box with the caption of its type ("Warnung", "Fehler",
// "Information", "Bestätigung"; mtCustom: the application title) and the
// buttons of the set. Returns mrYes, mrNo, mrOk, mrCancel, ...; closing the box is mrCancel.
// Default (one button of the set) is Enter's button and has the focus; 0:
// as Windows' boxes, OK, else Yes, else Retry.
int MessageDlg(const std::string& Text, TMsgDlgType Type, unsigned Buttons, unsigned Default = 0);
// A plain box with an OK button and the application title as caption.
void ShowMessage(const std::string& Text);
// The caption that MessageDlg gives a box of this type.
std::string MessageDlgCaption(TMsgDlgType Type);

// When set, MessageDlg shows nothing and returns what the hook returns.
extern std::function<int(const std::string& Text, TMsgDlgType Type, unsigned Buttons)> MessageDlgHook;

//--- TOpenDialog and TSaveDialog. Filter is "Text|*.ext;*.ext2|Text|*.*".
enum TOpenOption : unsigned {
  ofHideReadOnly = 1, ofFileMustExist = 2, ofPathMustExist = 4, ofEnableSizing = 8, ofOverwritePrompt = 16
};

class TOpenDialog : public TObject {
 public:
  std::string Name;
  std::string Title;
  std::string Filter;
  std::string DefaultExt;
  std::string FileName;    // preset, and the chosen file after Execute
  std::string InitialDir;
  unsigned Options = ofHideReadOnly | ofEnableSizing;
  // True when the user chose a file.
  bool Execute();
  bool IsSave() const { return FSave; }

 protected:
  bool FSave = false;
};

class TSaveDialog : public TOpenDialog {
 public:
  TSaveDialog() { FSave = true; }
};

// When set, Execute shows nothing and returns what the hook returns (it may set FileName).
extern std::function<bool(TOpenDialog* Dialog)> FileDialogHook;

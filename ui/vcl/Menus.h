// Menu bar, popup menus and their items. Items are plain members of the
// form; the Win32 menu is built from them whenever it is needed.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

#include "ui/vcl/Controls.h"

// Shortcut values: a virtual key with these bits (Ctrl+C = 16451).
enum : int { scShift = 0x2000, scCtrl = 0x4000, scAlt = 0x8000 };
std::string ShortCutToText(int ShortCut);

class TMenu;

//--- TMenuItem: caption "-" makes a separator.
class TMenuItem : public TObject {
 public:
  struct CreateArgs {
    std::string Caption;
    TNotifyEvent OnClick;
    bool Checked = false;
    bool Enabled = true;
    bool Visible = true;
    int ShortCut = 0;
  };
  TMenuItem();
  ~TMenuItem() override;
  TMenuItem(const TMenuItem&) = delete;
  TMenuItem& operator=(const TMenuItem&) = delete;
  void Create(TMenuItem* Parent, const CreateArgs& Args);

  std::string Name;
  TNotifyEvent OnClick;
  std::vector<TMenuItem*> Items;
  TMenuItem* Parent = nullptr;
  TMenu* Owner = nullptr;
  int Command = 0;  // the WM_COMMAND id

  const std::string& Caption() const { return FCaption; }
  void SetCaption(const std::string& C);
  bool Checked() const { return FChecked; }
  void SetChecked(bool C);
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool E);
  bool Visible() const { return FVisible; }
  void SetVisible(bool V);
  int ShortCut() const { return FShortCut; }
  void SetShortCut(int S);
  void Click();  // as chosen by the user; a disabled item does nothing

  HMENU BuildPopup() const;  // a new Win32 menu of the children; the caller destroys it
  TMenuItem* FindShortCut(int ShortCut);

 private:
  void Changed();
  std::string FCaption;
  bool FChecked = false;
  bool FEnabled = true;
  bool FVisible = true;
  int FShortCut = 0;
};

class TMenu : public TObject {
 public:
  TMenuItem Items;  // the invisible root
  std::string Name;
  virtual void Changed() {}
};

//--- TMainMenu: the form's menu bar.
class TForm;
class TMainMenu : public TMenu {
 public:
  void Create(TForm* Form);
  void Destroy();  // the menu bar disappears
  void Changed() override;
  HMENU Handle = nullptr;

 private:
  TForm* FForm = nullptr;
};

//--- TPopupMenu: a context menu, opened by the right mouse button on its control.
class TPopupMenu : public TMenu {
 public:
  void Create(TForm* Form) { Items.Owner = this; FForm = Form; }
  TNotifyEvent OnPopup;
  TControl* PopupComponent = nullptr;
  // Runs OnPopup, shows the menu at the screen point and runs the chosen item.
  void Popup(int X, int Y);

 private:
  TForm* FForm = nullptr;
};

// Runs the menu item of a WM_COMMAND id; false when the id is no menu item's.
bool DispatchMenuCommand(int Id);
// Runs the item whose shortcut matches: first the popup menus of the focused
// control and its parents, then the menu bar of its form.
bool HandleShortCut(HWND Focus, int ShortCut);

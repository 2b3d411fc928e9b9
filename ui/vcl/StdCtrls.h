// The standard controls: label, edit, memo, button, check box, list box.
// Each is a Win32 control of its class, subclassed by TControl.
#pragma once
#include <string>
#include <vector>

#include "ui/vcl/Controls.h"

//--- TLabel: a static text; a link label is blue, underlined and shows the hand cursor.
// A label sized to its caption keeps it on one line; one of a given size wraps.
// With ShowAccelChar, "&" marks the accelerator (Alt+letter focuses FocusControl)
// and "&&" stands for "&"; without it every "&" is shown as written.
class TLabel : public TControl {
 public:
  struct CreateArgs {
    std::string Caption;
    int Left = 0, Top = 0;
    int Width = 0, Height = 0;       // 0: sized to the caption
    TControl* FocusControl = nullptr;
    bool Link = false;
    bool ShowAccelChar = true;
  };
  void Create(TWinControl* Parent, const CreateArgs& Args);
  void SetCaption(const std::string& Text);  // re-sizes an auto-sized label
  TControl* FocusControl = nullptr;
  void Notify(WORD Code) override;
  bool DialogChar(char Key) override;
  LRESULT WndProc(UINT Msg, WPARAM W, LPARAM L) override;

 private:
  void AutoSize();
  bool FAutoSize = true;
};

//--- TEdit: a one-line edit field.
class TEdit : public TControl {
 public:
  struct CreateArgs {
    std::string Text;
    int Left = 0, Top = 0, Width = 121, Height = 21;
    bool ReadOnly = false;
    int MaxLength = 0;  // 0: no limit
  };
  void Create(TWinControl* Parent, const CreateArgs& Args);
  TNotifyEvent OnChange;
  bool ReadOnly() const;
  void SetReadOnly(bool R);
  void SetMaxLength(int N);
  void SelectAll();
  void Notify(WORD Code) override;
  HBRUSH CtlColor(HDC Dc) override;
};

//--- TMemo: a multi-line edit field.
class TMemo : public TEdit {
 public:
  struct CreateArgs {
    int Left = 0, Top = 0, Width = 185, Height = 89;
    bool ReadOnly = false;
    bool ScrollBars = true;  // both
    bool WordWrap = false;
  };
  void Create(TWinControl* Parent, const CreateArgs& Args);
  void Clear() { SetText(std::string()); }
  // Tab leaves the memo as in a dialog; Ctrl+Tab stays for the text.
  LRESULT WndProc(UINT Msg, WPARAM W, LPARAM L) override;
};

//--- TButton: a push button; Default and Cancel make it the form's Enter or Esc button.
class TButton : public TControl {
 public:
  struct CreateArgs {
    std::string Caption;
    int Left = 0, Top = 0, Width = 75, Height = 25;
    bool Default = false;
    bool Cancel = false;
    int ModalResult = 0;
    bool Bold = false;
  };
  void Create(TWinControl* Parent, const CreateArgs& Args);
  bool Default() const { return FDefault; }
  void SetDefault(bool D);
  void SetCancel(bool C);
  int ModalResult = 0;  // set into the form's ModalResult by a click
  void Click();         // as a click of the user
  void Notify(WORD Code) override;

 private:
  bool FDefault = false;
};

//--- TCheckBox
class TCheckBox : public TControl {
 public:
  struct CreateArgs {
    std::string Caption;
    int Left = 0, Top = 0, Width = 97, Height = 17;
    bool Checked = false;
  };
  void Create(TWinControl* Parent, const CreateArgs& Args);
  bool Checked() const;
  void SetChecked(bool C);  // does not fire OnClick
  void Notify(WORD Code) override;
};

//--- TListBox: strings with an object pointer each; owner-drawn lists draw through OnDrawItem.
enum TListBoxStyle { lbStandard, lbOwnerDrawFixed };
enum TOwnerDrawState : unsigned { odSelected = 1, odFocused = 2, odDisabled = 4 };
using TDrawItemEvent = std::function<void(TObject* Control, int Index, RECT Rect, unsigned State)>;

class TListBox : public TControl {
 public:
  struct CreateArgs {
    int Left = 0, Top = 0, Width = 121, Height = 97;
    TListBoxStyle Style = lbStandard;
    int ItemHeight = 0;  // 0: the control's own
  };
  void Create(TWinControl* Parent, const CreateArgs& Args);
  TDrawItemEvent OnDrawItem;
  TCanvas Canvas;  // valid inside OnDrawItem, with the list's font selected

  int Count() const { return static_cast<int>(FStrings.size()); }
  const std::string& String(int I) const { return FStrings[static_cast<size_t>(I)]; }
  void* Object(int I) const { return FObjects[static_cast<size_t>(I)]; }
  int Add(const std::string& S, void* Obj = nullptr);
  void Insert(int I, const std::string& S, void* Obj = nullptr);
  void Delete(int I);
  void Clear();
  void SetString(int I, const std::string& S);  // keeps the object, the selection and the scroll place
  void SetObject(int I, void* Obj);
  int IndexOfObject(const void* Obj) const;

  int ItemIndex() const;  // -1: none
  void SetItemIndex(int I);
  int ItemHeight() const;
  void SetItemHeight(int H);
  int TopIndex() const;
  void SetTopIndex(int I);
  // Index of the item at the client point; with Existing, -1 below the last item.
  int ItemAtPos(POINT P, bool Existing) const;
  void SetHorizontalExtent(int Pixels);

  void Notify(WORD Code) override;
  void DrawItem(DRAWITEMSTRUCT* Item) override;
  HBRUSH CtlColor(HDC Dc) override;

 private:
  std::vector<std::string> FStrings;
  std::vector<void*> FObjects;
};

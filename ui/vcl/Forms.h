// Forms and the application object.
#pragma once
#include <functional>
#include <map>
#include <string>

#include "ui/vcl/Controls.h"

class TButton;
class TMainMenu;

enum TCloseAction { caNone, caHide, caFree, caMinimize };
// The same values as the IDOK ... IDNO results of Win32.
enum : int { mrNone = 0, mrOk = 1, mrCancel = 2, mrAbort = 3, mrRetry = 4, mrIgnore = 5, mrYes = 6, mrNo = 7 };
enum TPosition { poDesigned, poScreenCenter };
enum TBorderStyle { bsSizeable, bsDialog };

// The smallest outer size the user can give a sizeable form; 0: no limit.
struct TSizeConstraints {
  int MinWidth = 0;
  int MinHeight = 0;
};

// A message for a form's message method; the method sets Result, or calls
// Form.Inherited(Msg) to let the default handling run.
struct TMessage {
  UINT Msg;
  WPARAM WParam;
  LPARAM LParam;
  LRESULT Result;
};
using TMessageMethod = std::function<void(TMessage& Msg)>;
using TCloseEvent = std::function<void(TObject* Sender, TCloseAction& Action)>;

//--- A top-level window, owned by the application window (no taskbar button of its own).
class TForm : public TWinControl {
 public:
  struct CreateArgs {
    std::string Caption;
    int ClientWidth = 400;
    int ClientHeight = 300;
    TPosition Position = poDesigned;
    int Left = 100, Top = 100;         // for poDesigned
    TBorderStyle BorderStyle = bsSizeable;
    bool MinimizeBox = true;
    bool MaximizeBox = true;
    TFont Font;
    bool CanBeMainForm = true;         // false for boxes shown before the main form exists
  };
  ~TForm() override;
  // Creates the hidden window. The first form created becomes Application.MainForm.
  void CreateForm(const CreateArgs& Args);

  TNotifyEvent OnCreate;   // run by the derived form at the end of its setup (DoCreate)
  TNotifyEvent OnShow;
  TNotifyEvent OnActivate;
  TNotifyEvent OnResize;
  TCloseEvent OnClose;
  std::map<UINT, TMessageMethod> MessageMethods;

  void DoCreate() { if (OnCreate) OnCreate(this); }
  LRESULT Inherited(TMessage& Msg);  // the default handling of Msg

  void Show();
  void Close();     // modal: sets ModalResult to mrCancel; else OnClose decides
  int ShowModal();  // returns ModalResult
  int ModalResult = mrNone;
  bool Modal() const { return FModal; }
  // The modal form that takes the input now (the last one shown), or null.
  static TForm* TopModal();
  TSizeConstraints Constraints;
  void SetClientSize(int W, int H);
  // Width of Text in the form's font (the form's canvas).
  int TextWidth(const std::string& Text) const;

  TButton* DefaultButton = nullptr;  // pressed by Enter
  TButton* CancelButton = nullptr;   // pressed by Esc
  TControl* ActiveControl = nullptr; // gets the focus when the form is shown
  TMainMenu* Menu = nullptr;

  LRESULT WndProc(UINT Msg, WPARAM W, LPARAM L) override;

  // Disabling Control took the focus from Focus: it moves on to the next tab
  // stop that can take it (the form itself when there is none). Enabled
  // again, the control gets it back while it is still where it was moved to.
  void FocusDisabled(HWND Focus, TControl* Control);
  void FocusEnabled(TControl* Control);

 private:
  bool FModal = false;
  HWND FLastFocus = nullptr;  // the focused control when the form was last deactivated
  HWND FFocusLost = nullptr;  // taken by disabling, to be given back
  HWND FFocusMovedTo = nullptr;
};

// Called with every form that ShowModal has just shown, from inside its
// modal loop; tests set it to fill in and close dialogs.
extern std::function<void(TForm* Form)> ShowModalHook;

//--- The application object. Its window carries the taskbar button and owns the forms.
class TApplication : public TObject {
 public:
  void Initialize();  // COM on this thread, common controls, the application window
  HWND Handle = nullptr;
  TForm* MainForm = nullptr;
  bool Terminated = false;  // set when WM_QUIT has been taken or Terminate called
  std::function<void()> OnTerminate;  // runs once, when Terminated becomes true

  std::string Title() const { return FTitle; }
  void SetTitle(const std::string& T);
  HICON Icon() const;

  void Run();              // shows MainForm and dispatches until Terminated
  void ProcessMessages();  // dispatches everything waiting, then returns
  // Waits for one message and dispatches it; also returns once a message
  // sent from another thread has been handled, so that a loop around it
  // sees what that message changed (a modal result, say).
  void HandleMessage();
  void Terminate();

  // One message through shortcuts, the dialog manager and dispatch.
  void Dispatch(MSG& Msg);

  // The application window's own handling: its close is the main form's close.
  LRESULT WndProc(UINT Msg, WPARAM W, LPARAM L);

 private:
  void SetTerminated();
  std::string FTitle;
};

extern TApplication Application;

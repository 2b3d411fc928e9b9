#include "ui/vcl/Forms.h"

#include <commctrl.h>
#include <objbase.h>

#include <algorithm>
#include <vector>

#include "ui/vcl/Menus.h"
#include "ui/vcl/StdCtrls.h"

TApplication Application;
std::function<void(TForm* Form)> ShowModalHook;

namespace {
const UINT WM_RUNMODALHOOK = WM_APP + 0x3F0;
const char* const ApplicationClassName = "PellicotApplication";

LRESULT CALLBACK ApplicationWndProc(HWND Wnd, UINT Msg, WPARAM W, LPARAM L) {
  if (Msg == WM_NCCREATE) Application.Handle = Wnd;
  if (Wnd != Application.Handle) return DefWindowProcA(Wnd, Msg, W, L);
  return Application.WndProc(Msg, W, L);
}

// A window that can take the activation: shown, enabled, not destroyed.
bool CanActivate(HWND Wnd) { return Wnd && IsWindow(Wnd) && IsWindowVisible(Wnd) && IsWindowEnabled(Wnd); }

// The forms whose modal loops run, the innermost last.
std::vector<TForm*> ModalForms;

// As Windows does for a window disabled by a modal one: the modal form
// comes to the front and the request ends there.
void BringModalToFront(TForm* Form) {
  if (IsIconic(Form->Handle)) ShowWindow(Form->Handle, SW_RESTORE);
  SetForegroundWindow(Form->Handle);
}
}  // namespace

TForm* TForm::TopModal() { return ModalForms.empty() ? nullptr : ModalForms.back(); }

//--- TForm

TForm::~TForm() {
  if (Application.MainForm == this) Application.MainForm = nullptr;
}

void TForm::CreateForm(const CreateArgs& Args) {
  if (!Application.Handle) Application.Initialize();
  FFont = Args.Font;
  FColor = clBtnFace;
  DWORD style, ex = 0;
  if (Args.BorderStyle == bsDialog) {
    style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    ex = WS_EX_DLGMODALFRAME;
  } else {
    style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME;
    if (Args.MinimizeBox) style |= WS_MINIMIZEBOX;
    if (Args.MaximizeBox) style |= WS_MAXIMIZEBOX;
  }
  RECT r{0, 0, Args.ClientWidth, Args.ClientHeight};
  AdjustWindowRectEx(&r, style, FALSE, ex);
  int w = r.right - r.left, h = r.bottom - r.top;
  int x = Args.Left, y = Args.Top;
  if (Args.Position == poScreenCenter) {
    x = (GetSystemMetrics(SM_CXSCREEN) - w) / 2;
    y = (GetSystemMetrics(SM_CYSCREEN) - h) / 2;
  }
  CreateContainer(nullptr, style, ex, Args.Caption, x, y, w, h, Application.Handle);
  if (!Application.MainForm && Args.CanBeMainForm) Application.MainForm = this;
}

LRESULT TForm::Inherited(TMessage& Msg) {
  Msg.Result = TWinControl::WndProc(Msg.Msg, Msg.WParam, Msg.LParam);
  return Msg.Result;
}

void TForm::SetClientSize(int W, int H) {
  RECT r{0, 0, W, H};
  AdjustWindowRectEx(&r, static_cast<DWORD>(GetWindowLongA(Handle, GWL_STYLE)), GetMenu(Handle) != nullptr,
                     static_cast<DWORD>(GetWindowLongA(Handle, GWL_EXSTYLE)));
  SetWindowPos(Handle, nullptr, 0, 0, r.right - r.left, r.bottom - r.top, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

int TForm::TextWidth(const std::string& Text) const {
  HDC dc = GetDC(Handle);
  HGDIOBJ old = SelectObject(dc, FFont.Handle());
  TCanvas c(dc);
  int w = c.TextWidth(Text);
  SelectObject(dc, old);
  ReleaseDC(Handle, dc);
  return w;
}

void TForm::Show() {
  if (!Handle) return;
  ShowWindow(Handle, SW_SHOW);
  SetForegroundWindow(Handle);
  if (ActiveControl && ActiveControl->CanFocus()) ActiveControl->SetFocus();
}

void TForm::Close() {
  if (FModal) {
    ModalResult = mrCancel;
    return;
  }
  TCloseAction action = caHide;
  if (OnClose) OnClose(this, action);
  if (action == caNone) return;
  if (action == caMinimize) {
    ShowWindow(Handle, SW_MINIMIZE);
    return;
  }
  ShowWindow(Handle, SW_HIDE);
  if (Application.MainForm == this) Application.Terminate();
}

int TForm::ShowModal() {
  // Where the activation and the focus go back to when the form closes.
  HWND wasActive = GetActiveWindow();
  HWND hadFocus = GetFocus();
  // Every other enabled window of the thread takes no input while the form runs.
  std::vector<HWND> disabled;
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND w, LPARAM l) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(l)->push_back(w);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&disabled));
  std::vector<HWND> mine;
  for (HWND w : disabled)
    if (w != Handle && IsWindowVisible(w) && IsWindowEnabled(w)) {
      EnableWindow(w, FALSE);
      mine.push_back(w);
    }
  // The window below this one: the modal form that runs already, else the main form.
  TForm* below = TopModal() ? TopModal() : Application.MainForm;
  FModal = true;
  ModalForms.push_back(this);
  ModalResult = mrNone;
  Show();
  if (ShowModalHook) PostMessageA(Handle, WM_RUNMODALHOOK, 0, 0);
  while (!Application.Terminated) {
    // A result set by a message sent from elsewhere counts as soon as that
    // message has been handled, not only after the next posted one.
    if (ModalResult == mrNone) Application.HandleMessage();
    if (ModalResult != mrNone) {
      TCloseAction action = caHide;
      if (OnClose) OnClose(this, action);
      if (action == caNone) ModalResult = mrNone;
      else break;
    }
  }
  if (ModalResult == mrNone) ModalResult = mrCancel;
  ModalForms.erase(std::find(ModalForms.begin(), ModalForms.end(), this));
  for (HWND w : mine) EnableWindow(w, TRUE);
  // As Windows' own dialogs do: the window that was active is so again, before
  // the hiding activates the form's owner, the invisible application window.
  // When another program had the foreground as the form opened, the window
  // below this one takes it back, with the control it had the focus on.
  if (wasActive == Handle || !CanActivate(wasActive)) {
    wasActive = below && below != this && CanActivate(below->Handle) ? below->Handle : nullptr;
    hadFocus = nullptr;
  }
  if (wasActive) SetActiveWindow(wasActive);
  ShowWindow(Handle, SW_HIDE);
  if (wasActive && hadFocus && IsChild(wasActive, hadFocus) && CanActivate(hadFocus)) ::SetFocus(hadFocus);
  FModal = false;
  return ModalResult;
}

// True when Wnd and every window up to Form are shown and enabled.
static bool CanTakeFocus(HWND Form, HWND Wnd) {
  for (HWND w = Wnd; w; w = GetParent(w)) {
    if (!IsWindowVisible(w) || !IsWindowEnabled(w)) return false;
    if (w == Form) return true;
  }
  return false;
}

void TForm::FocusDisabled(HWND Focus, TControl* Control) {
  FFocusLost = Focus;
  if (Control != this) {
    HWND to = Handle;
    HWND at = Focus;
    std::vector<HWND> seen;
    for (;;) {
      HWND next = GetNextDlgTabItem(Handle, at, FALSE);
      if (!next || next == Focus || std::find(seen.begin(), seen.end(), next) != seen.end()) break;
      seen.push_back(next);
      if (next != Control->Handle && !IsChild(Control->Handle, next) && CanTakeFocus(Handle, next)) {
        to = next;
        break;
      }
      at = next;
    }
    ::SetFocus(to);
  }
  FFocusMovedTo = GetFocus();
}

void TForm::FocusEnabled(TControl* Control) {
  HWND lost = FFocusLost;
  if (!lost || (lost != Control->Handle && !IsChild(Control->Handle, lost))) return;
  FFocusLost = nullptr;
  if (IsWindow(lost) && GetFocus() == FFocusMovedTo && CanTakeFocus(Handle, lost)) ::SetFocus(lost);
}

LRESULT TForm::WndProc(UINT Msg, WPARAM W, LPARAM L) {
  auto it = MessageMethods.find(Msg);
  if (it != MessageMethods.end()) {
    TMessage m{Msg, W, L, 0};
    it->second(m);
    return m.Result;
  }
  switch (Msg) {
    case WM_CLOSE:
      // A close from outside (another program, taskkill): a hidden form asks
      // and saves nothing, and under a running modal form that one comes to
      // the front instead.
      if (!FModal && !IsWindowVisible(Handle)) return 0;
      if (TForm* m = TopModal())
        if (m != this) {
          BringModalToFront(m);
          return 0;
        }
      Close();
      return 0;
    case WM_GETMINMAXINFO: {
      auto* mm = reinterpret_cast<MINMAXINFO*>(L);
      if (Constraints.MinWidth > mm->ptMinTrackSize.x) mm->ptMinTrackSize.x = Constraints.MinWidth;
      if (Constraints.MinHeight > mm->ptMinTrackSize.y) mm->ptMinTrackSize.y = Constraints.MinHeight;
      return 0;
    }
    case WM_SHOWWINDOW:
      if (W && OnShow) OnShow(this);
      break;
    case WM_ACTIVATE: {
      // As a dialog does: the control that had the focus gets it back when the
      // form is activated again, not the form itself.
      if (LOWORD(W) == WA_INACTIVE) {
        HWND f = GetFocus();
        if (f && IsChild(Handle, f)) FLastFocus = f;
        break;
      }
      LRESULT r = 0;
      HWND f = FLastFocus;
      if (!HIWORD(W) && f && IsWindow(f) && IsChild(Handle, f) && IsWindowVisible(f) && IsWindowEnabled(f))
        ::SetFocus(f);
      else
        r = TWinControl::WndProc(Msg, W, L);
      if (OnActivate) OnActivate(this);
      return r;
    }
    case WM_SIZE: {
      LRESULT r = TWinControl::WndProc(Msg, W, L);
      if (OnResize) OnResize(this);
      return r;
    }
    case DM_GETDEFID:
      if (DefaultButton && DefaultButton->Visible() && DefaultButton->Enabled())
        return MAKELRESULT(DefaultButton->Id, DC_HASDEFID);
      return 0;
    case WM_COMMAND:
      if (L == 0 && (LOWORD(W) == IDOK || LOWORD(W) == IDCANCEL)) {
        TButton* b = LOWORD(W) == IDOK ? DefaultButton : CancelButton;
        if (b && b->Enabled() && b->Visible()) b->Click();
        return 0;
      }
      break;
    case WM_NEXTDLGCTL: {
      // As in a dialog: W is the control (L true), or the direction of the
      // next tab stop from the focus (W true: backwards).
      HWND next = nullptr;
      if (LOWORD(L)) {
        next = reinterpret_cast<HWND>(W);
      } else {
        HWND focus = GetFocus();
        if (focus && !IsChild(Handle, focus)) focus = nullptr;
        next = GetNextDlgTabItem(Handle, focus, W != 0);
      }
      if (next && IsChild(Handle, next)) {
        if (SendMessageA(next, WM_GETDLGCODE, 0, 0) & DLGC_HASSETSEL) SendMessageA(next, EM_SETSEL, 0, -1);
        ::SetFocus(next);
      }
      return 0;
    }
    case WM_RUNMODALHOOK:
      if (ShowModalHook) ShowModalHook(this);
      return 0;
  }
  return TWinControl::WndProc(Msg, W, L);
}

//--- TApplication

void TApplication::Initialize() {
  if (Handle) return;
  CoInitialize(nullptr);
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_WIN95_CLASSES | ICC_BAR_CLASSES};
  InitCommonControlsEx(&icc);
  RegisterLayerClasses();
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = ApplicationWndProc;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.hIcon = Icon();
  wc.lpszClassName = ApplicationClassName;
  RegisterClassExA(&wc);
  // A zero-sized window: the taskbar button of the program, owner of every form.
  Handle = CreateWindowExA(0, ApplicationClassName, FTitle.c_str(),
                           WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPSIBLINGS,
                           GetSystemMetrics(SM_CXSCREEN) / 2, GetSystemMetrics(SM_CYSCREEN) / 2, 0, 0,
                           nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
  SendMessageA(Handle, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(Icon()));
}

LRESULT TApplication::WndProc(UINT Msg, WPARAM W, LPARAM L) {
  switch (Msg) {
    case WM_CLOSE:
      // From the taskbar, Alt+F4 or another program: the main form decides,
      // with its questions, and the program ends only the way its close ends it.
      // A running modal form keeps the program; it comes to the front.
      if (TForm* m = TForm::TopModal()) BringModalToFront(m);
      else if (!MainForm) Terminate();
      else if (IsWindowVisible(MainForm->Handle)) MainForm->Close();
      return 0;
    case WM_SYSCOMMAND:
      if ((W & 0xFFF0) == SC_CLOSE) return WndProc(WM_CLOSE, 0, 0);
      break;
  }
  return DefWindowProcA(Handle, Msg, W, L);
}

void TApplication::SetTitle(const std::string& T) {
  FTitle = T;
  if (Handle) SetWindowTextA(Handle, T.c_str());
}

HICON TApplication::Icon() const {
  HICON i = LoadIconA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(1));
  return i ? i : LoadIconA(nullptr, IDI_APPLICATION);
}

void TApplication::Terminate() {
  if (Terminated) return;
  PostQuitMessage(0);
  SetTerminated();
}

void TApplication::SetTerminated() {
  if (Terminated) return;
  Terminated = true;
  if (OnTerminate) OnTerminate();
}

void TApplication::Dispatch(MSG& Msg) {
  if (Msg.message == WM_QUIT) {
    SetTerminated();
    return;
  }
  if (Msg.message == WM_KEYDOWN || Msg.message == WM_SYSKEYDOWN) {
    int sc = static_cast<int>(Msg.wParam & 0xFF);
    if (GetKeyState(VK_CONTROL) < 0) sc |= scCtrl;
    if (GetKeyState(VK_SHIFT) < 0) sc |= scShift;
    if (GetKeyState(VK_MENU) < 0) sc |= scAlt;
    if ((sc & (scCtrl | scAlt)) && HandleShortCut(Msg.hwnd, sc)) return;
  }
  HWND root = Msg.hwnd ? GetAncestor(Msg.hwnd, GA_ROOT) : nullptr;
  TForm* form = root ? dynamic_cast<TForm*>(TControl::FromHandle(root)) : nullptr;
  // Alt+letter: the form's labels first, which lead to their focus controls.
  if (form && Msg.message == WM_SYSCHAR && form->DialogChar(static_cast<char>(Msg.wParam))) return;
  if (form && IsDialogMessageA(root, &Msg)) return;
  TranslateMessage(&Msg);
  DispatchMessageA(&Msg);
}

void TApplication::ProcessMessages() {
  MSG m;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
    Dispatch(m);
    if (m.message == WM_QUIT) break;
  }
}

void TApplication::HandleMessage() {
  MSG m;
  if (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
    Dispatch(m);
    return;
  }
  // Nothing posted: wait for a posted message or for one sent from another
  // thread. GetMessage would handle the sent one and go on waiting.
  MsgWaitForMultipleObjectsEx(0, nullptr, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  if (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) Dispatch(m);
}

void TApplication::Run() {
  if (!MainForm) return;
  if (Handle) ShowWindow(Handle, SW_SHOWNOACTIVATE);
  MainForm->Show();
  while (!Terminated) HandleMessage();
}

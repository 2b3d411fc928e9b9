// The base of the widget layer: colours, fonts, a canvas, events, and the
// one class that owns a window handle. Text is 8-bit Windows-1252 and goes
// to the A functions of Win32.
#pragma once
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

//--- Events: plain fields, bound to a form's method with Method().
class TObject {
 public:
  virtual ~TObject() = default;
};

using TNotifyEvent = std::function<void(TObject* Sender)>;

// Binds a method of a form to an event field: Btn.OnClick = Method(this, &TForm1::BtnClick).
template <class T, class R, class... A>
std::function<R(A...)> Method(T* Obj, R (T::*Fn)(A...)) {
  return [Obj, Fn](A... Args) { return (Obj->*Fn)(Args...); };
}

enum TMouseButton { mbLeft, mbRight, mbMiddle };
using TShiftState = unsigned;  // MK_ flags of the mouse message
using TMouseEvent = std::function<void(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y)>;
using TKeyPressEvent = std::function<void(TObject* Sender, char& Key)>;

//--- Colours: an RGB value, or a system colour with the top bit set.
using TColor = DWORD;
inline constexpr TColor SysColor(int Index) { return 0x80000000u | static_cast<DWORD>(Index); }
constexpr TColor clBlack = RGB(0, 0, 0);
constexpr TColor clWhite = RGB(255, 255, 255);
constexpr TColor clGreen = RGB(0, 128, 0);
constexpr TColor clBlue = RGB(0, 0, 255);
constexpr TColor clYellow = RGB(255, 255, 0);
constexpr TColor clRed = RGB(255, 0, 0);
constexpr TColor clNavy = RGB(0, 0, 128);
const TColor clWindow = SysColor(COLOR_WINDOW);
const TColor clWindowText = SysColor(COLOR_WINDOWTEXT);
const TColor clBtnFace = SysColor(COLOR_BTNFACE);
const TColor clDefault = 0x20000000u;  // the control class's own colour

COLORREF ColorToRGB(TColor Color);
HBRUSH BrushOf(TColor Color);  // cached for the whole run; never freed by the caller

//--- Fonts: a description; the handle comes from a cache.
enum TFontStyle : unsigned { fsBold = 1, fsItalic = 2, fsUnderline = 4 };
struct TFont {
  std::string Name = "Tahoma";
  int Height = -11;        // as LOGFONT.lfHeight: negative = character height
  unsigned Style = 0;      // TFontStyle bits
  TColor Color = clWindowText;
  HFONT Handle() const;    // cached; never freed by the caller
};

//--- A device context with the two colours an owner-drawn item needs.
class TCanvas {
 public:
  explicit TCanvas(HDC Dc = nullptr) : Handle(Dc) {}
  HDC Handle;
  TColor BrushColor = clWindow;
  TColor FontColor = clWindowText;
  void FillRect(const RECT& R);
  int TextWidth(const std::string& Text);
  // Draws with the current font colour, transparent background.
  void DrawText(const std::string& Text, RECT& R, UINT Flags);
};

enum TAlign { alNone, alTop, alBottom, alLeft, alRight, alClient };

class TWinControl;
class TPopupMenu;
class TForm;

//--- One window of the layer. Standard controls are subclassed, so that
// every message of every control passes WndProc.
class TControl : public TObject {
 public:
  TControl() = default;
  ~TControl() override;
  TControl(const TControl&) = delete;
  TControl& operator=(const TControl&) = delete;

  std::string Name;
  HWND Handle = nullptr;
  TWinControl* Parent = nullptr;
  int Id = 0;                    // the WM_COMMAND id, unique in the process
  TPopupMenu* PopupMenu = nullptr;

  TNotifyEvent OnClick;
  TNotifyEvent OnDblClick;
  TNotifyEvent OnEnter;
  TNotifyEvent OnExit;
  TMouseEvent OnMouseDown;
  TMouseEvent OnMouseUp;
  TKeyPressEvent OnKeyPress;

  // Position relative to the parent's client area.
  int Left() const;
  int Top() const;
  int Width() const;
  int Height() const;
  void SetBounds(int L, int T, int W, int H);
  void SetLeft(int L) { SetBounds(L, Top(), Width(), Height()); }
  void SetTop(int T) { SetBounds(Left(), T, Width(), Height()); }
  void SetWidth(int W) { SetBounds(Left(), Top(), W, Height()); }
  void SetHeight(int H) { SetBounds(Left(), Top(), Width(), H); }
  int ClientWidth() const;
  int ClientHeight() const;

  TAlign Align() const { return FAlign; }
  void SetAlign(TAlign A);

  // The control's own flags, whatever its parents show.
  bool Visible() const;
  void SetVisible(bool V);
  void Show() { SetVisible(true); }
  void Hide() { SetVisible(false); }
  bool Enabled() const;
  void SetEnabled(bool E);

  std::string Caption() const;  // the window text
  void SetCaption(const std::string& Text);
  std::string Text() const { return Caption(); }
  void SetText(const std::string& T) { SetCaption(T); }

  const TFont& Font() const { return FFont; }
  void SetFont(const TFont& F);
  TColor Color() const { return FColor; }
  void SetColor(TColor C);
  void SetCursor(LPCSTR SystemCursor) { FCursor = SystemCursor; }  // e.g. IDC_HAND

  // True when the control and all its parents are visible and enabled.
  bool CanFocus() const;
  void SetFocus();
  bool Focused() const { return Handle && GetFocus() == Handle; }
  void BringToFront();
  void Invalidate();
  TForm* OwnerForm() const;

  // An accelerator key (Alt+letter) offered to the controls of a form;
  // true when the control took it.
  virtual bool DialogChar(char Key) { return false; }

  // Reflected from the parent.
  virtual void Notify(WORD Code) {}
  virtual void DrawItem(DRAWITEMSTRUCT* Item) {}
  virtual HBRUSH CtlColor(HDC Dc);

  virtual LRESULT WndProc(UINT Msg, WPARAM W, LPARAM L);
  LRESULT DefaultProc(UINT Msg, WPARAM W, LPARAM L);
  static TControl* FromHandle(HWND Wnd);

 protected:
  // Creates the window inside Parent (or top-level when Parent is null) and
  // takes Parent's font unless a font is given later.
  void CreateHandle(TWinControl* AParent, const char* ClassName, DWORD Style, DWORD ExStyle,
                    const std::string& Text, int L, int T, int W, int H, HWND Owner = nullptr);
  void ApplyFont();

  TFont FFont;
  TColor FColor = clDefault;
  TAlign FAlign = alNone;
  LPCSTR FCursor = nullptr;
  WNDPROC FOldProc = nullptr;  // set for subclassed standard controls
  bool FOwnClass = false;

  friend LRESULT CALLBACK LayerWndProc(HWND, UINT, WPARAM, LPARAM);
  friend LRESULT CALLBACK SubclassProc(HWND, UINT, WPARAM, LPARAM);
};

//--- A container with aligned children (forms and panels): a window of the
// layer's own class that reflects its children's notifications back to them.
class TWinControl : public TControl {
 public:
  ~TWinControl() override {
    for (TControl* c : Controls) c->Parent = nullptr;
  }
  std::vector<TControl*> Controls;  // in creation order; alignment follows it
  void Realign();
  bool DialogChar(char Key) override;  // offered to the visible, enabled children
  LRESULT WndProc(UINT Msg, WPARAM W, LPARAM L) override;
  // Rectangle left to alClient children after all others are placed.
  RECT AlignRect() const { return FAlignRect; }

 protected:
  void CreateContainer(TWinControl* AParent, DWORD Style, DWORD ExStyle, const std::string& Text,
                       int L, int T, int W, int H, HWND Owner = nullptr);
  virtual void Paint(HDC Dc) {}
  // The part of the client area that aligned children share.
  virtual void AdjustClientRect(RECT& R) {}
  RECT FAlignRect{};
};

// Registers the layer's window classes; called by Application.Initialize and on first use.
void RegisterLayerClasses();
extern const char* const LayerClassName;

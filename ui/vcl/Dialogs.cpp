/*
 * MessageDlg builds a modal form on the fly, measures the text with that form's font, and places
 * an optional system icon and a label. It then adds one button for each set bit, in the order of
 * the Kinds table, centres the button row and the window, and returns what ShowModal returns.
 * TOpenDialog::Execute turns the "|"-separated Filter into the NUL-separated list of the common
 * dialog and copies the chosen path back into FileName only on success. Both MessageDlg and
 * Execute ask their hook first; when the hook is set, nothing is shown.
 */
#include "ui/vcl/Dialogs.h"

#include <commdlg.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "ui/vcl/Forms.h"
#include "ui/vcl/StdCtrls.h"

std::function<int(const std::string& Text, TMsgDlgType Type, unsigned Buttons)> MessageDlgHook;
std::function<bool(TOpenDialog* Dialog)> FileDialogHook;

// mtCustom and any other value take the default branch, so they get the application title as
// caption.
std::string MessageDlgCaption(TMsgDlgType Type) {
  switch (Type) {
    case mtWarning: return "Warnung";
    case mtError: return "Fehler";
    case mtInformation: return "Information";
    case mtConfirmation: return "Bestätigung";
    default: return Application.Title();
  }
}

namespace {
struct ButtonKind {
  TMsgDlgBtn Bit;
  const char* Caption;
  int Result;
};
// The table order is the left-to-right order of the buttons, whatever order the bits are in:
// mbYesNoCancel gives Ja, Nein, Abbrechen.
const ButtonKind Kinds[] = {
    {mbYes, "&Ja", mrYes},          {mbNo, "&Nein", mrNo},          {mbOK, "OK", mrOk},
    {mbCancel, "Abbrechen", mrCancel}, {mbAbort, "&Abbrechen", mrAbort}, {mbRetry, "&Wiederholen", mrRetry},
    {mbIgnore, "&Ignorieren", mrIgnore},
};

// The icon beside the text.
class TIconImage : public TControl {
 public:
  void Create(TWinControl* Parent, LPCSTR Icon, int L, int T) {
    CreateHandle(Parent, "STATIC", WS_VISIBLE | SS_ICON, 0, std::string(), L, T, 32, 32);
    // A null instance makes LoadIconA load the system icon named by the IDI_ value.
    SendMessageA(Handle, STM_SETICON, reinterpret_cast<WPARAM>(LoadIconA(nullptr, Icon)), 0);
  }
};
}  // namespace

int MessageDlg(const std::string& Text, TMsgDlgType Type, unsigned Buttons, unsigned Default) {
  if (MessageDlgHook) return MessageDlgHook(Text, Type, Buttons);
  // A zero set becomes OK, so the button row always has at least one button.
  if (!Buttons) Buttons = mbOK;

  TForm box;
  TForm::CreateArgs fa;
  fa.Caption = MessageDlgCaption(Type);
  fa.BorderStyle = bsDialog;
  fa.Position = poScreenCenter;
  fa.CanBeMainForm = false;
  box.CreateForm(fa);

  // Text size: lines break at CR as well as at the box's width.
  RECT tr{0, 0, 420, 0};
  // DT_CALCRECT with DT_WORDBREAK keeps the width at most 420 and writes the wrapped text's width
  // into tr.right and its height into tr.bottom; nothing is drawn.
  HDC dc = GetDC(box.Handle);
  HGDIOBJ old = SelectObject(dc, box.Font().Handle());
  DrawTextA(dc, Text.c_str(), static_cast<int>(Text.size()), &tr, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
  SelectObject(dc, old);
  ReleaseDC(box.Handle, dc);

  LPCSTR icon = nullptr;
  switch (Type) {
    case mtWarning: icon = IDI_WARNING; break;
    case mtError: icon = IDI_ERROR; break;
    case mtInformation: icon = IDI_INFORMATION; break;
    case mtConfirmation: icon = IDI_QUESTION; break;
    default: break;
  }
  // 60 is the 16-pixel margin, the 32-pixel icon and a 12-pixel gap.
  int textLeft = icon ? 60 : 16;
  TIconImage image;
  if (icon) image.Create(&box, icon, 16, 16);
  TLabel label;
  TLabel::CreateArgs la;
  la.Caption = Text;
  la.Left = textLeft;
  // Text lower than the icon is centred on it: a 16-pixel line gets top 16 + (32 - 16) / 2 = 24.
  la.Top = 16 + (tr.bottom < 32 ? (32 - tr.bottom) / 2 : 0);
  la.Width = static_cast<int>(tr.right) + 4;
  la.Height = static_cast<int>(tr.bottom);
  la.ShowAccelChar = false;  // drawn as it was measured: an "&" is text
  label.Create(&box, la);

  std::vector<const ButtonKind*> kinds;
  for (const ButtonKind& k : Kinds)
    if (Buttons & k.Bit) kinds.push_back(&k);
  int n = static_cast<int>(kinds.size());
  // For example three buttons: 3 * 75 + 2 * 8 = 241.
  int rowWidth = n * 75 + (n - 1) * 8;
  // The box takes the wider of text plus margins and the button row plus 16 on each side: text 300
  // beside an icon gives max(380, 273) = 380.
  int width = std::max<int>(textLeft + tr.right + 20, rowWidth + 32);
  // The buttons start 16 pixels below the taller of icon and text.
  int top = 16 + std::max<int>(32, tr.bottom) + 16;
  std::vector<std::unique_ptr<TButton>> buttons;
  // The row is centred: (380 - 241) / 2 = 69.
  int x = (width - rowWidth) / 2;
  // As Windows' boxes: OK, else Yes, else Retry is the default.
  unsigned def = (Buttons & Default)   ? Default
                 : (Buttons & mbOK)    ? unsigned(mbOK)
                 : (Buttons & mbYes)   ? unsigned(mbYes)
                 : (Buttons & mbRetry) ? unsigned(mbRetry)
                                       : unsigned(kinds.front()->Bit);
  // The button flagged as the cancel one is Cancel, else No, else OK; 0 flags none.
  unsigned cancel = (Buttons & mbCancel) ? unsigned(mbCancel)
                    : (Buttons & mbNo)   ? unsigned(mbNo)
                    : (Buttons & mbOK)   ? unsigned(mbOK)
                                         : 0u;
  TButton* first = nullptr;
  for (const ButtonKind* k : kinds) {
    auto b = std::make_unique<TButton>();
    b->Create(&box, {k->Caption, x, top, 75, 25, k->Bit == def, k->Bit == cancel, k->Result});
    if (k->Bit == def) first = b.get();
    // 83 is one 75-pixel button plus the 8-pixel gap used in rowWidth.
    x += 83;
    buttons.push_back(std::move(b));
  }
  // Client height is the button top, the 25-pixel buttons and a 12-pixel margin.
  box.SetClientSize(width, top + 25 + 12);
  RECT wr{};
  GetWindowRect(box.Handle, &wr);
  // The form was centred before its final size was known, so it is centred again from its real
  // outer rectangle.
  SetWindowPos(box.Handle, nullptr, (GetSystemMetrics(SM_CXSCREEN) - (wr.right - wr.left)) / 2,
               (GetSystemMetrics(SM_CYSCREEN) - (wr.bottom - wr.top)) / 2, 0, 0,
               SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  // The default button becomes the active control, so Show gives it the focus.
  box.ActiveControl = first;
  return box.ShowModal();
}

// mtCustom gives the application title as caption and no icon.
void ShowMessage(const std::string& Text) { MessageDlg(Text, mtCustom, mbOK); }

//--- File dialogs

bool TOpenDialog::Execute() {
  if (FileDialogHook) return FileDialogHook(this);
  std::string filter = Filter;
  // "Text|*.ext" becomes "Text\0*.ext"; the two NULs pushed next end the list inside the string's
  // own data.
  std::replace(filter.begin(), filter.end(), '|', '\0');
  filter.push_back('\0');
  filter.push_back('\0');
  std::vector<char> file(4096, '\0');
  // The preset name is cut to 4095 characters, so the buffer keeps a final NUL.
  FileName.copy(file.data(), std::min(FileName.size(), file.size() - 1));
  OPENFILENAMEA o{};
  o.lStructSize = sizeof o;
  HWND owner = GetActiveWindow();
  o.hwndOwner = owner ? owner : Application.Handle;
  o.lpstrFilter = Filter.empty() ? nullptr : filter.c_str();
  o.nFilterIndex = 1;
  o.lpstrFile = file.data();
  o.nMaxFile = static_cast<DWORD>(file.size());
  o.lpstrInitialDir = InitialDir.empty() ? nullptr : InitialDir.c_str();
  o.lpstrTitle = Title.empty() ? nullptr : Title.c_str();
  o.lpstrDefExt = DefaultExt.empty() ? nullptr : DefaultExt.c_str();
  // OFN_NOCHANGEDIR leaves the process's current directory as it was.
  o.Flags = OFN_EXPLORER | OFN_NOCHANGEDIR;
  if (Options & ofHideReadOnly) o.Flags |= OFN_HIDEREADONLY;
  if (Options & ofFileMustExist) o.Flags |= OFN_FILEMUSTEXIST;
  if (Options & ofPathMustExist) o.Flags |= OFN_PATHMUSTEXIST;
  if (Options & ofEnableSizing) o.Flags |= OFN_ENABLESIZING;
  if (Options & ofOverwritePrompt) o.Flags |= OFN_OVERWRITEPROMPT;
  // FSave picks the save dialog; on cancel or error FileName keeps its old value.
  BOOL ok = FSave ? GetSaveFileNameA(&o) : GetOpenFileNameA(&o);
  if (!ok) return false;
  FileName = file.data();
  return true;
}

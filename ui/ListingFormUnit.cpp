#include "ui/ListingFormUnit.h"

#include <commctrl.h>

#include "server/HttpCriticalUnit.h"
#include "server/PellicotMainUnit.h"
#include "ui/MainCommandsUnit.h"

TListingForm* ListingForm = nullptr;
bool ListingFormCreated = false;

namespace {
// Tooltips of the dialog's buttons. The mouse messages reach the tooltip
// through a message hook of the GUI thread: a tooltip that subclasses the
// button itself leaves it unpainted under Wine.
HWND HintTip = nullptr;
HHOOK HintHook = nullptr;

LRESULT CALLBACK RelayHintMouse(int Code, WPARAM W, LPARAM L) {
  MSG* m = reinterpret_cast<MSG*>(L);
  if (Code == HC_ACTION && HintTip && m->message >= WM_MOUSEFIRST && m->message <= WM_MOUSELAST)
    SendMessageA(HintTip, TTM_RELAYEVENT, 0, L);
  return CallNextHookEx(HintHook, Code, W, L);
}

// The tip's own window procedure, but for a close from outside (taskkill
// sends one to every top-level window), which would destroy the tip.
WNDPROC HintTipProc = nullptr;
LRESULT CALLBACK KeepHintTip(HWND Wnd, UINT Msg, WPARAM W, LPARAM L) {
  if (Msg == WM_CLOSE) return 0;
  return CallWindowProcA(HintTipProc, Wnd, Msg, W, L);
}

// A tooltip that shows Text while the mouse rests on Control.
void AddHint(TControl& Control, const char* Text) {
  if (!HintTip) {
    HintTip = CreateWindowExA(WS_EX_TOPMOST, TOOLTIPS_CLASSA, nullptr, WS_POPUP | TTS_ALWAYSTIP,
                              CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                              GetAncestor(Control.Handle, GA_ROOT), nullptr,
                              GetModuleHandleA(nullptr), nullptr);
    HintTipProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrA(HintTip, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(KeepHintTip)));
    HintHook = SetWindowsHookExA(WH_GETMESSAGE, RelayHintMouse, nullptr, GetCurrentThreadId());
    // The tip is sized by the text's measurement; a substituted font can ink
    // a few pixels beyond it, which this margin keeps inside the tip (the
    // text is drawn unclipped, see DrawHintUnclipped).
    RECT margin{2, 1, 8, 1};
    SendMessageA(HintTip, TTM_SETMARGIN, 0, reinterpret_cast<LPARAM>(&margin));
  }
  TOOLINFOA ti{};
  ti.cbSize = TTTOOLINFOA_V1_SIZE;
  ti.uFlags = TTF_IDISHWND;
  ti.hwnd = GetAncestor(Control.Handle, GA_ROOT);
  ti.uId = (UINT_PTR)Control.Handle;
  ti.lpszText = const_cast<char*>(Text);
  SendMessageA(HintTip, TTM_ADDTOOLA, 0, (LPARAM)&ti);
}

// The tip's text rectangle is its measured width, margins or not: drawn
// clipped to it, the ink of a substituted font loses its last pixels.
// True when Msg was the tip's custom-draw notification.
bool DrawHintUnclipped(TMessage& Msg) {
  auto* cd = reinterpret_cast<NMTTCUSTOMDRAW*>(Msg.LParam);
  if (!HintTip || cd->nmcd.hdr.hwndFrom != HintTip || cd->nmcd.hdr.code != static_cast<UINT>(NM_CUSTOMDRAW))
    return false;
  if (cd->nmcd.dwDrawStage == CDDS_PREPAINT) cd->uDrawFlags |= DT_NOCLIP;
  Msg.Result = CDRF_DODEFAULT;
  return true;
}

std::string Trimmed(const TEdit& Ed) { return TrimControls(Ed.Text()); }
}  // namespace

//--- The window, one block per component in tab order

TListingForm::TListingForm() {
  CreateArgs f;
  f.Caption = "Eigenschaften von Directory-Listings";
  f.ClientWidth = 416;
  f.ClientHeight = 190;
  f.BorderStyle = bsDialog;
  f.Position = poScreenCenter;
  f.Font.Name = "Verdana";
  f.Font.Height = -13;
  CreateForm(f);
  OnCreate = Method(this, &TListingForm::FormCreate);
  MessageMethods[WM_NOTIFY] = [this](TMessage& Msg) {
    if (!DrawHintUnclipped(Msg)) Inherited(Msg);
  };

  Label1.Create(this, {"Titel", 16, 24});
  TitelEd.Create(this, {"", 100, 20, 301, 24});
  Label2.Create(this, {"Info-Text", 16, 64});
  InfoEd.Create(this, {"", 100, 60, 301, 24});
  Label3.Create(this, {"Background", 16, 104});
  BgEd.Create(this, {"", 100, 100, 265, 24});
  {
    TButton::CreateArgs a;
    a.Caption = "...";
    a.Left = 370;
    a.Top = 100;
    a.Width = 31;
    a.Bold = true;
    BgChooseBtn.Create(this, a);
    BgChooseBtn.OnClick = Method(this, &TListingForm::BgChooseBtnClick);
  }
  {
    TButton::CreateArgs a;
    a.Caption = "Explore";
    a.Left = 16;
    a.Top = 148;
    ExploreBtn.Create(this, a);
    ExploreBtn.OnClick = Method(this, &TListingForm::ExploreBtnClick);
    AddHint(ExploreBtn, "Root im Dateimanager aufrufen");
  }
  {
    TButton::CreateArgs a;
    a.Caption = "Browse";
    a.Left = 100;
    a.Top = 148;
    BrowseBtn.Create(this, a);
    BrowseBtn.OnClick = Method(this, &TListingForm::BrowseBtnClick);
    AddHint(BrowseBtn, "Vorschau: Root im Browser abrufen");
  }
  {
    TButton::CreateArgs a;
    a.Caption = "Ok";
    a.Left = 224;
    a.Top = 148;
    a.ModalResult = mrOk;
    OkBtn.Create(this, a);
  }
  {
    TButton::CreateArgs a;
    a.Caption = "Abbrechen";
    a.Left = 308;
    a.Top = 148;
    a.Width = 93;
    a.Cancel = true;
    a.ModalResult = mrCancel;
    CancelBtn.Create(this, a);
  }
  OpenDialog.Name = "OpenDialog";
  OpenDialog.Title = "Hintergrund-Grafik wählen";
  OpenDialog.Filter = "Web-Grafiken|*.jp*;*.gif;*.png|alle Dateien|*.*";
  DoCreate();
}

void TListingForm::FormCreate(TObject* Sender) { ListingFormCreated = true; }

//--- The dialog

void EditListingProperties() {
  if (!ListingFormCreated) ListingForm = new TListingForm();
  TListingForm& f = *ListingForm;
  f.TitelEd.SetText(CfgListingTitle.empty() ? "Directory Listing" : CfgListingTitle);
  f.InfoEd.SetText(CfgListingInfo);
  f.BgEd.SetText(ToURLPath(CfgListingBg));
  f.OpenDialog.InitialDir = CfgRoot;
  f.ActiveControl = &f.TitelEd;
  if (f.ShowModal() != mrOk) {
    // Undoes any preview.
    HttpLockHold hold;
    ApplyListingLook();
    return;
  }
  CfgListingTitle = Trimmed(f.TitelEd);
  CfgListingInfo = Trimmed(f.InfoEd);
  CfgListingBg = ToURLPath(Trimmed(f.BgEd));
  ApplyListingPreview();
}

void ApplyListingPreview() {
  TListingForm& f = *ListingForm;
  std::string title = Trimmed(f.TitelEd), info = Trimmed(f.InfoEd);
  std::string bg = URLEncode(ShortStr(ToURLPath(Trimmed(f.BgEd)), 255));
  HttpLockHold hold;
  HttpServer.ListingTitle = title;
  HttpServer.ListingInfo = info;
  HttpServer.ListingBg = bg;
}

//--- Handlers

void TListingForm::BgChooseBtnClick(TObject* Sender) {
  if (!OpenDialog.Execute()) return;
  const std::string& file = OpenDialog.FileName;
  size_t n = CfgRoot.size();
  if (n == 0 || file.size() < n || AnsiUpperCase(file.substr(0, n)) != AnsiUpperCase(CfgRoot)) {
    MessageDlg("Die Datei muss im Root-Ordner liegen.", mtError, mbOK);
    return;
  }
  // From the root's trailing backslash on, so the path starts with "/".
  BgEd.SetText(ToURLPath(file.substr(n - 1)));
}

void TListingForm::ExploreBtnClick(TObject* Sender) {
  ShellOpen(Application.Handle, "explore", CfgRoot);
}

void TListingForm::BrowseBtnClick(TObject* Sender) {
  if (!HttpServer.Running) {
    MessageDlg("Server läuft nicht", mtError, mbOK);
    return;
  }
  ApplyListingPreview();
  ShellOpen(Application.Handle, "open", RootPageURL(HttpServer.Port));
}

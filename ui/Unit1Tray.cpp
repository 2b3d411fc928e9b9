// The notification-area icon, the showing of the main window, and the wait panel.
#include "ui/Unit1.h"

// The one icon record that every tray call below passes to the shell. It must be filled by
// InitTrayIconData before AddTrayIcon or RemoveTrayIcon runs, since until then hWnd and uFlags are
// zero.
NOTIFYICONDATAA TrayIconData;
// Calls go through this pointer to the ANSI shell function, which matches the A form of the
// record.
BOOL(WINAPI* ShellNotifyIcon)(DWORD Message, PNOTIFYICONDATAA Data) = Shell_NotifyIconA;

// The record in its first, smallest form: the size of the fields up to the
// 64-character tip.
void InitTrayIconData() {
  ZeroMemory(&TrayIconData, sizeof TrayIconData);
  TrayIconData.cbSize = NOTIFYICONDATAA_V1_SIZE;
  TrayIconData.hWnd = Form1->Handle;
  // The icon is identified by hWnd together with uID 0, and NIM_DELETE looks it up by that same
  // pair.
  TrayIconData.uID = 0;
  TrayIconData.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  TrayIconData.uCallbackMessage = WM_TRAYICON;
  TrayIconData.hIcon = Application.Icon();
  SetTrayTip("Webserver ZEDODEV");
}

void SetTrayTip(const std::string& Tip) {
  // Zeroing the whole 64-byte tip first means a short tip leaves no earlier characters behind.
  // lstrcpynA then copies at most 63 characters plus the terminator, so a longer tip is cut off.
  ZeroMemory(TrayIconData.szTip, 64);
  lstrcpynA(TrayIconData.szTip, Tip.c_str(), 64);
}

void AddTrayIcon() { ShellNotifyIcon(NIM_ADD, &TrayIconData); }
void RemoveTrayIcon() { ShellNotifyIcon(NIM_DELETE, &TrayIconData); }
void HideAppWindow() { ShowWindow(Application.Handle, SW_HIDE); }
void ShowAppWindow() { ShowWindow(Application.Handle, SW_SHOW); }

void TForm1::WMSysCommand(TMessage& Msg) {
  // The system uses the low four bits of wParam internally, so the command is masked with 0xFFF0
  // before the comparison.
  if ((Msg.WParam & 0xFFF0) == SC_MINIMIZE) {
    // Hidden, not minimised: the platform's handling is left out.
    ShowWindow(Handle, SW_HIDE);
    HideAppWindow();
    AddTrayIcon();
    Msg.Result = 0;
    return;
  }
  Inherited(Msg);
}

void TForm1::WMTrayIcon(TMessage& Msg) {
  // LParam carries the mouse message that happened on the icon. Only a double left click or a
  // right-button release brings the form back; every other mouse event is ignored.
  if (Msg.LParam == WM_LBUTTONDBLCLK || Msg.LParam == WM_RBUTTONUP) Show();
  Msg.Result = 0;
}

void TForm1::FormShow(TObject* Sender) {
  // Undoes the tray state that WMSysCommand set up: the icon goes away and the application window
  // is shown again.
  RemoveTrayIcon();
  ShowAppWindow();
}

void CreateWaitPanel(TForm* Owner, TPanel& Panel) {
  TPanel::CreateArgs a;
  a.Caption = "Wait";
  a.Width = 185;
  a.Height = 41;
  a.Color = clGreen;
  a.Visible = false;
  Panel.Create(Owner, a);
  TFont font;
  font.Name = "Verdana";
  font.Height = -13;
  font.Style = fsBold;
  font.Color = clWhite;
  Panel.SetFont(font);
}

void PlaceWaitPanel(TForm& Form, TPanel& Panel, const std::string& Text) {
  // Example: a text 102 pixels wide gives 102/4 = 25, then 25*5 = 125, then +40 = 165 pixels of
  // panel width.
  int w = (Form.TextWidth(Text) / 4) * 5 + 40;
  int h = Panel.Height();
  // Centres the panel in the form. Example: a 600x400 client area with a 165x41 panel gives left
  // 217 and top 179.
  Panel.SetBounds((Form.ClientWidth() - w) / 2, (Form.ClientHeight() - h) / 2, w, h);
  Panel.SetCaption(Text);
  Panel.BringToFront();
  Panel.Show();
  // Lets the panel paint now, while the caller still holds the thread for its work.
  Application.ProcessMessages();
}

void ShowWaitPanel(const std::string& Text) {
  TForm1& f = *Form1;
  // Both panels stay disabled until HideWaitPanel re-enables them, so the two calls must come in
  // pairs.
  f.TopPanel.SetEnabled(false);
  f.MidPanel.SetEnabled(false);
  PlaceWaitPanel(f, f.WaitPanel, Text);
}

void HideWaitPanel() {
  Form1->WaitPanel.Hide();
  Form1->TopPanel.SetEnabled(true);
  Form1->MidPanel.SetEnabled(true);
}

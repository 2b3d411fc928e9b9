/*
 * Runs the link-list dialog, built on first use and kept: ShowLinklistDialog fills it from
 * CfgLinkTitle, CfgLinkDescr, CfgStartup and LinkRef and shows it modally. The entry and removal
 * buttons store the autorun box, disable the form behind a wait panel during the blocking
 * exchange, and close the dialog only when OnlineErrorText gives no text; a true result comes only
 * from a successful entry.
 */
#include "ui/LinklistFormUnit.h"

#include "client/LinklistService.h"
#include "server/PellicotMainUnit.h"
#include "ui/MainCommandsUnit.h"
#include "ui/Unit1.h"
#include "ui/vcl/Dialogs.h"

TLinklistForm* LinklistForm = nullptr;
bool LinklistFormCreated = false;

namespace {
const char WaitText[] = "Online-Übertragung, bitte warten ...";
}

//--- The window: components top to bottom, created in tab order

TLinklistForm::TLinklistForm() {
  CreateArgs f;
  f.Caption = " Brenvik Linkliste für temporäre Webserver";
  f.ClientWidth = 444;
  f.ClientHeight = 271;
  f.BorderStyle = bsDialog;
  f.Position = poScreenCenter;
  f.Font.Name = "Verdana";
  f.Font.Height = -13;
  CreateForm(f);
  OnCreate = Method(this, &TLinklistForm::FormCreate);

  Label1.Create(this, {"Eintrag in die Link-Liste unter", 16, 16});
  {
    TLabel::CreateArgs a;
    a.Caption = MakerWebHost + "/links";
    // Starts at Label1's left edge 16 plus its measured width plus 6 pixels, so Label1 must be
    // created first.
    a.Left = 16 + Label1.Width() + 6;
    a.Top = 16;
    a.Link = true;
    BrenvikLinksLabel.Create(this, a);
    BrenvikLinksLabel.OnClick = Method(this, &TLinklistForm::BrenvikLinksLabelClick);
  }
  Label2.Create(this, {"Titel des Links (z.B. Alias des Webmasters, max. 30 Zeichen)", 16, 52});
  {
    // 31, one more than the label says; the limit holds for typing only.
    TEdit::CreateArgs a;
    a.Left = 16;
    a.Top = 72;
    a.Width = 412;
    a.Height = 24;
    a.MaxLength = 31;
    TitelEd.Create(this, a);
  }
  Label3.Create(this, {"ein paar Worte zum Inhalt", 16, 108});
  {
    TEdit::CreateArgs a;
    a.Left = 16;
    a.Top = 128;
    a.Width = 412;
    a.Height = 24;
    a.MaxLength = 255;
    DescrEd.Create(this, a);
  }
  {
    TButton::CreateArgs a;
    a.Caption = "Eintragen / Aktualisieren";
    a.Left = 16;
    a.Top = 224;
    a.Width = 196;
    a.Height = 28;
    EntryBtn.Create(this, a);
    EntryBtn.OnClick = Method(this, &TLinklistForm::EntryBtnClick);
  }
  {
    TButton::CreateArgs a;
    a.Caption = "Austragen";
    a.Left = 220;
    a.Top = 224;
    a.Width = 100;
    a.Height = 28;
    ExtryBtn.Create(this, a);
    ExtryBtn.OnClick = Method(this, &TLinklistForm::ExtryBtnClick);
  }
  {
    TButton::CreateArgs a;
    a.Caption = "Abbrechen";
    a.Left = 328;
    a.Top = 224;
    a.Width = 100;
    a.Height = 28;
    a.Cancel = true;
    // Escape or this button closes with mrCancel, the same result a successful removal gives.
    a.ModalResult = mrCancel;
    Button1.Create(this, a);
  }
  {
    // Above the buttons, but last in the tab order.
    TCheckBox::CreateArgs a;
    a.Caption = "sofort beim Programmstart automatisch eintragen";
    a.Left = 16;
    a.Top = 172;
    a.Width = 412;
    a.Height = 20;
    AutorunCheck.Create(this, a);
  }
  // Created last; ShowLinklistWaitPanel places it with its text for each exchange.
  CreateWaitPanel(this, WaitPanel);
  DoCreate();
}

void TLinklistForm::FormCreate(TObject* Sender) { LinklistFormCreated = true; }

//--- The dialog

bool ShowLinklistDialog() {
  // Later calls reuse the form, and the fields below are refilled from the settings each time, so
  // edits left after a cancel are discarded.
  if (!LinklistFormCreated) LinklistForm = new TLinklistForm();
  TLinklistForm& f = *LinklistForm;
  f.BrenvikLinksLabel.SetCaption(MakerWebHost + "/links");  // the page the label opens
  f.TitelEd.SetText(CfgLinkTitle);
  f.DescrEd.SetText(CfgLinkDescr);
  f.AutorunCheck.SetChecked(HasOption("linklist", CfgStartup));
  // Removal needs a LinkRef, which ExtryBtnClick checks again.
  f.ExtryBtn.SetEnabled(!LinkRef.empty());
  f.ActiveControl = &f.TitelEd;
  // mrOk is set only by EntryBtnClick after a successful entry.
  return f.ShowModal() == mrOk;
}

void SaveAutorunOption() {
  // Both buttons call this before their exchange, so the choice is kept even when the exchange
  // fails; Abbrechen leaves the option as it was.
  if (LinklistForm->AutorunCheck.Checked())
    AddOption(CfgStartup, "linklist");
  else
    RemoveOption(CfgStartup, "linklist");
}

void ShowLinklistWaitPanel(const std::string& Text) {
  TLinklistForm& f = *LinklistForm;
  // Disabling the whole form keeps its buttons from being pressed again while the blocking
  // exchange runs.
  f.SetEnabled(false);
  PlaceWaitPanel(f, f.WaitPanel, Text);
}

void HideLinklistWaitPanel() {
  LinklistForm->WaitPanel.Hide();
  LinklistForm->SetEnabled(true);
}

//--- Handlers

void TLinklistForm::EntryBtnClick(TObject* Sender) {
  // Both settings take the trimmed text before the exchange, so a failed entry still keeps them.
  CfgLinkTitle = TrimControls(TitelEd.Text());
  CfgLinkDescr = TrimControls(DescrEd.Text());
  if (CfgLinkTitle.empty()) TitelEd.SetText("NoName");  // the setting stays empty
  SaveAutorunOption();
  ShowLinklistWaitPanel(WaitText);
  uint8_t code = EnterLinkList(true);
  HideLinklistWaitPanel();
  // An empty text means success; for any other code the text is shown and the dialog stays open.
  std::string text = OnlineErrorText(code);
  if (text.empty())
    ModalResult = mrOk;
  else
    MessageDlg(text, mtError, mbOK);
}

void TLinklistForm::ExtryBtnClick(TObject* Sender) {
  SaveAutorunOption();
  // Without a LinkRef the click only saves the autorun choice.
  if (LinkRef.empty()) return;
  ShowLinklistWaitPanel(WaitText);
  // The service is looked up afresh rather than the one that answered last.
  uint8_t code = LeaveLinkList(false);
  HideLinklistWaitPanel();
  std::string text = OnlineErrorText(code);
  if (text.empty())
    ModalResult = mrCancel;  // nothing to log for a removal
  else
    MessageDlg(text, mtError, mbOK);
}

void TLinklistForm::BrenvikLinksLabelClick(TObject* Sender) {
  // The label is disabled and repainted before the launch and kept disabled for about 400 ms, in
  // two 200 ms waits that still pump messages, so clicks in that time do not open the page again.
  BrenvikLinksLabel.SetEnabled(false);
  Application.ProcessMessages();
  ShellOpen(Application.Handle, "open", MakerPageURL("/links/"));
  for (int i = 0; i < 2; i++) {
    Sleep(200);
    Application.ProcessMessages();
  }
  BrenvikLinksLabel.SetEnabled(true);
}

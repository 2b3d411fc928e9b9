// The link-list dialog: enters the running server into the status
// service's public link list with a title and a description, removes it,
// and sets whether the entry is made at every program start. The exchanges
// themselves are in client/LinklistService.h.
#pragma once
#include <string>

#include "ui/vcl/ExtCtrls.h"
#include "ui/vcl/Forms.h"
#include "ui/vcl/StdCtrls.h"

class TLinklistForm : public TForm {
 public:
  TLinklistForm();  // builds the window; FormCreate runs at its end

  TLabel Label1;
  TLabel BrenvikLinksLabel;
  TLabel Label2;
  TEdit TitelEd;
  TLabel Label3;
  TEdit DescrEd;
  TButton EntryBtn;
  TButton ExtryBtn;
  TButton Button1;
  TCheckBox AutorunCheck;
  TPanel WaitPanel;

  void FormCreate(TObject* Sender);
  void EntryBtnClick(TObject* Sender);
  void ExtryBtnClick(TObject* Sender);
  void BrenvikLinksLabelClick(TObject* Sender);
};

extern TLinklistForm* LinklistForm;  // created on first use, kept for the run
extern bool LinklistFormCreated;

// Shows the dialog modally; True when it closed after a successful entry.
bool ShowLinklistDialog();
// The autorun box into the Startup option word "linklist".
void SaveAutorunOption();
// The dialog's wait panel: centred, the whole dialog disabled meanwhile.
void ShowLinklistWaitPanel(const std::string& Text);
void HideLinklistWaitPanel();

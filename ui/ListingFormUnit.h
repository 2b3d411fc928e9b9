// The listing properties dialog: title, info text and background picture of
// the generated directory listings, with a preview on the running server.
#pragma once
#include <string>

#include "ui/vcl/Dialogs.h"
#include "ui/vcl/Forms.h"
#include "ui/vcl/StdCtrls.h"

class TListingForm : public TForm {
 public:
  TListingForm();  // builds the window; FormCreate runs at its end

  TLabel Label1;
  TEdit TitelEd;
  TLabel Label2;
  TEdit InfoEd;
  TLabel Label3;
  TEdit BgEd;
  TButton BgChooseBtn;
  TButton ExploreBtn;
  TButton BrowseBtn;
  TButton OkBtn;
  TButton CancelBtn;
  TOpenDialog OpenDialog;

  void FormCreate(TObject* Sender);
  void BgChooseBtnClick(TObject* Sender);
  void ExploreBtnClick(TObject* Sender);
  void BrowseBtnClick(TObject* Sender);
};

extern TListingForm* ListingForm;  // created on first use, kept for the run
extern bool ListingFormCreated;

// Shows the dialog modally. Ok stores the fields in the settings and applies
// them; any other close puts the stored look back on the server.
void EditListingProperties();
// The dialog's fields to the running server; the settings stay untouched.
// Takes HttpLock itself.
void ApplyListingPreview();

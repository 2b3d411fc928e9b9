// The status bar.
#pragma once
#include <string>

#include "ui/vcl/Controls.h"

//--- TStatusBar: aligned to the bottom, one simple panel.
class TStatusBar : public TControl {
 public:
  struct CreateArgs {
    bool SimplePanel = true;  // one panel over the whole width
  };
  void Create(TWinControl* Parent, const CreateArgs& Args);
  void Create(TWinControl* Parent) { Create(Parent, CreateArgs{}); }
  std::string SimpleText() const { return FText; }
  void SetSimpleText(const std::string& Text);
  LRESULT WndProc(UINT Msg, WPARAM W, LPARAM L) override;

 private:
  std::string FText;
};

// Panels, splitters and timers.
#pragma once
#include <windows.h>

#include <string>

#include "ui/vcl/Controls.h"

//--- TPanel: a container with an optional centred caption and a raised bevel.
enum TBevelCut { bvNone, bvRaised, bvLowered };

class TPanel : public TWinControl {
 public:
  struct CreateArgs {
    std::string Caption;
    int Left = 0, Top = 0, Width = 185, Height = 41;
    TAlign Align = alNone;
    TBevelCut BevelOuter = bvRaised;
    TColor Color = clDefault;  // the parent's colour
    bool Visible = true;
  };
  void Create(TWinControl* Parent, const CreateArgs& Args);
  void SetCaption(const std::string& Text);

 protected:
  void Paint(HDC Dc) override;
  void AdjustClientRect(RECT& R) override;  // aligned children leave the bevel free
  TBevelCut FBevel = bvRaised;
};

//--- TSplitter: dragging it resizes the control aligned right beside it.
class TSplitter : public TWinControl {
 public:
  struct CreateArgs {
    TAlign Align = alLeft;   // alLeft, alRight, alTop or alBottom
    int Size = 3;            // width, or height for alTop/alBottom
    int MinSize = 30;        // neither side gets smaller
    bool Beveled = false;
  };
  void Create(TWinControl* Parent, const CreateArgs& Args);
  int MinSize = 30;
  LRESULT WndProc(UINT Msg, WPARAM W, LPARAM L) override;

 protected:
  void Paint(HDC Dc) override;

 private:
  TControl* Neighbour() const;
  bool FBeveled = false;
  TControl* FDragged = nullptr;
  POINT FStart{};
  int FStartSize = 0;
  int FStartRest = 0;
};

//--- TTimer: a thread timer without a window.
class TTimer : public TObject {
 public:
  TTimer() = default;
  ~TTimer() override;
  TTimer(const TTimer&) = delete;
  TTimer& operator=(const TTimer&) = delete;
  std::string Name;
  TNotifyEvent OnTimer;
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool E);
  unsigned Interval() const { return FInterval; }
  void SetInterval(unsigned Ms);

 private:
  void Restart();
  static void CALLBACK TimerProc(HWND, UINT, UINT_PTR Id, DWORD);
  bool FEnabled = false;
  unsigned FInterval = 1000;
  UINT_PTR FId = 0;
};

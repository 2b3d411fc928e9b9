/*
 * Keeps menus as trees of TMenuItem objects and builds Win32 menus from them when needed. Each
 * item registers under a fresh command id at construction, so ids from WM_COMMAND or
 * TrackPopupMenu come back to it through DispatchMenuCommand. Property setters report to the
 * owning TMenu: TMainMenu then rebuilds and swaps the whole bar, while TPopupMenu builds a new
 * menu on every Popup. HandleShortCut walks the focused control's popup menus first, then the
 * form's bar.
 */
#include "ui/vcl/Menus.h"

#include <map>

#include "ui/vcl/Forms.h"

namespace {
// A function-local static exists before the first constructor uses it, whatever the order of
// static initialization.
std::map<int, TMenuItem*>& MenuIds() {
  static std::map<int, TMenuItem*> ids;
  return ids;
}
// Each constructed item takes the next value; ids of destroyed items are not reused.
int NextMenuId = 0x9000;
}  // namespace

// Modifiers come first, in the order Ctrl, Shift, Alt; for example scCtrl | 'C' (0x4043) gives
// "Strg+C". A key outside the handled ranges adds nothing, leaving only the prefixes.
std::string ShortCutToText(int ShortCut) {
  if (!ShortCut) return std::string();
  std::string t;
  if (ShortCut & scCtrl) t += "Strg+";
  if (ShortCut & scShift) t += "Umsch+";
  if (ShortCut & scAlt) t += "Alt+";
  // The low byte is the virtual key; the modifier bits lie above it.
  int key = ShortCut & 0xFF;
  if ((key >= '0' && key <= '9') || (key >= 'A' && key <= 'Z')) t += static_cast<char>(key);
  else if (key == VK_DELETE) t += "Entf";
  else if (key >= VK_F1 && key <= VK_F12) t += "F" + std::to_string(key - VK_F1 + 1);
  return t;
}

//--- TMenuItem

TMenuItem::TMenuItem() {
  Command = NextMenuId++;
  MenuIds()[Command] = this;
}

// Children are orphaned, not deleted. The item is unlinked from its parent so later builds and
// searches never reach it.
TMenuItem::~TMenuItem() {
  MenuIds().erase(Command);
  for (TMenuItem* c : Items) c->Parent = nullptr;
  if (Parent) {
    auto& v = Parent->Items;
    for (size_t i = 0; i < v.size(); ++i)
      if (v[i] == this) { v.erase(v.begin() + static_cast<long>(i)); break; }
  }
}

// AParent must not be null, and its Owner must already be set, since it is copied only here. Items
// appear in the order of their Create calls.
void TMenuItem::Create(TMenuItem* AParent, const CreateArgs& Args) {
  Parent = AParent;
  Owner = AParent->Owner;
  FCaption = Args.Caption;
  OnClick = Args.OnClick;
  FChecked = Args.Checked;
  FEnabled = Args.Enabled;
  FVisible = Args.Visible;
  FShortCut = Args.ShortCut;
  AParent->Items.push_back(this);
  Changed();
}

void TMenuItem::Changed() {
  if (Owner) Owner->Changed();
}

// Caption and shortcut report a change even when unchanged; the bool setters report only real
// changes.
void TMenuItem::SetCaption(const std::string& C) { FCaption = C; Changed(); }
void TMenuItem::SetChecked(bool C) { if (FChecked != C) { FChecked = C; Changed(); } }
void TMenuItem::SetEnabled(bool E) { if (FEnabled != E) { FEnabled = E; Changed(); } }
void TMenuItem::SetVisible(bool V) { if (FVisible != V) { FVisible = V; Changed(); } }
void TMenuItem::SetShortCut(int S) { FShortCut = S; Changed(); }

void TMenuItem::Click() {
  if (FEnabled && OnClick) OnClick(this);
}

// Hidden items are skipped. Items with children become submenus, which DestroyMenu on the returned
// menu also destroys. Leaves carry Command as their id.
HMENU TMenuItem::BuildPopup() const {
  HMENU m = CreatePopupMenu();
  for (const TMenuItem* c : Items) {
    if (!c->FVisible) continue;
    if (c->FCaption == "-") {
      AppendMenuA(m, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    UINT flags = MF_STRING | (c->FChecked ? MF_CHECKED : 0) | (c->FEnabled ? 0 : MF_GRAYED);
    std::string text = c->FCaption;
    if (c->FShortCut) text += "\t" + ShortCutToText(c->FShortCut);
    if (!c->Items.empty()) AppendMenuA(m, flags | MF_POPUP, reinterpret_cast<UINT_PTR>(c->BuildPopup()), text.c_str());
    else AppendMenuA(m, flags, static_cast<UINT_PTR>(c->Command), text.c_str());
  }
  return m;
}

// The search is depth-first and the first match wins. A hidden item's subtree is skipped, but a
// disabled match still has its children searched.
TMenuItem* TMenuItem::FindShortCut(int ShortCut) {
  for (TMenuItem* c : Items) {
    if (!c->FVisible) continue;
    if (c->FShortCut == ShortCut && c->FEnabled) return c;
    if (TMenuItem* f = c->FindShortCut(ShortCut)) return f;
  }
  return nullptr;
}

//--- TMainMenu

void TMainMenu::Create(TForm* Form) {
  FForm = Form;
  Items.Owner = this;
  Form->Menu = this;
  Changed();
}

// Win32 needs the top entries on the bar itself. Each entry of a built popup is copied into a new
// bar with its text, submenu or id, and grayed state; checkmarks are not copied.
void TMainMenu::Changed() {
  if (!FForm || !FForm->Handle) return;
  HMENU bar = CreateMenu();
  HMENU items = Items.BuildPopup();  // its entries become the bar's entries
  int n = GetMenuItemCount(items);
  for (int i = 0; i < n; ++i) {
    char text[256] = {0};
    MENUITEMINFOA mi{};
    mi.cbSize = sizeof mi;
    mi.fMask = MIIM_STRING | MIIM_SUBMENU | MIIM_ID | MIIM_STATE | MIIM_FTYPE;
    mi.dwTypeData = text;
    // Texts longer than 255 characters are cut off.
    mi.cch = sizeof text - 1;
    GetMenuItemInfoA(items, static_cast<UINT>(i), TRUE, &mi);
    HMENU sub = mi.hSubMenu;
    UINT flags = MF_STRING | ((mi.fState & MFS_GRAYED) ? MF_GRAYED : 0);
    if (sub) AppendMenuA(bar, flags | MF_POPUP, reinterpret_cast<UINT_PTR>(sub), text);
    else AppendMenuA(bar, flags, mi.wID, text);
  }
  // Detach the submenus before the temporary menu goes.
  while (GetMenuItemCount(items) > 0) RemoveMenu(items, 0, MF_BYPOSITION);
  DestroyMenu(items);
  // The new bar is set before the old one is destroyed, so the window never holds a destroyed
  // menu.
  HMENU old = Handle;
  Handle = bar;
  SetMenu(FForm->Handle, bar);
  if (old) DestroyMenu(old);
}

void TMainMenu::Destroy() {
  if (FForm && FForm->Handle) SetMenu(FForm->Handle, nullptr);
  if (Handle) DestroyMenu(Handle);
  Handle = nullptr;
  if (FForm && FForm->Menu == this) FForm->Menu = nullptr;
  FForm = nullptr;
}

//--- TPopupMenu

void TPopupMenu::Popup(int X, int Y) {
  // OnPopup runs first, so it can check or disable items before the menu is built.
  if (OnPopup) OnPopup(this);
  HMENU m = Items.BuildPopup();
  HWND owner = FForm && FForm->Handle ? FForm->Handle : Application.Handle;
  // TPM_RETURNCMD returns the chosen id, or 0 when the menu is dismissed, instead of posting
  // WM_COMMAND.
  int cmd = TrackPopupMenu(m, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_LEFTALIGN, X, Y, 0, owner, nullptr);
  DestroyMenu(m);
  // The item runs after the menu has closed and been destroyed.
  if (cmd) DispatchMenuCommand(cmd);
}

bool DispatchMenuCommand(int Id) {
  auto it = MenuIds().find(Id);
  if (it == MenuIds().end()) return false;
  it->second->Click();
  return true;
}

bool HandleShortCut(HWND Focus, int ShortCut) {
  TControl* c = TControl::FromHandle(Focus);
  for (TControl* p = c; p; p = p->Parent)
    if (p->PopupMenu)
      if (TMenuItem* i = p->PopupMenu->Items.FindShortCut(ShortCut)) {
        i->Click();
        return true;
      }
  // A focus window that is no TControl gives no form, so the result is false.
  TForm* f = c ? c->OwnerForm() : nullptr;
  if (f && f->Menu)
    if (TMenuItem* i = f->Menu->Items.FindShortCut(ShortCut)) {
      i->Click();
      return true;
    }
  return false;
}

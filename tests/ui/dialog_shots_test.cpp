// Screenshots of the three dialogs, with sample data, as BMP files, the
// members editor also at its smallest size. Skipped in the normal test run;
// scripts/screenshot.sh runs it with --no-skip and PELLICOT_SHOTS naming
// the output folder. It also widens a running
// Pellicot's main window before that is taken.
#include <doctest.h>

#include <cstdio>
#include <string>

#include "dialogs_fixture.h"
#include "program_fixture.h"
#include "WindowFixture.h"
#include "client/LinklistService.h"
#include "server/PellicotMainUnit.h"
#include "ui/LinklistFormUnit.h"
#include "ui/ListingFormUnit.h"
#include "ui/MembersFormUnit.h"

namespace {

std::string ShotFolder() {
  char buf[MAX_PATH] = {};
  DWORD n = GetEnvironmentVariableA("PELLICOT_SHOTS", buf, MAX_PATH);
  std::string dir = n ? std::string(buf) : std::string(".");
  if (dir.back() != '\\' && dir.back() != '/') dir += "\\";
  return dir;
}

// A part of the screen as a 24-bit BMP file.
bool SaveScreenShot(const RECT& r, const std::string& Path) {
  int w = r.right - r.left, h = r.bottom - r.top;
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  HBITMAP bmp = CreateCompatibleBitmap(screen, w, h);
  HGDIOBJ old = SelectObject(mem, bmp);
  BitBlt(mem, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
  SelectObject(mem, old);
  BITMAPINFOHEADER bi{};
  bi.biSize = sizeof bi;
  bi.biWidth = w;
  bi.biHeight = h;
  bi.biPlanes = 1;
  bi.biBitCount = 24;
  int stride = (w * 3 + 3) & ~3;
  std::string pixels((size_t)stride * h, '\0');
  GetDIBits(mem, bmp, 0, h, &pixels[0], (BITMAPINFO*)&bi, DIB_RGB_COLORS);
  DeleteObject(bmp);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  BITMAPFILEHEADER fh{};
  fh.bfType = 0x4D42;
  fh.bfOffBits = sizeof fh + sizeof bi;
  fh.bfSize = fh.bfOffBits + (DWORD)pixels.size();
  FILE* f = fopen(Path.c_str(), "wb");
  if (!f) return false;
  fwrite(&fh, sizeof fh, 1, f);
  fwrite(&bi, sizeof bi, 1, f);
  fwrite(pixels.data(), 1, pixels.size(), f);
  fclose(f);
  return true;
}

void BringUp(HWND Wnd) {
  SetWindowPos(Wnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
  RedrawWindow(Wnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
  for (int i = 0; i < 10; i++) {
    Application.ProcessMessages();
    Sleep(50);
  }
}

// The window as it is on the screen.
bool SaveWindowShot(HWND Wnd, const std::string& Path) {
  BringUp(Wnd);
  RECT r;
  GetWindowRect(Wnd, &r);
  return SaveScreenShot(r, Path);
}

// This thread's tooltip window while it shows a tip, or null.
HWND ShownTip() {
  HWND tip = nullptr;
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND w, LPARAM l) -> BOOL {
        char cls[32] = {};
        GetClassNameA(w, cls, sizeof cls);
        if (lstrcmpiA(cls, "tooltips_class32") == 0 && IsWindowVisible(w)) *reinterpret_cast<HWND*>(l) = w;
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&tip));
  return tip;
}

// The mouse rests on Button until its tip shows; then the window with the
// tip below the button.
bool SaveTipShot(HWND Wnd, HWND Button, const std::string& Path) {
  BringUp(Wnd);
  RECT b;
  GetWindowRect(Button, &b);
  POINT at{(b.left + b.right) / 2, (b.top + b.bottom) / 2};
  SetCursorPos(at.x, at.y);
  POINT c = at;
  ScreenToClient(Button, &c);
  PostMessageA(Button, WM_MOUSEMOVE, 0, MAKELPARAM(c.x, c.y));
  HWND tip = nullptr;
  for (int i = 0; i < 100 && !tip; i++) {  // a move restarts the tip's delay: one only
    Application.ProcessMessages();
    Sleep(50);
    tip = ShownTip();
  }
  if (!tip) return false;
  for (int i = 0; i < 6; i++) {
    Application.ProcessMessages();
    Sleep(50);
  }
  RECT r, t;
  GetWindowRect(Wnd, &r);
  GetWindowRect(tip, &t);
  UnionRect(&r, &r, &t);
  return SaveScreenShot(r, Path);
}

}  // namespace

TEST_CASE("screenshots of the dialogs" * doctest::skip()) {
  std::string dir = ShotFolder();
  BoxRecorder boxes;
  CfgFileName = TestFolder("shots") + "Pellicot.ini";
  CfgRoot = TestFolder("shots-root");

  CfgAuthUser = "anna:$pbkdf2-sha256$100000$c2FsdA$aGFzaA:Freunde+Hobby|otto:geheim:Firma|"
                "gast:gast:standard";
  CfgAuthDir = "privat:Freunde|Firma/Intern:Firma|Bilder:*";
  bool ok = false;
  {
    ModalSteps steps({[&] {
      MembersForm->UsersGrid.Select(1, 2);
      ok = SaveWindowShot(MembersForm->Handle, dir + "members.bmp");
      // And at its smallest size.
      SetWindowPos(MembersForm->Handle, nullptr, 0, 0, 100, 100, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
      ok = SaveWindowShot(MembersForm->Handle, dir + "members-min.bmp") && ok;
      MembersForm->ModalResult = mrCancel;
    }});
    EditMembers();
  }
  CHECK(ok);

  CfgListingTitle = "Urlaubsfotos";
  CfgListingInfo = "Bilder vom Sommer, bitte bedienen";
  CfgListingBg = "/Bilder/Hintergrund.jpg";
  ok = false;
  bool tipShot = false;
  {
    ModalSteps steps({[&] {
      ok = SaveWindowShot(ListingForm->Handle, dir + "listing.bmp");
      tipShot = SaveTipShot(ListingForm->Handle, ListingForm->BrowseBtn.Handle, dir + "tooltip.bmp");
      ListingForm->CancelBtn.Click();
    }});
    EditListingProperties();
  }
  CHECK(ok);
  CHECK(tipShot);

  CfgLinkTitle = "Webmaster Anna";
  CfgLinkDescr = "Fotos und Texte vom Urlaub";
  CfgStartup = "linklist";
  LinkRef = "80.1.2.3:8080";
  ok = false;
  {
    ModalSteps steps({[&] {
      ok = SaveWindowShot(LinklistForm->Handle, dir + "linklist.bmp");
      LinklistForm->Button1.Click();
    }});
    ShowLinklistDialog();
  }
  LinkRef.clear();
  CHECK(ok);
}

// The box of a Pellicot started while another program holds its settings
// file open (unread.bmp).
TEST_CASE("screenshot of the box of an unread settings file" * doctest::skip()) {
  const std::string dir = "C:\\Pellicot\\", ini = dir + "Pellicot.ini";
  CreateDirectoryA(dir.c_str(), nullptr);
  WriteTextFile(ini, "Port=8080\r\n");
  HANDLE held = CreateFileA(ini.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  REQUIRE(held != INVALID_HANDLE_VALUE);
  TProgram p("cfg=" + ini);
  REQUIRE(p.Started);
  HWND box = nullptr;
  PumpUntil(
      [&] {
        for (HWND w : p.Windows())
          if (IsWindowVisible(w) && FindButton(w, "OK")) box = w;
        return box != nullptr;
      },
      60000);
  CloseHandle(held);
  REQUIRE(box != nullptr);
  CHECK(SaveWindowShot(box, ShotFolder() + "unread.bmp"));
  SendMessageA(FindButton(box, "OK"), BM_CLICK, 0, 0);
  CHECK(p.Ended(30000));
  DeleteFileA(ini.c_str());
  RemoveDirectoryA(dir.c_str());
}

// The question of a Pellicot whose settings file another copy wrote since
// it read it (changed.bmp).
TEST_CASE("screenshot of the question before a save over another program's change" * doctest::skip()) {
  TWindowFixture fx;  // the first menus of this process: numbered as the program numbers its own
  const UINT save = static_cast<UINT>(fx.Form->Konfigurationspeichern1.Command);
  const std::string dir = "C:\\Pellicot\\", ini = dir + "Pellicot.ini";
  CreateDirectoryA(dir.c_str(), nullptr);
  const uint16_t port = FreePort();
  WriteTextFile(ini, "Port=" + std::to_string(port) + "\r\n");
  {
    TProgram p("cfg=" + ini);  // ended by its destructor
    REQUIRE(p.Started);
    const std::string title = "Port " + std::to_string(port) + " (Brenvik Webserver)";
    HWND main = nullptr;
    PumpUntil([&] { return p.Titled(title) && (main = p.Titled("Pellicot")) != nullptr; }, 30000);
    REQUIRE(main != nullptr);
    // Another copy saved in the meantime.
    WriteTextFile(ini, "Port=" + std::to_string(port) + "\r\nAuthUser=otto:x:standard\r\n");
    PostMessageA(main, WM_COMMAND, save, 0);
    HWND box = nullptr;
    PumpUntil(
        [&] {
          for (HWND w : p.Windows())
            if (IsWindowVisible(w) && FindButton(w, "&Nein")) box = w;
          return box != nullptr;
        },
        60000);
    REQUIRE(box != nullptr);
    CHECK(SaveWindowShot(box, ShotFolder() + "changed.bmp"));
  }
  DeleteFileA(ini.c_str());
  RemoveDirectoryA(dir.c_str());
}

// The main window of a Pellicot running beside this program, made wider and
// taller, so that its picture shows the layout after a resize; or narrowed
// as far as it goes (PELLICOT_NARROW set).
TEST_CASE("widen the main window" * doctest::skip()) {
  HWND main = FindWindowA(LayerClassName, "Pellicot");
  REQUIRE(main != nullptr);
  RECT r{};
  GetWindowRect(main, &r);
  int w = r.right - r.left + 160, h = r.bottom - r.top + 60;
  if (GetEnvironmentVariableA("PELLICOT_NARROW", nullptr, 0)) {
    // Asked for less than it allows: it stops at its smallest width.
    SetWindowPos(main, nullptr, 0, 0, 200, h, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    Sleep(500);
    GetWindowRect(main, &r);
    w = r.right - r.left;
    CHECK(w > 200);
  }
  SetWindowPos(main, nullptr, 0, 0, w, h, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  bool done = false;
  for (int i = 0; i < 200 && !done; i++) {
    GetWindowRect(main, &r);
    done = r.right - r.left == w && r.bottom - r.top == h;
    if (!done) Sleep(50);
  }
  CHECK(done);
}

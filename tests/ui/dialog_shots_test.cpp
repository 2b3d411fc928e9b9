// Screenshots of the three dialogs, with sample data, as BMP files. Skipped
// in the normal test run; scripts/screenshot.sh runs it with --no-skip and
// PELLICOT_SHOTS naming the output folder. It also widens a running
// Pellicot's main window before that is taken.
#include <doctest.h>

#include <cstdio>
#include <string>

#include "dialogs_fixture.h"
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

// The window as it is on the screen, as a 24-bit BMP file.
bool SaveWindowShot(HWND Wnd, const std::string& Path) {
  SetWindowPos(Wnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
  RedrawWindow(Wnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
  for (int i = 0; i < 10; i++) {
    Application.ProcessMessages();
    Sleep(50);
  }
  RECT r;
  GetWindowRect(Wnd, &r);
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
      MembersForm->ModalResult = mrCancel;
    }});
    EditMembers();
  }
  CHECK(ok);

  CfgListingTitle = "Urlaubsfotos";
  CfgListingInfo = "Bilder vom Sommer, bitte bedienen";
  CfgListingBg = "/Bilder/Hintergrund.jpg";
  ok = false;
  {
    ModalSteps steps({[&] {
      ok = SaveWindowShot(ListingForm->Handle, dir + "listing.bmp");
      ListingForm->CancelBtn.Click();
    }});
    EditListingProperties();
  }
  CHECK(ok);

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

// The main window of a Pellicot running beside this program, made wider and
// taller, so that its picture shows the layout after a resize.
TEST_CASE("widen the main window" * doctest::skip()) {
  HWND main = FindWindowA(LayerClassName, "Pellicot");
  REQUIRE(main != nullptr);
  RECT r{};
  GetWindowRect(main, &r);
  int w = r.right - r.left + 160, h = r.bottom - r.top + 60;
  SetWindowPos(main, nullptr, 0, 0, w, h, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  bool done = false;
  for (int i = 0; i < 200 && !done; i++) {
    GetWindowRect(main, &r);
    done = r.right - r.left == w && r.bottom - r.top == h;
    if (!done) Sleep(50);
  }
  CHECK(done);
}

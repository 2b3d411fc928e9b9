// The listing properties dialog: preview on the running server, undo on
// cancel, storing on Ok, and the background picture as a URL path.
#include <doctest.h>

#include "dialogs_fixture.h"
#include "server/PellicotMainUnit.h"
#include "ui/ListingFormUnit.h"
#include "ui/MainCommandsUnit.h"

namespace {

// Records each shell request so a test can check its verb and target; the caller gets 42 back as
// the call's result.
std::vector<TShellCall> ShellCalls;
uintptr_t RecordShell(const TShellCall& Call) {
  ShellCalls.push_back(Call);
  return 42;
}

// A root folder of its own with a "Bilder" subfolder and no index.html, plus a known stored look
// pushed to the server by ApplyListingLook. Only the shell hook is undone at the end.
struct ListingWorld {
  std::string Root = TestFolder("listing-root");
  ListingWorld() {
    CreateDirectoryA((Root + "Bilder").c_str(), nullptr);
    DeleteFileA((Root + "index.html").c_str());
    CfgRoot = Root;
    CfgListing = true;
    CfgListingTitle = "Alte Liste";
    CfgListingInfo = "Alter Text";
    CfgListingBg = "/alt.png";
    ApplyListingLook();
    ShellCalls.clear();
    ShellCallHook = RecordShell;
  }
  ~ListingWorld() { ShellCallHook = nullptr; }
};

TListingForm& F() { return *ListingForm; }

// Fetches the root page from the running server and checks that it answered 200.
std::string ListingPage() {
  std::string reply = GetFromServer("/");
  CHECK(ReplyStatus(reply) == "200");
  return reply;
}

}  // namespace

TEST_CASE("Browse previews on the running server; Abbrechen puts the stored look back") {
  ListingWorld world;
  RunningServer server;
  REQUIRE(server.Started);
  CHECK(ListingPage().find("Alte Liste") != std::string::npos);
  BoxRecorder boxes;
  std::string fields[3], page, bg;
  ModalSteps steps({[&] {
                      fields[0] = F().TitelEd.Text();
                      fields[1] = F().InfoEd.Text();
                      fields[2] = F().BgEd.Text();
                      F().TitelEd.SetText("  Vorschau-Titel ");
                      // Trimmed, backslashes turned to slashes and a leading "/" added; the
                      // server's copy also has the space encoded as %20.
                      F().BgEd.SetText(" Bilder\\x y.png ");
                      F().BrowseBtn.Click();
                      // Read during the step, while the previewed look is still applied.
                      page = ListingPage();
                      bg = HttpServer.ListingBg;
                    },
                    [&] { F().CancelBtn.Click(); }});
  EditListingProperties();
  CHECK(steps.Done() == 2);
  CHECK(fields[0] == "Alte Liste");
  CHECK(fields[1] == "Alter Text");
  CHECK(fields[2] == "/alt.png");
  CHECK(page.find("Vorschau-Titel") != std::string::npos);
  CHECK(bg == "/Bilder/x%20y.png");
  REQUIRE(ShellCalls.size() == 1);
  CHECK(ShellCalls[0].Verb == "open");
  CHECK(ShellCalls[0].Target == "http://localhost:" + std::to_string(HttpServer.Port) + "/");
  CHECK(boxes.Boxes.empty());
  // Cancelled: the server shows the stored look again, the settings are unchanged.
  CHECK(ListingPage().find("Alte Liste") != std::string::npos);
  CHECK(HttpServer.ListingBg == "/alt.png");
  CHECK(CfgListingTitle == "Alte Liste");
  CHECK(CfgListingBg == "/alt.png");
}

TEST_CASE("Ok stores the trimmed fields and applies them; an empty title shows the default next time") {
  ListingWorld world;
  RunningServer server;
  REQUIRE(server.Started);
  ModalSteps steps({[&] {
    F().TitelEd.SetText(" Meine Dateien ");
    F().InfoEd.SetText("  Bitte bedienen ");
    F().BgEd.SetText("Bilder\\Hinter grund.jpg");
    F().OkBtn.Click();
  }});
  EditListingProperties();
  CHECK(CfgListingTitle == "Meine Dateien");
  CHECK(CfgListingInfo == "Bitte bedienen");
  // The stored setting keeps the plain space; only the server's copy is percent-encoded.
  CHECK(CfgListingBg == "/Bilder/Hinter grund.jpg");
  CHECK(HttpServer.ListingBg == "/Bilder/Hinter%20grund.jpg");
  CHECK(ListingPage().find("Meine Dateien") != std::string::npos);
  CHECK(ShellCalls.empty());

  std::string shown;
  ModalSteps empty({[&] {
    F().TitelEd.SetText("   ");
    F().OkBtn.Click();
  }});
  EditListingProperties();
  // A blank title is stored empty, and the next opening fills the field with "Directory Listing".
  CHECK(CfgListingTitle.empty());
  ModalSteps again({[&] {
    shown = F().TitelEd.Text();
    // Closing by the close box undoes like Abbrechen, so the empty stored title stays.
    F().Close();  // the close box: like Abbrechen
  }});
  EditListingProperties();
  CHECK(shown == "Directory Listing");
  CHECK(CfgListingTitle.empty());
}

TEST_CASE("Browse while the server is stopped: the error box and no preview") {
  ListingWorld world;
  // With the server stopped, Browse shows the error box and the server's title keeps the stored
  // value.
  StopServer();
  BoxRecorder boxes;
  std::string title;
  ModalSteps steps({[&] {
                      F().TitelEd.SetText("Vorschau");
                      F().BrowseBtn.Click();
                      title = HttpServer.ListingTitle;
                    },
                    [&] { F().CancelBtn.Click(); }});
  EditListingProperties();
  CHECK(boxes.Texts() == std::vector<std::string>{"Server läuft nicht"});
  CHECK(boxes.Boxes[0].Type == mtError);
  CHECK(title == "Alte Liste");
  CHECK(ShellCalls.empty());
}

TEST_CASE("the background picture is chosen inside the root only; Explore opens the root") {
  ListingWorld world;
  BoxRecorder boxes;
  std::string chosen;
  // Static so that the captureless hook lambda can reach them.
  static std::string Answer, InitialDir;
  FileDialogHook = [](TOpenDialog* d) {
    InitialDir = d->InitialDir;
    d->FileName = Answer;
    return true;
  };
  // The chosen path differs from the root only in letter case, so the root check must ignore case.
  std::string lower = world.Root;
  CharLowerBuffA(&lower[0], (DWORD)lower.size());
  std::string afterOutside;
  ModalSteps steps({[&] {
                      Answer = lower + "Bilder\\Hintergrund.jpg";  // other letter case
                      F().BgChooseBtn.Click();
                      chosen = F().BgEd.Text();
                      // A file outside the root is refused with a box, and the field keeps its
                      // previous value.
                      Answer = "Z:\\anderswo\\bild.png";
                      F().BgChooseBtn.Click();
                      afterOutside = F().BgEd.Text();
                      F().ExploreBtn.Click();
                    },
                    [&] { F().CancelBtn.Click(); }});
  EditListingProperties();
  FileDialogHook = nullptr;
  CHECK(InitialDir == world.Root);
  CHECK(chosen == "/Bilder/Hintergrund.jpg");
  CHECK(boxes.Texts() == std::vector<std::string>{"Die Datei muss im Root-Ordner liegen."});
  CHECK(afterOutside == "/Bilder/Hintergrund.jpg");
  REQUIRE(ShellCalls.size() == 1);
  CHECK(ShellCalls[0].Verb == "explore");
  CHECK(ShellCalls[0].Target == world.Root);
}

TEST_CASE("the buttons' tips outlive a close sent to every window, as taskkill sends it") {
  ListingWorld world;
  std::vector<HWND> tips;
  bool kept = false;
  ModalSteps steps({[&] {
    // Collects this thread's tooltip windows by class name; one is expected.
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND w, LPARAM l) -> BOOL {
          char cls[32] = {};
          GetClassNameA(w, cls, sizeof cls);
          if (lstrcmpiA(cls, "tooltips_class32") == 0) reinterpret_cast<std::vector<HWND>*>(l)->push_back(w);
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&tips));
    // Each tip gets WM_CLOSE, and kept stays true only if every tip still exists afterwards.
    for (HWND t : tips) SendMessageA(t, WM_CLOSE, 0, 0);
    kept = true;
    for (HWND t : tips) kept = kept && IsWindow(t);
    F().CancelBtn.Click();
  }});
  EditListingProperties();
  CHECK(steps.Done() == 1);
  CHECK(tips.size() == 1);
  CHECK(kept);
}

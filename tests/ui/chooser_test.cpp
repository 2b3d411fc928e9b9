// The folder chooser, answered from inside its modal loop.
#include <doctest.h>
#include <shlobj.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "queue_keys.h"
#include "ui/ChooseLocalFolder.h"

namespace {

// Builds the process's own tree under the temp folder: first the base, then web, web\sub, web2 and
// other, each parent before its child, since CreateDirectoryA makes one level at a time. The
// process id keeps parallel runs apart, and folders that already exist are left as they are.
std::string TempBase() {
  char t[MAX_PATH];
  GetTempPathA(MAX_PATH, t);
  std::string base = std::string(t) + "chooser" + std::to_string(GetCurrentProcessId());
  for (const char* sub : {"", "\\web", "\\web\\sub", "\\web2", "\\other"})
    CreateDirectoryA((base + sub).c_str(), nullptr);
  return base;
}
// Base is set up before NoMedium below, whose constructor uses it: globals in one file are
// initialized in the order they are defined.
const std::string Base = TempBase();

// A drive without a medium: listed among the drives, its root no folder.
// Defined before the dialog is first created, which lists the drives.
struct EmptyDrive {
  char Letter = 0;  // lower case; 0 when none could be defined
  // Only the highest free letter from y down to e is tried, and the loop stops there whether or
  // not the definition worked. A letter's bit in the mask is its distance from 'a', so bit 0 is A,
  // and c - 32 turns the lower-case letter into upper case. The no-medium folder is never created,
  // so the new drive's root has no attributes.
  EmptyDrive() {
    DWORD mask = GetLogicalDrives();
    for (char c = 'y'; c > 'd'; c--) {
      if (mask & (1u << (c - 'a'))) continue;
      std::string name = std::string(1, char(c - 32)) + ":";
      if (DefineDosDeviceA(0, name.c_str(), (Base + "\\no-medium").c_str())) Letter = c;
      break;
    }
  }
  // The mapping is removed only when one was made.
  ~EmptyDrive() {
    if (Letter) DefineDosDeviceA(DDD_REMOVE_DEFINITION, Name().c_str(), nullptr);
  }
  std::string Name() const { return std::string(1, char(Letter - 32)) + ":"; }
};
const EmptyDrive NoMedium;

// Holds the text of each box asked during the last Choose; it is cleared at the start of every
// Choose.
std::vector<std::string> Boxes;

// Runs ChooseFolder with Act done inside the dialog.
std::string Choose(const std::string& Start, const std::string& Root,
                   std::function<void(TChooseLocalFolderForm&)> Act) {
  // Each box is recorded and answered with mrOk, and Act gets the form handed to the modal hook as
  // the chooser. Both hooks are reset afterwards, so code after Choose runs without them. Example:
  // two Enter presses on a missing path leave two texts in Boxes.
  Boxes.clear();
  MessageDlgHook = [](const std::string& text, TMsgDlgType, unsigned) {
    Boxes.push_back(text);
    return mrOk;
  };
  ShowModalHook = [Act](TForm* f) { Act(*static_cast<TChooseLocalFolderForm*>(f)); };
  std::string r = ChooseFolder("", Start, Root);
  ShowModalHook = nullptr;
  MessageDlgHook = nullptr;
  return r;
}

// Sets the path field, then sends it a carriage-return character as Enter would. SendMessageA
// returns only after the field has handled it, so the dialog's state can be read straight after.
void Type(TChooseLocalFolderForm& f, const std::string& Text) {
  f.PathEd.SetText(Text);
  SendMessageA(f.PathEd.Handle, WM_CHAR, '\r', 0);
}

// Upper-cases in place. Used where the dialog may spell a folder in another letter case than it
// was given.
std::string Upper(std::string s) {
  CharUpperBuffA(&s[0], DWORD(s.size()));
  return s;
}

// Adds a backslash unless one already ends the path, since ChooseFolder's results end with one.
// Callers pass a non-empty path.
std::string WithBackslash(const std::string& s) { return s.back() == '\\' ? s : s + "\\"; }

}  // namespace

TEST_CASE("first showing, start folders and the result") {
  char cwd[MAX_PATH];
  // The current folder is read before the dialog opens, because a missing start folder sends the
  // list there.
  GetCurrentDirectoryA(MAX_PATH, cwd);
  SUBCASE("a start folder that does not exist opens at the current folder with Ok disabled") {
    bool okEnabled = true;
    std::string dir, caption;
    CHECK(Choose(Base + "\\missing", "", [&](TChooseLocalFolderForm& f) {
            okEnabled = f.OkBtn.Enabled();
            dir = f.DirectoryListBox.Directory();
            caption = f.Caption();
            f.ModalResult = mrCancel;
          }) == "");
    CHECK_FALSE(okEnabled);
    // Compared in upper case, because the list may spell the current folder differently.
    CHECK(Upper(dir) == Upper(cwd));
    CHECK(caption == "Ordner auswählen");
  }
  SUBCASE("the typed path with Enter comes back with one final backslash") {
    bool okEnabled = false;
    CHECK(Choose("", "", [&](TChooseLocalFolderForm& f) {
            Type(f, Base + "\\web");
            okEnabled = f.OkBtn.Enabled();
            f.OkBtn.Click();
          }) == Base + "\\web\\");
    CHECK(okEnabled);
    CHECK(Boxes.empty());
    // No start folder: the next showing opens where the last one was.
    std::string dir;
    Choose("", "", [&](TChooseLocalFolderForm& f) { dir = f.DirectoryListBox.Directory(); f.Close(); });
    CHECK(dir == Base + "\\web");
  }
  SUBCASE("a path typed with a final backslash keeps just one; a drive root is X:\\") {
    CHECK(Choose("", "", [](TChooseLocalFolderForm& f) { Type(f, Base + "\\web\\"); f.OkBtn.Click(); }) ==
          Base + "\\web\\");
    CHECK(Choose("", "", [](TChooseLocalFolderForm& f) { Type(f, "C:\\"); f.OkBtn.Click(); }) == "C:\\");
  }
  SUBCASE("cancel gives empty also after a choice; Ok on a text that is no folder gives empty") {
    CHECK(Choose(Base + "\\web", "", [](TChooseLocalFolderForm& f) {
            // The click on the list makes a choice first, so each empty result comes from cancel
            // or from the field's text, not from having chosen nothing.
            f.DirectoryListBoxClick(&f.DirectoryListBox);
            f.Button1.Click();
          }) == "");
    CHECK(Choose(Base + "\\web", "", [](TChooseLocalFolderForm& f) {
            f.DirectoryListBoxClick(&f.DirectoryListBox);
            f.PathEd.SetText(Base + "\\nothing");
            f.OkBtn.Click();
          }) == "");
    CHECK(Choose(Base + "\\web", "", [](TChooseLocalFolderForm& f) {
            f.DirectoryListBoxClick(&f.DirectoryListBox);
            f.PathEd.SetText("   ");
            f.OkBtn.Click();
          }) == "");
  }
  SUBCASE("Enter on a blank or missing path: does not exist; list and Ok unchanged") {
    bool okEnabled = true;
    std::string dir;
    Choose(Base + "\\web", "", [&](TChooseLocalFolderForm& f) {
      // Each Enter asks one box, so the blank path and the missing path give the two texts checked
      // below.
      Type(f, "");
      Type(f, Base + "\\missing");
      okEnabled = f.OkBtn.Enabled();
      dir = f.DirectoryListBox.Directory();
      f.Close();
    });
    CHECK(Boxes == std::vector<std::string>{"Der eingegebene Pfad existiert nicht.",
                                            "Der eingegebene Pfad existiert nicht."});
    CHECK_FALSE(okEnabled);
    CHECK(dir == Base + "\\web");
  }
}

TEST_CASE("the folder list and the drive box") {
  SUBCASE("opening a listed subfolder copies it into the path field and enables Ok") {
    std::string dir, path;
    bool okEnabled = false;
    CHECK(Choose(Base + "\\web", "", [&](TChooseLocalFolderForm& f) {
            auto& l = f.DirectoryListBox;
            int sub = -1;
            // Where sub sits depends on how many folders above web the list shows, so it is found
            // by its path.
            for (int i = 0; i < l.Count(); i++)
              if (l.ItemPath(i) == Base + "\\web\\sub") sub = i;
            REQUIRE(sub >= 0);
            l.SetItemIndex(sub);
            f.DirectoryListBoxClick(&l);
            dir = l.Directory();
            path = f.PathEd.Text();
            okEnabled = f.OkBtn.Enabled();
            f.OkBtn.Click();
          }) == Base + "\\web\\sub\\");
    CHECK(dir == Base + "\\web\\sub");
    CHECK(path == dir);
    CHECK(okEnabled);
  }
  SUBCASE("Enter in the list opens the selected folder, as a double click does") {
    std::string dir, path;
    bool okEnabled = false;
    CHECK(Choose(Base + "\\web", "", [&](TChooseLocalFolderForm& f) {
            auto& l = f.DirectoryListBox;
            queue_keys::FocusOn(l.Handle);
            queue_keys::PressKey(VK_DOWN);  // from the open folder to its first subfolder
            queue_keys::PressKey(VK_RETURN);
            dir = l.Directory();
            path = f.PathEd.Text();
            okEnabled = f.OkBtn.Enabled();
            queue_keys::PressKey(VK_RETURN);  // on the opened folder: opened again, nothing else
            f.OkBtn.Click();
          }) == Base + "\\web\\sub\\");
    CHECK(dir == Base + "\\web\\sub");
    CHECK(path == dir);
    CHECK(okEnabled);
  }
  SUBCASE("the list shows the chain from the drive root, then the subfolders") {
    std::vector<std::string> paths;
    Choose(Base + "\\web", "", [&](TChooseLocalFolderForm& f) {
      for (int i = 0; i < f.DirectoryListBox.Count(); i++) paths.push_back(f.DirectoryListBox.ItemPath(i));
      f.Close();
    });
    REQUIRE(paths.size() >= 3);
    // The first item is a drive root such as C:\, three characters long. The open folder comes
    // second to last, and its only subfolder comes last.
    CHECK(paths.front().size() == 3);
    CHECK(paths[paths.size() - 2] == Base + "\\web");
    CHECK(paths.back() == Base + "\\web\\sub");
  }
  SUBCASE("the drive box moves the list to another drive, but not to the drive it shows") {
    std::string same, other, otherPath;
    // Bit 25 of the drive mask is Z, so the second half of this subcase runs only where Z: exists.
    bool haveZ = GetLogicalDrives() & (1u << ('z' - 'a'));
    Choose(Base + "\\web", "", [&](TChooseLocalFolderForm& f) {
      // Expects the temp folder, and so Base, to be on drive C.
      CHECK(f.DriveComboBox.Drive() == 'c');
      // Choosing the drive that is already shown leaves the list on web.
      f.DriveComboBoxChange(&f.DriveComboBox);
      same = f.DirectoryListBox.Directory();
      if (haveZ) {
        f.DriveComboBox.SetDrive('Z');
        other = f.DirectoryListBox.Directory();
        otherPath = f.PathEd.Text();
        // A folder on C: moves the drive box back.
        SetCurrentFolder(Base);
        CHECK(f.DriveComboBox.Drive() == 'c');
      }
      f.Close();
    });
    CHECK(same == Base + "\\web");
    if (haveZ) {
      CHECK(other == "Z:\\");
      CHECK(otherPath == "Z:\\");
    }
  }
  SUBCASE("the special-folder links") {
    std::string docs = GetSpecialFolderPath(CSIDL_PERSONAL, nullptr);
    REQUIRE_FALSE(docs.empty());
    CHECK(Choose(Base, "", [](TChooseLocalFolderForm& f) {
            CHECK(f.MyDocumentsLabel.Enabled());
            f.MyDocumentsLabelClick(&f.MyDocumentsLabel);
            CHECK(f.OkBtn.Enabled());
            f.OkBtn.Click();
          }) == WithBackslash(docs));
    std::string desk = GetSpecialFolderPath(CSIDL_DESKTOPDIRECTORY, nullptr);
    CHECK(Choose(Base, "", [](TChooseLocalFolderForm& f) {
            f.DesktopLabelClick(&f.DesktopLabel);
            f.OkBtn.Click();
          }) == WithBackslash(desk));
  }
}

TEST_CASE("the restriction root") {
  SUBCASE("kept inside the tree, with the final backslash dropped") {
    bool driveEnabled = true, docsEnabled = true, okAfterOutside = true;
    std::string start, afterParent, afterOther;
    // The root is given with a final backslash, which RestrictRoot is checked below to drop.
    std::string r = Choose("", Base + "\\web\\", [&](TChooseLocalFolderForm& f) {
      driveEnabled = f.DriveComboBox.Enabled();
      docsEnabled = f.MyDocumentsLabel.Enabled();
      start = f.DirectoryListBox.Directory();
      // The list cannot leave the tree.
      f.DirectoryListBox.SetDirectory(Base);
      afterParent = f.DirectoryListBox.Directory();
      Type(f, "Z:\\");
      Type(f, Base + "\\other");
      okAfterOutside = f.OkBtn.Enabled();
      // Only the first characters are compared: a sibling whose name begins alike is inside.
      Type(f, Base + "\\web2");
      afterOther = f.DirectoryListBox.Directory();
      f.OkBtn.Click();
    });
    CHECK(RestrictRoot == Base + "\\web");
    CHECK(Upper(RestrictRoot) == RestrictRootUpper);
    CHECK_FALSE(driveEnabled);
    CHECK_FALSE(docsEnabled);  // the documents folder lies outside
    CHECK(start == Base + "\\web");
    CHECK(afterParent == Base + "\\web");
    CHECK(Boxes == std::vector<std::string>{"Der eingegebene Pfad ist nicht erlaubt.",
                                            "Der eingegebene Pfad ist nicht erlaubt."});
    CHECK_FALSE(okAfterOutside);
    CHECK(afterOther == Base + "\\web2");
    CHECK(r == Base + "\\web2\\");
  }
  SUBCASE("a start folder outside the tree opens at the root; letter case does not matter") {
    std::string start;
    // The root is passed in upper case and the start folder lies outside it, so the list opens at
    // the root in whatever case the dialog keeps.
    Choose(Base + "\\other", Upper(Base) + "\\WEB", [&](TChooseLocalFolderForm& f) {
      start = f.DirectoryListBox.Directory();
      f.Close();
    });
    CHECK(Upper(start) == Upper(Base + "\\web"));
    // IsPathAllowed uses the RestrictRoot left by this Choose: the subfolder is inside, but its
    // parent Base is not.
    CHECK(IsPathAllowed(Base + "\\web\\sub"));
    CHECK_FALSE(IsPathAllowed(Base));
  }
  SUBCASE("a root that does not exist or has no drive letter means no restriction") {
    // The three roots are a missing folder, a UNC share without a drive letter and a relative
    // name. Each leaves RestrictRoot and its upper-case copy empty, the drive box enabled and any
    // path, even Z:\, allowed.
    for (std::string root : {Base + "\\missing", std::string("\\\\server\\share"), std::string("web")}) {
      bool driveEnabled = false;
      Choose(Base, root, [&](TChooseLocalFolderForm& f) {
        driveEnabled = f.DriveComboBox.Enabled();
        f.Close();
      });
      CHECK(RestrictRoot.empty());
      CHECK(RestrictRootUpper.empty());
      CHECK(driveEnabled);
      CHECK(IsPathAllowed("Z:\\"));
    }
  }
}

TEST_CASE("a drive without a medium, chosen in the drive box, changes neither the list nor the path field; the box goes back") {
  // Fails here when no free letter was found or its definition failed.
  REQUIRE(NoMedium.Letter);
  // The mapped folder does not exist, so the new drive's root has no attributes, just like a drive
  // without a medium.
  REQUIRE(GetFileAttributesA((NoMedium.Name() + "\\").c_str()) == INVALID_FILE_ATTRIBUTES);
  bool listed = false, okEnabled = true;
  char shown = 0;
  std::string dir, path;
  Choose(Base + "\\web", "", [&](TChooseLocalFolderForm& f) {
    std::vector<char> drives = f.DriveComboBox.Drives();
    listed = std::find(drives.begin(), drives.end(), NoMedium.Letter) != drives.end();
    // Typing the letter into the focused combo box picks the drive by its letter, as a user would.
    queue_keys::FocusOn(f.DriveComboBox.Handle);
    queue_keys::TypeKeys(std::string(1, NoMedium.Letter));  // picks the drive in the box
    shown = f.DriveComboBox.Drive();
    dir = f.DirectoryListBox.Directory();
    path = f.PathEd.Text();
    okEnabled = f.OkBtn.Enabled();
    f.Close();
  });
  CHECK(listed);
  CHECK(shown == 'c');  // the drive of the list, not the one without a medium
  CHECK(dir == Base + "\\web");
  CHECK(path == Base + "\\web");
  CHECK_FALSE(okEnabled);
}

TEST_CASE("a restriction root that is a drive root stays the drive root") {
  // The drive's current folder is not its root, so "C:" alone would name another folder.
  char cwd[MAX_PATH];
  GetCurrentDirectoryA(MAX_PATH, cwd);
  // With the current folder at web, a bare "C:" would name web, so a root that kept only "C:"
  // would show up in the checks below. The old folder is restored after the dialog.
  REQUIRE(SetCurrentDirectoryA((Base + "\\web").c_str()));
  bool haveZ = GetLogicalDrives() & (1u << ('z' - 'a'));
  bool driveEnabled = true;
  std::string back;
  std::string r = Choose(Base + "\\web\\sub", "C:\\", [&](TChooseLocalFolderForm& f) {
    driveEnabled = f.DriveComboBox.Enabled();
    if (haveZ) {
      f.DirectoryListBox.SetDirectory("Z:\\");  // out of the tree: back to the root
      back = f.DirectoryListBox.Directory();
    }
    Type(f, "Z:\\");
    Type(f, "C:\\");
    f.OkBtn.Click();
  });
  SetCurrentDirectoryA(cwd);
  CHECK(RestrictRoot == "C:\\");
  CHECK(RestrictRootUpper == "C:\\");
  CHECK_FALSE(driveEnabled);
  if (haveZ) CHECK(back == "C:\\");
  CHECK(Boxes == std::vector<std::string>{"Der eingegebene Pfad ist nicht erlaubt."});
  CHECK(r == "C:\\");
  CHECK(IsPathAllowed(Base));
  CHECK_FALSE(IsPathAllowed("Z:\\"));
}

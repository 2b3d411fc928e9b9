// Settings text rules, paths, option words and the settings file.
#include <doctest.h>

#include "server/PellicotMainUnit.h"

#include <string>
#include <vector>

namespace {

// Puts every settings global back to its value at program start.
void ResetSettings() {
  // Puts every Cfg global back to the value each test case expects at start, because the globals
  // outlive a test case and a subcase; a setting that the program gains needs its line here too,
  // or a later check sees a value left by an earlier test.
  CfgFileName.clear();
  CfgPortGiven = false;
  // Port 80 with CfgPortGiven false is the state the Port cases expect after a rejected or empty
  // Port line.
  CfgPort = 80;
  CfgListing = true;
  CfgRoot.clear();
  CfgGUI.clear();
  CfgStartup.clear();
  CfgAuthDir.clear();
  CfgAuthUser.clear();
  CfgIndex.clear();
  CfgIndexTemplate.clear();
  // A Server value equal to this one is left out of the collected settings, and the comparison is
  // case-sensitive, as the written forms cases show.
  CfgServer = "brenvik/1.1 (Win32)";
  CfgMIME.clear();
  CfgIP = 0;
  CfgListingTitle.clear();
  CfgListingInfo.clear();
  CfgListingBg.clear();
  CfgLinkTitle.clear();
  CfgLinkDescr.clear();
}

// Keeps the given order, which matters because ApplySettings takes the first line of a name and
// ignores later ones.
TStringList ListOf(std::initializer_list<const char*> Lines) {
  TStringList List;
  for (const char* Line : Lines) List.Add(Line);
  return List;
}

// Runs CollectSettings into an empty list, so a test sees exactly the lines a save would write
// without touching a file.
std::vector<std::string> Collected() {
  TStringList List;
  CollectSettings(List);
  return List.Lines;
}

bool HasLine(const std::vector<std::string>& Lines, const std::string& Line) {
  for (const std::string& l : Lines)
    if (l == Line) return true;
  return false;
}

bool HasKey(const std::vector<std::string>& Lines, const std::string& Key) {
  // Matches Key plus '=' at the start of a line, case-sensitively: for "Port" it compares the
  // first five characters with "Port=", so "PortX=1" or " Port=1" do not count, and a shorter line
  // simply fails the comparison.
  for (const std::string& l : Lines)
    if (l.compare(0, Key.size() + 1, Key + "=") == 0) return true;
  return false;
}

// The long-path form of a full name, so the helpers reach names of any length
// by themselves.
std::wstring Long(const std::string& Name) {
  // Widens char by char, which keeps ASCII names as they are.
  std::wstring w(Name.begin(), Name.end());
  return L"\\\\?\\" + w;
}

std::string ReadFileBytes(const std::string& Name) {
  std::string Data;
  HANDLE h = CreateFileW(Long(Name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         0, nullptr);
  // "<missing>" tells a file that cannot be opened apart from an empty one; several checks compare
  // against it.
  if (h == INVALID_HANDLE_VALUE) return "<missing>";
  char Buffer[4096];
  DWORD Got;
  while (ReadFile(h, Buffer, sizeof Buffer, &Got, nullptr) && Got) Data.append(Buffer, Got);
  CloseHandle(h);
  return Data;
}

void WriteFileBytes(const std::string& Name, const std::string& Data) {
  // CREATE_ALWAYS creates or truncates; the handle shares nothing while the bytes go in.
  HANDLE h = CreateFileW(Long(Name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  REQUIRE(h != INVALID_HANDLE_VALUE);
  DWORD Written;
  WriteFile(h, Data.data(), (DWORD)Data.size(), &Written, nullptr);
  CloseHandle(h);
}

// Opened without any sharing, as a backup program or an editor holds a file.
HANDLE Hold(const std::string& Name) {
  // Share mode 0: every other open, for reading, writing or deleting, fails until this handle is
  // closed.
  return CreateFileW(Long(Name).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// Folder must end in a backslash, since "*" and the found names are appended to it directly.
void DeleteTree(const std::string& Folder) {
  WIN32_FIND_DATAW Found;
  HANDLE f = FindFirstFileW((Long(Folder) + L"*").c_str(), &Found);
  if (f != INVALID_HANDLE_VALUE) {
    do {
      std::wstring Name = Found.cFileName;
      if (Name == L"." || Name == L"..") continue;
      std::string Path = Folder + std::string(Name.begin(), Name.end());
      if (Found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        // Depth first: a folder is emptied before the RemoveDirectoryW at the end of its own call,
        // which fails on a folder that still holds anything.
        DeleteTree(Path + "\\");
      } else {
        // Cleared first because DeleteFileW refuses read-only files.
        SetFileAttributesW(Long(Path).c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(Long(Path).c_str());
      }
    } while (FindNextFileW(f, &Found));
    FindClose(f);
  }
  RemoveDirectoryW(Long(Folder).c_str());
}

// A fresh, empty folder of this test below the program folder.
std::string TestFolder(const char* Name) {
  // For example "folders" gives ExeDir + "settings_test.folders\"; whatever an earlier run left
  // there is removed first, so each test sees an empty folder.
  std::string Folder = ExeDir + "settings_test." + Name + "\\";
  DeleteTree(Folder);
  CreateDirectoryA(Folder.c_str(), nullptr);
  return Folder;
}

// LoadSettings reads its command line through CommandLineSource; tests point that at
// TestCommandLineSource and set this pointer, which must stay valid until LoadSettings returns.
const char* TestCommandLine = "";
const char* TestCommandLineSource() { return TestCommandLine; }

// True when no temporary file of a save is left in Folder.
bool NoTemporaryFile(const std::string& Folder) {
  WIN32_FIND_DATAA Found;
  // Looks only in Folder itself, not in its subfolders.
  HANDLE f = FindFirstFileA((Folder + "*.tmp").c_str(), &Found);
  if (f == INVALID_HANDLE_VALUE) return true;
  FindClose(f);
  return false;
}

// Reports failure without writing anything, so a save fails after its target has been opened.
bool FailingWrite(HANDLE, const std::string&) { return false; }

// Puts the real write back however the test ends.
struct WriteSwap {
  WriteSwap() { WriteSettingsText = FailingWrite; }
  ~WriteSwap() { WriteSettingsText = Saved; }
  // A default member initializer runs before the constructor body, so Saved holds the real writer
  // before it is replaced.
  bool (*Saved)(HANDLE, const std::string&) = WriteSettingsText;
};

}  // namespace

TEST_CASE("string list: names, values and line ends") {
  TStringList List = ListOf({"noequals", "Port=81", "port=82", " Port=83", "Root==x=y"});
  // Names compare case-insensitively: "PORT" finds "Port=81" at index 1 before "port=82"; "
  // Port=83" with its leading blank is a different name.
  CHECK(List.IndexOfName("PORT") == 1);  // first line of a name wins
  CHECK(List.Value("Port") == "81");
  // The value starts after the first '=' only, so "Root==x=y" gives "=x=y".
  CHECK(List.Value("Root") == "=x=y");
  CHECK(List.IndexOfName("noequals") == -1);
  // The whole line is rewritten, with the name spelled as passed to SetValue.
  List.SetValue("PORT", "90");
  CHECK(List.Lines[1] == "PORT=90");
  // An empty value removes the line, so the next lookup finds "port=82".
  List.SetValue("port", "");
  CHECK(List.Value("Port") == "82");
  List.SetValue("New", "1");
  CHECK(List.Lines.back() == "New=1");

  // CR, LF and CRLF each end a line; CRLF counts as one end, so "\n\r\n" gives one empty line; a
  // final line end adds no line, but a second one at the end does.
  struct { const char* Text; std::vector<std::string> Lines; } Cases[] = {
      {"a=1\r\nb=2\r\n", {"a=1", "b=2"}},
      {"a=1\nb=2", {"a=1", "b=2"}},
      {"a=1\rb=2\r", {"a=1", "b=2"}},
      {"a=1\n\r\nb=2\n\n", {"a=1", "", "b=2", ""}},
      {"", {}},
  };
  for (auto& c : Cases) {
    TStringList l;
    l.SetText(c.Text);
    CHECK(l.Lines == c.Lines);
  }
  // Text puts CRLF after every line, the last one too.
  CHECK(ListOf({"a=1", "b"}).Text() == "a=1\r\nb\r\n");
}

TEST_CASE("path conversions") {
  // A relative path is joined to Base with slashes turned into backslashes; drive and UNC paths
  // stay whole; "\single" is neither, so it is appended to Base, doubled backslash and all; an
  // empty path gives Base. ExpandFolder adds a final backslash.
  struct { const char* Path; const char* Base; const char* Expanded; const char* Folder; } Cases[] = {
      {"sub/dir", "C:\\p\\", "C:\\p\\sub\\dir", "C:\\p\\sub\\dir\\"},
      {"D:\\x", "C:\\p\\", "D:\\x", "D:\\x\\"},
      {"D:/x/", "C:\\p\\", "D:\\x\\", "D:\\x\\"},
      {"\\\\host\\share", "C:\\p\\", "\\\\host\\share", "\\\\host\\share\\"},
      {"//host/share", "C:\\p\\", "\\\\host\\share", "\\\\host\\share\\"},
      {"\\single", "C:\\p\\", "C:\\p\\\\single", "C:\\p\\\\single\\"},
      {"", "C:\\p\\", "C:\\p\\", "C:\\p\\"},
  };
  for (auto& c : Cases) {
    CAPTURE(c.Path);
    CHECK(ExpandPath(c.Path, c.Base) == c.Expanded);
    CHECK(ExpandFolder(c.Path, c.Base) == c.Folder);
  }

  // Base is cut off only when Path starts with it, compared case-insensitively; a path equal to
  // Base, or outside it, comes back unchanged.
  struct { const char* Path; const char* Base; const char* Relative; } Rel[] = {
      {"C:\\Prog\\WebRoot\\", "c:\\prog\\", "WebRoot\\"},
      {"C:\\Prog\\", "C:\\Prog\\", "C:\\Prog\\"},  // equal: kept whole
      {"C:\\Other\\", "C:\\Prog\\", "C:\\Other\\"},
      {"C:\\PRÖG\\x", "C:\\prög\\", "x"},            // ANSI lower case, umlauts too
      {"", "C:\\Prog\\", ""},
  };
  for (auto& c : Rel) CHECK(RelativePath(c.Path, c.Base) == c.Relative);

  // Backslashes become slashes and a leading slash is added when missing; an empty path stays
  // empty.
  struct { const char* Path; const char* Url; } Url[] = {
      {"img\\bg.gif", "/img/bg.gif"}, {"/a\\b", "/a/b"}, {"\\x", "/x"}, {"", ""}};
  for (auto& c : Url) CHECK(ToURLPath(c.Path) == c.Url);
}

TEST_CASE("folders") {
  std::string Base = TestFolder("folders");
  std::string Deep = Base + "a\\b\\c\\";
  CHECK_FALSE(FolderExists(Deep));
  CHECK(ForceFolder(Deep));
  CHECK(FolderExists(Deep));
  CHECK(FolderExists(Base + "a\\b"));
  CHECK(ForceFolder(Deep));  // exists already
  // Already existing, a drive root and an empty name all count as success.
  CHECK(ForceFolder("C:\\"));
  CHECK(ForceFolder(""));
  WriteFileBytes(Base + "file", "x");
  CHECK_FALSE(FolderExists(Base + "file"));
  // A file where a folder is needed makes ForceFolder fail instead of creating anything.
  CHECK_FALSE(ForceFolder(Base + "file\\sub"));  // a file stands in the way
  // The default root of a program in a deep folder.
  std::string Far = Base + std::string(150, 'x') + "\\" + std::string(150, 'y') + "\\WebRoot\\";
  CHECK_FALSE(FolderExists(Far));
  CHECK(ForceFolder(Far));
  CHECK(FolderExists(Far));
}

TEST_CASE("option words") {
  // Items are split at commas and kept with their blanks; only A to Z fold: "a, minimize" holds "
  // minimize" but not "minimize", and "minimizer" is no match.
  struct { const char* List; const char* Word; bool Has; } HasCases[] = {
      {"Minimize", "minimize", true},     {"a,minimize,b", "MINIMIZE", true},
      {"minimizer", "minimize", false},   {"a, minimize", "minimize", false},
      {"a, minimize", " minimize", true}, {"", "x", false},
      {"Ärger", "ärger", false},          // only A to Z fold
  };
  for (auto& c : HasCases) {
    CAPTURE(c.List);
    CHECK(HasOption(c.Word, c.List) == c.Has);
  }

  // A comma goes in only when the list is not empty and does not already end in one; a word
  // already there, in any case, is not added twice.
  struct { const char* List; const char* Word; const char* After; } AddCases[] = {
      {"", "linklist", "linklist"},
      {"a,", "linklist", "a,linklist"},
      {"a", "linklist", "a,linklist"},
      {"LinkList", "linklist", "LinkList"},
  };
  for (auto& c : AddCases) {
    std::string l = c.List;
    AddOption(l, c.Word);
    CHECK(l == c.After);
  }

  // Only the first matching item goes, and empty items with their stray commas are dropped even
  // when the word is absent.
  struct { const char* List; const char* Word; const char* After; } RemoveCases[] = {
      {"minimize,headerviewoff", "HeaderViewOff", "minimize"},
      {",,a,,HeaderViewOff,,b,", "headerviewoff", "a,b"},
      {",a,,b,", "zzz", "a,b"},
      {"x,y,x", "x", "y,x"},  // only the first occurrence
      {"x", "x", ""},
      {"xy,x", "x", "xy"},
  };
  for (auto& c : RemoveCases) {
    CAPTURE(c.List);
    std::string l = c.List;
    RemoveOption(l, c.Word);
    CHECK(l == c.After);
  }
}

TEST_CASE("applying and collecting settings") {
  // doctest enters the test case from the top for each subcase, so every subcase starts from reset
  // settings.
  ResetSettings();

  SUBCASE("defaults write only Root, Listing and ListingTitle") {
    // A root at ExeDir\WebRoot is written relative; a port of 80 that was not given is not
    // written.
    CfgRoot = ExeDir + "WebRoot\\";
    CHECK(Collected() ==
          std::vector<std::string>{"Root=WebRoot\\", "Listing=1", "ListingTitle=Directory Listing"});
  }
  SUBCASE("Port") {
    // A bad or too large number leaves 80 but still counts as given, so Port=80 is written; an
    // empty value, or a blank before the name or before '=', is no Port line at all.
    struct { const char* Line; int32_t Port; bool Given; const char* Written; } Cases[] = {
        {"Port=abc", 80, true, "Port=80"},
        {"Port=8080", 8080, true, "Port=8080"},
        {"port=  81 ", 81, true, "Port=81"},
        {"Port=99999999999", 80, true, "Port=80"},
        {"Port=", 80, false, nullptr},
        {" Port=81", 80, false, nullptr},
        {"Port =81", 80, false, nullptr},
    };
    for (auto& c : Cases) {
      CAPTURE(c.Line);
      ResetSettings();
      ApplySettings(ListOf({c.Line}));
      CHECK(CfgPort == c.Port);
      CHECK(CfgPortGiven == c.Given);
      if (c.Written)
        CHECK(HasLine(Collected(), c.Written));
      else
        CHECK_FALSE(HasKey(Collected(), "Port"));
    }
    ResetSettings();
    // A port other than 80 is written even when no Port line was given.
    CfgPort = 81;  // changed by the window without a Port key
    CHECK(HasLine(Collected(), "Port=81"));
  }
  SUBCASE("first of two lines wins; empty values change nothing") {
    ApplySettings(ListOf({"Port=81", "Port=82", "Listing=", "Server=", "MIME=  "}));
    CHECK(CfgPort == 81);
    CHECK(CfgListing);
    CHECK(CfgServer == "brenvik/1.1 (Win32)");
    CHECK(CfgMIME.empty());
  }
  SUBCASE("Listing") {
    // Only exactly "1" turns listing on; any other non-empty value turns it off. CfgListing is
    // first set to the opposite, so each line must change it.
    struct { const char* Line; bool Listing; } Cases[] = {
        {"Listing=1", true}, {"Listing=0", false}, {"Listing=yes", false}, {"Listing=11", false}};
    for (auto& c : Cases) {
      CfgListing = !c.Listing;
      ApplySettings(ListOf({c.Line}));
      CHECK(CfgListing == c.Listing);
      CHECK(HasLine(Collected(), c.Listing ? "Listing=1" : "Listing=0"));
    }
  }
  SUBCASE("Root") {
    // ExeDir without its final backslash.
    std::string Exe = ExeDir.substr(0, ExeDir.size() - 1);
    char Short[MAX_PATH] = "";
    // The short form of ExeDir, which must come back in long form.
    GetShortPathNameA(ExeDir.c_str(), Short, MAX_PATH);
    // An existing folder is resolved, "nothere\.." included, and written relative to ExeDir when
    // inside it; ExeDir itself is written whole because RelativePath keeps a path equal to its
    // base.
    struct { std::string Value, Root, Written; } Cases[] = {
        // An existing folder is held absolute and in long form.
        {ExeDir + "nothere\\..", ExeDir, ExeDir},
        {ExeDir + "nothere/../", ExeDir, ExeDir},
        {Short, ExeDir, ExeDir},
        {"WebRoot", ExeDir + "WebRoot\\", "WebRoot\\"},
        {"sub/dir\\", ExeDir + "sub\\dir\\", "sub\\dir\\"},
        {"D:\\www", "D:\\www\\", "D:\\www\\"},
        {"D:\\www\\", "D:\\www\\", "D:\\www\\"},
        {Exe, ExeDir, ExeDir},  // the program folder itself: written in full
    };
    for (auto& c : Cases) {
      CAPTURE(c.Value);
      ApplySettings(ListOf({("Root=" + c.Value).c_str()}));
      CHECK(CfgRoot == c.Root);
      CHECK(HasLine(Collected(), "Root=" + c.Written));
    }
  }
  SUBCASE("written forms") {
    // A missing line means the value equals its default and is left out: index.html compares
    // case-insensitively, while other Index values come back lower-cased; the Server check is
    // case-sensitive and trims blanks; ListingBg becomes a URL path.
    struct { const char* Line; const char* Written; } Cases[] = {
        {"Index=INDEX.HTML", nullptr},
        {"Index=Index.Html", nullptr},
        {"Index=Start.HTM", "Index=start.htm"},
        {"Server=Brenvik/1.1 (Win32)", "Server=Brenvik/1.1 (Win32)"},
        {"Server=brenvik/1.1 (Win32)", nullptr},
        {"Server=  My server  ", "Server=My server"},
        {"ListingBg=img\\bg.gif", "ListingBg=/img/bg.gif"},
        {"ListingTitle=Meine Dateien", "ListingTitle=Meine Dateien"},
        {"GUI=minimize,HeaderViewOff", "GUI=minimize,HeaderViewOff"},
        {"LinkDescr=Grüße", "LinkDescr=Grüße"},
    };
    for (auto& c : Cases) {
      CAPTURE(c.Line);
      ResetSettings();
      ApplySettings(ListOf({c.Line}));
      // The (pointer, count) constructor keeps the text before the first '=', as in "Index".
      std::string Key(c.Line, std::string(c.Line).find('='));
      if (c.Written)
        CHECK(HasLine(Collected(), c.Written));
      else
        CHECK_FALSE(HasKey(Collected(), Key));
    }
  }
  SUBCASE("IndexTemplate is written relative to the root") {
    // A template below the root is written relative to it.
    CfgRoot = "D:\\www\\";
    CfgIndexTemplate = "D:\\www\\tpl\\index.tpl";
    CHECK(HasLine(Collected(), "IndexTemplate=tpl\\index.tpl"));
  }
  SUBCASE("IP is read but never written") {
    // A number that does not parse leaves the earlier value in place.
    ApplySettings(ListOf({"IP=-1062731775"}));
    CHECK(CfgIP == -1062731775);
    ApplySettings(ListOf({"IP=x"}));
    CHECK(CfgIP == -1062731775);
    CHECK_FALSE(HasKey(Collected(), "IP"));
  }
  SUBCASE("cfg only while no settings file is set, never written") {
    // A relative name is joined to ExeDir, and cfg only counts while CfgFileName is empty, so the
    // second line changes nothing.
    ApplySettings(ListOf({"cfg=my.ini"}));
    CHECK(CfgFileName == ExeDir + "my.ini");
    ApplySettings(ListOf({"cfg=D:\\other.ini"}));
    CHECK(CfgFileName == ExeDir + "my.ini");
    CHECK_FALSE(HasKey(Collected(), "cfg"));
  }
  SUBCASE("AuthUser passwords are stored hashed") {
    // The password is hashed on apply; applying the stored form again leaves it as it is, so
    // loading a saved file does not hash a second time.
    ApplySettings(ListOf({"AuthUser=anna:Geheim99:standard"}));
    CHECK(CfgAuthUser.find("Geheim99") == std::string::npos);
    CHECK(CfgAuthUser.compare(0, 5, "anna:") == 0);
    std::string Stored = CfgAuthUser;
    ApplySettings(ListOf({("AuthUser=" + Stored).c_str()}));
    CHECK(CfgAuthUser == Stored);  // a hashed password is kept as it is
  }
}

TEST_CASE("settings file: load, save, load keeps every setting") {
  std::string Folder = TestFolder("roundtrip");
  // Holds a line without '=', an unknown key and a cfg line, none of which a save may write back.
  const char* Body[] = {
      "Port=8081", "Root=D:\\www\\", "Server=Test/2.0", "Listing=0", "MIME=.x=text/x",
      "GUI=minimize", "Startup=linklist", "AuthDir=/priv:standard", "Index=home.htm",
      "IndexTemplate=D:\\www\\t.tpl", "ListingTitle=Titel", "ListingInfo=Info äöü",
      "ListingBg=/bg.gif", "LinkTitle=Link", "LinkDescr=Beschreibung", "no key here",
      "cfg=D:\\elsewhere.ini", "Unknown=1"};
  const char* Ends[] = {"\r\n", "\n", "\r"};
  for (const char* End : Ends) {
    // The code of the first character: 13 for CRLF and CR, 10 for LF.
    CAPTURE((int)End[0]);
    std::string Text;
    for (const char* Line : Body) Text += std::string(Line) + End;
    std::string Name = Folder + "in.ini";
    WriteFileBytes(Name, Text);

    ResetSettings();
    REQUIRE(LoadSettingsFile(Name));
    // The file's own cfg line is ignored because loading already set CfgFileName.
    CHECK(CfgFileName == Name);  // the cfg line of the file has no effect
    CHECK(CfgPort == 8081);
    CHECK(CfgRoot == "D:\\www\\");
    CHECK_FALSE(CfgListing);
    CHECK(CfgLinkDescr == "Beschreibung");
    std::vector<std::string> First = Collected();

    std::string Out = Folder + "out.ini";
    REQUIRE(SaveSettingsFile(Out));
    CHECK(CfgFileName == Out);
    std::string Saved = ReadFileBytes(Out);
    CHECK(Saved.find("no key here") == std::string::npos);
    CHECK(Saved.find("Unknown") == std::string::npos);
    CHECK(Saved.find("cfg=") == std::string::npos);
    CHECK(Saved.substr(Saved.size() - 2) == "\r\n");
    CHECK(Saved.find("ListingInfo=Info \xE4\xF6\xFC\r\n") != std::string::npos);  // raw CP1252

    ResetSettings();
    REQUIRE(LoadSettingsFile(Out));
    CHECK(Collected() == First);
    // LoadSettingsFile keeps the template relative to the root; only LoadSettings makes it
    // absolute.
    CHECK(CfgIndexTemplate == "t.tpl");  // made absolute by LoadSettings only
  }
}

TEST_CASE("settings file: exact bytes written") {
  ResetSettings();
  std::string Name = TestFolder("bytes") + "exact.ini";
  CfgRoot = ExeDir + "WebRoot\\";
  CfgPort = 81;
  REQUIRE(SaveSettingsFile(Name));
  // The written order is Port, Root, Listing, ListingTitle, each ended by CRLF.
  CHECK(ReadFileBytes(Name) ==
        "Port=81\r\nRoot=WebRoot\\\r\nListing=1\r\nListingTitle=Directory Listing\r\n");
  // An empty title comes back filled in.
  ResetSettings();
  REQUIRE(LoadSettingsFile(Name));
  CHECK(CfgListingTitle == "Directory Listing");
  CHECK(CfgPortGiven);
}

TEST_CASE("settings file: failures") {
  std::string Folder = TestFolder("failures");
  ResetSettings();

  SUBCASE("a missing file changes nothing") {
    CfgFileName = "C:\\keep.ini";
    CHECK_FALSE(LoadSettingsFile(Folder + "missing.ini"));
    // A folder of that name is also a failed load.
    CHECK_FALSE(LoadSettingsFile(Folder));  // a folder is no settings file
    CHECK(CfgFileName == "C:\\keep.ini");
  }
  SUBCASE("a file that cannot be read is a failed load, nothing applied") {
    std::string Name = Folder + "locked.ini";
    WriteFileBytes(Name, "Port=81\r\n");
    // Share mode 0 makes the load's read fail: nothing is applied and the file name stays.
    HANDLE Lock = CreateFileA(Name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    REQUIRE(Lock != INVALID_HANDLE_VALUE);
    CfgFileName = "C:\\keep.ini";
    CHECK_FALSE(LoadSettingsFile(Name));
    CloseHandle(Lock);
    CHECK(CfgPort == 80);
    CHECK_FALSE(CfgPortGiven);
    CHECK(CfgFileName == "C:\\keep.ini");
  }
  SUBCASE("a save that cannot complete keeps the old file") {
    CfgFileName = "C:\\keep.ini";
    CHECK_FALSE(SaveSettingsFile(Folder + "no\\such\\folder\\x.ini"));
    CHECK(CfgFileName == "C:\\keep.ini");

    // Held open by someone else, without write sharing.
    std::string Name = Folder + "held.ini";
    WriteFileBytes(Name, "Port=99\r\n");
    // Shares reading only, so the save cannot write or replace the file.
    HANDLE Held = CreateFileA(Name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr);
    REQUIRE(Held != INVALID_HANDLE_VALUE);
    CfgPort = 81;
    CHECK_FALSE(SaveSettingsFile(Name));
    CloseHandle(Held);
    CHECK(ReadFileBytes(Name) == "Port=99\r\n");
    CHECK(CfgFileName == "C:\\keep.ini");

    // No temporary file is left behind.
    WIN32_FIND_DATAA Found;
    HANDLE f = FindFirstFileA((Folder + "*.tmp").c_str(), &Found);
    CHECK(f == INVALID_HANDLE_VALUE);
    if (f != INVALID_HANDLE_VALUE) FindClose(f);
  }
  SUBCASE("a write that fails keeps the old file and leaves no temporary file") {
    std::string Name = Folder + "old.ini";
    WriteFileBytes(Name, "Port=99\r\n");
    CfgPort = 81;
    {
      // The inner scope restores the real writer before the checks below.
      WriteSwap Swap;
      CHECK_FALSE(SaveSettingsFile(Name));
    }
    CHECK(ReadFileBytes(Name) == "Port=99\r\n");
    CHECK(NoTemporaryFile(Folder));
    // A new file that fails is not created at all.
    {
      WriteSwap Swap;
      CHECK_FALSE(SaveSettingsFile(Folder + "new.ini"));
    }
    // INVALID_FILE_ATTRIBUTES here means no file of that name exists.
    CHECK(GetFileAttributesA((Folder + "new.ini").c_str()) == INVALID_FILE_ATTRIBUTES);
    CHECK(NoTemporaryFile(Folder));
  }
  SUBCASE("a file held open without delete sharing is kept, and no temporary file left") {
    // Open for reading and writing by someone else: it cannot be replaced.
    std::string Name = Folder + "open.ini";
    WriteFileBytes(Name, "Port=99\r\n");
    // Shares reading and writing but not deleting, so the file cannot be replaced.
    HANDLE Held = CreateFileA(Name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    REQUIRE(Held != INVALID_HANDLE_VALUE);
    CfgPort = 81;
    CHECK_FALSE(SaveSettingsFile(Name));
    CloseHandle(Held);
    CHECK(ReadFileBytes(Name) == "Port=99\r\n");
    CHECK(NoTemporaryFile(Folder));
  }
  SUBCASE("an empty name saves to the current settings file") {
    CfgFileName = Folder + "current.ini";
    CfgRoot = "D:\\www\\";
    // An empty name saves to CfgFileName.
    REQUIRE(SaveSettingsFile(""));
    CHECK(ReadFileBytes(CfgFileName).find("Root=D:\\www\\\r\n") != std::string::npos);
  }
}

TEST_CASE("settings file: a save keeps the attributes of the file it replaces") {
  std::string Folder = TestFolder("attributes");
  ResetSettings();
  const DWORD Kept[] = {FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_SYSTEM,
                        FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE};
  for (DWORD Attributes : Kept) {
    CAPTURE(Attributes);
    std::string Name = Folder + "kept.ini";
    // Cleared first because a CREATE_ALWAYS open of a hidden or system file fails unless those
    // attributes are passed; on the first pass the file does not exist yet and this call fails
    // harmlessly.
    SetFileAttributesA(Name.c_str(), FILE_ATTRIBUTE_NORMAL);
    WriteFileBytes(Name, "Port=99\r\n");
    REQUIRE(SetFileAttributesA(Name.c_str(), Attributes));
    CfgPort = 81;
    REQUIRE(SaveSettingsFile(Name));
    CHECK(ReadFileBytes(Name).compare(0, 9, "Port=81\r\n") == 0);
    DWORD Now = GetFileAttributesA(Name.c_str());
    // Only the attributes set here are checked; others may be added.
    CHECK((Now & Attributes) == Attributes);
    CHECK(NoTemporaryFile(Folder));
  }
}

TEST_CASE("LoadSettings: command line, file, command line again") {
  std::string Folder = TestFolder("load");
  // Set again on every entry into the test case, once per subcase; the last line puts the real
  // command line back.
  CommandLineSource = TestCommandLineSource;
  ResetSettings();

  SUBCASE("ports outside 1..65535 fail") {
    // The first word is the program name; ports outside 1 to 65535 make LoadSettings fail, and
    // 65535 itself passes.
    const char* Lines[] = {"prog Port=0", "prog Port=70000", "prog Port=-5"};
    for (const char* Line : Lines) {
      CAPTURE(Line);
      ResetSettings();
      TestCommandLine = Line;
      CHECK_FALSE(LoadSettings());
    }
    ResetSettings();
    TestCommandLine = "prog Port=65535";
    CHECK(LoadSettings());
  }
  SUBCASE("the command line wins over the file; cfg names it beside the program") {
    std::string Name = "settings_test_bare.ini";
    WriteFileBytes(ExeDir + Name, "Port=81\r\nServer=FromFile/1\r\nListing=0\r\n");
    // A quoted program path with a blank, and a quoted word whose value holds a blank and is kept
    // whole.
    std::string Line = "\"C:\\Program Files\\p.exe\" cfg=" + Name +
                       " Port=82 \"Root=" + Folder + "with blank\"";
    TestCommandLine = Line.c_str();
    REQUIRE(LoadSettings());
    CHECK(CfgFileName == ExeDir + Name);
    // The command line's 82 wins over the file's 81, while file values that the command line does
    // not set stay.
    CHECK(CfgPort == 82);
    CHECK(CfgServer == "FromFile/1");
    CHECK_FALSE(CfgListing);
    CHECK(CfgRoot == Folder + "with blank\\");
    CHECK(FolderExists(CfgRoot));  // created
  }
  SUBCASE("without a file: defaults, the default root and the name tried") {
    // An absent file is no failure: defaults apply, the name is still kept for a later save, and
    // the template is made absolute under the default root.
    TestCommandLine = "prog cfg=settings_test.load\\absent.ini IndexTemplate=t\\x.tpl";
    REQUIRE(LoadSettings());
    CHECK(CfgFileName == ExeDir + "settings_test.load\\absent.ini");
    CHECK(CfgPort == 80);
    CHECK_FALSE(CfgPortGiven);
    CHECK(CfgRoot == ExeDir + "WebRoot\\");
    CHECK(FolderExists(CfgRoot));
    CHECK(CfgIndexTemplate == CfgRoot + "t\\x.tpl");
  }
  SUBCASE("no cfg word: the program's name with .ini") {
    TestCommandLine = "prog";
    REQUIRE(LoadSettings());
    char Path[MAX_PATH];
    GetModuleFileNameA(nullptr, Path, MAX_PATH);
    std::string Expected = Path;
    // The program's full name with its extension replaced.
    Expected = Expected.substr(0, Expected.rfind('.')) + ".ini";
    CHECK(CfgFileName == Expected);
  }
  CommandLineSource = [] { return (const char*)GetCommandLineA(); };
}

TEST_CASE("LoadSettings: a settings file that is there but cannot be read stops the start") {
  std::string Folder = TestFolder("unread");
  CommandLineSource = TestCommandLineSource;
  // A folder whose files' names are longer than MAX_PATH.
  std::string Deep = Folder;
  for (int i = 0; i < 3; i++) {
    // Three levels of 90 characters plus a backslash add 273 characters, so names below Deep pass
    // MAX_PATH.
    Deep += std::string(90, (char)('a' + i)) + "\\";
    REQUIRE(CreateDirectoryW(Long(Deep).c_str(), nullptr));
  }
  REQUIRE(Deep.size() > MAX_PATH);
  const std::string Content = "Port=81\r\nAuthDir=geheim:Freunde\r\n";
  // Exists, but as a folder, so it cannot be read as a settings file.
  CreateDirectoryA((Folder + "folder.ini").c_str(), nullptr);
  enum THeld { Free, Held, Released };  // Released: about 300 ms after the load began
  struct Case {
    std::string Name;
    bool File;
    THeld Holding;
    bool Read;
  };
  // Read is what LoadSettings must return for each case.
  const Case Cases[] = {
      {Folder + "locked.ini", true, Held, false},
      {Folder + "folder.ini", false, Free, false},
      {Folder + "absent.ini", false, Free, true},
      {Folder + "released.ini", true, Released, true},
      {Deep + "absent.ini", false, Free, true},
      {Deep + "readable.ini", true, Free, true},
      {Deep + "locked.ini", true, Held, false},
  };
  for (const Case& c : Cases) {
    CAPTURE(c.Name);
    if (c.File) WriteFileBytes(c.Name, Content);
    HANDLE Lock = c.Holding == Free ? INVALID_HANDLE_VALUE : Hold(c.Name);
    // Holding a file must succeed exactly when the case asks for it.
    REQUIRE((Lock != INVALID_HANDLE_VALUE) == (c.Holding != Free));
    HANDLE Releaser = nullptr;
    // The lock is closed about 300 ms after the load begins, and that case expects a successful
    // load.
    if (c.Holding == Released)
      Releaser = CreateThread(
          nullptr, 0,
          [](LPVOID h) -> DWORD {
            Sleep(300);
            CloseHandle(h);
            return 0;
          },
          Lock, 0, nullptr);
    ResetSettings();
    // Listing=0 comes after cfg and must apply whether or not the file is read.
    std::string Line = "prog \"cfg=" + c.Name + "\" Listing=0";
    TestCommandLine = Line.c_str();
    CHECK(LoadSettings() == c.Read);
    if (Releaser) {
      // The thread closes the lock itself, so it is joined instead of closing the handle here.
      WaitForSingleObject(Releaser, INFINITE);
      CloseHandle(Releaser);
    } else if (Lock != INVALID_HANDLE_VALUE) {
      CloseHandle(Lock);
    }
    CHECK(CfgFileUnread == !c.Read);
    CHECK(CfgFileName == c.Name);
    CHECK(CfgAuthDir == (c.File && c.Read ? "geheim:Freunde" : ""));
    CHECK(CfgPort == (c.File && c.Read ? 81 : 80));
    CHECK_FALSE(CfgListing);  // the command line's word
    // An unread file ends the start before the default root is set.
    CHECK(CfgRoot.empty() == !c.Read);  // an unread file ends the start at once
    // A failed load must leave the file as it was, or still absent.
    if (!c.Read) CHECK(ReadFileBytes(c.Name) == (c.File ? Content : std::string("<missing>")));
    if (c.Read && !c.File) CHECK(ReadFileBytes(c.Name) == "<missing>");  // only a save makes it
    if (c.Read && c.File) {
      // Saved back the same way, to the file it was read from.
      CfgLinkTitle = "wieder";
      REQUIRE(SaveSettingsFile(""));
      CHECK(ReadFileBytes(c.Name).find("\r\nLinkTitle=wieder\r\n") != std::string::npos);
      CHECK(ReadFileBytes(c.Name).compare(0, 9, "Port=81\r\n") == 0);
      // The copy's own save counts as unchanged.
      CHECK(SettingsFileState("") == sfUnchanged);
    }
  }
  CommandLineSource = [] { return (const char*)GetCommandLineA(); };
}

TEST_CASE("settings file: whether it still holds what this copy read or wrote") {
  std::string Folder = TestFolder("state");
  ResetSettings();
  std::string Name = Folder + "shared.ini";
  WriteFileBytes(Name, "Port=81\r\n");
  REQUIRE(LoadSettingsFile(Name));
  // Right after a load the file holds what this copy read.
  CHECK(SettingsFileState("") == sfUnchanged);
  WriteFileBytes(Name, "Port=81\r\nAuthUser=otto:x:standard\r\n");  // another copy saved
  CHECK(SettingsFileState("") == sfChanged);
  // After its own save the file counts as unchanged again, whether named or given as empty.
  REQUIRE(SaveSettingsFile(""));  // its own write is known
  CHECK(SettingsFileState(Name) == sfUnchanged);
  {
    HANDLE Lock = CreateFileA(Name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    REQUIRE(Lock != INVALID_HANDLE_VALUE);
    // A file that cannot be opened is reported unreadable, not changed.
    CHECK(SettingsFileState("") == sfUnreadable);
    CloseHandle(Lock);
  }
  DeleteFileA(Name.c_str());
  // A deleted file counts as unchanged: no one else's settings are in it.
  CHECK(SettingsFileState("") == sfUnchanged);  // nothing there to lose
  WriteFileBytes(Name, "Port=82\r\n");
  CHECK(SettingsFileState("") == sfChanged);
  // A file this copy never read or wrote.
  WriteFileBytes(Folder + "other.ini", "Port=81\r\n");
  // A file this copy never read or wrote counts as changed, even with the same text.
  CHECK(SettingsFileState(Folder + "other.ini") == sfChanged);
}

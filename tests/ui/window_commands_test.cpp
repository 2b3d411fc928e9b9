// The main window's commands, driven on a fresh Form1 with the boxes,
// the chooser and the shell calls answered by the test.
#include <doctest.h>
#include <shlobj.h>

#include <string>
#include <vector>

#include "WindowFixture.h"
#include "client/LinklistService.h"
#include "client/myIPsUnit.h"
#include "dialogs_fixture.h"
#include "server/PellicotMainUnit.h"
#include "ui/ChooseLocalFolder.h"
#include "ui/MainCommandsUnit.h"
#include "ui/MembersFormUnit.h"
#include "ui/Unit1Commands.h"

namespace {

// Shell calls recorded instead of made; Result is what each one returns.
struct ShellRecorder {
  // The hook below captures nothing, so its list, result and callback live in static members.
  static std::vector<TShellCall> Calls;
  static uintptr_t Result;
  static std::function<void(const TShellCall&)> During;
  ShellRecorder() {
    Calls.clear();
    Result = 42;
    During = nullptr;
    ShellCallHook = [](const TShellCall& c) -> uintptr_t {
      Calls.push_back(c);
      // During runs inside the recorded call, so a case can look at the window while the command
      // waits for the shell.
      if (During) During(c);
      return Result;
    };
  }
  // Clearing the hook ends the recording when the recorder goes out of scope.
  ~ShellRecorder() { ShellCallHook = nullptr; During = nullptr; }
};
std::vector<TShellCall> ShellRecorder::Calls;
uintptr_t ShellRecorder::Result = 42;
std::function<void(const TShellCall&)> ShellRecorder::During;

std::string TheCommandLine;
// The pointer stays valid until TheCommandLine is assigned again; each case sets the string before
// it clicks.
const char* TestCommandLine() { return TheCommandLine.c_str(); }

// The machine's own addresses, as FindInternetIP is to see them.
std::string LocalAddresses;
void FindInternetIPOver() {
  // InternetIP is cleared so that each search starts without an address from an earlier one.
  InternetIP.clear();
  // The machine's interfaces are taken from LocalAddresses instead of being queried.
  FindInternetIPAt(TimeOfDayNow(), [] { return LocalAddresses; });
}

std::string N(int n) { return std::to_string(n); }

bool HasLogMessage(TWindowFixture& fx, const std::string& Text) {
  for (int i = 0; i < fx.Lines(); i++)
    if (fx.Message(i) == Text) return true;
  return false;
}

int CountLogMessages(TWindowFixture& fx, const std::string& Text) {
  int n = 0;
  for (int i = 0; i < fx.Lines(); i++) n += fx.Message(i) == Text;
  return n;
}

}  // namespace

TEST_CASE("port field and start button") {
  TWindowFixture fx;
  TForm1& w = *fx.Form;
  // The one box that any port outside 1 to 65535, or any text that is no number, has to produce.
  const std::string range = "Der Port muss zwischen 1 und 65535 liegen.";

  SUBCASE("stopped: bad ports give the range box; an empty field does nothing") {
    // Each bad text leaves the start button disabled; a click on it all the same gives exactly the
    // range box and starts nothing.
    for (const char* t : {"abc", "0", "70000", "-1", "8o"}) {
      fx.Boxes.clear();
      w.PortEd.SetText(t);
      CHECK_FALSE(w.startPortBtn.Enabled());
      w.startPortBtnClick(&w.startPortBtn);
      CHECK(fx.Boxes == std::vector<std::string>{range});
      CHECK_FALSE(HttpServer.Running);
    }
    fx.Boxes.clear();
    // A blank field is neither checked nor reset.
    w.PortEd.SetText("  ");
    w.startPortBtnClick(&w.startPortBtn);
    CHECK(fx.Boxes.empty());
    CHECK(w.PortEd.Text() == "  ");
  }

  SUBCASE("stopped: a valid port is stored and exactly that port is started") {
    int p = FreePort();
    // CfgPort starts at 80, so the later check proves that the value came from the field, with its
    // spaces trimmed.
    CfgPort = 80;
    w.PortEd.SetText(" " + N(p) + " ");
    CHECK(w.startPortBtn.Enabled());
    w.startPortBtnClick(&w.startPortBtn);
    CHECK(CfgPort == p);
    REQUIRE(HttpServer.Running);
    CHECK(HttpServer.Port == p);
    CHECK_FALSE(w.startPortBtn.Enabled());
    CHECK(fx.Boxes.empty());
  }

  SUBCASE("stopped: a taken port is tried once and the retry box names it") {
    int p = FreePort();
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(p));
    // The port is held by a listening socket until after the click, so the start must fail.
    REQUIRE(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
    listen(s, 1);
    w.PortEd.SetText(N(p));
    w.startPortBtnClick(&w.startPortBtn);
    closesocket(s);
    CHECK_FALSE(HttpServer.Running);
    CHECK(CfgPort == p);
    // A single box means the port was tried once and not retried or moved on.
    CHECK(fx.Boxes == std::vector<std::string>{"Webserver an Port " + N(p) + " konnte nicht gestartet werden."});
  }

  SUBCASE("running: the own port is refused, another starts a second copy") {
    StartServerFromSettings(false);
    REQUIRE(HttpServer.Running);
    int p = HttpServer.Port;
    w.PortEd.SetText(N(p));
    CHECK_FALSE(w.startPortBtn.Enabled());
    // The own port is refused with a box, and the field keeps it.
    w.startPortBtnClick(&w.startPortBtn);
    CHECK(fx.Boxes == std::vector<std::string>{"Port " + N(p) + " läuft bereits,\rbitte nehmen Sie einen anderen Port."});
    CHECK(w.PortEd.Text() == N(p));

    fx.Boxes.clear();
    w.PortEd.SetText("");
    w.startPortBtnClick(&w.startPortBtn);
    // An empty field goes back to the running port without a box.
    CHECK(w.PortEd.Text() == N(p));
    CHECK(fx.Boxes.empty());

    // The neighbouring port stays within range: 65535 gives 65534, any other p gives p + 1.
    int q = p == 65535 ? p - 1 : p + 1;
    w.PortEd.SetText(N(q));
    CHECK(w.startPortBtn.Enabled());
    ShellRecorder shell;
    auto* oldSource = CommandLineSource;
    CommandLineSource = TestCommandLine;
    const std::string exe = ProgramFilePath();
    const std::string quotedExe = exe.find(' ') == std::string::npos ? exe : "\"" + exe + "\"";

    // The line has a quoted program path, a quoted Root argument ending in a backslash, a
    // lower-case port key and a Listing key.
    TheCommandLine = "\"C:\\a b\\Pellicot.exe\" \"Root=C:\\my web\\\" port=80 Listing=0";
    // As int32_t this value is negative, so the IP argument is written with a minus sign.
    CfgIP = static_cast<int32_t>(0xC8030201u);  // 1.2.3.200
    w.startPortBtnClick(&w.startPortBtn);
    REQUIRE(ShellRecorder::Calls.size() == 1);
    CHECK(ShellRecorder::Calls[0].Exec);
    // The new copy gets the real program path, quoted only when it holds a space; Root and Listing
    // stay as given, the port key is rewritten with the new port, and IP is appended.
    CHECK(ShellRecorder::Calls[0].Target ==
          quotedExe + " \"Root=C:\\my web\\\" Port=" + N(q) + " Listing=0 IP=" + N(CfgIP));
    CHECK(std::to_string(CfgIP)[0] == '-');
    // The running copy is left alone: its field goes back to its port and the configured port
    // never takes the new one.
    CHECK(w.PortEd.Text() == N(p));
    CHECK(HttpServer.Port == p);
    CHECK(CfgPort != q);

    TheCommandLine = "Pellicot.exe IP=17";
    CfgIP = 0;
    w.PortEd.SetText(N(q));
    w.startPortBtnClick(&w.startPortBtn);
    REQUIRE(ShellRecorder::Calls.size() == 2);
    // An IP already on the command line is kept and, with CfgIP 0, none is added; Port is appended
    // since the line had no port key.
    CHECK(ShellRecorder::Calls[1].Target == quotedExe + " IP=17 Port=" + N(q));
    CommandLineSource = oldSource;
  }
}

namespace {

// The update client's registry entry and log file in the test prefix.
struct FakeDUC {
  std::string Folder;
  // The log file is named after the Windows user, so WindowsUserName is set to match it; the
  // program finds the file in the folder of the registered DisplayIcon.
  FakeDUC(const std::string& Log) {
    Folder = TestFolder("duc");
    WriteTextFile(Folder + "DUC - tester.log", Log);
    HKEY key;
    std::string k = std::string("Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + DUCUninstallKey;
    // The key is made under HKEY_LOCAL_MACHINE, which needs write rights there; without them the
    // REQUIRE ends the case.
    REQUIRE(RegCreateKeyExA(HKEY_LOCAL_MACHINE, k.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) ==
            ERROR_SUCCESS);
    std::string icon = Folder + "DUC.exe";
    RegSetValueExA(key, "DisplayIcon", 0, REG_SZ, reinterpret_cast<const BYTE*>(icon.c_str()),
                   DWORD(icon.size() + 1));
    RegCloseKey(key);
    WindowsUserName = "tester";
  }
  // The key, the log file and the folder are removed again, so no later case finds the update
  // client.
  ~FakeDUC() {
    std::string k = std::string("Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + DUCUninstallKey;
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, k.c_str());
    DeleteFileA((Folder + "DUC - tester.log").c_str());
    RemoveDirectoryA(Folder.c_str());
  }
};

const char* const OnlineQuestion =
    "Es wurde keine oder keine eindeutige Internet-IP gefunden.\r"
    "Möchten Sie es mittels einer Online-Anfrage weiterversuchen?";
const char* const DUCQuestion = "Möchten Sie die IP aus dem No-IP DUN Log-File lesen lassen?";

}  // namespace

TEST_CASE("finding the Internet address") {
  TWindowFixture fx;
  TForm1& w = *fx.Form;
  FindInternetIPProc = FindInternetIPOver;
  // An earlier consent to reading the log is kept in DUCLogFile; clearing it makes the question
  // come back.
  DUCLogFile.clear();
  const std::string port = ":" + N(CfgPort);

  SUBCASE("a public interface address asks nothing") {
    LocalAddresses = "127.0.0.1,10.0.0.2,192.168.1.5";
    w.FindIPBtnClick(&w.FindIPBtn);
    CHECK(fx.Boxes.empty());
    CHECK(w.IPEd.Text() == "http://10.0.0.2" + port + "/");
    CHECK(CfgIP == StrToIPv4("10.0.0.2"));
    // The menu item clicks the button.
    LocalAddresses = "10.0.0.3";
    w.InternetIPermitteln1Click(&w.InternetIPermitteln1);
    CHECK(w.IPEd.Text() == "http://10.0.0.3" + port + "/");
  }

  SUBCASE("private addresses only: the online question; Cancel ends") {
    LocalAddresses = "127.0.0.1,192.168.1.5";
    // The fixture answers the boxes in order from Answers.
    fx.Answers = {mrCancel};
    w.FindIPBtnClick(&w.FindIPBtn);
    CHECK(fx.Boxes == std::vector<std::string>{OnlineQuestion});
    // After Cancel the online check will still ask next time.
    CHECK(AskOnlineCheck);
    CHECK(w.IPEd.Text() == "");
  }

  SUBCASE("the update client's log: No goes on to the online question, Yes reads the log") {
    LocalAddresses = "192.168.1.5";
    FakeDUC duc("first line\r\n[2026-12-15 05:00] Current IP: using 1.2.3.4 for me.example\r\n");
    // No to the log question leads on to the online question, which the second answer cancels: two
    // boxes.
    fx.Answers = {mrNo, mrCancel};
    w.FindIPBtnClick(&w.FindIPBtn);
    CHECK(fx.Boxes == std::vector<std::string>{DUCQuestion, OnlineQuestion});
    CHECK(DUCLogFile.empty());

    fx.Boxes.clear();
    fx.Answers = {mrCancel};
    w.FindIPBtnClick(&w.FindIPBtn);
    // Cancel on the log question ends the search without the online question.
    CHECK(fx.Boxes == std::vector<std::string>{DUCQuestion});

    fx.Boxes.clear();
    fx.Answers = {mrYes};
    w.FindIPBtnClick(&w.FindIPBtn);
    CHECK(fx.Boxes == std::vector<std::string>{DUCQuestion});
    // A Yes stores the log's path, which the next search reads without asking.
    CHECK(DUCLogFile == duc.Folder + "DUC - tester.log");
    CHECK(w.IPEd.Text() == "http://1.2.3.4" + port + "/");

    // Agreed once: read without asking.
    fx.Boxes.clear();
    w.FindIPBtnClick(&w.FindIPBtn);
    CHECK(fx.Boxes.empty());
    CHECK(w.IPEd.Text() == "http://1.2.3.4" + port + "/");
    DUCLogFile.clear();
  }

  FindInternetIPProc = FindInternetIP;
}

TEST_CASE("the online address check against a status service on 127.0.0.1") {
  TTempRoot root;
  TWindowFixture fx(root.Path);
  TForm1& w = *fx.Form;
  FindInternetIPProc = FindInternetIPOver;
  LocalAddresses = "127.0.0.1";
  DUCLogFile.clear();
  // The program's own server plays the maker's web host and the status service.
  StartServer(false);
  REQUIRE(HttpServer.Running);
  std::string service = "127.0.0.1:" + N(HttpServer.Port);
  // The empty Write makes the file through the root before its text is set.
  root.Write("online.txt", 0);
  WriteTextFile(root.Path + "online.txt", "bvk=" + service);
  CreateDirectoryA((root.Path + "-01").c_str(), nullptr);
  // The page lists two addresses; the first one ends up in the field.
  WriteTextFile(root.Path + "-01\\index.html", "IPs=5.6.7.8,9.9.9.9\r\n");
  std::string oldHost = MakerWebHost, oldSecond = MakerSecondWebHost;
  MakerWebHost = service;
  const std::string url = "http://5.6.7.8:" + N(CfgPort) + "/";

  SUBCASE("one question, then the address in yellow; the next check asks nothing") {
    fx.Answers = {mrYes};
    w.FindIPBtnClick(&w.FindIPBtn);
    CHECK(fx.Boxes == std::vector<std::string>{OnlineQuestion});
    // One Yes is enough: the online check will not ask again.
    CHECK_FALSE(AskOnlineCheck);
    CHECK(w.IPEd.Text() == url);
    CHECK(w.IPEd.Color() == clYellow);
    CHECK(w.GelbAusTimer.Enabled());
    CHECK(InternetIP.empty());
    CHECK(CfgIP == StrToIPv4("5.6.7.8"));

    fx.Boxes.clear();
    w.FindIPBtnClick(&w.FindIPBtn);
    // The same address found again gives this box instead of a question.
    CHECK(fx.Boxes == std::vector<std::string>{"Die IP hatte sich nicht verändert."});
    // The timer takes the yellow off.
    CHECK(PumpUntil([&] { return w.IPEd.Color() != clYellow; }, 10000));
    CHECK_FALSE(w.GelbAusTimer.Enabled());
  }

  SUBCASE("a failed check shows its error and leaves the field") {
    // A free port has no listener, so both hosts fail and the error box follows the question.
    MakerWebHost = "127.0.0.1:" + N(FreePort());
    MakerSecondWebHost = MakerWebHost;
    fx.Answers = {mrYes};
    w.FindIPBtnClick(&w.FindIPBtn);
    CHECK(fx.Boxes == std::vector<std::string>{OnlineQuestion, "Internet nicht erreichbar"});
    CHECK(w.IPEd.Text() == "");
    CHECK_FALSE(AskOnlineCheck);
  }

  MakerWebHost = oldHost;
  MakerSecondWebHost = oldSecond;
  FindInternetIPProc = FindInternetIP;
  // The server is stopped and the folder the root did not write itself is removed.
  StopServer();
  DeleteFileA((root.Path + "-01\\index.html").c_str());
  RemoveDirectoryA((root.Path + "-01").c_str());
}

TEST_CASE("a new root serves the next request of the running server") {
  TTempRoot a, b;
  // Three bytes of A in one root and of B in the other tell which root served the reply body.
  a.Write("f.txt", 3, 'A');
  b.Write("f.txt", 3, 'B');
  TWindowFixture fx(a.Path);
  TForm1& w = *fx.Form;
  StartServerFromSettings(false);
  REQUIRE(HttpServer.Running);
  CHECK(w.RootEd.Text() == a.Path);
  CHECK(GetFromServer("/f.txt").find("\r\n\r\nAAA") != std::string::npos);

  auto choose = [&](const std::string& Folder, bool Ok) {
    // The chooser gets the path in its edit and an Enter as a typed character, then OK or Button1,
    // which cancels.
    ShowModalHook = [Folder, Ok](TForm* f) {
      auto& c = *static_cast<TChooseLocalFolderForm*>(f);
      c.PathEd.SetText(Folder);
      SendMessageA(c.PathEd.Handle, WM_CHAR, '\r', 0);
      if (Ok) c.OkBtn.Click();
      else c.Button1.Click();
    };
    w.SelRootBtnClick(&w.SelRootBtn);
    ShowModalHook = nullptr;
    // Either way the button is enabled again once the chooser is closed.
    CHECK(w.SelRootBtn.Enabled());
  };

  choose(b.Path, false);  // cancelled
  // A cancelled chooser leaves the root as it was.
  CHECK(CfgRoot == a.Path);

  choose(b.Path, true);
  CHECK(w.RootEd.Text() == b.Path);
  CHECK(CfgRoot == b.Path);
  CHECK(GetFromServer("/f.txt").find("\r\n\r\nBBB") != std::string::npos);
  // The "Root" line reaches the log later, so the case waits for it before counting.
  PumpUntil([&] { return HasLogMessage(fx, "Root " + b.Path); }, 10000);
  CHECK(CountLogMessages(fx, "Root " + b.Path) == 1);

  // The same folder logs nothing; the same folder in other letters counts as new.
  choose(b.Path, true);
  Pump(100);
  // Choosing the same folder again leaves one line.
  CHECK(CountLogMessages(fx, "Root " + b.Path) == 1);
  std::string upper = b.Path;
  CharUpperBuffA(&upper[0], DWORD(upper.size()));
  choose(upper, true);
  // The root is compared letter for letter, so the upper-case path is stored as a new one.
  CHECK(CfgRoot == upper);
  choose(a.Path, true);
  CHECK(CfgRoot == a.Path);
}

TEST_CASE("root, pages and options") {
  TTempRoot root;
  TWindowFixture fx(root.Path);
  TForm1& w = *fx.Form;
  ShellRecorder shell;

  // With the server stopped these two commands only show their boxes and make no shell call.
  w.RootmitdemBrowseraufrufen1Click(nullptr);
  CHECK(fx.Boxes == std::vector<std::string>{"Server läuft nicht"});
  w.inLinkListeeintragen1Click(nullptr);
  CHECK(fx.Boxes.back() == "Der Server muss gestartet sein, um diese Funktion nutzen zu können.");
  CHECK(ShellRecorder::Calls.empty());

  StartServerFromSettings(false);
  REQUIRE(HttpServer.Running);
  w.RootmitdemBrowseraufrufen1Click(nullptr);
  w.RootmitdemDateimanageraufrufen1Click(nullptr);
  w.WebserverHomepage1Click(nullptr);
  w.WebserverLinkListe1Click(nullptr);
  REQUIRE(ShellRecorder::Calls.size() == 4);
  CHECK(ShellRecorder::Calls[0].Verb == "open");
  CHECK(ShellRecorder::Calls[0].Target == "http://localhost:" + N(HttpServer.Port) + "/");
  CHECK(ShellRecorder::Calls[1].Verb == "explore");
  CHECK(ShellRecorder::Calls[1].Target == root.Path);
  CHECK(ShellRecorder::Calls[2].Target == "http://" + MakerWebHost + "/software/webserver/");
  CHECK(ShellRecorder::Calls[3].Target == "http://" + MakerWebHost + "/links/");
  for (auto& c : ShellRecorder::Calls) {
    // These four are opened by verb on the application window, none run as a program.
    CHECK_FALSE(c.Exec);
    CHECK(c.Owner == Application.Handle);
  }

  SUBCASE("the label pause disables the label, also from the menu") {
    ShellRecorder::Calls.clear();
    bool enabledDuring = true;
    // The label's state is read during the shell call, while the pause is on.
    ShellRecorder::During = [&](const TShellCall&) { enabledDuring = w.BrenvikNewsLabel.Enabled(); };
    DWORD t0 = GetTickCount();
    w.UpdatesNews1Click(&w.UpdatesNews1);
    DWORD took = GetTickCount() - t0;
    CHECK_FALSE(enabledDuring);
    CHECK(w.BrenvikNewsLabel.Enabled());
    // The command takes at least 350 ms, the pause in which the label stays disabled.
    CHECK(took >= 350);
    ShellRecorder::During = [&](const TShellCall&) { enabledDuring = w.BrenvikLinksLabel.Enabled(); };
    w.BrenvikLinksLabelClick(&w.BrenvikLinksLabel);
    CHECK_FALSE(enabledDuring);
    CHECK(w.BrenvikLinksLabel.Enabled());
    REQUIRE(ShellRecorder::Calls.size() == 2);
    CHECK(ShellRecorder::Calls[0].Target == "http://" + MakerWebHost + "/news/");
    CHECK(ShellRecorder::Calls[1].Target == "http://" + MakerWebHost + "/links/");
  }

  SUBCASE("listings switch live; the minimise word follows the check mark") {
    root.Write("x.txt", 1);
    w.ListingCheckBox.SetChecked(false);
    w.ListingCheckBoxClick(&w.ListingCheckBox);
    CHECK_FALSE(CfgListing);
    CHECK_FALSE(HttpServer.ListingEnabled);
    // With listings off, the root folder is refused with 403.
    CHECK(ReplyStatus(GetFromServer("/")) == "403");
    w.ListingCheckBox.SetChecked(true);
    w.ListingCheckBoxClick(&w.ListingCheckBox);
    CHECK(HttpServer.ListingEnabled);
    CHECK(ReplyStatus(GetFromServer("/")) == "200");

    // CfgGUI is a comma-separated list of words.
    CfgGUI = "HeaderViewOff";
    w.Minimize1.SetChecked(false);
    w.Minimize1Click(&w.Minimize1);
    CHECK(w.Minimize1.Checked());
    CHECK(CfgGUI == "HeaderViewOff,minimize");
    // A list that holds the word while the mark is off: the click adds nothing twice.
    w.Minimize1.SetChecked(false);
    w.Minimize1Click(&w.Minimize1);
    CHECK(CfgGUI == "HeaderViewOff,minimize");
    // The next click takes the mark off and removes the word.
    w.Minimize1Click(&w.Minimize1);
    CHECK_FALSE(w.Minimize1.Checked());
    CHECK(CfgGUI == "HeaderViewOff");
  }

  SUBCASE("the LAN address: the first 192.168. one of the machine's addresses") {
    struct Given {
      // Of two 192.168. addresses the first one is taken.
      static std::string IPs() { return "127.0.0.1,10.0.0.2,192.168.1.5,192.168.2.9"; }
    };
    LocalIPSource = Given::IPs;
    w.lokaleIPsuchen1Click(nullptr);
    LocalIPSource = GetLocalIPs;
    CHECK(w.IPEd.Text() == IPAsURL("192.168.1.5", CfgPort));
  }
}

namespace {

// Writes the default value of the open command for text files as REG_EXPAND_SZ, or deletes it when
// Value is null.
void SetEditorCommand(const char* Value) {
  HKEY key;
  REQUIRE(RegCreateKeyExA(HKEY_CLASSES_ROOT, "txtfile\\shell\\open\\command", 0, nullptr, 0, KEY_WRITE, nullptr,
                          &key, nullptr) == ERROR_SUCCESS);
  if (Value)
    RegSetValueExA(key, nullptr, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(Value), DWORD(strlen(Value) + 1));
  else
    RegDeleteValueA(key, nullptr);
  RegCloseKey(key);
}

const char* const ReloadQuestion =
    "Nach Änderungen mit dem externen Editor\rmüssen Sie die Konfiguration hier neu laden (Server-Neustart).";

}  // namespace

TEST_CASE("loading a settings file and restarting") {
  TTempRoot root, other;
  TWindowFixture fx(root.Path);
  TForm1& w = *fx.Form;
  StartServerFromSettings(false);
  REQUIRE(HttpServer.Running);
  int p = HttpServer.Port;
  std::string file = other.Path + "other.ini";

  SUBCASE("a missing file changes nothing") {
    LoadConfigAndRestart(other.Path + "missing.ini");
    // The box names the file after a line break; server and current file stay as they were.
    CHECK(fx.Boxes == std::vector<std::string>{"Datei konnte nicht geladen werden.\r" + other.Path + "missing.ini"});
    CHECK(HttpServer.Running);
    CHECK(HttpServer.Port == p);
    CHECK(CfgFileName == fx.IniFile);
  }

  SUBCASE("a Port key is tried exactly; the file becomes the current one") {
    int q = FreePort();
    WriteTextFile(file, "Port=" + N(q) + "\r\nRoot=" + other.Path + "\r\n");
    other.Files.push_back("other.ini");
    // A file with a Port key restarts the server on exactly that port and becomes the current
    // settings file.
    LoadConfigAndRestart(file);
    CHECK(fx.Boxes.empty());
    REQUIRE(HttpServer.Running);
    CHECK(HttpServer.Port == q);
    CHECK(CfgRoot == other.Path);
    CHECK(w.RootEd.Text() == other.Path);
    CHECK(CfgFileName == file);
    CHECK(w.TopPanel.Enabled());
    CHECK(w.MidPanel.Enabled());
  }

  SUBCASE("without any Port key the server may move on to a further port") {
    // With no Port key given, the start may move past a taken port.
    CfgPortGiven = false;
    // The configured port is taken by someone else.
    StopServer();
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(p));
    REQUIRE(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
    listen(s, 1);
    WriteTextFile(file, "Listing=0\r\n");
    other.Files.push_back("other.ini");
    LoadConfigAndRestart(file);
    closesocket(s);
    CHECK(fx.Boxes.empty());
    CHECK(HttpServer.Running);
    CHECK(HttpServer.Port != p);
    // The server runs on another port, while the configured port stays p.
    CHECK(CfgPort == p);
    CHECK_FALSE(CfgListing);
    CHECK(CfgRoot == root.Path);  // kept: the file has no Root key
  }

  SUBCASE("with a Port key a taken port gives the retry box") {
    StopServer();
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(p));
    REQUIRE(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
    listen(s, 1);
    WriteTextFile(file, "Port=" + N(p) + "\r\n");
    other.Files.push_back("other.ini");
    LoadConfigAndRestart(file);
    closesocket(s);
    // A Port key must be met exactly: a taken port gives the retry box and the server stays
    // stopped.
    CHECK(fx.Boxes == std::vector<std::string>{"Webserver an Port " + N(p) + " konnte nicht gestartet werden."});
    CHECK_FALSE(HttpServer.Running);
  }

  SUBCASE("the open dialog's file is loaded") {
    WriteTextFile(file, "ListingTitle=Geladen\r\n");
    other.Files.push_back("other.ini");
    std::string ini = fx.IniFile;
    // The open dialog must start on the current settings file; the hook then picks the other file
    // and returns true to accept it.
    FileDialogHook = [file, ini](TOpenDialog* d) {
      CHECK(d->FileName == ini);
      d->FileName = file;
      return true;
    };
    w.Konfigurationladen1Click(nullptr);
    FileDialogHook = nullptr;
    CHECK(CfgListingTitle == "Geladen");
    CHECK(CfgFileName == file);
    // Saving writes into the loaded file.
    CfgListingInfo = "neu";
    w.Konfigurationspeichern1Click(nullptr);
    // Once loaded, that file is where saving writes.
    CHECK(ReadTextFile(file).find("ListingInfo=neu\r\n") != std::string::npos);
  }
}

TEST_CASE("editing the settings file in the registered editor") {
  TTempRoot root;
  TWindowFixture fx(root.Path);
  TForm1& w = *fx.Form;
  StartServerFromSettings(false);
  REQUIRE(HttpServer.Running);
  ShellRecorder shell;
  // The Windows folder is what %SystemRoot% in the editor command should expand to.
  const std::string windows = GetSpecialFolderPath(CSIDL_WINDOWS, nullptr);
  REQUIRE_FALSE(windows.empty());

  SUBCASE("a missing settings file is written first; Cancel does not reload") {
    // With no settings file on disk the command writes one before the editor starts.
    DeleteFileA(fx.IniFile.c_str());
    SetEditorCommand("%SystemRoot%\\system32\\notepad.exe %1");
    fx.Answers = {mrCancel};
    w.iniDateibearbeiten1Click(nullptr);
    CHECK(GetFileAttributesA(fx.IniFile.c_str()) != INVALID_FILE_ATTRIBUTES);
    REQUIRE(ShellRecorder::Calls.size() == 1);
    CHECK(ShellRecorder::Calls[0].Exec);
    // %SystemRoot% is expanded and %1 is replaced by the settings file's path.
    CHECK(ShellRecorder::Calls[0].Target == windows + "\\system32\\notepad.exe " + fx.IniFile);
    // Cancel on the reload question leaves the settings as they were.
    CHECK(fx.Boxes == std::vector<std::string>{ReloadQuestion});
  }

  SUBCASE("a missing settings file that cannot be written: its box, and no editor") {
    // A path in a folder that does not exist makes writing the settings file fail before any
    // editor starts.
    CfgFileName = root.Path + "fehlt\\Pellicot.ini";  // a folder that is not there
    SetEditorCommand("notepad.exe %1");
    w.iniDateibearbeiten1Click(nullptr);
    CHECK(fx.Boxes == std::vector<std::string>{"Fehler beim Speichern der .ini-Datei\r" + CfgFileName});
    CHECK(ShellRecorder::Calls.empty());
  }

  SUBCASE("OK reloads the file and restarts") {
    int q = FreePort();
    WriteTextFile(fx.IniFile, "Port=" + N(q) + "\r\n");
    SetEditorCommand("\"C:\\Ed itor\\ed.exe\" \"%1\"");
    fx.Answers = {mrOk};
    w.iniDateibearbeiten1Click(nullptr);
    REQUIRE(ShellRecorder::Calls.size() == 1);
    // A quoted %1 gives the path inside the same quotes.
    CHECK(ShellRecorder::Calls[0].Target == "\"C:\\Ed itor\\ed.exe\" \"" + fx.IniFile + "\"");
    CHECK(HttpServer.Running);
    CHECK(HttpServer.Port == q);
  }

  SUBCASE("no placeholder: the editor starts without the file") {
    SetEditorCommand("notepad.exe");
    w.iniDateibearbeiten1Click(nullptr);
    REQUIRE(ShellRecorder::Calls.size() == 1);
    // Without %1 the command runs as written.
    CHECK(ShellRecorder::Calls[0].Target == "notepad.exe");
  }

  SUBCASE("no editor registered") {
    SetEditorCommand(nullptr);
    w.iniDateibearbeiten1Click(nullptr);
    CHECK(fx.Boxes == std::vector<std::string>{"kein Editor-Programm gefunden"});
    CHECK(ShellRecorder::Calls.empty());
  }

  SUBCASE("a start that fails shows the command; another reference stays unexpanded") {
    SetEditorCommand("%windir%\\no-such-editor.exe %1");
    // Clearing the hook lets the start really fail; the box shows the command with %1 replaced and
    // %windir% left as written.
    ShellCallHook = nullptr;  // the real WinExec, which cannot find the program
    w.iniDateibearbeiten1Click(nullptr);
    CHECK(fx.Boxes == std::vector<std::string>{"Der Editor konnte nicht gestartet werden.\r%windir%\\no-such-editor.exe " +
                                               fx.IniFile});
  }
  // Each case ends with a notepad command registered again.
  SetEditorCommand("%SystemRoot%\\system32\\NOTEPAD.EXE %1");
}

TEST_CASE("shortcut commands write Pellicot.lnk to the program") {
  TWindowFixture fx;
  TForm1& w = *fx.Form;
  struct { int csidl; void (TForm1::*click)(TObject*); } cases[] = {
      {CSIDL_DESKTOPDIRECTORY, &TForm1::IconOnDesktopClick}, {CSIDL_STARTUP, &TForm1::ToAutostartClick}};
  for (auto& c : cases) {
    std::string folder = GetSpecialFolderPath(c.csidl, nullptr);
    REQUIRE_FALSE(folder.empty());
    // This account is not the one named Administrator: its own folder.
    std::string file = folder + "\\Pellicot.lnk";
    // Deleting first means the file checked below was written by this run.
    DeleteFileA(file.c_str());
    (w.*c.click)(nullptr);
    (w.*c.click)(nullptr);  // twice: one file
    IShellLinkA* link = nullptr;
    // The shortcut is read back through IShellLinkA and IPersistFile, which need COM on this
    // thread.
    REQUIRE(SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                                       reinterpret_cast<void**>(&link))));
    IPersistFile* pf = nullptr;
    REQUIRE(SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&pf))));
    std::wstring wide(file.begin(), file.end());
    REQUIRE(SUCCEEDED(pf->Load(wide.c_str(), STGM_READ)));
    char path[MAX_PATH] = "";
    CHECK(SUCCEEDED(link->GetPath(path, MAX_PATH, nullptr, 0)));
    // The shortcut has to point at the running program.
    CHECK(std::string(path) == ProgramFilePath());
    pf->Release();
    link->Release();
    DeleteFileA(file.c_str());
  }
}

TEST_CASE("the dialog commands") {
  TTempRoot root;
  TWindowFixture fx(root.Path);
  TForm1& w = *fx.Form;
  // Static so that the lambda below, which captures nothing, can reach it.
  static std::vector<std::string> shown;
  shown.clear();
  auto closeShown = [](TForm* f) {
    shown.push_back(f->Caption());
    // Each dialog is closed at once with Cancel, so nothing is applied.
    f->ModalResult = mrCancel;
  };
  const std::string entered = "in Linkliste eingetragen als ";
  const std::string members = "Benutzer + Ordner aktualisiert";

  SUBCASE("closed without applying: no log line") {
    StartServerFromSettings(false);
    REQUIRE(HttpServer.Running);
    ShowModalHook = closeShown;
    w.inLinkListeeintragen1Click(nullptr);
    w.AuthOptions1Click(nullptr);
    w.AuthOptions2Click(nullptr);
    w.ListingEdBtnClick(nullptr);
    ShowModalHook = nullptr;
    CHECK(shown.size() == 4);
    Pump(50);
    for (int i = 0; i < fx.Lines(); i++) {
      // No line may start with the link-list text.
      CHECK(fx.Message(i).rfind(entered, 0) != 0);
      CHECK(fx.Message(i) != members);
    }
  }

  SUBCASE("the members editor applied: one log line") {
    ShowModalHook = [](TForm* f) {
      static_cast<TMembersForm*>(f)->SaveBtn.Click();
      // If saving did not set a result, OK ends the modal loop.
      if (f->ModalResult == mrNone) f->ModalResult = mrOk;
    };
    EditMembersAndLog();
    ShowModalHook = nullptr;
    PumpUntil([&] { return HasLogMessage(fx, members); }, 10000);
    CHECK(CountLogMessages(fx, members) == 1);
  }
}

namespace {
// A window of another thread, which takes the foreground as the editor
// does once it has started; gone with the object.
struct TForeignWindow {
  HANDLE Thread = nullptr;
  DWORD ThreadId = 0;
  // A manual-reset event, not yet signalled, that the thread sets once its window and queue exist.
  HANDLE Ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HWND Wnd = nullptr;
  TForeignWindow() {
    Thread = CreateThread(nullptr, 0, Run, this, 0, &ThreadId);
    WaitForSingleObject(Ready, 20000);
  }
  ~TForeignWindow() {
    // WM_QUIT ends the thread's message loop, after which the thread destroys its window, since
    // only the creating thread may.
    PostThreadMessageA(ThreadId, WM_QUIT, 0, 0);
    WaitForSingleObject(Thread, 20000);
    CloseHandle(Thread);
    CloseHandle(Ready);
  }
  static DWORD WINAPI Run(LPVOID P) {
    auto* f = static_cast<TForeignWindow*>(P);
    f->Wnd = CreateWindowExA(0, "STATIC", "Editor", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40, 300, 200, nullptr,
                             nullptr, GetModuleHandleA(nullptr), nullptr);
    SetForegroundWindow(f->Wnd);
    MSG m;
    // Peeking creates the thread's message queue, so the WM_QUIT posted by the destructor has a
    // queue to land in.
    PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);  // the thread's queue exists
    SetEvent(f->Ready);
    while (GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
    DestroyWindow(f->Wnd);
    return 0;
  }
};
}  // namespace

TEST_CASE("after the editor took the foreground and its box closed, the focus is back and Tab moves it") {
  TTempRoot root;
  TWindowFixture fx(root.Path);
  TForm1& w = *fx.Form;
  w.Show();
  // The case starts once the form is shown, the server runs and the port field holds the focus.
  REQUIRE(PumpUntil([&] { return HttpServer.Running && w.PortEd.Focused(); }));
  ShellRecorder shell;
  SetEditorCommand("notepad.exe %1");
  // The real box, so Escape goes through its own dialog handling.
  MessageDlgHook = nullptr;  // the real box
  std::unique_ptr<TForeignWindow> editor;
  bool editorInFront = false, shown = false;
  ShellRecorder::During = [&](const TShellCall&) {
    // The foreign window is started inside the shell call, as an editor would start.
    editor = std::make_unique<TForeignWindow>();
    // The foreground owner hands it on if the editor's own call was refused.
    editorInFront = PumpUntil(
        [&] {
          // Each round repeats SetForegroundWindow until the window is in front and this thread
          // has no active window left.
          if (GetForegroundWindow() != editor->Wnd) SetForegroundWindow(editor->Wnd);
          return GetForegroundWindow() == editor->Wnd && !GetActiveWindow();
        },
        300000);
  };
  ShowModalHook = [&](TForm*) {
    shown = true;
    // Escape reaches the box through the queue and answers Cancel.
    PressKey(VK_ESCAPE);  // Abbrechen
  };
  // The focus is put on the checkbox first, so the checks below show that it comes back there.
  w.ListingCheckBox.SetFocus();
  w.iniDateibearbeiten1Click(nullptr);
  ShowModalHook = nullptr;
  CHECK(shown);
  CHECK(editorInFront);
  CHECK(GetActiveWindow() == w.Handle);
  CHECK(w.ListingCheckBox.Focused());
  // Tab from the checkbox must land on the root edit, which shows the focus is in place and not
  // just reported.
  PressKey(VK_TAB);
  CHECK(w.RootEd.Focused());
  // The foreign window goes before the editor command is put back.
  editor.reset();
  SetEditorCommand("%SystemRoot%\\system32\\NOTEPAD.EXE %1");
}

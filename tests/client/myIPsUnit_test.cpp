/*
 * Tests the client's address and log lookups: choosing LAN and Internet addresses from a
 * comma-separated list, FindLanIP and FindInternetIPAt with swapped-in address sources, reading
 * the address from the update client's log, and finding the user name, install folder and log file
 * through the registry. The code under test keeps state in globals such as InternetIP,
 * InternetIPTime, DUCLogFile and WindowsUserName, so each test resets them before and after use.
 * Registry changes go only through MachineValue, whose destructor restores the old state. Files go
 * into a temporary folder named after the process ID, which each test removes at its end.
 */
#include <doctest.h>

#include <windows.h>

#include <fstream>
#include <vector>

#include "client/myIPsUnit.h"
#include "server/HttpServerUnit.h"
#include "skip.h"

namespace {
// Joined with DUCUninstallKey, this gives the uninstall entry whose DisplayIcon FindDUCFolder
// reads.
const char* const UninstallBase = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
const char* const WinlogonKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";

// Sets (or, with a null Value, removes) a string value under
// HKEY_LOCAL_MACHINE of the test's Wine prefix, in the registry view View (0:
// the program's own); the old state comes back at the end, keys created on
// the way included.
class MachineValue {
 public:
  // Walks each prefix of Key. For "Network\\Logon" it checks "Network", then "Network\\Logon".
  // Missing prefixes are inserted at the front, so the deepest comes first and the destructor
  // deletes child keys before their parents, since RegDeleteKeyEx cannot remove a key that still
  // has subkeys.
  MachineValue(const std::string& Key, const char* Name, const char* Value, REGSAM View = 0)
      : Key(Key), Name(Name), View(View) {
    // Remember which keys along the path exist already.
    for (size_t at = 0;;) {
      size_t slash = Key.find('\\', at);
      // On the last round slash is npos, and substr(0, npos) yields the whole key.
      std::string part = Key.substr(0, slash);
      HKEY k;
      if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, part.c_str(), 0, KEY_READ | View, &k) == ERROR_SUCCESS)
        RegCloseKey(k);
      else Created.insert(Created.begin(), part);
      if (slash == std::string::npos) break;
      at = slash + 1;
    }
    HKEY k;
    REQUIRE(RegCreateKeyExA(HKEY_LOCAL_MACHINE, Key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | View, nullptr,
                            &k, nullptr) == ERROR_SUCCESS);
    DWORD size = 0;
    // The first query passes no buffer and only learns the size and type; the second fills Old.
    // The type is kept so that the restore writes back the same kind of value.
    if (RegQueryValueExA(k, Name, nullptr, &OldType, nullptr, &size) == ERROR_SUCCESS) {
      HadValue = true;
      Old.resize(size);
      RegQueryValueExA(k, Name, nullptr, &OldType, Old.data(), &size);
    }
    // The size passed counts the terminating NUL.
    if (Value != nullptr)
      RegSetValueExA(k, Name, 0, REG_SZ, reinterpret_cast<const BYTE*>(Value), DWORD(strlen(Value) + 1));
    else
      RegDeleteValueA(k, Name);
    RegCloseKey(k);
  }
  // Puts back the old bytes and type, or deletes the value if there was none before. If the key
  // can no longer be opened, that step is skipped and only the created keys are removed.
  ~MachineValue() {
    HKEY k;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, Key.c_str(), 0, KEY_ALL_ACCESS | View, &k) == ERROR_SUCCESS) {
      if (HadValue) RegSetValueExA(k, Name.c_str(), 0, OldType, Old.data(), DWORD(Old.size()));
      else RegDeleteValueA(k, Name.c_str());
      RegCloseKey(k);
    }
    // View is passed again so that keys are deleted in the same 32- or 64-bit view in which they
    // were found missing.
    for (const std::string& key : Created) RegDeleteKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), View, 0);
  }

 private:
  std::string Key, Name;
  REGSAM View;
  std::vector<std::string> Created;  // deepest first
  bool HadValue = false;
  DWORD OldType = 0;
  std::vector<BYTE> Old;
};

// The process ID keeps parallel runs apart. A failure because the folder already exists is
// ignored. The trailing backslash lets callers append file names directly.
std::string TempFolder() {
  char dir[MAX_PATH];
  GetTempPathA(MAX_PATH, dir);
  std::string f = std::string(dir) + "pellicot_duc_" + std::to_string(GetCurrentProcessId()) + "\\";
  CreateDirectoryA(f.c_str(), nullptr);
  return f;
}

void WriteText(const std::string& Path, const std::string& Text) {
  std::ofstream out(Path, std::ios::binary);
  out << Text;
}

// Counts calls, so a test can tell whether FindInternetIPAt asked the source or kept its stored
// address.
int SourceCalls = 0;
std::string SourceList;
std::string CountingSource() {
  ++SourceCalls;
  return SourceList;
}

// Times are fractions of a day, so 30 s is 30/86400, about 0.000347, and midnight is where the
// value wraps from near 1 back to 0.
const double Second = 1.0 / 86400.0;
}  // namespace

// The table expects loopback never to be chosen, a 192.168 address to win the LAN choice over
// 10.x, and 10.x and public addresses to count as Internet addresses.
TEST_CASE("address choice over a list of local addresses") {
  struct Case {
    const char *ips, *lan, *internet;
  } cases[] = {
      {"127.0.0.1,192.168.1.5", "192.168.1.5", ""},
      {"10.0.0.2,192.168.1.5", "192.168.1.5", "10.0.0.2"},
      {"10.0.0.2,172.16.0.3", "172.16.0.3", "10.0.0.2"},  // the last one
      {"192.168.1.5,192.168.2.9,10.0.0.1", "192.168.1.5", "10.0.0.1"},
      {"192.168.1.5,80.1.2.3", "192.168.1.5", "80.1.2.3"},
      {"127.0.0.1", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    CAPTURE(c.ips);
    CHECK(ChooseLanIP(c.ips) == c.lan);
    CHECK(ChooseInternetIP(c.ips) == c.internet);
  }
}

namespace {
std::string GivenList;
std::string GivenIPs() { return GivenList; }
}  // namespace

TEST_CASE("FindLanIP chooses among the machine's addresses") {
  // Swaps the machine's address source for the list below. CHECK does not abort the test, so the
  // restore at the end always runs.
  LocalIPSource = GivenIPs;
  for (const char* ips : {"127.0.0.1,10.0.0.2,192.168.1.5,172.16.0.3", "10.0.0.2,172.16.0.3", "127.0.0.1", ""}) {
    CAPTURE(ips);
    GivenList = ips;
    // Preset to "x" to show that FindLanIP overwrites the string, also with an empty result.
    std::string lan = "x";
    FindLanIP(lan);
    CHECK(lan == ChooseLanIP(ips));
  }
  LocalIPSource = GetLocalIPs;
}

// Placed in the "machine" suite because the result depends on the real network setup.
TEST_CASE("GetLocalIPs gives this machine's addresses in dotted form" * doctest::test_suite("machine")) {
  std::string ips = GetLocalIPs();
  CAPTURE(ips);
  std::vector<std::string> outside;
  size_t start = 0;
  while (!ips.empty()) {
    size_t comma = ips.find(',', start);
    // With no comma, a count of npos takes the rest of the string; otherwise the count is comma -
    // start.
    std::string a = ips.substr(start, comma == std::string::npos ? comma : comma - start);
    CAPTURE(a);
    CHECK(StrToIPv4(a) != 0);
    // rfind with position 0 tests for a prefix, so only loopback addresses are left out.
    if (a.rfind("127.0.", 0) != 0) outside.push_back(a);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (outside.empty()) {
    SkipCheck("this machine has no IPv4 address outside 127.0.0.0/8");
    return;
  }
  std::string lan;
  FindLanIP(lan);
  CHECK(!lan.empty());
  CHECK(lan == ChooseLanIP(ips));
}

// Trace: the first call at t = 0.5 asks the source (call 1). At t + 29 s the stored address stays.
// At t + 30 s the source is asked again (call 2) and yields 80.1.2.3.
TEST_CASE("FindInternetIP keeps an address for 30 s, falls back to the log") {
  InternetIP.clear();
  InternetIPTime = 0;
  DUCLogFile.clear();
  SourceCalls = 0;
  SourceList = "10.0.0.2,192.168.1.5";
  const double t = 0.5;

  FindInternetIPAt(t, CountingSource);
  CHECK(InternetIP == "10.0.0.2");
  CHECK(SourceCalls == 1);
  CHECK(InternetIPTime == t);

  SourceList = "80.1.2.3";
  FindInternetIPAt(t + 29 * Second, CountingSource);
  CHECK(InternetIP == "10.0.0.2");
  CHECK(SourceCalls == 1);

  InternetIP = "81.1.1.1";  // the main window's address is kept as well
  FindInternetIPAt(t + 29.5 * Second, CountingSource);
  CHECK(InternetIP == "81.1.1.1");

  FindInternetIPAt(t + 30 * Second, CountingSource);
  CHECK(InternetIP == "80.1.2.3");
  CHECK(SourceCalls == 2);

  // After midnight it looks again at once.
  InternetIPTime = 1 - 5 * Second;
  SourceList = "10.9.9.9";
  // 2 s after midnight is below the stored time of 1 − 5 s, so time has gone backwards and a new
  // lookup runs (call 3).
  FindInternetIPAt(2 * Second, CountingSource);
  CHECK(InternetIP == "10.9.9.9");
  CHECK(SourceCalls == 3);

  // No own public address: empty without a log, and looked for again every time.
  SourceList = "127.0.0.1,192.168.1.5";
  InternetIP.clear();
  FindInternetIPAt(0.6, CountingSource);
  CHECK(InternetIP.empty());
  FindInternetIPAt(0.6 + Second, CountingSource);
  // Calls 4 and 5: an empty result is not kept, so both calls asked the source.
  CHECK(SourceCalls == 5);

  std::string folder = TempFolder();
  DUCLogFile = folder + "fallback.log";
  // With no public address from the source, the address comes from this log's line instead.
  WriteText(DUCLogFile, "head\r\n[x] Current address using 93.184.1.2 for host\r\n");
  InternetIP.clear();
  FindInternetIPAt(0.7, CountingSource);
  CHECK(InternetIP == "93.184.1.2");
  DeleteFileA(DUCLogFile.c_str());
  DUCLogFile.clear();
  InternetIP.clear();
  RemoveDirectoryA(folder.c_str());
}

// The table expects a log of a single line to yield nothing, and an Error or IP changed line newer
// than the address line to cancel it.
TEST_CASE("ReadIPFromDUCLog: the newest decisive line of the log's tail") {
  std::string current = "[2026-12-15 04:30:00] Current address using 80.1.2.3 for host.example";
  std::string older = "[2026-12-15 04:00:00] Current address using 70.1.1.1 for host.example";
  // This line has 138 characters, which puts it in the "over 127 characters" case.
  std::string lines127 = "[" + std::string(100, 'p') + "] Current address using 1.2.3.4 for h";
  std::string filler;
  while (filler.size() < 3000) filler += "[2026-12-15 04:31:00] Update unchanged\r\n";
  struct Case {
    const char* what;
    std::string text, ip;
  } cases[] = {
      {"one line", current, ""},
      {"CR LF", "head\r\n" + current + "\r\n", "80.1.2.3"},
      {"LF", "head\n" + current + "\n", "80.1.2.3"},
      {"CR", "head\r" + current + "\r", "80.1.2.3"},
      {"no end", "head\n" + current, "80.1.2.3"},
      {"empty lines", "head\n" + current + "\n\n\n", "80.1.2.3"},
      {"other lines after", "head\n" + current + "\n[t] Update ok\n[t] x\n", "80.1.2.3"},
      {"Error newer", "head\n" + current + "\n[t] Error while updating\n", ""},
      {"IP changed newer", "head\n" + current + "\n[t] IP changed to 1.1.1.1\n", ""},
      {"Error older", "head\n[t] Error while updating\n" + current + "\n", "80.1.2.3"},
      {"Current without for", "head\n" + older + "\n[t] Current address using 9.9.9.9\n", "70.1.1.1"},
      {"Current without using", "head\n" + older + "\n[t] Current address 9.9.9.9 for h\n", "70.1.1.1"},
      {"words are case-sensitive", "head\n" + older + "\n[t] error\n[t] current using 9.9.9.9 for h\n",
       "70.1.1.1"},
      {"no ] mark", "head\n" + older + "\nCurrent address using 9.9.9.9 for h\n", "70.1.1.1"},
      {"over 127 characters", "head\n" + older + "\n" + lines127 + "\n", "70.1.1.1"},
      {"only the last 2048 bytes", "head\n" + current + "\n" + filler, ""},
      {"empty", "", ""},
  };
  std::string folder = TempFolder();
  // Named like the per-user logs of the form "DUC - <user>.log".
  DUCLogFile = folder + "DUC - test.log";
  for (const Case& c : cases) {
    CAPTURE(c.what);
    WriteText(DUCLogFile, c.text);
    CHECK(ReadIPFromDUCLog() == c.ip);
  }
  // Just under 127 characters, the same line counts.
  WriteText(DUCLogFile, "head\n[" + std::string(90, 'p') + "] Current address using 1.2.3.4 for h\n");
  CHECK(ReadIPFromDUCLog() == "1.2.3.4");

  // Read while the client holds the log open for writing.
  HANDLE w = CreateFileA(DUCLogFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  CHECK(w != INVALID_HANDLE_VALUE);
  CHECK(ReadIPFromDUCLog() == "1.2.3.4");
  CloseHandle(w);

  DeleteFileA(DUCLogFile.c_str());
  // A missing log gives an empty string.
  CHECK(ReadIPFromDUCLog() == "");
  DUCLogFile.clear();
  RemoveDirectoryA(folder.c_str());
}

// doctest reruns the test case from the top for each SUBCASE, so the folder and the cleared user
// name are set up anew each time.
TEST_CASE("registry places of the user name and the update client") {
  std::string folder = TempFolder();
  std::string uninstall = std::string(UninstallBase) + DUCUninstallKey;
  // Cleared because the lookup keeps the name once found, as the last SUBCASE shows.
  WindowsUserName.clear();

  SUBCASE("user name: Network\\Logon first, then Winlogon") {
    {
      // Each block's braces end the MachineValues, restoring the registry before the next block.
      MachineValue logon("Network\\Logon", "username", "ernst");
      MachineValue winlogon(WinlogonKey, "DefaultUserName", "maria");
      CHECK(GetWindowsUserName() == "ernst");
    }
    {
      MachineValue logon("Network\\Logon", "username", nullptr);
      MachineValue winlogon(WinlogonKey, "DefaultUserName", "maria");
      CHECK(GetWindowsUserName() == "maria");
    }
    {
      MachineValue logon("Network\\Logon", "username", nullptr);
      MachineValue winlogon(WinlogonKey, "DefaultUserName", nullptr);
      CHECK(GetWindowsUserName() == "");
    }
  }

  SUBCASE("install folder from DisplayIcon") {
    {
      MachineValue icon(uninstall, "DisplayIcon", (folder + "DUC40.exe").c_str());
      CHECK(FindDUCFolder() == folder);
    }
    {
      MachineValue icon(uninstall, "DisplayIcon", (folder + "missing\\DUC40.exe").c_str());
      CHECK(FindDUCFolder() == "");
    }
    {
      // A bare file name without a folder gives an empty result.
      MachineValue icon(uninstall, "DisplayIcon", "DUC40.exe");
      CHECK(FindDUCFolder() == "");
    }
    {
      MachineValue icon(uninstall, "DisplayIcon", nullptr);
      CHECK(FindDUCFolder() == "");
    }
    // The first MachineValue created the uninstall key and its destructor removed it again, so the
    // lookup now runs with the key absent.
    HKEY k;
    CHECK(RegOpenKeyExA(HKEY_LOCAL_MACHINE, uninstall.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS);
    CHECK(FindDUCFolder() == "");
  }

  SUBCASE("install folder of a 32-bit installer: the own view first, then the other") {
    // A 64-bit build's other view is the 32-bit one, and a 32-bit build's is the 64-bit one.
    const REGSAM otherView = sizeof(void*) == 8 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
    std::string own = folder + "own\\", other = folder + "other\\";
    CreateDirectoryA(own.c_str(), nullptr);
    CreateDirectoryA(other.c_str(), nullptr);
    struct Case {
      const char *ownIcon, *otherIcon;
      std::string found;
    } cases[] = {
        {nullptr, "other\\DUC40.exe", other},
        {"own\\DUC40.exe", "other\\DUC40.exe", own},
        {"missing\\DUC40.exe", "other\\DUC40.exe", other},  // a stale entry of the own view
        {"own\\DUC40.exe", nullptr, own},
        {nullptr, "missing\\DUC40.exe", ""},
    };
    // In case three the own view points to a folder that does not exist, so the lookup goes on to
    // the other view.
    for (const Case& c : cases) {
      CAPTURE(c.ownIcon);
      CAPTURE(c.otherIcon);
      std::string ownValue = c.ownIcon ? folder + c.ownIcon : "";
      std::string otherValue = c.otherIcon ? folder + c.otherIcon : "";
      MachineValue ownIcon(uninstall, "DisplayIcon", c.ownIcon ? ownValue.c_str() : nullptr);
      MachineValue otherIcon(uninstall, "DisplayIcon", c.otherIcon ? otherValue.c_str() : nullptr, otherView);
      CHECK(FindDUCFolder() == c.found);
    }
    HKEY k;
    // Shows that the other view's created keys were removed too.
    CHECK(RegOpenKeyExA(HKEY_LOCAL_MACHINE, uninstall.c_str(), 0, KEY_READ | otherView, &k) != ERROR_SUCCESS);
    RemoveDirectoryA(own.c_str());
    RemoveDirectoryA(other.c_str());
  }

  SUBCASE("log file path: folder, user name and existence") {
    // The icon index ",0" follows the path, yet the expected log path below shows that the folder
    // is still found.
    MachineValue icon(uninstall, "DisplayIcon", (folder + "DUC40.exe,0").c_str());
    std::string log = folder + "DUC - ernst.log";
    {
      MachineValue logon("Network\\Logon", "username", nullptr);
      MachineValue winlogon(WinlogonKey, "DefaultUserName", nullptr);
      // Without a user name nothing is stored, so the next call looks the name up again.
      CHECK(FindDUCLogFile() == "");  // no user name yet
      CHECK(WindowsUserName == "");
    }
    MachineValue logon("Network\\Logon", "username", "ernst");
    // The name is found and stored even though the log file does not exist yet.
    CHECK(FindDUCLogFile() == "");  // the file does not exist
    CHECK(WindowsUserName == "ernst");
    WriteText(log, "x\n");
    CHECK(FindDUCLogFile() == log);
    {
      // Looked up once: a later change of the registry does not count.
      MachineValue other("Network\\Logon", "username", "otto");
      CHECK(FindDUCLogFile() == log);
    }
    DeleteFileA(log.c_str());
  }
  // Cleared so that later tests start without a stored name.
  WindowsUserName.clear();
  RemoveDirectoryA(folder.c_str());
}

// Helpers of the main window's commands: command lines, editor command,
// special folders and shortcuts.
#include <doctest.h>
#include <objbase.h>
#include <shlobj.h>

#include <string>
#include <vector>

#include "ui/ChooseLocalFolder.h"
#include "ui/MainCommandsUnit.h"
#include "server/HttpServerUnit.h"
#include "server/PellicotMainUnit.h"

TEST_CASE("port text is read as a decimal number or 0") {
  // A sign is accepted, but any other character or a hex prefix gives 0. 2147483648, one past the
  // int32 maximum, gives 0, while -2147483648 fits.
  struct { const char* text; int32_t n; } cases[] = {
      {"8080", 8080}, {"+81", 81}, {"-5", -5}, {"0", 0}, {"", 0}, {"80a", 0}, {"0x50", 0},
      {"2147483647", 2147483647}, {"2147483648", 0}, {"-2147483648", INT32_MIN}, {"99999999999", 0}};
  for (auto& c : cases) CHECK_MESSAGE(DecimalOrZero(c.text) == c.n, c.text);
  // TrimBlanks strips blanks, tabs, line ends and the control character \x01 from both ends, so a
  // text made only of these becomes empty.
  CHECK(TrimBlanks(" \t8080\r\n ") == "8080");
  CHECK(TrimBlanks(" \x01 ") == "");
}

TEST_CASE("second copy command line") {
  const std::string exe = "C:\\Pellicot\\Pellicot.exe";
  SUBCASE("Port replaced in place, any letter case") {
    // The first word whose name before "=" is Port, in any letter case, is rewritten as Port=8081.
    // The other words keep their place and spelling.
    CHECK(SecondCopyCommandLine(exe, {"Root=C:\\web", "pORT=80", "Listing=0"}, 8081, 0) ==
          "C:\\Pellicot\\Pellicot.exe Root=C:\\web Port=8081 Listing=0");
  }
  SUBCASE("only the first Port word is replaced") {
    CHECK(SecondCopyCommandLine(exe, {"Port=1", "Port=2"}, 3, 0) == exe + " Port=3 Port=2");
  }
  SUBCASE("Port appended when missing; a word without = or with another name does not count") {
    // "Port" without "=" and "Portx=1" are kept as they are, and Port=8081 is added at the end;
    // with no words at all, only the port is added.
    CHECK(SecondCopyCommandLine(exe, {"Port", "Portx=1", "cfg=a.ini"}, 8081, 0) ==
          exe + " Port Portx=1 cfg=a.ini Port=8081");
    CHECK(SecondCopyCommandLine(exe, {}, 81, 0) == exe + " Port=81");
  }
  SUBCASE("program path and words with a blank are quoted, nothing else is escaped") {
    // Only words that contain a blank are wrapped in quotes. The quote inside Title=a"b is passed
    // through unchanged.
    CHECK(SecondCopyCommandLine("C:\\Program Files\\P\\Pellicot.exe",
                                {"Root=C:\\my web\\", "Title=a\"b"}, 90, 0) ==
          "\"C:\\Program Files\\P\\Pellicot.exe\" \"Root=C:\\my web\\\" Title=a\"b Port=90");
  }
  SUBCASE("IP as a signed decimal, replacing or appended; 0 keeps an IP word") {
    // 1.2.3.200 in network byte order: last octet in the highest byte.
    int32_t ip = static_cast<int32_t>(0xC8030201u);
    // 0xC8 in the top byte sets the sign bit, so the address is written as a negative number.
    CHECK(ip < 0);
    CHECK(SecondCopyCommandLine(exe, {"ip=5"}, 81, ip) == exe + " IP=" + std::to_string(ip) + " Port=81");
    // 0x04030201 is 4*16777216 + 3*65536 + 2*256 + 1 = 67305985. With no IP word present, it goes
    // after the added Port word.
    CHECK(SecondCopyCommandLine(exe, {}, 81, 0x04030201) == exe + " Port=81 IP=67305985");
    // An ip of 0 writes nothing, so the IP=5 word stays where it was.
    CHECK(SecondCopyCommandLine(exe, {"IP=5"}, 81, 0) == exe + " IP=5 Port=81");
    // Turning the address into its dotted text and back gives the same number.
    CHECK(StrToIPv4(IPv4ToStr(ip)) == ip);
  }
}

TEST_CASE("editor command from the registered command") {
  const std::string win = "C:\\windows";
  // The file replaces %1 and also *, and the inserted text is not searched again, so the file name
  // x*y%1.ini stays whole. A lone % and a command without %1 get no file.
  struct { const char* reg; const char* file; const char* want; } cases[] = {
      {"%SystemRoot%\\system32\\NOTEPAD.EXE %1", "C:\\a\\P.ini",
       "C:\\windows\\system32\\NOTEPAD.EXE C:\\a\\P.ini"},
      // only the first %SystemRoot%, only in this letter case
      {"%SystemRoot%\\x.exe %SystemRoot% %systemroot%", "f", "C:\\windows\\x.exe %SystemRoot% %systemroot%"},
      // other references stay unexpanded
      {"%windir%\\notepad.exe %1", "f", "%windir%\\notepad.exe f"},
      {"notepad.exe", "C:\\a b\\P.ini", "notepad.exe"},
      {"notepad.exe %1", "C:\\a b\\P.ini", "notepad.exe C:\\a b\\P.ini"},
      {"\"C:\\Ed itor\\ed.exe\" \"%1\"", "C:\\a b\\P.ini", "\"C:\\Ed itor\\ed.exe\" \"C:\\a b\\P.ini\""},
      {"ed.exe * %1", "C:\\x*y%1.ini", "ed.exe C:\\x*y%1.ini C:\\x*y%1.ini"},
      {"ed.exe %", "f", "ed.exe %"},
  };
  for (auto& c : cases) CHECK_MESSAGE(BuildEditorCommand(c.reg, win, c.file) == c.want, c.reg);
  // With an empty Windows folder, %SystemRoot% is left as written.
  CHECK(BuildEditorCommand("%SystemRoot%\\n.exe", "", "f") == "%SystemRoot%\\n.exe");
}

// Writes the default value of txtfile\shell\open\command for the test and puts the old one back.
struct EditorRegistry {
  // Holds the value found before the test. had is also false when that value was empty, and the
  // destructor then deletes the value instead of writing it back.
  std::string old;
  bool had;
  explicit EditorRegistry(const char* value) {
    old = ReadEditorCommand();
    had = !old.empty();
    Set(value);
  }
  static void Set(const char* value) {
    HKEY key;
    // Needs write access to HKEY_CLASSES_ROOT, and the test fails here without it. The value is
    // stored as REG_EXPAND_SZ, with a length that counts the final null.
    REQUIRE(RegCreateKeyExA(HKEY_CLASSES_ROOT, "txtfile\\shell\\open\\command", 0, nullptr, 0,
                            KEY_WRITE, nullptr, &key, nullptr) == ERROR_SUCCESS);
    if (value)
      RegSetValueExA(key, nullptr, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(value),
                     DWORD(strlen(value) + 1));
    else
      RegDeleteValueA(key, nullptr);
    RegCloseKey(key);
  }
  ~EditorRegistry() { Set(had ? old.c_str() : nullptr); }
};

TEST_CASE("editor command is read from the registry") {
  {
    EditorRegistry reg("%SystemRoot%\\system32\\notepad.exe \"%1\"");
    CHECK(ReadEditorCommand() == "%SystemRoot%\\system32\\notepad.exe \"%1\"");
  }
  {
    EditorRegistry reg(nullptr);
    CHECK(ReadEditorCommand() == "");
  }
}

TEST_CASE("special folders") {
  std::string win = GetSpecialFolderPath(CSIDL_WINDOWS, nullptr);
  CHECK(win.size() >= 3);
  CHECK(win[1] == ':');
  CHECK((GetFileAttributesA(win.c_str()) & FILE_ATTRIBUTE_DIRECTORY) != 0);
  CHECK_FALSE(GetSpecialFolderPath(CSIDL_DESKTOPDIRECTORY, nullptr).empty());
  CHECK_FALSE(GetSpecialFolderPath(CSIDL_STARTUP, nullptr).empty());
  // A folder id the call cannot resolve gives the empty text.
  CHECK(GetSpecialFolderPath(0x7777, nullptr).empty());
}

TEST_CASE("the All Users rule over the folder text") {
  // When the flag is set, only the first path part spelled exactly Administrator, and followed by
  // another part, becomes All Users. Lower case, a longer name or a last part stays as it is.
  struct { const char* folder; bool all; const char* want; } cases[] = {
      {"C:\\Users\\Administrator\\Desktop", true, "C:\\Users\\All Users\\Desktop"},
      {"C:\\Users\\Administrator\\Desktop", false, "C:\\Users\\Administrator\\Desktop"},
      {"C:\\Users\\administrator\\Desktop", true, "C:\\Users\\administrator\\Desktop"},
      {"C:\\Users\\Administrator", true, "C:\\Users\\Administrator"},
      {"C:\\Users\\Administrators\\Desktop", true, "C:\\Users\\Administrators\\Desktop"},
      {"C:\\a\\Administrator\\b\\Administrator\\c", true, "C:\\a\\All Users\\b\\Administrator\\c"},
  };
  for (auto& c : cases) CHECK_MESSAGE(ShortcutFolder(c.folder, c.all) == c.want, c.folder);
}

// Asks the shell link object for the target of the .lnk file, and any failing step gives the empty
// text. COM must already be initialized on the thread, as the test below does first. Each byte of
// the path becomes one wide character, which matches the path for ASCII names.
static std::string LinkTarget(const std::string& file) {
  std::string target;
  IShellLinkA* link = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                              reinterpret_cast<void**>(&link))))
    return "";
  IPersistFile* pf = nullptr;
  if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&pf)))) {
    std::wstring w(file.begin(), file.end());
    if (SUCCEEDED(pf->Load(w.c_str(), STGM_READ))) {
      char path[MAX_PATH] = "";
      if (SUCCEEDED(link->GetPath(path, MAX_PATH, nullptr, 0))) target = path;
    }
    pf->Release();
  }
  link->Release();
  return target;
}

TEST_CASE("shortcuts on the desktop and in the startup folder") {
  REQUIRE(SUCCEEDED(CoInitialize(nullptr)));
  const std::string exe = ProgramFilePath();
  for (int csidl : {CSIDL_DESKTOPDIRECTORY, CSIDL_STARTUP}) {
    std::string folder = GetSpecialFolderPath(csidl, nullptr);
    REQUIRE_FALSE(folder.empty());
    std::string file = folder + "\\PellicotTest.lnk";
    // Deleted first, so a file left from an earlier run cannot make the check pass.
    DeleteFileA(file.c_str());
    CreateShortcut(exe, folder, "PellicotTest", false);
    REQUIRE(GetFileAttributesA(file.c_str()) != INVALID_FILE_ATTRIBUTES);
    CHECK(LinkTarget(file) == exe);
    // A second one replaces the first.
    CreateShortcut("C:\\windows\\notepad.exe", folder, "PellicotTest", false);
    CHECK(LinkTarget(file) == "C:\\windows\\notepad.exe");
    DeleteFileA(file.c_str());
  }
  // A folder that does not exist: nothing written, nothing reported.
  CreateShortcut(exe, "C:\\no\\such\\folder", "PellicotTest", false);
  CHECK(GetFileAttributesA("C:\\no\\such\\folder\\PellicotTest.lnk") == INVALID_FILE_ATTRIBUTES);
  // Pairs with the CoInitialize above.
  CoUninitialize();
}

TEST_CASE("web addresses and the shell gate") {
  // Port 80 is left out of the address; any other port is written after a colon.
  CHECK(RootPageURL(80) == "http://localhost/");
  CHECK(RootPageURL(8080) == "http://localhost:8080/");
  CHECK(MakerPageURL("/news/") == "http://" + MakerWebHost + "/news/");

  // Static, so the lambda can reach it without a capture.
  static std::vector<TShellCall> calls;
  calls.clear();
  // The hook records each call and returns 42, so the results below show they came from the hook.
  // Exec tells ShellExec's calls apart from ShellOpen's.
  ShellCallHook = [](const TShellCall& c) -> uintptr_t { calls.push_back(c); return 42; };
  CHECK(ShellOpen(nullptr, "explore", "C:\\web\\") == 42);
  CHECK(ShellExec("a.exe b") == 42);
  // The hook is reset before the last check, which makes a real call.
  ShellCallHook = nullptr;
  REQUIRE(calls.size() == 2);
  CHECK_FALSE(calls[0].Exec);
  CHECK(calls[0].Verb == "explore");
  CHECK(calls[0].Target == "C:\\web\\");
  CHECK(calls[1].Exec);
  CHECK(calls[1].Target == "a.exe b");
  // A program that does not exist: WinExec reports it with a value below 32.
  CHECK(ShellExec("C:\\no\\such\\program.exe") < 32);
}

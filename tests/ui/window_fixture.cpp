/*
 * Puts the program's globals, hooks and config into a fixed start state for each window test, then
 * builds TForm1. It also provides helpers that drive the message loop, fake key presses and talk
 * to the server over a loopback socket. The fixture swaps three hooks: the tray call for a
 * counter, message boxes for a recorder that answers from Answers in order, and optionally the
 * response-header hook for one that remembers the connection. The fixture must exist before
 * InstallRecordingHook is called, because its constructor clears that hook. Its destructor stops
 * the server before the form goes and drains any WM_QUIT, so the next test starts with a live
 * loop.
 */
#include "WindowFixture.h"
#include "free_port.h"

#include <shellapi.h>

#include "client/LinklistService.h"
#include "server/HttpCriticalUnit.h"
#include "server/PellicotMainUnit.h"

// Reset to zero by each fixture constructor; tests compare them after minimising, restoring or
// closing.
int TrayAdds = 0, TrayDeletes = 0;
THttpServerThread* LastConnection = nullptr;

namespace {
// Counts add and delete requests and reports success without touching the real notification area.
// Other messages are accepted but not counted.
BOOL WINAPI CountingNotifyIcon(DWORD Message, PNOTIFYICONDATAA) {
  if (Message == NIM_ADD) ++TrayAdds;
  if (Message == NIM_DELETE) ++TrayDeletes;
  return TRUE;
}

// Keeps the normal logging through LogRequest and also keeps the connection for the test to
// inspect.
void RecordingHook(THttpServerThread* Conn) {
  LastConnection = Conn;
  LogRequest(Conn);
}

// Its constructor runs at static initialisation, so Winsock 2.2 is up before any test opens a
// socket.
struct SocketsUp {
  SocketsUp() {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  }
} socketsUp;
}  // namespace

// Call only after constructing the fixture, whose constructor sets ResponseHeaderHook to nullptr.
void InstallRecordingHook() { ResponseHeaderHook = RecordingHook; }

// The process id plus a per-process counter keeps names apart, e.g. process 4711's second root
// ends "-4711-2\". The trailing backslash lets Write and the destructor append file names
// directly.
TTempRoot::TTempRoot() {
  char tmp[MAX_PATH];
  GetTempPathA(MAX_PATH, tmp);
  static int n = 0;
  Path = std::string(tmp) + "pellicot-ui-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++n) + "\\";
  CreateDirectoryA(Path.c_str(), nullptr);
}

// Deletes only the files recorded by Write; RemoveDirectoryA fails while anything else remains,
// and the folder then stays.
TTempRoot::~TTempRoot() {
  for (const std::string& f : Files) DeleteFileA((Path + f).c_str());
  RemoveDirectoryA(Path.c_str());
}

// Creates or truncates the file with Size copies of Fill, e.g. (\"a.bin\", 3, 'x') gives \"xxx\".
void TTempRoot::Write(const std::string& Name, size_t Size, char Fill) {
  std::string data(Size, Fill);
  HANDLE h = CreateFileA((Path + Name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD w = 0;
  WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &w, nullptr);
  CloseHandle(h);
  Files.push_back(Name);
}

uint16_t FreePort() { return FreePortBelowEphemeral(); }

// Pumps first and checks Done afterwards, so even Ms = 0 gives one pump and one check. Between
// rounds it sleeps 10 ms.
bool PumpUntil(const std::function<bool()>& Done, int Ms) {
  ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(Ms);
  for (;;) {
    Application.ProcessMessages();
    if (Done()) return true;
    if (GetTickCount64() >= end) return false;
    Sleep(10);
  }
}

void Pump(int Ms) { PumpUntil([] { return false; }, Ms); }

namespace {
// Posted key messages do not change the thread's key state, so Shift and Alt are set here by hand.
// Both the generic and the left-hand entries are set; 0x80 marks a key as down.
void HoldKeys(bool Shift, bool Alt) {
  BYTE keys[256];
  GetKeyboardState(keys);
  keys[VK_SHIFT] = keys[VK_LSHIFT] = Shift ? 0x80 : 0;
  keys[VK_MENU] = keys[VK_LMENU] = Alt ? 0x80 : 0;
  SetKeyboardState(keys);
}
}  // namespace

void PressKey(WORD Vk, bool Shift, bool Alt) {
  HoldKeys(Shift, Alt);
  HWND to = GetFocus();
  // Bit 0 is a repeat count of 1, bits 16-23 hold the scan code, and bit 29 is the context bit for
  // Alt. The key-up adds bits 30 and 31.
  LPARAM l = 1 | static_cast<LPARAM>(MapVirtualKeyA(Vk, MAPVK_VK_TO_VSC)) << 16 | (Alt ? 1 << 29 : 0);
  PostMessageA(to, Alt ? WM_SYSKEYDOWN : WM_KEYDOWN, Vk, l);
  Application.ProcessMessages();
  PostMessageA(to, Alt ? WM_SYSKEYUP : WM_KEYUP, Vk, l | 0xC0000000);
  Application.ProcessMessages();
  HoldKeys(false, false);
}

// The low byte of VkKeyScanA is the key, and bit 0 of the high byte means Shift. For example, 'A'
// is sent as Shift plus 'A'.
void TypeKeys(const std::string& Text) {
  for (char c : Text) {
    SHORT k = VkKeyScanA(c);
    PressKey(LOBYTE(k), (HIBYTE(k) & 1) != 0);
  }
}

TWindowFixture::TWindowFixture(const std::string& Root, uint16_t Port) {
  Application.Initialize();
  Application.Terminated = false;
  FirstActivationDone = false;
  AskOnClose = false;
  AskOnlineCheck = true;
  SettingsSnapshot.clear();
  SpeedLimit = 0;
  LogTrimFromTop = true;
  PopupLine = nullptr;
  ClearLogHeadTable();
  ResponseHeaderHook = nullptr;
  ServerEndedHook = nullptr;
  LastConnection = nullptr;
  StatusServiceIP = 0;
  LinkRef.clear();
  HttpWaitTerminated = false;
  TrayAdds = TrayDeletes = 0;
  ShellNotifyIcon = CountingNotifyIcon;

  char tmp[MAX_PATH];
  GetTempPathA(MAX_PATH, tmp);
  // The ini file belongs to this process and is deleted first, so its existence later shows that a
  // save happened.
  IniFile = std::string(tmp) + "pellicot-ui-" + std::to_string(GetCurrentProcessId()) + ".ini";
  DeleteFileA(IniFile.c_str());
  CfgFileName = IniFile;
  CfgPortGiven = true;
  // Port 0 means take a free port; an empty Root means the executable's folder.
  CfgPort = Port ? Port : FreePort();
  CfgRoot = Root.empty() ? ExeDir : Root;
  CfgGUI.clear();
  CfgStartup.clear();
  CfgIP = 0;
  CfgListing = true;
  CfgLinkTitle.clear();
  // Each text goes into Boxes. Answers are taken front to back, and once none are left every box
  // gets Cancel; e.g. {mrRetry} answers Retry, then Cancel.
  MessageDlgHook = [this](const std::string& Text, TMsgDlgType, unsigned) {
    Boxes.push_back(Text);
    if (Answers.empty()) return static_cast<int>(mrCancel);
    int a = Answers.front();
    Answers.erase(Answers.begin());
    return a;
  };
  // The form is built last, so its constructor sees the reset globals and the counting tray call.
  Form.reset(new TForm1);
}

TWindowFixture::~TWindowFixture() {
  StopServer();
  ResponseHeaderHook = nullptr;
  ServerEndedHook = nullptr;
  MessageDlgHook = nullptr;
  Application.ProcessMessages();
  Form.reset();
  Application.Terminated = false;
  HttpWaitTerminated = false;
  // Anything a test did may have posted WM_QUIT; removing it keeps a later test's message loop
  // running.
  MSG m;
  while (PeekMessageA(&m, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
  }
  DeleteFileA(IniFile.c_str());
}

std::string TWindowFixture::Status(int i) const { return LogField(Form->LogBox.String(i), LogStatusPos); }
std::string TWindowFixture::Message(int i) const { return LogField(Form->LogBox.String(i), LogMessagePos); }
char TWindowFixture::Class(int i) const { return Form->LogBox.String(i)[LogClassPos]; }

// Connects while still blocking, then switches to non-blocking so ReadAvailable never waits.
TRawClient::TRawClient(uint16_t Port) {
  Socket = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(Port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(Socket, reinterpret_cast<sockaddr*>(&a), sizeof a);
  u_long nb = 1;
  ioctlsocket(Socket, FIONBIO, &nb);
}

TRawClient::~TRawClient() { Close(); }

void TRawClient::Send(const std::string& Text) { send(Socket, Text.data(), static_cast<int>(Text.size()), 0); }

// recv returns -1 when nothing is waiting and 0 once the peer closed, and either ends the loop.
// The return value counts only this call's bytes.
size_t TRawClient::ReadAvailable() {
  size_t total = 0;
  char buf[8192];
  for (;;) {
    int n = recv(Socket, buf, sizeof buf, 0);
    if (n <= 0) break;
    Received.append(buf, static_cast<size_t>(n));
    total += static_cast<size_t>(n);
  }
  return total;
}

// Resetting the handle makes a later Close, such as the destructor's, do nothing.
void TRawClient::Close() {
  if (Socket != INVALID_SOCKET) closesocket(Socket);
  Socket = INVALID_SOCKET;
}

/*
 * Starts the program as a child process whose standard output and error go to a fresh temp file
 * and whose input comes from NUL, then lets tests inspect and drive it from outside. Windows finds
 * the process's top-level windows by process id, and Titles, Titled and Answer build on it.
 * FindChild searches the child windows for a class and exact text. WhileRunning and ReceiveUntil
 * stop as soon as the process has ended, so a dead program does not hold a test for the whole
 * wait. The destructor ends a running process and deletes the output file, which State reads for
 * reports.
 */
#include "program_fixture.h"

#include "WindowFixture.h"
#include "server/PellicotMainUnit.h"

std::string ProgramPath() {
  std::string p = ProgramFilePath();
  // With no backslash, find_last_of gives npos, and npos + 1 wraps to 0, so the name stands alone.
  return p.substr(0, p.find_last_of('\\') + 1) + "Pellicot.exe";
}

void ReceiveUntil(TRawClient& C, const TProgram& P, const char* Until) {
  // Expects a non-blocking socket. WSAEWOULDBLOCK means no data yet, so it sleeps 20 ms and tries
  // again; zero (peer closed) or any other error ends the loop.
  while (C.Received.find(Until) == std::string::npos && !P.Ended(0)) {
    char buf[512];
    int n = recv(C.Socket, buf, sizeof buf, 0);
    if (n > 0) C.Received.append(buf, static_cast<size_t>(n));
    else if (n == 0 || WSAGetLastError() != WSAEWOULDBLOCK) break;
    else Sleep(20);
  }
}

namespace {
std::wstring Wide(const std::string& s) {
  // The first call, with no buffer, only measures the wide length. Empty input gives n == 0 and
  // skips the second call.
  int n = MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(n, L'\0');
  if (n) MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), &w[0], n);
  return w;
}

std::string OutputName() {
  // The process id and an atomically incremented counter make each name distinct, e.g.
  // pellicot-output-4120-3.txt for this process's third program.
  static LONG Count = 0;
  char tmp[MAX_PATH];
  GetTempPathA(MAX_PATH, tmp);
  return std::string(tmp) + "pellicot-output-" + std::to_string(GetCurrentProcessId()) + "-" +
         std::to_string(InterlockedIncrement(&Count)) + ".txt";
}
}  // namespace

TProgram::TProgram(const std::string& Words) : Output(OutputName()) {
  std::wstring cmd = L"\"" + Wide(ProgramPath()) + L"\" " + Wide(Words);
  // The handles are inheritable and CreateProcessW is given TRUE for inheritance, so the child
  // receives them. Closing the parent's copies afterwards leaves the child as the only writer.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out = CreateFileA(Output.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           &inherit, CREATE_ALWAYS, 0, nullptr);
  HANDLE in = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                          nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = out;
  // Wine has been seen to refuse a start now and then on a loaded machine;
  // the error of the last attempt is kept for the report.
  for (int attempt = 0; attempt < 3 && !Started; ++attempt) {
    if (attempt) Sleep(500);
    // CreateProcessW may write into the command line, hence the writable &cmd[0].
    Started = CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &Info);
    if (!Started) Error = GetLastError();
  }
  CloseHandle(out);
  CloseHandle(in);
}

TProgram::~TProgram() {
  if (Started) {
    // A zero wait tests without blocking. After terminating, it waits up to 5 s for the exit
    // before the handles close and the output is deleted.
    if (WaitForSingleObject(Info.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(Info.hProcess, 1);
    WaitForSingleObject(Info.hProcess, 5000);
    CloseHandle(Info.hProcess);
    CloseHandle(Info.hThread);
  }
  DeleteFileA(Output.c_str());
}

std::string TProgram::State() const {
  if (!Started) return "not started: CreateProcess error " + std::to_string(Error);
  std::string s;
  if (!Ended(0)) {
    s = "running, windows:";
    for (const std::string& t : Titles()) s += " \"" + t + "\"";
  } else {
    s = "ended with exit code " + std::to_string(ExitCode());
  }
  std::string written;
  HANDLE h = CreateFileA(Output.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    char buf[4096];
    DWORD got = 0;
    while (written.size() < 65536 && ReadFile(h, buf, sizeof buf, &got, nullptr) && got) written.append(buf, got);
    CloseHandle(h);
  }
  return s + (written.empty() ? ", wrote nothing" : ", wrote: " + written);
}

bool WhileRunning(const TProgram& P, const std::function<bool()>& Done, int Ms) {
  bool ended = false;
  // ended remembers whether the last check found the process gone, so a wait stopped by the exit
  // returns false. Done is checked first, so a condition met just before the exit still counts.
  return PumpUntil(
             [&] {
               if (Done()) return true;
               ended = P.Ended(0);
               return ended;
             },
             Ms) &&
         !ended;
}

std::vector<HWND> TProgram::Windows() const {
  // The callback captures nothing, so the process id and result travel through LPARAM.
  struct Ctx { DWORD Pid; std::vector<HWND> W; } ctx{Info.dwProcessId, {}};
  EnumWindows(
      [](HWND w, LPARAM l) -> BOOL {
        auto* c = reinterpret_cast<Ctx*>(l);
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        if (pid == c->Pid) c->W.push_back(w);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&ctx));
  return ctx.W;
}

std::vector<std::string> TProgram::Titles() const {
  std::vector<std::string> titles;
  for (HWND w : Windows()) {
    char t[256] = {0};
    if (GetWindowTextA(w, t, sizeof t) > 0) titles.push_back(t);
  }
  return titles;
}

HWND TProgram::Titled(const std::string& Title) const {
  for (HWND w : Windows()) {
    char t[256] = {0};
    GetWindowTextA(w, t, sizeof t);
    if (Title == t) return w;
  }
  return nullptr;
}

bool TProgram::Ended(DWORD Ms) const { return WaitForSingleObject(Info.hProcess, Ms) == WAIT_OBJECT_0; }

DWORD TProgram::ExitCode() const {
  // Stays 1 if GetExitCodeProcess fails.
  DWORD code = 1;
  GetExitCodeProcess(Info.hProcess, &code);
  return code;
}

HWND FindChild(HWND Top, const char* Class, const char* Text) {
  struct Ctx { const char* Class; const char* Text; HWND Found; } ctx{Class, Text, nullptr};
  EnumChildWindows(
      Top,
      [](HWND w, LPARAM l) -> BOOL {
        auto* c = reinterpret_cast<Ctx*>(l);
        // Class names are compared case-insensitively and text exactly. A class name longer than
        // 31 characters is cut short and cannot match.
        char cls[32] = {0}, text[512] = {0};  // a box's text may name a long path
        GetClassNameA(w, cls, sizeof cls);
        GetWindowTextA(w, text, sizeof text);
        if (lstrcmpiA(cls, c->Class) == 0 && lstrcmpA(text, c->Text) == 0) {
          c->Found = w;
          // FALSE stops the enumeration at the first match.
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&ctx));
  return ctx.Found;
}

HWND FindButton(HWND Top, const char* Caption) { return FindChild(Top, "Button", Caption); }

bool Answer(const TProgram& P, const char* Question, const char* Answer) {
  auto ready = [](HWND w) { return IsWindowVisible(w) && IsWindowEnabled(w); };
  return WhileRunning(
      P, [&] {
        for (HWND w : P.Windows())
          if (ready(w) && FindChild(w, "Static", Question))
            if (HWND b = FindButton(w, Answer))
              if (ready(b)) {
                SendMessageA(b, BM_CLICK, 0, 0);
                return true;
              }
        return false;
      });
}

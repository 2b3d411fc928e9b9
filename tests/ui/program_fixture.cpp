#include "program_fixture.h"

#include "WindowFixture.h"

std::string ProgramPath() {
  char buf[MAX_PATH];
  GetModuleFileNameA(nullptr, buf, MAX_PATH);
  std::string p = buf;
  return p.substr(0, p.find_last_of('\\') + 1) + "Pellicot.exe";
}

TProgram::TProgram(const std::string& Words) {
  std::string cmd = "\"" + ProgramPath() + "\" " + Words;
  STARTUPINFOA si{};
  si.cb = sizeof si;
  // Wine has been seen to refuse a start now and then on a loaded machine;
  // the error of the last attempt is kept for the report.
  for (int attempt = 0; attempt < 3 && !Started; ++attempt) {
    if (attempt) Sleep(500);
    Started = CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &Info);
    if (!Started) Error = GetLastError();
  }
}

TProgram::~TProgram() {
  if (!Started) return;
  if (WaitForSingleObject(Info.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(Info.hProcess, 1);
  WaitForSingleObject(Info.hProcess, 5000);
  CloseHandle(Info.hProcess);
  CloseHandle(Info.hThread);
}

std::vector<HWND> TProgram::Windows() const {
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
        char cls[32] = {0}, text[512] = {0};  // a box's text may name a long path
        GetClassNameA(w, cls, sizeof cls);
        GetWindowTextA(w, text, sizeof text);
        if (lstrcmpiA(cls, c->Class) == 0 && lstrcmpA(text, c->Text) == 0) {
          c->Found = w;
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
  return PumpUntil(
      [&] {
        for (HWND w : P.Windows())
          if (ready(w) && FindChild(w, "Static", Question))
            if (HWND b = FindButton(w, Answer))
              if (ready(b)) {
                SendMessageA(b, BM_CLICK, 0, 0);
                return true;
              }
        return false;
      },
      60000);
}

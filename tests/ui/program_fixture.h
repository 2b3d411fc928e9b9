// Pellicot.exe started as a process of its own, with what the program tests
// need to find its windows and answer its boxes from outside.
#pragma once
#include <winsock2.h>
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

// Pellicot.exe beside the test executable.
std::string ProgramPath();

struct TProgram {
  explicit TProgram(const std::string& Words);
  ~TProgram();  // a program still running is terminated
  PROCESS_INFORMATION Info{};
  bool Started = false;
  DWORD Error = 0;  // of a failed start
  // Takes the program's standard output and error, so that neither holds
  // the test's own (ctest waits for those), and tells why it ended.
  std::string Output;

  std::vector<HWND> Windows() const;  // the process's top-level windows
  std::vector<std::string> Titles() const;
  HWND Titled(const std::string& Title) const;  // or nullptr
  bool Ended(DWORD Ms) const;
  DWORD ExitCode() const;
  // For a check's output: running with its windows, or ended with its exit
  // code and what it wrote; or why it did not start.
  std::string State() const;
};

// Long enough for a program on a loaded machine; a program that ends stops
// the wait at once.
const int ProgramWaitMs = 300000;
// Pumps messages until Done or the program has ended.
bool WhileRunning(const TProgram& P, const std::function<bool()>& Done, int Ms = ProgramWaitMs);

struct TRawClient;
// Reads on C until Received holds Until, the peer closes or fails, or the
// program has ended: however long a loaded machine takes to answer.
void ReceiveUntil(TRawClient& C, const TProgram& P, const char* Until);

// A child window of that class and text anywhere inside Top, or nullptr.
HWND FindChild(HWND Top, const char* Class, const char* Text);
HWND FindButton(HWND Top, const char* Caption);

// Waits for a box of the program that shows Question and presses its button
// Answer; false when no such box came. The box's controls exist before it
// is shown and takes input: it is answered only once it and the button are
// visible and enabled, as a user would see it.
bool Answer(const TProgram& P, const char* Question, const char* Answer);

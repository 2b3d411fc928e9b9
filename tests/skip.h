// Checks that need what a machine may not offer (a port, an address) are
// test cases in the suite "machine"; ctest runs each as an entry of its own.
// SkipCheck in such a case says why it cannot run here; the program then
// ends with SkipExitCode, which ctest reports as skipped, not passed.
#pragma once
#include <string>

const int SkipExitCode = 77;
void SkipCheck(const std::string& Why);

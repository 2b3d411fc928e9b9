/*
 * Runs the doctest cases and turns recorded skips into an exit code of their own. A registered
 * listener notes the running case's name, which SkipCheck puts before each reason, and the number
 * of cases that passed the filters, which main uses so that a named case that matched nothing
 * fails.
 */
#define DOCTEST_CONFIG_IMPLEMENT
#include <doctest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "skip.h"

namespace {
std::string CurrentCase;
std::vector<std::string> Skipped;
unsigned CasesRun = 0;

// Notes the running test case's name and how many ran at all.
struct CaseListener : doctest::IReporter {
  explicit CaseListener(const doctest::ContextOptions&) {}
  void report_query(const doctest::QueryData&) override {}
  void test_run_start() override {}
  // Becomes 0 when a filter selects no case.
  void test_run_end(const doctest::TestRunStats& Stats) override { CasesRun = Stats.numTestCasesPassingFilters; }
  void test_case_start(const doctest::TestCaseData& Data) override { CurrentCase = Data.m_name; }
  void test_case_reenter(const doctest::TestCaseData&) override {}
  void test_case_end(const doctest::CurrentTestCaseStats&) override {}
  void test_case_exception(const doctest::TestCaseException&) override {}
  void subcase_start(const doctest::SubcaseSignature&) override {}
  void subcase_end() override {}
  void log_assert(const doctest::AssertData&) override {}
  void log_message(const doctest::MessageData&) override {}
  void test_case_skipped(const doctest::TestCaseData&) override {}
};
REGISTER_LISTENER("cases", 1, CaseListener);
}  // namespace

void SkipCheck(const std::string& Why) {
  Skipped.push_back(CurrentCase + ": " + Why);
}

int main(int argc, char** argv) {
  doctest::Context context(argc, argv);
  int result = context.run();
  if (context.shouldExit()) return result;
  // A test case named on the command line that does not exist must not look like a pass.
  bool named = false;
  // rfind with position 0 tests for a prefix: "--test-case=foo" counts, while other spellings of
  // the filter are not looked for.
  for (int i = 1; i < argc; i++) named = named || std::string(argv[i]).rfind("--test-case=", 0) == 0;
  if (named && CasesRun == 0) {
    std::printf("no test case ran\n");
    return 1;
  }
  // A failure's code outranks skips, and with none skipped the result stands.
  if (result != 0 || Skipped.empty()) return result;
  for (const std::string& s : Skipped) std::printf("skipped: %s\n", s.c_str());
  return SkipExitCode;
}

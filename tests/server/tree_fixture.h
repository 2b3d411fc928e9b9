// A folder tree of a test's own in a short folder of the system drive, so
// that path lengths do not depend on where the tests run.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

struct TempTree {
  std::string Root;  // absolute, ends with a backslash
  // Name gets the process id appended, so parallel test runs do not meet.
  explicit TempTree(const char* Name);
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  void Folder(const std::string& Rel);
  // A file of Size bytes of Fill; false when it cannot be written.
  bool File(const std::string& Rel, DWORD Size, DWORD Attributes = 0, char Fill = 'x');
  bool File(const std::string& Rel, const std::string& Content);
  // A symbolic link Rel to Target (relative to the link's folder, "/"
  // separators), made as a Unix link under Wine on Linux; false when none
  // can be made here. Links go before the tree.
  bool Link(const std::string& Rel, const std::string& Target);
  // Points the link Rel at Target in one step, as a deployment's "current"
  // link is switched: a new link renamed over it.
  bool Relink(const std::string& Rel, const std::string& Target);
  static void Remove(const std::string& Dir);

 private:
  std::vector<std::string> Links;  // their Unix paths
};

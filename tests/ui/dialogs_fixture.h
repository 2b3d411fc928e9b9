// Helpers of the dialog tests: modal dialogs driven step by step, message
// boxes answered and recorded, the program's server on a free port of
// 127.0.0.1, and a raw HTTP GET against it.
#pragma once
#include <winsock2.h>
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

// One message box as the program asked for it.
struct ShownBox {
  std::string Text;
  int Type;
  unsigned Buttons;
};

// Answers every box with the next of Answers (mrOk when none are left)
// and records it, until it goes out of scope.
struct BoxRecorder {
  std::vector<ShownBox> Boxes;
  std::vector<int> Answers;
  BoxRecorder();
  ~BoxRecorder();
  std::vector<std::string> Texts() const;
};

// Runs Steps one after the other inside the next modal dialog's own loop,
// each as a message of its own, so that the dialog's close handling runs
// between them. A step that is not reached makes the runner close the
// dialog after the last one, so no test hangs.
struct ModalSteps {
  explicit ModalSteps(std::vector<std::function<void()>> Steps);
  ~ModalSteps();
  size_t Done() const;
};

// A folder of its own under the working folder, emptied; ends in "\".
std::string TestFolder(const std::string& Name);
void WriteTextFile(const std::string& Path, const std::string& Text);
std::string ReadTextFile(const std::string& Path);

// Starts the program's server (StartServer) with CfgRoot on a free port,
// retrying when another test takes it. Stopped again by the destructor.
struct RunningServer {
  bool Started = false;
  RunningServer();
  ~RunningServer();
};

// GET Path from the program's server with optional Basic credentials
// ("user:password"); the whole reply.
std::string GetFromServer(const std::string& Path, const std::string& Credentials = "");
// The status code of a reply ("200"), or empty.
std::string ReplyStatus(const std::string& Reply);

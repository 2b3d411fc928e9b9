#include "dialogs_fixture.h"

#include <fstream>
#include <sstream>

#include "server/PellicotMainUnit.h"
#include "ui/vcl/Dialogs.h"
#include "ui/vcl/Forms.h"
#include "WindowFixture.h"

//--- Boxes

namespace {
BoxRecorder* ActiveRecorder = nullptr;
}

BoxRecorder::BoxRecorder() {
  ActiveRecorder = this;
  MessageDlgHook = [](const std::string& Text, TMsgDlgType Type, unsigned Buttons) {
    BoxRecorder* r = ActiveRecorder;
    r->Boxes.push_back({Text, (int)Type, Buttons});
    if (r->Answers.empty()) return (int)mrOk;
    int a = r->Answers.front();
    r->Answers.erase(r->Answers.begin());
    return a;
  };
}

BoxRecorder::~BoxRecorder() {
  MessageDlgHook = nullptr;
  ActiveRecorder = nullptr;
}

std::vector<std::string> BoxRecorder::Texts() const {
  std::vector<std::string> t;
  for (const ShownBox& b : Boxes) t.push_back(b.Text);
  return t;
}

//--- Modal steps

namespace {
std::vector<std::function<void()>> PendingSteps;
size_t StepsDone = 0;
TForm* StepForm = nullptr;
UINT_PTR StepTimer = 0;

bool InStep = false;

void CALLBACK StepTick(HWND, UINT, UINT_PTR, DWORD) {
  // Neither a step that dispatches messages itself nor the close handling
  // of the dialog may see the next step start.
  if (InStep || !StepForm || !StepForm->Modal() || StepForm->ModalResult != mrNone) return;
  if (StepsDone < PendingSteps.size()) {
    auto step = PendingSteps[StepsDone++];
    InStep = true;
    step();
    InStep = false;
  } else {
    KillTimer(nullptr, StepTimer);
    StepTimer = 0;
    if (StepForm->Modal()) StepForm->ModalResult = mrCancel;  // a step left it open
  }
}
}  // namespace

ModalSteps::ModalSteps(std::vector<std::function<void()>> Steps) {
  PendingSteps = std::move(Steps);
  StepsDone = 0;
  ShowModalHook = [](TForm* Form) {
    StepForm = Form;
    StepTimer = SetTimer(nullptr, 0, 20, StepTick);
  };
}

ModalSteps::~ModalSteps() {
  if (StepTimer) KillTimer(nullptr, StepTimer);
  StepTimer = 0;
  ShowModalHook = nullptr;
  StepForm = nullptr;
  PendingSteps.clear();
}

size_t ModalSteps::Done() const { return StepsDone; }

//--- Files

std::string TestFolder(const std::string& Name) {
  char cwd[MAX_PATH];
  GetCurrentDirectoryA(MAX_PATH, cwd);
  std::string dir = std::string(cwd) + "\\" + Name + "-" + std::to_string(GetCurrentProcessId()) + "\\";
  CreateDirectoryA(dir.c_str(), nullptr);
  return dir;
}

void WriteTextFile(const std::string& Path, const std::string& Text) {
  std::ofstream f(Path, std::ios::binary);
  f << Text;
}

std::string ReadTextFile(const std::string& Path) {
  std::ifstream f(Path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

//--- The program's server

namespace {
struct Winsock {
  Winsock() {
    WSADATA d;
    WSAStartup(0x0202, &d);
  }
  ~Winsock() { WSACleanup(); }
};
}  // namespace

// The ports come from FreePort, below the ephemeral range: a port that the
// system hands out for a bind to port 0 can be taken at once by the local
// end of another program's connection, and when that range is used up the
// bind fails and leaves port 0, which the server turns into 500, a port
// that only root may open.
RunningServer::RunningServer() {
  static Winsock ws;
  for (int i = 0; i < 50 && !Started; i++) {
    uint16_t port = FreePort();
    if (port == 0) break;
    CfgPort = port;
    Started = StartServer(false);
  }
}

RunningServer::~RunningServer() { StopServer(); }

namespace {
const char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
std::string Base64(const std::string& s) {
  std::string out;
  size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
    for (int k = 18; k >= 0; k -= 6) out += B64[(v >> k) & 63];
  }
  if (i + 1 == s.size()) {
    unsigned v = (unsigned char)s[i] << 16;
    out += B64[(v >> 18) & 63];
    out += B64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == s.size()) {
    unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
    out += B64[(v >> 18) & 63];
    out += B64[(v >> 12) & 63];
    out += B64[(v >> 6) & 63];
    out += "=";
  }
  return out;
}
}  // namespace

std::string GetFromServer(const std::string& Path, const std::string& Credentials) {
  static Winsock ws;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(HttpServer.Port);
  std::string reply;
  if (connect(s, (sockaddr*)&a, sizeof a) == 0) {
    DWORD timeout = 60000;  // a loaded machine may stall the server for seconds
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char*)&timeout, sizeof timeout);
    std::string req = "GET " + Path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
    if (!Credentials.empty()) req += "Authorization: Basic " + Base64(Credentials) + "\r\n";
    req += "\r\n";
    send(s, req.data(), (int)req.size(), 0);
    char buf[4096];
    int n;
    while ((n = recv(s, buf, sizeof buf, 0)) > 0) reply.append(buf, n);
  }
  closesocket(s);
  return reply;
}

std::string ReplyStatus(const std::string& Reply) {
  size_t sp = Reply.find(' ');
  return sp == std::string::npos ? "" : Reply.substr(sp + 1, 3);
}

// Modal forms and boxes under messages that other threads and programs
// send: a click or a close ends the loop at once, and a close of a window
// that a modal form disables brings that form to the front.
#include <doctest.h>

#include <atomic>

#include "ui/vcl/Dialogs.h"
#include "ui/vcl/Forms.h"
#include "ui/vcl/StdCtrls.h"

namespace {

DWORD GuiThread = 0;

// This thread's shown and enabled top-level window holding a button Caption.
HWND ShownBoxWith(const char* Caption, HWND* Button) {
  struct Ctx { const char* Caption; HWND Box, Button; } ctx{Caption, nullptr, nullptr};
  EnumThreadWindows(
      GuiThread,
      [](HWND w, LPARAM l) -> BOOL {
        auto* c = reinterpret_cast<Ctx*>(l);
        if (!IsWindowVisible(w) || !IsWindowEnabled(w)) return TRUE;
        HWND b = FindWindowExA(w, nullptr, "Button", c->Caption);
        if (!b) return TRUE;
        c->Box = w;
        c->Button = b;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&ctx));
  if (Button) *Button = ctx.Button;
  return ctx.Box;
}

// Another thread that answers the next box holding the button "&Ja" with a
// sent message, as automation tools and other programs do; WhenSending is
// the tick just before the send, so that it is noted before anything the
// message causes. A loop that missed it gets a posted WM_NULL 10 s later,
// so that no test hangs.
struct TSentAnswer {
  UINT Msg;
  std::atomic<ULONGLONG> WhenSending{0};
  std::atomic<bool> Returned{false};
  HANDLE Thread = nullptr;
  explicit TSentAnswer(UINT M) : Msg(M) {
    GuiThread = GetCurrentThreadId();
    Thread = CreateThread(nullptr, 0, Run, this, 0, nullptr);
  }
  ~TSentAnswer() {
    Returned = true;
    WaitForSingleObject(Thread, 20000);
    CloseHandle(Thread);
  }
  static DWORD WINAPI Run(LPVOID P) {
    auto* a = static_cast<TSentAnswer*>(P);
    HWND box = nullptr, yes = nullptr;
    for (int i = 0; i < 2000 && !box && !a->Returned; ++i) {
      box = ShownBoxWith("&Ja", &yes);
      if (!box) Sleep(10);
    }
    if (!box) return 0;
    // Sent to a box that is quiet: painted, and no mouse over it that a
    // click's release of the capture would move.
    SetCursorPos(0, 0);
    Sleep(500);
    a->WhenSending = GetTickCount64();
    if (a->Msg == BM_CLICK) SendMessageA(yes, BM_CLICK, 0, 0);
    else SendMessageA(box, a->Msg, 0, 0);
    const ULONGLONG nudge = a->WhenSending + 10000;
    while (!a->Returned && GetTickCount64() < nudge) Sleep(10);
    if (!a->Returned && IsWindow(box)) PostMessageA(box, WM_NULL, 0, 0);
    return 0;
  }
};

}  // namespace

TEST_CASE("a click or a close sent from another thread ends a box within 3 s") {
  struct Case {
    const char* Name;
    UINT Msg;
    int Result;
  } cases[] = {{"BM_CLICK to Ja", BM_CLICK, mrYes}, {"WM_CLOSE to the box", WM_CLOSE, mrCancel}};
  for (const Case& c : cases) {
    CAPTURE(std::string(c.Name));
    int result = mrNone;
    ULONGLONG returned = 0;
    {
      TSentAnswer answer(c.Msg);
      result = MessageDlg("Server wirklich beenden ?", mtConfirmation, mbYesNo);
      returned = GetTickCount64();
      answer.Returned = true;
      // Far below the 10 s after which a loop that missed the message is
      // woken by the posted one.
      REQUIRE(answer.WhenSending != 0);
      CHECK(returned - answer.WhenSending < 3000);
    }
    CHECK(result == c.Result);
  }
}

namespace {
struct TTestForm : TForm {
  int Closes = 0;  // OnClose calls
  explicit TTestForm(const char* Caption) {
    CreateArgs a;
    a.Caption = Caption;
    CreateForm(a);
    OnClose = [this](TObject*, TCloseAction&) { ++Closes; };
  }
};
}  // namespace

TEST_CASE("under a running modal form a close of the application or a disabled window ends nothing") {
  Application.Initialize();
  TTestForm main("Hauptfenster");
  TForm* oldMain = Application.MainForm;
  Application.MainForm = &main;
  main.Show();
  TTestForm hidden("verborgen");
  TTestForm modal("Dialog");
  bool stillModal = false, inFront = false;
  int mainCloses = -1, hiddenCloses = -1;
  ShowModalHook = [&](TForm* f) {
    if (f != &modal) return;
    // What taskkill sends: a close to every top-level window but the modal one.
    for (HWND w : {Application.Handle, main.Handle, hidden.Handle}) PostMessageA(w, WM_CLOSE, 0, 0);
    for (int i = 0; i < 20; ++i) {
      Application.ProcessMessages();
      Sleep(10);
    }
    stillModal = modal.Modal() && modal.ModalResult == mrNone && IsWindowVisible(modal.Handle);
    inFront = GetForegroundWindow() == modal.Handle;
    mainCloses = main.Closes;
    hiddenCloses = hidden.Closes;
    modal.ModalResult = mrOk;
  };
  int r = modal.ShowModal();
  ShowModalHook = nullptr;
  CHECK(r == mrOk);
  CHECK(stillModal);
  CHECK(inFront);
  CHECK(mainCloses == 0);
  CHECK(hiddenCloses == 0);
  CHECK_FALSE(Application.Terminated);
  // Without a modal form the application's close is the main form's again.
  SendMessageA(Application.Handle, WM_CLOSE, 0, 0);
  CHECK(main.Closes == 1);
  Application.Terminated = false;
  MSG m;
  while (PeekMessageA(&m, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
  }
  Application.MainForm = oldMain;
}

TEST_CASE("a close sent or posted to a hidden form that is not modal does nothing") {
  Application.Initialize();
  TTestForm form("verborgen");
  form.OnClose = [&form](TObject*, TCloseAction& Action) {
    ++form.Closes;
    Action = caNone;  // the close only counted
  };
  SendMessageA(form.Handle, WM_CLOSE, 0, 0);
  PostMessageA(form.Handle, WM_CLOSE, 0, 0);
  Application.ProcessMessages();
  CHECK(form.Closes == 0);
  // Shown, the same close reaches its handler.
  ShowWindow(form.Handle, SW_SHOWNOACTIVATE);
  SendMessageA(form.Handle, WM_CLOSE, 0, 0);
  CHECK(form.Closes == 1);
  ShowWindow(form.Handle, SW_HIDE);
}

// The request object and its thread: run queue, connection and request text.
#include <algorithm>

#include "client/HttpClientUnit.h"
#include "server/HttpCriticalUnit.h"

void (*CancelWokeThread)(THttpClientThread* Request) = nullptr;

namespace {
// Ends a wait of the request thread for data at once.
void WakeRequestThread(THttpClientThread* r) {
  if (r->CancelEvent != nullptr) SetEvent(r->CancelEvent);
  if (CancelWokeThread) CancelWokeThread(r);
}
}  // namespace

THttpClientThread::THttpClientThread() {
  CancelEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!DefaultProxy.empty()) SetProxy(DefaultProxy);
}

THttpClientThread::~THttpClientThread() {
  FreeWhenDone = false;
  Cancel(false, false);
  while (ThreadHandle.load() != nullptr) Sleep(100);
  if (CancelEvent != nullptr) CloseHandle(CancelEvent);
}

void THttpClientThread::Cancel(bool KeepOnDone, bool FreeWhenDone) {
  // OnDone goes before the thread is woken: the end that the cancel brings
  // about must not call it, least of all on an object being deleted.
  if (!KeepOnDone) {
    HttpLockHold hold;
    OnDone = nullptr;
  }
  uint8_t s = State.load();
  while ((s == ClientNew || s == ClientRunning) && !State.compare_exchange_weak(s, ClientCancelled)) {
  }
  WakeRequestThread(this);
  if (!FreeWhenDone) return;

  // The thread reads FreeWhenDone and clears ThreadHandle in one hold of
  // HttpLock: either it still runs and deletes the object as it ends, or it
  // has ended (or never ran) and this call deletes it. Exactly one does.
  // This hold is the last touch of the object.
  bool freeNow = false;
  {
    HttpLockHold hold;
    if (ThreadHandle.load() != nullptr) this->FreeWhenDone = true;
    else freeNow = true;
  }
  if (freeNow) delete this;
}

void THttpClientThread::SetProxy(const std::string& HostAndPort) {
  std::string path;
  SplitURL(HostAndPort, ProxyHost, ProxyPort, path);
}

void THttpClientThread::MarkRunning() {
  uint8_t s = ClientNew;
  State.compare_exchange_strong(s, ClientRunning);
}

void THttpClientThread::MarkStart() {
  StartTime = NowDateTime();
  StartTick = ClientTickMs();
}

bool THttpClientThread::Start() {
  // A thread that has not set the state yet still counts as started.
  if (!WinsockReady || !ClientEnabled || State.load() != ClientNew || ThreadHandle.load() != nullptr)
    return false;
  MarkStart();
  DWORD id;
  HANDLE h = CreateThread(nullptr, 0, ClientThreadProc, this, CREATE_SUSPENDED, &id);
  if (h == nullptr) return false;
  ThreadHandle = h;
  ResumeThread(h);
  return true;
}

//--- The run list
namespace {
// A scoped hold of the run list's lock, released also by an exception.
struct ListLockHold {
  explicit ListLockHold(TRequestList* List) : List(List) { EnterCriticalSection(&List->Lock); }
  ~ListLockHold() { LeaveCriticalSection(&List->Lock); }
  ListLockHold(const ListLockHold&) = delete;
  ListLockHold& operator=(const ListLockHold&) = delete;
  TRequestList* List;
};

bool InRunningList(TRequestList* List, THttpClientThread* Request) {
  return std::find(List->Items.begin(), List->Items.end(), Request) != List->Items.end();
}

void AddToRunningList(THttpClientThread* Request) {
  TRequestList* list = RunningList;
  if (list == nullptr) return;
  ListLockHold hold(list);
  if (!InRunningList(list, Request)) list->Items.push_back(Request);
}

void RemoveFromRunningList(THttpClientThread* Request) {
  TRequestList* list = RunningList;
  if (list == nullptr) return;
  ListLockHold hold(list);
  auto& items = list->Items;
  items.erase(std::remove(items.begin(), items.end(), Request), items.end());
}

// Waits for a place among the running requests and takes it. False when the
// request was cancelled or failed while it waited. Pauses counts the 50 ms waits.
bool WaitForPlace(THttpClientThread* Request, int& Pauses) {
  while (TRequestList* list = RunningList) {
    // A cancel that came during the pause must not take a free place.
    uint8_t s = Request->State.load();
    if (s == ClientCancelled || s == ClientFailed) return false;
    {
      // The test for a place and the entry are one step under the lock.
      ListLockHold hold(list);
      if (static_cast<int32_t>(list->Items.size()) < MaxRunningRequests) {
        list->Items.push_back(Request);
        return true;
      }
    }
    s = Request->State.load();
    if (s == ClientCancelled || s == ClientFailed) return false;
    Sleep(50);
    if (++Pauses >= 6001) return true;  // about 300 s: run without a place
  }
  return true;
}

void RunQueued(THttpClientThread* r) {
  int pauses = 0;
  bool run = r->NoQueue || WaitForPlace(r, pauses);
  if (!run) return;
  // The total time-out counts from the end of a long wait.
  if (pauses > 60) r->MarkStart();
  if (!ClientEnabled) {
    r->State = ClientFailed;
    RemoveFromRunningList(r);
  } else {
    AddToRunningList(r);
    RunRequest(r);
    RemoveFromRunningList(r);
  }
}
}  // namespace

DWORD WINAPI ClientThreadProc(LPVOID Param) {
  THttpClientThread* r = static_cast<THttpClientThread*>(Param);
  r->MarkRunning();

  // An exception (no memory, a throwing hook) fails this request only;
  // HttpLock and the list lock are held by scope and so released.
  try {
    RunQueued(r);
  } catch (...) {
    SOCKET s = r->Socket;
    if (s != 0 && s != INVALID_SOCKET) closesocket(s);
    r->Socket = INVALID_SOCKET;
    r->State = ClientFailed;
    RemoveFromRunningList(r);
  }

  bool freeIt;
  {
    HttpLockHold hold;
    try {
      TClientHook done = r->OnDone;
      if (done != nullptr) done(r);
    } catch (...) {
    }
    // In the same hold as Cancel's hand-over. Once ThreadHandle is 0 the
    // creator may delete the object at once.
    freeIt = r->FreeWhenDone;
    CloseHandle(r->ThreadHandle.load());
    r->ThreadHandle = nullptr;
  }
  if (freeIt) delete r;
  return 0;
}

void RunRequest(THttpClientThread* r) {
  r->MarkRunning();
  if (r->Host.empty()) {
    r->Path.clear();
    SplitURL(r->URL, r->Host, r->Port, r->Path);
  }
  if (r->Path.empty()) r->Path = "/";
  // Cancelled before it ran: no connection, and the state stays cancelled.
  if (r->IsCancelled()) return;

  bool proxy = !r->ProxyHost.empty() && r->ProxyPort > 0;
  r->Socket = proxy ? ConnectTo(r->ProxyHost, r->ProxyPort) : ConnectTo(r->Host, r->Port);
  if (r->Socket == INVALID_SOCKET || r->IsCancelled()) {
    // A cancel during the connect: nothing is sent, nothing is waited for.
    CloseGracefully(r->Socket);
    r->State = ClientFailed;
    return;
  }
  SOCKET s = r->Socket;

  if (r->Request.empty()) {
    if (!proxy) {
      r->Request = BuildGetRequest(r->Host, r->Path, "*", "*", "en");
    } else {
      std::string target = "http://" + r->Host;
      if (r->Port != 80) target += ":" + std::to_string(r->Port);
      r->Request = BuildGetRequest("", target + r->Path, "*", "*", "en");
    }
  }
  EnsureBlankLine(r->Request);

  // Send results are not examined: a failed send shows as a time-out or an early close.
  send(s, r->Request.data(), static_cast<int>(r->Request.size()), 0);
  if (!r->ExtraData.empty()) {
    send(s, "\r\n", 2, 0);
    send(s, r->ExtraData.data(), static_cast<int>(r->ExtraData.size()), 0);
    send(s, "\r\n", 2, 0);
  }

  bool ok = ReceiveResponse(r);
  CloseGracefully(r->Socket);
  r->State = ok ? ClientDone : ClientFailed;
}

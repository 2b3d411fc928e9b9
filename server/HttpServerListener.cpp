// Listener and connection lifecycle: the listening socket, the accept thread,
// one Win32 thread per connection, and the stop sequence.
#include "server/HttpCriticalUnit.h"
#include "server/HttpServerUnit.h"

#include <algorithm>
#include <unordered_map>

namespace {
// Request bytes a connection holds at most unless a hook says otherwise, so
// that a peer cannot grow the request buffer until memory runs out.
const int32_t DefaultMaxBytes = 4 * 1024 * 1024;

// Most connections held at once. Under Wine each costs about 1 MB and
// about five descriptors in the process and five in the Wine server, so
// 1000 take about 1 GB and 5000 of each, within the limit of descriptors
// that Wine raises itself to on a desktop. Where fewer fit, the first
// shortage lowers the bound (see NoteShortage).
const int32_t DefaultConnectionLimit = 1000;

// The bound that the last shortage set: three quarters of the connections
// held when it came, so that the window and the files being
// served keep descriptors to spare; never below this.
const int32_t LeastShortageBound = 8;

// Connection threads reserve little stack, so that many idle ones cost little.
const SIZE_T ConnectionStackSize = 64 * 1024;

// Longest wait of the closing drain for a peer that never closes.
const DWORD DrainLimitMs = 30000;

// The system's send buffer of a connection: a client that stops reading
// holds no more of the machine's memory, and its idle time counts from
// about what it really took.
const int SendBufferBytes = 32 * 1024;

std::atomic<int64_t> ThreadsStarted{0};

// Pauses of the accept thread after a shortage of buffers or handles, so
// that it can ease before the next try: doubled from the first to the last.
const DWORD FirstAcceptPauseMs = 10;
const DWORD LastAcceptPauseMs = 1000;

// Longest wait of the accept thread for a connection to end while the
// connections are at their bound, so that one of another run is seen too.
const DWORD BoundLookMs = 250;

// Most connections held past the bound while those that gave their place
// are still ending.
const int32_t MostEnding = 64;

// Whether the listening socket is still there and listening. A call that
// fails for any other reason than a socket that is gone says yes: under
// Wine a shortage of descriptors fails it too.
bool StillListening(SOCKET Listening) {
  int listening = 0;
  int len = sizeof listening;
  if (getsockopt(Listening, SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<char*>(&listening),
                 &len) != 0) {
    int error = WSAGetLastError();
    return error != WSAENOTSOCK && error != WSANOTINITIALISED;
  }
  return listening != 0;
}

// Serving ends as after a stop, and the program hears why.
void EndServing(HttpServerType* Server, int Error) {
  if (!Server->Running.exchange(false)) return;  // a stop came first
  HttpLockHold hold;
  if (TServerEndedHook hook = Server->OnEnded) hook(Server, Error);
}

// Thrown by the constructor when the connection's thread cannot be made.
struct ConnectionNotStarted {};

// A scoped hold of a connection list's lock, released also by an exception.
struct ListLockHold {
  explicit ListLockHold(TConnectionList& List) : List(List) { EnterCriticalSection(&List.Lock); }
  ~ListLockHold() { LeaveCriticalSection(&List.Lock); }
  ListLockHold(const ListLockHold&) = delete;
  ListLockHold& operator=(const ListLockHold&) = delete;
  TConnectionList& List;
};

size_t ConnectionCount(HttpServerType* Server) {
  std::shared_ptr<TConnectionList> list = Server->Connections;
  if (!list) return 0;
  ListLockHold hold(*list);
  return list->Items.size();
}
}  // namespace

SOCKET(WSAAPI* AcceptSocket)(SOCKET, sockaddr*, int*) = accept;
void (*ConnectionLeft)() = nullptr;

//--- The bound

TConnectionBound ConnectionBound(DefaultConnectionLimit);

int32_t LiveConnections() { return ConnectionBound.Live(); }

int64_t ConnectionThreadsStarted() { return ThreadsStarted; }

int32_t TConnectionBound::Bound(ULONGLONG At) const {
  // A shortage that came from elsewhere (another program, a passing lack of
  // memory) must not shrink the run for good: once it has not been met for a
  // while, the full bound is tried again, and a shortage still there lowers
  // it anew.
  int32_t bound = Limit;
  if (At - LastShortage < ShortageHoldMs) bound = std::min(bound, ShortageBound.load());
  return bound;
}

void TConnectionBound::NoteShortage() {
  const ULONGLONG now = GetTickCount64();
  int32_t fit = std::max(LeastShortageBound, LiveCount * 3 / 4);
  // A shortage after the hold starts from the full bound again.
  if (now - LastShortage >= ShortageHoldMs) ShortageBound = INT32_MAX;
  LastShortage = now;
  int32_t was = ShortageBound;
  while (fit < was && !ShortageBound.compare_exchange_weak(was, fit)) {
  }
}

TAcceptError TConnectionBound::Classify(int Error, SOCKET Listening) {
  switch (Error) {
    // About this one connection only: it was reset or gone before it was
    // taken (Wine fails the accept of a reset connection with WSAENOTCONN).
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENOTCONN:
    case WSAENETRESET:
    case WSAETIMEDOUT:
    case WSAEINTR:
      return AcceptAgain;
    // A shortage of buffers or descriptors; Wine reports one of
    // descriptors as WSAEINVAL.
    case WSAENOBUFS:
    case WSAEMFILE:
    case WSAEINVAL:
      if (!StillListening(Listening)) return AcceptNever;
      NoteShortage();
      return AcceptLater;
    // Anything else may be a shortage too; only a listening socket that is
    // really gone ends serving.
    default:
      return StillListening(Listening) ? AcceptLater : AcceptNever;
  }
}

//--- Start

SOCKET CreateListenSocket(uint16_t Port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return INVALID_SOCKET;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(Port);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, SOMAXCONN) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

bool OpenHttpServer(HttpServerType* Server, uint16_t Port, TConnectionHook OnHeader,
                    TConnectionHook OnBody, TConnectionHook OnRequest) {
  if (!Server) return false;
  if (Server->Running) return true;
  // A run that an accept error ended is completed first.
  if (Server->AcceptThread) StopHttpServer(Server);
  WSADATA data;
  if (WSAStartup(MAKEWORD(1, 1), &data) != 0) return false;
  Server->Port = Port;
  ConnectionBound.Renew();
  Server->ListenSocket = CreateListenSocket(Port);
  if (Server->ListenSocket == INVALID_SOCKET) {
    WSACleanup();
    return false;
  }
  Server->Running = true;
  {
    // Connections of an earlier run may still read these inside HttpLock.
    HttpLockHold hold;
    Server->OnHeader = OnHeader;
    Server->OnBody = OnBody;
    Server->OnRequest = OnRequest;

    if (Server->ServerName.find('/', 1) == std::string::npos) Server->ServerName.clear();
    if (Server->IndexFile.empty()) Server->IndexFile = "index.html";
    std::string mime;
    for (char c : Server->MimeTypes) {
      if (static_cast<unsigned char>(c) <= 32) continue;
      mime += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
    Server->MimeTypes = mime;
  }

  // A new list each start; connections of an earlier run keep the old one.
  Server->Connections = std::make_shared<TConnectionList>();
  Server->AcceptThread = CreateThread(nullptr, 0, AcceptThreadProc, Server, 0, nullptr);
  if (!Server->AcceptThread) {
    // Without its accept thread the server would claim to run and serve nothing.
    Server->Running = false;
    closesocket(Server->ListenSocket);
    Server->ListenSocket = INVALID_SOCKET;
    Server->Connections.reset();
    WSACleanup();
    return false;
  }
  return true;
}

bool StartHttpServer(HttpServerType* Server, uint16_t Port, bool Retry, TConnectionHook OnHeader,
                     TConnectionHook OnBody, TConnectionHook OnRequest) {
  if (Port == 0) Port = 500;
  if (OpenHttpServer(Server, Port, OnHeader, OnBody, OnRequest)) return true;
  if (!Retry) return false;
  uint16_t step = 1;
  for (int attempt = 1; attempt < 6; attempt++) {
    uint16_t next = static_cast<uint16_t>(Port + step);
    step = static_cast<uint16_t>(step * 2 + 1);
    // A sum that wraps to 0 would listen on a port chosen by the system.
    if (next == 0) continue;
    if (OpenHttpServer(Server, next, OnHeader, OnBody, OnRequest)) return true;
  }
  return false;
}

//--- Accepting

SOCKET AcceptConnection(SOCKET ListenSocket, uint32_t& PeerAddress) {
  sockaddr_in a{};
  int len = sizeof a;  // 16 bytes: an IPv4 socket address
  SOCKET s = AcceptSocket(ListenSocket, reinterpret_cast<sockaddr*>(&a), &len);
  PeerAddress = a.sin_addr.s_addr;
  return s;
}

enum TShed { ShedNone, ShedDone, ShedRefuse };

// Whether the socket s holds the blank line that ends a request header,
// unread; looks only at what is there, without waiting.
bool WholeHeaderWaiting(SOCKET s) {
  u_long waiting = 0;
  if (ioctlsocket(s, FIONREAD, &waiting) != 0 || waiting < 4) return false;
  char buf[4100];
  int n = recv(s, buf, static_cast<int>(std::min<u_long>(waiting, sizeof buf)), MSG_PEEK);
  return n >= 4 && std::search(buf, buf + n, "\r\n\r\n", "\r\n\r\n" + 4) != buf + n;
}

// Makes room for the new connection s from Peer at the bound: the
// connection of the lowest rank, of the peer address that holds the most,
// that waits longest, is asked to give its place. When that address is
// Peer's own, the new connection takes the place only with a whole request
// header already sent (or of one whose reply is out); else it is refused.
// One decision, under the lock of the phase changes.
TShed ShedFor(TConnectionList& List, uint32_t Peer, SOCKET s) {
  const ULONGLONG now = GetTickCount64();
  ListLockHold hold(List);
  std::unordered_map<uint32_t, int32_t> held;
  held.reserve(List.Items.size() + 1);
  for (THttpServerThread* c : List.Items)
    if (!c->Abort && !c->GiveWay) held[c->PeerAddress]++;
  held[Peer]++;
  struct Candidate {
    TShedRank Rank;
    int32_t Held;
    ULONGLONG Since;
    THttpServerThread* Conn;
  };
  std::vector<Candidate> candidates;
  for (THttpServerThread* c : List.Items) {
    ULONGLONG since = 0;
    TShedRank rank = ShedRank(c, now, since);
    if (rank != RankNever) candidates.push_back({rank, held[c->PeerAddress], since, c});
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.Rank != b.Rank) return a.Rank < b.Rank;
    if (a.Held != b.Held) return a.Held > b.Held;
    return a.Since < b.Since;
  });
  for (const Candidate& v : candidates) {
    // A request that is whole in its socket is about to be answered; it is
    // looked at only when it would be chosen.
    if (v.Rank == RankWaiting && WholeHeaderWaiting(v.Conn->Socket)) continue;
    if (v.Conn->PeerAddress == Peer && v.Rank != RankDraining && !WholeHeaderWaiting(s))
      return ShedRefuse;
    v.Conn->GiveWay = true;
    if (v.Conn->DataEvent != WSA_INVALID_EVENT) WSASetEvent(v.Conn->DataEvent);
    return ShedDone;
  }
  return ShedNone;
}

// Waits a while for a connection of the process to end, or for the stop.
void WaitForFreed(TConnectionList* List) {
  HANDLE objects[2];
  DWORD n = 0;
  if (List->Freed) objects[n++] = List->Freed;
  if (List->Ending) objects[n++] = List->Ending;
  if (n == 0) Sleep(BoundLookMs);
  else WaitForMultipleObjects(n, objects, FALSE, BoundLookMs);
}

// Whether the peer of the new connection s has already closed or reset it;
// looks without waiting. Such a connection has nothing to answer.
bool EndedAlready(SOCKET s) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  timeval none{0, 0};
  if (select(0, &readable, nullptr, nullptr, &none) != 1) return false;
  char c;
  int n = recv(s, &c, 1, MSG_PEEK);
  return n == 0 || (n < 0 && WSAGetLastError() != WSAEWOULDBLOCK);
}

// Finds a place for the connection s just taken from Peer: below the bound,
// or the place of one that gives it. Those that gave theirs are still
// ending meanwhile: a few more are held, not without end. False when it is
// to be closed: it is refused, or the server stops. While nothing can give
// its place it waits, and the connections behind it wait in the listen queue.
bool PlaceFor(HttpServerType* Server, TConnectionList* List, uint32_t Peer, SOCKET s) {
  for (;;) {
    if (!Server->Running) return false;
    const int32_t bound = ConnectionBound.Bound();
    const int32_t live = ConnectionBound.Live();
    if (live < bound) return true;
    if (live < bound + MostEnding) {
      switch (ShedFor(*List, Peer, s)) {
        case ShedDone: return true;
        case ShedRefuse: return false;
        case ShedNone: break;
      }
    }
    WaitForFreed(List);
  }
}

DWORD WINAPI AcceptThreadProc(LPVOID Param) {
  HttpServerType* Server = static_cast<HttpServerType*>(Param);
  // The list of this run; the stop replaces it only after this thread ended.
  std::shared_ptr<TConnectionList> list = Server->Connections;
  DWORD pause = 0;
  while (Server->Running) {
    uint32_t peer = 0;
    SOCKET s = AcceptConnection(Server->ListenSocket, peer);
    if (s == INVALID_SOCKET) {
      const int error = WSAGetLastError();
      // The stop takes the listening socket away, then clears Running.
      if (!Server->Running || Server->ListenSocket == INVALID_SOCKET) break;
      switch (ConnectionBound.Classify(error, Server->ListenSocket)) {
        case AcceptAgain:
          continue;
        case AcceptLater:
          pause = pause ? std::min(pause * 2, LastAcceptPauseMs) : FirstAcceptPauseMs;
          Sleep(pause);
          continue;
        case AcceptNever:
          EndServing(Server, error);
          return 0;
      }
    }
    pause = 0;
    if (s == 0) {
      Sleep(25);
      continue;
    }
    // Closed without a thread: ended by its peer before it was taken, or
    // refused, since it would only take the place of its own address's.
    if (EndedAlready(s) || !PlaceFor(Server, list.get(), peer, s)) {
      closesocket(s);
      continue;
    }
    // Once constructed, the connection belongs to its own thread, which may
    // already have freed it: it is not looked at here again.
    try {
      new THttpServerThread(Server, peer, s);
    } catch (...) {
      // No thread or no memory: nothing stays registered; end the socket.
      closesocket(s);
      ConnectionBound.NoteShortage();
    }
  }
  return 0;
}

//--- One connection

THttpServerThread::THttpServerThread(HttpServerType* AServer, uint32_t APeerAddress,
                                     SOCKET ASocket)
    : Server(AServer), Socket(ASocket), PeerAddress(APeerAddress) {
  MaxBytes = DefaultMaxBytes;
  GetSystemTime(&StartTime);
  DataEvent = WSACreateEvent();
  List = Server->Connections;
  {
    ListLockHold hold(*List);
    List->Items.push_back(this);
  }
  ConnectionBound.Enter();
  // Suspended, so that the thread cannot finish before ThreadHandle is stored.
  HANDLE h = CreateThread(nullptr, ConnectionStackSize, ConnectionThreadProc, this,
                          CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (!h) {
    Unregister();
    if (DataEvent != WSA_INVALID_EVENT) WSACloseEvent(DataEvent);
    ConnectionBound.Leave();
    throw ConnectionNotStarted();
  }
  ThreadsStarted++;
  ThreadHandle = h;
  ResumeThread(h);
}

void THttpServerThread::Unregister() {
  ListLockHold hold(*List);
  auto it = std::find(List->Items.begin(), List->Items.end(), this);
  if (it != List->Items.end()) List->Items.erase(it);
  // The thread goes on to its end; its handle stays with the list until
  // it has, or the list's end closes it.
  auto& leaving = List->Leaving;
  leaving.erase(std::remove_if(leaving.begin(), leaving.end(),
                               [](HANDLE h) {
                                 if (WaitForSingleObject(h, 0) != WAIT_OBJECT_0) return false;
                                 CloseHandle(h);
                                 return true;
                               }),
                leaving.end());
  if (ThreadHandle) {
    try {
      leaving.push_back(ThreadHandle);
    } catch (...) {
      CloseHandle(ThreadHandle);
    }
    ThreadHandle = nullptr;
  }
}

// Gone from the count that the accept thread waits on: it may take the next.
static void ConnectionGone(const std::shared_ptr<TConnectionList>& List) {
  ConnectionBound.Leave();
  if (List->Freed) SetEvent(List->Freed);
}

THttpServerThread::~THttpServerThread() {
  Unregister();
  // A hook may have opened a file that no send consumed.
  if (FileHandle != INVALID_HANDLE_VALUE) CloseHandle(FileHandle);
  if (DataEvent != WSA_INVALID_EVENT) WSACloseEvent(DataEvent);
  ConnectionGone(List);
}

DWORD WINAPI ConnectionThreadProc(LPVOID Param) {
  THttpServerThread* Conn = static_cast<THttpServerThread*>(Param);
  // An exception (no memory, a throwing hook) ends this connection only;
  // HttpLock is held by scope and so released on the way out.
  try {
    if (ReceiveRequest(Conn)) {
      EnterPhase(Conn, PhaseReplying);
      int bytes = SendBufferBytes;
      setsockopt(Conn->Socket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes),
                 sizeof bytes);
      Respond(Conn);
    }
  } catch (...) {
    Conn->Abort = true;
  }
  DrainAndClose(Conn);
  if (Conn->OnProgress) {
    // The log waits for this report to let go of the connection.
    Conn->Progress = 101;
    try {
      HttpLockHold hold;
      if (TConnectionHook hook = Conn->OnProgress) hook(Conn);
    } catch (...) {
    }
  }
  EnterPhase(Conn, PhaseEnded);
  delete Conn;
  if (ConnectionLeft) ConnectionLeft();
  return 0;
}

void EnterPhase(THttpServerThread* Conn, TConnectionPhase Next) {
  ListLockHold hold(*Conn->List);
  TConnectionLife& l = Conn->Life;
  const ULONGLONG now = GetTickCount64();
  l.Since = now;
  l.LastActive = now;
  l.Now = Next;
  // A request that became whole keeps its place, even when it was asked to
  // give it while it waited.
  if (Next == PhaseReplying) {
    Conn->GiveWay = false;
    Conn->GiveWayLook = 0;
    Conn->GiveWayRefused = false;
  }
}

bool ToEnd(const THttpServerThread* Conn) { return Conn->Abort || Conn->GiveWay; }

TWaitLimit WaitLimit(const THttpServerThread* Conn, ULONGLONG Now) {
  const TConnectionLife& l = Conn->Life;
  TWaitLimit limit{INFINITE, EndsNever};
  // A time-out means more than its time: due just past it.
  auto bound = [&](ULONGLONG From, ULONGLONG Ms, TWaitEnd End) {
    const ULONGLONG due = From + Ms + 1;
    const ULONGLONG left = std::min<ULONGLONG>(due > Now ? due - Now : 0, INFINITE - 1);
    if (limit.End == EndsNever || left < limit.Ms) limit = {static_cast<DWORD>(left), End};
  };
  if (Conn->Abort) return {0, EndsNow};
  switch (l.Phase()) {
    case PhaseReceiving:  // the whole request from the accept, the idle time from the last byte
      if (Conn->TotalTimeout > 0)
        bound(l.PhaseSince(), static_cast<ULONGLONG>(Conn->TotalTimeout) * 1000, EndsTotal);
      if (Conn->IdleTimeout > 0)
        bound(l.ActiveSince(), static_cast<ULONGLONG>(Conn->IdleTimeout) * 1000, EndsIdle);
      break;
    case PhaseReplying:  // from the last byte that went out
      if (Conn->IdleTimeout > 0)
        bound(l.ActiveSince(), static_cast<ULONGLONG>(Conn->IdleTimeout) * 1000, EndsIdle);
      break;
    case PhaseDraining:
      bound(l.PhaseSince(), DrainLimitMs, EndsDrain);
      break;
    case PhaseCut:
    case PhaseEnded:
      return {0, EndsNow};
  }
  return limit;
}

TShedRank ShedRank(const THttpServerThread* Conn, ULONGLONG Now, ULONGLONG& Since) {
  if (Conn->Abort || Conn->GiveWay) return RankNever;  // ending already
  const TConnectionLife& l = Conn->Life;
  switch (l.Phase()) {
    case PhaseDraining:
      Since = l.PhaseSince();
      return RankDraining;
    case PhaseReceiving:  // counted from its accept: trickled bytes are no progress
      Since = l.PhaseSince();
      return RankWaiting;
    case PhaseReplying:
      // Only a send that waits for its socket stalls; a reply that waits in
      // its hook (for a verification) has sent nothing for another reason.
      if (l.SendWaitSince() == 0 || l.Quiet(Now) < StalledShedMs) return RankNever;
      Since = l.ActiveSince();
      return RankStalled;
    default:
      return RankNever;
  }
}

void DrainAndClose(THttpServerThread* Conn) {
  const bool cut = ToEnd(Conn);
  EnterPhase(Conn, cut ? PhaseCut : PhaseDraining);
  SOCKET s = Conn->Socket;
  // A reply that was cut (a stall, the stop, an abort) may leave bytes that
  // a peer which stopped reading never takes: the connection is reset, so
  // that it ends for the peer too and its buffers are let go at once.
  if (cut && Conn->BytesSent > 0) {
    linger reset{1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
    closesocket(s);
    return;
  }
  shutdown(s, SD_SEND);
  // A reply that needed a second pass, and a socket left blocking, wait for
  // the peer's close; the others read what is there and close.
  const TSocketMode was = Conn->Mode;
  if (was == SocketSpoilt) {
    closesocket(s);
    return;
  }
  const bool waits = was == SocketSending || was == SocketBlocking;
  // The wait is on the socket's read events, so that the stop ends it; a
  // socket whose events cannot be selected pauses between receives, and
  // one that stays blocking has each receive bounded by a time-out.
  if (waits && !ChangeSocketMode(Conn, SocketWatched)) ChangeSocketMode(Conn, SocketPolled);
  const bool timed = Conn->Mode == SocketBlocking;
  if (cut && timed) {  // its receive could only wait
    closesocket(s);
    return;
  }
  char buf[1024];
  for (;;) {
    // A cut connection reads only what is there.
    const DWORD left = WaitLimit(Conn, GetTickCount64()).Ms;
    if (left == 0 && !cut) break;
    if (timed &&
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&left), sizeof left) != 0)
      break;
    int n = recv(s, buf, sizeof buf, 0);
    if (n > 0) continue;
    if (n == 0 || !waits || timed || cut || WSAGetLastError() != WSAEWOULDBLOCK) break;
    if (ToEnd(Conn) || !WaitForSocket(Conn, left)) break;
  }
  closesocket(s);
}

//--- Stop

bool WaitForConnections(HttpServerType* Server, int32_t Seconds) {
  for (int32_t i = 0; i < Seconds * 10 + 1; i++) {
    if (i > 0) Sleep(100);
    if (ConnectionCount(Server) == 0) return true;
  }
  return false;
}

void AbortConnections(HttpServerType* Server) {
  std::shared_ptr<TConnectionList> list = Server->Connections;
  if (!list) return;
  ListLockHold hold(*list);
  // Each connection is woken through its own event, so that connections
  // accepted later are not touched.
  for (THttpServerThread* c : list->Items) {
    c->Abort = true;
    if (c->DataEvent != WSA_INVALID_EVENT) WSASetEvent(c->DataEvent);
  }
}

// Waits until the threads of the connections that have left the list of
// Server have ended. They hold no socket and call no hook any more, so the
// wait is short.
static void WaitForLeaving(HttpServerType* Server) {
  std::shared_ptr<TConnectionList> list = Server->Connections;
  if (!list) return;
  std::vector<HANDLE> leaving;
  {
    ListLockHold hold(*list);
    leaving.swap(list->Leaving);
  }
  for (HANDLE h : leaving) {
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
  }
}

void CloseConnections(HttpServerType* Server) {
  if (!WaitForConnections(Server, 3)) {
    AbortConnections(Server);
    WaitForConnections(Server, 3);
  }
  WaitForLeaving(Server);
}

void StopHttpServer(HttpServerType* Server) {
  // Also a run that an accept error ended: its accept thread has ended, the
  // rest of the stop is still to be done.
  if (!Server || (!Server->Running && !Server->AcceptThread)) return;
  // Closing the listening socket makes the waiting accept fail, so the
  // accept thread ends by itself. It comes before anything that ends the
  // connections: under Wine every call waits in the one Wine server's
  // queue, behind the calls of all the connections that end at once.
  SOCKET listening = Server->ListenSocket;
  Server->ListenSocket = INVALID_SOCKET;
  closesocket(listening);
  Server->Running = false;
  // Wakes every connection that waits for its peer.
  std::shared_ptr<TConnectionList> list = Server->Connections;
  if (list && list->Ending) SetEvent(list->Ending);
  if (Server->AcceptThread) {
    // An accept thread that waits for room at the bound looks for the stop
    // now and then.
    WaitForSingleObject(Server->AcceptThread, INFINITE);
    CloseHandle(Server->AcceptThread);
    Server->AcceptThread = nullptr;
  }
  CloseConnections(Server);
  WSACleanup();
  // Connections still running hold their own reference to the list.
  Server->Connections.reset();
}

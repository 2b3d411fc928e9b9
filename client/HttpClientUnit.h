// One-shot HTTP/1.0 GET requests, each on a thread of its own, behind a run
// queue of at most MaxRunningRequests. The answer is not interpreted: header
// and body are handed over as received, and it ends when the server closes.
#pragma once
#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class THttpClientThread;

// A plain procedure; always called on the request thread with HttpLock held.
typedef void (*TClientHook)(THttpClientThread* Request);

// Request states.
enum : uint8_t {
  ClientNew = 0, ClientRunning = 1, ClientCancelled = 2, ClientFailed = 3, ClientDone = 4
};

//--- One outbound request
// Calling order: create; set URL (or Host, Port, Path) and the limits; Start;
// poll IsDone; read State, Header, Body; delete. The fields belong to the
// request thread from Start until IsDone; only Cancel may be called between.
class THttpClientThread {
 public:
  THttpClientThread();
  // Cancels a running request and waits until its thread has ended.
  virtual ~THttpClientThread();

  // KeepOnDone False drops OnDone; FreeWhenDone True hands the object over:
  // its thread deletes it as it ends, or this call does when no thread runs
  // (the creator must not touch it after). A new or running request becomes
  // ClientCancelled and no longer connects.
  void Cancel(bool KeepOnDone, bool FreeWhenDone);
  // "host:port"; without a port, ProxyPort keeps its value.
  void SetProxy(const std::string& HostAndPort);
  // False, with no thread, unless the client is ready and the request is new.
  bool Start();
  // True when never started or its thread has ended.
  bool IsDone() const { return ThreadHandle.load() == nullptr; }

  int32_t Tag = 0;                  // the creator's; never read here
  std::string Name;                 // the creator's; never read here
  std::string URL;                  // [scheme://]host[:port][/path?query]; read when Host is empty
  std::string Host;
  uint16_t Port = 80;
  std::string Path;                 // "/" when still empty at run time
  std::string ExtraData;            // sent after the request text
  std::string ProxyHost;            // empty: direct
  uint16_t ProxyPort = 80;          // 0: direct
  std::string Request;              // built when empty
  int32_t IdleTimeout = 20;         // seconds without data; 0 or less: none
  int32_t TotalTimeout = 0;         // seconds since StartTime; 0 or less: none
  int32_t MaxBytes = 0;             // 0 or less: no limit
  std::string FileName;             // receives the body; empty keeps it in Body
  TClientHook OnHeader = nullptr;
  TClientHook OnBodyStart = nullptr;
  TClientHook OnDone = nullptr;
  double StartTime = 0;             // TDateTime (days); renewed after a long queue wait
  uint64_t StartTick = 0;           // ClientTickMs at StartTime; the time-outs count from it
  std::string Header;               // status and header lines, without the blank line
  std::string Body;
  std::atomic<uint8_t> State{ClientNew};
  bool NoQueue = false;             // run at once, outside the run queue
  std::atomic<bool> FreeWhenDone{false};
  int32_t Received = 0;             // header and body bytes
  int32_t Written = 0;              // body bytes written to FileName
  SOCKET Socket = 0;                // INVALID_SOCKET once closed
  std::atomic<HANDLE> ThreadHandle{nullptr};
  // Set by Cancel, so that a wait for data ends at once.
  HANDLE CancelEvent = nullptr;

  // Turns a new request into a running one; never undoes a cancel.
  void MarkRunning();
  bool IsCancelled() const { return State.load() == ClientCancelled; }
  // Sets StartTime and StartTick to now.
  void MarkStart();
};

//--- The run list: the requests whose connection is being run
struct TRequestList {
  CRITICAL_SECTION Lock;
  std::vector<THttpClientThread*> Items;
  TRequestList() { InitializeCriticalSection(&Lock); }
  ~TRequestList() { DeleteCriticalSection(&Lock); }
  TRequestList(const TRequestList&) = delete;
  TRequestList& operator=(const TRequestList&) = delete;
};

//--- Unit globals
extern std::atomic<bool> ClientEnabled;   // WinsockReady at start-up; cleared by CancelAllRequests
extern TRequestList* RunningList;         // lives from unit start-up to clean-up
extern int32_t MaxRunningRequests;        // 7
extern std::string DefaultProxy;          // "host:port" applied to every new request
extern bool WinsockReady;

//--- Unit operations
// Network byte order; a dotted quad is parsed without a look-up; 0 on failure.
int32_t ResolveHost(const std::string& Host);
void CheckInternetConnection(const std::string& URL, bool Force);
// Disables the client and cancels every running request, keeping its OnDone.
void CancelAllRequests();
void StartWinsock();
void StopWinsock();

//--- Steps of the request thread (HttpClientThread.cpp, HttpClientReceive.cpp)
DWORD WINAPI ClientThreadProc(LPVOID Request);
void RunRequest(THttpClientThread* Request);
// True when the answer was received up to the server's close.
bool ReceiveResponse(THttpClientThread* Request);
// Shuts down the sending side, discards a little of what is already waiting
// (never waits), closes, and sets Socket to INVALID_SOCKET.
void CloseGracefully(SOCKET& Socket);
// The socket, or INVALID_SOCKET when there is no connection; a host that
// does not resolve is not connected to.
SOCKET ConnectTo(const std::string& Host, uint16_t Port);

//--- Request texts (HttpClientText.cpp)
// Port is in and out: text after ":" that is no number keeps the old port.
void SplitURL(const std::string& URL, std::string& Host, uint16_t& Port, std::string& Path);
std::string BuildGetRequest(const std::string& Host, const std::string& Path,
                            const std::string& Accept, const std::string& UserAgent,
                            const std::string& Lang);
// Makes Text end with an empty line.
void EnsureBlankLine(std::string& Text);

// The current local date and time as a TDateTime (days since 1899-12-30).
double NowDateTime();
// Milliseconds of a clock that does not jump when the wall clock is set; the
// time-outs follow it. GetTickCount64; tests drive a clock of their own.
extern uint64_t (*ClientTickMs)();
// Called by Cancel as soon as it has woken the request thread; none outside
// tests, which hold the cancel there to let the woken thread run on.
extern void (*CancelWokeThread)(THttpClientThread* Request);

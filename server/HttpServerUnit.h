// The HTTP/1.0 server engine: listener, connections, request reception,
// replies, request resolution, protection, listings and text helpers.
// It knows no windows; the program reaches in only through the hooks.
#pragma once
#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class THttpServerThread;
struct HttpServerType;

// A plain procedure pointer; nil means no hook. Always called on the
// connection's own thread with HttpLock held.
typedef void (*TConnectionHook)(THttpServerThread* Conn);

// Called on the accept thread with HttpLock held when an accept error that
// cannot heal has ended serving: Running is already False, and the record
// starts again once StopHttpServer has completed the stop. Error is the
// Windows Sockets error code.
typedef void (*TServerEndedHook)(HttpServerType* Server, int32_t Error);

// A text cut to its first Capacity characters (the fixed-capacity strings).
inline std::string ShortStr(const std::string& s, size_t Capacity) {
  return s.size() <= Capacity ? s : s.substr(0, Capacity);
}

// Without leading and trailing characters of codes up to 32.
inline std::string TrimControls(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
  return s.substr(b, e - b);
}

// The pieces of Text between its Separators; an empty text is one empty piece.
inline std::vector<std::string> SplitText(const std::string& Text, char Separator) {
  std::vector<std::string> Pieces;
  for (size_t Start = 0;;) {
    size_t p = Text.find(Separator, Start);
    Pieces.push_back(Text.substr(Start, p == std::string::npos ? std::string::npos : p - Start));
    if (p == std::string::npos) return Pieces;
    Start = p + 1;
  }
}

// Upper case of the letters a to z only; every other byte stays.
inline std::string UpperAscii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Upper and lower case of the ANSI code page, umlauts included.
inline std::string AnsiUpperCase(std::string s) {
  if (!s.empty()) CharUpperBuffA(&s[0], static_cast<DWORD>(s.size()));
  return s;
}
inline std::string AnsiLowerCase(std::string s) {
  if (!s.empty()) CharLowerBuffA(&s[0], static_cast<DWORD>(s.size()));
  return s;
}

// The live connections of one server and the lock that guards them. Shared
// by the server record and every connection, so that it stays valid until
// the last connection of a stopped server has removed itself, also across a
// new start of the same record.
struct TConnectionList {
  CRITICAL_SECTION Lock;
  std::vector<THttpServerThread*> Items;
  // Set once the connections are to end (the stop): it wakes every
  // connection that waits for its peer. Null when it could not
  // be made; waits then look for the stop now and then.
  HANDLE Ending;
  // Set each time a connection has removed itself: the accept thread waits
  // for it while the connections are at their bound. Null when it could
  // not be made; the accept thread then looks now and then.
  HANDLE Freed;
  // Threads of connections that have left Items and are still ending
  // (freeing the object, leaving the thread): the stop waits for them, so
  // that no thread of a stopped server still runs when the host goes on,
  // for example to its exit. Pruned as connections end.
  std::vector<HANDLE> Leaving;
  TConnectionList()
      : Ending(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
        Freed(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {
    InitializeCriticalSection(&Lock);
  }
  ~TConnectionList() {
    for (HANDLE h : Leaving) CloseHandle(h);
    DeleteCriticalSection(&Lock);
    if (Ending) CloseHandle(Ending);
    if (Freed) CloseHandle(Freed);
  }
  TConnectionList(const TConnectionList&) = delete;
  TConnectionList& operator=(const TConnectionList&) = delete;
};

//--- The record of one listening server
struct HttpServerType {
  uint16_t Port = 0;                 // port of the last start attempt
  std::atomic<bool> Running{false};  // cleared first when it stops
  std::string ServerName;            // at most 127; empty = no Server header
  std::string MimeTypes;             // the user's extension-to-type map
  std::string IndexFile;             // at most 31
  std::string ListingTitle;
  std::string ListingInfo;
  std::string ListingBg;             // percent-encoded URL
  bool ListingEnabled = false;
  TConnectionHook OnHeader = nullptr;
  TConnectionHook OnBody = nullptr;
  TConnectionHook OnRequest = nullptr;
  TServerEndedHook OnEnded = nullptr;
  // Connections with its Lock; null before the first start.
  std::shared_ptr<TConnectionList> Connections;
  SOCKET ListenSocket = INVALID_SOCKET;
  HANDLE AcceptThread = nullptr;
};

// How a connection's socket waits for its peer.
enum TSocketMode : uint8_t {
  SocketBlocking,  // as accepted, or when no other mode could be set: each
                   // call waits, bounded by a receive or send time-out
  SocketPolled,    // non-blocking, waited for with pauses
  SocketWatched,   // non-blocking, its read and close events on DataEvent
  SocketSending,   // non-blocking, its write and close events on DataEvent:
                   // a reply that needed a second pass, so the closing drain
                   // waits for the peer's close
  SocketSpoilt     // a blocking call timed out and left it undefined: it is
                   // only closed
};

// Reply codes held in THttpServerThread::Status.
enum : uint8_t {
  StatusUnset = 0, Status200 = 1, Status206 = 2, Status304 = 3,
  Status400 = 4, Status401 = 5, Status403 = 6, Status404 = 7
};

// Method codes held in THttpServerThread::Method.
enum : uint8_t { MethodOther = 0, MethodHead = 1, MethodGet = 2, MethodPost = 3 };

// Where a connection is in its life. Changed only by its own thread, under
// its list's lock, so that the choice at the bound sees a phase that holds.
enum TConnectionPhase : uint8_t {
  PhaseReceiving,  // from its accept until its request is whole
  PhaseReplying,   // the request hook and the reply
  PhaseDraining,   // the reply is out, or none is sent: waits for the peer's close
  PhaseCut,        // ended by an abort, the stop, a stall or its place given:
                   // nothing more goes out, and the socket is reset
  PhaseEnded       // closed; the object is about to be freed
};

// What ends a connection's wait when its time runs out.
enum TWaitEnd : uint8_t {
  EndsNever,  // no time-out applies
  EndsTotal,  // the request is not whole within TotalTimeout
  EndsIdle,   // IdleTimeout without a byte in (the request) or out (the reply)
  EndsDrain,  // the closing drain's own limit
  EndsNow     // cut or ended: no more waiting
};
struct TWaitLimit {
  DWORD Ms;  // left of the wait; INFINITE with EndsNever
  TWaitEnd End;
};

// The life of one connection: its phase, when that began (for the request:
// its accept), when a byte last came in or went out, and since when a send
// waits for the socket to take more (0: none waits).
class TConnectionLife {
 public:
  TConnectionLife() : Since(GetTickCount64()), LastActive(Since.load()) {}
  TConnectionPhase Phase() const { return Now; }
  ULONGLONG PhaseSince() const { return Since; }
  ULONGLONG ActiveSince() const { return LastActive; }
  ULONGLONG SendWaitSince() const { return SendWaits; }
  // Ms since the last byte.
  ULONGLONG Quiet(ULONGLONG At) const { return At - LastActive; }
  void Active() { LastActive = GetTickCount64(); }
  void SendWaiting(bool Waits) { SendWaits = Waits ? GetTickCount64() : 0; }

 private:
  friend void EnterPhase(THttpServerThread* Conn, TConnectionPhase Next);
  std::atomic<TConnectionPhase> Now{PhaseReceiving};
  std::atomic<ULONGLONG> Since;
  std::atomic<ULONGLONG> LastActive;
  std::atomic<ULONGLONG> SendWaits{0};
};

//--- One accepted connection, served on its own thread; frees itself.
class THttpServerThread {
 public:
  // Registers the object with the server and starts its thread; throws,
  // registering nothing, when the thread cannot be made. Called only by the
  // accept thread, which must not touch the object afterwards.
  THttpServerThread(HttpServerType* Server, uint32_t PeerAddress, SOCKET Socket);
  // Called only by the connection's own thread.
  virtual ~THttpServerThread();

  HttpServerType* Server;
  SOCKET Socket;
  HANDLE ThreadHandle = nullptr;
  uint32_t PeerAddress;              // network byte order
  void* LogEntry = nullptr;          // the window's log record; never read here
  int32_t Progress = 0;              // 0..100, 99 unknown, 101 ended
  int32_t ProgressTime = 0;          // minute * 60 + second of the last report
  std::string LocalPath;             // at most 255
  int32_t IdleTimeout = 30;          // seconds; 0 = no limit
  int32_t TotalTimeout = 300;        // seconds; 0 = no limit
  int32_t MaxBytes = 0;              // 0 = no limit (the constructor sets a default)
  SYSTEMTIME StartTime{};            // UTC
  std::string Header;
  uint8_t Method = MethodOther;
  std::string URI;
  int32_t ContentLength = 0;
  std::string AuthUser;
  std::string Body;
  uint8_t State = 0;                 // 2 = drop the request
  std::string UploadFileName;
  int32_t Received = 0;
  int32_t Written = 0;
  std::string ResponseHeader;
  TConnectionHook OnResponseHeader = nullptr;
  TConnectionHook OnProgress = nullptr;
  HANDLE FileHandle = INVALID_HANDLE_VALUE;
  int32_t FileSize = 0;
  int32_t SendLength = 0;
  int32_t SendOffset = 0;
  SYSTEMTIME FileTime{};             // wYear 0 = none
  uint8_t Status = StatusUnset;
  std::atomic<bool> Abort{false};
  bool NoCache = false;
  bool AcceptRanges = false;
  std::string AuthRealm;
  std::string ContentType;           // at most 63
  int32_t ResponseLength = 0;
  std::string ContentRange;          // at most 47
  std::string LastModified;          // at most 31
  std::string ResponseBody;
  int32_t BytesSent = 0;             // 0 = the header has not gone out
  int32_t BodySent = 0;
  uint8_t SpeedLimit = 0;            // 0 none, 1 ~1 KB/s, 2 ~4 KB/s, else ~8 KB/s
  // How the socket waits, as last set; ChangeSocketMode alone changes it.
  TSocketMode Mode = SocketBlocking;
  // The event of the selected socket events; made with the object, so that
  // an abort of the server's connections can wake this one.
  WSAEVENT DataEvent = WSA_INVALID_EVENT;
  // The body is read and thrown away: no hook uses it (set by OnHeader).
  bool DiscardBody = false;
  // Phase and last activity, read by the time-outs, the drain and the bound.
  TConnectionLife Life;
  // The bound asked it to give its place (ShedRank): it ends at its next
  // wait unless its request is whole by then, or its send takes bytes.
  std::atomic<bool> GiveWay{false};
  // When a reply asked to give its place looks again at its socket; 0 none.
  // Its own thread's.
  ULONGLONG GiveWayLook = 0;
  bool GiveWayRefused = false;  // its socket was full since that look began

  // Keeps the connection list alive while this connection runs.
  std::shared_ptr<TConnectionList> List;

 private:
  void Unregister();
};

//--- Listener and connection lifecycle (HttpServerListener.cpp)
bool OpenHttpServer(HttpServerType* Server, uint16_t Port, TConnectionHook OnHeader,
                    TConnectionHook OnBody, TConnectionHook OnRequest);
bool StartHttpServer(HttpServerType* Server, uint16_t Port, bool Retry, TConnectionHook OnHeader,
                     TConnectionHook OnBody, TConnectionHook OnRequest);
void StopHttpServer(HttpServerType* Server);
SOCKET CreateListenSocket(uint16_t Port);
SOCKET AcceptConnection(SOCKET ListenSocket, uint32_t& PeerAddress);
DWORD WINAPI AcceptThreadProc(LPVOID Server);
DWORD WINAPI ConnectionThreadProc(LPVOID Conn);
// Moves Conn to the phase Next, under its list's lock.
void EnterPhase(THttpServerThread* Conn, TConnectionPhase Next);
// How long Conn may still wait in its phase, and what ends it then: the one
// rule of every time-out of a connection.
TWaitLimit WaitLimit(const THttpServerThread* Conn, ULONGLONG Now);
// The connection is to end at once: an abort, the stop, or its place given.
bool ToEnd(const THttpServerThread* Conn);
// Shuts down the sending side, reads what the peer still sends and closes.
// A non-blocking socket ends at its first receive without data; a blocking
// one waits for the peer's close, at most 30 s and not past the stop.
void DrainAndClose(THttpServerThread* Conn);
bool WaitForConnections(HttpServerType* Server, int32_t Seconds);
void AbortConnections(HttpServerType* Server);
void CloseConnections(HttpServerType* Server);
// Connection objects not yet freed, of every server record and every run;
// a stop leaves behind those that are still busy.
int32_t LiveConnections();
// Connection threads started in the process so far; for tests.
int64_t ConnectionThreadsStarted();
// Called on a connection's thread after its object is freed, right before
// the thread ends; tests hold the thread here. Null: nothing is called.
extern void (*ConnectionLeft)();
// The accept call of every accept thread; tests put a failing one here.
extern SOCKET(WSAAPI* AcceptSocket)(SOCKET, sockaddr*, int*);

// What an accept error means for the accept thread.
enum TAcceptError : uint8_t {
  AcceptAgain,  // about that one connection: take the next at once
  AcceptLater,  // maybe a shortage: pause, growing, and try again
  AcceptNever   // the listening socket is gone: serving ends
};

// The bound on the connections held at once in the process: the limit, the
// lower bound that a shortage sets for a while, and the live count.
class TConnectionBound {
 public:
  // Most connections held at once; past it a connection that waits for its
  // request gives its place, or new ones wait in the listen queue. Tests
  // lower it.
  std::atomic<int32_t> Limit;
  // How long a shortage's bound is kept after the last shortage; tests
  // shorten it.
  std::atomic<DWORD> ShortageHoldMs{60000};

  explicit TConnectionBound(int32_t Limit) : Limit(Limit) {}
  // The bound in force at the tick At.
  int32_t Bound(ULONGLONG At) const;
  int32_t Bound() const { return Bound(GetTickCount64()); }
  int32_t Live() const { return LiveCount; }
  // Each start tries the full bound again.
  void Renew() { ShortageBound = INT32_MAX; }
  // What Error of an accept on Listening means; a shortage lowers the bound
  // to three quarters of the connections held now.
  TAcceptError Classify(int Error, SOCKET Listening);
  // A connection object that could not be started is a shortage too.
  void NoteShortage();
  void Enter() { LiveCount++; }
  void Leave() { LiveCount--; }

 private:
  std::atomic<int32_t> LiveCount{0};
  std::atomic<int32_t> ShortageBound{INT32_MAX};
  std::atomic<ULONGLONG> LastShortage{0};
};
extern TConnectionBound ConnectionBound;

// Who gives way at the bound, the first rank first; never one that is
// ending already, whose request is whole, or whose reply moves.
enum TShedRank : uint8_t {
  RankDraining,  // its reply is out: it waits only for the peer's close
  RankWaiting,   // waits for its request, counted from its accept
  RankStalled,   // a reply whose send waits and took nothing for StalledShedMs
  RankNever
};
const DWORD StalledShedMs = 5000;
// The rank of Conn at the tick Now, and from when its wait counts. Called
// with its list's lock held.
TShedRank ShedRank(const THttpServerThread* Conn, ULONGLONG Now, ULONGLONG& Since);

//--- Request reception (HttpServerReception.cpp)
// True when a complete request that was not dropped is in Conn.
bool ReceiveRequest(THttpServerThread* Conn);
// Puts the socket into Mode, from whatever mode it is in; false when that
// failed, and Conn->Mode then still tells what the socket is. A spoilt
// socket stays spoilt.
bool ChangeSocketMode(THttpServerThread* Conn, TSocketMode Mode);
// Waits up to Ms for the events of a watched or sending socket, or a pause
// on a polled one; false when the connection is to end (the stop, an abort).
bool WaitForSocket(THttpServerThread* Conn, DWORD Ms);
// Request bytes held in the buffers of all receptions together, beyond
// their first 3072 bytes each.
int64_t HeldRequestBytes();
// The socket calls of every connection; tests count them or make them fail.
extern int(WSAAPI* ReceiveSocket)(SOCKET, char*, int, int);
extern int(WSAAPI* SelectSocketEvents)(SOCKET, WSAEVENT, long);
extern int(WSAAPI* SetSocketMode)(SOCKET, long, u_long*);
extern DWORD(WINAPI* WaitObjects)(DWORD, const HANDLE*, BOOL, DWORD);
// Value of the first request header line of that name (any case), or empty.
std::string GetHeaderValue(THttpServerThread* Conn, const std::string& Name);

//--- Reply writer and paced sending (HttpServerReply.cpp)
void Respond(THttpServerThread* Conn);
bool SendResponse(THttpServerThread* Conn, bool WithBody);
// Sends all of Data and empties it. A pass whose bytes the socket does not
// take waits for it, until IdleTimeout seconds without a byte going out end
// the reply like a failed send.
bool SendData(THttpServerThread* Conn, std::string& Data, bool IsBody);
// The send call of every connection; tests count its calls.
extern int(WSAAPI* SendSocket)(SOCKET, const char*, int, int);
void ReportProgress(THttpServerThread* Conn, int32_t n);
void SendFile(THttpServerThread* Conn);
std::string DateText(const SYSTEMTIME& Time);
std::string TimeText(const SYSTEMTIME& Time);
std::string DateTimeText(const SYSTEMTIME& Time);
std::string HttpDate(const SYSTEMTIME& Time);
std::string HttpDateCached(const SYSTEMTIME& Time);

//--- Canonical paths below the web root (HttpServerCanonical.cpp)
// How far the form of a path could be determined.
enum TPathForm : uint8_t {
  PathExact,    // every part exists and is in its long spelling
  PathMissing,  // a part is not there (its folder was read and holds no such
                // name); from that part on the path is as Windows reads it
  PathUnknown,  // a look-up failed otherwise; Below ends with the folder that
                // could not be read
  PathOutside   // outside the root
};
// Root absolute, with every part in its long spelling and a trailing "\";
// false when any part cannot be found so.
bool CanonicalRoot(const std::string& Root, std::string& Canonical);
// Path, taken below Root as Windows reads it ("." and "..", trailing dots
// and blanks, "/"), with each part that exists in its long spelling, found
// one part at a time. Below: "\" separators, no leading "\", a trailing "\"
// kept; empty for the root itself and for a folder that holds the root. A
// part whose long name has no ANSI spelling gives PathUnknown, Below ending
// with that folder's short name (with the folder that holds it when it has
// none). Where that folder would be the root itself, Below is the path as
// written. A folder outside the root that cannot be read is PathOutside
// unless the root may lie in it.
TPathForm CanonicalBelowRoot(const std::string& Root, const std::string& Path, std::string& Below);
// The same, giving for every part found below the root its long and its
// short name (empty when it has none) in the ANSI code page.
struct TPartNames {
  std::string Long, Short;
};
TPathForm CanonicalBelowRoot(const std::string& Root, const std::string& Path, std::string& Below,
                             std::vector<TPartNames>& Parts);
// Where the file or folder Path (absolute) really lies, every link
// followed: its final path, without a trailing "\"; false when it cannot
// be opened or asked.
bool RealPath(const std::string& Path, std::wstring& Real);
// Where the open file or folder Object really lies, in the form of
// RealPath; false when it cannot be asked. Tests put another look-up here.
extern bool (*ObjectPlace)(HANDLE Object, std::wstring& Real);
// The real path Path is Folder or lies below it.
bool RealWithin(const std::wstring& Path, const std::wstring& Folder);
// The one case rule of paths: protected folders, request paths and real
// places name the same when their texts are equal with case folded as the
// file system folds it.
bool SamePathText(const std::wstring& a, const std::wstring& b);
bool SamePathText(const std::string& a, const std::string& b);
// Text of the ANSI code page in UTF-16.
std::wstring Widen(const std::string& Text);
// The look-up of one part; tests put a failing one here.
extern HANDLE(WINAPI* FindPathPart)(LPCWSTR, LPWIN32_FIND_DATAW);

//--- Protected folders (HttpServerFolders.cpp): an AuthDir entry from its
// text to the decisions it takes part in.
// One protected folder.
struct AuthDirRec {
  std::string Folder;  // normalised as written (ParseDirEntry)
  std::string Groups;  // its code text
  // Its canonical path below the root AuthDefRec::DirsRoot ("\" the root's
  // own page), with its TPathForm, where it really lies (for PathExact),
  // whether it leads there through a link, and the tick of its look-up. A
  // folder that was not there or could not be read is looked up again
  // after AuthDirsRetryMs, or at once when a request may reach it; one that
  // leads through a link is looked up again for every request.
  std::string Below;
  uint8_t Form = PathUnknown;
  std::wstring Real;
  bool Linked = false;
  uint64_t Time = 0;
};
struct AuthDefRec {
  std::string Users;             // the coded user table
  std::vector<AuthDirRec> Dirs;  // protected folders in AuthDir order
  uint32_t Build = 0;            // the number of the build that made it
  std::string DirsRoot;          // the root the folders were resolved for
  std::wstring DirsRootReal;     // where it really lies; empty when unknown
  bool DirsResolved = false;     // the folders were resolved since the build
};
// Steps of the build; Names is the build's shared group-name list.
void ParseGroupList(const std::string& Groups, std::vector<std::string>& Names, std::string& Codes);
// The one normalisation of an entry: trimmed, ANSI lower case, "\" as
// separator, single separators, none leading, one trailing; "\" for the root.
void ParseDirEntry(const std::string& Entry, std::vector<std::string>& Names, std::string& Folder,
                   std::string& Codes);
void ParseDirList(const std::string& AuthDir, std::vector<std::string>& Names,
                  std::vector<AuthDirRec>& Dirs);
// True when the canonical Below of an entry covers the canonical request
// path Path: Path lies in the folder, is the file it names, or, for the
// root entry "\", is the root's own page "\".
bool EntryCovers(const std::string& Below, const std::string& Path);
// True when the folder of an entry (as written or canonical) may be the
// folder that the first parts of a request path reach: each of its parts
// is the long or the short name of the request's part there.
bool EntryMayName(const std::string& Folder, const std::vector<TPartNames>& Parts);
// Brings the canonical folders of Defs up to date for Root: all of them
// when the root changed since, else those missing or unreadable at a
// look-up at least AuthDirsRetryMs ago; true when it looked any up. Looks
// up without any lock.
bool ResolveAuthDirs(AuthDefRec& Defs, const std::string& Root);
const uint64_t AuthDirsRetryMs = 3000;
// The clock of those look-ups, in ms; tests move it on.
extern ULONGLONG(WINAPI* AuthDirsClock)();
// Where the object a request opened really lies, and, for a folder's own
// page (its index file or its listing), the folder whose page it is.
struct TRequestPlace {
  std::wstring Real;
  std::wstring PageOf;  // empty for a file asked for by its name
};
// The index of the entry of Defs that governs the canonical request path
// Path (and, with Place, what really lies there), or Defs.Dirs.size() when
// none does: the first that covers it.
size_t GoverningEntry(const AuthDefRec& Defs, const std::string& Path,
                      const TRequestPlace* Place);
// The one answer of protection for a request.
enum TAccess : uint8_t {
  AccessServe,     // served
  AccessLogin,     // 401; Realm holds the realm number
  AccessRefused,   // 403: what it is or where it lies cannot be determined
  AccessNotThere   // its name no longer leads to what it opened
};
// Decides on what a request opened (Place) for its path Path (below Root,
// as ResolveRequest cleaned it). Looks up the request path and the
// protected folders that need it without HttpLock, and verifies a password
// without it; decides again when Defs was rebuilt meanwhile. Copies only
// the folders it looks up. Called with HttpLock held.
TAccess DecideAccess(THttpServerThread* Conn, const std::string& Root, AuthDefRec& Defs,
                     const std::string& Path, const TRequestPlace& Place, std::string& Realm);

//--- Protection: users, passwords and credentials (HttpServerProtection.cpp)
void BuildAuthDefs(const std::string& AuthDir, const std::string& AuthUser, AuthDefRec& Defs);
std::string HashAuthPasswords(const std::string& AuthUser);
// The key derivation of every password hashing and check, PBKDF2-HMAC-SHA256;
// tests count the checks through it.
extern bool (*PasswordKeyDerivation)(const std::string& Password, const std::string& Salt,
                                     uint64_t Iterations, std::string& Hash);
// What one request verified: a request that asks again after a rebuild
// pays no second verification of a token it has already checked, and
// counts as one failed login at most.
struct TRequestVerifications {
  std::vector<std::pair<std::string, std::string>> Asked;  // token, password
  std::vector<bool> Results;
  bool FailureNoted = false;
};
// Empty when credentials "user:password" (empty = none) from the client
// address Client may read the canonical path Path (with Place: what really
// lies there), else the realm number in decimal; Defs with its folders
// resolved (unresolved, every path is refused). Sets AuthUser to the name
// of credentials that match a listed user. Decides on Defs as it stands
// when called; verifies a password without HttpLock (the caller's holds
// are let go for that time and taken back), so the caller asks again when
// Defs was rebuilt meanwhile (Defs->Build), with the same Known.
std::string CheckAccessFor(const std::string& Credentials, const std::string& Path,
                           const AuthDefRec* Defs, uint32_t Client, std::string& AuthUser,
                           const TRequestPlace* Place = nullptr,
                           TRequestVerifications* Known = nullptr);
// CheckAccessFor with the request's own credentials and address.
std::string CheckAccess(THttpServerThread* Conn, const std::string& Path, const AuthDefRec* Defs,
                        const TRequestPlace* Place = nullptr);
std::string GetCredentials(THttpServerThread* Conn);
void DecodeBasicCredentials(const std::string& Value, std::string& User, std::string& Password);
int Base64Decode(const unsigned char* Source, int Count, unsigned char* Destination);
void ParseUserEntry(const std::string& Entry, std::vector<std::string>& Names, std::string& Coded);
void ParseUserList(const std::string& AuthUser, std::vector<std::string>& Names, std::string& Table);
// Password tokens and secret digests, for the bounded verification.
bool VerifyPasswordToken(const std::string& Token, const std::string& Password);
// The work of one verification, thrown away: what a name without a token
// costs, so that the reply time does not tell which names exist.
void DummyPasswordVerification(const std::string& Password);
// HMAC-SHA256 of Data under a key made at random for this process; empty
// when none can be made.
std::string SecretDigest(const std::string& Data);
// Same content, in a time independent of where the texts differ.
bool ConstantTimeEqual(const std::string& a, const std::string& b);

//--- Bounded verification (HttpServerVerification.cpp)
// Checks Password of User against the token Field (empty: a dummy
// verification, for a name without one), asked by the client address
// Client for the protection data of build Build; true when it matches. The
// result does not depend on the build: only credentials verified in the
// current build are remembered for it. Lets go of HttpLock while it waits
// or verifies. Throws what the key derivation throws; the waiters for the
// same credential then get a refusal.
bool VerifyCredential(const std::string& Field, const std::string& User,
                      const std::string& Password, uint32_t Client, uint32_t Build);
// A refused login of User from Client: such clients wait behind the others
// for a while (VerifyCredential).
void NoteFailedLogin(uint32_t Client, const std::string& User);
// The verifications that may run at once on a process with Cores cores,
// and the cores this process may run on (0 when that cannot be read).
int VerificationSlots(int Cores);
int ProcessCores();
// Verifications waiting for a slot now; for tests.
int WaitingVerifications();
// Called, with the slots' lock held, each time a verification slot is
// taken or handed over, with the client address and user name it goes to;
// tests record the order here. Null: nothing is called.
extern void (*SlotGiven)(uint32_t Client, const std::string& User);
uint32_t ForgetVerifiedCredentials();

//--- Directory listing (HttpServerListing.cpp)
// The listing of the open folder Folder, whose path below the root is Path.
bool BuildListing(THttpServerThread* Conn, HANDLE Folder, const std::string& Path,
                  bool Normalised);
// The page alone, from the server's listing look; false when nothing is
// listable. The first opens Root + Path itself.
bool BuildListingPage(const HttpServerType& Server, const std::string& Root,
                      const std::string& Path, bool Normalised, std::string& Page);
bool BuildListingPage(const HttpServerType& Server, HANDLE Folder, const std::string& Path,
                      bool Normalised, std::string& Page);
// Opens the folder Name for its listing and for the look-up of where it lies.
HANDLE OpenFolder(const std::string& Name);

//--- Request resolution and content types (HttpServerResolve.cpp)
// Opens what the request will get once, decides its protection on where
// that open object lies, and prepares the reply from the same handle.
void ResolveRequest(THttpServerThread* Conn, const std::string& Root, AuthDefRec* Defs);
// Called with HttpLock held once protection has granted a request what it
// opened, before the reply is made from it; tests change the tree here.
extern void (*AccessGranted)(THttpServerThread* Conn);
void ParseRange(THttpServerThread* Conn);
std::string ContentTypeFor(THttpServerThread* Conn, const std::string& FileName);
std::string LookupMimeSetting(const std::string& Map, const std::string& Extension);
std::string BuiltinMimeType(const std::string& Extension);

//--- Text and address helpers (HttpServerText.cpp)
std::string URLEncode(const std::string& Text);
std::string EncodeUmlauts(const std::string& Text);
std::string URLDecode(const std::string& Text);
// Text in its UTF-8 reading, converted to the ANSI code page; false when it
// holds no byte above 127, is no valid UTF-8, or has no ANSI spelling.
bool Utf8ToAnsi(const std::string& Text, std::string& Ansi);
// Wide in the ANSI code page, with no best-fit mapping; false when a
// character has no spelling there.
bool WideToAnsi(const std::wstring& Wide, std::string& Ansi);
std::string IPv4ToStr(int32_t Address);
int32_t StrToIPv4(const std::string& Text);
int32_t ClientAddress(THttpServerThread* Conn);

//--- Hosts of the maker and the status service (MakerHosts.cpp); set by the
// build, changed by tests to point at servers of their own on 127.0.0.1.
extern std::string MakerWebHost;
extern std::string MakerSecondWebHost;
extern std::string StatusFallbackHost;

// Request reception: reads one request without blocking, splits the request
// line and header, takes the body, and enforces the limits and time-outs.
#include "server/HttpCriticalUnit.h"
#include "server/HttpServerUnit.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <atomic>
#include <new>

int(WSAAPI* ReceiveSocket)(SOCKET, char*, int, int) = recv;
int(WSAAPI* SelectSocketEvents)(SOCKET, WSAEVENT, long) = WSAEventSelect;
int(WSAAPI* SetSocketMode)(SOCKET, long, u_long*) = ioctlsocket;
DWORD(WINAPI* WaitObjects)(DWORD, const HANDLE*, BOOL, DWORD) = WaitForMultipleObjects;

namespace {
const int HeaderLimit = 4096;
const int InitialBuffer = 3072;
const int BufferStep = 30720;
const int BodyStartBytes = 128;
const int UploadFlushAt = 16384;
// Pause between receives on a socket whose events cannot be selected.
const DWORD PauseMs = 50;
// Longest wait when the server has no event for its stop, so that the
// stop is still seen.
const DWORD LookMs = 1000;
// Receive time-out of a socket that can be made neither non-blocking nor
// watched, when the connection has no time-out of its own.
const DWORD BlockingBoundMs = 30000;
// Request bytes that all receptions together may hold beyond their first
// buffers; a growth past it is treated as a lack of memory.
const int64_t HeldLimit = 32 * 1024 * 1024;
std::atomic<int64_t> Held{0};

// A decimal integer that is the whole text, else 0.
int32_t ReadInt(const std::string& s) {
  if (s.empty()) return 0;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || *end != 0 || v < INT32_MIN || v > INT32_MAX) return 0;
  return static_cast<int32_t>(v);
}

void CallHook(THttpServerThread* Conn, TConnectionHook HttpServerType::*Which) {
  if (!(Conn->Server->*Which)) return;
  HttpLockHold hold;
  if (TConnectionHook hook = Conn->Server->*Which) hook(Conn);
}

// The working state of one ReceiveRequest call; the buffer is always Used + Free long.
struct Reception {
  THttpServerThread* Conn;
  std::string Buffer;
  int Used = 0;
  int Free = 0;
  int Phase = 0;  // 0 header, 1 first body part not yet taken, 2 rest of the body
  HANDLE Upload = INVALID_HANDLE_VALUE;

  void SplitRequestHeader(int k);
  void TakeRequestBodyStart(int k);
  void FlushUpload();
  void CloseUpload(bool Delete);
};

void Reception::SplitRequestHeader(int k) {
  std::string& h = Conn->Header;
  h = Buffer.substr(0, k);
  Buffer.erase(0, std::min<size_t>(Buffer.size(), static_cast<size_t>(k) + 4));
  Used = std::max(0, Used - (k + 4));

  size_t lead = 0;
  while (lead < h.size() && static_cast<unsigned char>(h[lead]) <= 32) lead++;
  h.erase(0, lead);

  std::string word = ShortStr(h.substr(0, h.find(' ')), 7);
  if (word == "GET") {
    Conn->Method = MethodGet;
  } else {
    word = UpperAscii(word);
    Conn->Method = word == "GET" ? MethodGet : word == "HEAD" ? MethodHead
                 : word == "POST" ? MethodPost : MethodOther;
  }

  size_t cr = h.find('\r');
  size_t end = cr == std::string::npos ? h.size() : cr;
  std::string uri = end > 4 ? h.substr(4, end - 4) : std::string();
  size_t version = uri.find(" HTTP/");
  if (version != std::string::npos) uri.erase(version);
  Conn->URI = TrimControls(uri);

  Conn->ContentLength = std::max<int32_t>(0, ReadInt(GetHeaderValue(Conn, "content-length")));
  CallHook(Conn, &HttpServerType::OnHeader);
  Phase = 1;
}

void Reception::TakeRequestBodyStart(int k) {
  k = std::min(k, static_cast<int>(Buffer.size()));
  Conn->Body = Buffer.substr(0, k);
  Buffer.erase(0, k);
  Used = std::max(0, Used - k);
  CallHook(Conn, &HttpServerType::OnBody);
  Phase = 2;
}

void Reception::FlushUpload() {
  if (Conn->UploadFileName.empty()) return;
  if (Used == 0 && Conn->Body.empty()) return;
  if (Upload == INVALID_HANDLE_VALUE) {
    Upload = CreateFileA(Conn->UploadFileName.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (Upload == INVALID_HANDLE_VALUE) {
      Conn->State = 2;
      return;
    }
  }
  DWORD done = 0;
  if (!Conn->Body.empty()) {
    WriteFile(Upload, Conn->Body.data(), static_cast<DWORD>(Conn->Body.size()), &done, nullptr);
    Conn->Written += static_cast<int32_t>(Conn->Body.size());
    Conn->Body.clear();
  }
  if (Used > 0) {
    WriteFile(Upload, Buffer.data(), static_cast<DWORD>(Used), &done, nullptr);
    Conn->Written += Used;
    Buffer.erase(0, Used);
    Used = 0;
  }
}

void Reception::CloseUpload(bool Delete) {
  if (Upload == INVALID_HANDLE_VALUE) return;
  CloseHandle(Upload);
  Upload = INVALID_HANDLE_VALUE;
  if (Delete) DeleteFileA(Conn->UploadFileName.c_str());
}

// Makes the socket wait for data in one of three ways, the best first: its
// events selected, non-blocking with pauses, or blocking under a receive
// time-out set once here. False when none could be set: no wait would be
// bounded, so the connection ends unread.
bool PrepareWait(THttpServerThread* Conn) {
  if (ChangeSocketMode(Conn, SocketPolled) || ChangeSocketMode(Conn, SocketWatched)) return true;
  int32_t seconds = Conn->IdleTimeout > 0 ? Conn->IdleTimeout : Conn->TotalTimeout;
  DWORD ms = seconds > 0 ? static_cast<DWORD>(seconds) * 1000 : BlockingBoundMs;
  return setsockopt(Conn->Socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms),
                    sizeof ms) == 0;
}

// Grows the buffer by one step, to no more than the connection's limit
// allows (one byte past it shows the excess). Its room doubles, so that a
// large body is not copied again at every step, but never past that limit;
// new room is charged to Held. False when the budget or memory is exhausted.
bool Grow(Reception& r, int64_t& Charged) {
  std::string& b = r.Buffer;
  size_t cap = r.Conn->MaxBytes > 0 ? static_cast<size_t>(r.Conn->MaxBytes) + 1 : SIZE_MAX;
  size_t want = std::min(b.size() + BufferStep, std::max(b.size(), cap));
  if (want > b.capacity()) {
    size_t room = std::max(want, std::min(2 * b.capacity(), cap));
    int64_t step = static_cast<int64_t>(room - b.capacity());
    if (Held.fetch_add(step) + step > HeldLimit) {
      Held -= step;
      return false;
    }
    Charged += step;
    try {
      // A fresh string takes exactly the room asked for.
      std::string grown;
      grown.reserve(room);
      grown.assign(b);
      b.swap(grown);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  r.Free += static_cast<int>(want - b.size());
  b.resize(want);
  return true;
}
}  // namespace

bool ChangeSocketMode(THttpServerThread* Conn, TSocketMode Mode) {
  TSocketMode& now = Conn->Mode;
  if (now == Mode) return true;
  if (now == SocketSpoilt) return false;
  const SOCKET s = Conn->Socket;
  const bool selected = now == SocketWatched || now == SocketSending;
  switch (Mode) {
    case SocketSpoilt:
      break;
    case SocketWatched:
    case SocketSending: {
      // Selecting events makes the socket non-blocking; a new selection
      // replaces the one before.
      long events = (Mode == SocketWatched ? FD_READ : FD_WRITE) | FD_CLOSE;
      if (Conn->DataEvent == WSA_INVALID_EVENT ||
          SelectSocketEvents(s, Conn->DataEvent, events) != 0)
        return false;
      break;
    }
    case SocketPolled: {
      // Without its events the socket stays non-blocking.
      if (selected) {
        if (SelectSocketEvents(s, nullptr, 0) != 0) return false;
        break;
      }
      u_long nonBlocking = 1;
      if (SetSocketMode(s, FIONBIO, &nonBlocking) != 0) return false;
      break;
    }
    case SocketBlocking: {
      if (selected && SelectSocketEvents(s, nullptr, 0) != 0) return false;
      if (selected) now = SocketPolled;
      u_long blocking = 0;
      if (SetSocketMode(s, FIONBIO, &blocking) != 0) return false;
      break;
    }
  }
  now = Mode;
  return true;
}

bool WaitForSocket(THttpServerThread* Conn, DWORD Ms) {
  HANDLE objects[2];
  DWORD n = 0;
  HANDLE ending = Conn->List ? Conn->List->Ending : nullptr;
  if (ending) objects[n++] = ending;
  else Ms = std::min(Ms, LookMs);
  const bool watched = Conn->Mode == SocketWatched || Conn->Mode == SocketSending;
  if (watched) objects[n++] = Conn->DataEvent;
  else Ms = std::min(Ms, PauseMs);
  if (n == 0) {
    Sleep(Ms);
    return !ToEnd(Conn);
  }
  DWORD r = WaitObjects(n, objects, FALSE, Ms);
  if (r == WAIT_FAILED) Sleep(std::min(Ms, PauseMs));
  if (ending && r == WAIT_OBJECT_0) return false;
  // A receive or send after the reset selects its event anew, so no
  // arrival is missed; an abort is read from its flag below.
  if (watched && r == WAIT_OBJECT_0 + n - 1) WSAResetEvent(Conn->DataEvent);
  return !ToEnd(Conn);
}

int64_t HeldRequestBytes() { return Held; }

bool ReceiveRequest(THttpServerThread* Conn) {
  Reception r;
  r.Conn = Conn;
  Conn->Header.clear();
  Conn->Body.clear();
  r.Buffer.assign(InitialBuffer, '\0');
  r.Free = InitialBuffer;
  Conn->Received = 0;
  if (!PrepareWait(Conn)) return false;

  bool complete = false;
  bool outOfMemory = false;
  int64_t charged = 0;  // growth of the buffer charged to Held
  int64_t discarded = 0;  // body bytes let go unread
  // The request bytes leave the budget with the buffer, also when the body
  // keeps a copy of them for the reply, and on an exception.
  struct Release {
    int64_t& Charged;
    ~Release() { Held -= Charged; }
  } release{charged};

  while (Conn->State != 2) {
    int n = ReceiveSocket(Conn->Socket, &r.Buffer[r.Used], r.Free, 0);
    if (n == 0) {  // the peer closed its sending side
      complete = true;
      break;
    }
    if (n > 0) {
      Conn->Life.Active();
      r.Used += n;
      r.Free -= n;
      Conn->Received += n;
      if (Conn->MaxBytes > 0 && Conn->Received > Conn->MaxBytes) {
        Conn->State = 2;
        break;
      }
      if (r.Phase == 0) {
        size_t p = r.Buffer.find("\r\n\r\n");
        if (p != std::string::npos && p + 4 <= static_cast<size_t>(r.Used)) {
          r.SplitRequestHeader(static_cast<int>(p));
          if (Conn->State == 2) break;
        } else if (r.Used > HeaderLimit) {
          Conn->State = 2;
          break;
        }
      }
      if (r.Phase == 1) {
        if (r.Used >= BodyStartBytes)
          r.TakeRequestBodyStart(BodyStartBytes);
        else if (Conn->ContentLength <= r.Used)
          r.TakeRequestBodyStart(r.Used);
        if (Conn->State == 2) break;
      }
      if (r.Phase == 2) {
        // A body that no hook uses is counted and let go as it comes, so
        // that it never grows the buffer.
        if (Conn->DiscardBody) {
          discarded += static_cast<int64_t>(Conn->Body.size()) + r.Used;
          Conn->Body.clear();
          r.Free += r.Used;
          r.Used = 0;
        }
        int64_t have = static_cast<int64_t>(Conn->Body.size()) + Conn->Written + r.Used + discarded;
        if (have >= Conn->ContentLength) {
          complete = true;
          break;
        }
        if (r.Used > UploadFlushAt) r.FlushUpload();
        if (Conn->State == 2) break;
      }
      if (r.Free < 1024 && !Grow(r, charged)) {
        outOfMemory = true;
        break;
      }
    } else {
      // Only an empty non-blocking socket waits; a reset, any other error
      // and a timed-out blocking receive end the reception at once.
      if (WSAGetLastError() != WSAEWOULDBLOCK) {
        if (Conn->Mode == SocketBlocking) ChangeSocketMode(Conn, SocketSpoilt);
        break;
      }
      // The first wait selects the socket's events; without them it pauses.
      ChangeSocketMode(Conn, SocketWatched);
      // A stopped server could send no reply; an aborted connection wants
      // none, and one asked to give its place gives it while its request is
      // not whole. The flags are read after the mode change, so an abort
      // that came meanwhile is not slept through.
      if (ToEnd(Conn) || !WaitForSocket(Conn, WaitLimit(Conn, GetTickCount64()).Ms) ||
          !Conn->Server->Running)
        break;
    }
    if (WaitLimit(Conn, GetTickCount64()).Ms == 0) break;
  }

  if (complete) {
    if (Conn->Received == 0) return false;
    r.Buffer.resize(r.Used);
    r.Free = 0;
    if (r.Phase == 0) r.SplitRequestHeader(r.Used);
    if (Conn->State != 2 && r.Phase == 1) r.TakeRequestBodyStart(r.Used);
    if (Conn->State != 2) {
      r.FlushUpload();
      if (Conn->State != 2) {
        r.CloseUpload(false);
        if (Conn->DiscardBody) Conn->Body.clear();
        else Conn->Body.append(r.Buffer, 0, r.Used);
        return true;
      }
    }
  }
  r.CloseUpload(Conn->State == 2 || outOfMemory);
  return false;
}

std::string GetHeaderValue(THttpServerThread* Conn, const std::string& Name) {
  std::string pattern = "\n" + UpperAscii(Name) + ": ";
  size_t p = UpperAscii(Conn->Header).find(pattern);
  if (p == std::string::npos) return "";
  std::string v = Conn->Header.substr(p + pattern.size(), 255);
  for (size_t i = 0; i < v.size(); i++)
    if (static_cast<unsigned char>(v[i]) < 32) {
      v.erase(i);
      break;
    }
  return ShortStr(TrimControls(v), 255);
}

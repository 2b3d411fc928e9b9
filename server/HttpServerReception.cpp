// Request reception: reads one request without blocking, splits the request
// line and header, takes the body, and enforces the limits and time-outs.
#include "server/HttpCriticalUnit.h"
#include "server/HttpServerUnit.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>

int(WSAAPI* ReceiveSocket)(SOCKET, char*, int, int) = recv;

namespace {
const int HeaderLimit = 4096;
const int InitialBuffer = 3072;
const int BufferStep = 30720;
const int BodyStartBytes = 128;
const int UploadFlushAt = 16384;
// Longest wait for data: a waiting connection wakes this often at most to see
// whether its server stopped or it was aborted. Under Wine every wake-up is
// wineserver work, which a thousand waiting connections must not crowd.
const ULONGLONG LookMs = 1000;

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

// Milliseconds until the first time-out is due (just past it, since a
// time-out means more than its seconds), and never more than LookMs.
DWORD WaitBound(const THttpServerThread* Conn, ULONGLONG Start, ULONGLONG LastData, ULONGLONG Now) {
  ULONGLONG wait = LookMs;
  auto limit = [&](int32_t Seconds, ULONGLONG From) {
    if (Seconds <= 0) return;
    ULONGLONG due = From + static_cast<ULONGLONG>(Seconds) * 1000 + 1;
    wait = std::min(wait, due > Now ? due - Now : 0);
  };
  limit(Conn->TotalTimeout, Start);
  limit(Conn->IdleTimeout, LastData);
  return static_cast<DWORD>(wait);
}

// Waits until data arrives, the peer closes, or WaitMs have passed; data that
// comes meanwhile ends the wait at once and stays for the next receive. The
// wait is a blocking receive that only peeks: under Wine, a thousand
// connections waiting in select stall one another, while blocking receives
// do not. After any other socket error it just sleeps, since the socket
// would report itself readable at once.
void PauseForData(THttpServerThread* Conn, int Error, DWORD WaitMs, DWORD& TimeoutSet) {
  if (WaitMs == 0) return;
  if (Error != WSAEWOULDBLOCK) {
    Sleep(WaitMs);
    return;
  }
  u_long mode = 0;
  if (ioctlsocket(Conn->Socket, FIONBIO, &mode) != 0) {
    Sleep(WaitMs);
    return;
  }
  if (TimeoutSet != WaitMs &&
      setsockopt(Conn->Socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&WaitMs),
                 sizeof WaitMs) == 0)
    TimeoutSet = WaitMs;
  char peek;
  if (TimeoutSet == WaitMs) ReceiveSocket(Conn->Socket, &peek, 1, MSG_PEEK);
  else Sleep(WaitMs);
  mode = 1;
  if (ioctlsocket(Conn->Socket, FIONBIO, &mode) != 0) Conn->Blocking = true;
}
}  // namespace

bool ReceiveRequest(THttpServerThread* Conn) {
  Reception r;
  r.Conn = Conn;
  Conn->Header.clear();
  Conn->Body.clear();
  r.Buffer.assign(InitialBuffer, '\0');
  r.Free = InitialBuffer;
  Conn->Received = 0;

  u_long nonBlocking = 1;
  if (ioctlsocket(Conn->Socket, FIONBIO, &nonBlocking) == 0) Conn->Blocking = false;
  const ULONGLONG start = GetTickCount64();
  ULONGLONG lastData = start;
  bool complete = false;
  bool outOfMemory = false;
  DWORD timeoutSet = 0;  // the receive time-out of the socket, 0 = none

  while (Conn->State != 2) {
    int n = ReceiveSocket(Conn->Socket, &r.Buffer[r.Used], r.Free, 0);
    if (n == 0) {  // the peer closed its sending side
      complete = true;
      break;
    }
    if (n > 0) {
      lastData = GetTickCount64();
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
        int64_t have = static_cast<int64_t>(Conn->Body.size()) + Conn->Written + r.Used;
        if (have >= Conn->ContentLength) {
          complete = true;
          break;
        }
        if (r.Used > UploadFlushAt) r.FlushUpload();
        if (Conn->State == 2) break;
      }
      if (r.Free < 1024) {
        try {
          r.Buffer.resize(r.Buffer.size() + BufferStep);
          r.Free += BufferStep;
        } catch (const std::bad_alloc&) {
          outOfMemory = true;
          break;
        }
      }
    } else {
      int error = WSAGetLastError();
      PauseForData(Conn, error, WaitBound(Conn, start, lastData, GetTickCount64()), timeoutSet);
      // A stopped server could send no reply; an aborted connection wants none.
      if (Conn->Abort || !Conn->Server->Running) break;
    }
    ULONGLONG now = GetTickCount64();
    if (Conn->TotalTimeout > 0 && now - start > static_cast<ULONGLONG>(Conn->TotalTimeout) * 1000)
      break;
    if (Conn->IdleTimeout > 0 && now - lastData > static_cast<ULONGLONG>(Conn->IdleTimeout) * 1000)
      break;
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
        Conn->Body.append(r.Buffer, 0, r.Used);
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

// Reply writer and paced sending: status line and headers, file chunks,
// speed limits, progress reports, and the date texts.
#include "server/HttpCriticalUnit.h"
#include "server/HttpServerUnit.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {
const int32_t FileChunk = 32768;
const size_t SendChunk = 8195;
const size_t PacedChunk = 1024;
const DWORD PacePauseMs = 125;
// How long after a send that was asked to give its place took bytes it
// looks again whether the socket still takes them: as long as a reply may
// take nothing before it counts as stalled, since the system frees the
// room of a slow reader's bytes in steps.
const DWORD GiveWayLookMs = StalledShedMs;
// Send time-out of a blocking socket when the connection has no idle
// time-out of its own.
const DWORD BlockingSendMs = 30000;

const char* StatusLine(uint8_t Status) {
  switch (Status) {
    case Status206: return "HTTP/1.0 206 Partial Content";
    case Status304: return "HTTP/1.0 304 Not modified";
    case Status400: return "HTTP/1.0 400 Bad Request";
    case Status401: return "HTTP/1.0 401 Authorization Required";
    case Status403: return "HTTP/1.0 403 Forbidden";
    case Status404: return "HTTP/1.0 404 Not found";
    default: return "HTTP/1.0 200 Ok";
  }
}

const char* ErrorBody(uint8_t Status) {
  switch (Status) {
    case Status400: return "Invalid Request";
    case Status401: return "Authorization required";
    case Status403: return "Forbidden";
    default: return "File not found";
  }
}

void CallHook(THttpServerThread* Conn, TConnectionHook THttpServerThread::*Which) {
  if (!(Conn->*Which)) return;
  HttpLockHold hold;
  if (TConnectionHook hook = Conn->*Which) hook(Conn);
}

void CloseFile(THttpServerThread* Conn) {
  if (Conn->FileHandle != INVALID_HANDLE_VALUE) CloseHandle(Conn->FileHandle);
  Conn->FileHandle = INVALID_HANDLE_VALUE;
}

std::string Padded(unsigned Value, int Digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*u", Digits, Value);
  return buf;
}

const char* const WeekDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const Months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Everything of the HTTP date before the clock, ending with its blank.
std::string HttpDatePart(const SYSTEMTIME& Time) {
  std::string s = Time.wDayOfWeek < 7 ? WeekDays[Time.wDayOfWeek] : "";
  s += ", " + Padded(Time.wDay, 2) + " ";
  s += (Time.wMonth >= 1 && Time.wMonth <= 12) ? Months[Time.wMonth - 1] : "";
  s += " " + std::to_string(Time.wYear) + " ";
  return s;
}

// The date cache of the Date header, shared by all connections.
std::mutex DateCacheLock;
std::string CachedDatePart;
WORD CachedYear = 0, CachedMonth = 0, CachedDay = 0;
}  // namespace

int(WSAAPI* SendSocket)(SOCKET, const char*, int, int) = send;

//--- The reply

void Respond(THttpServerThread* Conn) {
  if (Conn->Server->OnRequest) {
    HttpLockHold hold;
    if (TConnectionHook hook = Conn->Server->OnRequest) hook(Conn);
  }
  // The reply's time without progress counts from here.
  Conn->Life.Active();
  if (Conn->SendLength > 0) SendFile(Conn);
  if (Conn->BytesSent == 0 && Conn->ResponseBody.empty()) Conn->ResponseBody = " ";
  SendResponse(Conn, true);
}

bool SendResponse(THttpServerThread* Conn, bool WithBody) {
  if (Conn->Abort) {
    Conn->ResponseBody.clear();
    return false;
  }
  if (Conn->BytesSent == 0) {
    std::string h = StatusLine(Conn->Status);
    h += "\r\n";
    if (Conn->Status == Status304) {
      Conn->ResponseBody = " ";
    } else if (Conn->Status >= Status400 && Conn->Status <= Status404) {
      if (WithBody && Conn->ResponseBody.size() <= 1) {
        Conn->ResponseBody = ErrorBody(Conn->Status);
        Conn->ContentType = "text/plain";
      }
      if (Conn->Status == Status401) Conn->NoCache = true;
    }
    std::string name;
    {
      // A new start of the record may change it meanwhile.
      HttpLockHold hold;
      name = Conn->Server->ServerName;
    }
    if (!name.empty()) h += "Server: " + name + "\r\n";
    if (!Conn->AuthRealm.empty())
      h += "WWW-Authenticate: Basic realm=\"" + Conn->AuthRealm + "\"\r\n";
    if (Conn->AcceptRanges) h += "Accept-Ranges: bytes\r\n";
    if (!Conn->LastModified.empty() && Conn->Status != Status304) {
      h += "Date: " + HttpDateCached(Conn->StartTime) + "\r\n";
      h += "Last-Modified: " + Conn->LastModified + "\r\n";
    }
    if (!Conn->ContentType.empty()) h += "Content-Type: " + Conn->ContentType + "\r\n";
    if (WithBody && Conn->ResponseLength == 0)
      Conn->ResponseLength = static_cast<int32_t>(Conn->ResponseBody.size());
    // Above 1, not 0: a one-byte body carries no Content-Length line.
    if (Conn->Status <= Status206 && Conn->ResponseLength > 1)
      h += "Content-Length: " + std::to_string(Conn->ResponseLength) + "\r\n";
    if (!Conn->ContentRange.empty()) h += "Content-Range: bytes " + Conn->ContentRange + "\r\n";
    if (Conn->NoCache) h += "Cache-Control: no-cache\r\n";
    h += "Connection: close\r\n";
    Conn->ResponseHeader = h;

    CallHook(Conn, &THttpServerThread::OnResponseHeader);
    if (Conn->Abort || Conn->ResponseHeader.empty()) {
      Conn->ResponseBody.clear();
      return false;
    }
    if (Conn->ResponseHeader.back() != '\n') Conn->ResponseHeader += "\r\n";
    std::string out = Conn->ResponseHeader + "\r\n";
    if (Conn->Method == MethodHead) Conn->ResponseBody = " ";
    // A body that is not paced and fits in the same send goes out with the
    // header: under Wine every send is several server round trips.
    bool together = Conn->SpeedLimit == 0 && out.size() + Conn->ResponseBody.size() <= SendChunk;
    int32_t length = static_cast<int32_t>(Conn->ResponseBody.size());
    if (together) out += Conn->ResponseBody;
    if (!SendData(Conn, out, false)) {
      Conn->ResponseBody.clear();
      return false;
    }
    if (together) {
      Conn->ResponseBody.clear();
      Conn->BodySent += length;
      return true;
    }
  }
  if (Conn->Method == MethodHead) Conn->ResponseBody = " ";
  int32_t length = static_cast<int32_t>(Conn->ResponseBody.size());
  bool ok = SendData(Conn, Conn->ResponseBody, true);
  if (ok) Conn->BodySent += length;
  return ok;
}

// One send of Data on the connection's socket, waiting while the socket
// takes nothing: the wait sleeps until the socket can take more, the idle
// time-out since the last byte went out (WaitLimit), the stop or an abort,
// with one more try when the time is out, in case an event was missed. A
// send asked to give its place at the bound gives it when its socket takes
// nothing, or, once full again, takes nothing more within GiveWayLookMs:
// what the system frees once for a client that reads nothing is no sign
// that it reads. The byte count, or -1.
static int SendSome(THttpServerThread* Conn, const char* Data, int Length) {
  for (;;) {
    int sent = SendSocket(Conn->Socket, Data, Length, 0);
    if (sent > 0) {
      Conn->Life.Active();
      if (Conn->GiveWay) {
        if (Conn->GiveWayLook == 0) {
          Conn->GiveWayLook = GetTickCount64() + GiveWayLookMs;
        } else if (Conn->GiveWayRefused) {
          // Room came again after the socket was full: its client reads.
          Conn->GiveWay = false;
          Conn->GiveWayLook = 0;
        }
        Conn->GiveWayRefused = false;
      }
    }
    if (sent >= 0) return sent;
    const int error = WSAGetLastError();
    if (error != WSAEWOULDBLOCK || Conn->Mode == SocketBlocking) {
      // A blocking send that timed out leaves the socket undefined.
      if (error == WSAETIMEDOUT && Conn->Mode == SocketBlocking)
        ChangeSocketMode(Conn, SocketSpoilt);
      return -1;
    }
    if (Conn->Abort || !Conn->Server->Running) return -1;
    const ULONGLONG now = GetTickCount64();
    DWORD left = WaitLimit(Conn, now).Ms;
    if (Conn->GiveWay) {
      if (Conn->GiveWayLook == 0 || now >= Conn->GiveWayLook) return -1;
      Conn->GiveWayRefused = true;
      left = std::min<DWORD>(left, static_cast<DWORD>(Conn->GiveWayLook - now));
    }
    if (left == 0) return -1;
    ChangeSocketMode(Conn, SocketSending);
    Conn->Life.SendWaiting(true);
    WaitForSocket(Conn, left);
    Conn->Life.SendWaiting(false);
    if (Conn->Abort || !Conn->Server->Running) return -1;
  }
}

bool SendData(THttpServerThread* Conn, std::string& Data, bool IsBody) {
  if (Data.empty()) return true;
  if (Conn->Mode == SocketBlocking) {
    // A socket that could be made neither non-blocking nor watched: a send
    // time-out bounds each pass instead.
    DWORD ms = Conn->IdleTimeout > 0 ? static_cast<DWORD>(Conn->IdleTimeout) * 1000 : BlockingSendMs;
    setsockopt(Conn->Socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  }
  int cycle = 0;  // passes modulo 8, anew in every call
  int32_t total = 0;
  bool second = false;
  size_t done = 0;
  for (;;) {
    if (Conn->Abort || !Conn->Server->Running) {
      Data.clear();
      Conn->Abort = true;
      return false;
    }
    uint8_t limit = Conn->SpeedLimit;  // read every pass: a change applies at once
    bool limited = IsBody && limit != 0;
    size_t chunk = SendChunk;
    if (limited) {
      chunk = PacedChunk;
      if ((limit == 1 && cycle != 0) || (limit == 2 && cycle % 2 == 1)) chunk = 0;
    }
    chunk = std::min(chunk, Data.size() - done);
    int sent = 0;
    if (chunk > 0) sent = SendSome(Conn, Data.data() + done, static_cast<int>(chunk));
    if (sent < 0) {  // a socket error, a stall, the stop or an abort ends the reply
      Data.clear();
      Conn->Abort = true;
      return false;
    }
    done += sent;
    Conn->BytesSent += sent;
    if (done >= Data.size()) {
      Data.clear();
      return true;
    }
    if (limited) Sleep(PacePauseMs);
    if (sent > 0 && Conn->OnProgress) {
      total += sent;
      ReportProgress(Conn, total);
    }
    if (!second) {
      // A reply that needs a second pass waits for the socket's write
      // events from now on, and its closing drain for the peer's close; a
      // reply that goes out in single passes leaves the socket as it is,
      // so the drain won't wait.
      second = true;
      ChangeSocketMode(Conn, SocketSending);
    }
    cycle = (cycle + 1) % 8;
  }
}

void ReportProgress(THttpServerThread* Conn, int32_t n) {
  SYSTEMTIME now;
  GetSystemTime(&now);
  int32_t t = now.wMinute * 60 + now.wSecond;
  if (std::abs(t - Conn->ProgressTime) <= 2) return;
  Conn->ProgressTime = t;
  int64_t done = static_cast<int64_t>(Conn->BodySent) + n;
  if (Conn->SendLength <= 0 || Conn->SendLength < done)
    Conn->Progress = 99;
  else
    Conn->Progress = static_cast<int32_t>(done * 100 / Conn->SendLength);
  CallHook(Conn, &THttpServerThread::OnProgress);
}

void SendFile(THttpServerThread* Conn) {
  if (Conn->FileHandle == INVALID_HANDLE_VALUE) return;
  if (Conn->Method == MethodHead) {
    CloseFile(Conn);
    Conn->SendLength = 0;
    return;
  }
  if (Conn->SendOffset > 0 &&
      SetFilePointer(Conn->FileHandle, Conn->SendOffset, nullptr, FILE_BEGIN) ==
          INVALID_SET_FILE_POINTER) {
    CloseFile(Conn);
    return;
  }
  int32_t remaining = Conn->SendLength;
  while (remaining > 0) {
    DWORD chunk = static_cast<DWORD>(std::min(remaining, FileChunk));
    Conn->ResponseBody.assign(chunk, '\0');
    DWORD got = 0;
    if (!ReadFile(Conn->FileHandle, &Conn->ResponseBody[0], chunk, &got, nullptr)) {
      Conn->ResponseBody.clear();
      Conn->Status = Status404;
      break;
    }
    Conn->ResponseBody.resize(got);
    if (got == 0) break;  // the file ended early
    remaining -= static_cast<int32_t>(got);
    // The chunk that completes the count stays for the final send of Respond.
    if (remaining > 0) SendResponse(Conn, false);
    if (Conn->Abort) break;
  }
  CloseFile(Conn);
}

//--- Date and time texts

std::string DateText(const SYSTEMTIME& Time) {
  return ShortStr(Padded(Time.wYear, 4) + "-" + Padded(Time.wMonth, 2) + "-" +
                      Padded(Time.wDay, 2), 15);
}

std::string TimeText(const SYSTEMTIME& Time) {
  return ShortStr(Padded(Time.wHour, 2) + ":" + Padded(Time.wMinute, 2) + ":" +
                      Padded(Time.wSecond, 2), 11);
}

std::string DateTimeText(const SYSTEMTIME& Time) {
  return ShortStr(DateText(Time) + " " + TimeText(Time), 255);
}

std::string HttpDate(const SYSTEMTIME& Time) {
  return ShortStr(HttpDatePart(Time) + TimeText(Time) + " GMT", 255);
}

std::string HttpDateCached(const SYSTEMTIME& Time) {
  std::string part;
  {
    std::lock_guard<std::mutex> hold(DateCacheLock);
    if (Time.wYear != CachedYear || Time.wMonth != CachedMonth || Time.wDay != CachedDay ||
        CachedDatePart.empty()) {
      CachedDatePart = ShortStr(HttpDatePart(Time), 31);
      CachedYear = Time.wYear;
      CachedMonth = Time.wMonth;
      CachedDay = Time.wDay;
    }
    part = CachedDatePart;
  }
  return ShortStr(part + TimeText(Time) + " GMT", 255);
}

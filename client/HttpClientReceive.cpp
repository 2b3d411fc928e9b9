// Receiving an answer without blocking: header, the first body part, the rest
// in memory or in the body file, up to the server's close.
#include <cstring>
#include <functional>
#include <vector>

#include "client/HttpClientUnit.h"
#include "server/HttpCriticalUnit.h"

namespace {
const size_t FirstRoom = 5120;
const size_t GrowBy = 30720;
const size_t MinFreeRoom = 1024;
const size_t BodyStart = 128;
const size_t FlushAbove = 4096;

// What has been received and not yet moved to Header, Body or the file.
struct ReceiveBuffer {
  std::vector<char> Data;
  size_t Count = 0;

  void Drop(size_t n) {
    memmove(Data.data(), Data.data() + n, Count - n);
    Count -= n;
  }
  std::string Take(size_t n) {
    std::string s(Data.data(), n);
    Drop(n);
    return s;
  }
};

struct BodyFile {
  HANDLE Handle = INVALID_HANDLE_VALUE;
  // Also on the way out of an exception.
  ~BodyFile() { Close(); }
  bool IsOpen() const { return Handle != INVALID_HANDLE_VALUE; }
  void Close() {
    if (IsOpen()) CloseHandle(Handle);
    Handle = INVALID_HANDLE_VALUE;
  }
};

void CallHook(THttpClientThread* r, TClientHook THttpClientThread::*Hook) {
  HttpLockHold hold;
  TClientHook h = r->*Hook;
  if (h != nullptr) h(r);
}

bool Cancelled(THttpClientThread* r) { return r->IsCancelled(); }

// The bytes before the empty line become Header; they and the empty line leave the buffer.
void SplitHeader(THttpClientThread* r, ReceiveBuffer& b, size_t HeaderLength) {
  r->Header = b.Take(HeaderLength);
  b.Drop(4);
  CallHook(r, &THttpClientThread::OnHeader);
}

void TakeBodyStart(THttpClientThread* r, ReceiveBuffer& b, size_t n) {
  r->Body = b.Take(n);
  CallHook(r, &THttpClientThread::OnBodyStart);
}

bool WriteAll(HANDLE File, const char* Data, size_t n) {
  DWORD done = 0;
  return n == 0 || (WriteFile(File, Data, static_cast<DWORD>(n), &done, nullptr) && done == n);
}

// Moves Body and the buffer into the body file. When the file cannot be
// created, everything stays in memory and the next flush tries again. False
// when a write failed: the file no longer holds the body.
bool FlushToFile(THttpClientThread* r, ReceiveBuffer& b, BodyFile& f) {
  if (r->FileName.empty() || (r->Body.empty() && b.Count == 0)) return true;
  if (!f.IsOpen()) {
    f.Handle = CreateFileA(r->FileName.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!f.IsOpen()) return true;
  }
  if (!WriteAll(f.Handle, r->Body.data(), r->Body.size())) return false;
  r->Written += static_cast<int32_t>(r->Body.size());
  r->Body.clear();
  if (!WriteAll(f.Handle, b.Data.data(), b.Count)) return false;
  r->Written += static_cast<int32_t>(b.Count);
  b.Count = 0;
  return true;
}

// Wakes on data or the close of the socket, on a cancel, or when the given
// time has passed. Without the socket's events or the cancel event it falls
// back to short pauses.
struct DataWait {
  WSAEVENT Event = WSA_INVALID_EVENT;
  SOCKET Socket;
  bool Armed = false;
  explicit DataWait(SOCKET s) : Socket(s) {
    Event = WSACreateEvent();
    // Also leaves the socket non-blocking.
    Armed = Event != WSA_INVALID_EVENT && WSAEventSelect(s, Event, FD_READ | FD_CLOSE) == 0;
  }
  ~DataWait() {
    if (Armed) WSAEventSelect(Socket, nullptr, 0);
    if (Event != WSA_INVALID_EVENT) WSACloseEvent(Event);
  }
  DataWait(const DataWait&) = delete;
  DataWait& operator=(const DataWait&) = delete;

  void Wait(HANDLE Cancel, DWORD Ms) {
    if ((!Armed || Cancel == nullptr) && Ms > 100) Ms = 100;
    HANDLE events[2];
    DWORD n = 0;
    if (Cancel != nullptr) events[n++] = Cancel;
    if (Armed) events[n++] = Event;
    if (n == 0) Sleep(Ms);
    else WaitForMultipleObjects(n, events, FALSE, Ms);
    // A read after the reset arms FD_READ again, so no arrival is missed.
    if (Armed) WSAResetEvent(Event);
  }
};

// Milliseconds from Now until a time-out of Seconds counted from Since is
// just past due; Limit when that is sooner or the time-out does not apply.
DWORD DueIn(int32_t Seconds, uint64_t Since, uint64_t Now, DWORD Limit) {
  if (Seconds <= 0) return Limit;
  uint64_t span = static_cast<uint64_t>(Seconds) * 1000;
  uint64_t gone = Now > Since ? Now - Since : 0;
  uint64_t left = gone > span ? 0 : span - gone + 1;
  return left < Limit ? static_cast<DWORD>(left) : Limit;
}

bool Expired(int32_t Seconds, uint64_t Since, uint64_t Now) {
  return Seconds > 0 && Now > Since && Now - Since > static_cast<uint64_t>(Seconds) * 1000;
}

// The first CR LF CR LF in Data[From, Count), or npos.
size_t FindEmptyLine(const ReceiveBuffer& b, size_t From) {
  for (size_t i = From; i + 4 <= b.Count; ++i)
    if (memcmp(b.Data.data() + i, "\r\n\r\n", 4) == 0) return i;
  return std::string::npos;
}

// The passes of ReceiveResponse; Abort ends it as failed.
bool ReceiveLoop(THttpClientThread* r, ReceiveBuffer& b, BodyFile& file,
                 const std::function<bool()>& abort) {
  int phase = 0;  // 0 header, 1 waiting for the body start, 2 the rest
  DataWait wait(r->Socket);
  uint64_t lastData = r->StartTick;
  b.Data.resize(FirstRoom);

  for (;;) {
    if (Cancelled(r)) return abort();
    int n = recv(r->Socket, b.Data.data() + b.Count, static_cast<int>(b.Data.size() - b.Count), 0);

    if (n > 0) {
      lastData = ClientTickMs();
      size_t searchFrom = b.Count >= 3 ? b.Count - 3 : 0;
      b.Count += n;
      r->Received += n;
      if (r->MaxBytes > 0 && r->Received > r->MaxBytes) return abort();
      // One piece of data may pass several phases.
      if (phase == 0) {
        size_t end = FindEmptyLine(b, searchFrom);
        if (end != std::string::npos) {
          SplitHeader(r, b, end);
          phase = 1;
          if (Cancelled(r)) return false;
        }
      }
      if (phase == 1 && b.Count >= BodyStart) {
        TakeBodyStart(r, b, BodyStart);
        phase = 2;
        if (Cancelled(r)) return false;
      }
      if (phase == 2 && b.Count > FlushAbove && !FlushToFile(r, b, file)) return abort();
      if (b.Data.size() - b.Count < MinFreeRoom) b.Data.resize(b.Data.size() + GrowBy);
    } else if (n == 0) {
      // The server has closed: whatever came is the answer.
      if (r->Received == 0) return false;
      if (phase == 0) {
        r->Header = b.Take(b.Count);
        CallHook(r, &THttpClientThread::OnHeader);
        phase = 1;
        if (Cancelled(r)) return false;
      }
      if (phase == 1) {
        TakeBodyStart(r, b, b.Count);
        phase = 2;
        if (Cancelled(r)) return false;
      }
      if (!FlushToFile(r, b, file)) return abort();
      file.Close();
      r->Body.append(b.Data.data(), b.Count);
      b.Count = 0;
      return true;
    } else {
      // Also "no data yet"; a broken connection ends only by a time-out or a
      // cancel. Sleep until data, the close, a cancel or the nearer time-out.
      uint64_t now = ClientTickMs();
      DWORD ms = DueIn(r->TotalTimeout, r->StartTick, now, INFINITE);
      ms = DueIn(r->IdleTimeout, lastData, now, ms);
      wait.Wait(r->CancelEvent, ms);
    }

    uint64_t now = ClientTickMs();
    if (Expired(r->TotalTimeout, r->StartTick, now) || Expired(r->IdleTimeout, lastData, now))
      return abort();
  }
}
}  // namespace

bool ReceiveResponse(THttpClientThread* r) {
  r->Header.clear();
  r->Body.clear();
  r->Received = 0;
  ReceiveBuffer b;
  BodyFile file;
  u_long nonBlocking = 1;
  ioctlsocket(r->Socket, FIONBIO, &nonBlocking);

  // Every failure deletes a body file that was opened.
  auto abort = [&]() {
    if (file.IsOpen()) {
      file.Close();
      DeleteFileA(r->FileName.c_str());
    }
    return false;
  };
  // Out of memory (the buffer, the copies into Header and Body) or a throwing
  // hook fails the request like any other failure.
  try {
    return ReceiveLoop(r, b, file, abort);
  } catch (...) {
    return abort();
  }
}

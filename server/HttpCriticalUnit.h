// The one process-wide lock. Held around every hook a connection or outbound
// request calls, and by the GUI thread for the data those hooks share.
#pragma once
#include <windows.h>

extern CRITICAL_SECTION HttpLock;

// How often the calling thread holds HttpLock through HttpLockHold. Kept in
// a Win32 thread-local slot: a C++ thread_local costs every new connection
// thread Wine server calls for the runtime's data of that thread.
struct THttpLockDepth {
  DWORD Slot = TLS_OUT_OF_INDEXES;
  operator int() const { return static_cast<int>(reinterpret_cast<INT_PTR>(TlsGetValue(Slot))); }
  THttpLockDepth& operator=(int Depth) {
    TlsSetValue(Slot, reinterpret_cast<LPVOID>(static_cast<INT_PTR>(Depth)));
    return *this;
  }
  THttpLockDepth& operator++() { return *this = *this + 1; }
  THttpLockDepth& operator--() { return *this = *this - 1; }
};
extern THttpLockDepth HttpLockDepth;

// Scoped hold of HttpLock.
struct HttpLockHold {
  HttpLockHold() {
    EnterCriticalSection(&HttpLock);
    ++HttpLockDepth;
  }
  ~HttpLockHold() {
    --HttpLockDepth;
    LeaveCriticalSection(&HttpLock);
  }
  HttpLockHold(const HttpLockHold&) = delete;
  HttpLockHold& operator=(const HttpLockHold&) = delete;
};

// Scoped release of every hold the calling thread has on HttpLock, for a
// slow step inside a hook that touches no shared data; the holds are taken
// back at the end of the scope. Nothing read under the lock before may be
// trusted after it without a new look.
struct HttpLockRelease {
  HttpLockRelease() : Depth(HttpLockDepth) {
    for (int i = 0; i < Depth; ++i) LeaveCriticalSection(&HttpLock);
    HttpLockDepth = 0;
  }
  ~HttpLockRelease() {
    for (int i = 0; i < Depth; ++i) EnterCriticalSection(&HttpLock);
    HttpLockDepth = Depth;
  }
  HttpLockRelease(const HttpLockRelease&) = delete;
  HttpLockRelease& operator=(const HttpLockRelease&) = delete;

 private:
  int Depth;
};

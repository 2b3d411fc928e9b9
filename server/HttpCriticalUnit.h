// The one process-wide lock. Held around every hook a connection or outbound
// request calls, and by the GUI thread for the data those hooks share.
#pragma once
#include <windows.h>

extern CRITICAL_SECTION HttpLock;

// Scoped hold of HttpLock.
struct HttpLockHold {
  HttpLockHold() { EnterCriticalSection(&HttpLock); }
  ~HttpLockHold() { LeaveCriticalSection(&HttpLock); }
  HttpLockHold(const HttpLockHold&) = delete;
  HttpLockHold& operator=(const HttpLockHold&) = delete;
};

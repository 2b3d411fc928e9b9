#include "server/HttpCriticalUnit.h"

CRITICAL_SECTION HttpLock;
THttpLockDepth HttpLockDepth;

namespace {
// Created before any other unit's globals and deleted after them: this unit
// is initialised first (init_priority), so the lock outlives all other code.
struct HttpLockLife {
  HttpLockLife() {
    InitializeCriticalSection(&HttpLock);
    HttpLockDepth.Slot = TlsAlloc();
  }
  ~HttpLockLife() {
    DeleteCriticalSection(&HttpLock);
    if (HttpLockDepth.Slot != TLS_OUT_OF_INDEXES) TlsFree(HttpLockDepth.Slot);
  }
};
HttpLockLife lockLife __attribute__((init_priority(101)));
}  // namespace

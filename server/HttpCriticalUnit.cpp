#include "server/HttpCriticalUnit.h"

CRITICAL_SECTION HttpLock;
thread_local int HttpLockDepth = 0;

namespace {
// Created before any other unit's globals and deleted after them: this unit
// is initialised first (init_priority), so the lock outlives all other code.
struct HttpLockLife {
  HttpLockLife() { InitializeCriticalSection(&HttpLock); }
  ~HttpLockLife() { DeleteCriticalSection(&HttpLock); }
};
HttpLockLife lockLife __attribute__((init_priority(101)));
}  // namespace

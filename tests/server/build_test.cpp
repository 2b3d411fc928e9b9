#include <doctest.h>
#include <cstring>
#include "server/HttpCriticalUnit.h"

// The build compiles narrow literals to Windows-1252 bytes.
TEST_CASE("texts are Windows-1252 and the lock works") {
  const char* t = "Ordner wählen";
  CHECK(std::strlen(t) == 13);
  CHECK(static_cast<unsigned char>(t[8]) == 0xE4);
  HttpLockHold hold;
  CHECK(TryEnterCriticalSection(&HttpLock));
  LeaveCriticalSection(&HttpLock);
}

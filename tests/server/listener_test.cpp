#include <doctest.h>
#include "net_fixture.h"

namespace {
void OkHook(THttpServerThread* Conn) {
  Conn->Status = Status200;
  Conn->ResponseBody = "hello";
}
}  // namespace

TEST_CASE("a started server answers on its port") {
  TestServer t;
  REQUIRE(t.Start(OkHook));
  CHECK(Exchange(t.Port(), "GET / HTTP/1.0\r\n\r\n") ==
        "HTTP/1.0 200 Ok\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
}

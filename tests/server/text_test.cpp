/*
 * Checks the server's text helpers on fixed inputs: URL escaping and unescaping, umlaut entities,
 * dotted IPv4 text both ways, and the client address taken from a forwarded header over a live
 * test server. Ip puts the first octet in the lowest byte, the order the address functions use.
 */
#include <doctest.h>

#include <string>

#include "server/HttpServerUnit.h"
#include "net_fixture.h"

namespace {
int32_t Ip(int a, int b, int c, int d) {
  // Ip(192, 168, 0, 1) gives 0x0100A8C0: 192 in the low byte and 1 in the high one.
  return static_cast<int32_t>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b) << 8 |
                              static_cast<uint32_t>(c) << 16 | static_cast<uint32_t>(d) << 24);
}
}  // namespace

TEST_CASE("URLEncode keeps its own set of bytes and cuts at 255") {
  struct { const char* In; const char* Out; } Cases[] = {
      {"a b&c", "a%20b%26c"},
      {"/x/y.z?q,r", "/x/y.z?q,r"},
      {"{}", "{%7D"},
      {"~", "%7E"},
      {"|:;=+%#\\", "%7C%3A%3B%3D%2B%25%23%5C"},
      {"AZaz09_-", "AZaz09_-"},
      {"Gr\xF6\xDF" "e", "Gr%F6%DFe"},
      {"", ""},
  };
  for (auto& c : Cases) CHECK(URLEncode(c.In) == c.Out);

  // 85 whole escapes, then the 86th cut in its middle.
  std::string Encoded = URLEncode(std::string(100, ' '));
  // Each blank becomes three characters, so 85 escapes fill the 255 exactly.
  CHECK(Encoded.size() == 255);
  std::string Expected;
  for (int i = 0; i < 85; ++i) Expected += "%20";
  CHECK(Encoded == Expected);
  CHECK(URLEncode(std::string(84, ' ') + "ab").size() == 254);
  // 84 escapes and two letters make 254, which leaves room for only the '%' of the last blank's
  // escape.
  CHECK(URLEncode(std::string(84, ' ') + "ab ") == Expected.substr(0, 252) + "ab%");
  CHECK(URLEncode(std::string(300, 'a')) == std::string(255, 'a'));
}

TEST_CASE("EncodeUmlauts replaces only the seven German letters") {
  struct { const char* In; const char* Out; } Cases[] = {
      {"Gr\xF6\xDF" "e", "Gr&ouml;&szlig;e"},
      {"a&b<c\">", "a&b<c\">"},
      {"\xC4\xD6\xDC\xE4\xFC", "&Auml;&Ouml;&Uuml;&auml;&uuml;"},
      {"\xE9", "\xE9"},
  };
  for (auto& c : Cases) CHECK(EncodeUmlauts(c.In) == c.Out);
  std::string Cut = EncodeUmlauts(std::string(250, 'x') + "\xE4");
  // 250 letters and the six characters of &auml; make 256, so the cut drops the closing semicolon.
  CHECK(Cut == std::string(250, 'x') + "&auml");
  CHECK(EncodeUmlauts(std::string(300, '\xDF')).size() == 255);
}

TEST_CASE("URLDecode decodes once and copies bad escapes") {
  struct { const char* In; const char* Out; } Cases[] = {
      {"a+b%20c", "a b c"},
      {"%41%4a%4A", "AJJ"},
      {"100%", "100%"},
      {"1%4", "1%4"},
      {"%zz", "%zz"},
      {"%4G", "%4G"},
      {"%%41", "%A"},
      {"%2541", "%41"},
      {"%2e%2E", ".."},
  };
  // '%%41' shows that a bad escape is copied one character at a time, so the second '%' still
  // starts a good one; '%2541' shows that the result is not decoded a second time.
  for (auto& c : Cases) CHECK(URLDecode(c.In) == c.Out);
  CHECK(URLDecode("%00") == std::string(1, '\0'));
  CHECK(URLDecode("%FF") == "\xFF");
}

TEST_CASE("StrToIPv4 and IPv4ToStr") {
  struct { const char* In; int32_t Out; } Cases[] = {
      {"192.168.0.1", Ip(192, 168, 0, 1)},
      {"1..2.3", Ip(1, 0, 2, 3)},
      {"010.1.1.1", Ip(10, 1, 1, 1)},
      {"255.255.255.255", -1},
      {"256.1.1.1", 0}, {"1.2.3", 0}, {"1.2.3.4.5", 0}, {" 1.2.3.4", 0},
      {"1.2.3.x", 0}, {"1.2.3.-4", 0}, {"", 0}, {"0.0.0.0", 0}, {"...", 0},
  };
  for (auto& c : Cases) {
    CAPTURE(std::string(c.In));
    CHECK(StrToIPv4(c.In) == c.Out);
  }
  CHECK((StrToIPv4("192.168.0.1") & 0xFF) == 192);
  CHECK(IPv4ToStr(Ip(192, 168, 0, 10)) == "192.168.0.10");
  CHECK(IPv4ToStr(StrToIPv4("10.0.0.255")) == "10.0.0.255");
  CHECK(IPv4ToStr(0) == "0.0.0.0");
  CHECK(IPv4ToStr(-1) == "255.255.255.255");
}

namespace {
int32_t SeenClient = 0;
void RecordClient(THttpServerThread* Conn) { SeenClient = ClientAddress(Conn); }
}  // namespace

TEST_CASE("ClientAddress takes a forwarded address only when it is not private") {
  TestServer t;
  REQUIRE(t.Start(RecordClient));
  const int32_t Peer = Ip(127, 0, 0, 1);
  // The peer is the loopback client; the first list entry, cut at a comma or semicolon and
  // trimmed, replaces it except for 192.168 and 127 addresses, unparsable text, an empty first
  // entry or 0.0.0.0.
  struct { const char* Header; int32_t Out; } Cases[] = {
      {"", Peer},
      {"X-Forwarded-For: 192.168.1.5\r\n", Peer},
      {"X-Forwarded-For: 127.0.0.9\r\n", Peer},
      {"X-Forwarded-For: 80.1.2.3, 10.0.0.1\r\n", Ip(80, 1, 2, 3)},
      {"X-Forwarded-For: 80.1.2.3;x\r\n", Ip(80, 1, 2, 3)},
      {"X-Forwarded-For: 80.1.2.3 ;x, 10.0.0.1\r\n", Ip(80, 1, 2, 3)},
      {"x-forwarded-for:   10.1.2.3  \r\n", Ip(10, 1, 2, 3)},
      {"X-Forwarded-For: 172.16.0.1\r\n", Ip(172, 16, 0, 1)},
      {"X-Forwarded-For: unknown\r\n", Peer},
      {"X-Forwarded-For: ,80.1.2.3\r\n", Peer},
      {"X-Forwarded-For: 0.0.0.0\r\n", Peer},
  };
  for (auto& c : Cases) {
    CAPTURE(std::string(c.Header));
    // Reset before each request, so a request that never reaches the hook leaves 0 instead of the
    // value from the case before.
    SeenClient = 0;
    std::string Reply = Exchange(t.Port(), std::string("GET / HTTP/1.0\r\n") + c.Header + "\r\n");
    CHECK(Reply.compare(0, 9, "HTTP/1.0 ") == 0);
    CHECK(SeenClient == c.Out);
  }
}

/*
 * Checks how the server's address is found and how it is entered into and removed from the link
 * list through HTTP text queries, plus the text helpers involved. The address query fetches
 * "/online.txt" from the first web host, then the second, reads a "bvk" item naming the status
 * service (or uses the fallback host), asks that service, and stores its address in
 * StatusServiceIP. StatusWorld points the three host globals at fake servers and clears the link
 * state, putting the old values back when it ends. Fake handlers tell apart the address-file
 * fetch, the address query and link-list requests by their request target, and Targets lists what
 * each server received.
 */
#include <doctest.h>

#include <memory>
#include <thread>

#include "FakeHttpServer.h"
#include "client/LinklistService.h"
#include "server/PellicotMainUnit.h"
#include "skip.h"

namespace {
// Gathers the texts the unit would show the user, so tests can check what was shown.
std::vector<std::string> Shown;
void RecordMessage(const std::string& Text) { Shown.push_back(Text); }

// Points the hosts at the test's servers and resets the unit's state; the
// old values come back at the end.
struct StatusWorld {
  // Saves the host globals and link port on construction, so the destructor can put them back.
  std::string Web = MakerWebHost, Web2 = MakerSecondWebHost, Fallback = StatusFallbackHost;
  uint16_t LinkPort = StatusLinkPort;
  StatusWorld(const std::string& WebHost, const std::string& SecondHost, const std::string& FallbackHost) {
    MakerWebHost = WebHost;
    MakerSecondWebHost = SecondHost;
    StatusFallbackHost = FallbackHost;
    // Forgets any known service, so each query starts from the address file.
    StatusServiceIP = 0;
    LinkRef.clear();
    CfgLinkTitle.clear();
    CfgLinkDescr.clear();
    HttpServer.Running = false;
    HttpServer.Port = 8123;
    Shown.clear();
    ShowUserMessage = RecordMessage;
  }
  ~StatusWorld() {
    MakerWebHost = Web;
    MakerSecondWebHost = Web2;
    StatusFallbackHost = Fallback;
    StatusLinkPort = LinkPort;
    StatusServiceIP = 0;
    LinkRef.clear();
    CfgLinkTitle.clear();
    CfgLinkDescr.clear();
    HttpServer.Running = false;
    HttpServer.Port = 0;
  }
};

// A loopback address with no listener, so any connection to it is refused.
std::string Closed() { return "127.0.0.1:" + std::to_string(UnusedPort()); }

// A status service: the address query gets AddressAnswer, the link-list
// requests EntryAnswer.
FakeHttpServer::Handler Service(const std::string& AddressAnswer, const std::string& EntryAnswer = "OK") {
  // A request whose target holds "LinkAction=" is a link-list entry or removal; anything else is
  // the address query.
  return [=](FakeConnection& c) {
    bool entry = RequestTarget(c.Request).find("LinkAction=") != std::string::npos;
    SendAll(c.Socket, HttpAnswer(entry ? EntryAnswer : AddressAnswer));
  };
}

FakeHttpServer::Handler AddressFile(const std::string& Text) {
  return [=](FakeConnection& c) {
    // Only "/online.txt" gets the text; any other target gets a 404 with an empty body.
    SendAll(c.Socket, RequestTarget(c.Request) == "/online.txt" ? HttpAnswer(Text)
                                                                : HttpAnswer("", "HTTP/1.0 404 Not Found"));
  };
}

std::vector<std::string> Targets(FakeHttpServer& s) {
  std::vector<std::string> t;
  for (const std::string& r : s.Requests()) t.push_back(RequestTarget(r));
  return t;
}

const std::string AddressTarget = "/-01/?app=Pellicot&appver=110";
const int32_t Loopback = 0x0100007F;  // 127.0.0.1 in network byte order
}  // namespace

TEST_CASE("OnlineErrorText and SplitCommaText") {
  // Codes 0 to 3 each have their own text, and every higher code shares the text of code 4.
  CHECK(OnlineErrorText(0) == "");
  CHECK(OnlineErrorText(1) == "Internet nicht erreichbar");
  CHECK(OnlineErrorText(2) == "Gegenstelle nicht erreichbar");
  CHECK(OnlineErrorText(3) == "keine IP ermittelbar");
  CHECK(OnlineErrorText(4) == "unbekannter Fehler");
  CHECK(OnlineErrorText(255) == "unbekannter Fehler");

  struct Case {
    const char* text;
    std::vector<std::string> items;
  } cases[] = {
      {"x=1,bvk=127.0.0.1:8080 y=2", {"x=1", "bvk=127.0.0.1:8080", "y=2"}},
      {"\"a b\",c", {"a b", "c"}},
      {"\"bvk= 1.2.3.4 \"", {"bvk= 1.2.3.4 "}},
      {"a,,b", {"a", "", "b"}},
      {"a,", {"a", ""}},
      {"a , b", {"a", "b"}},
      {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"  ", {}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.text);
    CHECK(SplitCommaText(c.text) == c.items);
  }
}

TEST_CASE("HttpGetText: only a 200 OK with a body counts") {
  // Only a 200 whose status line has a reason phrase yields the body, in any case; a bare "200"
  // yields an empty string.
  struct Case {
    const char* what;
    std::string answer, result;
  } cases[] = {
      {"200", HttpAnswer("body"), "body"},
      {"lower-case reason", HttpAnswer("body", "HTTP/1.0 200 ok"), "body"},
      {"404", HttpAnswer("body", "HTTP/1.0 404 Not Found"), ""},
      {"no reason phrase", HttpAnswer("body", "HTTP/1.0 200"), ""},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    FakeHttpServer server(ReplyWith(c.answer));
    CHECK(HttpGetText(server.HostPort() + "/x?y") == c.result);
    // The path and query after the host are sent unchanged as the request target.
    CHECK(Targets(server) == std::vector<std::string>{"/x?y"});
  }
  // A refused connection also yields an empty string.
  CHECK(HttpGetText(Closed() + "/") == "");
}

namespace {
int Dispatched = 0;
// Counts only WM_APP + 1, so other messages sent to the window do not change the count.
LRESULT CALLBACK CountingProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_APP + 1) ++Dispatched;
  return DefWindowProcA(w, m, wp, lp);
}
}  // namespace

TEST_CASE("HttpGetText dispatches window messages while it waits; the end of the program cancels") {
  WNDCLASSA wc{};
  wc.lpfnWndProc = CountingProc;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.lpszClassName = "PellicotClientTestWindow";
  RegisterClassA(&wc);
  // A message-only window, so nothing appears on screen.
  HWND w = CreateWindowA(wc.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  REQUIRE(w != nullptr);

  FakeHttpServer slow([](FakeConnection& c) {
    Sleep(400);
    SendAll(c.Socket, HttpAnswer("late"));
  });
  Dispatched = 0;
  // The message is posted before the call; a count of 1 afterwards shows HttpGetText handled
  // messages during the server's 400 ms delay.
  PostMessageA(w, WM_APP + 1, 0, 0);
  CHECK(HttpGetText(slow.HostPort() + "/") == "late");
  CHECK(Dispatched == 1);

  FakeHttpServer silent(HoldUntilReleased());
  SUBCASE("the flag") {
    // With the flag set beforehand, a silent server is given up on well inside 3 s.
    HttpWaitTerminated = true;
    int64_t t0 = NowMs();
    CHECK(HttpGetText(silent.HostPort() + "/") == "");
    CHECK(NowMs() - t0 < 3000);
  }
  SUBCASE("WM_QUIT sets the flag and is posted again") {
    // HttpGetText takes WM_QUIT from the queue, sets the flag and posts it again, so the quit
    // still reaches the main loop with its exit code 7.
    PostQuitMessage(7);
    int64_t t0 = NowMs();
    CHECK(HttpGetText(silent.HostPort() + "/") == "");
    CHECK(NowMs() - t0 < 3000);
    CHECK(HttpWaitTerminated);
    MSG m;
    REQUIRE(PeekMessageA(&m, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    CHECK(m.wParam == 7);
  }
  // Clears the flag, which either subcase may have set, so later tests can wait on servers again.
  HttpWaitTerminated = false;
  DestroyWindow(w);
}

TEST_CASE("HttpGetText returns at once when the program ends during an endless answer") {
  EndlessAnswer stream;
  FakeHttpServer server(stream.Handler());
  std::atomic<int64_t> endAt{0};
  std::thread ender([&] {
    // If the stream never passes its mark the flag is never set, and the REQUIRE below fails.
    if (!WaitFor([&] { return stream.PassedMark != 0; }, 15000)) return;
    endAt = NowMs();
    HttpWaitTerminated = true;
  });
  CHECK(HttpGetText(server.HostPort() + "/") == "");
  int64_t returned = NowMs();
  ender.join();
  HttpWaitTerminated = false;
  REQUIRE(endAt != 0);
  // The return must come within 1.5 s of the flag being set, while data is still arriving.
  CHECK(returned - endAt < 1500);
}

TEST_CASE("hosts that do not resolve: the address query fails and connects nowhere" * doctest::test_suite("machine")) {
  std::string name = UnresolvableName();
  if (name.empty()) {
    SkipCheck("this machine's resolver answers even names under .invalid");
    return;
  }
  // The address file and the service in one: a connect to address 0 would
  // reach it and give a wrong address.
  std::atomic<uint16_t> localPort{0};
  FakeHttpServer local([&](FakeConnection& c) {
    bool file = RequestTarget(c.Request) == "/online.txt";
    // The address file would point back at this same server, so a wrong connect to address 0 would
    // finish the whole query with an address.
    SendAll(c.Socket, HttpAnswer(file ? "bvk=127.0.0.1:" + std::to_string(localPort) : "IPs=80.1.2.3"));
  });
  REQUIRE(local.Listening());
  localPort = local.Port();
  std::string unresolved = name + ":" + std::to_string(local.Port());
  FakeHttpServer web(AddressFile("other=1"));
  const struct {
    const char* what;
    std::string web, second;
    uint8_t error;
  } cases[] = {{"neither web host resolves", unresolved, unresolved, OnlineNoInternet},
               {"the fallback service does not resolve", web.HostPort(), unresolved, OnlineNoService}};
  for (const auto& c : cases) {
    CAPTURE(c.what);
    StatusWorld world(c.web, c.second, unresolved);
    // The outputs start with values the query never gives, to show each one is overwritten.
    int32_t service = -1;
    uint8_t error = 99;
    std::string ip = "old";
    FindInternetIPOnline(false, service, error, ip);
    CHECK(error == c.error);
    CHECK(ip == "");
    CHECK(service == 0);
    CHECK(StatusServiceIP == 0);
  }
  // The local server got no request, so neither name was connected to as address 0.
  CHECK(local.RequestCount() == 0);
}

TEST_CASE("address query: address file, service address and answer") {
  int32_t service = -1;
  uint8_t error = 99;
  std::string ip = "old";

  // Without an address file the query stops at code 1 and the fallback service is never asked.
  SUBCASE("neither web host answers: code 1, the service is not asked") {
    FakeHttpServer fallback(Service("IPs=80.1.2.3"));
    StatusWorld world(Closed(), Closed(), fallback.HostPort());
    FindInternetIPOnline(false, service, error, ip);
    CHECK(error == OnlineNoInternet);
    CHECK(ip == "");
    CHECK(service == 0);
    CHECK(fallback.RequestCount() == 0);
    CHECK(StatusServiceIP == 0);
  }
  SUBCASE("a port in bvk: the query goes there; two addresses: the first") {
    FakeHttpServer svc(Service("Other=1\r\nIPs=80.1.2.3,81.4.5.6\r\n"));
    FakeHttpServer web(AddressFile("x=1,bvk=127.0.0.1:" + std::to_string(svc.Port()) + " y=2"));
    StatusWorld world(web.HostPort(), Closed(), Closed());
    FindInternetIPOnline(false, service, error, ip);
    CHECK(error == OnlineOK);
    CHECK(ip == "80.1.2.3");
    // The service's address is stored both in the output and in StatusServiceIP.
    CHECK(service == Loopback);
    CHECK(StatusServiceIP == Loopback);
    CHECK(Targets(web) == std::vector<std::string>{"/online.txt"});
    REQUIRE(svc.RequestCount() == 1);
    CHECK(RequestTarget(svc.Requests()[0]) == AddressTarget);
    // The Host line of the address query carries no port, though the service was reached on one.
    CHECK(svc.Requests()[0].find("\r\nHost: 127.0.0.1\r\n") != std::string::npos);
  }
  // A 200 with an empty body from the first host makes the query try the second; the "bvk" key
  // matches in any case, and a quoted value with spaces around it is trimmed.
  SUBCASE("the second web host when the first fails; bvk in quotes and any case") {
    FakeHttpServer svc(Service("ips=80.1.2.3"));
    FakeHttpServer first(AddressFile(""));  // 200 with an empty body does not count
    FakeHttpServer second(AddressFile("\"BVK= 127.0.0.1:" + std::to_string(svc.Port()) + " \""));
    StatusWorld world(first.HostPort(), second.HostPort(), Closed());
    FindInternetIPOnline(false, service, error, ip);
    CHECK(error == OnlineOK);
    CHECK(ip == "80.1.2.3");
    CHECK(first.RequestCount() == 1);
    CHECK(second.RequestCount() == 1);
  }
  SUBCASE("no bvk, or an empty one: the fallback host") {
    FakeHttpServer fallback(Service("IPs=80.1.2.3"));
    // An address file without "bvk", with an empty value, or with one without dots falls back to
    // the fallback host; each try sends it one query.
    for (const char* file : {"other=1", "bvk=", "bvk=nodots"}) {
      CAPTURE(file);
      FakeHttpServer web(AddressFile(file));
      StatusWorld world(web.HostPort(), Closed(), fallback.HostPort());
      FindInternetIPOnline(false, service, error, ip);
      CHECK(error == OnlineOK);
      CHECK(ip == "80.1.2.3");
    }
    CHECK(fallback.RequestCount() == 3);
  }
  SUBCASE("code 2: an empty body, a 404, or no service at all") {
    for (const std::string& answer :
         {HttpAnswer(""), HttpAnswer("IPs=80.1.2.3", "HTTP/1.0 404 Not Found"), std::string()}) {
      FakeHttpServer svc(ReplyWith(answer));
      // The empty answer string stands for no service at all, reached through a refused address.
      std::string where = answer.empty() ? Closed() : svc.HostPort();
      FakeHttpServer web(AddressFile("bvk=" + where));
      StatusWorld world(web.HostPort(), Closed(), Closed());
      FindInternetIPOnline(false, service, error, ip);
      CHECK(error == OnlineNoService);
      CHECK(ip == "");
      CHECK(StatusServiceIP == 0);
    }
  }
  SUBCASE("code 3: an answer without IPs; UsrMsg shown one item per line") {
    // The answer has no "IPs" item; the "UsrMsg" items are shown only when the first argument is
    // true.
    FakeHttpServer svc(Service("UsrMsg=\"Neue Version\",bald verfügbar\r\nIPx=1.2.3.4"));
    FakeHttpServer web(AddressFile("bvk=" + svc.HostPort()));
    StatusWorld world(web.HostPort(), Closed(), Closed());
    FindInternetIPOnline(false, service, error, ip);
    CHECK(error == OnlineNoAddress);
    CHECK(Shown.empty());
    // Only the call with true shows the message, one item per line, each ending in CR LF.
    FindInternetIPOnline(true, service, error, ip);
    CHECK(error == OnlineNoAddress);
    CHECK(Shown == std::vector<std::string>{"Neue Version\r\nbald\r\nverfügbar\r\n"});
    CHECK(StatusServiceIP == Loopback);  // it did answer
  }
}

TEST_CASE("link list: nothing is sent while stopped or not entered") {
  FakeHttpServer web(AddressFile("bvk=127.0.0.1"));
  FakeHttpServer fallback(Service("IPs=80.1.2.3"));
  StatusWorld world(web.HostPort(), web.HostPort(), fallback.HostPort());
  // With HttpServer.Running false, the entry returns code 1 and sends nothing.
  CHECK(EnterLinkList(false) == OnlineNoInternet);
  // With LinkRef empty there is nothing to remove, so both removals succeed without a request.
  CHECK(LeaveLinkList(true) == OnlineOK);
  CHECK(LeaveLinkList(false) == OnlineOK);
  Sleep(100);
  CHECK(web.RequestCount() == 0);
  CHECK(fallback.RequestCount() == 0);
  CHECK(LinkRef.empty());
}

TEST_CASE("link list: entry at the service's link port, removal, and their query texts") {
  // The link port is 80 until the test moves it to its own server.
  CHECK(StatusLinkPort == 80);
  FakeHttpServer svc(Service("IPs=80.1.2.3"));
  FakeHttpServer web(AddressFile("bvk=127.0.0.1:" + std::to_string(svc.Port())));
  std::string entryAnswer = "entered";
  FakeHttpServer link([&](FakeConnection& c) { SendAll(c.Socket, HttpAnswer(entryAnswer)); });
  StatusWorld world(web.HostPort(), Closed(), Closed());
  StatusLinkPort = link.Port();
  HttpServer.Running = true;
  // The expected entry target below shows the 300-character title cut short, ending in 254 letters
  // and a lone "%".
  CfgLinkTitle = std::string(254, 'a') + std::string(46, ' ');  // 300 characters
  // The spaces and the ampersand must be percent-encoded in LinkDescr.
  CfgLinkDescr = "Mein Server & mehr";
  const std::string entry =
      "/-01/?app=Pellicot&appver=110&LinkList=TempServer&LinkAction=in&LinkRef=80.1.2.3:8123"
      "&LinkTitle=" + std::string(254, 'a') + "%" + "&LinkDescr=Mein%20Server%20%26%20mehr";
  const std::string removal = "/-01/?app=Pellicot&appver=110&LinkList=TempServer&LinkAction=out&LinkRef=80.1.2.3:8123";

  CHECK(EnterLinkList(false) == OnlineOK);
  CHECK(LinkRef == "80.1.2.3:8123");
  CHECK(Targets(svc) == std::vector<std::string>{AddressTarget});
  CHECK(Targets(link) == std::vector<std::string>{entry});
  REQUIRE(link.RequestCount() == 1);
  CHECK(link.Requests()[0].find("\r\nHost: 127.0.0.1\r\n") != std::string::npos);
  CHECK(StatusServiceIP == Loopback);

  // With the service known, the removal goes straight to the link port and the address file is not
  // fetched again.
  SUBCASE("the known service: straight to its link port") {
    CHECK(LeaveLinkList(true) == OnlineOK);
    CHECK(LinkRef.empty());
    CHECK(Targets(link) == std::vector<std::string>{entry, removal});
    CHECK(web.RequestCount() == 1);  // no second address-file fetch
  }
  // With no service known, the address file is fetched again, and the removal goes to the
  // service's address and port from "bvk".
  SUBCASE("UseKnownService without a known service: the address file first") {
    StatusServiceIP = 0;
    CHECK(LeaveLinkList(true) == OnlineOK);
    CHECK(LinkRef.empty());
    CHECK(web.RequestCount() == 2);
    CHECK(Targets(svc) == (std::vector<std::string>{AddressTarget, removal}));
  }
  SUBCASE("a failed removal keeps LinkRef") {
    // The second web host is already closed, so both fail and the removal returns code 1.
    MakerWebHost = Closed();
    CHECK(LeaveLinkList(false) == OnlineNoInternet);
    CHECK(LinkRef == "80.1.2.3:8123");
  }
  // Empty title and description leave out the LinkTitle and LinkDescr parts.
  SUBCASE("no title or description: no such parts") {
    CfgLinkTitle.clear();
    CfgLinkDescr.clear();
    CHECK(EnterLinkList(false) == OnlineOK);
    CHECK(Targets(link).back() ==
          "/-01/?app=Pellicot&appver=110&LinkList=TempServer&LinkAction=in&LinkRef=80.1.2.3:8123");
  }
  SUBCASE("the entry fails: code 2, LinkRef unchanged") {
    // An empty entry answer does not count, so the entry returns code 2 and the earlier LinkRef
    // stays.
    entryAnswer.clear();
    CHECK(EnterLinkList(false) == OnlineNoService);
    CHECK(LinkRef == "80.1.2.3:8123");
  }
}

TEST_CASE("link list: the entry and the removal reach port 80 itself" * doctest::test_suite("machine")) {
  FakeHttpServer svc(Service("IPs=80.1.2.3"));
  FakeHttpServer web(AddressFile("bvk=127.0.0.1:" + std::to_string(svc.Port())));
  StatusWorld world(web.HostPort(), Closed(), Closed());
  // Entry requires HttpServer.Running; the link port is left at its default of 80.
  HttpServer.Running = true;
  // Another program on this machine may hold port 80 for a while.
  std::unique_ptr<FakeHttpServer> port80;
  // Retries for up to 10 s, 50 times 200 ms, while another program may still hold port 80.
  for (int attempt = 0; attempt < 50; ++attempt) {
    port80.reset(new FakeHttpServer([](FakeConnection& c) { SendAll(c.Socket, HttpAnswer("OK")); }, 80));
    if (port80->Listening()) break;
    Sleep(200);
  }
  if (!port80->Listening()) {
    SkipCheck("port 80 of 127.0.0.1 cannot be bound here (taken, or not allowed for this user)");
    return;
  }
  const std::string ref = "&LinkRef=80.1.2.3:8123";
  CHECK(EnterLinkList(false) == OnlineOK);
  CHECK(LeaveLinkList(true) == OnlineOK);
  std::vector<std::string> t = Targets(*port80);
  REQUIRE(t.size() == 2);
  // Both the entry and the removal reach the real port 80, in order, with the same LinkRef.
  CHECK(t[0].find("&LinkAction=in" + ref) != std::string::npos);
  CHECK(t[1].find("&LinkAction=out" + ref) != std::string::npos);
}

// The log fed by a real server on 127.0.0.1: request lines, progress lines,
// the line's own limit, the abort, late final calls, the header pane.
#include <doctest.h>

#include "WindowFixture.h"
#include "client/LinklistService.h"
#include "server/HttpCriticalUnit.h"
#include "server/PellicotMainUnit.h"

namespace {
// Each case gets a fresh temp root with five files, a window fixture on it and an empty log; the
// form's activation must leave the server running.
struct TServed {
  TTempRoot Root;
  std::unique_ptr<TWindowFixture> F;
  TServed() {
    Root.Write("small.txt", 100);
    // The two edge files differ by one byte: under the 1 kB limit the first ends with an empty
    // status and the second shows a progress status.
    Root.Write("edge.txt", 6144);
    Root.Write("edge1.txt", 6145);
    Root.Write("big.bin", 200 * 1024);
    Root.Write("pic.png", 70000);
    F.reset(new TWindowFixture(Root.Path));
    F->Form->FormActivate(F->Form.get());
    REQUIRE(HttpServer.Running);
    InstallRecordingHook();
    // Clearing the log drops the start-up lines, so the counts in the cases begin at zero.
    Form1->TidyLogScreen1Click(nullptr);
  }
  // Sends a request and waits until the log has Lines lines.
  std::unique_ptr<TRawClient> Get(const std::string& Path, int Lines, const std::string& Method = "GET",
                                  const std::string& Extra = std::string()) {
    // Extra goes between the Host header and the blank line that ends the request; the client is
    // returned so the caller decides when the connection closes.
    auto c = std::make_unique<TRawClient>(HttpServer.Port);
    c->Send(Method + " " + Path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + Extra + "\r\n");
    PumpUntil([&] { return F->Lines() >= Lines; }, 15000);
    return c;
  }
  LogHeadRec* Rec(int i) { return static_cast<LogHeadRec*>(F->Form->LogBox.Object(i)); }
  uint8_t ConnLimit() {
    // LastConnection is shared with the server thread, so it is read under the lock; 255 means
    // none yet, and the cases see 1 after the 1 kB choice, 2 after the 4 kB one.
    HttpLockHold hold;
    return LastConnection ? LastConnection->SpeedLimit : 255;
  }
};
}  // namespace

TEST_CASE("answered requests make lines with address, status and path") {
  TServed s;
  auto a = s.Get("/small.txt", 1);
  REQUIRE(s.F->Lines() == 1);
  std::string line = s.F->Form->LogBox.String(0);
  CHECK(LogField(line, LogAddressPos) == "127.0.0.1");
  CHECK(s.F->Class(0) == 'W');
  CHECK(s.F->Status(0) == "");
  CHECK(s.F->Message(0).find("small.txt") != std::string::npos);
  CHECK(LogField(line, LogTimePos).size() == 14);
  auto b = s.Get("/missing.txt", 2);
  REQUIRE(s.F->Lines() == 2);
  CHECK(s.F->Status(1) == "not");
  CHECK(s.F->Form->LogBox.String(1)[LogColourPos] == 'R');
  // A POST is dropped without a reply and makes no line.
  auto c = s.Get("/small.txt", 3, "POST");
  Pump(200);
  CHECK(s.F->Lines() == 2);
}

TEST_CASE("the header pane shows the request with masked credentials and the response") {
  TServed s;
  // The header puts credentials into the request, which the pane must show only masked.
  auto a = s.Get("/small.txt", 1, "GET", "Authorization: Basic dXNlcjpwYXNz\r\n");
  REQUIRE(s.F->Lines() == 1);
  s.F->Form->LogBox.SetItemIndex(0);
  s.F->Form->LogBoxClick(&s.F->Form->LogBox);
  std::string pane = s.F->Form->HeadMemo.Text();
  CHECK(pane.find("Authorization: Basic ********") != std::string::npos);
  CHECK(pane.find("dXNlcjpwYXNz") == std::string::npos);
  CHECK(pane.find("HTTP/1.0 200") != std::string::npos);
}

TEST_CASE("no line for a request from the status service; its connection keeps its limit") {
  TServed s;
  s.F->Form->Limit4kbClick(nullptr);
  // In network byte order, so requests from this test count as the status service's; the global is
  // reset at the end.
  StatusServiceIP = 0x0100007F;  // 127.0.0.1
  auto a = s.Get("/small.txt", 1);
  PumpUntil([] { return LastConnection != nullptr; });
  Pump(200);
  CHECK(s.F->Lines() == 0);
  CHECK(s.ConnLimit() == 0);
  StatusServiceIP = 0;
}

TEST_CASE("progress lines: the threshold with the global limit, and the end of a transfer") {
  TServed s;
  s.F->Form->Limit1kbClick(nullptr);
  auto a = s.Get("/edge.txt", 1);
  CHECK(s.F->Status(0) == "");
  CHECK_FALSE(s.Rec(0)->Sending);
  auto b = s.Get("/edge1.txt", 2);
  REQUIRE(s.F->Lines() == 2);
  CHECK(s.F->Status(1) == "0 %");
  CHECK(s.F->Form->LogBox.String(1)[LogColourPos] == 'B');
  CHECK(s.Rec(1)->Sending);
  CHECK(s.ConnLimit() == 1);  // the global limit reached the connection
  // The peer breaks off: the final call leaves an empty status, still blue.
  b->Close();
  // Closing the peer brings the final call, which clears Sending and the status but keeps the blue
  // colour.
  CHECK(PumpUntil([&] { return !s.Rec(1)->Sending; }, 15000));
  CHECK(PumpUntil([&] { return s.F->Status(1) == ""; }));
  CHECK(s.F->Form->LogBox.String(1)[LogColourPos] == 'B');
}

TEST_CASE("a HEAD for a large image makes no line unless small images are logged") {
  TServed s;
  s.F->Form->logMiniImages1Click(nullptr);  // unticked
  auto a = s.Get("/pic.png", 1, "HEAD");
  PumpUntil([] { return LastConnection != nullptr; });
  Pump(200);
  CHECK(s.F->Lines() == 0);
  s.F->Form->logMiniImages1Click(nullptr);  // ticked again
  auto b = s.Get("/pic.png", 1, "HEAD");
  REQUIRE(s.F->Lines() == 1);
  CHECK(s.F->Status(0) == "");
}

TEST_CASE("a line's own limit reaches its connection at the next progress call") {
  TServed s;
  s.F->Form->Limit4kbClick(nullptr);
  auto a = s.Get("/big.bin", 1);
  REQUIRE(s.F->Status(0) == "0 %");
  CHECK(s.ConnLimit() == 2);
  s.F->Form->LogBox.SetItemIndex(0);
  s.F->Form->LogPopupPopup(nullptr);
  REQUIRE(PopupLine == s.Rec(0));
  s.F->Form->popLimit1kbClick(nullptr);
  // Reading what arrived keeps the server sending, so it reaches a progress call that copies the
  // new limit to the connection.
  CHECK(PumpUntil([&] { a->ReadAvailable(); return s.ConnLimit() == 1; }, 8000));
  CHECK(s.F->Status(0).find('%') != std::string::npos);
}

TEST_CASE("Upload abbrechen: halt at the next progress call, the transfer stops, halt stays") {
  TServed s;
  s.F->Form->Limit4kbClick(nullptr);
  auto a = s.Get("/big.bin", 1);
  REQUIRE(s.F->Status(0) == "0 %");
  LogHeadRec* rec = s.Rec(0);
  s.F->Form->LogBox.SetItemIndex(0);
  s.F->Form->LogPopupPopup(nullptr);
  s.F->Form->popAbortClick(nullptr);
  CHECK(PumpUntil([&] { a->ReadAvailable(); return s.F->Status(0) == "halt"; }, 8000));
  CHECK_FALSE(rec->Sending);
  {
    HttpLockHold hold;
    CHECK(LastConnection->Abort);
  }
  // Half a second after the halt, far less than the 200 KB file has come in: the sending stopped.
  Pump(500);
  a->ReadAvailable();
  size_t got = a->Received.size();
  CHECK(got < 100 * 1024);

  SUBCASE("the final call keeps halt") {
    a->Close();
    Pump(800);
    CHECK(s.F->Status(0) == "halt");
  }
  SUBCASE("a late final call after the line's record went to a new line changes nothing") {
    s.F->Form->TidyLogScreen1Click(nullptr);  // the halted line goes
    REQUIRE(s.F->Lines() == 0);
    // Every other record is taken, so the next line gets the transfer's record.
    std::vector<LogHeadRec*> others;
    // Marking every other free record as in use leaves the halted transfer's record as the only
    // free one.
    for (LogHeadRec& r : LogHeadTable)
      if (&r != rec && !r.InUse) {
        r.InUse = true;
        others.push_back(&r);
      }
    LogMessage("new line", 'G');
    for (LogHeadRec* r : others) r->InUse = false;
    REQUIRE(s.Rec(0) == rec);
    a->Close();
    Pump(800);
    // The record now belongs to the new line; the late final call must neither reset it nor
    // overwrite its status.
    CHECK(rec->LastPercent == 0);
    CHECK_FALSE(rec->Sending);
    CHECK(rec->InUse);
    CHECK(s.F->Status(0) == "");
    CHECK(s.F->Message(0) == "new line");
  }
}

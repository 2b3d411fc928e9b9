// The link-list dialog against a fake status service on 127.0.0.1: entry,
// removal, the error texts, and the "linklist" start word.
#include <doctest.h>

#include <memory>

#include "client/FakeHttpServer.h"
#include "client/LinklistService.h"
#include "dialogs_fixture.h"
#include "server/PellicotMainUnit.h"
#include "ui/LinklistFormUnit.h"
#include "ui/MainCommandsUnit.h"
#include "ui/vcl/Dialogs.h"

namespace {

// Filled by RecordUserMessage once LinkWorld installs it as ShowUserMessage, and emptied each time
// a LinkWorld is built.
std::vector<std::string> UserMessages;
void RecordUserMessage(const std::string& Text) { UserMessages.push_back(Text); }

std::vector<TShellCall> ShellCalls;
// Records each shell request so a test can check its verb and target; the caller gets the fixed
// value 42 back as the call's result.
uintptr_t RecordShell(const TShellCall& Call) {
  ShellCalls.push_back(Call);
  return 42;
}

// A loopback host and port taken from UnusedPort, used wherever a host must be unreachable so that
// the code under test fails there.
std::string Closed() { return "127.0.0.1:" + std::to_string(UnusedPort()); }

// The hosts pointed at the test's servers; the old values come back at the end.
struct LinkWorld {
  // These initializers run before the constructor body, so they keep the globals' earlier values
  // for the destructor to put back.
  std::string Web = MakerWebHost, Web2 = MakerSecondWebHost, Fallback = StatusFallbackHost;
  uint16_t LinkPort = StatusLinkPort;
  // Only WebHost can answer: the second web host and the fallback point at closed ports.
  // StatusServiceIP 0 and the cleared link settings make each test start without a known service
  // or entry, and CfgStartup "minimize" lets a test see ",linklist" added or removed.
  explicit LinkWorld(const std::string& WebHost) {
    MakerWebHost = WebHost;
    MakerSecondWebHost = Closed();
    StatusFallbackHost = Closed();
    StatusServiceIP = 0;
    LinkRef.clear();
    CfgLinkTitle.clear();
    CfgLinkDescr.clear();
    CfgStartup = "minimize";
    UserMessages.clear();
    ShowUserMessage = RecordUserMessage;
    ShellCalls.clear();
    ShellCallHook = RecordShell;
  }
  // Puts the hosts and link port back, but clears LinkRef and CfgStartup rather than restoring
  // them.
  ~LinkWorld() {
    MakerWebHost = Web;
    MakerSecondWebHost = Web2;
    StatusFallbackHost = Fallback;
    StatusLinkPort = LinkPort;
    StatusServiceIP = 0;
    LinkRef.clear();
    CfgStartup.clear();
    ShellCallHook = nullptr;
  }
};

// A status service: the address query gets AddressAnswer, link-list requests "OK".
// It notes whether the dialog showed its wait panel while a request ran.
std::atomic<bool> SawWaitPanel{false};
// Runs on the fake server's side while the dialog waits for the reply, so SawWaitPanel is atomic;
// it is set only if the wait panel is visible and the form disabled at that moment.
FakeHttpServer::Handler Service(const std::string& AddressAnswer) {
  return [=](FakeConnection& c) {
    if (LinklistForm && IsWindowVisible(LinklistForm->WaitPanel.Handle) &&
        !IsWindowEnabled(LinklistForm->Handle))
      SawWaitPanel = true;
    // Requests carrying LinkAction= are entries or removals and get "OK"; any other is the address
    // query and gets AddressAnswer.
    bool entry = RequestTarget(c.Request).find("LinkAction=") != std::string::npos;
    SendAll(c.Socket, HttpAnswer(entry ? "OK" : AddressAnswer));
  };
}

// Serves the same text to every request, e.g. "bvk=" plus a fake service's host and port.
FakeHttpServer::Handler AddressFile(const std::string& Text) {
  return [=](FakeConnection& c) { SendAll(c.Socket, HttpAnswer(Text)); };
}

// Reduces the recorded requests to their targets (path and query) so whole request lists compare
// as strings.
std::vector<std::string> Targets(FakeHttpServer& s) {
  std::vector<std::string> t;
  for (const std::string& r : s.Requests()) t.push_back(RequestTarget(r));
  return t;
}

TLinklistForm& F() { return *LinklistForm; }

}  // namespace

TEST_CASE("an entry with a blank title: made without one, the field shows NoName, the start word set") {
  FakeHttpServer svc(Service("IPs=80.1.2.3"));
  FakeHttpServer web(AddressFile("bvk=" + svc.HostPort()));
  LinkWorld world(web.HostPort());
  RunningServer server;
  REQUIRE(server.Started);
  const std::string ref = "80.1.2.3:" + std::to_string(HttpServer.Port);
  BoxRecorder boxes;

  // The service's link port, where the entry goes.
  FakeHttpServer link(Service("IPs=80.1.2.3"));
  // Entries go to this separate port, so svc sees only the address query and link only the entry.
  StatusLinkPort = link.Port();

  bool exitEnabled = true;
  SawWaitPanel = false;
  // Runs inside the dialog's modal loop; EntryBtn ends the dialog when the entry succeeds.
  ModalSteps steps({[&] {
    exitEnabled = F().ExtryBtn.Enabled();
    F().TitelEd.SetText("   ");
    F().DescrEd.SetText("  Fotos vom Urlaub ");
    F().AutorunCheck.SetChecked(true);
    F().EntryBtn.Click();
  }});
  bool entered = ShowLinklistDialog();
  // With LinkRef empty at opening, the removal button starts disabled.
  CHECK(!exitEnabled);
  CHECK(F().TitelEd.Text() == "NoName");
  CHECK(CfgLinkTitle.empty());
  CHECK(CfgLinkDescr == "Fotos vom Urlaub");
  CHECK(CfgStartup == "minimize,linklist");
  CHECK(SawWaitPanel);
  CHECK(IsWindowEnabled(F().Handle));
  CHECK(!F().WaitPanel.Visible());
  CHECK(entered);
  CHECK(boxes.Boxes.empty());
  CHECK(LinkRef == ref);
  CHECK(Targets(svc) == std::vector<std::string>{"/-01/?app=Pellicot&appver=110"});
  // The description is trimmed and its spaces sent as %20; the blank title adds no title
  // parameter.
  CHECK(Targets(link) ==
        std::vector<std::string>{"/-01/?app=Pellicot&appver=110&LinkList=TempServer&LinkAction=in&LinkRef=" +
                                 ref + "&LinkDescr=Fotos%20vom%20Urlaub"});

  // Entered: "Austragen" is enabled now; an entry again closes with Ok once more.
  ModalSteps again({[&] {
    exitEnabled = F().ExtryBtn.Enabled();
    F().EntryBtn.Click();
  }});
  // LinkRef is set by the first entry, so this opening enables the removal button, and the entry
  // reaches link a second time.
  CHECK(ShowLinklistDialog());
  CHECK(exitEnabled);
  CHECK(Targets(link).size() == 2);
}

TEST_CASE("a removal asks the service afresh, closes without a result and clears the start word") {
  FakeHttpServer svc(Service("IPs=80.1.2.3"));
  FakeHttpServer web(AddressFile("bvk=" + svc.HostPort()));
  LinkWorld world(web.HostPort());
  CfgStartup = "minimize,linklist";
  LinkRef = "80.1.2.3:8123";
  StatusServiceIP = 0x0200007F;  // not used: the removal looks the service up
  BoxRecorder boxes;
  bool checked = false, exitEnabled = false;
  ModalSteps steps({[&] {
    checked = F().AutorunCheck.Checked();
    exitEnabled = F().ExtryBtn.Enabled();
    F().AutorunCheck.SetChecked(false);
    F().ExtryBtn.Click();
  }});
  // A removal closes the dialog with false after its single step.
  CHECK(!ShowLinklistDialog());
  CHECK(steps.Done() == 1);
  CHECK(checked);
  CHECK(exitEnabled);
  CHECK(boxes.Boxes.empty());
  CHECK(LinkRef.empty());
  CHECK(CfgStartup == "minimize");
  CHECK(web.RequestCount() == 1);
  CHECK(Targets(svc) == std::vector<std::string>{
                            "/-01/?app=Pellicot&appver=110&LinkList=TempServer&LinkAction=out&LinkRef=80.1.2.3:8123"});
}

TEST_CASE("failures show their error text and keep the dialog open; the changed settings stay") {
  FakeHttpServer noIP(Service("Other=1"));
  FakeHttpServer web(AddressFile("bvk=" + noIP.HostPort()));
  LinkWorld world(Closed());
  RunningServer server;
  REQUIRE(server.Started);
  BoxRecorder boxes;
  bool open1 = false, open2 = false, open3 = false;
  ModalSteps steps({
      [&] {
        F().TitelEd.SetText(" Mein Titel ");
        F().AutorunCheck.SetChecked(true);
        // Every web host is closed here, giving "Internet nicht erreichbar".
        F().EntryBtn.Click();  // no address file anywhere
      },
      [&] {
        open1 = F().Modal();
        // This address file leads to a service whose answer has no "IPs=", giving "keine IP
        // ermittelbar".
        MakerWebHost = web.HostPort();
        F().EntryBtn.Click();  // the service answers without an address
      },
      [&] {
        open2 = F().Modal();
        MakerWebHost = Closed();
        LinkRef = "80.1.2.3:8123";
        // Enabled by hand, since the dialog opened with LinkRef empty.
        F().ExtryBtn.SetEnabled(true);
        F().ExtryBtn.Click();  // the removal fails too
      },
      [&] {
        open3 = F().Modal();
        // Each failure left the dialog open, so this fourth step still runs; Button1 closes it and
        // ShowLinklistDialog returns false.
        F().Button1.Click();
      },
  });
  CHECK(!ShowLinklistDialog());
  CHECK(steps.Done() == 4);
  CHECK(open1);
  CHECK(open2);
  CHECK(open3);
  CHECK(boxes.Texts() == std::vector<std::string>{"Internet nicht erreichbar", "keine IP ermittelbar",
                                                  "Internet nicht erreichbar"});
  CHECK(boxes.Boxes[0].Type == mtError);
  // The failed removal leaves LinkRef, and the title and start word set in the dialog stay stored.
  CHECK(LinkRef == "80.1.2.3:8123");
  CHECK(CfgLinkTitle == "Mein Titel");
  CHECK(CfgStartup == "minimize,linklist");

  // A service address that answers nothing.
  LinkRef.clear();
  // The address file names a closed port, so the service itself cannot be reached.
  FakeHttpServer web2(AddressFile("bvk=" + Closed()));
  MakerWebHost = web2.HostPort();
  boxes.Boxes.clear();
  ModalSteps again({[&] { F().EntryBtn.Click(); }, [&] { F().Button1.Click(); }});
  CHECK(!ShowLinklistDialog());
  CHECK(boxes.Texts() == std::vector<std::string>{"Gegenstelle nicht erreichbar"});
}

TEST_CASE("Abbrechen changes nothing; the title limit holds for typing only; the links label") {
  LinkWorld world(Closed());
  // Longer than the typing limit checked below, yet shown whole.
  CfgLinkTitle = std::string(40, 't');  // from the settings file: shown whole
  BoxRecorder boxes;
  std::string shown, typed;
  ModalSteps steps({[&] {
    shown = F().TitelEd.Text();
    F().TitelEd.SetText("");
    for (int i = 0; i < 32; i++) SendMessageA(F().TitelEd.Handle, WM_CHAR, 'x', 0);
    typed = F().TitelEd.Text();
    F().AutorunCheck.SetChecked(true);
    // The label's handler is called directly, giving exactly one shell call to check.
    F().BrenvikLinksLabel.OnClick(&F().BrenvikLinksLabel);
    F().Button1.Click();
  }});
  CHECK(!ShowLinklistDialog());
  CHECK(shown == std::string(40, 't'));
  CHECK(typed == std::string(31, 'x'));
  // Button1 discards the ticked start box and keeps the stored title.
  CHECK(CfgStartup == "minimize");
  CHECK(CfgLinkTitle == std::string(40, 't'));
  CHECK(boxes.Boxes.empty());
  CHECK(F().BrenvikLinksLabel.Caption() == MakerWebHost + "/links");
  REQUIRE(ShellCalls.size() == 1);
  CHECK(ShellCalls[0].Verb == "open");
  CHECK(ShellCalls[0].Target == "http://" + MakerWebHost + "/links/");
  CHECK(F().BrenvikLinksLabel.Enabled());
}

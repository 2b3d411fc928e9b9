#include <doctest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net_fixture.h"
#include "server/HttpCriticalUnit.h"
#include "server/HttpServerUnit.h"
#include "skip.h"
#include "tree_fixture.h"

namespace {

// The folders of Defs resolved against an empty root: each one is missing
// there, so it keeps its form as written.
AuthDefRec& Resolved(AuthDefRec& Defs) {
  static TempTree Empty("protection_empty");
  ResolveAuthDirs(Defs, Empty.Root);
  return Defs;
}

std::string Check(AuthDefRec& Defs, const std::string& Credentials, const std::string& Path,
                  std::string* UserOut = nullptr) {
  std::string User;
  std::string Realm = CheckAccessFor(Credentials, Path, &Resolved(Defs), 0, User);
  if (UserOut) *UserOut = User;
  return Realm;
}

// The field between the first and the second ":" of an AuthUser entry.
std::string PasswordField(const std::string& Entry) {
  size_t a = Entry.find(':'), b = Entry.find(':', a + 1);
  return Entry.substr(a + 1, b - a - 1);
}

// Token base64: standard alphabet, "." for "+", no padding.
std::string Ab64(const std::string& Bytes) {
  static const char* A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789./";
  std::string Out;
  for (size_t i = 0; i < Bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(Bytes[i]) << 16;
    if (i + 1 < Bytes.size()) v |= static_cast<unsigned char>(Bytes[i + 1]) << 8;
    if (i + 2 < Bytes.size()) v |= static_cast<unsigned char>(Bytes[i + 2]);
    size_t Chars = Bytes.size() - i >= 3 ? 4 : Bytes.size() - i + 1;
    for (size_t k = 0; k < Chars; ++k) Out += A[(v >> (18 - 6 * k)) & 63];
  }
  return Out;
}

std::string FromHex(const char* Hex) {
  std::string Out;
  for (; Hex[0] && Hex[1]; Hex += 2) Out += static_cast<char>(std::stoi(std::string(Hex, 2), nullptr, 16));
  return Out;
}

}  // namespace

TEST_CASE("group codes are shared by folders and users, names in any case") {
  AuthDefRec d;
  BuildAuthDefs("a:admins, friends", "anna:pw:friends+guests|otto:pw:*|eve:pw:Admins,*", d);
  REQUIRE(d.Dirs.size() == 1);
  CHECK(d.Dirs[0].Folder == "a\\");
  CHECK(d.Dirs[0].Groups == "+0+1+");
  CHECK(d.Users == "|anna:pw:+1+2+|otto:pw:+*+|eve:pw:+0+*+");

  struct { const char* Groups; const char* Codes; } Cases[] = {
      {"admins+friends", "+0+1+"}, {"admins,friends", "+0+1+"}, {"ADMINS , Friends", "+0+1+"},
      {"a,,b", "+0+1+2+"},           // the empty name is numbered too
      {",a", "+0+1+"}, {"a,", "+0+"}, {"a+a", "+0+0+"},
      {"\"x,y\",z", "+0+1+"},        // a quoted item keeps its comma
      {"", ""}, {"  ", ""}, {"*", "+*+"},
  };
  for (auto& c : Cases) {
    CAPTURE(std::string(c.Groups));
    std::vector<std::string> Names;
    std::string Codes;
    ParseGroupList(c.Groups, Names, Codes);
    CHECK(Codes == c.Codes);
  }
  std::vector<std::string> Names;
  std::string Codes;
  for (int i = 0; i < 17; ++i) ParseGroupList("g" + std::to_string(i), Names, Codes);
  CHECK(Codes == "+10+");  // hexadecimal, upper case
  ParseGroupList("g10", Names, Codes);
  CHECK(Codes == "+A+");
}

TEST_CASE("folder and user entries: normalised, ignored when they do not fit") {
  AuthDefRec d;
  BuildAuthDefs(" /Private/Sub :x|:y|/:z|\\\\:w|nocolon|Dir\\:|private//:f|a//b\\/\\c:f", "", d);
  REQUIRE(d.Dirs.size() == 7);
  CHECK(d.Dirs[0].Folder == "private\\sub\\");
  CHECK(d.Dirs[1].Folder == "\\");
  CHECK(d.Dirs[2].Folder == "\\");
  CHECK(d.Dirs[3].Folder == "\\");
  CHECK(d.Dirs[4].Folder == "dir\\");
  CHECK(d.Dirs[4].Groups == "");  // still protects: only "*" users get in
  // Doubled separators collapse as in request paths.
  CHECK(d.Dirs[5].Folder == "private\\");
  CHECK(d.Dirs[6].Folder == "a\\b\\c\\");
  CHECK(Check(d, "", "private\\s.txt") == "6");

  BuildAuthDefs("", " anna : pw 1 :g|bob::g|carl:pw|dora:pw:|:pw:g|emil:pw:   ", d);
  CHECK(d.Dirs.empty());
  CHECK(d.Users == "|anna:pw 1:+0+");
  // Nothing protected: everything is served.
  CHECK(Check(d, "", "anything\\") == "");
}

TEST_CASE("CheckAccess: realms, first match, root entry, groups") {
  AuthDefRec d;
  BuildAuthDefs("private:friends|intern:*|private/boss:boss|closed:|:staff",
                "anna:pw1:friends|otto:pw2:family|boss:pw3:boss|star:pw4:*", d);
  std::string User;

  SUBCASE("without, with right and with wrong credentials") {
    CHECK(Check(d, "", "private\\x.txt") == "1");
    CHECK(Check(d, "anna:pw1", "Private\\X.TXT", &User) == "");
    CHECK(User == "anna");
    CHECK(Check(d, "anna:PW1", "private\\x.txt", &User) == "1");
    CHECK(User.empty());
    CHECK(Check(d, "Anna:pw1", "private\\x.txt", &User) == "1");  // names count case
    CHECK(Check(d, "anna:pw1:", "private\\x.txt") == "1");
    CHECK(Check(d, "anna", "private\\x.txt") == "1");
    CHECK(Check(d, "anna:pw1", "public\\x.txt") == "");
    CHECK(Check(d, "", "privatex.txt") == "");
  }
  SUBCASE("a valid user outside the groups is refused but known") {
    CHECK(Check(d, "otto:pw2", "private\\x.txt", &User) == "1");
    CHECK(User == "otto");
  }
  SUBCASE("the first matching folder decides") {
    CHECK(Check(d, "boss:pw3", "private\\boss\\x.txt") == "1");
    CHECK(Check(d, "anna:pw1", "private\\boss\\x.txt") == "");
  }
  SUBCASE("group '*' on either side") {
    CHECK(Check(d, "otto:pw2", "intern\\a\\b.txt") == "");
    CHECK(Check(d, "", "intern\\") == "2");
    CHECK(Check(d, "star:pw4", "private\\x.txt") == "");
    CHECK(Check(d, "anna:pw1", "closed\\x") == "4");
    CHECK(Check(d, "star:pw4", "closed\\x") == "");
  }
  SUBCASE("the root entry guards only the root page") {
    CHECK(Check(d, "", "\\") == "5");
    CHECK(Check(d, "", "index.html") == "");
    CHECK(Check(d, "", "sub\\") == "");
  }
}

TEST_CASE("only codes that end within the first 100 characters count") {
  // gA = 0, gB = 1, p2..pF = 2..F; the fillers f1, f2, ... get 10, 11, ...
  std::string Pad = "pad:p2";
  for (int i = 3; i < 16; ++i) Pad += "+p" + std::to_string(i);
  std::string Fillers;
  for (int i = 1; i <= 32; ++i) Fillers += "+f" + std::to_string(i);
  std::string Within = "p2+p3" + Fillers.substr(0, Fillers.find("+f32")) + "+gB";  // ends at 100
  std::string Beyond = "p2" + Fillers + "+gB";                                     // ends at 101
  AuthDefRec d;
  BuildAuthDefs("early:gA|late:gB|" + Pad, "w:pw:" + Within + "|b:pw:" + Beyond + "+gA", d);
  size_t w = d.Users.find("|w:pw:") + 6, b = d.Users.find("|b:pw:") + 6;
  REQUIRE(d.Users.compare(w + 97, 3, "+1+") == 0);
  REQUIRE(d.Users.compare(b + 98, 3, "+1+") == 0);
  CHECK(Check(d, "w:pw", "late\\x") == "");
  CHECK(Check(d, "b:pw", "late\\x") == "2");
  CHECK(Check(d, "b:pw", "early\\x") == "1");  // its gA comes later still
}

TEST_CASE("passwords as typed become tokens and keep working") {
  const std::string Text = "anna: se cret :friends|bob:x|carl::g|dora:pw|x|:pw:g";
  const std::string Hashed = HashAuthPasswords(Text);
  // Everything but the typed passwords stays as it was.
  std::string Anna = Hashed.substr(0, Hashed.find('|'));
  const std::string Token = PasswordField(Anna);
  CHECK(Anna == "anna:" + Token + ":friends");
  CHECK(Hashed.substr(Anna.size()) == "|bob:x|carl::g|dora:pw|x|:" +
                                          PasswordField(Hashed.substr(Hashed.rfind('|') + 1)) + ":g");
  CHECK(Token.compare(0, 22, "$pbkdf2-sha256$100000$") == 0);
  for (unsigned char c : Token) {
    CHECK(c > 32);
    CHECK(c != ':');
    CHECK(c != '|');
  }
  CHECK(HashAuthPasswords(Hashed) == Hashed);  // tokens stay
  CHECK(PasswordField(HashAuthPasswords("anna:se cret:f")) != Token);  // fresh salt

  AuthDefRec d;
  BuildAuthDefs("private:friends", Hashed, d);
  CHECK(Check(d, "anna:se cret", "private\\x") == "");
  CHECK(Check(d, "anna:se cret", "private\\y") == "");  // remembered
  CHECK(Check(d, "anna:se cre", "private\\x") == "1");
  CHECK(Check(d, "anna:" + Token, "private\\x") == "1");  // the token is no password

  // The typed form from an older settings file is still accepted.
  BuildAuthDefs("private:friends", Text, d);
  CHECK(Check(d, "anna:se cret", "private\\x") == "");
  CHECK(Check(d, "anna:se  cret", "private\\x") == "1");

  // A rebuild forgets what was verified: the old password no longer opens.
  BuildAuthDefs("private:friends", HashAuthPasswords("anna:other:friends"), d);
  CHECK(Check(d, "anna:se cret", "private\\x") == "1");
  CHECK(Check(d, "anna:other", "private\\x") == "");
}

TEST_CASE("tokens are PBKDF2-HMAC-SHA256 and malformed ones never match") {
  // Published vectors for 'password' and 'salt', 1 and 4096 iterations.
  const std::string One = "$pbkdf2-sha256$1$" + Ab64("salt") + "$" +
      Ab64(FromHex("120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"));
  const std::string Many = "$pbkdf2-sha256$4096$" + Ab64("salt") + "$" +
      Ab64(FromHex("c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"));
  const std::string Bad[] = {
      "$pbkdf2-sha256$",
      "$pbkdf2-sha256$0$" + Ab64("salt") + "$" + Ab64(std::string(32, 'x')),
      "$pbkdf2-sha256$1$" + Ab64("salt") + "$" + Ab64(std::string(31, 'x')),
      "$pbkdf2-sha256$1$$" + Ab64(std::string(32, 'x')),
      "$pbkdf2-sha256$x$abc$def",
  };
  std::string Users = "u1:" + One + ":g|u2:" + Many + ":g";
  for (size_t i = 0; i < 5; ++i) Users += "|b" + std::to_string(i) + ":" + Bad[i] + ":g";
  AuthDefRec d;
  BuildAuthDefs("p:g", Users, d);
  CHECK(Check(d, "u1:password", "p\\") == "");
  CHECK(Check(d, "u2:password", "p\\") == "");
  CHECK(Check(d, "u2:Password", "p\\") == "1");
  for (size_t i = 0; i < 5; ++i) {
    CAPTURE(Bad[i]);
    CHECK(Check(d, "b" + std::to_string(i) + ":" + Bad[i], "p\\") == "1");
  }
  CHECK(HashAuthPasswords("b:" + Bad[0] + ":g") == "b:" + Bad[0] + ":g");
}

TEST_CASE("Basic credentials") {
  struct { const char* Value; const char* User; const char* Password; } Cases[] = {
      {"Basic YW5uYTpzZWNyZXQ=", "anna", "secret"},
      {"Basic YW5u\r\nYTpz=ZWNy ZXQ", "anna", "secret"},
      {"xxxxxxYW5uYTpzZWNyZXQ", "anna", "secret"},  // the scheme is not examined
      {"Basic YW5uYQ==", "anna", ""},                 // no ":"
      {"Basic YW5uYTo=", "anna", ""},
      {"Basic YTpiOmM=", "a", "b:c"},
      {"Basic ", "", ""},
      {"Basic", "", ""},
  };
  for (auto& c : Cases) {
    CAPTURE(std::string(c.Value));
    std::string User = "old", Password = "old";
    DecodeBasicCredentials(c.Value, User, Password);
    CHECK(User == c.User);
    CHECK(Password == c.Password);
  }
  unsigned char Out[8];
  CHECK(Base64Decode(reinterpret_cast<const unsigned char*>("QUJD"), 4, Out) == 3);
  CHECK(Base64Decode(reinterpret_cast<const unsigned char*>("QUI"), 3, Out) == 2);
  CHECK((Out[0] == 'A' && Out[1] == 'B'));
  CHECK(Base64Decode(reinterpret_cast<const unsigned char*>("QQ"), 2, Out) == 1);
  CHECK(Out[0] == 'A');
  CHECK(Base64Decode(reinterpret_cast<const unsigned char*>("QUJDR"), 5, Out) == 3);
}

TEST_CASE("a password is verified without HttpLock") {
  AuthDefRec d;
  const std::string Users = HashAuthPasswords("anna:secret:friends");
  BuildAuthDefs("private:friends", Users, d);
  Resolved(d);

  // A connection thread holds HttpLock around the hook, as the engine does.
  struct Worker {
    const AuthDefRec& Defs;
    std::string Credentials, Realm;
    HANDLE Started = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> Done{false};
    bool HeldAfter = false;
    std::thread Thread;
    Worker(const AuthDefRec& D, const std::string& C) : Defs(D), Credentials(C) {
      Thread = std::thread([this] {
        HttpLockHold Hold;
        SetEvent(Started);
        std::string User;
        Realm = CheckAccessFor(Credentials, "private\\x", &Defs, 0, User);
        HeldAfter = HttpLockDepth == 1;
        Done = true;
      });
      WaitForSingleObject(Started, INFINITE);
    }
    ~Worker() { CloseHandle(Started); }
  };

  SUBCASE("others take the lock while a wrong password is verified") {
    for (const char* Credentials : {"anna:wrong", "nobody:wrong", "anna:"}) {
      CAPTURE(std::string(Credentials));
      Worker w(d, Credentials);
      // The worker holds the lock until it has stored its result, so getting
      // it before that means the check let go of it.
      EnterCriticalSection(&HttpLock);
      const bool DuringCheck = !w.Done;
      LeaveCriticalSection(&HttpLock);
      w.Thread.join();
      CHECK(DuringCheck);
      CHECK(w.Realm == "1");
      CHECK(w.HeldAfter);
    }
  }
}

namespace {
// Counts the key derivations and how many run at once.
bool (*RealDerivation)(const std::string&, const std::string&, uint64_t, std::string&) = nullptr;
std::atomic<int> Derivations{0}, AtOnce{0}, MostAtOnce{0}, AtGate{0};
// Steering: a closed gate holds every derivation until it opens; the next
// ThrowsLeft derivations throw; PaceMs is added to each.
HANDLE Gate = nullptr;
std::atomic<int> ThrowsLeft{0};
DWORD PaceMs = 0;
// Called in every derivation, which runs without HttpLock.
void (*DuringDerivation)() = nullptr;
bool CountingDerivation(const std::string& Password, const std::string& Salt, uint64_t Iterations,
                        std::string& Hash) {
  Derivations++;
  int n = ++AtOnce;
  for (int m = MostAtOnce; n > m && !MostAtOnce.compare_exchange_weak(m, n);) {
  }
  struct Leave {
    ~Leave() { AtOnce--; }
  } Leaving;
  if (Gate) {
    AtGate++;
    WaitForSingleObject(Gate, 60000);
    AtGate--;
  }
  if (PaceMs) Sleep(PaceMs);
  if (DuringDerivation) DuringDerivation();
  if (ThrowsLeft-- > 0) throw std::runtime_error("derivation failed");
  return RealDerivation(Password, Salt, Iterations, Hash);
}
struct DerivationCount {
  DerivationCount() {
    RealDerivation = PasswordKeyDerivation;
    PasswordKeyDerivation = CountingDerivation;
    Derivations = AtOnce = MostAtOnce = ThrowsLeft = 0;
    Gate = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  }
  ~DerivationCount() {
    PasswordKeyDerivation = RealDerivation;
    SetEvent(Gate);
    PaceMs = 0;
    DuringDerivation = nullptr;
  }
  void Close() { ResetEvent(Gate); }
  void Open() { SetEvent(Gate); }
};

// Waits up to Seconds for a state another thread brings about.
template <class Condition>
bool Eventually(Condition c, int Seconds = 30) {
  for (int i = 0; i < Seconds * 100 && !c(); ++i) Sleep(10);
  return c();
}

// The verification slots of a process by the cores it may run on: one on
// two cores or fewer (none readable counts as one), two above.
struct { int FromCores, ToCores, Slots; } const SlotRule[] = {{0, 2, 1}, {3, 64, 2}};
int ExpectedSlots(int Cores) {
  for (auto& r : SlotRule)
    if (Cores >= r.FromCores && Cores <= r.ToCores) return r.Slots;
  return 0;
}
int SlotsHere() {
  DWORD_PTR Process = 0, System = 0;
  int Cores = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &Process, &System))
    for (; Process; Process &= Process - 1) ++Cores;
  return ExpectedSlots(Cores);
}

// One check on a thread of its own that holds HttpLock as a connection
// does; started once the thread holds it. A check that never ends is left
// behind (its state stays with the thread), so that the test fails instead
// of hanging.
class Asker {
 public:
  Asker(const AuthDefRec& Defs, const std::string& Credentials, uint32_t Client = 0)
      : State(std::make_shared<Result>()) {
    std::shared_ptr<Result> r = State;
    const AuthDefRec* d = &Defs;
    Thread = std::thread([r, d, Credentials, Client] {
      {
        HttpLockHold Hold;
        SetEvent(r->Started);
        try {
          std::string User;
          r->Realm = CheckAccessFor(Credentials, "private\\x", d, Client, User);
        } catch (...) {
          r->Threw = true;
        }
      }
      r->PriorityAfter = GetThreadPriority(GetCurrentThread());
      SetEvent(r->Finished);
    });
    WaitForSingleObject(State->Started, INFINITE);
  }
  ~Asker() {
    if (!Thread.joinable()) return;  // moved from
    if (Ends())
      Thread.join();
    else
      Thread.detach();
  }
  Asker(Asker&&) = default;
  // True when the check has ended, at the latest after 60 s.
  bool Ends() { return WaitForSingleObject(State->Finished, 60000) == WAIT_OBJECT_0; }
  std::string Realm() const { return State->Realm; }
  bool Threw() const { return State->Threw; }
  int PriorityAfter() const { return State->PriorityAfter; }

 private:
  struct Result {
    HANDLE Started = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE Finished = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::string Realm;
    bool Threw = false;
    int PriorityAfter = 0;
  };
  std::shared_ptr<Result> State;
  std::thread Thread;
};

// The order in which the program gives its verification slots, as it
// hands them over: client address and user name.
std::mutex GivenLock;
std::vector<std::pair<uint32_t, std::string>> Given;
void RecordSlot(uint32_t Client, const std::string& User) {
  std::lock_guard<std::mutex> Hold(GivenLock);
  Given.emplace_back(Client, User);
}
struct SlotRecord {
  SlotRecord() {
    Given.clear();
    SlotGiven = RecordSlot;
  }
  ~SlotRecord() { SlotGiven = nullptr; }
  size_t Size() {
    std::lock_guard<std::mutex> Hold(GivenLock);
    return Given.size();
  }
  // The place (from 1) of the first slot given to Client and User from the
  // Start-th one on; 0 when it was not given.
  int PlaceOf(size_t Start, uint32_t Client, const std::string& User) {
    std::lock_guard<std::mutex> Hold(GivenLock);
    for (size_t i = Start; i < Given.size(); ++i)
      if (Given[i].first == Client && Given[i].second == User) return static_cast<int>(i - Start + 1);
    return 0;
  }
};

// Checks of many credentials at the same moment, each on a thread that
// holds HttpLock as a connection does; the realms come back in order.
std::vector<std::string> CheckAtOnce(const AuthDefRec& Defs, const std::vector<std::string>& Creds) {
  std::vector<std::string> Realms(Creds.size());
  HANDLE Go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::vector<std::thread> Threads;
  for (size_t i = 0; i < Creds.size(); ++i)
    Threads.emplace_back([&, i] {
      WaitForSingleObject(Go, INFINITE);
      HttpLockHold Hold;
      std::string User;
      Realms[i] = CheckAccessFor(Creds[i], "private\\x", &Defs, 0, User);
    });
  SetEvent(Go);
  for (std::thread& t : Threads) t.join();
  CloseHandle(Go);
  return Realms;
}
}  // namespace

TEST_CASE("verifications may run at once: one on two cores or fewer, else two") {
  for (int Cores = 0; Cores <= 64; ++Cores) {
    CAPTURE(Cores);
    CHECK(VerificationSlots(Cores) == ExpectedSlots(Cores));
  }
}

TEST_CASE("verifications are bounded: one per credential, two at once") {
  AuthDefRec d;
  const std::string Users = HashAuthPasswords("anna:secret:friends|bob:other:friends");
  BuildAuthDefs("private:friends", Users, d);
  Resolved(d);
  DerivationCount Count;

  SUBCASE("the same right password from 16 requests after a rebuild") {
    std::vector<std::string> Realms = CheckAtOnce(d, std::vector<std::string>(16, "anna:secret"));
    for (const std::string& r : Realms) CHECK(r == "");
    CHECK(Derivations >= 1);
    CHECK(Derivations <= 2);
  }
  SUBCASE("16 different wrong passwords and unlisted names") {
    std::vector<std::string> Creds;
    for (int i = 0; i < 8; ++i) Creds.push_back("anna:wrong" + std::to_string(i));
    for (int i = 0; i < 8; ++i) Creds.push_back("nobody" + std::to_string(i) + ":wrong");
    std::vector<std::string> Realms = CheckAtOnce(d, Creds);
    for (const std::string& r : Realms) CHECK(r == "1");
    CHECK(Derivations == 16);  // listed and unlisted names cost the same
    CHECK(MostAtOnce <= 2);
    CHECK(MostAtOnce >= 1);
  }
}

TEST_CASE("names and passwords sent in UTF-8 match in their ANSI spelling") {
  AuthDefRec d;
  BuildAuthDefs("private:friends",
                HashAuthPasswords("jürgen:süß:friends|otto:Grüße:friends|ärger:plain:friends"), d);
  struct { const char* Credentials; const char* Realm; const char* User; } Cases[] = {
      {"j\xC3\xBCrgen:s\xC3\xBC\xC3\x9F", "", "jürgen"},  // both in UTF-8
      {"jürgen:süß", "", "jürgen"},                         // both in ANSI
      {"j\xC3\xBCrgen:süß", "", "jürgen"},
      {"otto:Gr\xC3\xBC\xC3\x9F" "e", "", "otto"},
      {"\xC3\xA4rger:plain", "", "ärger"},                  // a password as typed
      {"j\xC3\xBCrgen:s\xC3\xBC\xC3\x9Fx", "1", ""},
      {"j\xC3\xBCrgen:s\xC3\xBC\xC3", "1", ""},             // no valid UTF-8
  };
  for (auto& c : Cases) {
    CAPTURE(std::string(c.Credentials));
    std::string User;
    CHECK(Check(d, c.Credentials, "private\\x", &User) == c.Realm);
    CHECK(User == c.User);
  }
}

TEST_CASE("a derivation that throws gives back what the verification took") {
  AuthDefRec d;
  BuildAuthDefs("private:friends", HashAuthPasswords("anna:secret:friends|bob:other:friends"), d);
  Resolved(d);
  DerivationCount Count;
  const int Slots = SlotsHere();
  CAPTURE(Slots);

  // The owner of a verification throws while the same credential waits for it.
  Count.Close();
  ThrowsLeft = 1;
  Asker Owner(d, "anna:secret");
  REQUIRE(Eventually([] { return AtOnce == 1; }));
  Asker Waiter(d, "anna:secret");
  // The waiter holds HttpLock until it waits for the running verification.
  EnterCriticalSection(&HttpLock);
  LeaveCriticalSection(&HttpLock);
  Count.Open();
  REQUIRE(Owner.Ends());
  CHECK(Owner.Threw());
  CHECK(Owner.PriorityAfter() == THREAD_PRIORITY_NORMAL);
  REQUIRE(Waiter.Ends());
  CHECK(!Waiter.Threw());
  CHECK(Waiter.Realm() == "1");
  CHECK(Derivations == 1);

  // More throws than there are slots.
  ThrowsLeft = Slots + 1;
  for (int i = 0; i <= Slots; ++i) {
    Asker a(d, "bob:wrong" + std::to_string(i));
    REQUIRE(a.Ends());
    CHECK(a.Threw());
  }

  // The same and other credentials are answered, with every slot in use.
  Count.Close();
  MostAtOnce = 0;
  std::vector<Asker> After;
  for (const char* c : {"anna:secret", "bob:other", "anna:wrong", "nobody:x"}) After.emplace_back(d, c);
  CHECK(Eventually([&] { return AtOnce == Slots; }));
  Count.Open();
  const char* Realms[] = {"", "", "1", "1"};
  for (size_t i = 0; i < After.size(); ++i) {
    REQUIRE(After[i].Ends());
    CHECK(After[i].Realm() == Realms[i]);
  }
  CHECK(MostAtOnce == Slots);
}

namespace {
// What the request hook of the login tests resolves against, and what it saw.
std::string LoginRoot;
AuthDefRec* LoginDefs = nullptr;
std::string LoginCredentials;  // those of the user whose login is watched
std::atomic<int> GuessesIn{0};
std::atomic<bool> LoginIn{false};
const uint32_t ServerAddress = 0x7F000001;  // host order

void LoginResolve(THttpServerThread* Conn) {
  const bool User = GetCredentials(Conn) == LoginCredentials;
  if (User)
    LoginIn = true;
  else
    GuessesIn++;
  ResolveRequest(Conn, LoginRoot, LoginDefs);
  if (!User) GuessesIn--;
}

// A connection from the loopback address From to 127.0.0.1:Port.
SOCKET ConnectFrom(uint32_t From, uint16_t Port) {
  NetStartup();
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(From);
  if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (s != INVALID_SOCKET) closesocket(s);
    return INVALID_SOCKET;
  }
  a.sin_addr.s_addr = htonl(ServerAddress);
  a.sin_port = htons(Port);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

// Skips the check unless sockets can be bound to 127.0.0.From ... To.
void NeedLoopbackAddresses(uint32_t From, uint32_t To) {
  NetStartup();
  for (uint32_t Address = From; Address <= To; ++Address) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(Address);
    const bool Bound = s != INVALID_SOCKET && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (s != INVALID_SOCKET) closesocket(s);
    if (!Bound) SkipCheck("no socket can be bound to " + IPv4ToStr(htonl(Address)) + " here");
  }
}

// The Authorization line of Credentials (the decoder needs no padding).
std::string Basic(const std::string& Credentials) {
  std::string Text = Ab64(Credentials);
  std::replace(Text.begin(), Text.end(), '.', '+');
  return "Authorization: Basic " + Text + "\r\n";
}

// The status code of the reply to a GET of Target with Credentials, sent
// from the loopback address From; 0 when none came. A guess may wait long
// behind those of guessers with fewer failures.
int GetFrom(uint32_t From, uint16_t Port, const std::string& Target,
            const std::string& Credentials, std::string* Body = nullptr) {
  SOCKET s = ConnectFrom(From, Port);
  if (s == INVALID_SOCKET) return -1;
  SendAll(s, "GET " + Target + " HTTP/1.0\r\n" + Basic(Credentials) + "\r\n");
  std::string Header, Text;
  SplitReply(ReceiveAll(s, 120000), Header, Text);
  closesocket(s);
  if (Body) *Body = Text;
  return Header.compare(0, 9, "HTTP/1.0 ") == 0 ? std::atoi(Header.c_str() + 9) : 0;
}

// A token of one iteration (published vector of 'password' and 'salt'):
// the derivations' cost is the test's own pace.
std::string PasswordToken() {
  return "$pbkdf2-sha256$1$" + Ab64("salt") + "$" +
         Ab64(FromHex("120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"));
}

// The texts that the rebuild during a derivation puts in place.
std::string RebuildDirs, RebuildUsers;
std::atomic<int> Rebuilds{0};
void RebuildLoginDefs() {
  HttpLockHold Hold;
  BuildAuthDefs(RebuildDirs, RebuildUsers, *LoginDefs);
  Rebuilds++;
}
}  // namespace

TEST_CASE("a password verified while the protection data is rebuilt is decided on the new data") {
  TempTree Tree("protection_rebuild");
  Tree.Folder("private");
  REQUIRE(Tree.File("private\\x.txt", "secret x"));
  const std::string Token = PasswordToken();
  const std::string Users = "anna:" + Token + ":friends";
  // Made before the derivations are counted and rebuilds hooked to them.
  const std::string Changed = HashAuthPasswords("anna:changed:friends");
  AuthDefRec Defs;
  BuildAuthDefs("private:friends", Users, Defs);
  LoginRoot = Tree.Root;
  LoginDefs = &Defs;
  TestServer Server;
  REQUIRE(Server.Start(LoginResolve));
  DerivationCount Count;
  DuringDerivation = RebuildLoginDefs;

  // Every verification of a login overlaps a rebuild to the case's texts.
  struct { const char* Name; std::string Dirs, Users; int Code; } Cases[] = {
      {"the same texts", "private:friends", Users, 200},
      {"no longer protected", "other:friends", Users, 200},
      {"out of the folder's groups", "private:friends", "anna:" + Token + ":others", 401},
      {"another password", "private:friends", Changed, 401},
      {"no such user", "private:friends", "otto:" + Token + ":friends", 401},
  };
  for (auto& c : Cases) {
    CAPTURE(std::string(c.Name));
    {
      HttpLockHold Hold;
      BuildAuthDefs("private:friends", Users, Defs);
    }
    RebuildDirs = c.Dirs;
    RebuildUsers = c.Users;
    const int Before = Rebuilds;
    // Repeated: a result remembered for the old data must not decide.
    for (int i = 0; i < 5; ++i) {
      std::string Body;
      CHECK(GetFrom(ServerAddress, Server.Port(), "/private/x.txt", "anna:password", &Body) ==
            c.Code);
      if (c.Code == 200) CHECK(Body == "secret x");
    }
    CHECK(Rebuilds > Before);
  }
  LoginDefs = nullptr;
}

TEST_CASE("waiting verifications go by recent failures, then in turns by address") {
  // Client addresses are only numbers here: no socket is bound. Each case
  // has addresses and names of its own, so that the failures of one do
  // not count in the next.
  struct {
    const char* Name;
    int Addresses, Guessers;
    const char* Guessed;  // null: a fresh name for every guess
    bool FailedFirst;     // each guesser has failed before it waits
    bool FromGuessers;    // the login comes from the first guessing address
    const char* User;
    int Within;           // the login's slot is among the first Within given
  } Cases[] = {
      {"guessers of one other address guess the user's name", 1, 8, "anna", true, false, "anna", 1},
      {"guessers of eight addresses guess the user's name", 8, 8, "anna", true, false, "anna", 1},
      {"guessers of its own address guess another name", 1, 8, "bob", true, true, "otto", 1},
      {"guessers of fixed addresses, each guess a fresh name", 4, 8, nullptr, true, false, "anna", 1},
      // all of one standing: one slot of each address in turn
      {"guesses of one address that has not failed yet", 1, 8, "anna", false, false, "anna", 2},
  };
  const std::string Token = PasswordToken();
  DerivationCount Count;
  SlotRecord Record;
  const int Slots = SlotsHere();
  int Row = 0;
  for (auto& c : Cases) {
    CAPTURE(std::string(c.Name));
    const std::string Tag = "r" + std::to_string(++Row);
    const uint32_t Base = 0x0A000000 + (Row << 8);
    const uint32_t UserFrom = c.FromGuessers ? Base + 1 : Base + 0x80;
    const std::string User = Tag + c.User;
    std::string Users = User + ":" + Token + ":friends";
    if (c.Guessed) Users += "|" + Tag + c.Guessed + ":" + Token + ":friends";
    AuthDefRec Defs;
    BuildAuthDefs("private:friends", Users, Defs);
    Resolved(Defs);
    auto Guess = [&](int n, int i) {
      const std::string Tail = std::to_string(n) + "-" + std::to_string(i);
      return c.Guessed ? Tag + c.Guessed + ":wrong" + Tail : Tag + "x" + Tail + ":wrong";
    };
    auto From = [&](int n) { return Base + 1 + n % c.Addresses; };
    if (c.FailedFirst)
      for (int n = 0; n < c.Guessers; ++n)
        for (int i = 0; i < 2; ++i) {
          std::string Name;
          REQUIRE(CheckAccessFor(Guess(n, i), "private\\x", &Defs, From(n), Name) == "1");
        }
    // One guess after the other into the queue, so that they arrive in order.
    Count.Close();
    std::vector<Asker> Waiting;
    for (int n = 0; n < c.Guessers; ++n) {
      Waiting.emplace_back(Defs, Guess(n, 9), From(n));
      REQUIRE(Eventually([&] { return AtGate + WaitingVerifications() == n + 1; }));
    }
    Waiting.emplace_back(Defs, User + ":password", UserFrom);
    REQUIRE(Eventually([&] { return WaitingVerifications() == c.Guessers - Slots + 1; }));
    const size_t Opened = Record.Size();
    Count.Open();
    for (Asker& a : Waiting) REQUIRE(a.Ends());
    CHECK(Waiting.back().Realm() == "");
    const int Place = Record.PlaceOf(Opened, UserFrom, User);
    CHECK(Place >= 1);
    CHECK(Place <= c.Within);
  }
}

TEST_CASE("a first login waits for about two verifications beside guessers" * doctest::test_suite("machine")) {
  // Guessers of other addresses guess the user's name; guessers of the
  // user's own address guess another name.
  struct {
    const char* Name;
    uint32_t GuessFrom;
    int Addresses, Guessers;
    const char* Guessed;  // null: a fresh name for every guess
    bool FailedFirst;     // every guesser has been refused before the login
    uint32_t UserFrom;
    const char* User;
    int Within;           // the login's slot is among the first Within given
  } Cases[] = {
      {"32 guessers of one other address", 0x7F000002, 1, 32, "anna", true, ServerAddress, "anna", 1},
      {"64 guessers of 64 addresses", 0x7F000002, 64, 64, "anna", true, ServerAddress, "anna", 1},
      {"32 guessers of its own address", 0x7F000050, 1, 32, "bob", true, 0x7F000050, "otto", 1},
      {"32 guessers of 4 addresses, each guess a fresh name", 0x7F000002, 4, 32, nullptr, true,
       ServerAddress, "anna", 1},
      // all of one standing: one slot of each address in turn
      {"32 guessers of one address that has not failed yet", 0x7F00005A, 1, 32, "anna", false,
       ServerAddress, "anna", 2},
  };
  NeedLoopbackAddresses(0x7F000002, 0x7F00005A);
  TempTree Tree("protection_login");
  Tree.Folder("private");
  REQUIRE(Tree.File("private\\x.txt", "secret x"));
  const std::string Token = PasswordToken();
  const std::string Users =
      "anna:" + Token + ":friends|bob:" + Token + ":friends|otto:" + Token + ":friends";
  AuthDefRec Defs;
  BuildAuthDefs("private:friends", Users, Defs);
  LoginRoot = Tree.Root;
  LoginDefs = &Defs;
  TestServer Server;
  REQUIRE(Server.Start(LoginResolve));
  DerivationCount Count;
  SlotRecord Record;
  PaceMs = 20;

  for (auto& c : Cases) {
    CAPTURE(std::string(c.Name));
    LoginCredentials = std::string(c.User) + ":password";
    {
      // The login of an earlier case is not remembered.
      HttpLockHold Hold;
      BuildAuthDefs("private:friends", Users, Defs);
    }
    // The guessers in a loop, each guess a fresh password.
    std::atomic<bool> Stop{false};
    std::atomic<int> Failed{0}, Answered{0}, FailedWith{0}, NoReply{0};
    if (!c.FailedFirst) Count.Close();
    std::vector<std::thread> Threads;
    for (int n = 0; n < c.Guessers; ++n)
      Threads.emplace_back([&, n] {
        const uint32_t From = c.GuessFrom + n % c.Addresses;
        bool Refused = false;
        for (int i = 0; !Stop; ++i) {
          const std::string Tail = std::to_string(n) + "-" + std::to_string(i);
          const int Code = GetFrom(From, Server.Port(), "/private/x.txt",
                                   c.Guessed ? std::string(c.Guessed) + ":wrong" + Tail
                                             : "x" + Tail + ":wrong");
          // A guess is load here: one whose connection got no reply is
          // sent again; a reply other than 401 is a fault.
          if (Code <= 0) {
            NoReply++;
            continue;
          }
          if (Code != 401) {
            FailedWith = Code;
            Failed++;
            return;
          }
          if (!Refused) Answered++;
          Refused = true;
        }
      });
    // The state the login needs: every guesser has failed once (or none
    // has); then, with the derivations held, every guesser's request waits
    // in the queue or derives. On a loaded machine a round of guesses takes
    // long. Nothing moves once every running derivation is held at the gate.
    if (c.FailedFirst) {
      CHECK(Eventually([&] { return Answered == c.Guessers || Failed > 0; }, 300));
      Count.Close();
    }
    // A guess sent again after its connection got no reply may wait beside
    // the one that the server still holds.
    CHECK(Eventually([&] {
      return (GuessesIn >= c.Guessers && AtGate == AtOnce &&
              WaitingVerifications() >= c.Guessers - AtOnce) ||
             Failed > 0;
    }, 300));
    const int Queued = WaitingVerifications();
    std::string Body;
    int Code = 0;
    LoginIn = false;
    std::thread Login([&] {
      Code = GetFrom(c.UserFrom, Server.Port(), "/private/x.txt", LoginCredentials, &Body);
    });
    CHECK(Eventually([&] { return LoginIn && WaitingVerifications() >= Queued + 1; }, 300));
    const size_t Opened = Record.Size();
    Count.Open();
    Login.join();
    Stop = true;
    for (std::thread& t : Threads) t.join();

    CAPTURE(FailedWith.load());
    CAPTURE(NoReply.load());
    CHECK(Failed == 0);
    CHECK(Code == 200);
    CHECK(Body == "secret x");
    // The order the program gave the slots in once the held ones were let
    // go: the login's among the first.
    const int Place = Record.PlaceOf(Opened, htonl(c.UserFrom), c.User);  // as the peer's address
    CHECK(Place >= 1);
    CHECK(Place <= c.Within);
  }
  LoginDefs = nullptr;
}

// Bounded verification of passwords.
//
// A verification costs about a tenth of a second of a core. At most two run
// in the process at once, one on a process with two cores or fewer, below
// the priority of everything else, so that guessing leaves a core to the
// other connections. A request whose credentials are being verified waits
// for that result instead of verifying again. Verifications waiting for a
// slot go by the recent failed logins of their address and user name,
// fewest first, so that a client that has not been guessing, or a name
// that nobody guesses, is not kept waiting by guessers. A name nobody
// guesses shields only a login from an address that guesses one name: an
// address that fails with ever new names counts by its own failures.
// Within the same standing they take turns by client address: the guesses
// of one peer wait behind each other, never in front of another peer's
// login.
//
// What a verification takes (its slot, its record of the running
// verification, the thread's priority) is held by scoped owners, so that
// every way out gives it back, a throwing key derivation included.
#include "server/HttpServerUnit.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>

#include "server/HttpCriticalUnit.h"

namespace {

//--- Recent failed logins, by address and by user name

// A failure counts half after this time, a quarter after twice this time,
// and so on.
const double FailureHalfLifeMs = 60000;
// Entries per table; a full table forgets the faintest entries first.
const size_t MaxFailureEntries = 4096;
const int MaxStanding = 16;

struct TFailures {
  double Score = 0;
  ULONGLONG At = 0;
  double Now(ULONGLONG Tick) const {
    return Tick <= At ? Score : Score * std::exp2(-double(Tick - At) / FailureHalfLifeMs);
  }
};
typedef std::unordered_map<uint64_t, TFailures> TFailureTable;

double FailuresOf(const TFailureTable& Table, uint64_t Key, ULONGLONG Tick) {
  auto f = Table.find(Key);
  return f == Table.end() ? 0 : f->second.Now(Tick);
}

void AddFailure(TFailureTable& Table, uint64_t Key, ULONGLONG Tick) {
  if (Table.size() >= MaxFailureEntries && Table.find(Key) == Table.end()) {
    for (auto f = Table.begin(); f != Table.end();)
      f = f->second.Now(Tick) < 0.5 ? Table.erase(f) : std::next(f);
    if (Table.size() >= MaxFailureEntries) {
      auto Faintest = std::min_element(Table.begin(), Table.end(), [Tick](const auto& a, const auto& b) {
        return a.second.Now(Tick) < b.second.Now(Tick);
      });
      Table.erase(Faintest);
    }
  }
  TFailures& f = Table[Key];
  f.Score = f.Now(Tick) + 1;
  f.At = Tick;
}

uint64_t NameKey(const std::string& User) { return std::hash<std::string>()(User); }
uint64_t PairKey(uint32_t Client, const std::string& User) {
  return std::hash<std::string>()(std::to_string(Client) + '\0' + User);
}

//--- Slots, by standing, then in turns by client address

class TSlot;
std::mutex SlotLock;  // guards what follows; never held while verifying
std::condition_variable SlotHandedOver;
int FreeSlots = VerificationSlots(ProcessCores());
// Waiting slots in the order they are given out: by standing, then by
// round, then by arrival.
std::list<TSlot*> SlotQueue;
// The round of the slot given out last, per standing.
uint64_t ServedRound[MaxStanding + 1] = {};
// Failures by address, by user name, by the two together, and the names
// an address failed with (each name once while its failures last).
TFailureTable AddressFailures, NameFailures, PairFailures, NamesOfAddress;

// 0 for a client whose address has no recent failed login, else rising
// with the fewer of two counts: the address's failures, and the greater of
// the name's failures and the names the address failed with (1, 2-3,
// 4-7, ...). SlotLock held.
int StandingOf(uint32_t Client, const std::string& User) {
  const ULONGLONG Tick = GetTickCount64();
  // Counts as they fade, rounded: a failure counts for about a half-life.
  const double OfName = std::max(FailuresOf(NameFailures, NameKey(User), Tick),
                                 FailuresOf(NamesOfAddress, Client, Tick));
  const long long Fewer =
      std::llround(std::min(FailuresOf(AddressFailures, Client, Tick), OfName));
  int Standing = 0;
  for (long long n = Fewer; n > 0 && Standing < MaxStanding; n >>= 1) ++Standing;
  return Standing;
}

// One of the process's verification slots, waited for in the constructor
// and given to the next in turn at the end of the scope. Among slots of the
// same standing, a slot of an address is placed one round after that
// address's last waiting slot, so each round gives every waiting address
// one slot (fair queuing by start round).
class TSlot {
 public:
  TSlot(uint32_t AClient, const std::string& AUser) : Client(AClient), User(AUser) {
    std::unique_lock<std::mutex> Hold(SlotLock);
    if (SlotQueue.empty() && FreeSlots > 0) {
      --FreeSlots;
      Held = true;
      if (SlotGiven) SlotGiven(Client, User);
      return;
    }
    Standing = StandingOf(Client, User);
    uint64_t After = ServedRound[Standing];
    for (const TSlot* s : SlotQueue)
      if (s->Client == Client && s->Standing == Standing) After = std::max(After, s->Round);
    Round = After + 1;
    auto At = SlotQueue.end();
    while (At != SlotQueue.begin() && Behind(**std::prev(At))) --At;
    Place = SlotQueue.insert(At, this);  // throws with nothing queued
    Queued = true;
    try {
      SlotHandedOver.wait(Hold, [this] { return Held; });
    } catch (...) {
      Leave();
      throw;
    }
  }
  ~TSlot() {
    std::lock_guard<std::mutex> Hold(SlotLock);
    Leave();
  }
  TSlot(const TSlot&) = delete;
  TSlot& operator=(const TSlot&) = delete;

 private:
  // True when Other is given out after this slot.
  bool Behind(const TSlot& Other) const {
    return Other.Standing != Standing ? Other.Standing > Standing : Other.Round > Round;
  }
  // Out of the queue, or the slot to the next in turn. SlotLock held.
  void Leave() {
    if (Queued) {
      SlotQueue.erase(Place);
      Queued = false;
    }
    if (!Held) return;
    Held = false;
    if (SlotQueue.empty()) {
      ++FreeSlots;
      return;
    }
    TSlot* Next = SlotQueue.front();
    SlotQueue.pop_front();
    Next->Queued = false;
    Next->Held = true;
    ServedRound[Next->Standing] = Next->Round;
    if (SlotGiven) SlotGiven(Next->Client, Next->User);
    SlotHandedOver.notify_all();
  }

  const uint32_t Client;
  const std::string User;
  int Standing = 0;
  uint64_t Round = 0;
  std::list<TSlot*>::iterator Place;
  bool Queued = false;
  bool Held = false;
};

// The calling thread below the other connections for the scope.
class TLowPriority {
 public:
  TLowPriority() : Thread(GetCurrentThread()), Before(GetThreadPriority(Thread)) {
    if (Before != THREAD_PRIORITY_ERROR_RETURN) SetThreadPriority(Thread, THREAD_PRIORITY_LOWEST);
  }
  ~TLowPriority() {
    if (Before != THREAD_PRIORITY_ERROR_RETURN) SetThreadPriority(Thread, Before);
  }
  TLowPriority(const TLowPriority&) = delete;
  TLowPriority& operator=(const TLowPriority&) = delete;

 private:
  HANDLE Thread;
  int Before;
};

//--- One verification per credential

// A verification's result depends on the token and the password alone, so
// a request of any build joins one that runs for the same credential.
struct TFlight {
  std::string Digest;
  HANDLE Done = nullptr;
  bool Accepted = false;
  ~TFlight() {
    if (Done) CloseHandle(Done);
  }
};

std::mutex FlightLock;  // guards what follows; never held while waiting
std::vector<std::shared_ptr<TFlight>> Flights;
// Keyed digests (never the password) of credentials that verified against
// a token in the current build, so that a page with many protected parts
// pays one verification.
std::vector<std::string> VerifiedDigests;
uint32_t CurrentBuild = 0;

bool Remembered(const std::string& Digest) {
  if (!Digest.empty())
    for (const std::string& d : VerifiedDigests)
      if (ConstantTimeEqual(d, Digest)) return true;
  return false;
}

// The running verification of one credential: joined when one runs, else
// made and owned by this object, which publishes its result at the latest
// when it goes out of scope (a refusal unless Finish said otherwise) and
// wakes those waiting for it.
class TFlightHold {
 public:
  explicit TFlightHold(const std::string& Digest) {
    std::lock_guard<std::mutex> Hold(FlightLock);
    if (!Digest.empty())
      for (const std::shared_ptr<TFlight>& f : Flights)
        if (f->Digest == Digest) Flight = f;
    if (Flight) return;
    Flight = std::make_shared<TFlight>();
    Flight->Digest = Digest;
    Flight->Done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Without a digest or an event nobody can wait for it.
    if (Flight->Done && !Digest.empty()) Flights.push_back(Flight);
    Owner = true;
  }
  ~TFlightHold() { Finish(false); }
  TFlightHold(const TFlightHold&) = delete;
  TFlightHold& operator=(const TFlightHold&) = delete;

  bool Owns() const { return Owner; }
  // The owner's result, given to the waiters; only the first call counts.
  void Finish(bool Accepted) {
    if (!Owner || Finished) return;
    Finished = true;
    std::lock_guard<std::mutex> Hold(FlightLock);
    Flight->Accepted = Accepted;
    Flights.erase(std::remove(Flights.begin(), Flights.end(), Flight), Flights.end());
    if (Flight->Done) SetEvent(Flight->Done);
  }
  // A waiter's result: the owner's.
  bool Wait() {
    WaitForSingleObject(Flight->Done, INFINITE);
    std::lock_guard<std::mutex> Hold(FlightLock);
    return Flight->Accepted;
  }

 private:
  std::shared_ptr<TFlight> Flight;
  bool Owner = false;
  bool Finished = false;
};

}  // namespace

void (*SlotGiven)(uint32_t Client, const std::string& User) = nullptr;

int VerificationSlots(int Cores) { return Cores > 2 ? 2 : 1; }

int ProcessCores() {
  DWORD_PTR Process = 0, System = 0;
  int Cores = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &Process, &System))
    for (; Process; Process &= Process - 1) ++Cores;
  return Cores;
}

int WaitingVerifications() {
  std::lock_guard<std::mutex> Hold(SlotLock);
  return static_cast<int>(SlotQueue.size());
}

void NoteFailedLogin(uint32_t Client, const std::string& User) {
  const ULONGLONG Tick = GetTickCount64();
  std::lock_guard<std::mutex> Hold(SlotLock);
  AddFailure(AddressFailures, Client, Tick);
  AddFailure(NameFailures, NameKey(User), Tick);
  const uint64_t Pair = PairKey(Client, User);
  if (FailuresOf(PairFailures, Pair, Tick) < 0.5) AddFailure(NamesOfAddress, Client, Tick);
  AddFailure(PairFailures, Pair, Tick);
}

uint32_t ForgetVerifiedCredentials() {
  std::lock_guard<std::mutex> Hold(FlightLock);
  VerifiedDigests.clear();
  return ++CurrentBuild;
}

bool VerifyCredential(const std::string& Field, const std::string& User,
                      const std::string& Password, uint32_t Client, uint32_t Build) {
  // The field holds no byte below 33, so the first 0 ends it.
  const std::string Digest = SecretDigest((Field.empty() ? "-" : Field) + '\0' +
                                          std::to_string(User.size()) + '\0' + User + Password);
  {
    std::lock_guard<std::mutex> Hold(FlightLock);
    if (!Field.empty() && Build == CurrentBuild && Remembered(Digest)) return true;
  }
  // Joined before HttpLock is let go, so that whoever takes the lock next
  // finds this request waiting for a running verification.
  TFlightHold Flight(Digest);
  bool Accepted;
  {
    HttpLockRelease Release;
    if (Flight.Owns()) {
      {
        TSlot Slot(Client, User);
        TLowPriority Low;
        if (Field.empty()) {
          DummyPasswordVerification(Password);
          Accepted = false;
        } else {
          Accepted = VerifyPasswordToken(Field, Password);
        }
      }
      Flight.Finish(Accepted);
    } else {
      Accepted = Flight.Wait();
    }
  }
  // Remembered for the build that is current only when it began with it.
  std::lock_guard<std::mutex> Hold(FlightLock);
  if (Build == CurrentBuild && Flight.Owns() && Accepted && !Digest.empty())
    VerifiedDigests.push_back(Digest);
  return Accepted;
}

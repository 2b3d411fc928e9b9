// Bounded verification of passwords.
//
// A verification costs about a tenth of a second of a core. At most two run
// in the process at once, one on a process with two cores or fewer, below
// the priority of everything else, so that guessing leaves a core to the
// other connections. A request whose credentials are being verified waits
// for that result instead of verifying again. Verifications waiting for a
// slot take turns by client address: the guesses of one peer wait behind
// each other, never in front of another peer's login.
//
// What a verification takes (its slot, its record of the running
// verification, the thread's priority) is held by scoped owners, so that
// every way out gives it back, a throwing key derivation included.
#include "server/HttpServerUnit.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>

#include "server/HttpCriticalUnit.h"

namespace {

//--- Slots, in turns by client address

int SlotCount() {
  DWORD_PTR Process = 0, System = 0;
  int Cores = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &Process, &System))
    for (; Process; Process &= Process - 1) ++Cores;
  return Cores > 2 ? 2 : 1;
}

class TSlot;
std::mutex SlotLock;  // guards what follows; never held while verifying
std::condition_variable SlotGiven;
int FreeSlots = SlotCount();
// Waiting slots in the order they are given out, by round, then by arrival.
std::list<TSlot*> SlotQueue;
// The round of the slot given out last.
uint64_t ServedRound = 0;

// One of the process's verification slots, waited for in the constructor
// and given to the next in turn at the end of the scope. A slot of an
// address is placed one round after that address's last waiting slot, so
// each round gives every waiting address one slot (fair queuing by start
// round).
class TSlot {
 public:
  explicit TSlot(uint32_t AClient) : Client(AClient) {
    std::unique_lock<std::mutex> Hold(SlotLock);
    if (SlotQueue.empty() && FreeSlots > 0) {
      --FreeSlots;
      Held = true;
      return;
    }
    uint64_t After = ServedRound;
    for (const TSlot* s : SlotQueue)
      if (s->Client == Client) After = std::max(After, s->Round);
    Round = After + 1;
    auto At = SlotQueue.end();
    while (At != SlotQueue.begin() && (*std::prev(At))->Round > Round) --At;
    Place = SlotQueue.insert(At, this);  // throws with nothing queued
    Queued = true;
    try {
      SlotGiven.wait(Hold, [this] { return Held; });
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
    ServedRound = Next->Round;
    SlotGiven.notify_all();
  }

  const uint32_t Client;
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

struct TFlight {
  std::string Digest;
  uint32_t Build = 0;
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
  TFlightHold(const std::string& Digest, uint32_t Build) {
    std::lock_guard<std::mutex> Hold(FlightLock);
    if (!Digest.empty())
      for (const std::shared_ptr<TFlight>& f : Flights)
        if (f->Build == Build && f->Digest == Digest) Flight = f;
    if (Flight) return;
    Flight = std::make_shared<TFlight>();
    Flight->Digest = Digest;
    Flight->Build = Build;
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

uint32_t ForgetVerifiedCredentials() {
  std::lock_guard<std::mutex> Hold(FlightLock);
  VerifiedDigests.clear();
  return ++CurrentBuild;
}

TVerifyResult VerifyCredential(const std::string& Field, const std::string& User,
                               const std::string& Password, uint32_t Client, uint32_t Build) {
  // The field holds no byte below 33, so the first 0 ends it.
  const std::string Digest = SecretDigest((Field.empty() ? "-" : Field) + '\0' +
                                          std::to_string(User.size()) + '\0' + User + Password);
  {
    std::lock_guard<std::mutex> Hold(FlightLock);
    if (Build != CurrentBuild) return VerifyRebuilt;
    if (!Field.empty() && Remembered(Digest)) return VerifyAccepted;
  }
  // Joined before HttpLock is let go, so that whoever takes the lock next
  // finds this request waiting for a running verification.
  TFlightHold Flight(Digest, Build);
  bool Accepted;
  {
    HttpLockRelease Release;
    if (Flight.Owns()) {
      {
        TSlot Slot(Client);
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
  std::lock_guard<std::mutex> Hold(FlightLock);
  if (Build != CurrentBuild) return VerifyRebuilt;
  if (Flight.Owns() && Accepted && !Digest.empty()) VerifiedDigests.push_back(Digest);
  return Accepted ? VerifyAccepted : VerifyRefused;
}

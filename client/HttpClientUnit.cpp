// The outbound client's unit: globals, Windows Sockets start and stop, host
// look-up, the connection check and the cancel of every request.
#include "client/HttpClientUnit.h"

#include <wininet.h>

#include <cstring>

#include "server/HttpServerUnit.h"

std::atomic<bool> ClientEnabled{false};
TRequestList* RunningList = nullptr;
int32_t MaxRunningRequests = 7;
std::string DefaultProxy;
bool WinsockReady = false;

namespace {
// The closing drain: at most 16 reads of 4096 bytes (64 KB) within 200 ms.
const int DrainReads = 16;
const uint64_t DrainMs = 200;

uint64_t TickCount() { return GetTickCount64(); }
}  // namespace
uint64_t (*ClientTickMs)() = TickCount;

double NowDateTime() {
  SYSTEMTIME st;
  GetLocalTime(&st);
  FILETIME ft;
  SystemTimeToFileTime(&st, &ft);
  ULARGE_INTEGER t;
  t.LowPart = ft.dwLowDateTime;
  t.HighPart = ft.dwHighDateTime;
  // FILETIME counts 100 ns from 1601-01-01, which is 109205 days before 1899-12-30.
  return static_cast<double>(t.QuadPart) / 864000000000.0 - 109205.0;
}

int32_t ResolveHost(const std::string& Host) {
  std::string name = ShortStr(Host, 255);
  int32_t address = StrToIPv4(name);
  if (address != 0) return address;
  hostent* h = gethostbyname(name.c_str());
  if (h == nullptr || h->h_addrtype != AF_INET || h->h_addr_list[0] == nullptr) return 0;
  uint32_t first;
  memcpy(&first, h->h_addr_list[0], 4);
  return static_cast<int32_t>(first);
}

void CheckInternetConnection(const std::string& URL, bool Force) {
  InternetCheckConnectionA(URL.empty() ? nullptr : URL.c_str(),
                           Force ? FLAG_ICC_FORCE_CONNECTION : 0, 0);
}

void CancelAllRequests() {
  ClientEnabled = false;
  if (RunningList == nullptr) return;
  bool any;
  EnterCriticalSection(&RunningList->Lock);
  any = !RunningList->Items.empty();
  for (THttpClientThread* r : RunningList->Items) r->Cancel(true, false);
  LeaveCriticalSection(&RunningList->Lock);
  if (any) Sleep(100);
}

void StartWinsock() {
  WSADATA data;
  WinsockReady = WSAStartup(0x0101, &data) == 0;
}

void StopWinsock() {
  if (!WinsockReady) return;
  WinsockReady = false;
  if (WSAIsBlocking()) WSACancelBlockingCall();
  WSACleanup();
}

SOCKET ConnectTo(const std::string& Host, uint16_t Port) {
  // Address 0 of a failed look-up would reach this machine itself.
  int32_t address = ResolveHost(ShortStr(Host, 255));
  if (address == 0) return INVALID_SOCKET;
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return INVALID_SOCKET;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(Port);
  addr.sin_addr.s_addr = static_cast<uint32_t>(address);
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    CloseGracefully(s);
    return INVALID_SOCKET;
  }
  return s;
}

void CloseGracefully(SOCKET& Socket) {
  if (Socket == INVALID_SOCKET) return;
  shutdown(Socket, 1);
  // Only what is already waiting, and only a little of it: a server that
  // keeps sending must not hold up a request that was told to end.
  u_long nonBlocking = 1;
  ioctlsocket(Socket, FIONBIO, &nonBlocking);
  char discard[4096];
  uint64_t until = GetTickCount64() + DrainMs;
  for (int i = 0; i < DrainReads && GetTickCount64() < until; ++i)
    if (recv(Socket, discard, sizeof(discard), 0) <= 0) break;
  closesocket(Socket);
  Socket = INVALID_SOCKET;
}

//--- Unit start-up and clean-up
namespace {
struct HttpClientUnitLife {
  HttpClientUnitLife() {
    RunningList = new TRequestList;
    StartWinsock();
    ClientEnabled = WinsockReady;
  }
  ~HttpClientUnitLife() {
    CancelAllRequests();
    delete RunningList;
    RunningList = nullptr;
    StopWinsock();
  }
};
HttpClientUnitLife unitLife;
}  // namespace

// Own addresses: the interfaces' IPv4 addresses and the choice among them.
#include "client/myIPsUnit.h"

#include <winsock2.h>
#include <windows.h>

#include <cstring>
#include <vector>

#include "server/HttpServerUnit.h"

std::string InternetIP;
double InternetIPTime = 0;
std::string DUCLogFile;
std::string WindowsUserName;
std::string (*LocalIPSource)() = GetLocalIPs;

namespace {
bool StartsWith(const std::string& Text, const char* Prefix) {
  return Text.compare(0, strlen(Prefix), Prefix) == 0;
}

// Thirty seconds as a fraction of a day: 30 / 86400 ≈ 0.000347.
const double ThirtySeconds = 30.0 / 86400.0;

//--- Unit clean-up
struct myIPsUnitLife {
  ~myIPsUnitLife() {
    WindowsUserName.clear();
    DUCLogFile.clear();
  }
} unitLife;
}  // namespace

std::string GetLocalIPs() {
  // A Windows Sockets start of this call's own, apart from the client's.
  WSADATA data;
  // A failed start gives an empty list, and WSACleanup is then not called.
  if (WSAStartup(0x0101, &data) != 0) return "";
  std::string list;
  char name[64];
  if (gethostname(name, sizeof(name)) == 0) {
    hostent* h = gethostbyname(name);
    // Only an IPv4 host entry is listed; any other address family gives an empty list.
    if (h != nullptr && h->h_addrtype == AF_INET) {
      for (char** a = h->h_addr_list; *a != nullptr; ++a) {
        in_addr addr;
        memcpy(&addr, *a, sizeof(addr));
        if (!list.empty()) list += ",";
        list += inet_ntoa(addr);
      }
    }
  }
  WSACleanup();
  return list;
}

std::string ChooseLanIP(const std::string& IPs) {
  std::string ip;
  for (const std::string& a : SplitText(IPs, ',')) {
    if (StartsWith(a, "127.0.")) continue;
    ip = ShortStr(a, 255);
    if (StartsWith(a, "192.168.")) break;
  }
  return ip;
}

std::string ChooseInternetIP(const std::string& IPs) {
  std::string ip;
  for (const std::string& a : SplitText(IPs, ',')) {
    ip = ShortStr(a, 19);
    // The prefixes are tested after the cut to 19 characters. Clearing ip means a list holding
    // only private and loopback addresses gives empty.
    if (!StartsWith(ip, "192.168.") && !StartsWith(ip, "127.0.")) break;
    ip.clear();
  }
  return ip;
}

void FindLanIP(std::string& IP) {
  IP.clear();
  IP = ChooseLanIP(LocalIPSource());
}

double TimeOfDayNow() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  // Example: 12:00:00.000 gives 43200 / 86400 = 0.5.
  return (t.wHour * 3600.0 + t.wMinute * 60.0 + t.wSecond + t.wMilliseconds / 1000.0) / 86400.0;
}

void FindInternetIPAt(double TimeOfDay, std::string (*LocalIPs)()) {
  // After midnight the difference is negative and the address is computed anew.
  double age = TimeOfDay - InternetIPTime;
  // Example: computed at 0.5 and asked again at 0.5002 gives an age of 0.0002, under 0.000347, so
  // the address is kept. An empty address is never kept.
  if (!InternetIP.empty() && age >= 0 && age < ThirtySeconds) return;
  InternetIPTime = TimeOfDay;
  InternetIP.clear();
  InternetIP = ChooseInternetIP(LocalIPs());
  // The DUC log is read only when no interface address looked public and the main window has set
  // DUCLogFile.
  if (InternetIP.empty() && !DUCLogFile.empty()) InternetIP = ShortStr(ReadIPFromDUCLog(), 19);
}

// This uses GetLocalIPs directly, not LocalIPSource.
void FindInternetIP() { FindInternetIPAt(TimeOfDayNow(), GetLocalIPs); }

// The status-service exchanges of the link-list unit: the service's address
// from its address file, the public address, and the entry of the running
// server into the public link list and its removal. Each exchange is one GET
// waited for on the GUI thread while window messages are dispatched.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

//--- Unit globals
// The status service that last gave an answer that counts (network byte
// order; 0 = none yet). Connection threads read it; one store per change.
extern std::atomic<int32_t> StatusServiceIP;
// The port of the service that takes link-list entries, and removals at the
// known service: 80 (the address file's port serves only its own exchange).
// Tests point it at a server of their own.
extern uint16_t StatusLinkPort;
// Public address ":" port under which this server stands in the link list;
// empty while not entered.
extern std::string LinkRef;

// Set when the program is ending: a waiting exchange is cancelled and gives
// an empty text. The wait's own message pump sets it on WM_QUIT (and posts
// the WM_QUIT again once the wait has ended, for the main message loop).
extern std::atomic<bool> HttpWaitTerminated;

// Shows a service's message to the user in a plain box with an OK button and
// returns when it is closed. Tests put their own function here.
extern void (*ShowUserMessage)(const std::string& Text);

// Error codes of the exchanges.
enum : uint8_t {
  OnlineOK = 0, OnlineNoInternet = 1, OnlineNoService = 2, OnlineNoAddress = 3
};

//--- Operations
// URL is host[:port]/path?query. The body of an answer with " 200 OK" in its
// header, else empty (also on a time-out: 15 s idle, 30 s in all).
std::string HttpGetText(const std::string& URL);
// Asks the service at Address (host or dotted, optionally ":port"; the
// address file is read first when LookupFirst) with Query ("?..." under "/-01/").
void QueryStatusService(const std::string& Address, const std::string& Query, bool LookupFirst,
                        int32_t& ServiceAddress, uint8_t& Error, std::string& Answer);
void FindInternetIPOnline(bool ShowUserMsg, int32_t& ServiceAddress, uint8_t& Error, std::string& IP);
// Empty for 0.
std::string OnlineErrorText(uint8_t Code);
// Enters the running server with CfgLinkTitle and CfgLinkDescr; sets LinkRef.
uint8_t EnterLinkList(bool ShowUserMsg);
// Removes the entry LinkRef names; nothing (0) when it is empty.
uint8_t LeaveLinkList(bool UseKnownService);

// Items separated by commas or blanks; an item in double quotes may hold
// both ("" stands for one quote).
std::vector<std::string> SplitCommaText(const std::string& Text);

// Status-service exchanges: address file, public address, link-list entry
// and removal.
#include "client/LinklistService.h"

#include <windows.h>

#include "client/HttpClientUnit.h"
#include "server/PellicotMainUnit.h"

// Written only by QueryStatusService after a non-empty answer, and read by LeaveLinkList to reach
// that same service again.
std::atomic<int32_t> StatusServiceIP{0};
uint16_t StatusLinkPort = 80;
std::string LinkRef;
std::atomic<bool> HttpWaitTerminated{false};

namespace {
void ShowMessageBox(const std::string& Text) {
  MessageBoxA(GetActiveWindow(), Text.c_str(), "ZEDODEV Pellicot", MB_OK);
}

const char* const AddressQuery = "?app=Pellicot&appver=110";

// Bytes 1 to 32 count as blank. Where char is signed, bytes above 127 fail the first test and are
// never blank.
bool IsBlank(char c) { return c >= 1 && static_cast<unsigned char>(c) <= ' '; }

// Compares without regard to ASCII case, so an item "BVK=..." matches "bvk".
bool SameText(const std::string& a, const std::string& b) { return UpperAscii(a) == UpperAscii(b); }

// Dispatches the waiting window messages. True when WM_QUIT came; it then
// sets HttpWaitTerminated and gives the quit code in Code.
bool ProcessPendingMessages(WPARAM& Code) {
  MSG m;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
    if (m.message == WM_QUIT) {
      // This is set before returning so that the polling loop in HttpGetText sees it at once and
      // cancels the request.
      HttpWaitTerminated = true;
      Code = m.wParam;
      return true;
    }
    TranslateMessage(&m);
    DispatchMessageA(&m);
  }
  return false;
}

//--- Unit clean-up
struct LinklistUnitLife {
  // This runs at static destruction and only forgets the entry; no removal request is sent from
  // here.
  ~LinklistUnitLife() { LinkRef.clear(); }
} unitLife;
}  // namespace

void (*ShowUserMessage)(const std::string& Text) = ShowMessageBox;

std::vector<std::string> SplitCommaText(const std::string& Value) {
  // Text after the first NUL is ignored, and empty input gives an empty list. Example: `a,,b "x
  // ""y""",` gives a, "", b, `x "y"`, and a last "" for the final comma.
  std::string text = Value.substr(0, Value.find('\0'));
  std::vector<std::string> items;
  size_t i = 0, n = text.size();
  while (i < n && IsBlank(text[i])) ++i;
  while (i < n) {
    std::string item;
    if (text[i] == '"') {
      for (++i; i < n; ++i) {
        if (text[i] != '"') item += text[i];
        else if (i + 1 < n && text[i + 1] == '"') item += text[++i];
        else {
          ++i;
          break;
        }
      }
    } else {
      while (i < n && !IsBlank(text[i]) && text[i] != ',') item += text[i++];
    }
    items.push_back(item);
    while (i < n && IsBlank(text[i])) ++i;
    if (i < n && text[i] == ',') {
      // A comma followed only by blanks adds no item, because i + 1 is then still short of n.
      if (i + 1 == n) items.push_back("");  // a final comma ends with an empty item
      do ++i;
      while (i < n && IsBlank(text[i]));
    }
  }
  return items;
}

std::string HttpGetText(const std::string& URL) {
  std::string result;
  THttpClientThread* r = new THttpClientThread;
  r->IdleTimeout = 15;
  r->TotalTimeout = 30;
  r->URL = URL;
  if (!r->Start()) {
    delete r;
    return result;
  }
  bool cancelled = false, quit = false;
  WPARAM quitCode = 0;
  // The loop polls every 50 ms and dispatches window messages in between, so the GUI stays
  // responsive during a wait of up to 30 s.
  while (!r->IsDone()) {
    if (ProcessPendingMessages(quitCode)) quit = true;
    if (HttpWaitTerminated) {
      r->Cancel(false, false);
      cancelled = true;
      break;
    }
    Sleep(50);
  }
  // The header is uppercased before the search, so a status line such as "HTTP/1.1 200 ok" also
  // counts.
  if (!cancelled && r->State == ClientDone && UpperAscii(r->Header).find(" 200 OK") != std::string::npos)
    result.swap(r->Body);  // no copy: a large answer cannot run out of memory here
  delete r;  // waits for its thread
  // The quit is posted again only after the client thread is gone, so the main message loop still
  // ends.
  if (quit) PostQuitMessage(static_cast<int>(quitCode));
  return result;
}

void QueryStatusService(const std::string& Address, const std::string& Query, bool LookupFirst,
                        int32_t& ServiceAddress, uint8_t& Error, std::string& Answer) {
  // The outputs are reset first, so each early return leaves ServiceAddress 0 and Answer empty.
  Answer.clear();
  ServiceAddress = 0;
  Error = OnlineOK;
  std::string address = Address;
  CheckInternetConnection("", true);

  if (LookupFirst) {
    std::string text = HttpGetText(MakerWebHost + "/online.txt");
    // The second host is asked only when the first gave no text.
    if (text.empty()) text = HttpGetText(MakerSecondWebHost + "/online.txt");
    if (text.empty()) {
      Error = OnlineNoInternet;
      return;
    }
    // Only the first item named bvk counts. An empty value keeps Address as given.
    for (const std::string& item : SplitCommaText(text)) {
      size_t eq = item.find('=');
      if (eq != std::string::npos && SameText(item.substr(0, eq), "bvk")) {
        std::string bvk = TrimControls(item.substr(eq + 1));
        if (!bvk.empty()) address = bvk;
        break;
      }
    }
  }

  // A dotless address, including an empty one, is replaced by StatusFallbackHost.
  if (address.find('.') == std::string::npos) address = StatusFallbackHost;
  std::string host = address, portPart;
  size_t colon = address.find(':');
  if (colon != std::string::npos) {
    host = address.substr(0, colon);
    portPart = address.substr(colon, 127);
  }

  ServiceAddress = ResolveHost(host);
  if (ServiceAddress != 0) {
    Answer = HttpGetText(IPv4ToStr(ServiceAddress) + portPart + "/-01/" + Query);
    if (!Answer.empty()) StatusServiceIP = ServiceAddress;
  }
  // This error covers both a host that did not resolve and an empty answer.
  if (Answer.empty()) Error = OnlineNoService;
}

void FindInternetIPOnline(bool ShowUserMsg, int32_t& ServiceAddress, uint8_t& Error, std::string& IP) {
  std::string answer;
  QueryStatusService("", AddressQuery, true, ServiceAddress, Error, answer);
  TStringList lines;
  lines.SetText(answer);
  IP = lines.Value("IPs");
  size_t comma = IP.find(',');
  if (comma != std::string::npos) IP.erase(comma);

  std::string message = lines.Value("UsrMsg");
  if (ShowUserMsg && !message.empty()) {
    std::string text;
    // Each item of the message gets its own line: `"Hi, you",Bye` is shown as "Hi, you" and "Bye".
    for (const std::string& item : SplitCommaText(message)) text += item + "\r\n";
    ShowUserMessage(text);
  }
  // OnlineNoAddress is set only when no earlier error is already reported.
  if (Error == OnlineOK && IP.empty()) Error = OnlineNoAddress;
}

std::string OnlineErrorText(uint8_t Code) {
  switch (Code) {
    case OnlineOK: return "";
    case OnlineNoInternet: return "Internet nicht erreichbar";
    case OnlineNoService: return "Gegenstelle nicht erreichbar";
    case OnlineNoAddress: return "keine IP ermittelbar";
    default: return "unbekannter Fehler";
  }
}

uint8_t EnterLinkList(bool ShowUserMsg) {
  if (!HttpServer.Running) return OnlineNoInternet;
  int32_t service = 0;
  uint8_t error = OnlineOK;
  std::string ip;
  FindInternetIPOnline(ShowUserMsg, service, error, ip);
  if (error != OnlineOK) return error;

  std::string ref = ip + ":" + std::to_string(HttpServer.Port);
  std::string query = std::string(AddressQuery) + "&LinkList=TempServer&LinkAction=in&LinkRef=" + ref;
  if (!CfgLinkTitle.empty()) query += "&LinkTitle=" + URLEncode(ShortStr(CfgLinkTitle, 255));
  if (!CfgLinkDescr.empty()) query += "&LinkDescr=" + URLEncode(ShortStr(CfgLinkDescr, 255));

  // The entry goes to the link port of the service that answered, whatever
  // port the address file named.
  int32_t entryService = 0;
  std::string answer;
  QueryStatusService(IPv4ToStr(service) + ":" + std::to_string(StatusLinkPort), query, false, entryService, error, answer);
  // LinkRef changes only on success, so a failed entry leaves the previous value in place.
  if (error == OnlineOK) LinkRef = ref;
  return error;
}

uint8_t LeaveLinkList(bool UseKnownService) {
  if (LinkRef.empty()) return OnlineOK;
  std::string query = std::string(AddressQuery) + "&LinkList=TempServer&LinkAction=out&LinkRef=" + LinkRef;
  int32_t known = StatusServiceIP;
  // Without a known service the address stays empty, and QueryStatusService then reads the address
  // file first.
  std::string address =
      UseKnownService && known != 0 ? IPv4ToStr(known) + ":" + std::to_string(StatusLinkPort) : "";
  int32_t service = 0;
  uint8_t error = OnlineOK;
  std::string answer;
  QueryStatusService(address, query, address.empty(), service, error, answer);
  // LinkRef is cleared only on success, so a failed removal can be repeated later.
  if (error == OnlineOK) LinkRef.clear();
  return error;
}

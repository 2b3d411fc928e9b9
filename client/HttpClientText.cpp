// Request texts of the outbound client: URL splitting and the GET request.
#include "client/HttpClientUnit.h"

void SplitURL(const std::string& URL, std::string& Host, uint16_t& Port, std::string& Path) {
  Host.clear();
  Path.clear();
  std::string rest = URL;
  // A scheme only counts at the very start ("https://" is the longest).
  size_t scheme = rest.find("://");
  if (scheme != std::string::npos && scheme <= 6) rest.erase(0, scheme + 3);

  size_t slash = rest.find('/');
  if (slash == std::string::npos) {
    Host = rest;
    Path = "/";
  } else {
    Host = rest.substr(0, slash);
    Path = rest.substr(slash);
  }

  size_t colon = Host.find(':');
  if (colon != std::string::npos) {
    std::string digits = Host.substr(colon + 1);
    Host.erase(colon);
    // The whole text must be a decimal number; anything else keeps the port.
    bool number = !digits.empty() && digits.size() <= 9;
    int32_t value = 0;
    for (size_t i = 0; number && i < digits.size(); ++i) {
      if (digits[i] < '0' || digits[i] > '9') number = false;
      else value = value * 10 + (digits[i] - '0');
    }
    if (number) Port = static_cast<uint16_t>(value);
  }
}

std::string BuildGetRequest(const std::string& Host, const std::string& Path,
                            const std::string& Accept, const std::string& UserAgent,
                            const std::string& Lang) {
  std::string r;
  r += Path.empty() ? std::string("GET / HTTP/1.0") : "GET " + Path + " HTTP/1.0";
  r += "\r\n";
  r += (Accept.empty() || Accept == "*") ? std::string("Accept: */*") : "Accept: " + Accept;
  r += "\r\n";
  if (UserAgent == "*")
    r += "User-Agent: Mozilla/4.0 (compatible; MSIE 5.5; Windows 98)\r\n";
  else if (!UserAgent.empty())
    r += "User-Agent: " + UserAgent + "\r\n";
  if (Lang == "*")
    r += "Accept-Language: en\r\n";
  else if (!Lang.empty())
    r += "Accept-Language: " + Lang + "\r\n";
  if (!Host.empty()) r += "Host: " + Host + "\r\n";
  return r;
}

void EnsureBlankLine(std::string& Text) {
  size_t n = Text.size();
  if (n == 0) Text = "\r\n\r\n";
  else if (Text[n - 1] != '\n') Text += "\r\n\r\n";
  else if (n < 4) Text += "\r\n";
  else if (Text[n - 3] == '\n') return;  // already ends with an empty line
  else Text += "\r\n";
}

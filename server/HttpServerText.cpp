// Text and address helpers shared by the server, the outbound client and
// the window. No state, no lock, never fail: bad input gives fallbacks.
#include "server/HttpServerUnit.h"

namespace {

const size_t ShortCapacity = 255;

// Appends Piece to a bounded result; what does not fit is cut off, also in
// the middle of an escape or entity.
void AppendShort(std::string& Result, const char* Piece, size_t Length) {
  // The callers stop before Result reaches ShortCapacity, so Room never wraps below zero.
  size_t Room = ShortCapacity - Result.size();
  Result.append(Piece, Length < Room ? Length : Room);
}

bool PassesUnencoded(unsigned char c) {
  // Only these ranges pass as they are; space, '%', '+' and every byte above 127 are escaped.
  return (c >= 0x2C && c <= 0x2F) || (c >= '0' && c <= '9') || c == '?' ||
         (c >= 'A' && c <= 'Z') || c == '_' || (c >= 0x61 && c <= 0x7B);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// The first call only measures and checks for loss; the second fills a string of that size. Ansi
// is empty whenever the result is false before the second call.
bool WideToAnsi(const std::wstring& Wide, std::string& Ansi) {
  Ansi.clear();
  if (Wide.empty()) return true;
  const int Size = static_cast<int>(Wide.size());
  BOOL Lossy = FALSE;
  int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, Wide.data(), Size, nullptr, 0, nullptr,
                              &Lossy);
  if (n <= 0 || Lossy) return false;
  Ansi.assign(n, '\0');
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, Wide.data(), Size, &Ansi[0], n, nullptr, &Lossy);
  return !Lossy;
}

bool Utf8ToAnsi(const std::string& Text, std::string& Ansi) {
  bool High = false;
  for (unsigned char c : Text) High = High || c > 127;
  // Pure ASCII returns false with Ansi left untouched, so the caller keeps its own text.
  if (!High) return false;
  const int Size = static_cast<int>(Text.size());
  // MB_ERR_INVALID_CHARS makes malformed UTF-8 return 0, so a bad sequence gives false rather than
  // replacement characters.
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, Text.data(), Size, nullptr, 0);
  if (n <= 0) return false;
  std::wstring Wide(n, L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, Text.data(), Size, &Wide[0], n);
  return WideToAnsi(Wide, Ansi);
}

std::string URLEncode(const std::string& Text) {
  static const char Hex[] = "0123456789ABCDEF";
  std::string Result;
  for (unsigned char c : Text) {
    // The check comes before each byte, so a three-byte escape may still be cut to one or two
    // bytes at the end.
    if (Result.size() >= ShortCapacity) break;
    if (PassesUnencoded(c)) {
      Result += static_cast<char>(c);
    } else {
      // Example: byte 0xE9 gives c >> 4 = 14 and c & 15 = 9, so "%E9".
      const char Escape[3] = {'%', Hex[c >> 4], Hex[c & 15]};
      AppendShort(Result, Escape, 3);
    }
  }
  return Result;
}

std::string EncodeUmlauts(const std::string& Text) {
  std::string Result;
  for (unsigned char c : Text) {
    if (Result.size() >= ShortCapacity) break;
    const char* Entity = nullptr;
    switch (c) {
      case 0xC4: Entity = "&Auml;"; break;
      case 0xD6: Entity = "&Ouml;"; break;
      case 0xDC: Entity = "&Uuml;"; break;
      case 0xDF: Entity = "&szlig;"; break;
      case 0xE4: Entity = "&auml;"; break;
      case 0xF6: Entity = "&ouml;"; break;
      case 0xFC: Entity = "&uuml;"; break;
    }
    // A plain byte is appended without AppendShort: the size check above leaves room for at least
    // one byte.
    if (Entity)
      AppendShort(Result, Entity, std::char_traits<char>::length(Entity));
    else
      Result += static_cast<char>(c);
  }
  return Result;
}

// Decodes once: a '%25' gives '%', which is not looked at again.
std::string URLDecode(const std::string& Text) {
  std::string Result;
  const size_t n = Text.size();
  for (size_t i = 0; i < n; ++i) {
    char c = Text[i];
    // A '%' needs two more bytes to be decoded. "%4g" fails the hex test, so it keeps '%' and the
    // next loop passes '4' and 'g' as they are.
    if (c == '%' && i + 2 < n) {
      int Hi = HexValue(Text[i + 1]), Lo = HexValue(Text[i + 2]);
      if (Hi >= 0 && Lo >= 0) {
        Result += static_cast<char>(Hi * 16 + Lo);
        i += 2;
        continue;
      }
      Result += '%';
    } else if (c == '+') {
      Result += ' ';
    } else {
      Result += c;
    }
  }
  return Result;
}

std::string IPv4ToStr(int32_t Address) {
  uint32_t a = static_cast<uint32_t>(Address);
  std::string Result;
  for (int i = 0; i < 4; ++i) {
    if (i) Result += '.';
    Result += std::to_string((a >> (8 * i)) & 0xFF);
  }
  return Result;
}

int32_t StrToIPv4(const std::string& Text) {
  uint32_t Parts[4] = {0, 0, 0, 0};
  int Index = 0;
  for (char c : ShortStr(Text, ShortCapacity)) {
    if (c == '.') {
      // A fourth dot fails before Index could pass the end of Parts.
      if (++Index > 3) return 0;
    } else if (c >= '0' && c <= '9') {
      Parts[Index] = Parts[Index] * 10 + static_cast<uint32_t>(c - '0');
      // The check after each digit keeps a part at most 2559 before it returns. Empty parts
      // ("1..2.3") count as 0.
      if (Parts[Index] > 255) return 0;
    } else {
      return 0;
    }
  }
  if (Index != 3) return 0;
  return static_cast<int32_t>(Parts[0] | Parts[1] << 8 | Parts[2] << 16 | Parts[3] << 24);
}

// The peer address, or a forwarded one that is not of the local network.
int32_t ClientAddress(THttpServerThread* Conn) {
  const int32_t Peer = static_cast<int32_t>(Conn->PeerAddress);
  std::string Value = GetHeaderValue(Conn, "X-Forwarded-For");
  // The prefixes are tested on the raw header, before any trimming.
  if (Value.empty() || Value.compare(0, 8, "192.168.") == 0 || Value.compare(0, 6, "127.0.") == 0)
    return Peer;
  for (char Separator : {',', ';'}) {
    size_t p = Value.find(Separator);
    // A separator at position 0 leaves Value whole. StrToIPv4 then rejects it, and so does any
    // untrimmed blank, so Peer is returned.
    if (p != std::string::npos && p > 0) Value = TrimControls(Value.substr(0, p));
  }
  int32_t Address = StrToIPv4(Value);
  return Address != 0 ? Address : Peer;
}

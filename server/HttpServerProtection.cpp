// Users and groups; password tokens; HTTP Basic credentials; whether
// credentials may read a protected folder. The folders themselves are in
// HttpServerFolders.cpp, the bounded verification in
// HttpServerVerification.cpp.
//
// Passwords are stored as tokens
//   $pbkdf2-sha256$<iterations>$<salt>$<hash>
// (PBKDF2-HMAC-SHA256, 16 random bytes of salt, 32 bytes of hash; salt and
// hash in base64 with "." for "+" and without padding). A password field
// without that prefix is a password as typed from an older settings file.
#include "server/HttpServerUnit.h"

#include <bcrypt.h>

#include <algorithm>

namespace {

// IsToken compares only this prefix, so every password field that starts with it is treated as a
// token.
const char TokenPrefix[] = "$pbkdf2-sha256$";
const size_t TokenPrefixLength = sizeof TokenPrefix - 1;
const size_t SaltBytes = 16;
const size_t HashBytes = 32;
// About 100 ms per verification under Wine here: the floor that still makes
// guessing slow offline.
const ULONGLONG TokenIterations = 100000;
// ParseToken rejects counts above this, so a token in the settings cannot make a single check run
// arbitrarily long.
const ULONGLONG MaxTokenIterations = 10000000;

// Codes of the user table examined per user.
const size_t MaxUserCodes = 100;

// Produces the hex digits of n, most significant first and always at least one: 0 gives "0", 26
// gives "1A". These are the group numbers written into the code strings.
std::string HexCode(size_t n) {
  static const char Hex[] = "0123456789ABCDEF";
  std::string Digits;
  do {
    Digits.insert(Digits.begin(), Hex[n & 15]);
    n >>= 4;
  } while (n);
  return Digits;
}

//--- Windows CNG

BCRYPT_ALG_HANDLE HmacSha256() {
  // The provider is opened once, on first use. If opening fails, the handle stays null, and every
  // later derivation or HMAC returns false.
  static BCRYPT_ALG_HANDLE Handle = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr,
                                    BCRYPT_ALG_HANDLE_HMAC_FLAG) < 0)
      h = nullptr;
    return h;
  }();
  return Handle;
}

// CNG returns an NTSTATUS, whose success values are non-negative; that is why this and the other
// CNG calls are tested with >= 0.
bool RandomBytes(unsigned char* Buffer, ULONG Count) {
  return BCryptGenRandom(nullptr, Buffer, Count, BCRYPT_USE_SYSTEM_PREFERRED_RNG) >= 0;
}

bool Pbkdf2Sha256(const std::string& Password, const std::string& Salt, uint64_t Iterations,
                  std::string& Hash) {
  BCRYPT_ALG_HANDLE Alg = HmacSha256();
  if (!Alg) return false;
  // The output is sized before the call because CNG writes into the caller's buffer, HashBytes
  // bytes long.
  Hash.assign(HashBytes, '\0');
  // CNG wants a non-null key pointer even for an empty password.
  unsigned char Empty = 0;
  PUCHAR Key = Password.empty() ? &Empty : (PUCHAR)(Password.data());
  return BCryptDeriveKeyPBKDF2(Alg, Key, static_cast<ULONG>(Password.size()),
                               (PUCHAR)(Salt.data()), static_cast<ULONG>(Salt.size()),
                               Iterations, (PUCHAR)(&Hash[0]), static_cast<ULONG>(HashBytes),
                               0) >= 0;
}

// The call goes through the PasswordKeyDerivation pointer, whose default is Pbkdf2Sha256, so the
// derivation can be replaced.
bool Pbkdf2(const std::string& Password, const std::string& Salt, ULONGLONG Iterations,
            std::string& Hash) {
  return PasswordKeyDerivation(Password, Salt, Iterations, Hash);
}

// Computes a one-shot HMAC-SHA256 of Data under Key. The hash handle is destroyed whether hashing
// succeeded or not.
bool Hmac(const std::string& Key, const std::string& Data, std::string& Digest) {
  BCRYPT_ALG_HANDLE Alg = HmacSha256();
  BCRYPT_HASH_HANDLE h = nullptr;
  if (!Alg || BCryptCreateHash(Alg, &h, nullptr, 0, (PUCHAR)(Key.data()),
                               static_cast<ULONG>(Key.size()), 0) < 0)
    return false;
  Digest.assign(32, '\0');
  bool Ok = BCryptHashData(h, (PUCHAR)(Data.data()), static_cast<ULONG>(Data.size()), 0) >= 0 &&
            BCryptFinishHash(h, (PUCHAR)(&Digest[0]), 32, 0) >= 0;
  BCryptDestroyHash(h);
  return Ok;
}

//--- Token texts

const char Base64Chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps the standard base64 alphabet to its values; every other byte, including '.' and '=', gives
// -1.
int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Bytes enter an accumulator 8 bits at a time, and 6-bit groups leave from the top. Leftover bits
// are zero-padded, with no '=' added. Example: 16 salt bytes give 22 characters, and 32 hash bytes
// give 43.
std::string TokenBase64(const std::string& Bytes) {
  std::string Out;
  unsigned Bits = 0;
  int Count = 0;
  for (unsigned char c : Bytes) {
    Bits = (Bits << 8) | c;
    Count += 8;
    while (Count >= 6) {
      Count -= 6;
      Out += Base64Chars[(Bits >> Count) & 63];
    }
  }
  if (Count > 0) Out += Base64Chars[(Bits << (6 - Count)) & 63];
  // '.' replaces '+', so neither '+' nor '$' can appear inside an encoded part.
  std::replace(Out.begin(), Out.end(), '+', '.');
  return Out;
}

// Strict: only the token alphabet, no padding.
bool TokenUnbase64(std::string Text, std::string& Bytes) {
  // A literal '+' is refused because this form writes '.' for it; '.' passes here and is
  // translated back below.
  for (unsigned char c : Text)
    if (c == '+' || (c != '.' && Base64Value(c) < 0)) return false;
  // A length of 4k+1 leaves only 6 bits, too few for a byte, so TokenBase64 can never have
  // produced it.
  if (Text.empty() || Text.size() % 4 == 1) return false;
  std::replace(Text.begin(), Text.end(), '.', '+');
  // The buffer is sized for whole quads; it is then cut to the count Base64Decode actually wrote.
  Bytes.assign((Text.size() + 3) / 4 * 3, '\0');
  int n = Base64Decode(reinterpret_cast<const unsigned char*>(Text.data()),
                       static_cast<int>(Text.size()), reinterpret_cast<unsigned char*>(&Bytes[0]));
  Bytes.resize(n);
  return true;
}

bool IsToken(const std::string& Field) {
  return Field.compare(0, TokenPrefixLength, TokenPrefix) == 0;
}

// Example: "$pbkdf2-sha256$100000$<22 chars>$<43 chars>" yields 100000 iterations, a 16-byte salt
// and a 32-byte hash. The salt may be any non-zero length, but the hash must be exactly HashBytes.
bool ParseToken(const std::string& Token, ULONGLONG& Iterations, std::string& Salt,
                std::string& Hash) {
  if (!IsToken(Token)) return false;
  size_t a = TokenPrefixLength;
  size_t b = Token.find('$', a);
  // The iteration count is limited to eight digits, so the accumulation below cannot overflow
  // before the range check.
  if (b == std::string::npos || b == a || b - a > 8) return false;
  Iterations = 0;
  for (size_t i = a; i < b; ++i) {
    if (Token[i] < '0' || Token[i] > '9') return false;
    Iterations = Iterations * 10 + (Token[i] - '0');
  }
  if (Iterations < 1 || Iterations > MaxTokenIterations) return false;
  size_t c = Token.find('$', b + 1);
  if (c == std::string::npos) return false;
  return TokenUnbase64(Token.substr(b + 1, c - b - 1), Salt) && !Salt.empty() &&
         TokenUnbase64(Token.substr(c + 1), Hash) && Hash.size() == HashBytes;
}

// A fresh random salt is drawn on every call, so the same password gives a different token each
// time.
bool MakeToken(const std::string& Password, std::string& Token) {
  std::string Salt(SaltBytes, '\0'), Hash;
  if (!RandomBytes(reinterpret_cast<unsigned char*>(&Salt[0]), SaltBytes) ||
      !Pbkdf2(Password, Salt, TokenIterations, Hash))
    return false;
  Token = std::string(TokenPrefix) + std::to_string(TokenIterations) + "$" + TokenBase64(Salt) +
          "$" + TokenBase64(Hash);
  return true;
}

// The key of SecretDigest, random for each process.
std::string CacheKey() {
  // The key is made once per process. If random bytes are unavailable it stays empty, and
  // SecretDigest then returns an empty string.
  static std::string Key = [] {
    std::string k(32, '\0');
    if (!RandomBytes(reinterpret_cast<unsigned char*>(&k[0]), 32)) k.clear();
    return k;
  }();
  return Key;
}

// A verification of this request, asked once: the token Field (empty: the
// dummy) against Password.
bool Verified(const std::string& Field, const std::string& User, const std::string& Password,
              uint32_t Client, uint32_t Build, TRequestVerifications* Known) {
  // Asked and Results are parallel vectors kept in step, keyed by field and password. A repeat
  // within one request, such as the ANSI retry reaching the same token with an unchanged password,
  // costs no second derivation.
  if (Known)
    for (size_t i = 0; i < Known->Asked.size(); ++i)
      if (Known->Asked[i].first == Field && Known->Asked[i].second == Password)
        return Known->Results[i];
  const bool Accepted = VerifyCredential(Field, User, Password, Client, Build);
  if (Known) {
    Known->Asked.emplace_back(Field, Password);
    Known->Results.push_back(Accepted);
  }
  return Accepted;
}

// Looks for the first entry of the user table Users named User whose
// password field accepts Password; UserCodes gets its code text. Costs one
// verification, real or dummy, unless a password as typed matched or the
// credentials are remembered or known to the request.
bool MatchUser(const std::string& Users, const std::string& User, const std::string& Password,
               uint32_t Client, uint32_t Build, TRequestVerifications* Known,
               std::string& UserCodes) {
  // Tried records whether any token was verified, so the dummy verification below runs only when
  // none was.
  bool Tried = false;
  for (size_t Start = 0; Start < Users.size();) {
    // The table has the form "|user:field:codes|user:field:codes", and Start always points at a
    // '|'. Entry is the text between two bars.
    size_t End = Users.find('|', Start + 1);
    if (End == std::string::npos) End = Users.size();
    const std::string Entry = Users.substr(Start + 1, End - Start - 1);
    Start = End;
    size_t a = Entry.find(':'), b = a == std::string::npos ? a : Entry.find(':', a + 1);
    // User names must match exactly, including case, and an entry with fewer than two colons is
    // skipped.
    if (b == std::string::npos || a != User.size() || Entry.compare(0, a, User) != 0) continue;
    const std::string Field = Entry.substr(a + 1, b - a - 1);
    bool Accepted;
    if (!IsToken(Field)) {
      // A password stored as typed is compared directly, without the cost of a derivation.
      Accepted = ConstantTimeEqual(Field, Password);
    } else {
      Accepted = Verified(Field, User, Password, Client, Build, Known);
      Tried = true;
    }
    if (Accepted) {
      // The codes are everything after the second colon, for example "+0+3+".
      UserCodes = Entry.substr(b + 1);
      return true;
    }
  }
  // When no token was tried (unknown user, or only as-typed fields that did not match), the dummy
  // verification still spends one derivation, so the time taken does not separate these cases from
  // a wrong token password.
  if (!Tried) Verified("", User, Password, Client, Build, Known);
  return false;
}

// The comma-text rules of a string list: "," separates, a double-quoted item
// may hold commas, a trailing comma gives nothing.
std::vector<std::string> SplitCommaText(const std::string& Text) {
  // Example: a,"b,c",d gives a, b,c and d, and "a,,b" gives a, an empty item and b. A doubled
  // quote inside quotes yields one quote character.
  std::vector<std::string> Items;
  size_t i = 0, n = Text.size();
  while (i < n) {
    std::string Item;
    if (Text[i] == '"') {
      ++i;
      while (i < n) {
        if (Text[i] == '"') {
          if (i + 1 < n && Text[i + 1] == '"') {
            Item += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        Item += Text[i++];
      }
    } else {
      while (i < n && Text[i] != ',') Item += Text[i++];
    }
    Items.push_back(Item);
    if (i < n && Text[i] == ',') ++i;
  }
  return Items;
}

}  // namespace

// The loop runs over the longer length whatever the contents, and the length difference is folded
// into Diff, so the running time does not depend on where the strings differ.
bool ConstantTimeEqual(const std::string& a, const std::string& b) {
  size_t n = std::max(a.size(), b.size());
  unsigned Diff = static_cast<unsigned>(a.size() ^ b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    Diff |= x ^ y;
  }
  return Diff == 0;
}

// Returns false for a malformed token, a failed derivation or a wrong password.
bool VerifyPasswordToken(const std::string& Token, const std::string& Password) {
  ULONGLONG Iterations;
  std::string Salt, Hash, Derived;
  return ParseToken(Token, Iterations, Salt, Hash) && Pbkdf2(Password, Salt, Iterations, Derived) &&
         ConstantTimeEqual(Derived, Hash);
}

// Uses a fixed salt and the same iteration count as new tokens, so it takes about as long as a
// real check; the result is discarded.
void DummyPasswordVerification(const std::string& Password) {
  static const std::string Salt(SaltBytes, '\x5a');
  std::string Derived;
  Pbkdf2(Password, Salt, TokenIterations, Derived);
}

// Returns an HMAC-SHA256 of Data under the per-process key. The result is empty when there is no
// key or the HMAC fails.
std::string SecretDigest(const std::string& Data) {
  std::string Key = CacheKey(), Digest;
  if (Key.empty()) return "";
  return Hmac(Key, Data, Digest) ? Digest : std::string();
}

bool (*PasswordKeyDerivation)(const std::string& Password, const std::string& Salt,
                              uint64_t Iterations, std::string& Hash) = Pbkdf2Sha256;

//--- Building the protection data

void ParseGroupList(const std::string& Groups, std::vector<std::string>& Names, std::string& Codes) {
  // Blanks and control characters are dropped, and '+' is treated as a separator just like ','.
  std::string Text;
  for (char c : Groups) {
    if (static_cast<unsigned char>(c) < 33) continue;
    Text += c == '+' ? ',' : c;
  }
  Codes.clear();
  for (const std::string& Item : SplitCommaText(Text)) {
    // Group names are uppercased and numbered by first appearance in Names, which users share with
    // the folders. Example: "admin+Staff,*" with empty Names gives "+0+1+*+".
    std::string Name = AnsiUpperCase(Item);
    if (Name == "*") {
      Codes += "+*";
      continue;
    }
    size_t Position = std::find(Names.begin(), Names.end(), Name) - Names.begin();
    if (Position == Names.size()) Names.push_back(Name);
    Codes += "+" + HexCode(Position);
  }
  // The closing '+' brackets every code as "+N+", which is the exact form CheckAccessFor searches
  // for.
  if (!Codes.empty()) Codes += "+";
}

// Coded stays empty for an entry that lacks a name, a password or any group, and ParseUserList
// drops such entries.
void ParseUserEntry(const std::string& Entry, std::vector<std::string>& Names, std::string& Coded) {
  Coded.clear();
  size_t First = Entry.find(':');
  if (First == std::string::npos) return;
  std::string User = TrimControls(Entry.substr(0, First));
  if (User.empty()) return;
  size_t Second = Entry.find(':', First + 1);
  if (Second == std::string::npos) return;
  std::string Password = TrimControls(Entry.substr(First + 1, Second - First - 1));
  if (Password.empty()) return;
  std::string Codes;
  ParseGroupList(Entry.substr(Second + 1), Names, Codes);
  if (Codes.empty()) return;
  Coded = User + ":" + Password + ":" + Codes;
}

void ParseUserList(const std::string& AuthUser, std::vector<std::string>& Names, std::string& Table) {
  for (const std::string& Entry : SplitText(AuthUser, '|')) {
    std::string Coded;
    ParseUserEntry(Entry, Names, Coded);
    if (!Coded.empty()) Table += "|" + Coded;
  }
}

void BuildAuthDefs(const std::string& AuthDir, const std::string& AuthUser, AuthDefRec& Defs) {
  // The Build value is passed to every verification made against this table.
  Defs.Build = ForgetVerifiedCredentials();
  Defs.Dirs.clear();
  Defs.DirsRoot.clear();
  Defs.DirsRootReal.clear();
  // Until the folders are resolved against the root, CheckAccessFor refuses every protected path.
  Defs.DirsResolved = false;
  std::vector<std::string> Names;
  // The folders are parsed first, so their group names take the lowest numbers, and the users
  // reuse the same Names list.
  ParseDirList(AuthDir, Names, Defs.Dirs);
  std::string Table;
  ParseUserList(AuthUser, Names, Table);
  Defs.Users = Table;
}

// Entries keep everything but a password as typed, which becomes a token.
std::string HashAuthPasswords(const std::string& AuthUser) {
  std::string Result;
  bool FirstEntry = true;
  for (const std::string& Entry : SplitText(AuthUser, '|')) {
    if (!FirstEntry) Result += '|';
    FirstEntry = false;
    size_t First = Entry.find(':');
    size_t Second = First == std::string::npos ? First : Entry.find(':', First + 1);
    std::string Password =
        Second == std::string::npos ? "" : TrimControls(Entry.substr(First + 1, Second - First - 1));
    std::string Token;
    // An entry is kept unchanged if it has no password, already holds a token, or its token could
    // not be made.
    if (Password.empty() || IsToken(Password) || !MakeToken(Password, Token)) {
      Result += Entry;
      continue;
    }
    // Everything up to the first colon and from the second colon on is kept; only the trimmed
    // password between them is replaced.
    Result += Entry.substr(0, First + 1) + Token + Entry.substr(Second);
  }
  return Result;
}

//--- Credentials

int Base64Decode(const unsigned char* Source, int Count, unsigned char* Destination) {
  // Bytes outside the alphabet, such as '=' or blanks, are skipped. Leftovers of 3 or 2 characters
  // give 2 or 1 bytes, and a single leftover character is dropped. Destination must hold (Count +
  // 3) / 4 * 3 bytes.
  int Written = 0, Pending = 0;
  unsigned Bits = 0;
  for (int i = 0; i < Count; ++i) {
    int v = Base64Value(Source[i]);
    if (v < 0) continue;
    Bits = (Bits << 6) | static_cast<unsigned>(v);
    if (++Pending == 4) {
      Destination[Written++] = static_cast<unsigned char>(Bits >> 16);
      Destination[Written++] = static_cast<unsigned char>(Bits >> 8);
      Destination[Written++] = static_cast<unsigned char>(Bits);
      Bits = 0;
      Pending = 0;
    }
  }
  if (Pending == 3) {
    Destination[Written++] = static_cast<unsigned char>(Bits >> 10);
    Destination[Written++] = static_cast<unsigned char>(Bits >> 2);
  } else if (Pending == 2) {
    Destination[Written++] = static_cast<unsigned char>(Bits >> 4);
  }
  return Written;
}

void DecodeBasicCredentials(const std::string& Value, std::string& User, std::string& Password) {
  User.clear();
  Password.clear();
  // Six is the length of the scheme word and its blank, "Basic ".
  if (Value.size() <= 6) return;
  const std::string Rest = Value.substr(6);  // "Basic " is not examined
  std::string Decoded((Rest.size() + 3) / 4 * 3, '\0');
  Decoded.resize(Base64Decode(reinterpret_cast<const unsigned char*>(Rest.data()),
                              static_cast<int>(Rest.size()),
                              reinterpret_cast<unsigned char*>(&Decoded[0])));
  size_t Colon = Decoded.find(':');
  // The user ends at the first colon, so a password may itself contain colons. Without any colon,
  // the whole text is the user.
  User = Decoded.substr(0, Colon);
  if (Colon != std::string::npos) Password = Decoded.substr(Colon + 1);
}

std::string GetCredentials(THttpServerThread* Conn) {
  std::string User, Password;
  DecodeBasicCredentials(GetHeaderValue(Conn, "Authorization"), User, Password);
  std::string Cred = User + ":" + Password;
  // An empty user and an empty password give an empty result, which means no credentials were
  // sent.
  return Cred == ":" ? std::string() : Cred;
}

//--- Access

std::string CheckAccessFor(const std::string& Credentials, const std::string& Path,
                           const AuthDefRec* Defs, uint32_t Client, std::string& AuthUser,
                           const TRequestPlace* Place, TRequestVerifications* Known) {
  // An empty result means access is allowed; otherwise the result is the 1-based realm number of
  // the governing folder.
  if (!Defs || Defs->Dirs.empty()) return "";
  // Folders not resolved against the root cannot be compared: refused.
  if (!Defs->DirsResolved) return "1";
  const size_t Index = GoverningEntry(*Defs, Path, Place);
  // An index equal to the size means no protected folder governs Path.
  if (Index == Defs->Dirs.size()) return "";
  const std::string Realm = std::to_string(Index + 1);
  const std::string FolderCodes = Defs->Dirs[Index].Groups;
  if (Credentials.empty()) return Realm;

  size_t Colon = Credentials.find(':');
  if (Colon == std::string::npos) Colon = Credentials.size();

  // A token is verified without HttpLock (it takes a tenth of a second and
  // would stall every other connection), on a copy of the table, so the
  // decision is that of the data as it stood when called.
  // Browsers send names and passwords in UTF-8: when the bytes as sent do
  // not match, their ANSI conversion is tried.
  const std::string Users = Defs->Users;
  const uint32_t Build = Defs->Build;
  std::string UserCodes, User = Credentials.substr(0, Colon);
  std::string Password = Colon < Credentials.size() ? Credentials.substr(Colon + 1) : "";
  const std::string SentUser = User;
  bool Match = MatchUser(Users, User, Password, Client, Build, Known, UserCodes);
  std::string AnsiUser, AnsiPassword;
  const bool ConvertedUser = Utf8ToAnsi(User, AnsiUser);
  const bool ConvertedPassword = Utf8ToAnsi(Password, AnsiPassword);
  if (!Match && (ConvertedUser || ConvertedPassword)) {
    if (ConvertedUser) User = AnsiUser;
    if (ConvertedPassword) Password = AnsiPassword;
    Match = MatchUser(Users, User, Password, Client, Build, Known, UserCodes);
  }
  if (!Match) {
    // Only one failed login is noted per request, even when several checks fail.
    if (!Known || !Known->FailureNoted) NoteFailedLogin(Client, SentUser);
    if (Known) Known->FailureNoted = true;
    return Realm;
  }
  // AuthUser gets the form of the name that matched, which is the ANSI one when only the retry
  // succeeded.
  AuthUser = User;

  // Only codes whose closing "+" lies within the first characters count.
  UserCodes = UserCodes.substr(0, MaxUserCodes);
  // Example: if the first 100 characters end in "+1A+2", the partial "2" is cut off and only
  // "+1A+" is kept.
  UserCodes.erase(UserCodes.rfind('+') == std::string::npos ? 0 : UserCodes.rfind('+') + 1);
  // A "*" in either list admits any user whose credentials matched.
  if (FolderCodes.find("+*+") != std::string::npos || UserCodes.find("+*+") != std::string::npos)
    return "";
  // The loop steps from one '+' to the next and searches for each bracketed "+N+" in FolderCodes;
  // the brackets keep "+1+" from matching inside "+1A+".
  for (size_t p = 0; p + 1 < UserCodes.size();) {
    size_t q = UserCodes.find('+', p + 1);
    if (q == std::string::npos) break;
    if (FolderCodes.find(UserCodes.substr(p, q - p + 1)) != std::string::npos) return "";
    p = q;
  }
  return Realm;
}

std::string CheckAccess(THttpServerThread* Conn, const std::string& Path, const AuthDefRec* Defs,
                        const TRequestPlace* Place) {
  if (!Defs || Defs->Dirs.empty()) return "";
  // The credentials come from the Authorization header and are checked for the connection's peer
  // address, with no per-request verification record passed.
  return CheckAccessFor(GetCredentials(Conn), Path, Defs, Conn->PeerAddress, Conn->AuthUser, Place);
}

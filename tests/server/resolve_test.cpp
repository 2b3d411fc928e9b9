/*
 * Runs ResolveRequest as a test server's request hook against a root folder and an optional set of
 * protected-folder entries, both held in globals that each test sets before its requests, and
 * checks the status codes, headers and bodies of the replies. Site ties a temporary tree to a
 * started server, Reply splits a raw answer and reads its header values, and LongTree builds trees
 * past MAX_PATH through the "\\?\" prefix. Several swap structs replace hooks the resolver exposes
 * (the retry clock, the look-up of path parts, the real-place look-up and the grant hook), and
 * their destructors put the defaults back. Resolve copies LocalPath and AuthUser after each
 * request so tests can check what the resolver settled on.
 */
#include <doctest.h>

#include <atomic>
#include <string>
#include <thread>

#include "net_fixture.h"
#include "server/HttpCriticalUnit.h"
#include "server/HttpServerUnit.h"
#include "skip.h"
#include "tree_fixture.h"

namespace {

// What the request hook resolves against; set by a test before its requests.
std::string HookRoot;
// Null means no protected folders. Tests point it at a local AuthDefRec and set it back to null
// before that record goes out of scope.
AuthDefRec* HookDefs = nullptr;
std::string SeenLocalPath, SeenAuthUser;

// HookRoot and HookDefs are read anew at every request, so a test can change them between requests
// without restarting the server.
void Resolve(THttpServerThread* Conn) {
  ResolveRequest(Conn, HookRoot, HookDefs);
  SeenLocalPath = Conn->LocalPath;
  SeenAuthUser = Conn->AuthUser;
}

struct Reply {
  int Code = 0;
  std::string Header, Body;
  // Wrapping Header in line ends lets the first and last lines match as whole lines too: with
  // Header "A: 1\r\nB: 2", the Line "B: 2" is found as "\r\nB: 2\r\n".
  bool Has(const std::string& Line) const {
    return ("\r\n" + Header + "\r\n").find("\r\n" + Line + "\r\n") != std::string::npos;
  }
  // Value of a header line, or empty.
  std::string Value(const std::string& Name) const {
    // Because the prefix and the searched "\r\n" have the same length, p is where the name starts
    // in Header itself. With Header "HTTP/1.0 200 Ok\r\nX: y" and Name "X", p is 17 and then 20,
    // and the find that fails yields npos, so substr returns "y" up to the end.
    size_t p = ("\r\n" + Header).find("\r\n" + Name + ": ");
    if (p == std::string::npos) return "";
    p += Name.size() + 2;
    return Header.substr(p, Header.find("\r\n", p) - p);
  }
};

// A test's own tree under a running server.
struct Site {
  TempTree Tree;
  TestServer Server;
  // The globals are set and listings enabled before Start, so the server's first request already
  // resolves against this tree.
  explicit Site(const char* Name) : Tree(Name) {
    HookRoot = Tree.Root;
    HookDefs = nullptr;
    Server.Server.ListingEnabled = true;
    REQUIRE(Server.Start(Resolve));
  }
  // Each line in Extra must end with "\r\n"; the final "\r\n" added here ends the header block.
  Reply Get(const std::string& Target, const std::string& Extra = "",
            const char* Method = "GET") {
    Reply r;
    std::string Raw = Exchange(Server.Port(), std::string(Method) + " " + Target +
                                                  " HTTP/1.0\r\n" + Extra + "\r\n");
    SplitReply(Raw, r.Header, r.Body);
    // Code stays 0 when the reply is not a status line, for example when it is empty.
    if (r.Header.compare(0, 9, "HTTP/1.0 ") == 0) r.Code = std::atoi(r.Header.c_str() + 9);
    return r;
  }
};

// The clock of the protected folders' look-ups, moved on by hand: a folder
// that was missing or unreadable is looked up again once it has passed.
ULONGLONG FakeNow = 0;
// Returns the same value until Pass moves it, so a retry is due only when a test says so.
ULONGLONG WINAPI FakeClock() { return FakeNow; }
struct ClockSwap {
  ClockSwap() { AuthDirsClock = FakeClock; }
  ~ClockSwap() { AuthDirsClock = GetTickCount64; }
  // Moves the clock by exactly one retry interval, AuthDirsRetryMs.
  void Pass() { FakeNow += AuthDirsRetryMs; }
};

std::string Pattern(size_t Size) {
  std::string s(Size, '\0');
  // For i = 0, 1 and 2 this gives 'a', 'h' and 'o'; the i / 26 term keeps the bytes from repeating
  // every 26.
  for (size_t i = 0; i < Size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

}  // namespace

TEST_CASE("folders: index file, listing, 403") {
  Site s("resolve_folders");
  REQUIRE(s.Tree.File("b.txt", 10));
  s.Tree.Folder("sub");
  REQUIRE(s.Tree.File("sub\\x.txt", 10));
  s.Tree.Folder("withindex");
  REQUIRE(s.Tree.File("withindex\\index.html", "<p>index</p>"));

  Reply r = s.Get("/withindex/");
  CHECK(r.Code == 200);
  CHECK(r.Body == "<p>index</p>");
  CHECK(r.Has("Content-Type: text/html"));
  CHECK(s.Get("/withindex").Body == "<p>index</p>");

  r = s.Get("/");
  CHECK(r.Code == 200);
  CHECK(r.Has("Content-Type: text/html"));
  CHECK(r.Body.find("<a href=\"/b.txt\">b.txt</a>") != std::string::npos);
  // A request for the root resolves to a lone backslash.
  CHECK(SeenLocalPath == "\\");
  // '/sub' is found on disk and normalised: absolute links.
  CHECK(s.Get("/sub").Body.find("<a href=\"/sub/x.txt\">") != std::string::npos);
  // Asked with a trailing slash, the listing uses links relative to the folder.
  CHECK(s.Get("/sub/").Body.find("<a href=\"x.txt\">") != std::string::npos);
  CHECK(s.Get("//sub//").Body.find("<a href=\"/sub/x.txt\">") != std::string::npos);

  {
    // Nothing listable at the root (in a sub-folder ".." is listed).
    Site Empty("resolve_nothing");
    REQUIRE(Empty.Tree.File("empty.txt", 0));
    REQUIRE(Empty.Tree.File(".htaccess", 5));
    r = Empty.Get("/");
    CHECK(r.Code == 404);
    CHECK(r.Body == "File not found");
    // Empty's constructor pointed HookRoot at its own tree; the outer server shares that global,
    // so it is pointed back here.
    HookRoot = s.Tree.Root;
  }

  {
    // The setting is changed while a HttpLockHold is alive, and the block ends before the next
    // request.
    HttpLockHold Hold;
    s.Server.Server.ListingEnabled = false;
  }
  CHECK(s.Get("/").Code == 403);
  CHECK(s.Get("/sub/").Code == 403);
  // An index file is still served when listings are off.
  CHECK(s.Get("/withindex/").Code == 200);
}

TEST_CASE("the request path: decoding, cuts, refusals, normalising") {
  Site s("resolve_paths");
  const char* Files[] = {"a b.txt", "a+b.txt", "a b c.txt", "x.txt", "x", "%2e%2e", "a\\b.txt"};
  // Folder "a" is made first, so the file name "a\\b.txt" creates b.txt inside it.
  s.Tree.Folder("a");
  for (const char* f : Files) REQUIRE(s.Tree.File(f, std::string("file ") + f));

  SUBCASE("served files") {
    struct { const char* Target; const char* File; } Cases[] = {
        {"/a%20b.txt", "a b.txt"}, {"/a+b.txt", "a+b.txt"}, {"/a+b%20c.txt", "a b c.txt"},
        {"/x.txt?v=1", "x.txt"}, {"/x.txt#top", "x.txt"}, {"/x%3Fy.txt", "x"},
        {"//x.txt", "x.txt"}, {"/a//b.txt", "a\\b.txt"}, {"/a%2Fb.txt", "a\\b.txt"},
        {"/%252e%252e", "%2e%2e"}, {"/X.TXT", "x.txt"}, {"/a\\b.txt", "a\\b.txt"},
    };
    // The cases show that '+' stays a plus, "%20" decodes to a blank, a query or fragment is cut
    // off, a decoded "%3F" also cuts, doubled slashes collapse, "%2F" acts as a separator, "%25"
    // is decoded only once, and names match regardless of case.
    for (auto& c : Cases) {
      CAPTURE(std::string(c.Target));
      Reply r = s.Get(c.Target);
      CHECK(r.Code == 200);
      CHECK(r.Body == std::string("file ") + c.File);
    }
    // "%23" decodes to '#', and the path is cut there, leaving the folder "a".
    s.Get("/a%23b.txt");
    CHECK(SeenLocalPath == "a");
    s.Get("/%252e%252e");
    CHECK(SeenLocalPath == "%2e%2e");
    s.Get("/a/b.txt");
    CHECK(SeenLocalPath == "a\\b.txt");
  }
  SUBCASE("bad requests") {
    // Refused are ".." in any spelling (even inside "a..b"), drive colons, control bytes,
    // characters Windows reserves, and targets that do not start with '/'.
    const char* Cases[] = {
        "/%2e%2e/x.txt", "/a..b", "/..", "/c:/x", "/a%3Ab", "/a%00b", "/a|b", "/a%7Cb",
        "/a\"b", "/a<b", "/a>b", "/a*b", "/a%2Ab", "x.txt", "*", "/a%01b", "/a\\..\\x.txt",
    };
    for (const char* Target : Cases) {
      CAPTURE(std::string(Target));
      Reply r = s.Get(Target);
      CHECK(r.Code == 400);
      CHECK(r.Body == "Invalid Request");
    }
    CHECK(s.Get("").Code == 400);
  }
  SUBCASE("missing and empty files are 404") {
    // A file of zero bytes is answered like a missing one.
    REQUIRE(s.Tree.File("empty.txt", 0));
    CHECK(s.Get("/empty.txt").Code == 404);
    CHECK(s.Get("/missing.txt").Code == 404);
    CHECK(s.Get("/missing/").Code == 404);
  }
  SUBCASE("at most 200 characters after decoding") {
    // A 196-character name plus ".txt" is exactly 200 characters. "%6E" counts as one character
    // after decoding, so 195 + 1 + 4 is still 200, while one more character in either form gives
    // 400.
    const std::string Name = std::string(196, 'n') + ".txt";
    REQUIRE(s.Tree.File(Name, "long"));
    CHECK(s.Get("/" + Name).Body == "long");
    CHECK(s.Get("/" + std::string(195, 'n') + "%6E.txt").Body == "long");
    CHECK(s.Get("/" + Name + "x").Code == 400);
    CHECK(s.Get("/" + std::string(196, 'n') + "%6E.txt").Code == 400);
    // The target is cut to 255 characters first: what follows is never seen.
    CHECK(s.Get("/x.txt?" + std::string(300, 'q')).Code == 200);
  }
}

TEST_CASE("Windows aliases of a path never pass the checks") {
  Site s("resolve_alias");
  s.Tree.Folder("private");
  REQUIRE(s.Tree.File("private\\x.txt", "secret x"));
  s.Tree.Folder("geheimordner");
  REQUIRE(s.Tree.File("geheimordner\\s.txt", "secret s"));
  s.Tree.Folder("sub");
  REQUIRE(s.Tree.File("s.txt", "public s"));
  AuthDefRec Defs;
  // Entries are written as folder:group, separated by '|', and users as name:password:group. The
  // checks below show realm Login1 for the first entry and Login2 for the second.
  BuildAuthDefs("private:friends|geheimordner:friends", "anna:pw:friends|otto:pw:others", Defs);
  HookDefs = &Defs;
  const std::string Anna = "Authorization: Basic YW5uYTpwdw==\r\n";  // anna:pw
  const std::string Otto = "Authorization: Basic b3R0bzpwdw==\r\n";  // otto:pw

  // The holes: the file system opens these names.
  HANDLE h = CreateFileA((s.Tree.Root + "geheimordner.\\s.txt").c_str(), GENERIC_READ,
                         FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  CHECK(h != INVALID_HANDLE_VALUE);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  // The last part of the short path is the folder's short name. The REQUIRE makes sure it differs
  // from the long name, since otherwise there would be nothing to test.
  char Short[MAX_PATH] = "";
  GetShortPathNameA((s.Tree.Root + "geheimordner").c_str(), Short, MAX_PATH);
  std::string ShortName = Short;
  ShortName = ShortName.substr(ShortName.rfind('\\') + 1);
  REQUIRE(ShortName != "");
  REQUIRE(lstrcmpiA(ShortName.c_str(), "geheimordner") != 0);
  CAPTURE(ShortName);

  SUBCASE("protection holds for every name of a folder") {
    Reply r = s.Get("/private/x.txt");
    CHECK(r.Code == 401);
    CHECK(r.Has("WWW-Authenticate: Basic realm=\"Login1\""));
    CHECK(s.Get("/PRIVATE/x.txt").Code == 401);
    CHECK(s.Get("/private").Code == 401);
    CHECK(s.Get("/geheimordner/s.txt").Value("WWW-Authenticate") == "Basic realm=\"Login2\"");
    r = s.Get("/" + ShortName + "/s.txt");
    CHECK(r.Code == 401);
    CHECK(r.Value("WWW-Authenticate") == "Basic realm=\"Login2\"");
    CHECK(s.Get("/" + ShortName + "/").Code == 401);
    CHECK(s.Get("/" + ShortName + "/nothing/").Code == 401);
    // A user with a valid password in another group is still refused, and AuthUser keeps that
    // user's name.
    CHECK(s.Get("/" + ShortName + "/s.txt", Otto).Code == 401);
    CHECK(SeenAuthUser == "otto");
    r = s.Get("/" + ShortName + "/s.txt", Anna);
    CHECK(r.Code == 200);
    CHECK(r.Body == "secret s");
    CHECK(SeenLocalPath == ShortName + "\\s.txt");  // the log keeps the name as asked
    CHECK(s.Get("/private/x.txt", Anna).Body == "secret x");
    CHECK(SeenAuthUser == "anna");
    // The password compare is case-sensitive, and a wrong password leaves AuthUser empty.
    CHECK(s.Get("/private/x.txt", "Authorization: Basic YW5uYTpQVw==\r\n").Code == 401);  // anna:PW
    CHECK(SeenAuthUser.empty());
    // A missing file under a protected folder is answered 404, not 401.
    CHECK(s.Get("/private/missing.txt").Code == 404);
  }
  SUBCASE("folder entries written with doubled separators or a short name") {
    // Defs starts from an empty record, so only the entries built next apply.
    Defs = AuthDefRec();
    BuildAuthDefs("private//:friends|" + ShortName + ":friends", "anna:pw:friends", Defs);
    CHECK(s.Get("/private/x.txt").Code == 401);
    CHECK(s.Get("/private/x.txt", Anna).Body == "secret x");
    for (const std::string& Name : {std::string("geheimordner"), ShortName}) {
      CAPTURE(Name);
      Reply r = s.Get("/" + Name + "/s.txt");
      CHECK(r.Code == 401);
      CHECK(r.Value("WWW-Authenticate") == "Basic realm=\"Login2\"");
      CHECK(s.Get("/" + Name + "/").Code == 401);
      CHECK(s.Get("/" + Name + "/s.txt", Anna).Body == "secret s");
    }
    CHECK(s.Get("/s.txt").Body == "public s");
  }
  SUBCASE("names that end in a dot or a blank are refused") {
    // Trailing dots and blanks, written plainly or encoded, are refused, even with valid
    // credentials.
    const char* Cases[] = {"/private./x.txt", "/private /x.txt", "/private%20/x.txt",
                           "/geheimordner./s.txt", "/s.txt.", "/s.txt%20", "/./s.txt",
                           "/private.../x.txt"};
    for (const char* Target : Cases) {
      CAPTURE(std::string(Target));
      CHECK(s.Get(Target, Anna).Code == 400);
    }
  }
  SUBCASE("device names are refused in any folder, case and extension") {
    const char* Cases[] = {"/nul", "/con.txt", "/sub/lpt1", "/NUL.txt", "/sub/Com1",
                           "/aux.tar.gz", "/prn", "/com9.x", "/LPT5", "/nul%20.txt",
                           "/sub/CoN/x.txt", "/com%B9", "/com0", "/LPT0.txt", "/sub/conin$",
                           "/CONOUT$.log", "/conin$%20"};
    for (const char* Target : Cases) {
      CAPTURE(std::string(Target));
      CHECK(s.Get(Target).Code == 400);
    }
    // Only the whole name counts.
    REQUIRE(s.Tree.File("console.txt", "c"));
    REQUIRE(s.Tree.File("com10", "c"));
    CHECK(s.Get("/console.txt").Code == 200);
    CHECK(s.Get("/com10").Code == 200);
  }
}

TEST_CASE("If-Modified-Since and ranges") {
  Site s("resolve_ranges");
  const std::string Data = Pattern(20000);
  REQUIRE(s.Tree.File("f.bin", Data));
  REQUIRE(s.Tree.File("k10.bin", 10000));
  REQUIRE(s.Tree.File("k16.bin", 16384));
  const std::string Big = Pattern(40000);
  REQUIRE(s.Tree.File("big.bin", Big));

  SUBCASE("304 only for the exact Last-Modified text") {
    Reply r = s.Get("/f.bin");
    const std::string Date = r.Value("Last-Modified");
    // The value is a 29-character date that ends in " GMT"; the If-Modified-Since checks below
    // compare against this exact text.
    REQUIRE(Date.size() == 29);
    CHECK(Date.substr(25) == " GMT");
    r = s.Get("/f.bin", "If-Modified-Since: " + Date + "\r\n");
    CHECK(r.Code == 304);
    CHECK(r.Body == " ");
    // Text after the date that starts with ';' right away is ignored; a blank before the ';'
    // breaks the match.
    CHECK(s.Get("/f.bin", "If-Modified-Since: " + Date + "; length=123\r\n").Code == 304);
    CHECK(s.Get("/f.bin", "If-Modified-Since: " + Date + " ; length=123\r\n").Code == 200);
    CHECK(s.Get("/f.bin", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n").Code == 200);
    std::string Lower = Date;
    // Lower-casing the weekday's first letter makes the text differ, so the compare is
    // case-sensitive.
    Lower[0] = static_cast<char>(Lower[0] - 'A' + 'a');
    CHECK(s.Get("/f.bin", "If-Modified-Since: " + Lower + "\r\n").Code == 200);
  }
  SUBCASE("a single satisfiable range gives 206") {
    // A suffix range "-100" of a 20000-byte file means bytes 19900 to 19999, and an end past the
    // file, as in "19000-30000", is clipped to 19999.
    struct { const char* Range; int First, Last; } Cases[] = {
        {"bytes=0-99", 0, 99}, {"bytes=-100", 19900, 19999}, {"bytes=19990-", 19990, 19999},
        {"BYTES=10-19", 10, 19}, {"bytes= 5 - 9 ", 5, 9}, {"bytes=19000-30000", 19000, 19999},
        {"bytes=1-", 1, 19999},
    };
    for (auto& c : Cases) {
      CAPTURE(std::string(c.Range));
      Reply r = s.Get("/f.bin", std::string("Range: ") + c.Range + "\r\n");
      CHECK(r.Code == 206);
      CHECK(r.Value("Content-Range") ==
            "bytes " + std::to_string(c.First) + "-" + std::to_string(c.Last) + "/20000");
      CHECK(r.Value("Content-Length") == std::to_string(c.Last - c.First + 1));
      CHECK(r.Body == Data.substr(c.First, c.Last - c.First + 1));
      // A 206 reply carries no Accept-Ranges line.
      CHECK_FALSE(r.Has("Accept-Ranges: bytes"));
    }
  }
  SUBCASE("every other range is ignored") {
    // Ignored are reversed ranges, ranges starting past the end, a suffix of zero or of more than
    // the file, ranges covering the whole file ("0-" and "0-19999"), lists, other units, bad
    // syntax and overflowing numbers. Each gets the full 200 reply.
    const char* Cases[] = {"bytes=500-100", "bytes=30000-40000", "bytes=-0", "bytes=-30000",
                           "bytes=0-", "bytes=0-99,200-299", "items=0-9", "bytes=a-b",
                           "bytes=-", "bytes=5", "bytes =0-9", "bytes=+5-9", "bytes=0-99999999999",
                           "bytes=0-19999"};
    for (const char* Range : Cases) {
      CAPTURE(std::string(Range));
      Reply r = s.Get("/f.bin", std::string("Range: ") + Range + "\r\n");
      CHECK(r.Code == 200);
      CHECK(r.Body == Data);
      CHECK(r.Has("Accept-Ranges: bytes"));
      CHECK(r.Value("Content-Range") == "");
    }
    CHECK(s.Get("/f.bin", "Range:bytes=0-9\r\n").Code == 200);  // no blank after the colon
  }
  SUBCASE("Accept-Ranges from 16384 bytes; large files are streamed") {
    // A file of 10000 bytes gets no Accept-Ranges, while one of 16384 bytes does.
    CHECK_FALSE(s.Get("/k10.bin").Has("Accept-Ranges: bytes"));
    CHECK(s.Get("/k16.bin").Has("Accept-Ranges: bytes"));
    Reply r = s.Get("/big.bin");
    CHECK(r.Code == 200);
    CHECK(r.Value("Content-Length") == "40000");
    CHECK(r.Body == Big);
    // A range is served from a streamed file too; its end is the file's last byte.
    r = s.Get("/big.bin", "Range: bytes=32000-39999\r\n");
    CHECK(r.Code == 206);
    CHECK(r.Body == Big.substr(32000));
    r = s.Get("/big.bin", "", "HEAD");
    CHECK(r.Value("Content-Length") == "40000");
    CHECK(r.Body == " ");
  }
}

TEST_CASE("content types") {
  SUBCASE("the built-in table") {
    // The expected results show some extensions matched by their start (".mp2x", ".docx",
    // ".htaccess") and others only whole (".jsx", ".avi2", ".zipx"). The lookup is case-sensitive,
    // as ".HTML" shows.
    struct { const char* Ext; const char* Type; } Cases[] = {
        {".html", "text/html"}, {".htm", "text/html"}, {".htaccess", "text/html"},
        {".jpeg", "image/jpeg"}, {".jpg", "image/jpeg"}, {".mp4", "video/mpeg"},
        {".mpg", "video/mpeg"}, {".mp", "video/mpeg"}, {".mp3", "audio/x-mpeg"},
        {".mp2x", "audio/x-mpeg"}, {".docx", "application/msword"}, {".mid", "audio/x-midi"},
        {".js", "text/javascript"}, {".jsx", ""}, {".avi", "video/x-msvideo"}, {".avi2", ""},
        {".css", "text/css"}, {".exe", "application/octet-stream"}, {".gif", "image/gif"},
        {".ico", "image/x-icon"}, {".pdf", "application/pdf"}, {".png", "image/png"},
        {".pps", "application/mspowerpoint"}, {".rar", "application/x-rar-compressed"},
        {".rtf", "text/rtf"}, {".swf", "application/x-shockwave-flash"}, {".txt", "text/plain"},
        {".wmv", "video/x-ms-wmv"}, {".xls", "application/msexcel"}, {".xml", "text/xml"},
        {".zip", "application/zip"}, {".a", ""}, {".", ""}, {".h", ""}, {".1mp", ""},
        {".HTML", ""}, {".zipx", ""},
    };
    for (auto& c : Cases) {
      CAPTURE(std::string(c.Ext));
      CHECK(BuiltinMimeType(c.Ext) == c.Type);
    }
  }
  SUBCASE("the user's map") {
    // Entries are ext=type, separated by ';' and written without a dot. The lookup accepts the
    // extension with or without its dot.
    const std::string Map = "dat=text/plain;mp4=video/mp4;e=;x=a/b";
    CHECK(LookupMimeSetting(Map, ".dat") == "text/plain");
    CHECK(LookupMimeSetting(Map, "mp4") == "video/mp4");
    CHECK(LookupMimeSetting(Map, ".x") == "a/b");
    // Keys match only whole, so ".at" does not find "dat".
    CHECK(LookupMimeSetting(Map, ".at") == "");
    CHECK(LookupMimeSetting(Map, ".e") == "");
    CHECK(LookupMimeSetting(Map, ".") == "");
    // A key written with its dot never matches, and of two equal keys the first wins.
    CHECK(LookupMimeSetting(".dat=text/plain", ".dat") == "");
    CHECK(LookupMimeSetting("dat=one;dat=two", ".dat") == "one");
    CHECK(LookupMimeSetting("", ".dat") == "");
  }
  SUBCASE("through requests") {
    Site s("resolve_types");
    for (const char* f : {"x.HTML", "x", "x.dat", "x.mp4", "y.txt"}) REQUIRE(s.Tree.File(f, 5));
    // Through a request, ".HTML" still gets text/html, unlike the direct table call. ".dat" gets
    // application/octet-stream, and a name without an extension gets no type.
    struct { const char* Target; const char* Type; } Plain[] = {
        {"/x.HTML", "text/html"}, {"/x", ""},
        {"/x.dat", "application/octet-stream"}, {"/x.mp4", "video/mpeg"}, {"/y.txt", "text/plain"},
    };
    for (auto& c : Plain) {
      CAPTURE(std::string(c.Target));
      Reply r = s.Get(c.Target);
      REQUIRE(r.Code == 200);
      CHECK(r.Value("Content-Type") == c.Type);
    }
    // The map as the server holds it after its start.
    s.Server.Stop();
    s.Server.Server.MimeTypes = "DAT = text/plain; mp4=video/mp4";
    REQUIRE(s.Server.Start(Resolve));
    CHECK(s.Get("/x.dat").Value("Content-Type") == "text/plain");
    CHECK(s.Get("/x.mp4").Value("Content-Type") == "video/mp4");
    CHECK(s.Get("/y.txt").Value("Content-Type") == "text/plain");
  }
}

namespace {
// A tree at a path of a given length on drive C, with names past MAX_PATH.
struct LongTree {
  std::wstring Root;  // ends with a backslash
  explicit LongTree(size_t RootLength) {
    std::wstring Start = L"C:\\lp" + std::to_wstring(GetCurrentProcessId()) + L"_";
    // Root ends up exactly RootLength characters long: with a four-digit process id, Start has 10
    // characters, so RootLength 94 adds 83 'r's and a backslash.
    Root = Start + std::wstring(RootLength - Start.size() - 1, L'r') + L"\\";
    CreateDirectoryW(Root.c_str(), nullptr);
  }
  ~LongTree() { Remove(Root); }
  // The "\\?\" prefix lets the wide calls below handle paths past MAX_PATH.
  static std::wstring Long(const std::wstring& Path) { return L"\\\\?\\" + Path; }
  bool Folder(const std::wstring& Rel) {
    return CreateDirectoryW(Long(Root + Rel).c_str(), nullptr) != 0;
  }
  bool File(const std::wstring& Rel, const std::string& Content) {
    HANDLE h = CreateFileW(Long(Root + Rel).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD n = 0;
    WriteFile(h, Content.data(), static_cast<DWORD>(Content.size()), &n, nullptr);
    CloseHandle(h);
    // Only a complete write counts as success.
    return n == Content.size();
  }
  // Returns an empty string when the part cannot be found or has no short name. The wide name is
  // narrowed one character at a time, which keeps ASCII short names as they are.
  std::string ShortName(const std::wstring& Rel) {
    WIN32_FIND_DATAW d;
    HANDLE f = FindFirstFileW(Long(Root + Rel).c_str(), &d);
    if (f == INVALID_HANDLE_VALUE) return "";
    FindClose(f);
    std::wstring w = d.cAlternateFileName;
    return std::string(w.begin(), w.end());
  }
  std::string AnsiRoot() const { return std::string(Root.begin(), Root.end()); }
  // Recurses into subfolders first, because RemoveDirectoryW removes only empty folders.
  static void Remove(const std::wstring& Dir) {
    WIN32_FIND_DATAW d;
    HANDLE f = FindFirstFileW(Long(Dir + L"*").c_str(), &d);
    if (f != INVALID_HANDLE_VALUE) {
      do {
        std::wstring n = d.cFileName;
        if (n == L"." || n == L"..") continue;
        if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
          Remove(Dir + n + L"\\");
        else
          DeleteFileW(Long(Dir + n).c_str());
      } while (FindNextFileW(f, &d));
      FindClose(f);
    }
    RemoveDirectoryW(Long(Dir).c_str());
  }
};
}  // namespace

TEST_CASE("a protected folder past MAX_PATH asked for by its short name") {
  // Below the root under 200 characters, the whole path past 260: the long
  // spelling cannot be opened, the short one can.
  LongTree t(94);
  // 94 characters of root plus 168 for the folder already exceed 260, while the part below the
  // root stays under the 200-character limit for requests.
  const std::wstring Big(168, L'g');
  REQUIRE(t.Folder(Big));
  REQUIRE(t.File(Big + L"\\x.txt", "secret x"));
  REQUIRE(t.File(L"pub.txt", "public"));
  t.Folder(L"sub");
  const std::string Short = t.ShortName(Big);
  REQUIRE(Short.find('~') != std::string::npos);
  CAPTURE(Short);

  TestServer Server;
  Server.Server.ListingEnabled = true;
  REQUIRE(Server.Start(Resolve));
  AuthDefRec Defs;
  BuildAuthDefs(std::string(168, 'g') + ":friends", "anna:pw:friends", Defs);
  HookDefs = &Defs;
  const std::string Anna = "Authorization: Basic YW5uYTpwdw==\r\n";  // anna:pw
  // Works like Site::Get but against this test's own server, which has no Site.
  auto Get = [&](const std::string& Target, const std::string& Extra = "") {
    Reply r;
    SplitReply(Exchange(Server.Port(), "GET " + Target + " HTTP/1.0\r\n" + Extra + "\r\n"),
               r.Header, r.Body);
    if (r.Header.compare(0, 9, "HTTP/1.0 ") == 0) r.Code = std::atoi(r.Header.c_str() + 9);
    return r;
  };

  // The root as typed in other forms: with "..", with "/", by its short name.
  const std::string Root = t.AnsiRoot();
  char ShortRoot[MAX_PATH] = "";
  GetShortPathNameA(Root.c_str(), ShortRoot, MAX_PATH);
  std::string Slashed = Root;
  for (char& c : Slashed)
    if (c == '\\') c = '/';
  // The same root is given as typed, through "sub\\..", with forward slashes, and by its short
  // path; none of these spellings may let the short name through.
  for (const std::string& R : {Root, Root + "sub\\..\\", Slashed, std::string(ShortRoot)}) {
    CAPTURE(R);
    HookRoot = R;
    // The file, the folder with a trailing slash, and the folder without one.
    for (const std::string& Target : {"/" + Short + "/x.txt", "/" + Short + "/", "/" + Short}) {
      CAPTURE(Target);
      Reply r = Get(Target);
      CHECK(r.Code == 401);
      CHECK(r.Body.find("secret") == std::string::npos);
    }
    CHECK(Get("/pub.txt").Body == "public");
  }
  HookRoot = Root;
  Reply r = Get("/" + Short + "/x.txt", Anna);
  CHECK(r.Code == 200);
  CHECK(r.Body == "secret x");
  HookDefs = nullptr;
}

namespace {
// The real-place look-up with one folder moved: what lies in From is said
// to lie in To.
std::wstring PlaceFrom, PlaceTo;
// Saved at start-up so that MovedPlace can call the real look-up and PlaceSwap can restore it.
bool (*RealObjectPlace)(HANDLE, std::wstring&) = ObjectPlace;
// Rewrites only the leading From part: a place "...\\pub\\p.txt" becomes "...\\private\\p.txt".
bool MovedPlace(HANDLE Object, std::wstring& Real) {
  if (!RealObjectPlace(Object, Real)) return false;
  if (RealWithin(Real, PlaceFrom)) Real = PlaceTo + Real.substr(PlaceFrom.size());
  return true;
}
struct PlaceSwap {
  // Both ends are taken through RealPath, so the prefix compare in MovedPlace uses the same
  // spelling as ObjectPlace returns.
  PlaceSwap(const std::string& From, const std::string& To) {
    REQUIRE(RealPath(From, PlaceFrom));
    REQUIRE(RealPath(To, PlaceTo));
    ObjectPlace = MovedPlace;
  }
  ~PlaceSwap() { ObjectPlace = RealObjectPlace; }
};
}  // namespace

TEST_CASE("folder entries protect the folder Windows opens for them") {
  Site s("resolve_entries");
  s.Tree.Folder("private");
  REQUIRE(s.Tree.File("private\\x.txt", "secret x"));
  s.Tree.Folder("sub");
  REQUIRE(s.Tree.File("pub.txt", "public"));
  const std::string Anna = "Authorization: Basic YW5uYTpwdw==\r\n";  // anna:pw
  AuthDefRec Defs;
  HookDefs = &Defs;

  SUBCASE("spellings of the folder, and entries that name a file") {
    REQUIRE(s.Tree.File("file.txt", "secret file"));
    const std::string Otto = "Authorization: Basic b3R0bzpwdw==\r\n";  // otto:pw, not a friend
    const struct {
      const char* Entry;
      const char* Target;
      const char* Body;
    } Cases[] = {
        {"file.txt", "/file.txt", "secret file"},    {"private/x.txt", "/private/x.txt", "secret x"},
        {"FILE.TXT", "/File.txt", "secret file"},
        {"./private", "/private/x.txt", "secret x"}, {".\\private", "/private/x.txt", "secret x"},
        {"private.", "/private/x.txt", "secret x"},  {"private. ", "/private/x.txt", "secret x"},
        {"private .", "/private/x.txt", "secret x"}, {"private/.", "/private/x.txt", "secret x"},
        {"sub/../private", "/private/x.txt", "secret x"},
        {"PRIVATE\\", "/private/x.txt", "secret x"}, {"../", "/private/x.txt", "secret x"},
        {".", "/private/x.txt", "secret x"},
    };
    // Each entry spelling is built alone. It must refuse a request without credentials, serve it
    // to a friend, and refuse a user of another group.
    for (const auto& c : Cases) {
      CAPTURE(std::string(c.Entry));
      Defs = AuthDefRec();
      BuildAuthDefs(std::string(c.Entry) + ":friends", "anna:pw:friends|otto:pw:others", Defs);
      Reply r = s.Get(c.Target);
      CHECK(r.Code == 401);
      CHECK(r.Body.find("secret") == std::string::npos);
      CHECK(s.Get(c.Target, Anna).Body == c.Body);
      CHECK(s.Get(c.Target, Otto).Code == 401);
    }
    // "." and ".." name the root and a folder that holds it: all of the root;
    // the last one stays.
    CHECK(s.Get("/pub.txt").Code == 401);
  }
  SUBCASE("a file or folder that really lies in the protected folder") {
    // Where the open object lies, as a link would place it.
    s.Tree.Folder("pub");
    REQUIRE(s.Tree.File("pub\\p.txt", "public p"));
    BuildAuthDefs("private:friends", "anna:pw:friends", Defs);
    CHECK(s.Get("/pub/p.txt").Body == "public p");
    // From here on, everything under pub is reported as lying in private, so it needs the password
    // even though the request never names private.
    PlaceSwap Swap(s.Tree.Root + "pub", s.Tree.Root + "private");
    for (const char* Target : {"/pub/p.txt", "/pub/"}) {
      CAPTURE(std::string(Target));
      CHECK(s.Get(Target).Code == 401);
    }
    CHECK(s.Get("/pub/p.txt", Anna).Body == "public p");
    CHECK(s.Get("/pub.txt").Body == "public");
  }
  SUBCASE("an entry outside the root protects nothing inside it") {
    const std::string Outside = "../resolve_elsewhere/private";
    // Both entries end outside the root: one directly, one by climbing out through sub.
    BuildAuthDefs(Outside + ":friends|sub/../../private:friends", "anna:pw:friends", Defs);
    CHECK(s.Get("/private/x.txt").Body == "secret x");
    CHECK(s.Get("/pub.txt").Body == "public");
  }
  SUBCASE("a folder that appears later is protected under every name") {
    // The short name of a folder that is not there yet: Wine and Windows
    // give a folder of the same name the same short name again.
    ClockSwap Clock;
    s.Tree.Folder("laterfolderlongname");
    char Short[MAX_PATH] = "";
    GetShortPathNameA((s.Tree.Root + "laterfolderlongname").c_str(), Short, MAX_PATH);
    std::string ShortName = Short;
    ShortName = ShortName.substr(ShortName.rfind('\\') + 1);
    RemoveDirectoryA((s.Tree.Root + "laterfolderlongname").c_str());
    // The entry with a trailing dot and the short name of a folder that does not exist yet both
    // protect nothing at first, so the 404 and the public file come through.
    BuildAuthDefs("later.:friends|" + ShortName + ":friends", "anna:pw:friends", Defs);
    CHECK(s.Get("/later/y.txt").Code == 404);
    CHECK(s.Get("/pub.txt").Body == "public");
    s.Tree.Folder("later");
    s.Tree.Folder("laterfolderlongname");
    REQUIRE(s.Tree.File("later\\y.txt", "secret y"));
    REQUIRE(s.Tree.File("laterfolderlongname\\z.txt", "secret z"));
    // Entries that were missing are looked up again only after the retry interval, so the clock is
    // moved on first.
    Clock.Pass();
    CHECK(s.Get("/later/y.txt").Code == 401);
    CHECK(s.Get("/later/y.txt", Anna).Body == "secret y");
    GetShortPathNameA((s.Tree.Root + "laterfolderlongname").c_str(), Short, MAX_PATH);
    REQUIRE(ShortName == std::string(Short).substr(std::string(Short).rfind('\\') + 1));
    Reply r = s.Get("/laterfolderlongname/z.txt");
    CHECK(r.Code == 401);
    CHECK(r.Value("WWW-Authenticate") == "Basic realm=\"Login2\"");
  }
  HookDefs = nullptr;
}

namespace {
// Fails the look-up of one name with a chosen error, as Wine does for a
// folder that another program holds open.
std::wstring FailName;
DWORD FailError = 0;
// Matches the end of the looked-up path case-insensitively, with no separator check, and fails
// only that look-up. All other names go to FindFirstFileW.
HANDLE WINAPI FailingFind(LPCWSTR Name, LPWIN32_FIND_DATAW Data) {
  std::wstring n = Name;
  if (!FailName.empty() && n.size() >= FailName.size() &&
      lstrcmpiW(n.substr(n.size() - FailName.size()).c_str(), FailName.c_str()) == 0) {
    SetLastError(FailError);
    return INVALID_HANDLE_VALUE;
  }
  return FindFirstFileW(Name, Data);
}
struct FindSwap {
  FindSwap() { FindPathPart = FailingFind; }
  // FailName is cleared too, so a later FindSwap does not start with an old name.
  ~FindSwap() {
    FindPathPart = FindFirstFileW;
    FailName.clear();
  }
};
}  // namespace

TEST_CASE("a request whose long form cannot be looked up is refused") {
  Site s("resolve_unknown");
  s.Tree.Folder("geheimordner");
  REQUIRE(s.Tree.File("geheimordner\\s.txt", "secret s"));
  REQUIRE(s.Tree.File("pub.txt", "public"));
  char Short[MAX_PATH] = "";
  GetShortPathNameA((s.Tree.Root + "geheimordner").c_str(), Short, MAX_PATH);
  std::string ShortName = Short;
  ShortName = ShortName.substr(ShortName.rfind('\\') + 1);
  REQUIRE(lstrcmpiA(ShortName.c_str(), "geheimordner") != 0);
  CAPTURE(ShortName);
  AuthDefRec Defs;
  BuildAuthDefs("geheimordner:friends", "anna:pw:friends", Defs);
  HookDefs = &Defs;
  ClockSwap Clock;

  SUBCASE("the root folder held open without sharing") {
    // Opening the root with no sharing makes the look-ups under it fail, and such a request gets
    // 403 instead of the file.
    HANDLE Held = CreateFileA(s.Tree.Root.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    REQUIRE(Held != INVALID_HANDLE_VALUE);
    for (const std::string& Target : {"/" + ShortName + "/s.txt", "/" + ShortName + "/"}) {
      CAPTURE(Target);
      Reply r = s.Get(Target);
      CHECK(r.Code == 403);
      CHECK(r.Body.find("secret") == std::string::npos);
    }
    CloseHandle(Held);
    // Once the handle is closed and the retry interval has passed, the same request gets the
    // normal 401.
    Clock.Pass();
    CHECK(s.Get("/" + ShortName + "/s.txt").Code == 401);
  }
  SUBCASE("any error of the look-up but 'no such name'") {
    FindSwap Swap;
    const DWORD Errors[] = {ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_PATH_NOT_FOUND,
                            ERROR_FILENAME_EXCED_RANGE, ERROR_NOT_ENOUGH_MEMORY};
    for (DWORD e : Errors) {
      CAPTURE(e);
      // The short name's look-up fails, so the request cannot be matched to its long form.
      FailName = std::wstring(ShortName.begin(), ShortName.end());
      FailError = e;
      Reply r = s.Get("/" + ShortName + "/s.txt");
      CHECK(r.Code == 403);
      CHECK(r.Body.find("secret") == std::string::npos);
      // An entry that cannot be read refuses what may lie in it.
      FailName = L"geheimordner";
      Defs = AuthDefRec();
      BuildAuthDefs("geheimordner:friends", "anna:pw:friends", Defs);
      CHECK(s.Get("/" + ShortName + "/s.txt").Code == 403);
      FailName.clear();
      // Same reason as above: the failed look-up is retried only after the interval.
      Clock.Pass();
      CHECK(s.Get("/" + ShortName + "/s.txt").Code == 401);
      CHECK(s.Get("/pub.txt").Body == "public");
    }
  }
  HookDefs = nullptr;
}

TEST_CASE("a request for a path far past MAX_PATH is answered, and so is the next") {
  LongTree t(24);
  std::wstring Rel;
  std::string ShortPath;
  // Five levels of 250 characters each. ShortPath collects each level's short name, giving a
  // request that fits the length limits.
  for (int i = 0; i < 5; ++i) {
    Rel += std::wstring(250, static_cast<wchar_t>(L'A' + i));
    REQUIRE(t.Folder(Rel));
    ShortPath += "/" + t.ShortName(Rel);
    Rel += L"\\";
  }
  REQUIRE(t.File(Rel + L"deep.txt", "deep"));
  REQUIRE(t.File(L"pub.txt", "public"));
  REQUIRE(t.Folder(L"private"));
  CAPTURE(ShortPath);
  // The 8 counts "deep.txt".
  REQUIRE(t.Root.size() + Rel.size() + 8 > 1268);

  TestServer Server;
  REQUIRE(Server.Start(Resolve));
  AuthDefRec Defs;
  BuildAuthDefs("private:friends", "anna:pw:friends", Defs);
  HookRoot = t.AnsiRoot();
  HookDefs = &Defs;
  auto Get = [&](const std::string& Target) {
    Reply r;
    SplitReply(Exchange(Server.Port(), "GET " + Target + " HTTP/1.0\r\n\r\n"), r.Header, r.Body);
    if (r.Header.compare(0, 9, "HTTP/1.0 ") == 0) r.Code = std::atoi(r.Header.c_str() + 9);
    return r;
  };
  Reply r = Get(ShortPath + "/deep.txt");
  CHECK(r.Code == 200);
  CHECK(r.Body == "deep");
  CHECK(Get("/pub.txt").Body == "public");
  // A missing short name deep down gives 404, and the next request is still answered.
  CHECK(Get(ShortPath.substr(0, ShortPath.rfind('/')) + "/NOTHERE~1/deep.txt").Code == 404);
  CHECK(Get("/pub.txt").Body == "public");
  HookDefs = nullptr;
}

TEST_CASE("names sent in UTF-8 are found in their ANSI spelling") {
  Site s("resolve_utf8");
  REQUIRE(s.Tree.File("Größe.txt", "ansi"));
  s.Tree.Folder("geschützt");
  REQUIRE(s.Tree.File("geschützt\\x.txt", "secret x"));
  const std::string Anna = "Authorization: Basic YW5uYTpwdw==\r\n";  // anna:pw

  CHECK(s.Get("/Gr%C3%B6%C3%9Fe.txt").Body == "ansi");
  // LocalPath holds the ANSI spelling of the UTF-8 name that was sent.
  CHECK(SeenLocalPath == "Größe.txt");
  CHECK(s.Get("/Gr%F6%DFe.txt").Body == "ansi");
  CHECK(s.Get("/Gr%C3%B6%C3%9Fe.txt/").Code == 404);
  CHECK(s.Get("/Gr%C3%B6%C3%9Fx.txt").Code == 404);
  // The bytes are not valid UTF-8, so no ANSI reading applies, and the name as sent does not
  // exist.
  CHECK(s.Get("/Gr%C3%B6%C3e.txt").Code == 404);  // no valid UTF-8
  // The bytes as sent keep priority over their UTF-8 reading.
  REQUIRE(s.Tree.File("GrÃ¶ÃŸe.txt", "as sent"));
  CHECK(s.Get("/Gr%C3%B6%C3%9Fe.txt").Body == "as sent");

  AuthDefRec Defs;
  BuildAuthDefs("geschützt:friends", "anna:pw:friends", Defs);
  HookDefs = &Defs;
  // The protected folder is refused whether it is named in UTF-8 or in ANSI bytes.
  for (const char* Target : {"/gesch%C3%BCtzt/x.txt", "/gesch%FCtzt/x.txt", "/gesch%C3%BCtzt/"}) {
    CAPTURE(std::string(Target));
    Reply r = s.Get(Target);
    CHECK(r.Code == 401);
    CHECK(r.Body.find("secret") == std::string::npos);
  }
  CHECK(s.Get("/gesch%C3%BCtzt/x.txt", Anna).Body == "secret x");
  HookDefs = nullptr;
}

namespace {
// Watches the look-ups of parts: counts those of the name Counted, holds
// the first one until Go is set when Hold is, and sets LastSeen at the
// look-up of the name Last.
std::wstring Counted, Last;
std::atomic<int> CountedLookUps{0};
std::atomic<bool> Hold{false};
// Manual-reset events that start unsignaled; WatchSwap resets them for each test.
HANDLE Entered = CreateEventA(nullptr, TRUE, FALSE, nullptr);
HANDLE Go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
HANDLE LastSeen = CreateEventA(nullptr, TRUE, FALSE, nullptr);
// True only when a backslash stands right before Name: "...\\missing" ends with "missing", but
// "...\\notmissing" does not.
bool EndsWith(const std::wstring& Path, const std::wstring& Name) {
  return !Name.empty() && Path.size() > Name.size() && Path[Path.size() - Name.size() - 1] == L'\\' &&
         lstrcmpiW(Path.c_str() + Path.size() - Name.size(), Name.c_str()) == 0;
}
HANDLE WINAPI WatchedFind(LPCWSTR Name, LPWIN32_FIND_DATAW Data) {
  // exchange makes only the first look-up after Hold is set wait; later ones pass straight on.
  if (Hold.exchange(false)) {
    SetEvent(Entered);
    WaitForSingleObject(Go, 30000);
  }
  if (EndsWith(Name, Counted)) CountedLookUps++;
  if (EndsWith(Name, Last)) SetEvent(LastSeen);
  return FindFirstFileW(Name, Data);
}
struct WatchSwap {
  WatchSwap() {
    for (HANDLE h : {Entered, Go, LastSeen}) ResetEvent(h);
    CountedLookUps = 0;
    FindPathPart = WatchedFind;
  }
  // Setting Go releases a look-up that is still waiting, so a failed check cannot leave the server
  // thread blocked.
  ~WatchSwap() {
    FindPathPart = FindFirstFileW;
    Hold = false;
    SetEvent(Go);
    Counted.clear();
    Last.clear();
  }
};
}  // namespace

TEST_CASE("look-ups of a protected request run without HttpLock") {
  Site s("resolve_unlocked");
  std::string Deep;
  for (const char* Part : {"a", "b", "c", "d", "e"}) s.Tree.Folder(Deep += std::string(Part) + "\\");
  REQUIRE(s.Tree.File(Deep + "x.txt", "deep"));
  REQUIRE(s.Tree.File("pub.txt", "public"));
  AuthDefRec Defs;
  BuildAuthDefs("a/b:friends|missing:friends", "anna:pw:friends", Defs);
  HookDefs = &Defs;
  const std::string Anna = "Authorization: Basic YW5uYTpwdw==\r\n";  // anna:pw
  WatchSwap Watch;

  SUBCASE("while another thread holds HttpLock") {
    // The first look-up waits; then this thread takes HttpLock and holds it
    // while the request looks up every part of its six.
    Hold = true;
    Last = L"x.txt";
    Reply r;
    std::thread Client([&] { r = s.Get("/a/b/c/d/e/x.txt", Anna); });
    REQUIRE(WaitForSingleObject(Entered, 30000) == WAIT_OBJECT_0);
    // The look-up is blocked inside the resolver at this point, so the lock being free shows the
    // resolver does not hold it there. The test then keeps the lock until the last part, x.txt,
    // has been looked up.
    const bool Free = TryEnterCriticalSection(&HttpLock);
    CHECK(Free);
    SetEvent(Go);
    if (Free) {
      CHECK(WaitForSingleObject(LastSeen, 30000) == WAIT_OBJECT_0);
      LeaveCriticalSection(&HttpLock);
    }
    Client.join();
    CHECK(r.Body == "deep");
  }
  SUBCASE("a missing entry is looked up again only after a while") {
    ClockSwap Clock;
    Counted = L"missing";
    // Three requests for an unrelated file look the missing entry up only once.
    for (int i = 0; i < 3; ++i) CHECK(s.Get("/pub.txt").Body == "public");
    CHECK(CountedLookUps == 1);
    Clock.Pass();
    // After one interval the missing entry is looked up again, with the next request.
    CHECK(s.Get("/a/b/c/d/e/x.txt").Code == 401);
    CHECK(CountedLookUps == 2);
    s.Tree.Folder("missing");
    REQUIRE(s.Tree.File("missing\\m.txt", "secret m"));
    Clock.Pass();
    CHECK(s.Get("/missing/m.txt").Code == 401);
    CHECK(s.Get("/MISSING/m.txt", Anna).Body == "secret m");
  }
  HookDefs = nullptr;
}

namespace {
// The folder "secretfolder" as a folder whose long name has no ANSI
// spelling ("\u79D8\u5BC6") and whose short name is SECRET~1, for file systems
// that give such a folder no short name of their own.
const wchar_t NoSpelling[] = L"\u79D8\u5BC6";
// Any of the three names leads to the real "secretfolder", and the found data is rewritten to
// report the long name that has no ANSI spelling together with the short name SECRET~1.
HANDLE WINAPI NoSpellingFind(LPCWSTR Name, LPWIN32_FIND_DATAW Data) {
  std::wstring n = Name;
  for (const wchar_t* Alias : {L"SECRET~1", L"secretfolder", NoSpelling}) {
    if (!EndsWith(n, Alias)) continue;
    HANDLE h = FindFirstFileW((n.substr(0, n.size() - lstrlenW(Alias)) + L"secretfolder").c_str(), Data);
    if (h != INVALID_HANDLE_VALUE) {
      lstrcpyW(Data->cFileName, NoSpelling);
      lstrcpyW(Data->cAlternateFileName, L"SECRET~1");
    }
    return h;
  }
  return FindFirstFileW(Name, Data);
}
}  // namespace

TEST_CASE("a folder without an ANSI spelling refuses below it and nowhere else") {
  Site s("resolve_nospelling");
  s.Tree.Folder("secretfolder");
  REQUIRE(s.Tree.File("secretfolder\\x.txt", "secret s"));
  s.Tree.Folder("private");
  REQUIRE(s.Tree.File("private\\x.txt", "secret x"));
  REQUIRE(s.Tree.File("pub.txt", "public"));
  const std::string Anna = "Authorization: Basic YW5uYTpwdw==\r\n";  // anna:pw
  AuthDefRec Defs;
  BuildAuthDefs("SECRET~1:friends|private:friends", "anna:pw:friends", Defs);
  HookDefs = &Defs;
  // Set directly instead of through a swap struct; it is put back at the end of the test.
  FindPathPart = NoSpellingFind;
  CHECK(s.Get("/pub.txt").Body == "public");
  CHECK(s.Get("/private/x.txt").Code == 401);
  CHECK(s.Get("/private/x.txt", Anna).Body == "secret x");
  for (const char* Target : {"/SECRET~1/", "/secretfolder/x.txt", "/secretfolder/"}) {
    CAPTURE(std::string(Target));
    Reply r = s.Get(Target, Anna);
    CHECK(r.Code == 403);
    CHECK(r.Body.find("secret") == std::string::npos);
  }
  FindPathPart = FindFirstFileW;
  HookDefs = nullptr;
}

TEST_CASE("an entry by the short name of a folder without an ANSI spelling" * doctest::test_suite("machine")) {
  Site s("resolve_himitsu");
  REQUIRE(s.Tree.File("pub.txt", "public"));
  s.Tree.Folder("private");
  REQUIRE(s.Tree.File("private\\x.txt", "secret x"));
  wchar_t WideRoot[MAX_PATH];
  // The root is widened with the ANSI code page so that the folder can be made under its wide
  // name.
  REQUIRE(MultiByteToWideChar(CP_ACP, 0, s.Tree.Root.c_str(), -1, WideRoot, MAX_PATH) > 0);
  const std::wstring Folder = std::wstring(WideRoot) + NoSpelling, File = Folder + L"\\x.txt";
  REQUIRE(CreateDirectoryW(Folder.c_str(), nullptr));
  HANDLE h = CreateFileW(File.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  REQUIRE(h != INVALID_HANDLE_VALUE);
  DWORD Written;
  WriteFile(h, "secret s", 8, &Written, nullptr);
  CloseHandle(h);
  WIN32_FIND_DATAW Data;
  h = FindFirstFileW(Folder.c_str(), &Data);
  REQUIRE(h != INVALID_HANDLE_VALUE);
  FindClose(h);
  std::string Short;
  // Without a short name, or with one that has no ANSI form, there is no request that could name
  // the folder, so the test cleans up and is skipped.
  if (!Data.cAlternateFileName[0] || !WideToAnsi(Data.cAlternateFileName, Short)) {
    DeleteFileW(File.c_str());
    RemoveDirectoryW(Folder.c_str());
    SkipCheck("this file system gives a folder without an ANSI spelling no short name");
  }
  CAPTURE(Short);
  const std::string Anna = "Authorization: Basic YW5uYTpwdw==\r\n";  // anna:pw
  AuthDefRec Defs;
  BuildAuthDefs(Short + ":friends|private:friends", "anna:pw:friends", Defs);
  HookDefs = &Defs;
  CHECK(s.Get("/pub.txt").Body == "public");
  CHECK(s.Get("/private/x.txt", Anna).Body == "secret x");
  for (const std::string& Target : {"/" + Short + "/x.txt", "/" + Short + "/"}) {
    CAPTURE(Target);
    Reply r = s.Get(Target, Anna);
    CHECK(r.Code == 403);
    CHECK(r.Body.find("secret") == std::string::npos);
  }
  HookDefs = nullptr;
  DeleteFileW(File.c_str());
  RemoveDirectoryW(Folder.c_str());
}

TEST_CASE("an entry for a folder made later protects it at once, by either name") {
  Site s("resolve_late");
  REQUIRE(s.Tree.File("pub.txt", "public"));
  s.Tree.Folder("outer");
  const std::string Anna = "Authorization: Basic YW5uYTpwdw==\r\n";  // anna:pw
  ClockSwap Clock;  // the retry clock never runs out here
  // Once at the root and once inside a subfolder.
  for (const std::string Base : {"", "outer\\"}) {
    CAPTURE(Base);
    // The short name that the folder gets again once it is made.
    s.Tree.Folder(Base + "LaterShort0");
    char Short[MAX_PATH] = "";
    GetShortPathNameA((s.Tree.Root + Base + "LaterShort0").c_str(), Short, MAX_PATH);
    std::string ShortName = Short;
    ShortName = ShortName.substr(ShortName.rfind('\\') + 1);
    RemoveDirectoryA((s.Tree.Root + Base + "LaterShort0").c_str());
    REQUIRE(lstrcmpiA(ShortName.c_str(), "LaterShort0") != 0);
    CAPTURE(ShortName);
    AuthDefRec Defs;
    BuildAuthDefs(Base + ShortName + ":friends", "anna:pw:friends", Defs);
    HookDefs = &Defs;
    CHECK(s.Get("/pub.txt").Body == "public");
    s.Tree.Folder(Base + "LaterShort0");
    REQUIRE(s.Tree.File(Base + "LaterShort0\\x.txt", "secret x"));
    // "" gives "/", and "outer\\" gives "/outer/" once its last character is replaced.
    std::string Web = "/" + Base;
    if (!Base.empty()) Web.back() = '/';
    for (const std::string& Target : {Web + "LaterShort0/x.txt", Web + ShortName + "/x.txt",
                                      Web + "latershort0/", Web + ShortName + "/"}) {
      CAPTURE(Target);
      Reply r = s.Get(Target);
      CHECK(r.Code == 401);
      CHECK(r.Body.find("secret") == std::string::npos);
    }
    CHECK(s.Get(Web + ShortName + "/x.txt", Anna).Body == "secret x");
    HookDefs = nullptr;
  }
}

TEST_CASE("an entry that cannot be looked up refuses no more than it may hold") {
  Site s("resolve_narrow");
  TempTree Outside("resolve_locked");
  s.Tree.Folder("private");
  REQUIRE(s.Tree.File("private\\x.txt", "secret x"));
  REQUIRE(s.Tree.File("pub.txt", "public"));
  const std::string Anna = "Authorization: Basic YW5uYTpwdw==\r\n";  // anna:pw
  // The trailing backslash is dropped before taking the last part, which leaves the folder's own
  // name.
  std::string OutsideName = Outside.Root.substr(0, Outside.Root.size() - 1);
  OutsideName = OutsideName.substr(OutsideName.rfind('\\') + 1);
  // What the entry names is there, but its look-up fails.
  for (const char* f : {"dangle", "locked"}) {
    s.Tree.Folder(f);
    REQUIRE(s.Tree.File(std::string(f) + "\\f.txt", "secret f"));
  }
  struct Case {
    std::string Entry;
    std::string Fail;  // the name whose look-up fails
    DWORD Error;
    // 0 skips the request for the entry's own f.txt.
    int Own;           // what a request for the entry's f.txt gets, 0 not asked
  } Cases[] = {
      // outside the root, through a folder that cannot be read
      {"../" + OutsideName + "/x", OutsideName + "\\x", ERROR_ACCESS_DENIED, 0},
      // a link without a target, or a loop, as Wine finds it: not there, so
      // protected as written
      {"dangle", "dangle", ERROR_NO_MORE_FILES, 401},
      // a name in the root that cannot be looked up: what lies in it is refused
      {"locked", "locked", ERROR_ACCESS_DENIED, 403},
  };
  AuthDefRec Defs;
  HookDefs = &Defs;
  FindSwap Swap;
  for (const Case& c : Cases) {
    CAPTURE(c.Entry);
    FailName = std::wstring(c.Fail.begin(), c.Fail.end());
    FailError = c.Error;
    Defs = AuthDefRec();
    BuildAuthDefs(c.Entry + ":friends|private:friends", "anna:pw:friends", Defs);
    CHECK(s.Get("/pub.txt").Body == "public");
    // A failing entry must still leave the root listing at 200.
    CHECK(s.Get("/").Code == 200);
    CHECK(s.Get("/private/x.txt").Code == 401);
    CHECK(s.Get("/private/x.txt", Anna).Body == "secret x");
    if (c.Own) {
      Reply r = s.Get("/" + c.Entry + "/f.txt");
      CHECK(r.Code == c.Own);
      CHECK(r.Body.find("secret") == std::string::npos);
    }
  }
  HookDefs = nullptr;
}

TEST_CASE("a path through a link gets the protection of where it leads" * doctest::test_suite("machine")) {
  Site s("resolve_links");
  s.Tree.Folder("private");
  s.Tree.Folder("private\\sub");
  REQUIRE(s.Tree.File("private\\x.txt", "secret x"));
  REQUIRE(s.Tree.File("private\\sub\\y.txt", "secret y"));
  s.Tree.Folder("pub");
  REQUIRE(s.Tree.File("pub\\p.txt", "public p"));
  REQUIRE(s.Tree.File("pub.txt", "public"));
  // Creating links may fail on this machine, and then the test is skipped.
  if (!s.Tree.Link("alias", "private"))
    SkipCheck("no symbolic link can be made here (Wine on x86-64 Linux makes them)");
  const struct {
    const char* Name;
    const char* Target;
  } Links[] = {{"deep", "private/sub"}, {"xlink.txt", "private/x.txt"}, {"publink", "pub"},
               {"dangle", "nowhere"},   {"loop", "loop"}};
  for (const auto& l : Links) REQUIRE(s.Tree.Link(l.Name, l.Target));
  const std::string Anna = "Authorization: Basic YW5uYTpwdw==\r\n";  // anna:pw
  const struct {
    const char* AuthDir;
    std::vector<std::string> Refused;
  } Cases[] = {
      {"private:friends", {"/alias/x.txt", "/alias/", "/alias/sub/y.txt", "/deep/y.txt", "/xlink.txt"}},
      // an entry that is a link protects the folder it leads to; links
      // without a target shut nothing else
      {"dangle:friends|loop:friends|alias:friends",
       {"/private/x.txt", "/private/", "/deep/y.txt", "/xlink.txt"}},
  };
  AuthDefRec Defs;
  HookDefs = &Defs;
  for (const auto& c : Cases) {
    CAPTURE(std::string(c.AuthDir));
    Defs = AuthDefRec();
    BuildAuthDefs(c.AuthDir, "anna:pw:friends", Defs);
    for (const std::string& Target : c.Refused) {
      CAPTURE(Target);
      Reply r = s.Get(Target);
      CHECK(r.Code == 401);
      CHECK(r.Body.find("secret") == std::string::npos);
    }
    CHECK(s.Get("/alias/x.txt", Anna).Body == "secret x");
    CHECK(s.Get("/xlink.txt", Anna).Body == "secret x");
    CHECK(s.Get("/publink/p.txt").Body == "public p");
    CHECK(s.Get("/pub.txt").Body == "public");
  }
  HookDefs = nullptr;
}

namespace {
// Re-points a link each time protection has granted a request, before the
// reply is made: the moment a link switched by another program may fall on.
TempTree* RepointTree = nullptr;
std::string RepointLink, RepointTarget;
std::atomic<int> Repointed{0};
// Each re-pointing that succeeds is counted, so the test can check that the hook ran for exactly
// this request.
void RepointAtGrant(THttpServerThread*) {
  if (RepointTree && RepointTree->Relink(RepointLink, RepointTarget)) Repointed++;
}
struct GrantSwap {
  explicit GrantSwap(TempTree& Tree) {
    RepointTree = &Tree;
    AccessGranted = RepointAtGrant;
  }
  ~GrantSwap() {
    AccessGranted = nullptr;
    RepointTree = nullptr;
  }
};
}  // namespace

TEST_CASE("links that change while the program serves lead to nothing protected without the password" * doctest::test_suite("machine")) {
  Site s("resolve_relink");
  for (const char* f : {"public", "private", "private2"}) s.Tree.Folder(f);
  REQUIRE(s.Tree.File("public\\x.txt", "decoy x"));
  REQUIRE(s.Tree.File("private\\x.txt", "secret x"));
  REQUIRE(s.Tree.File("private\\plan.txt", "secret plan"));
  REQUIRE(s.Tree.File("private2\\x.txt", "secret x2"));
  REQUIRE(s.Tree.File("pub.txt", "public"));
  if (!s.Tree.Link("sw", "public"))
    SkipCheck("no symbolic link can be made here (Wine on x86-64 Linux makes them)");
  REQUIRE(s.Tree.Link("xl.txt", "public/x.txt"));
  const std::string Anna = "Authorization: Basic YW5uYTpwdw==\r\n";  // anna:pw
  AuthDefRec Defs;
  HookDefs = &Defs;
  ClockSwap Clock;  // the retry clock never runs out here

  SUBCASE("a link re-pointed at the protected folder once the request is decided") {
    BuildAuthDefs("private:friends", "anna:pw:friends", Defs);
    GrantSwap Swap(s.Tree);
    const struct {
      const char* Target;
      const char* Link;
      const char* Public;
      const char* Private;
      const char* Body;  // null: the listing of public
    } Cases[] = {
        {"/sw/x.txt", "sw", "public", "private", "decoy x"},
        {"/xl.txt", "xl.txt", "public/x.txt", "private/x.txt", "decoy x"},
        {"/sw/", "sw", "public", "private", nullptr},
    };
    for (const auto& c : Cases) {
      CAPTURE(std::string(c.Target));
      RepointLink = c.Link;
      RepointTarget = c.Private;
      const int Before = Repointed;
      Reply r = s.Get(c.Target);
      // The link now points at private, yet the reply still carries only public data, because the
      // grant was decided before the hook re-pointed the link.
      CHECK(Repointed == Before + 1);
      CHECK(r.Code == 200);
      CHECK(r.Body.find("secret") == std::string::npos);
      CHECK(r.Body.find("plan.txt") == std::string::npos);
      if (c.Body)
        CHECK(r.Body == c.Body);
      else
        CHECK(r.Body.find("x.txt") != std::string::npos);
      // The link points back at public before the next case.
      REQUIRE(s.Tree.Relink(c.Link, c.Public));
    }
  }
  SUBCASE("a folder made later, reached through a link made before it") {
    BuildAuthDefs("LaterLong:friends", "anna:pw:friends", Defs);
    REQUIRE(s.Tree.Link("pvl", "LaterLong"));
    // Before the target folder exists, the link leads nowhere and gives 404.
    CHECK(s.Get("/pvl/x.txt").Code == 404);
    CHECK(s.Get("/pub.txt").Body == "public");
    s.Tree.Folder("LaterLong");
    REQUIRE(s.Tree.File("LaterLong\\x.txt", "secret later"));
    for (const char* Target : {"/pvl/x.txt", "/pvl/"}) {
      CAPTURE(std::string(Target));
      Reply r = s.Get(Target);
      CHECK(r.Code == 401);
      CHECK(r.Body.find("secret") == std::string::npos);
    }
    CHECK(s.Get("/pvl/x.txt", Anna).Body == "secret later");
  }
  SUBCASE("an entry that is a link protects where it leads now") {
    REQUIRE(s.Tree.Link("elink", "private"));
    BuildAuthDefs("elink:friends", "anna:pw:friends", Defs);
    CHECK(s.Get("/private/x.txt").Code == 401);
    // The entry follows the link's current target, so private2 becomes protected under both names.
    REQUIRE(s.Tree.Relink("elink", "private2"));
    for (const char* Target : {"/private2/x.txt", "/elink/x.txt", "/private2/"}) {
      CAPTURE(std::string(Target));
      Reply r = s.Get(Target);
      CHECK(r.Code == 401);
      CHECK(r.Body.find("secret") == std::string::npos);
    }
    CHECK(s.Get("/private2/x.txt", Anna).Body == "secret x2");
  }
  HookDefs = nullptr;
}

/*
 * Checks the HTML directory listing that BuildListingPage writes for a folder under a root. Whole
 * pages are compared byte for byte against the fixed fragments below, and single rows or
 * attributes are searched with find. TempTree supplies files of chosen sizes and attributes, and
 * an HttpServerType record carries the title, info and background settings. The fourth argument
 * switches the links between relative and absolute, and a false result means no page.
 */
#include <doctest.h>

#include <string>

#include "server/HttpServerUnit.h"
#include "tree_fixture.h"

namespace {

// Counts overlapping hits because each search restarts one character after the last hit, so "aa"
// is found twice in "aaa".
size_t Count(const std::string& Text, const std::string& Piece) {
  size_t n = 0;
  for (size_t p = Text.find(Piece); p != std::string::npos; p = Text.find(Piece, p + 1)) ++n;
  return n;
}

// These are the fixed fragments of every listing page; the expected root page joins them in order
// with the title, the rows and the padding breaks.
const char* const PageHead =
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\r\n"
    "<html><head><meta http-equiv=\"content-type\" content=\"text/html; charset=iso-8859-1\">";
const char* const StyleAndBody =
    "</title><style type=\"text/css\">TD {font-family:Verdana,Arial,Helvetica; font-size:12px;} "
    "A {TEXT-DECORATION:none} A:hover {background:#FFFF80; color:#000000}</style></head>\r\n"
    "<body bgcolor=\"#F0F0F0\" text=\"#000000\" link=\"#0000FF\" vlink=\"#0000A0\" "
    "alink=\"#FF0000\">\r\n";
const char* const TableStart =
    "<br><div align=center><table cellpadding=6 cellspacing=1 border=0 bgcolor=\"#FFFFFF\">"
    "<tr><td colspan=2 align=center><h2>";
const char* const PageFoot =
    "<tr><td colspan=2 align=center><br><br><small>powered by "
    "<a href=\"http://maker.test/software/\" target=\"_blank\">Brenvik Webserver Software</a>"
    "</small></td></tr></table></div><br>\r\n</body></html>";

}  // namespace

TEST_CASE("listing of the root and of a sub-folder") {
  // The footer link in PageFoot expects this host, so it is set before any page is built.
  MakerWebHost = "maker.test";
  TempTree t("listing_root");
  REQUIRE(t.File("b.txt", 100));
  // 1536 bytes is exactly 1.5 kb and rounds up to 2 kb, while the 100-byte b.txt still shows 1 kb.
  REQUIRE(t.File("A.txt", 1536));
  t.Folder("Sub");
  REQUIRE(t.File("Sub\\x.txt", 10));
  HttpServerType s;
  std::string Page;

  SUBCASE("the root: folders first, alternating colours, absolute links") {
    REQUIRE(BuildListingPage(s, t.Root, "\\", false, Page));
    // Folders come before files, and files are sorted ignoring case, so A.txt comes before b.txt.
    // Rows alternate, starting with the shaded colour. With only three entries the page carries
    // three breaks before the table: these two plus the one that opens TableStart.
    std::string Expected = std::string(PageHead) + "<title>Index of /" + StyleAndBody +
        "<br><br>" + TableStart + "Directory Listing</h2><br>&nbsp;</td></tr>\r\n"
        "<tr bgcolor=\"#F8F8F8\"><td>Dir</td><td><a href=\"/Sub/\">Sub</a> /</td></tr>\r\n"
        "<tr><td align=right>2 kb</td><td><a href=\"/A.txt\">A.txt</a></td></tr>\r\n"
        "<tr bgcolor=\"#F8F8F8\"><td align=right>1 kb</td><td><a href=\"/b.txt\">b.txt</a>"
        "</td></tr>\r\n" + PageFoot;
    CHECK(Page == Expected);
    // A slash as the path gives the same page as a backslash.
    CHECK(BuildListingPage(s, t.Root, "/", false, Page));
    CHECK(Page == Expected);
  }
  SUBCASE("'/Sub/' links relative and lists the parent") {
    // A path with its trailing backslash and a false flag yields relative links and a ".." row for
    // the parent.
    REQUIRE(BuildListingPage(s, t.Root, "Sub\\", false, Page));
    CHECK(Page.find("<title>Index of /Sub/</title>") != std::string::npos);
    CHECK(Page.find("<tr bgcolor=\"#F8F8F8\"><td>Dir</td><td><a href=\"../\">..</a> /</td>"
                    "</tr>\r\n<tr><td align=right>1 kb</td><td><a href=\"x.txt\">x.txt</a>"
                    "</td></tr>\r\n") != std::string::npos);
  }
  SUBCASE("a normalised path or one without its backslash links absolute") {
    for (const char* Path : {"Sub\\", "Sub"}) {
      CAPTURE(Path);
      // The flag is true only for "Sub\\". "Sub" without its backslash still gets absolute links
      // with the flag false.
      REQUIRE(BuildListingPage(s, t.Root, Path, std::string(Path) == "Sub\\", Page));
      CHECK(Page.find("<a href=\"/Sub/../\">..</a>") != std::string::npos);
      CHECK(Page.find("<a href=\"/Sub/x.txt\">x.txt</a>") != std::string::npos);
    }
  }
  SUBCASE("title, info and background") {
    // The title is expected back with the high byte as an HTML entity, in both the title tag and
    // the heading. ListingInfo is inserted unescaped.
    s.ListingTitle = "Meine Dateien f\xFC" "r dich";
    s.ListingInfo = "<b>Hallo</b>";
    s.ListingBg = "/bg%20x.jpg";
    REQUIRE(BuildListingPage(s, t.Root, "\\", false, Page));
    CHECK(Page.find("<title>Meine Dateien f&uuml;r dich, Index of /</title>") != std::string::npos);
    CHECK(Page.find("alink=\"#FF0000\" background=\"/bg%20x.jpg\">\r\n<br><br><br><div") !=
          std::string::npos);
    CHECK(Page.find("<h2>Meine Dateien f&uuml;r dich</h2><br><b>Hallo</b><br>&nbsp;</td></tr>") !=
          std::string::npos);
  }
}

TEST_CASE("listing entries: names, sizes, what is left out") {
  MakerWebHost = "maker.test";
  HttpServerType s;
  std::string Page;

  SUBCASE("an umlaut name is shown with entities and linked percent-encoded") {
    TempTree t("listing_umlaut");
    t.Folder("my dir");
    // In the link, the spaces, the high bytes and "&" are percent-encoded with upper-case hex. The
    // shown text uses entities for the high bytes and keeps "&" as it is.
    REQUIRE(t.File("my dir\\Gr\xF6\xDF" "e & Co.txt", 5));
    REQUIRE(BuildListingPage(s, t.Root, "my dir\\", true, Page));
    CHECK(Page.find("<a href=\"/my%20dir/Gr%F6%DFe%20%26%20Co.txt\">Gr&ouml;&szlig;e & Co.txt</a>") !=
          std::string::npos);
    CHECK(Page.find("Index of /my dir/</title>") != std::string::npos);
  }
  SUBCASE("sizes in kilobytes, rounded half up, thousands apart") {
    TempTree t("listing_sizes");
    // Kilobytes are rounded half up but never shown below 1 for a non-empty file: 511 and 1535
    // bytes give 1, and 1536 gives 2. 1048064 bytes is 1023.5 kb and becomes "1 024", with a space
    // between thousands.
    struct { const char* Name; DWORD Size; const char* Shown; } Cases[] = {
        {"a1", 511, "1"}, {"a2", 512, "1"}, {"a3", 1535, "1"}, {"a4", 1536, "2"},
        {"a5", 1047552, "1 023"}, {"a6", 1048064, "1 024"}, {"a7", 999 * 1024, "999"},
    };
    for (auto& c : Cases) REQUIRE(t.File(c.Name, c.Size));
    REQUIRE(BuildListingPage(s, t.Root, "\\", false, Page));
    for (auto& c : Cases) {
      CAPTURE(c.Name);
      std::string Row = std::string("<td align=right>") + c.Shown + " kb</td><td><a href=\"/" +
                        c.Name + "\">";
      CHECK(Page.find(Row) != std::string::npos);
    }
    // With seven entries, the extra padding break before the table is absent.
    CHECK(Page.find("<br><br><br><div") == std::string::npos);  // 5 entries or more
  }
  SUBCASE("hidden, empty, .htaccess and unsafe names are left out; nothing left is 404") {
    TempTree t("listing_empty");
    // The mixed-case name is still left out, so the .htaccess name is matched ignoring case.
    REQUIRE(t.File(".HTaccess", 10));
    REQUIRE(t.File("empty.txt", 0));
    REQUIRE(t.File("hidden.txt", 10, FILE_ATTRIBUTE_HIDDEN));
    t.Folder("hiddendir");
    SetFileAttributesA((t.Root + "hiddendir").c_str(), FILE_ATTRIBUTE_HIDDEN);
    // When every entry is left out, the call fails and Page stays empty.
    CHECK_FALSE(BuildListingPage(s, t.Root, "\\", false, Page));
    CHECK(Page.empty());
    // A system file is still listed, and here it is the only link.
    REQUIRE(t.File("system.txt", 10, FILE_ATTRIBUTE_SYSTEM));
    REQUIRE(BuildListingPage(s, t.Root, "\\", false, Page));
    CHECK(Count(Page, "<a href=\"/") == 1);
    CHECK(Page.find("system.txt") != std::string::npos);
  }
  SUBCASE("a folder that does not exist is 404") {
    CHECK_FALSE(BuildListingPage(s, "C:\\no\\such\\folder\\", "\\", false, Page));
  }
  SUBCASE("1500 files list 1000") {
    TempTree t("listing_many");
    bool Written = true;
    for (int i = 0; i < 1500; ++i) Written &= t.File("f" + std::to_string(i) + ".txt", 1);
    REQUIRE(Written);
    REQUIRE(BuildListingPage(s, t.Root, "\\", false, Page));
    // Only 1000 of the 1500 files get a row, counted through their "1 kb" size cell.
    CHECK(Count(Page, "<td align=right>1 kb</td>") == 1000);
  }
}

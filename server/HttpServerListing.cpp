// Generated directory listings for folders without an index file.
#include "server/HttpServerUnit.h"

#include <algorithm>

namespace {

// This is the cap on listed entries. ReadFolder stops asking for further batches once it is
// reached and skips any remaining names within the current batch.
const size_t MaxEntries = 1000;

// Size also serves as the kind flag. Zero marks a folder, which works because ReadFolder drops
// zero-length files, so a file never reaches the page with Size 0.
struct ListingEntry {
  std::string Name;
  int32_t Size;  // 0 = folder
};

// The order of the listing: the user's locale, case ignored.
int CompareNames(const std::string& a, const std::string& b) {
  // CompareStringA returns CSTR_LESS_THAN, CSTR_EQUAL or CSTR_GREATER_THAN (1, 2, 3). Subtracting
  // CSTR_EQUAL turns these into a strcmp-style negative, zero or positive value, which lower_bound
  // and the duplicate test in ReadFolder rely on.
  return CompareStringA(LOCALE_USER_DEFAULT, NORM_IGNORECASE, a.data(), static_cast<int>(a.size()),
                        b.data(), static_cast<int>(b.size())) - CSTR_EQUAL;
}

// Hides the .htaccess file, and any name containing a control character or '<', which could break
// the generated HTML.
bool IsListable(const std::string& Name) {
  // The length test comes first, so the case-insensitive compare only runs on names of the right
  // size.
  if (Name.size() == 9 && lstrcmpiA(Name.c_str(), ".htaccess") == 0) return false;
  for (unsigned char c : Name)
    if (c < 0x20 || c == '<') return false;
  return true;
}

// Kilobytes rounded half up, at least 1, with blanks between the thousands.
std::string SizeText(int32_t Size) {
  // Example: 1536 bytes gives 1 + 1 = 2, and 511 bytes gives 0, which is raised to 1 so no listed
  // file ever shows 0 kb.
  int32_t k = Size / 1024 + (Size % 1024 >= 512 ? 1 : 0);
  if (k == 0) k = 1;
  std::string Digits = std::to_string(k);
  // Example: 1234567 becomes "1 234567" here and "1 234 567" on the next line. The millions blank
  // is inserted first, so the thousands position counted from the end does not shift.
  if (Digits.size() > 6) Digits.insert(Digits.size() - 6, " ");
  if (Digits.size() > 3) Digits.insert(Digits.size() - 3, " ");
  return Digits;
}

// The entries of the open folder Folder, sorted, equal names once; false
// when it cannot be read or holds nothing.
bool ReadFolder(HANDLE Folder, bool AtRoot, std::vector<ListingEntry>& Entries) {
  // The 64 KiB buffer is made of ULONGLONG so the FILE_ID_BOTH_DIR_INFO records stay 8-byte
  // aligned. Each call fills it with as many records as fit and continues where the previous call
  // stopped.
  std::vector<ULONGLONG> Buffer(65536 / sizeof(ULONGLONG));
  const DWORD Bytes = static_cast<DWORD>(Buffer.size() * sizeof(ULONGLONG));
  bool Read = false;
  while (Entries.size() < MaxEntries &&
         GetFileInformationByHandleEx(Folder, FileIdBothDirectoryInfo, Buffer.data(), Bytes)) {
    // Set once any batch came back, so the failure that finally ends the loop still counts as a
    // successful read.
    Read = true;
    const char* At = reinterpret_cast<const char*>(Buffer.data());
    for (;;) {
      const FILE_ID_BOTH_DIR_INFO& Data = *reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(At);
      // FileNameLength is in bytes and the name is not null-terminated, so the name is converted
      // by character count.
      const int Length = static_cast<int>(Data.FileNameLength / sizeof(wchar_t));
      char Ansi[MAX_PATH * 2];
      // WC_NO_BEST_FIT_CHARS stops characters missing from the ANSI code page being mapped to
      // lookalikes. A failed conversion gives n of 0, and that entry is skipped.
      const int n = Length == 0 ? 0
                                : WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, Data.FileName,
                                                      Length, Ansi, sizeof Ansi, nullptr, nullptr);
      const std::string Name = ShortStr(std::string(Ansi, n > 0 ? n : 0), 255);
      // ".." is kept below the root so the page links upward, but it is dropped at the root, where
      // it would lead outside the served tree.
      if (n > 0 && !(Data.FileAttributes & FILE_ATTRIBUTE_HIDDEN) && Name != "." &&
          !(AtRoot && Name == "..") && IsListable(Name) && Entries.size() < MaxEntries) {
        int32_t Size = 0;
        bool Listed = true;
        if (!(Data.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
          // Only the low 32 bits of the size are taken. A zero-length file gets Listed false and
          // is left out, which keeps Size 0 meaning "folder".
          Size = static_cast<int32_t>(Data.EndOfFile.LowPart);
          Listed = Size > 0;
        }
        // lower_bound keeps Entries sorted by CompareNames. A name that compares equal to one
        // already present, for example one differing only in case, is not inserted again.
        auto Place = std::lower_bound(Entries.begin(), Entries.end(), Name,
                                      [](const ListingEntry& e, const std::string& m) {
                                        return CompareNames(e.Name, m) < 0;
                                      });
        if (Listed && (Place == Entries.end() || CompareNames(Place->Name, Name) != 0))
          Entries.insert(Place, ListingEntry{Name, Size});
      }
      if (Data.NextEntryOffset == 0) break;
      At += Data.NextEntryOffset;
    }
  }
  // When the folder yields no records at all, the first call fails with ERROR_NO_MORE_FILES, which
  // still counts as read. The caller then finds Entries empty.
  return Read || GetLastError() == ERROR_NO_MORE_FILES;
}

}  // namespace

// FILE_FLAG_BACKUP_SEMANTICS is needed to open a directory handle. The result is
// INVALID_HANDLE_VALUE when the folder cannot be opened.
HANDLE OpenFolder(const std::string& Name) {
  // Not shared for deleting: the folder is not moved while it is listed.
  return CreateFileA(Name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool BuildListingPage(const HttpServerType& Server, const std::string& Root,
                      const std::string& FolderPath, bool Normalised, std::string& Page) {
  // "/" means the root, for which Root is opened alone; any other path is appended to Root as
  // given.
  std::string Path = FolderPath == "/" ? "\\" : FolderPath;
  HANDLE Folder = OpenFolder(Root + (Path == "\\" ? std::string() : Path));
  if (Folder == INVALID_HANDLE_VALUE) {
    Page.clear();
    return false;
  }
  // The handle is closed after the page is built, whether building succeeded or not.
  const bool Listed = BuildListingPage(Server, Folder, FolderPath, Normalised, Page);
  CloseHandle(Folder);
  return Listed;
}

bool BuildListingPage(const HttpServerType& Server, HANDLE Folder, const std::string& FolderPath,
                      bool Normalised, std::string& Page) {
  Page.clear();
  std::string Path = ShortStr(FolderPath, 255);
  // Example: "docs" lacks the trailing backslash, so it becomes "docs\" and links are made
  // absolute. Relative links would otherwise resolve against the parent URL.
  bool Absolute = Normalised;
  if (Path == "\\" || Path == "/") {
    Path.clear();
    Absolute = true;
  } else if (Path.empty() || Path.back() != '\\') {
    Path += '\\';
    Absolute = true;
  }
  std::string Shown = Path;
  std::replace(Shown.begin(), Shown.end(), '\\', '/');
  // An empty LinkBase leaves links relative to the page's own URL.
  const std::string LinkBase = Absolute ? URLEncode("/" + Shown) : std::string();

  std::vector<ListingEntry> Entries;
  // A folder with nothing listable returns false, so BuildListing answers 404 instead of sending
  // an empty table.
  if (!ReadFolder(Folder, Path.empty(), Entries) || Entries.empty()) return false;

  const std::string Title = EncodeUmlauts(ShortStr(Server.ListingTitle, 255));
  std::string p;
  p += "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\r\n"
       "<html><head><meta http-equiv=\"content-type\" content=\"text/html; "
       "charset=iso-8859-1\"><title>";
  if (!Title.empty()) p += Title + ", ";
  p += "Index of /" + EncodeUmlauts(Shown);
  p += "</title><style type=\"text/css\">TD {font-family:Verdana,Arial,Helvetica; "
       "font-size:12px;} A {TEXT-DECORATION:none} A:hover {background:#FFFF80; "
       "color:#000000}</style></head>\r\n";
  p += "<body bgcolor=\"#F0F0F0\" text=\"#000000\" link=\"#0000FF\" vlink=\"#0000A0\" "
       "alink=\"#FF0000\"";
  if (!Server.ListingBg.empty()) p += " background=\"" + Server.ListingBg + "\"";
  p += ">\r\n";
  if (Entries.size() < 5) p += "<br><br>";
  p += "<br><div align=center><table cellpadding=6 cellspacing=1 border=0 "
       "bgcolor=\"#FFFFFF\"><tr><td colspan=2 align=center><h2>";
  p += (Title.empty() ? std::string("Directory Listing") : Title) + "</h2><br>";
  if (!Server.ListingInfo.empty()) p += Server.ListingInfo + "<br>";
  p += "&nbsp;</td></tr>\r\n";

  // RowStart's shading state is shared by both loops, so the alternation continues from the folder
  // rows into the file rows.
  bool Coloured = true;
  auto RowStart = [&]() {
    p += Coloured ? "<tr bgcolor=\"#F8F8F8\">" : "<tr>";
    Coloured = !Coloured;
  };
  // Folders come first and files after them, each group in the sorted order of Entries.
  for (const ListingEntry& e : Entries) {
    if (e.Size != 0) continue;
    RowStart();
    p += "<td>Dir</td><td><a href=\"" + LinkBase + URLEncode(e.Name) + "/\">" +
         EncodeUmlauts(e.Name) + "</a> /</td></tr>\r\n";
  }
  for (const ListingEntry& e : Entries) {
    if (e.Size == 0) continue;
    RowStart();
    p += "<td align=right>" + SizeText(e.Size) + " kb</td><td><a href=\"" + LinkBase +
         URLEncode(e.Name) + "\">" + EncodeUmlauts(e.Name) + "</a></td></tr>\r\n";
  }

  p += "<tr><td colspan=2 align=center><br><br><small>powered by <a href=\"http://" +
       MakerWebHost + "/software/\" target=\"_blank\">Brenvik Webserver Software</a>"
       "</small></td></tr></table></div><br>\r\n</body></html>";
  // Page stays cleared on every failure path and is filled only here, by swap, without copying the
  // built text.
  Page.swap(p);
  return true;
}

bool BuildListing(THttpServerThread* Conn, HANDLE Folder, const std::string& Path,
                  bool Normalised) {
  // BuildListingPage has cleared ResponseBody by this point, so the 404 goes out without a stale
  // body.
  if (!BuildListingPage(*Conn->Server, Folder, Path, Normalised, Conn->ResponseBody)) {
    Conn->Status = Status404;
    return false;
  }
  Conn->Status = Status200;
  Conn->ContentType = "text/html";
  return true;
}

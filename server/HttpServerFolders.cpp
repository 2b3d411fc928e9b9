// Protected folders: an AuthDir entry parsed and normalised, looked up
// below the root (its canonical path, where it really lies, whether it
// leads there through a link), kept in the protection data, covering
// request paths, and the decision of a request on what it opened.
#include "server/HttpServerUnit.h"

#include "server/HttpCriticalUnit.h"

#include <algorithm>

//--- The entry as written

void ParseDirEntry(const std::string& Entry, std::vector<std::string>& Names, std::string& Folder,
                   std::string& Codes) {
  Folder.clear();
  Codes.clear();
  size_t Colon = Entry.find(':');
  if (Colon == std::string::npos) return;
  std::string f = AnsiLowerCase(TrimControls(Entry.substr(0, Colon)));
  std::replace(f.begin(), f.end(), '/', '\\');
  // Doubled separators as in request paths, so that 'private//' still
  // names the folder private.
  for (size_t p; (p = f.find("\\\\")) != std::string::npos;) f.erase(p, 1);
  size_t Lead = 0;
  while (Lead < f.size() && f[Lead] == '\\') ++Lead;
  f.erase(0, Lead);
  if (f.empty())
    f = "\\";
  else if (f.back() != '\\')
    f += '\\';
  Folder = f;
  ParseGroupList(Entry.substr(Colon + 1, 32768), Names, Codes);
}

void ParseDirList(const std::string& AuthDir, std::vector<std::string>& Names,
                  std::vector<AuthDirRec>& Dirs) {
  for (const std::string& Entry : SplitText(AuthDir, '|')) {
    AuthDirRec Dir;
    ParseDirEntry(Entry, Names, Dir.Folder, Dir.Groups);
    if (!Dir.Folder.empty()) Dirs.push_back(Dir);
  }
}

//--- Covering request paths

bool EntryCovers(const std::string& Below, const std::string& Path) {
  const std::string P = Path.empty() ? std::string("\\") : Path;
  if (P.size() >= Below.size()) return SamePathText(P.substr(0, Below.size()), Below);
  // An entry that names a file: that file.
  return P.size() + 1 == Below.size() && Below.back() == '\\' && SamePathText(P + "\\", Below);
}

bool EntryMayName(const std::string& Folder, const std::vector<TPartNames>& Parts) {
  if (Folder.empty() || Folder == "\\") return false;
  size_t k = 0;
  for (size_t i = 0; i < Folder.size(); ++k) {
    size_t End = Folder.find('\\', i);
    if (End == std::string::npos) End = Folder.size();
    const std::string Part = Folder.substr(i, End - i);
    if (k >= Parts.size() ||
        (!SamePathText(Part, Parts[k].Long) &&
         (Parts[k].Short.empty() || !SamePathText(Part, Parts[k].Short))))
      return false;
    i = End + 1;
  }
  return true;
}

namespace {

// The entry Dir governs what really lies at Place: in its folder, the file
// it names, or, for the root entry, the root's own page.
bool EntryHolds(const AuthDirRec& Dir, const TRequestPlace& Place) {
  if (Dir.Form != PathExact || Dir.Real.empty() || Place.Real.empty()) return false;
  if (Dir.Below == "\\") return !Place.PageOf.empty() && SamePathText(Place.PageOf, Dir.Real);
  return RealWithin(Place.Real, Dir.Real);
}

}  // namespace

size_t GoverningEntry(const AuthDefRec& Defs, const std::string& Path,
                      const TRequestPlace* Place) {
  size_t Index = 0;
  for (; Index < Defs.Dirs.size(); ++Index) {
    const AuthDirRec& Dir = Defs.Dirs[Index];
    if (Dir.Form != PathOutside && EntryCovers(Dir.Below, Path)) break;
    if (Place && EntryHolds(Dir, *Place)) break;
  }
  return Index;
}

//--- Looking entries up

ULONGLONG(WINAPI* AuthDirsClock)() = GetTickCount64;

namespace {

// Where the canonical path Below would lie below the root's real place,
// were no link on the way.
std::wstring Beneath(const std::wstring& RootReal, const std::string& Below) {
  std::wstring Rel = Widen(Below == "\\" ? std::string() : Below);
  while (!Rel.empty() && Rel.back() == L'\\') Rel.pop_back();
  return Rel.empty() ? RootReal : RootReal + L"\\" + Rel;
}

// The canonical path of an entry below Root: "\" stays the root entry, the
// root's own page; empty is the whole root. For PathUnknown, Below ends
// with the folder that could not be read or spelled: what lies in it is
// uncertain; never less than the folder as written when that is the whole
// root.
TPathForm CanonicalEntry(const std::string& Root, const std::string& Folder, std::string& Below) {
  Below.clear();
  if (Folder == "\\") {
    Below = Folder;
    return PathExact;
  }
  // Without its trailing "\" the entry is read as the last part of a path,
  // whose trailing dots and blanks Windows drops.
  TPathForm Form = CanonicalBelowRoot(Root, Folder.substr(0, Folder.size() - 1), Below);
  if (Form != PathOutside && !Below.empty() && Below.back() != '\\') Below += '\\';
  return Form;
}

// One entry looked up for Root, whose real place is RootReal.
void ResolveAuthDir(AuthDirRec& Dir, const std::string& Root, const std::wstring& RootReal,
                    uint64_t Now) {
  Dir.Form = CanonicalEntry(Root, Dir.Folder, Dir.Below);
  Dir.Real.clear();
  Dir.Linked = false;
  Dir.Time = Now;
  if (Dir.Form != PathExact) return;
  const std::string Rel = Dir.Below == "\\" ? std::string() : Dir.Below;
  // Without where it lies a folder cannot be told under another path.
  if (!RealPath(Root + Rel, Dir.Real)) {
    Dir.Form = PathUnknown;
    return;
  }
  Dir.Linked = RootReal.empty() || !SamePathText(Dir.Real, Beneath(RootReal, Rel));
}

bool Unresolved(const AuthDirRec& Dir) {
  return Dir.Form == PathMissing || Dir.Form == PathUnknown;
}

// Looked up again whatever a request asks: not found a while ago, or
// leading through a link, which may lead elsewhere now.
bool Due(const AuthDirRec& Dir, uint64_t Now) {
  return Dir.Linked || (Unresolved(Dir) && Now - Dir.Time >= AuthDirsRetryMs);
}

}  // namespace

bool ResolveAuthDirs(AuthDefRec& Defs, const std::string& Root) {
  const uint64_t Now = AuthDirsClock();
  const bool All = !Defs.DirsResolved || Defs.DirsRoot != Root;
  if (All) {
    Defs.DirsRoot = Root;
    if (!RealPath(Root, Defs.DirsRootReal)) Defs.DirsRootReal.clear();
    Defs.DirsResolved = true;
  }
  bool LookedUp = false;
  for (AuthDirRec& Dir : Defs.Dirs) {
    if (!All && !Due(Dir, Now)) continue;
    ResolveAuthDir(Dir, Root, Defs.DirsRootReal, Now);
    LookedUp = true;
  }
  return LookedUp;
}

//--- The decision of a request

namespace {

// Why a pass looks an entry up.
enum TLookUpReason : uint8_t {
  LookUpAlways,    // due, or all of them for a new root
  LookUpNamed,     // not found, and the request's parts may name it
  LookUpIfLinked   // not found: only when the request went through a link
};

// The entries one pass looks up, copied out of the protection data with
// their indexes, looked up without HttpLock, and kept when the data is
// still of the same build.
struct TLookUps {
  uint32_t Build = 0;
  bool All = false;
  std::wstring RootReal;
  std::vector<size_t> Index;
  std::vector<TLookUpReason> Reason;
  std::vector<AuthDirRec> Dirs;
  std::vector<bool> Done;

  void Plan(const AuthDefRec& Defs, const std::string& Root, const std::vector<TPartNames>& Parts) {
    Build = Defs.Build;
    All = !Defs.DirsResolved || Defs.DirsRoot != Root;
    RootReal = Defs.DirsRootReal;
    const uint64_t Now = AuthDirsClock();
    for (size_t i = 0; i < Defs.Dirs.size(); ++i) {
      const AuthDirRec& Dir = Defs.Dirs[i];
      TLookUpReason Why;
      if (All || Due(Dir, Now))
        Why = LookUpAlways;
      else if (!Unresolved(Dir))
        continue;
      else if (EntryMayName(Dir.Folder, Parts) || EntryMayName(Dir.Below, Parts))
        Why = LookUpNamed;
      else
        Why = LookUpIfLinked;
      Index.push_back(i);
      Reason.push_back(Why);
      Dirs.push_back(Dir);
    }
    Done.assign(Dirs.size(), false);
  }

  // Without any lock. Uncertain: an entry the request may name is still
  // not found.
  void Run(const std::string& Root, bool ThroughLink, bool& Uncertain) {
    const uint64_t Now = AuthDirsClock();
    Uncertain = false;
    for (size_t k = 0; k < Dirs.size(); ++k) {
      if (Reason[k] == LookUpIfLinked && !ThroughLink) continue;
      ResolveAuthDir(Dirs[k], Root, RootReal, Now);
      Done[k] = true;
      if (Reason[k] == LookUpNamed && Unresolved(Dirs[k])) Uncertain = true;
    }
  }

  // With HttpLock held; false when Defs was rebuilt meanwhile.
  bool Keep(AuthDefRec& Defs, const std::string& Root) const {
    if (Defs.Build != Build) return false;
    if (All) {
      Defs.DirsRoot = Root;
      Defs.DirsRootReal = RootReal;
      Defs.DirsResolved = true;
    }
    for (size_t k = 0; k < Dirs.size(); ++k)
      if (Done[k] && Index[k] < Defs.Dirs.size()) Defs.Dirs[Index[k]] = Dirs[k];
    return true;
  }
};

// True when a protected folder that could not be read may hold the
// request, by its canonical path Below or by where it lies, or the folders
// are not resolved: such a request is refused.
bool UnknownMayHold(const AuthDefRec& Defs, const std::string& Below, const TRequestPlace& Place) {
  if (!Defs.DirsResolved) return !Defs.Dirs.empty();
  for (const AuthDirRec& Dir : Defs.Dirs)
    if (Dir.Form == PathUnknown &&
        (EntryCovers(Dir.Below, Below) ||
         RealWithin(Place.Real, Beneath(Defs.DirsRootReal, Dir.Below))))
      return true;
  return false;
}

}  // namespace

TAccess DecideAccess(THttpServerThread* Conn, const std::string& Root, AuthDefRec& Defs,
                     const std::string& Path, const TRequestPlace& Place, std::string& Realm) {
  Realm.clear();
  // The request's own path does not depend on the protection data: once.
  std::string Below;
  std::vector<TPartNames> Parts;
  TPathForm Form;
  {
    HttpLockRelease Release;
    Form = CanonicalBelowRoot(Root, Path == "\\" ? std::string() : Path, Below, Parts);
  }
  // What exists but could not be opened, or not asked where it lies, is
  // refused; what is not there is decided by its path.
  if (Form == PathUnknown || Form == PathOutside || (Form == PathExact && Place.Real.empty()))
    return AccessRefused;
  TRequestVerifications Known;
  for (;;) {
    TLookUps LookUps;
    LookUps.Plan(Defs, Root, Parts);
    bool Uncertain = false;
    {
      HttpLockRelease Release;
      if (LookUps.All && !RealPath(Root, LookUps.RootReal)) LookUps.RootReal.clear();
      // Through a link, the request may lie where an entry not found leads.
      const std::wstring& Seen = Place.PageOf.empty() ? Place.Real : Place.PageOf;
      const bool ThroughLink = Form == PathMissing || Seen.empty() || LookUps.RootReal.empty() ||
                               !SamePathText(Seen, Beneath(LookUps.RootReal, Below));
      LookUps.Run(Root, ThroughLink, Uncertain);
    }
    if (!LookUps.Keep(Defs, Root)) continue;
    if (Uncertain || UnknownMayHold(Defs, Below, Place)) return AccessRefused;
    Conn->AuthUser.clear();
    Realm = CheckAccessFor(GetCredentials(Conn), Below.empty() ? "\\" : Below, &Defs,
                           Conn->PeerAddress, Conn->AuthUser, &Place, &Known);
    if (Defs.Build != LookUps.Build) continue;
    if (!Realm.empty()) return AccessLogin;
    // Nothing opened, or its name no longer leads to it: nothing is served.
    return Form == PathMissing || Place.Real.empty() ? AccessNotThere : AccessServe;
  }
}

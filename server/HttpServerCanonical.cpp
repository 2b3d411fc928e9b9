// Canonical paths below the web root, the one form in which request paths
// and protected folders are compared: Windows' own alias rules first, then
// the long spelling of every part that exists, found one part at a time;
// where an open object really lies; and the one case rule of paths.
#include "server/HttpServerUnit.h"

#include <winternl.h>

HANDLE(WINAPI* FindPathPart)(LPCWSTR, LPWIN32_FIND_DATAW) = FindFirstFileW;

std::wstring Widen(const std::string& Text) {
  if (Text.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_ACP, 0, Text.data(), static_cast<int>(Text.size()), nullptr, 0);
  std::wstring Wide(n > 0 ? n : 0, L'\0');
  if (n > 0)
    MultiByteToWideChar(CP_ACP, 0, Text.data(), static_cast<int>(Text.size()), &Wide[0], n);
  return Wide;
}

bool SamePathText(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

bool SamePathText(const std::string& a, const std::string& b) {
  return SamePathText(Widen(a), Widen(b));
}

namespace {

// GetFullPathNameW: ".", "..", trailing dots and blanks, "/" as Windows reads them.
bool FullPath(const std::wstring& Path, std::wstring& Full) {
  Full.assign(1024, L'\0');
  for (int Try = 0; Try < 3; ++Try) {
    DWORD n = GetFullPathNameW(Path.c_str(), static_cast<DWORD>(Full.size()), &Full[0], nullptr);
    if (n == 0) return false;
    if (n < Full.size()) {
      Full.resize(n);
      return true;
    }
    Full.assign(n + 1, L'\0');
  }
  return false;
}

// The "\\?\" form: no length limit, and no alias rule applies a second time.
std::wstring Verbatim(const std::wstring& Full) {
  if (Full.compare(0, 4, L"\\\\?\\") == 0) return Full;
  if (Full.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + Full.substr(2);
  return L"\\\\?\\" + Full;
}

// Without a trailing "\", so that "\" and a part can always be appended.
std::wstring WithoutSeparator(std::wstring Path) {
  while (!Path.empty() && Path.back() == L'\\') Path.pop_back();
  return Path;
}

// The drive ("C:") or share ("\\host\share") at the start of an absolute path.
size_t VolumeLength(const std::wstring& Full) {
  if (Full.size() >= 2 && Full[1] == L':') return 2;
  if (Full.compare(0, 2, L"\\\\") != 0) return 0;
  size_t Host = Full.find(L'\\', 2);
  if (Host == std::wstring::npos) return Full.size();
  size_t Share = Full.find(L'\\', Host + 1);
  return Share == std::wstring::npos ? Full.size() : Share;
}

// Path is Folder or lies below it.
bool IsBelow(const std::wstring& Path, const std::wstring& Folder) {
  if (Path.size() < Folder.size() || !SamePathText(Path.substr(0, Folder.size()), Folder))
    return false;
  return Path.size() == Folder.size() || Path[Folder.size()] == L'\\';
}

// The look-up of a part failed because nothing is there: no such name, or
// a link without a target (Wine finds no entry for it).
bool NothingThere(DWORD Error) { return Error == ERROR_FILE_NOT_FOUND || Error == ERROR_NO_MORE_FILES; }

// The long spelling of the parts of Rest ("\" separators) below the folder
// Base, one look-up per part. Long gets the parts found, then for
// PathMissing the rest as written; for PathUnknown it ends with the folder
// that could not be read. Found gets the data of each part found.
TPathForm LongParts(std::wstring Base, const std::wstring& Rest, std::wstring& Long,
                    std::vector<WIN32_FIND_DATAW>* Found = nullptr) {
  Long.clear();
  if (Found) Found->clear();
  for (size_t i = 0; i < Rest.size();) {
    size_t End = Rest.find(L'\\', i);
    if (End == std::wstring::npos) End = Rest.size();
    const std::wstring Part = Rest.substr(i, End - i);
    if (Part.empty()) {
      i = End + 1;
      continue;
    }
    // A wildcard would match other names; no file is called so.
    if (Part.find_first_of(L"*?\"<>|") != std::wstring::npos) {
      Long += Rest.substr(i);
      return PathMissing;
    }
    WIN32_FIND_DATAW Data;
    HANDLE Find = FindPathPart(Verbatim(Base + L"\\" + Part).c_str(), &Data);
    if (Find == INVALID_HANDLE_VALUE) {
      // Only these say that the folder was read and holds no such name.
      if (!NothingThere(GetLastError())) return PathUnknown;
      Long += Rest.substr(i);
      return PathMissing;
    }
    FindClose(Find);
    if (Found) Found->push_back(Data);
    const std::wstring Name = Data.cFileName;
    Base += L"\\" + Name;
    Long += Name;
    if (End < Rest.size()) {
      Long += L'\\';
      // Nothing exists below a file.
      if (!(Data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && End + 1 < Rest.size()) {
        Long += Rest.substr(End + 1);
        return PathMissing;
      }
    }
    i = End + 1;
  }
  return PathExact;
}

// An absolute path with its volume as written and every part below it long.
TPathForm LongFromVolume(const std::wstring& Full, std::wstring& Long) {
  const size_t Volume = VolumeLength(Full);
  if (Volume == 0) return PathUnknown;
  std::wstring Parts;
  TPathForm Form = LongParts(Full.substr(0, Volume), Full.substr(Volume), Parts);
  Long = Full.substr(0, Volume) + L"\\" + Parts;
  return Form;
}

// Long (parts below the folder Base) in the ANSI code page. A part whose
// long name has no spelling there makes the rest uncertain: Below then ends
// with that part's short name, or, without one, with the folder that holds
// it.
TPathForm SpellBelow(std::wstring Base, const std::wstring& Long, TPathForm Form,
                     std::string& Below) {
  if (WideToAnsi(Long, Below)) return Form;
  Below.clear();
  for (size_t i = 0; i < Long.size();) {
    size_t End = Long.find(L'\\', i);
    if (End == std::wstring::npos) End = Long.size();
    const std::wstring Part = Long.substr(i, End - i);
    std::string Ansi;
    if (!WideToAnsi(Part, Ansi)) {
      WIN32_FIND_DATAW Data;
      HANDLE Find = FindPathPart(Verbatim(Base + L"\\" + Part).c_str(), &Data);
      if (Find != INVALID_HANDLE_VALUE) {
        FindClose(Find);
        if (Data.cAlternateFileName[0] && WideToAnsi(Data.cAlternateFileName, Ansi))
          Below += Ansi + "\\";
      }
      return PathUnknown;
    }
    Below += Ansi;
    if (End < Long.size()) Below += '\\';
    Base += L"\\" + Part;
    i = End + 1;
  }
  return Form;
}

}  // namespace

bool CanonicalRoot(const std::string& Root, std::string& Canonical) {
  std::wstring Full, Long;
  if (!FullPath(Widen(Root), Full) || LongFromVolume(WithoutSeparator(Full), Long) != PathExact ||
      !WideToAnsi(Long, Canonical))
    return false;
  if (Canonical.empty() || Canonical.back() != '\\') Canonical += '\\';
  return true;
}

TPathForm CanonicalBelowRoot(const std::string& Root, const std::string& Path,
                             std::string& Below) {
  std::vector<TPartNames> Parts;
  return CanonicalBelowRoot(Root, Path, Below, Parts);
}

TPathForm CanonicalBelowRoot(const std::string& Root, const std::string& Path, std::string& Below,
                             std::vector<TPartNames>& Parts) {
  Below.clear();
  Parts.clear();
  std::wstring RootFull, Full;
  std::wstring Rel = Widen(Path);
  for (wchar_t& c : Rel)
    if (c == L'/') c = L'\\';
  if (!FullPath(Widen(Root), RootFull)) return PathUnknown;
  RootFull = WithoutSeparator(RootFull);
  if (!FullPath(RootFull + L"\\" + Rel, Full)) return PathUnknown;

  std::wstring Long, Base = RootFull;
  TPathForm Form;
  if (IsBelow(Full, RootFull)) {
    // The usual case: only the parts below the root are looked up.
    std::wstring Rest = Full.substr(RootFull.size());
    if (!Rest.empty() && Rest[0] == L'\\') Rest.erase(0, 1);
    std::vector<WIN32_FIND_DATAW> Found;
    Form = LongParts(RootFull, Rest, Long, &Found);
    for (const WIN32_FIND_DATAW& Data : Found) {
      TPartNames Names;
      // A name without an ANSI spelling matches no entry.
      if (!WideToAnsi(Data.cFileName, Names.Long)) Names.Long.clear();
      if (!WideToAnsi(Data.cAlternateFileName, Names.Short)) Names.Short.clear();
      Parts.push_back(Names);
    }
    Form = SpellBelow(Base, Long, Form, Below);
    // What cannot be known in the root itself is at least the parts named.
    if (Form == PathUnknown && Below.empty() && !WideToAnsi(Rest, Below)) Below.clear();
    return Form;
  } else {
    // Outside as written: decided on the long forms of both from the volume
    // on, since a short name of the root's own folders leads back in.
    std::wstring LongRoot, LongFull;
    if (LongFromVolume(RootFull, LongRoot) != PathExact) return PathUnknown;
    LongRoot = WithoutSeparator(LongRoot);
    Form = LongFromVolume(Full, LongFull);
    // A folder that cannot be read may hold the root only when the root
    // lies below it; otherwise nothing it holds is below the root.
    if (Form == PathUnknown && !IsBelow(LongFull, LongRoot))
      return IsBelow(LongRoot, WithoutSeparator(LongFull)) ? PathUnknown : PathOutside;
    if (IsBelow(LongFull, LongRoot)) {
      Base = LongRoot;
      Long = LongFull.substr(LongRoot.size());
      if (!Long.empty() && Long[0] == L'\\') Long.erase(0, 1);
    } else if (Form == PathExact && IsBelow(LongRoot, WithoutSeparator(LongFull))) {
      // A folder that holds the root: below the root, that is all of it.
      return PathExact;
    } else {
      return PathOutside;
    }
  }
  return SpellBelow(Base, Long, Form, Below);
}

namespace {
// The name the system holds for the open object, links followed. Not
// GetFinalPathNameByHandleW: Wine's fails past MAX_PATH. Both sides of
// every comparison come from here, so the form is the same.
bool QueryObjectPlace(HANDLE Object, std::wstring& Real) {
  typedef LONG(NTAPI * QueryFn)(HANDLE, OBJECT_INFORMATION_CLASS, PVOID, ULONG, PULONG);
  static const QueryFn Query = reinterpret_cast<QueryFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll"), "NtQueryObject")));
  Real.clear();
  if (!Query) return false;
  std::vector<ULONGLONG> Buffer((sizeof(OBJECT_NAME_INFORMATION) + 65536 * sizeof(wchar_t)) / 8 + 1);
  ULONG Length = 0;
  const LONG Status = Query(Object, ObjectNameInformation, Buffer.data(),
                            static_cast<ULONG>(Buffer.size() * 8), &Length);
  if (Status < 0) return false;
  const UNICODE_STRING& Name = reinterpret_cast<OBJECT_NAME_INFORMATION*>(Buffer.data())->Name;
  if (!Name.Buffer || Name.Length == 0) return false;
  Real = WithoutSeparator(std::wstring(Name.Buffer, Name.Length / sizeof(wchar_t)));
  return !Real.empty();
}
}  // namespace

bool (*ObjectPlace)(HANDLE Object, std::wstring& Real) = QueryObjectPlace;

bool RealPath(const std::string& Path, std::wstring& Real) {
  std::wstring Full;
  Real.clear();
  if (!FullPath(Widen(Path), Full)) return false;
  // A file is not opened with a trailing separator; a volume's root keeps it.
  std::wstring Open = WithoutSeparator(Full);
  if (!Open.empty() && Open.back() == L':') Open += L'\\';
  HANDLE h = CreateFileW(Verbatim(Open).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool Found = ObjectPlace(h, Real);
  CloseHandle(h);
  return Found;
}

bool RealWithin(const std::wstring& Path, const std::wstring& Folder) {
  return !Folder.empty() && IsBelow(Path, Folder);
}

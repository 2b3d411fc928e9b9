// The live request log: line texts, records, the hand-over from connection
// threads, drawing, the popup menu and the header pane.
#include <algorithm>
#include <atomic>
#include <deque>
#include <map>

#include "client/LinklistService.h"
#include "server/HttpCriticalUnit.h"
#include "server/PellicotMainUnit.h"
#include "ui/Unit1.h"

LogHeadRec LogHeadTable[LogHeadCount];
uint8_t SpeedLimit = 0;
int32_t LogLineCounter = 0;
bool LogTrimFromTop = true;
LogHeadRec* PopupLine = nullptr;
int32_t TimeColumnWidth = 0, AddressColumnWidth = 0, StatusColumnWidth = 0;

namespace {
// A change of the list made on a connection thread, applied on the GUI thread.
struct TLogChange {
  bool Append;         // else: a new status text for the line of Rec
  std::string Line;
  LogHeadRec* Rec;
  int32_t Id;          // the record's Id when the change was made
  std::string Status;
};
// Guarded by HttpLock.
std::deque<TLogChange> PendingChanges;
// A wake-up is on its way to the GUI thread; later changes ride along with it.
bool ChangesPosted = false;
// The record Id each bound connection was given, so that a late call of a
// connection whose record went to a new line is recognised.
std::map<THttpServerThread*, int32_t> BoundIds;

// The tick of logMiniImages1, readable on connection threads.
std::atomic<bool> LogSmallImages{true};

bool OnGuiThread() {
  return Form1 && Form1->Handle && GetWindowThreadProcessId(Form1->Handle, nullptr) == GetCurrentThreadId();
}

// Hands the queued changes to the GUI thread unless a wake-up is still pending.
// The caller holds HttpLock.
void WakeGui() {
  if (!ChangesPosted) ChangesPosted = PostLogChanges();
}

std::string TrimSpaces(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

void PutField(std::string& Line, size_t Pos, const std::string& Text) {
  Line[Pos] = static_cast<char>(32 + Text.size());
  Line.replace(Pos + 1, Text.size(), Text);
}

struct Unit1Start {
  Unit1Start() { ClearLogHeadTable(); }
} unit1Start;
}  // namespace

void ClearLogHeadTable() {
  for (LogHeadRec& r : LogHeadTable) r = LogHeadRec{};
}

//--- Line texts

std::string MakeLogLine(const std::string& LineTime, char LineClass, const std::string& Address, char Colour,
                        const std::string& Status, const std::string& Message) {
  std::string msg = ShortStr(Message, 200);
  std::string line(msg.size() + 55, ' ');
  PutField(line, LogTimePos, ShortStr(LineTime, 14));
  line[LogClassPos] = LineClass;
  PutField(line, LogAddressPos, ShortStr(Address, 15));
  line[LogColourPos] = Colour;
  PutField(line, LogStatusPos, ShortStr(Status, 7));
  PutField(line, LogMessagePos, msg);
  return line;
}

std::string LogField(const std::string& Line, size_t Pos) {
  if (Pos >= Line.size()) return std::string();
  int n = static_cast<unsigned char>(Line[Pos]) - 32;
  if (n <= 0) return std::string();
  return Line.substr(Pos + 1, static_cast<size_t>(n));
}

std::string WithStatus(const std::string& Line, const std::string& Status) {
  std::string line = Line;
  if (line.size() < LogMessagePos) return line;
  std::string s = ShortStr(Status, 7);
  line.replace(LogStatusPos + 1, 7, std::string(7, ' '));
  PutField(line, LogStatusPos, s);
  return line;
}

std::string DotControlChars(const std::string& Text) {
  std::string s = Text;
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 32) c = '.';
  return s;
}

std::string LogAddressOf(const std::string& AuthUser, int32_t ClientAddress) {
  if (AuthUser.empty()) return IPv4ToStr(ClientAddress);
  std::string a = ShortStr(AuthUser, 15);
  if (a.size() == 15) a[14] = '.';
  return a;
}

// The credentials after the scheme word never reach the header pane.
std::string MaskAuthorization(const std::string& Header) {
  std::string out;
  size_t pos = 0;
  while (pos < Header.size()) {
    size_t end = Header.find('\n', pos);
    size_t next = end == std::string::npos ? Header.size() : end + 1;
    std::string line = Header.substr(pos, next - pos);
    std::string eol;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
      eol.insert(eol.begin(), line.back());
      line.pop_back();
    }
    size_t colon = line.find(':');
    if (colon != std::string::npos && colon == 13 && _strnicmp(line.c_str(), "Authorization", 13) == 0) {
      size_t b = line.find_first_not_of(' ', colon + 1);
      size_t e = b == std::string::npos ? std::string::npos : line.find(' ', b);
      std::string scheme = b == std::string::npos ? std::string() : line.substr(b, e == std::string::npos ? std::string::npos : e - b);
      line = line.substr(0, colon + 1) + " " + scheme + " ********";
    }
    out += line + eol;
    pos = next;
  }
  return out;
}

int32_t ProgressThreshold(uint8_t GlobalLimit) {
  if (GlobalLimit == 1) return 6 * 1024;
  if (GlobalLimit == 2) return 20 * 1024;
  return 60 * 1024;
}

TLogStatus DecideLogStatus(uint8_t Status, uint8_t Method, int32_t ResponseLength, const std::string& ContentType,
                           uint8_t GlobalLimit, bool HaveRecord, bool LogSmallImagesFlag) {
  switch (Status) {
    case StatusUnset: case Status200: case Status206:
      if (ResponseLength > ProgressThreshold(GlobalLimit)) {
        if (Method > MethodHead && HaveRecord) return {true, true, "0 %", 'B'};
        if (!LogSmallImagesFlag && !ContentType.empty() && ContentType[0] == 'i') return {false, false, "", '0'};
      }
      return {true, false, "", '0'};
    case Status400: return {true, false, "bad", 'R'};
    case Status401: return {true, false, "Auth", 'G'};
    case Status403: return {true, false, "fbdd", 'R'};
    case Status404: return {true, false, "not", 'R'};
    default: return {true, false, "", '0'};
  }
}

//--- Records and lines

LogHeadRec* AllocLogLine() {
  for (LogHeadRec& r : LogHeadTable) {
    if (r.InUse) continue;
    r.RequestHeader.clear();
    r.ResponseHeader.clear();
    r.Id = ++LogLineCounter;
    r.SpeedLimit = SpeedLimit;
    r.Sending = r.Keep = r.AbortRequested = false;
    r.LastPercent = 0;
    r.Size = 0;
    return &r;
  }
  return nullptr;
}

void AddLogLine(const std::string& LineTime, const std::string& Address, const std::string& Message,
                const std::string& RequestHeader, const std::string& ResponseHeader, char LineClass,
                THttpServerThread* Conn) {
  LogHeadRec* rec = AllocLogLine();
  TLogStatus d{true, false, "", '0'};
  if (Conn)
    d = DecideLogStatus(Conn->Status, Conn->Method, Conn->ResponseLength, Conn->ContentType, SpeedLimit,
                        rec != nullptr, LogSmallImages);
  if (!d.MakeLine) return;
  if (d.Bind) {
    rec->Sending = true;
    Conn->LogEntry = rec;
    Conn->OnProgress = UpdateTransferProgress;
    BoundIds[Conn] = rec->Id;
  }
  std::string line = MakeLogLine(LineTime, LineClass, Address, d.Colour, d.Status, Message);
  if (rec) {
    rec->InUse = true;
    rec->RequestHeader = RequestHeader;
    rec->ResponseHeader = ResponseHeader;
  }
  PendingChanges.push_back({true, line, rec, rec ? rec->Id : 0, std::string()});
  if (OnGuiThread()) ApplyLogChanges();
  else WakeGui();
}

namespace {
// One line of the list as it will be once the taken changes are applied.
struct TPlannedLine {
  int From;           // its index in LogBox now, or -1 for a new line
  std::string Line;   // for a new or rewritten line
  LogHeadRec* Rec;
  bool Rewritten;
};

// Plays the changes on a copy of the list: trimming, which frees the records
// of the lines it removes, the appends and the status rewrites, in the order
// the changes were made. The caller holds HttpLock; LogBox is not touched.
std::vector<TPlannedLine> PlanLogChanges(const std::deque<TLogChange>& Changes, int ItemHeight, int ClientHeight,
                                         int Selected) {
  const TListBox& lb = Form1->LogBox;
  std::vector<TPlannedLine> plan;
  plan.reserve(static_cast<size_t>(lb.Count()) + Changes.size());
  for (int i = 0; i < lb.Count(); ++i) plan.push_back({i, std::string(), static_cast<LogHeadRec*>(lb.Object(i)), false});
  // Trimming never removes the selected line or a line above it, so the
  // selection keeps its index while the plan is played.
  int first = !LogTrimFromTop && Selected >= 0 ? Selected + 1 : 0;
  for (const TLogChange& c : Changes) {
    if (c.Append) {
      int need = ItemHeight * (static_cast<int>(plan.size()) + 1);
      size_t keep = static_cast<size_t>(std::min<int>(first, static_cast<int>(plan.size())));
      for (size_t i = keep; i < plan.size(); ++i) {
        LogHeadRec* r = plan[i].Rec;
        if (need > ClientHeight && !(r && r->InUse && (r->Sending || r->Keep))) {
          if (r) r->InUse = false;
          need -= ItemHeight;
          continue;
        }
        if (keep != i) plan[keep] = std::move(plan[i]);
        ++keep;
      }
      plan.resize(keep);
      plan.push_back({-1, c.Line, c.Rec, false});
      continue;
    }
    if (!c.Rec->InUse || c.Rec->Id != c.Id) continue;  // the line has gone
    for (TPlannedLine& p : plan) {
      if (p.Rec != c.Rec) continue;
      if (p.From >= 0 && !p.Rewritten) p.Line = lb.String(p.From);
      p.Line = WithStatus(p.Line, c.Status);
      p.Rewritten = p.From >= 0;
      break;
    }
  }
  return plan;
}

// Handed-over changes are applied at most once in a period, so a stream of
// requests costs the window one update per period, not one per line. Under
// Wine every update costs window system work, the redraw of the list and of
// its scroll bars; while the changes come as a stream (the last update
// carried many), the period is longer, and more of the stream's lines are
// trimmed in the plan before they reach the list box.
const DWORD LogApplyPeriod = 100;        // ms
const DWORD LogStreamApplyPeriod = 250;  // ms
const size_t LogStreamChanges = 4;       // changes in one update that make a stream
size_t LastLogApplyChanges = 0;
const UINT_PTR LogApplyTimer = 0x4C47;
DWORD LastLogApply = 0;
bool LogApplyTimerSet = false;
}  // namespace

void LogChangesArrived() {
  if (!Form1) return;
  DWORD since = GetTickCount() - LastLogApply;
  DWORD period = LastLogApplyChanges > LogStreamChanges ? LogStreamApplyPeriod : LogApplyPeriod;
  if (since >= period) {
    ApplyLogChanges();
  } else if (!LogApplyTimerSet) {
    LogApplyTimerSet = SetTimer(Form1->Handle, LogApplyTimer, period - since, nullptr) != 0;
    if (!LogApplyTimerSet) ApplyLogChanges();
  }
}

bool LogApplyTimerFired(UINT_PTR Id) {
  if (Id != LogApplyTimer) return false;
  if (Form1) KillTimer(Form1->Handle, LogApplyTimer);
  LogApplyTimerSet = false;
  ApplyLogChanges();
  return true;
}

// The changes and the record decisions are taken under HttpLock; the list box
// is then changed outside it, since under Wine every list operation is window
// system work, which connection threads waiting for the lock must not wait for.
// Only this thread changes LogBox, so the plan stays valid meanwhile.
void ApplyLogChanges() {
  if (!Form1) return;
  TListBox& lb = Form1->LogBox;
  int ih = lb.ItemHeight(), client = lb.ClientHeight();
  int selected = LogTrimFromTop ? -1 : lb.ItemIndex();
  std::vector<TPlannedLine> plan;
  {
    HttpLockHold hold;
    ChangesPosted = false;
    if (PendingChanges.empty()) return;
    LastLogApply = GetTickCount();
    std::deque<TLogChange> changes;
    changes.swap(PendingChanges);
    LastLogApplyChanges = changes.size();
    plan = PlanLogChanges(changes, ih, client, selected);
  }
  // The lines that stay, in order; every other line of the list goes.
  std::vector<bool> stays(static_cast<size_t>(lb.Count()), false);
  for (const TPlannedLine& p : plan)
    if (p.From >= 0) stays[static_cast<size_t>(p.From)] = true;
  // One repaint and one scroll bar update for the whole batch.
  SendMessageA(lb.Handle, WM_SETREDRAW, FALSE, 0);
  for (int i = lb.Count() - 1; i >= 0; --i)
    if (!stays[static_cast<size_t>(i)]) lb.Delete(i);
  for (const TPlannedLine& p : plan)
    if (p.From < 0) lb.Add(p.Line, p.Rec);
  if (lb.Count() * ih > client) lb.SetTopIndex(lb.Count() - 1);
  SendMessageA(lb.Handle, WM_SETREDRAW, TRUE, 0);
  InvalidateRect(lb.Handle, nullptr, FALSE);
  for (size_t i = 0; i < plan.size(); ++i)
    if (plan[i].Rewritten) lb.SetString(static_cast<int>(i), plan[i].Line);
}

void DropLogChanges() {
  PendingChanges.clear();
  ChangesPosted = false;
  LogApplyTimerSet = false;
  LastLogApplyChanges = 0;
}

//--- The hooks of the connections

void LogRequest(THttpServerThread* Conn) {
  int32_t service = StatusServiceIP;
  if (service != 0 && static_cast<uint32_t>(service) == Conn->PeerAddress) return;
  SYSTEMTIME now;
  GetLocalTime(&now);
  Conn->SpeedLimit = SpeedLimit;
  std::string message = Conn->LocalPath;
  if (message.empty()) message = DotControlChars(ShortStr(Conn->URI, 255));
  std::string address = LogAddressOf(Conn->AuthUser, ClientAddress(Conn));
  std::string time = DateTimeText(now).substr(5, 14);
  AddLogLine(time, address, message, MaskAuthorization(Conn->Header), Conn->ResponseHeader, 'W', Conn);
}

void UpdateTransferProgress(THttpServerThread* Conn) {
  auto* rec = static_cast<LogHeadRec*>(Conn->LogEntry);
  if (!rec) return;
  auto bound = BoundIds.find(Conn);
  bool current = bound != BoundIds.end() && bound->second == rec->Id;
  if (Conn->Progress > 100 && bound != BoundIds.end()) BoundIds.erase(bound);  // the final call
  if (Conn->Progress == 0) return;
  if (!rec->InUse || !current) return;
  Conn->SpeedLimit = rec->SpeedLimit;
  std::string status;
  if (rec->AbortRequested) {
    Conn->Abort = true;
    rec->Sending = false;
    status = "halt";
  } else {
    if (Conn->Progress == rec->LastPercent) return;
    rec->LastPercent = Conn->Progress;
    if (Conn->Progress >= 100) rec->Sending = false;
    else status = std::to_string(Conn->Progress) + " %";
  }
  PendingChanges.push_back({false, std::string(), rec, rec->Id, status});
  WakeGui();
}

void LogMessage(const std::string& Text, char LineClass) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  HttpLockHold hold;
  AddLogLine(DateTimeText(now).substr(5, 14), std::string(), ShortStr(Text, 255), std::string(), std::string(),
             LineClass, nullptr);
}

void TidyLog() {
  ApplyLogChanges();
  TForm1& f = *Form1;
  f.LogBox.SetItemIndex(-1);
  LogTrimFromTop = true;
  if (f.HeadMemo.Visible()) f.HeadMemo.Clear();
  for (int i = f.LogBox.Count() - 1; i >= 0; --i) {
    auto* r = static_cast<LogHeadRec*>(f.LogBox.Object(i));
    if (r && r->InUse && r->Sending) continue;
    if (r) r->InUse = false;
    f.LogBox.Delete(i);
  }
}

void ShowLineHeaders() {
  TForm1& f = *Form1;
  int i = f.LogBox.ItemIndex();
  if (i < 0 || i >= f.LogBox.Count() || !f.HeadMemo.Visible()) return;
  auto* r = static_cast<LogHeadRec*>(f.LogBox.Object(i));
  if (!r || r->RequestHeader.empty()) f.HeadMemo.Clear();
  else f.HeadMemo.SetText(r->RequestHeader + "\r\n\r\n\r\n" + r->ResponseHeader);
}

void HideHeaderView() {
  TForm1& f = *Form1;
  f.HeaderView1.SetChecked(false);
  f.Splitter1.Hide();
  f.HeadMemo.Hide();
  f.HeadMemo.Clear();
  AddOption(CfgGUI, "HeaderViewOff");
}

void UpdateLimitMenu() {
  Form1->Limit0.SetChecked(SpeedLimit == 0);
  Form1->Limit1kb.SetChecked(SpeedLimit == 1);
  Form1->Limit4kb.SetChecked(SpeedLimit == 2);
}

void SetLogMiniImages(bool Checked) {
  Form1->logMiniImages1.SetChecked(Checked);
  LogSmallImages = Checked;
}

//--- Drawing

void TForm1::LogBoxDrawItem(TObject* Control, int Index, RECT Rect, unsigned State) {
  std::string line = ShortStr(LogBox.String(Index), 255);
  char cls = line.size() > LogClassPos ? line[LogClassPos] : ' ';
  char colour = line.size() > LogColourPos ? line[LogColourPos] : ' ';
  TColor bg = cls == 'G' ? RGB(224, 255, 224) : cls == 'R' ? RGB(255, 224, 224) : cls == 'Y' ? RGB(255, 255, 208) : RGB(255, 255, 255);
  TColor text = RGB(0, 0, 0);
  bool selected = State & odSelected;
  if (selected) {
    bg = RGB(0, 0, 128);
    text = RGB(255, 255, 255);
  }
  TCanvas& c = LogBox.Canvas;
  c.BrushColor = bg;
  c.FillRect(Rect);
  Rect.left += 2;
  Rect.top += 2;
  c.FontColor = text;
  c.DrawText(LogField(line, LogTimePos), Rect, DT_SINGLELINE | DT_NOPREFIX);
  Rect.left += TimeColumnWidth;
  c.DrawText(LogField(line, LogAddressPos), Rect, DT_SINGLELINE | DT_NOPREFIX);
  Rect.left += AddressColumnWidth;
  if (!selected) {
    switch (colour) {
      case '0': c.FontColor = RGB(0, 0, 0); break;
      case 'B': c.FontColor = RGB(0, 0, 255); break;
      case 'G': c.FontColor = RGB(128, 128, 128); break;
      case 'R': c.FontColor = RGB(160, 0, 0); break;
      default: break;
    }
  }
  c.DrawText(LogField(line, LogStatusPos), Rect, DT_SINGLELINE | DT_NOPREFIX);
  Rect.left += StatusColumnWidth;
  c.FontColor = text;
  c.DrawText(LogField(line, LogMessagePos), Rect, DT_SINGLELINE | DT_NOPREFIX);
}

//--- Selection, popup menu and header pane

void TForm1::LogBoxClick(TObject* Sender) {
  {
    HttpLockHold hold;
    ShowLineHeaders();
  }
  LogTrimFromTop = true;
}

void TForm1::LogBoxMouseDown(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y) {
  if (Button != mbRight) return;
  LogTrimFromTop = false;
  HttpLockHold hold;
  int i = LogBox.ItemAtPos({X, Y}, true);
  if (i < 0) {
    LogBox.SetItemIndex(-1);
    if (HeadMemo.Visible()) HeadMemo.Clear();
    LogTrimFromTop = true;
  } else {
    LogBox.SetItemIndex(i);
    ShowLineHeaders();
  }
}

void TForm1::LogPopupPopup(TObject* Sender) {
  HttpLockHold hold;
  LogTrimFromTop = false;
  PopupLine = nullptr;
  int i = LogBox.ItemIndex();
  bool selected = i >= 0 && i < LogBox.Count();
  if (selected) PopupLine = static_cast<LogHeadRec*>(LogBox.Object(i));
  bool inUse = PopupLine && PopupLine->InUse;
  bool sending = inUse && PopupLine->Sending;
  if (inUse && PopupLine->Size > 0) {
    int kb = PopupLine->Size / 1024 + (PopupLine->Size % 1024 >= 512 ? 1 : 0);
    popInfoSize.SetCaption(std::to_string(kb) + " kb");
    popInfoSize.SetEnabled(true);
  } else {
    popInfoSize.SetCaption("keine Informationen");
    popInfoSize.SetEnabled(false);
  }
  popLineCopy.SetEnabled(selected);
  popStayWith.SetEnabled(inUse);
  popStayWith.SetChecked(inUse && PopupLine->Keep);
  popLimit0.SetEnabled(sending);
  popLimit0.SetChecked(sending && PopupLine->SpeedLimit == 0);
  popLimit1kb.SetEnabled(sending);
  popLimit1kb.SetChecked(sending && PopupLine->SpeedLimit == 1);
  popLimit4kb.SetEnabled(sending);
  popLimit4kb.SetChecked(sending && PopupLine->SpeedLimit == 2);
  popAbort.SetEnabled(sending && !PopupLine->AbortRequested);
}

void TForm1::popLineCopyClick(TObject* Sender) {
  if (!PopupLine) return;
  std::string line;
  {
    HttpLockHold hold;
    int i = LogBox.IndexOfObject(PopupLine);
    if (i < 0) return;
    line = LogBox.String(i);
  }
  if (line.size() <= 51) return;
  std::string text = TrimSpaces(LogField(line, LogTimePos) + "  " + LogField(line, LogAddressPos) + "  " +
                                LogField(line, LogMessagePos));
  if (!text.empty()) Clipboard().SetAsText(text);
}

void TForm1::popStayWithClick(TObject* Sender) {
  if (!PopupLine) return;
  HttpLockHold hold;
  PopupLine->Keep = !PopupLine->Keep;
  char cls = PopupLine->Keep ? 'Y' : 'W';
  int i = LogBox.IndexOfObject(PopupLine);
  if (i < 0) return;
  std::string line = LogBox.String(i);
  if (line.size() > 22 && line[LogClassPos] != cls) {
    line[LogClassPos] = cls;
    LogBox.SetString(i, line);
  }
}

void TForm1::popAbortClick(TObject* Sender) {
  if (!PopupLine) return;
  HttpLockHold hold;
  PopupLine->AbortRequested = true;
}

static void SetPopupLimit(uint8_t Limit) {
  if (!PopupLine) return;
  HttpLockHold hold;
  PopupLine->SpeedLimit = Limit;
}

void TForm1::popLimit0Click(TObject* Sender) { SetPopupLimit(0); }
void TForm1::popLimit1kbClick(TObject* Sender) { SetPopupLimit(1); }
void TForm1::popLimit4kbClick(TObject* Sender) { SetPopupLimit(2); }

void TForm1::Limit0Click(TObject* Sender) { SpeedLimit = 0; UpdateLimitMenu(); }
void TForm1::Limit1kbClick(TObject* Sender) { SpeedLimit = 1; UpdateLimitMenu(); }
void TForm1::Limit4kbClick(TObject* Sender) { SpeedLimit = 2; UpdateLimitMenu(); }

void TForm1::TidyLogScreen1Click(TObject* Sender) {
  HttpLockHold hold;
  TidyLog();
}

void TForm1::logMiniImages1Click(TObject* Sender) {
  if (logMiniImages1.Checked()) {
    SetLogMiniImages(false);
    AddOption(CfgGUI, "DoNotLogSmallImages");
  } else {
    SetLogMiniImages(true);
    RemoveOption(CfgGUI, "DoNotLogSmallImages");
  }
}

void TForm1::HeaderView1Click(TObject* Sender) {
  if (HeaderView1.Checked()) {
    HideHeaderView();
    return;
  }
  HeaderView1.SetChecked(true);
  HeadMemo.Show();
  Application.ProcessMessages();
  Splitter1.Show();
  RemoveOption(CfgGUI, "HeaderViewOff");
}

/*
 * Repairs Paradox tables from a window: it lists the *.db files of DataDir and takes the selected
 * one, or each in turn, through verify, describe and rebuild. The constructor ties the form data
 * to fields and handlers, and FormCreate then settles DataDir, fills the list and creates BDEUtil,
 * which a repair needs. The repair buttons call RepairTable, which restarts the utility session
 * and keeps the progress callback registered around VerifyDescribeRebuild. The result travels back
 * through lastOutcome_, which the next repair resets, so callers read it at once. The functions in
 * texts turn the library's summary and the collected results into the words shown.
 */
#include "RepairPx/RepairPx.h"

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/coding.h"
#include "rtl/findfile.h"
#include "rtl/heap.h"
#include "rtl/path.h"
#include "tools/IncreaseCodes.h"
#include "tutil/descriptor_blocks.h"
#include "tutil/tutil.h"

TfmRepairPx* fmRepairPx = nullptr;
// Users of this append rtl::PathDelim themselves, so a folder taken from StartupPath is stored
// without its trailing separators.
std::string DataDir;
// Set by main before the form is created, since FormCreate reads it to choose the folder and the
// selection.
std::string StartupPath;

namespace {
// The data-access layer's components, as the form data names them.
void RegisterDataAccessClasses() {
  vcl::RegisterComponentClass("TSession", [](rtl::TComponent* owner, const vcl::ComponentData& d) {
    auto* s = new db::TSession(owner);
    auto it = d.settings.find("SessionName");
    s->SessionName = it == d.settings.end() ? "" : it->second;
    auto a = d.settings.find("Active");
    // Only the exact text "True" counts, and a missing setting means false. The flag is merely
    // noted here; FormCreate opens the session with SetActive.
    s->streamedActive = a != d.settings.end() && a->second == "True";
    return static_cast<rtl::TComponent*>(s);
  });
  vcl::RegisterComponentClass("TDatabase", [](rtl::TComponent* owner, const vcl::ComponentData& d) {
    auto* db = new db::TDatabase(owner);
    if (auto it = d.settings.find("DatabaseName"); it != d.settings.end())
      db->DatabaseName = it->second;
    if (auto it = d.settings.find("SessionName"); it != d.settings.end())
      db->SessionName = it->second;
    return static_cast<rtl::TComponent*>(db);
  });
}

// Restores the default cursor when it goes out of scope.
struct CursorGuard {
  // Runs on an exception too, so a failed repair does not leave the hourglass behind. It sets
  // crDefault rather than the cursor that was there before.
  ~CursorGuard() { vcl::Screen->SetCursor(vcl::crDefault); }
};
}  // namespace

// The component classes must be registered before ReadFormData runs, because the form data refers
// to them by name. The two tables pair the names used in the form data with this object's fields
// and methods, so a renamed component or handler has to change in both places.
TfmRepairPx::TfmRepairPx(rtl::TComponent* owner) : vcl::TForm(owner) {
  repair::ProgressTarget = this;
  RegisterDataAccessClasses();
  // Lets fields of different component types share one table by viewing each as a TComponent
  // pointer. The cast adjusts no address, so a component's TComponent part has to lie at the start
  // of the object.
  auto field = [](auto*& member) { return reinterpret_cast<rtl::TComponent**>(&member); };
  const FieldTable fields{
      {"Image1", field(Image1)},           {"ExitBtn", field(ExitBtn)},
      {"Panel1", field(Panel1)},           {"GroupBox1", field(GroupBox1)},
      {"ByDirectBtn", field(ByDirectBtn)}, {"RebuildBtn", field(RebuildBtn)},
      {"DbList", field(DbList)},           {"Button1", field(Button1)},
      {"Button2", field(Button2)},         {"GroupBox3", field(GroupBox3)},
      {"Label24", field(Label24)},         {"Label25", field(Label25)},
      {"Label26", field(Label26)},         {"Label27", field(Label27)},
      {"Label28", field(Label28)},         {"MessageLB", field(MessageLB)},
      {"PBHeader", field(PBHeader)},       {"PBIndexes", field(PBIndexes)},
      {"PBData", field(PBData)},           {"PBRebuild", field(PBRebuild)},
      {"OpenDialog1", field(OpenDialog1)}, {"Session1", field(Session1)},
      {"Database1", field(Database1)},
  };
  // Each handler captures this, so none may be called once the form is gone.
  auto bind = [this](void (TfmRepairPx::*m)(rtl::TComponent*)) {
    return [this, m](rtl::TComponent* sender) { (this->*m)(sender); };
  };
  const HandlerTable handlers{
      {"FormCreate", bind(&TfmRepairPx::FormCreate)},
      {"FormDestroy", bind(&TfmRepairPx::FormDestroy)},
      {"ExitBtnClick", bind(&TfmRepairPx::ExitBtnClick)},
      {"ByDirectBtnClick", bind(&TfmRepairPx::ByDirectBtnClick)},
      {"RebuildBtnClick", bind(&TfmRepairPx::RebuildBtnClick)},
      {"Button1Click", bind(&TfmRepairPx::Button1Click)},
      {"Button2Click", bind(&TfmRepairPx::Button2Click)},
  };
  ReadFormData(RepairPxFormData(), fields, handlers);
}

TfmRepairPx::~TfmRepairPx() {
  delete BDEUtil;  // only when FormDestroy did not run
  BDEUtil = nullptr;
  // Cleared only while it still points here, so that another form that has since become the target
  // keeps its place.
  if (repair::ProgressTarget == this) repair::ProgressTarget = nullptr;
}

// DataDir starts as the default folder and is replaced only when StartupPath names an existing
// folder or file. A path of neither kind keeps the default, and the user is told so after the list
// is filled.
void TfmRepairPx::FormCreate(rtl::TComponent*) {
  DataDir = rtl::StartupDataDir(rtl::ModuleFileName());
  std::string selected;
  bool missing = false;
  if (!StartupPath.empty()) {
    const rtl::PathKind kind = rtl::KindOf(StartupPath);
    if (kind == rtl::PathKind::kFolder) {
      DataDir = StartupPath;
      // The size check keeps a lone root: "/data/px//" becomes "/data/px", while "/" stays as it
      // is.
      while (DataDir.size() > 1 &&
             rtl::kPlatformSeparators.dirSeparators.find(DataDir.back()) != std::string_view::npos)
        DataDir.pop_back();
    } else if (kind == rtl::PathKind::kFile) {
      DataDir = rtl::FolderOf(StartupPath);
      selected = rtl::ExtractFileName(StartupPath);
    } else {
      missing = true;  // said below: the folder beside the program is listed instead
    }
  }
  Session1->SetActive(true);
  FillTableList();
  // The name must equal a list entry exactly. A file that the *.db search did not return leaves
  // nothing selected, and an empty name skips the loop.
  for (int i = 0; !selected.empty() && i < DbList->Items().Count(); ++i)
    if (DbList->Items()[i] == selected) DbList->SetItemIndex(i);
  if (missing)
    vcl::Application->MessageBox(
        std::string(texts::kStartupMissing) + StartupPath + "\n" + texts::kListedInstead + DataDir,
        texts::kErrorCaption, vcl::MB_ICONERROR);
  // Made last: if this throws, the list is already filled and BDEUtil stays null, which
  // RefuseWithoutSession checks before any repair.
  BDEUtil = new repair::TBDEUtil();
}

// The member is null before EndSession runs, so a second call returns at the first check and the
// destructor has nothing left to delete, even when EndSession throws.
void TfmRepairPx::FormDestroy(rtl::TComponent*) {
  if (!BDEUtil) return;
  std::unique_ptr<repair::TBDEUtil> util(std::exchange(BDEUtil, nullptr));
  util->EndSession();  // a failure raises after the object is freed
}

void TfmRepairPx::ExitBtnClick(rtl::TComponent*) { Close(); }

void TfmRepairPx::ClearProgress() {
  MessageLB->SetCaption("");
  PBHeader->SetPosition(0);
  PBIndexes->SetPosition(0);
  PBData->SetPosition(0);
  PBRebuild->SetPosition(0);
}

// Only appends: the caller clears the list first if it wants a fresh one. When the search finds
// nothing or fails, the list is left as it was.
void ListFiles(const std::string& pattern, rtl::TStrings& list) {
  rtl::SearchRec rec;
  if (rtl::FindFirst(pattern, 47, rec) == 0) {
    // Constructed only after FindFirst has succeeded, so only an opened search is closed, and it
    // is closed even if Add throws.
    struct Closer {
      rtl::SearchRec& r;
      ~Closer() { rtl::FindClose(r); }
    } closer{rec};
    // FindFirst has already put the first match in rec, so it is added before FindNext is asked
    // for another.
    do {
      list.Add(rec.Name);
    } while (rtl::FindNext(rec) == 0);
  }
}

// Has to be called after each change of DataDir, since the repair commands join DataDir with a
// name from this list.
void TfmRepairPx::FillTableList() {
  DbList->Items().Clear();
  const std::string pattern = DataDir + rtl::PathDelim + "*.db";
  ListFiles(pattern, DbList->Items());
  // Which folder the list shows, and why it is empty when it is.
  std::string hint = DataDir;
  if (DbList->Items().Count() == 0)
    hint += std::string("\n") +
            (rtl::KindOf(DataDir) == rtl::PathKind::kFolder ? texts::kNoTables : texts::kNoFolder);
  DbList->SetHint(hint);
}

// Only the folder of the chosen file is used; the file itself is not selected in the list.
// Cancelling the dialog changes nothing.
void TfmRepairPx::ByDirectBtnClick(rtl::TComponent*) {
  if (!OpenDialog1->Execute()) return;
  ClearProgress();
  DataDir = rtl::FolderOf(OpenDialog1->FileName);
  FillTableList();
}

// Called before RepairTable, which uses BDEUtil without checking it.
bool TfmRepairPx::RefuseWithoutSession() {
  if (BDEUtil) return false;
  vcl::Application->MessageBox(texts::kNoSession, texts::kErrorCaption, vcl::MB_ICONERROR);
  return true;
}

void TfmRepairPx::ShowOutcome(const std::string& line, const std::string& full) {
  MessageLB->SetCaption(line);
  MessageLB->SetHint(full.empty() ? line : full);
}

// Needs a non-null BDEUtil. Failures that VerifyDescribeRebuild records come back in lastOutcome_,
// while exceptions pass on to the caller with the table's name in their message.
void TfmRepairPx::RepairTable(const std::string& path) {
  vcl::Screen->SetCursor(vcl::crHourGlass);
  CursorGuard cursor;
  ClearProgress();
  MessageLB->SetHint("");
  // Reset before anything can throw, so an exception leaves kNone here and not the previous
  // table's result.
  lastOutcome_ = TableOutcome{};
  lastOutcome_.table = rtl::ExtractFileName(path);
  try {
    // Every repair gets a new session: the old handle is closed, TUInit writes the new one in its
    // place, and only then is the callback registered.
    db::Check(tutil::TUExit(BDEUtil->SessionHandle));
    db::Check(tutil::TUInit(&BDEUtil->SessionHandle));
    BDEUtil->RegisterCallBack();
    // The inner try starts once the callback is registered, so unregistering happens on both ways
    // out but not when the session calls above fail.
    try {
      VerifyDescribeRebuild(path);
    } catch (...) {
      BDEUtil->UnRegisterCallBack();  // an exception here takes the place of the pending one
      throw;
    }
    BDEUtil->UnRegisterCallBack();
  } catch (rtl::Exception& e) {
    // The error box names the table whose repair it ended.
    if (e.Message.find(path) == std::string::npos)
      e.Message = texts::Named(lastOutcome_.table, e.Message);
    throw;
  }
}

// Every return leaves a kind other than kNone in lastOutcome_. The steps depend on each other: the
// counts size the descriptor blocks, and the filled descriptor tells the rebuild which structure
// to write.
void TfmRepairPx::VerifyDescribeRebuild(const std::string& path) {
  using namespace tutil;
  using Kind = TableOutcome::Kind;
  // Finding damage does not stop the repair; the status is consulted only if the counts cannot be
  // read, to tell an unreadable structure from another failure.
  uint32_t status = 0;
  db::Check(TUVerifyTable(BDEUtil->SessionHandle, path.c_str(), "PARADOX", "VERIFY.DB", nullptr, 0,
                          &status));
  uint16_t counts[7] = {};
  if (const Result r =
          TUGetCRTblDescCount(BDEUtil->SessionHandle, path.c_str(), &counts[0], &counts[1],
                              &counts[2], &counts[3], &counts[4], &counts[5], &counts[6]);
      r != 0) {
    // A table the library examined but whose structure it could not read says so; the counts of
    // one it could read fail only for a reason the verification already reported.
    if (status == kVerifiedUnreadable) {
      lastOutcome_.kind = Kind::kUnreadable;
      lastOutcome_.text = texts::kDamaged;
      vcl::Application->MessageBox(texts::Named(lastOutcome_.table, texts::kDamaged),
                                   texts::kErrorCaption, vcl::MB_ICONERROR);
    } else {
      lastOutcome_.kind = Kind::kFailed;
      lastOutcome_.text = texts::kFailedBecause + db::EngineMessage(r);
    }
    return;
  }
  // Its blocks are released when the rebuild is done with them.
  DescriptorBlocks desc(path, counts);
  if (TUFillCRTblDesc(BDEUtil->SessionHandle, desc.bytes(), path.c_str(), nullptr) != 0) {
    lastOutcome_.kind = Kind::kUnreadable;
    lastOutcome_.text = texts::kDamaged;
    vcl::Application->MessageBox(texts::Named(lastOutcome_.table, texts::kDamaged),
                                 texts::kErrorCaption, vcl::MB_ICONERROR);
    return;
  }
  const Result r = TURebuildTable(BDEUtil->SessionHandle, path.c_str(), "PARADOX", "Backup.Db",
                                  "KEYVIOL.DB", "PROBLEM.DB", desc.bytes());
  if (r != 0) {
    // Why, in the engine's words: the member another program holds, a full disk, ...
    lastOutcome_.kind = Kind::kFailed;
    lastOutcome_.text = texts::kFailedBecause + db::EngineMessage(r);
    ShowOutcome(lastOutcome_.text);
    return;
  }
  // A rebuild that went through says what it did: success only where nothing was lost.
  uint8_t summary[kRebuildSummarySize] = {};
  if (TUGetRebuildSummary(BDEUtil->SessionHandle, path.c_str(), summary) != 0) {
    lastOutcome_.kind = Kind::kWhole;
    lastOutcome_.text = texts::kSuccess;
    ShowOutcome(texts::kSuccess);
    return;
  }
  lastOutcome_.text = texts::Outcome(summary, rtl::ExtractFilePath(path));
  // The kind is derived by comparing the text, so Outcome must return exactly kSuccess for a table
  // without losses and never for any other.
  lastOutcome_.kind = lastOutcome_.text == texts::kSuccess ? Kind::kWhole : Kind::kLosses;
  ShowOutcome(lastOutcome_.text);
}

namespace texts {
std::string Named(const std::string& table, const std::string& text) { return table + ": " + text; }

// Each table may stand in at most one of the two lists, and every listed table must be counted in
// `tables`; otherwise the unsigned subtraction below gives a wrong or wrapped number. With 5
// tables, 1 loss and 1 failure the line reports 3 of 5 as successes.
AllOutcome OutcomeOfAll(size_t tables,
                        const std::vector<std::pair<std::string, std::string>>& losses,
                        const std::vector<std::pair<std::string, std::string>>& failures) {
  AllOutcome out;
  out.whole = losses.empty() && failures.empty();
  if (out.whole) {
    out.line = kSuccess;
    out.full = "전체 " + std::to_string(tables) + "개 자료복구 성공.";
    return out;
  }
  auto names = [](const std::vector<std::pair<std::string, std::string>>& list) {
    std::string s;
    for (const auto& [table, text] : list) s += (s.empty() ? "" : ", ") + table;
    return s;
  };
  out.line = "전체 자료복구: " + std::to_string(tables) + "개 중 " +
             std::to_string(tables - losses.size() - failures.size()) + "개 성공";
  if (!losses.empty()) out.line += ", 손실 있음: " + names(losses);
  if (!failures.empty()) out.line += ", 복구 못함: " + names(failures);
  out.full = out.line;
  // Iterates over pointers to avoid copying the lists; tables with losses come first, then the
  // failures.
  for (const auto& list : {&losses, &failures})
    for (const auto& [table, text] : *list) out.full += "\n" + Named(table, text);
  return out;
}

// Reads fixed offsets in the summary, so `s` must point to a whole buffer of kRebuildSummarySize
// bytes. Numbers are decoded as little-endian whatever the host's byte order.
std::string Outcome(const uint8_t* s, const std::string& tableFolder) {
  using namespace tutil::summary;
  namespace lost = tutil::losses;
  // What was lost the repair decided (kLosses); the words for it are the window's.
  const uint8_t losses = s[kLosses];
  if (!(losses & lost::kLost)) return kSuccess;
  const uint32_t counted = engine::GetLE32(s + kCounted),
                 recovered = engine::GetLE32(s + kRecovered), held = engine::GetLE32(s + kHeld);
  // Records set aside are reported as one number: 3 key violations and 2 problem records give 5.
  const uint32_t aside = engine::GetLE32(s + kKeyViolations) + engine::GetLE32(s + kProblems);
  const uint32_t blobs = engine::GetLE32(s + kLostBlobs);
  const uint16_t indexes = engine::GetLE16(s + kDroppedIndexes);
  const uint16_t suspect = engine::GetLE16(s + kSuspect);
  const bool wrongCount = (losses & lost::kWrongCount) != 0;
  // Of the records the table should have given back: what its header counted, or what the file
  // held where the header's count was wrong.
  const uint32_t expected = wrongCount ? held : counted;
  std::vector<std::string> parts;
  // With 100 expected and 97 recovered both numbers are shown; with 100 recovered only that one
  // is. If the header counted 120 but the file held 100, expected is 100, so 100 recovered is no
  // shortfall and the wrong count becomes a part of its own.
  parts.push_back(recovered < expected
                      ? std::to_string(expected) + "건 중 " + std::to_string(recovered) + "건 복구"
                      : std::to_string(recovered) + "건 복구");
  if (wrongCount)
    parts.push_back("헤더의 레코드 수 틀림(헤더 " + std::to_string(counted) + "건, 파일 " +
                    std::to_string(held) + "건)");
  if (aside) parts.push_back(std::to_string(aside) + "건 별도 보관");
  if (blobs) parts.push_back("메모·그림 " + std::to_string(blobs) + "건 손실");
  if (indexes) parts.push_back("인덱스 " + std::to_string(indexes) + "개 재생성 못함");
  if (suspect) parts.push_back("의심 레코드 " + std::to_string(suspect) + "건");
  if (losses & lost::kStructure)
    parts.push_back(s[kUncertain]
                        ? "구조 추정(필드 " + std::to_string(s[kUncertain]) + "개 확인 필요)"
                        : std::string("구조 추정"));
  // Lost records, blobs or indexes make the heading speak of losses; a wrong count or a guessed
  // structure alone only asks for a check.
  const bool lostSome = (losses & (lost::kRecords | lost::kBlobs | lost::kIndexes)) != 0;
  std::string text = lostSome ? "자료복구 완료, 손실 있음: " : "자료복구 완료, 확인 필요: ";
  for (size_t i = 0; i < parts.size(); ++i) text += (i ? ", " : "") + parts[i];
  // The length is capped at the field's size, so a folder name that fills the field needs no
  // terminating zero.
  std::string folder(reinterpret_cast<const char*>(s + kFolder),
                     strnlen(reinterpret_cast<const char*>(s + kFolder), kFolderSize));
  // rfind with position 0 tests for a prefix: with "/data/" as table folder, "/data/RECOVERY/" is
  // shown as "RECOVERY". A folder elsewhere keeps its full path.
  if (!tableFolder.empty() && folder.rfind(tableFolder, 0) == 0)
    folder = folder.substr(tableFolder.size());
  while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  return text + ". 백업: " + folder;
}
}  // namespace texts

void TfmRepairPx::RebuildBtnClick(rtl::TComponent*) {
  const int index = DbList->ItemIndex();
  if (index < 0) {
    vcl::Application->MessageBox(texts::kNothingSelected, texts::kSelectCaption, vcl::MB_ICONERROR);
    return;
  }
  if (RefuseWithoutSession()) return;
  RepairTable(DataDir + rtl::PathDelim + DbList->Items()[index]);
  // What was lost, in full: the result line is cut off at the window's edge.
  if (lastOutcome_.kind == TableOutcome::Kind::kLosses)
    vcl::Application->MessageBox(texts::Named(lastOutcome_.table, lastOutcome_.text),
                                 texts::kResultCaption, vcl::MB_ICONWARNING);
}

// Repairs the listed tables in order. A failed or unreadable table is noted and the loop goes on;
// an exception from RepairTable ends it, and then no summary is shown.
void TfmRepairPx::Button1Click(rtl::TComponent*) {
  if (DbList->Items().Count() == 0) return;
  if (RefuseWithoutSession()) return;
  const uint16_t n = static_cast<uint16_t>(DbList->Items().Count());
  std::vector<std::pair<std::string, std::string>> losses, failures;
  for (uint16_t i = 0; i < n; ++i) {
    DbList->SetItemIndex(i);
    RepairTable(DataDir + rtl::PathDelim + DbList->Items()[i]);
    // A reference to the member that the next RepairTable resets, so the name and text are copied
    // into the lists before the loop continues.
    const TableOutcome& o = lastOutcome_;
    if (o.kind == TableOutcome::Kind::kLosses) losses.push_back({o.table, o.text});
    if (o.kind == TableOutcome::Kind::kFailed || o.kind == TableOutcome::Kind::kUnreadable)
      failures.push_back({o.table, o.text});
  }
  // The outcome of every table, not the last one's.
  const texts::AllOutcome all = texts::OutcomeOfAll(n, losses, failures);
  ShowOutcome(all.line, all.full);
  if (!all.whole)
    vcl::Application->MessageBox(all.full, texts::kResultCaption, vcl::MB_ICONWARNING);
}

// Works on the chosen file alone: the table list, DataDir and the repair session are not involved.
void TfmRepairPx::Button2Click(rtl::TComponent*) {
  if (OpenDialog1->Execute()) tools::IncreaseCodes(OpenDialog1->FileName);
}

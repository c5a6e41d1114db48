// RepairTable and the two repair commands, with the table utility library replaced by a
// recording double.
#include <gtest/gtest.h>

#include <filesystem>

#include "RepairPx/RepairPx.h"
#include "engine/base/coding.h"
#include "engine/runtime/engine.h"
#include "rtl/heap.h"
#include "rtl/path.h"
#include "support/fake_tutil.h"
#include "support/testsupport.h"
#include "vcl/forms.h"

namespace fs = std::filesystem;
using faketutil::calls;
using faketutil::script;

namespace {

// The window joins the data folder and a listed name with the platform's separator.
const std::string kSep(1, rtl::PathDelim);

// Builds the one application object before the first test runs. Googletest calls an environment's
// SetUp once per program run, so the fixture below can create and destroy a window for each test
// without starting the application again.
class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Static, so the count and the argument array outlive SetUp whatever the application keeps of
    // them.
    static int argc = 1;
    static char name[] = "repair_window_tests";
    static char* argv[] = {name, nullptr};
    vcl::Application = new vcl::TApplication;
    vcl::Application->Initialize(argc, argv);
  }
};
// Runs at static initialization, which puts the environment in place before the tests start.
// Googletest takes ownership of the object, so nothing here deletes it; the variable exists to
// give the call a place at namespace scope.
const auto* kEnv = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Gives each test a fresh window over the recording double, with dialogs scripted. Tests fill the
// list, set up `script`, click a button, then read `calls`, `dialogs->shown` and the window's
// controls.
class Repair : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reset comes before the window is created, because creating it already opens a session: that
    // first handle is the "100" which later tests see passed to TUExit.
    faketutil::Reset();
    dialogs = std::make_shared<vcl::ScriptedDialogs>();
    vcl::SetDialogSeam(dialogs);
    vcl::Screen->SetCursor(vcl::crDefault);
    vcl::Application->CreateForm(fmRepairPx);
    vcl::Application->MainForm = fmRepairPx;
    calls.clear();  // the creation's TUInit
    // The baseline is taken once the window stands, so a repair is measured against the blocks
    // alive just before it, not against an absolute zero.
    blocksBefore = rtl::LiveBlockCount();
  }
  // Puts the shared globals back before the window goes. The scripted hooks and the TUExit failure
  // are dropped first so that calls made while closing do not meet them, and the engine is started
  // again because one failure case stops it.
  void TearDown() override {
    script.during = nullptr;  // its captures die with the test body
    script.answer = nullptr;
    script.exit = 0;
    (void)engine::Start();
    vcl::Application->DestroyMainForm();
    // The global would otherwise point at the destroyed window until the next SetUp.
    fmRepairPx = nullptr;
    db::FinalizeSessions();
    vcl::SetDialogSeam(nullptr);
    // A limit of 0 lifts the one a test may have set; left in place it would make later tests run
    // out of memory.
    rtl::SetBlockSizeLimit(0);
    EXPECT_EQ(rtl::LiveBlockCount(), blocksBefore);  // every descriptor block released
  }
  // Fills the list and the data folder directly, without the open dialog. Filling selects nothing,
  // so a test of the single repair must call SetItemIndex first, or the window answers with its
  // "nothing selected" box.
  void List(std::vector<std::string> names, const std::string& dir = "/data") {
    DataDir = dir;
    fmRepairPx->DbList->Items().Clear();
    for (const auto& n : names) fmRepairPx->DbList->Items().Add(n);
  }
  std::vector<std::string> Names() const { return faketutil::CallNames(); }
  std::vector<uint16_t> Bars() const {
    return {fmRepairPx->PBHeader->Position(), fmRepairPx->PBIndexes->Position(),
            fmRepairPx->PBData->Position(), fmRepairPx->PBRebuild->Position()};
  }
  // Counts the calls made, whatever they answered: a rebuild that failed counts too.
  long Rebuilds() const {
    const auto n = Names();
    return std::count(n.begin(), n.end(), "TURebuildTable");
  }
  std::string Label() const { return fmRepairPx->MessageLB->Caption(); }
  // `nth` counts from 0 and goes down only on a matching name, since && stops at a mismatch. With
  // nth = 1 the first match lowers it to 0 and the second is returned. The pointer leads into
  // `calls`, so it holds only until that list changes; too few matches give nullptr.
  const faketutil::Call* Find(const std::string& name, int nth = 0) const {
    for (const auto& c : calls)
      if (c.name == name && nth-- == 0) return &c;
    return nullptr;
  }
  std::shared_ptr<vcl::ScriptedDialogs> dialogs;
  size_t blocksBefore = 0;
};

// The library's calls, and after a rebuild that went through the summary of what it did.
const std::vector<std::string> kFullSequence{
    "TUExit",          "TUInit",         "TUVerifyTable",      "TUGetCRTblDescCount",
    "TUFillCRTblDesc", "TURebuildTable", "TUGetRebuildSummary"};

// One successful repair, followed from the click to the last library call: the order, every
// argument, and what the cursor and the progress callback were during each call.
TEST_F(Repair, CallsInOrderWithTheirArguments) {
  List({"ORDERS.DB"});
  fmRepairPx->DbList->SetItemIndex(0);
  std::vector<int> cursors;
  std::vector<bool> registered;
  // The double runs this hook inside each library call, so both vectors get one sample per call,
  // in call order. The full sequence has seven calls, hence the seven values expected of each.
  script.during = [&](const std::string&) {
    cursors.push_back(vcl::Screen->Cursor());
    registered.push_back(engine::HasCallback(23));
    engine::ReportProgress(2, 55);  // the engine reports while the calls run
  };
  fmRepairPx->RebuildBtn->Click();
  ASSERT_EQ(Names(), kFullSequence);
  const std::string path = "/data" + kSep + "ORDERS.DB";
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"100"}));  // the session the window opened
  // Each TUInit hands out the next handle. The repair closes 100 and works with 101 from then on,
  // so a 100 in a later call would mean the old session was still in use.
  const std::string h = "101";
  EXPECT_EQ(calls[2].args,
            (std::vector<std::string>{h, path, "PARADOX", "VERIFY.DB", "null", "0", "set"}));
  EXPECT_EQ(calls[3].args, (std::vector<std::string>{h, path}));
  EXPECT_EQ(calls[4].args, (std::vector<std::string>{h, "set", path, "null"}));
  EXPECT_EQ(calls[5].args, (std::vector<std::string>{h, path, "PARADOX", "Backup.Db", "KEYVIOL.DB",
                                                     "PROBLEM.DB", "set"}));
  EXPECT_EQ(calls[5].desc, calls[4].desc);  // the descriptor exactly as the fill left it
  EXPECT_EQ(Label(), "자료복구 성공.");
  EXPECT_EQ(cursors, std::vector<int>(7, vcl::crHourGlass));
  // The callback is registered after TUInit and before TUVerifyTable: the first two calls run
  // without it, the other five with it.
  EXPECT_EQ(registered, (std::vector<bool>{false, false, true, true, true, true, true}));
  EXPECT_FALSE(engine::HasCallback(23));
  EXPECT_EQ(vcl::Screen->Cursor(), vcl::crDefault);
  EXPECT_EQ(fmRepairPx->PBData->Position(), 55);  // bars stand where the last report put them
  EXPECT_TRUE(dialogs->shown.empty());
}

// One descriptor layout case: the seven element counts the double reports for the table, and the
// length of the whole path, folder and separator included.
struct DescCase {
  const char* name;
  uint16_t counts[7];
  size_t pathLength;
};

// Compares the whole descriptor handed to TUFillCRTblDesc byte by byte with one built here, so a
// member written at the wrong offset fails even where its value is right.
TEST_F(Repair, TheDescriptorsBytes) {
  const DescCase cases[] = {
      {"usual counts", {5, 1, 0, 0, 0, 2, 3}, 20},
      {"every count zero", {0, 0, 0, 0, 0, 0, 0}, 20},
      {"every count set", {255, 3, 2, 4, 1, 9, 9}, 20},
      {"a path of 300 characters", {1, 0, 0, 0, 0, 0, 0}, 300},
  };
  // Bytes per element of each of the seven arrays. A block must be count times size: 5 elements of
  // the first array make 5 * 62 = 310 bytes.
  const uint32_t sizes[7] = {62, 893, 1064, 1219, 373, 62, 128};
  // Offsets of the 16-bit counts. There are six for seven arrays: the seventh count has no place
  // in the descriptor and shows only in the size of its block.
  const uint32_t countAt[6] = {622, 632, 642, 652, 662, 672};
  // Offsets of the 32-bit array references. The last one, at 678, ends at 682, which is the
  // descriptor's full size.
  const uint32_t arrayAt[7] = {628, 638, 648, 658, 668, 674, 678};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    faketutil::Reset();
    std::copy(std::begin(c.counts), std::end(c.counts), script.counts);
    // The 6 covers the leading slash, the separator and the four characters of "T.DB". A length of
    // 20 gives 14 letters: 1 + 14 + 1 + 4 = 20.
    const std::string dir = "/" + std::string(c.pathLength - 6, 'd');
    List({"T.DB"}, dir);
    const std::string path = dir + kSep + "T.DB";
    ASSERT_EQ(path.size(), c.pathLength);
    fmRepairPx->DbList->SetItemIndex(0);
    fmRepairPx->RebuildBtn->Click();
    const faketutil::Call* fill = Find("TUFillCRTblDesc");
    ASSERT_NE(fill, nullptr);
    // TUExit and TUInit are left out as they are not about a table, and TUFillCRTblDesc because
    // its path is the third argument, compared separately below.
    for (const auto& call : calls)
      if (call.args.size() > 1 && call.name != "TUExit" && call.name != "TUInit" &&
          call.name != "TUFillCRTblDesc") {
        EXPECT_EQ(call.args[1], path) << call.name;  // every call gets the whole path
      }
    EXPECT_EQ(fill->args[2], path);
    const auto& d = fill->desc;
    ASSERT_EQ(d.size(), 682u);
    // Starts from zeros, so each byte not filled in below is required to be zero, the gaps between
    // members included.
    std::vector<uint8_t> want(682, 0);
    // The descriptor holds at most 255 characters of the path. The 300-character case is cut
    // there, although the calls themselves still get all 300.
    std::copy_n(path.begin(), std::min<size_t>(255, path.size()), want.begin());
    const std::string driver = "PARADOX", err = "Rebuild.DB";
    std::copy(driver.begin(), driver.end(), want.begin() + 261);
    std::copy(err.begin(), err.end(), want.begin() + 293);
    for (int i = 0; i < 6; ++i) engine::PutLE16(&want[countAt[i]], c.counts[i]);
    for (int i = 0; i < 7; ++i) {
      // The reference's value depends on the allocation and cannot be foretold. It is checked for
      // being set exactly when the count is not zero, then copied into the expected bytes so that
      // the full comparison can go ahead.
      const uint32_t ref = engine::GetLE32(&d[arrayAt[i]]);
      EXPECT_EQ(ref != 0, c.counts[i] != 0) << "member " << i;
      EXPECT_EQ(fill->blockSizes[i], uint64_t{c.counts[i]} * sizes[i]) << "block " << i;
      engine::PutLE32(&want[arrayAt[i]], ref);
    }
    EXPECT_EQ(d, want);
    EXPECT_EQ(rtl::LiveBlockCount(), blocksBefore);
  }
}

// Each row is one summary the library could give, with the line the window must make of it. The
// loss flags choose the wording and the numbers fill it in: 10 counted and 7 recovered reads as a
// loss with kRecords set, and as success without it.
TEST_F(Repair, TheLabelSaysWhatTheRebuildLostAndWhereTheBackupIs) {
  using namespace tutil::summary;
  struct Row {
    const char* name;
    // `keyViol` and `problems` are shown as one sum, the records set aside: 2 and 1 give "3건 별도
    // 보관".
    uint32_t counted, recovered, keyViol, problems, blobs;
    uint16_t indexes;
    uint8_t guessed, uncertain;
    uint8_t losses;  // what the library decided was lost (tutil::losses)
    uint16_t suspect;
    uint32_t held;
    // What TUGetRebuildSummary itself answers. With an error there the window does not use the
    // bytes: the row with kRecords set still reads as success.
    tutil::Result answer;
    const char* label;
  } rows[] = {
      {"nothing lost", 10, 10, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, "자료복구 성공."},
      {"no summary to be had", 10, 2, 0, 0, 0, 0, 0, 0, tutil::losses::kRecords, 0, 2,
       engine::err::kTableNotFound, "자료복구 성공."},
      {"records lost", 10, 7, 0, 0, 0, 0, 0, 0, tutil::losses::kRecords, 0, 7, 0,
       "자료복구 완료, 손실 있음: 10건 중 7건 복구. 백업: RECOVERY"},
      {"set aside, memos lost, an index dropped", 10, 10, 2, 1, 4, 1, 0, 0,
       tutil::losses::kRecords | tutil::losses::kBlobs | tutil::losses::kIndexes, 0, 13, 0,
       "자료복구 완료, 손실 있음: 10건 복구, 3건 별도 보관, 메모·그림 4건 손실, 인덱스 1개 재생성 "
       "못함. 백업: RECOVERY"},
      {"structure guessed", 5, 5, 0, 0, 0, 0, 1, 2, tutil::losses::kStructure, 0, 5, 0,
       "자료복구 완료, 확인 필요: 5건 복구, 구조 추정(필드 2개 확인 필요). 백업: RECOVERY"},
      // The header counted 99, the whole chain held 25 and all came back: a wrong count, no loss.
      {"a wrong count", 99, 25, 0, 0, 0, 0, 0, 0, tutil::losses::kWrongCount, 0, 25, 0,
       "자료복구 성공."},
      {"records suspect", 26, 26, 0, 0, 0, 0, 0, 0, tutil::losses::kSuspect, 2, 26, 0,
       "자료복구 완료, 확인 필요: 26건 복구, 의심 레코드 2건. 백업: RECOVERY"},
      // What the summary's numbers say the window does not decide again: the library said
      // nothing was lost.
      {"the library's word", 10, 7, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, "자료복구 성공."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    faketutil::Reset();
    // The bytes are written after Reset, at the library's own offsets and in little-endian order,
    // as the window will read them.
    auto& s = script.summaryBytes;
    engine::PutLE32(&s[kCounted], r.counted);
    engine::PutLE32(&s[kRecovered], r.recovered);
    engine::PutLE32(&s[kKeyViolations], r.keyViol);
    engine::PutLE32(&s[kProblems], r.problems);
    engine::PutLE32(&s[kLostBlobs], r.blobs);
    engine::PutLE16(&s[kDroppedIndexes], r.indexes);
    s[kGuessed] = r.guessed;
    s[kUncertain] = r.uncertain;
    s[kLosses] = r.losses;
    engine::PutLE16(&s[kSuspect], r.suspect);
    engine::PutLE32(&s[kHeld], r.held);
    // The closing separator is not shown either: "/data/RECOVERY/" must come out as "RECOVERY".
    const std::string folder =
        "/data" + kSep + "RECOVERY" + kSep;  // shown from the table's folder on
    std::copy(folder.begin(), folder.end(), s.begin() + kFolder);
    script.summary = r.answer;
    List({"T.DB"});
    fmRepairPx->DbList->SetItemIndex(0);
    dialogs->shown.clear();
    fmRepairPx->RebuildBtn->Click();
    // The summary is asked for in every row, including the one where that call fails.
    EXPECT_EQ(Names(), kFullSequence);
    EXPECT_EQ(Label(), r.label);
    // The whole text can be read: in the line's tooltip, and after a repair with losses in a box
    // that names the table (the line is cut off at the window's edge).
    EXPECT_EQ(fmRepairPx->MessageLB->Hint(), Label());
    if (Label() == "자료복구 성공.") {
      EXPECT_TRUE(dialogs->shown.empty());
    } else {
      ASSERT_EQ(dialogs->shown.size(), 1u);
      EXPECT_EQ(dialogs->shown[0].text, "T.DB: " + Label());
      EXPECT_EQ(dialogs->shown[0].caption, "자료복구 결과");
      // The count is in bytes. Cutting 8 from the end is right here because "RECOVERY" is plain
      // ASCII; the Korean text before it takes several bytes a character.
      EXPECT_EQ(Label().substr(Label().size() - 8), "RECOVERY") << "the backup folder, whole";
    }
  }
}

// Makes each step of a repair fail in turn. The recorded calls show where it stopped, the label
// and the box show how it was reported, and the checks at the end of the loop require the same
// cleanup in every row: default cursor, no callback, no block left.
TEST_F(Repair, EachFailureAndWhatTheCleanupsUndo) {
  struct Row {
    const char* name;
    // Sets up the failure. It runs after Reset, which would wipe anything scripted earlier.
    std::function<void()> arrange;
    std::vector<std::string> calls;  // after the double's own
    const char* label;
    const char* box;  // "" = none
  } rows[] = {
      {"TUExit fails",
       [] { script.exit = engine::err::kInvalidHandle; },
       {"TUExit"},
       "",
       "T.DB: Invalid session handle. Scripted TUExit failure."},
      {"TUInit fails",
       [] { script.init = engine::err::kTooManySessions; },
       {"TUExit", "TUInit"},
       "",
       "T.DB: Too many utility sessions. Scripted TUInit failure."},
      {"RegisterCallBack raises",
       [] {
         // Stopping the engine inside TUInit lets that call succeed and makes the next step,
         // registering the callback, the one that raises.
         script.during = [](const std::string& c) {
           if (c == "TUInit") engine::Stop();
         };
       },
       {"TUExit", "TUInit"},
       "",
       "T.DB: Database engine is not started. Callback registration."},
      {"TUVerifyTable fails",
       [] { script.verify = engine::err::kNotATable; },
       {"TUExit", "TUInit", "TUVerifyTable"},
       "",
       "not a Paradox table. Table: /data/T.DB."},
      {"TUGetCRTblDescCount fails",
       [] { script.count = engine::err::kTableNotFound; },
       {"TUExit", "TUInit", "TUVerifyTable", "TUGetCRTblDescCount"},
       "",
       ""},
      {"a block cannot be obtained",
       [] { rtl::SetBlockSizeLimit(100); },
       {"TUExit", "TUInit", "TUVerifyTable", "TUGetCRTblDescCount"},
       "",
       "T.DB: Out of memory."},
      {"TUFillCRTblDesc fails",
       [] { script.fill = engine::err::kStructureDamaged; },
       {"TUExit", "TUInit", "TUVerifyTable", "TUGetCRTblDescCount", "TUFillCRTblDesc"},
       "",
       "T.DB: 자료 파일 구조가 손상되어 더이상 진행할 수 없습니다."},
      {"TURebuildTable fails",
       [] { script.rebuild = engine::err::kTableLocked; },
       {"TUExit", "TUInit", "TUVerifyTable", "TUGetCRTblDescCount", "TUFillCRTblDesc",
        "TURebuildTable"},
       "자료복구 실패: Table is locked by another process",
       ""},
      // The library's reason goes on the line: here the member another program holds.
      {"TURebuildTable fails, saying why",
       [] {
         // Answers by call and table. Returning nullopt leaves a call to the double's usual
         // answer, so only the rebuild fails here.
         script.answer = [](const std::string& call,
                            const std::string& table) -> std::optional<tutil::Result> {
           if (call != "TURebuildTable") return std::nullopt;
           // Fail attaches the detail lines to the error code. The window appends them to the
           // error's own text, each after a full stop, which gives the long label expected below.
           return engine::Fail(engine::err::kTableLocked,
                               {"Table: " + table, "another process holds a lock on T.PX"});
         };
       },
       {"TUExit", "TUInit", "TUVerifyTable", "TUGetCRTblDescCount", "TUFillCRTblDesc",
        "TURebuildTable"},
       "자료복구 실패: Table is locked by another process. Table: /data/T.DB. another process "
       "holds a lock on T.PX",
       ""},
      {"UnRegisterCallBack raises",
       [] {
         // Registering a null function removes the callback of type 23 in the middle of the
         // rebuild, so the window's own removal afterwards finds none and raises. The repair has
         // succeeded by then, and its success line stays beside the box.
         script.during = [](const std::string& c) {
           if (c == "TURebuildTable") engine::RegisterCallback(0, 23, 0, 268, nullptr, nullptr);
         };
       },
       kFullSequence, "자료복구 성공.",
       "T.DB: Invalid parameter. No callback of type 23 is registered."},
      {"UnRegisterCallBack raises while an error leaves",
       [] {
         // Two errors meet: verify fails, then the cleanup raises while that error is on its way
         // out. The box must show the cleanup's error; "not a Paradox table" is not reported.
         script.verify = engine::err::kNotATable;
         script.during = [](const std::string& c) {
           if (c == "TUVerifyTable") engine::RegisterCallback(0, 23, 0, 268, nullptr, nullptr);
         };
       },
       {"TUExit", "TUInit", "TUVerifyTable"},
       "",
       "T.DB: Invalid parameter. No callback of type 23 is registered."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    faketutil::Reset();
    dialogs->shown.clear();
    // An earlier row stops the engine, so each row starts it again; on a running engine this must
    // also answer 0.
    ASSERT_EQ(engine::Start(), 0);
    List({"T.DB"});
    fmRepairPx->DbList->SetItemIndex(0);
    // A marker text. A row that expects an empty label thereby proves that the repair cleared the
    // line, not that it was empty all along.
    fmRepairPx->MessageLB->SetCaption("before");
    r.arrange();
    // True from the start, so the rows without the damaged-structure box pass the check below
    // untouched.
    bool boxWhileHourglass = true;
    // Looks at the window while a box is up. The box for a damaged structure comes from inside the
    // repair, before the cleanup, so the hourglass and the callback must still be there. The
    // prefix "T.DB: 자료" picks out that one row.
    dialogs->onMessageBox = [&] {
      if (std::string(r.box).rfind("T.DB: 자료", 0) == 0)
        boxWhileHourglass = vcl::Screen->Cursor() == vcl::crHourGlass && engine::HasCallback(23);
    };
    fmRepairPx->RebuildBtn->Click();
    rtl::SetBlockSizeLimit(0);
    EXPECT_EQ(Names(), r.calls);
    std::string label = r.label;
    // The rows are written with "/", while the window joins folder and name with the platform's
    // separator. The 10 is the length of "/data/T.DB".
    if (const size_t at = label.find("/data/T.DB"); at != std::string::npos)
      label.replace(at, 10, "/data" + kSep + "T.DB");
    EXPECT_EQ(Label(), label);
    if (*r.box) {
      ASSERT_EQ(dialogs->shown.size(), 1u);
      std::string box = r.box;
      if (const size_t at = box.find("/data/T.DB"); at != std::string::npos)
        box.replace(at, 10, "/data" + kSep + "T.DB");
      EXPECT_EQ(dialogs->shown[0].text, box);
      EXPECT_EQ(dialogs->shown[0].flags, 0x10);
      const bool damaged = std::string(r.box).rfind("T.DB: 자료", 0) == 0;
      // The damaged-structure box has a caption of its own; the other errors appear under the
      // application's title.
      EXPECT_EQ(dialogs->shown[0].caption, damaged ? "에러" : vcl::Application->Title);
      EXPECT_TRUE(boxWhileHourglass);
    } else {
      EXPECT_TRUE(dialogs->shown.empty());
    }
    EXPECT_EQ(vcl::Screen->Cursor(), vcl::crDefault);
    // The engine is asked about the callback only while it runs, since one row leaves it stopped.
    EXPECT_FALSE(engine::IsRunning() && engine::HasCallback(23));
    EXPECT_EQ(rtl::LiveBlockCount(), blocksBefore);
  }
}

// A repair sets the default cursor at its end and does not bring back the earlier one. Starting
// from the hourglass tells the two apart: restoring would leave the hourglass standing.
TEST_F(Repair, TheCursorIsTheDefaultAfterwardsWhateverWasSetBefore) {
  List({"T.DB"});
  fmRepairPx->DbList->SetItemIndex(0);
  for (int before : {vcl::crDefault, vcl::crHourGlass, -12, -21}) {
    vcl::Screen->SetCursor(before);
    fmRepairPx->RebuildBtn->Click();
    EXPECT_EQ(vcl::Screen->Cursor(), vcl::crDefault) << before;
  }
}

TEST_F(Repair, TwoRepairsInARowEachRestartTheSession) {
  List({"A.DB", "B.DB"});
  std::vector<std::string> labelAtVerify;
  // Samples the line once per repair, at verify. The first repair leaves its success text there,
  // so the second empty sample shows that a repair clears the line before it starts work.
  script.during = [&](const std::string& c) {
    if (c == "TUVerifyTable") labelAtVerify.push_back(Label());
  };
  fmRepairPx->DbList->SetItemIndex(0);
  fmRepairPx->RebuildBtn->Click();
  fmRepairPx->DbList->SetItemIndex(1);
  fmRepairPx->RebuildBtn->Click();
  EXPECT_EQ(labelAtVerify,
            (std::vector<std::string>{"", ""}));  // the first outcome is gone at the second start
  // The handles form a chain: the first repair closes the window's 100 and opens 101, the second
  // closes 101 and opens 102. One session is left open at the end.
  EXPECT_EQ(Find("TUExit", 0)->args[0], "100");
  EXPECT_EQ(Find("TUExit", 1)->args[0], "101");
  EXPECT_EQ(Find("TUVerifyTable", 1)->args[0], "102");
  EXPECT_EQ(faketutil::OpenSessions(), 1);
}

// With an empty list the repair of all tables does nothing and says nothing, while the single
// repair shows a box. Neither reaches the library.
TEST_F(Repair, CommandsOnAnEmptyListOrWithNothingSelected) {
  List({});
  // Cursor, label and bar get unusual values first, so that any reset done before the empty list
  // is noticed would show.
  vcl::Screen->SetCursor(-21);
  fmRepairPx->MessageLB->SetCaption("keep");
  fmRepairPx->PBData->SetPosition(33);
  fmRepairPx->Button1->Click();  // nothing at all
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(dialogs->shown.empty());
  EXPECT_EQ(vcl::Screen->Cursor(), -21);
  EXPECT_EQ(Label(), "keep");
  EXPECT_EQ(fmRepairPx->PBData->Position(), 33);
  fmRepairPx->RebuildBtn->Click();
  ASSERT_EQ(dialogs->shown.size(), 1u);
  EXPECT_EQ(dialogs->shown[0].text, "선택된 자료가 없습니다. 확인 후 다시 시도 하십시오.");
  EXPECT_EQ(dialogs->shown[0].caption, "자료선택");
  EXPECT_EQ(dialogs->shown[0].flags, 0x10);
  // A filled list without a selection gets the same box again, which makes two in all.
  List({"A.DB", "B.DB"});
  fmRepairPx->RebuildBtn->Click();
  EXPECT_EQ(dialogs->shown.size(), 2u);
  EXPECT_TRUE(calls.empty());
  fmRepairPx->Button1->Click();  // repairs every table, leaves the last selected
  EXPECT_EQ(Rebuilds(), 2);
  EXPECT_EQ(fmRepairPx->DbList->ItemIndex(), 1);
}

// An engine error from verify ends the whole run: tables 1 and 2 are rebuilt, 3 fails, 4 and 5 are
// not started. The selection stays on the failing table, and its error is the one box, with no
// result for all tables after it.
TEST_F(Repair, RepairAllStopsAtAnEngineError) {
  List({"1.DB", "2.DB", "3.DB", "4.DB", "5.DB"});
  std::vector<int> selectedAtVerify;
  script.during = [&](const std::string& c) {
    if (c == "TUVerifyTable") selectedAtVerify.push_back(fmRepairPx->DbList->ItemIndex());
  };
  script.answer = [](const std::string& call,
                     const std::string& table) -> std::optional<tutil::Result> {
    // The double passes the whole path, so the comparison needs the folder and the platform's
    // separator.
    if (call == "TUVerifyTable" && table == "/data" + kSep + "3.DB")
      return engine::err::kTableLocked;
    return std::nullopt;
  };
  fmRepairPx->Button1->Click();
  EXPECT_EQ(selectedAtVerify, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(Rebuilds(), 2);
  EXPECT_EQ(fmRepairPx->DbList->ItemIndex(), 2);
  ASSERT_EQ(dialogs->shown.size(), 1u);
  EXPECT_EQ(dialogs->shown[0].text,
            "Table is locked by another process. Table: /data" + kSep + "3.DB.");
}

// A repair of every table tells the outcome of all of them, not the last one's: a clean table, one
// with losses and one whose structure cannot be read give no success, and every box names its
// table; the damaged one's box comes when it is reached, and the repair goes on past it.
TEST_F(Repair, RepairAllTellsEveryTablesOutcome) {
  List({"1.DB", "2.DB", "3.DB", "4.DB"});
  script.answer = [](const std::string& call,
                     const std::string& table) -> std::optional<tutil::Result> {
    // 2.DB fails at the descriptor, before its rebuild, and 4.DB at the rebuild itself. Unlike an
    // error from verify, neither of these ends the run.
    if (call == "TUFillCRTblDesc" && table == "/data" + kSep + "2.DB")
      return engine::err::kStructureDamaged;
    if (call == "TURebuildTable" && table == "/data" + kSep + "4.DB")
      return engine::Fail(engine::err::kTableLocked,
                          {"Table: " + table, "another process holds a lock on 4.PX"});
    return std::nullopt;
  };
  // 3.DB lost a record.
  std::vector<uint8_t> lost(tutil::kRebuildSummarySize, 0);
  engine::PutLE32(&lost[tutil::summary::kCounted], 10);
  engine::PutLE32(&lost[tutil::summary::kRecovered], 9);
  engine::PutLE32(&lost[tutil::summary::kHeld], 9);
  // The flag is what makes this a loss; 9 recovered of 10 counted would read as success without
  // it.
  lost[tutil::summary::kLosses] = tutil::losses::kRecords;
  const std::string folder = "/data" + kSep + "RECOVERY" + kSep + "3.DB" + kSep + "20270101-000000";
  // The vector was filled with zeros, so the copied folder name is followed by a zero byte.
  std::copy(folder.begin(), folder.end(), lost.begin() + tutil::summary::kFolder);
  // Keyed by the whole path, so the other tables keep the double's ordinary summary.
  script.summaryOf["/data" + kSep + "3.DB"] = lost;
  fmRepairPx->Button1->Click();
  // Tables 1, 3 and 4 reach the rebuild, and the failed one counts; 2.DB stopped before it.
  EXPECT_EQ(Rebuilds(), 3);
  EXPECT_EQ(fmRepairPx->DbList->ItemIndex(), 3);
  // Tables are grouped by outcome, not by list order: 3.DB, with losses, stands ahead of 2.DB,
  // which could not be repaired. The detail lines below follow the same grouping.
  const std::string line = "전체 자료복구: 4개 중 1개 성공, 손실 있음: 3.DB, 복구 못함: 2.DB, 4.DB";
  EXPECT_EQ(Label(), line);
  const std::string backup = "RECOVERY" + kSep + "3.DB" + kSep + "20270101-000000";
  const std::string full = line +
                           "\n3.DB: 자료복구 완료, 손실 있음: 10건 중 9건 복구. 백업: " + backup +
                           "\n2.DB: 자료 파일 구조가 손상되어 더이상 진행할 수 없습니다."
                           "\n4.DB: 자료복구 실패: Table is locked by another process. Table: "
                           "/data" +
                           kSep + "4.DB. another process holds a lock on 4.PX";
  EXPECT_EQ(fmRepairPx->MessageLB->Hint(), full);
  // One box when 2.DB is reached and one with the full text at the end. The failed rebuild of 4.DB
  // gets no box of its own.
  ASSERT_EQ(dialogs->shown.size(), 2u);
  EXPECT_EQ(dialogs->shown[0].text, "2.DB: 자료 파일 구조가 손상되어 더이상 진행할 수 없습니다.");
  EXPECT_EQ(dialogs->shown[1].text, full);
  EXPECT_EQ(dialogs->shown[1].caption, "자료복구 결과");
  // Every table whole: the success text, and no box.
  faketutil::Reset();
  // The same list is repaired again, now without the scripted failures; the first run's boxes are
  // dropped so that an empty list means this run showed none.
  dialogs->shown.clear();
  fmRepairPx->Button1->Click();
  EXPECT_EQ(Label(), "자료복구 성공.");
  EXPECT_TRUE(dialogs->shown.empty());
}

// The folder is joined as it stands: "/" plus the separator plus the name gives two separators in
// a row where the separator is "/", and they are not merged into one.
TEST_F(Repair, OneEntryAndADataFolderEndingInASeparator) {
  List({"ONLY.DB"}, "/");
  fmRepairPx->Button1->Click();
  EXPECT_EQ(Rebuilds(), 1);
  EXPECT_EQ(fmRepairPx->DbList->ItemIndex(), 0);
  EXPECT_EQ(Find("TUVerifyTable")->args[1], "/" + kSep + "ONLY.DB");  // used unchanged
}

}  // namespace

// Two processes at one table: a repair in one, a verification or a post in the other, with
// random timing. The family lock keeps them apart; nothing may be lost or mixed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "db/table.h"
#include "engine/format/writer.h"
#include "engine/runtime/engine.h"
#include "engine/storage/lock.h"
#include "engine/storage/replace.h"
#include "engine/table.h"
#include "support/repair_run.h"
#include "support/testsupport.h"

namespace fs = std::filesystem;
using engine::FieldType;
using engine::Value;

namespace {

constexpr int kRecords = 4000;

// A keyed table with a maintained secondary index: Id (key), V (short), Name (indexed).
std::string MakeTable(const std::string& dir) {
  engine::TableDesign design;
  design.fields = {pxtest::Field("Id", FieldType::Long, 4), pxtest::Field("V", FieldType::Short, 2),
                   pxtest::Field("Name", FieldType::Alpha, 24)};
  design.keyFields = 1;
  design.secondaries.push_back({{2}, {false}, true, true, "ByName", "", "", 1, {}, {}});
  EXPECT_TRUE(engine::CompleteFields(design.fields).ok());
  std::vector<engine::WriteRecord> recs;
  for (int i = 1; i <= kRecords; ++i) {
    engine::WriteRecord r;
    r.bytes.assign(30, 0);
    EXPECT_TRUE(engine::EncodeField(design.fields[0], Value::Int(i * 3), r.bytes.data()).ok());
    EXPECT_TRUE(engine::EncodeField(design.fields[1], Value::Int(0), r.bytes.data() + 4).ok());
    EXPECT_TRUE(engine::EncodeField(design.fields[2],
                                    Value::Text("name " + std::to_string(kRecords - i)),
                                    r.bytes.data() + 6)
                    .ok());
    recs.push_back(std::move(r));
  }
  const std::string path = dir + "/RACE.DB";
  EXPECT_TRUE(engine::CreateTable(path, design, recs).ok());
  return path;
}

// V of the first record.
int64_t FirstV(const std::string& path) {
  std::unique_ptr<engine::Table> t;
  if (!engine::Table::Open(path, {}, t).ok() || t->records().empty()) return -1;
  return t->value(t->records()[0], 1).i;
}

TEST(TwoProcesses, ARepairAndAVerificationOrAPostInARaceLoseNothing) {
  ASSERT_EQ(engine::Start(), 0);
  engine::SetLockWaitMs(60000);
  pxtest::TempDir dir;
  const std::string table = MakeTable(dir.path());
  std::mt19937 rng(20261216);
  int posted = 0, postsRefused = 0, verified = 0;
  int64_t expectV = 0;
  for (int round = 1; round <= 200; ++round) {
    SCOPED_TRACE(round);
    const bool post = round % 2 == 0;
    const int childDelayUs = static_cast<int>(rng() % 20000),
              parentDelayUs = static_cast<int>(rng() % 20000);
    const pid_t child = fork();
    if (child == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(childDelayUs));
      const auto run = pxtest::RunRepair(table);
      if (!run.rebuilt())
        std::fprintf(stderr, "repair: verify %x count %x fill %x rebuild %x: %s\n", run.verify,
                     run.count, run.fill, run.rebuild, run.report.message.c_str());
      _exit(run.rebuilt() ? 0 : 1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(parentDelayUs));
    if (post) {
      db::TTable t;
      t.TableName = table;
      try {
        t.Open();
        t.Edit();
        t.Fields(1)->SetAsInteger(round);
        t.Post();
        expectV = round;
        ++posted;
      } catch (const std::exception& e) {
        ++postsRefused;  // a post may be refused (the record changed); then it changed nothing
        ADD_FAILURE() << "post refused: " << e.what();
      }
      t.Close();
    } else {
      const auto v = pxtest::RunRepair(table, true);
      EXPECT_EQ(v.verify, 0u);
      EXPECT_EQ(v.status, 0u);
      ++verified;
    }
    int st = 0;
    waitpid(child, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    ASSERT_EQ(WEXITSTATUS(st), 0) << "the repair did not run through";
    // The family verifies clean, holds every record and the last post, and no temporary file or
    // journal is left beside it.
    const auto after = pxtest::RunRepair(table, true);
    ASSERT_EQ(after.verify, 0u);
    ASSERT_EQ(after.status, 0u);
    ASSERT_EQ(after.report.verification.foundRecords, static_cast<uint64_t>(kRecords));
    ASSERT_EQ(FirstV(table), expectV);
    for (const auto& e : fs::directory_iterator(dir.path()))
      ASSERT_EQ(e.path().filename().string().find(".~"), std::string::npos) << e.path();
  }
  EXPECT_EQ(posted + postsRefused, 100);
  EXPECT_EQ(verified, 100);
  engine::SetLockWaitMs(5000);
}

// Another process that holds the table's family lock, exclusive, from its making until Release
// (or its end): `alsoDo` runs in it once it holds the lock.
class LockHolder {
 public:
  explicit LockHolder(
      const std::string& table, const std::function<void()>& alsoDo = [] {}) {
    EXPECT_EQ(pipe(ready_), 0);
    EXPECT_EQ(pipe(release_), 0);
    child_ = fork();
    if (child_ == 0) {
      engine::FamilyLock lock;
      if (!lock.Acquire(table, engine::FamilyLock::Mode::kExclusive).ok()) _exit(1);
      alsoDo();
      char c = 1;
      (void)!::write(ready_[1], &c, 1);
      (void)!::read(release_[0], &c, 1);
      _exit(0);
    }
    char c = 0;
    EXPECT_EQ(::read(ready_[0], &c, 1), 1);
  }
  ~LockHolder() { Release(); }
  pid_t pid() const { return child_; }
  // Lets it go and waits for its end: true when it ended well.
  bool Release() {
    if (child_ <= 0) return ended_;
    char c = 1;
    (void)!::write(release_[1], &c, 1);
    int st = 0;
    waitpid(child_, &st, 0);
    child_ = 0;
    for (int fd : {ready_[0], ready_[1], release_[0], release_[1]}) ::close(fd);
    return ended_ = WIFEXITED(st) && WEXITSTATUS(st) == 0;
  }

 private:
  int ready_[2] = {-1, -1}, release_[2] = {-1, -1};
  pid_t child_ = 0;
  bool ended_ = false;
};

// Recovery never deletes or completes the work of a process that still holds the lock: its
// temporary files and its unfinished journal stay until it has ended.
TEST(TwoProcesses, RecoveryLeavesARunningWritersWorkAlone) {
  ASSERT_EQ(engine::Start(), 0);
  engine::SetLockWaitMs(50);
  pxtest::TempDir dir;
  const std::string table = MakeTable(dir.path());
  LockHolder writer(table, [&] {
    pxtest::Touch(dir / (".~RACE.PX." + std::to_string(getpid()) + ".0.tmp"), "new index");
    pxtest::Touch(engine::JournalPath(table), "pxjournal 3\n");  // being written: no end yet
  });
  const std::string temp = dir / (".~RACE.PX." + std::to_string(writer.pid()) + ".0.tmp");
  EXPECT_TRUE(engine::RecoverReplacement(table).ok());
  EXPECT_TRUE(fs::exists(temp));
  EXPECT_TRUE(fs::exists(engine::JournalPath(table)));
  ASSERT_TRUE(writer.Release());
  // Its writer gone, the unfinished journal and the temporary file go; the table is as it was.
  EXPECT_TRUE(engine::RecoverReplacement(table).ok());
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_FALSE(fs::exists(engine::JournalPath(table)));
  EXPECT_EQ(pxtest::RunRepair(table, true).status, 0u);
  engine::SetLockWaitMs(5000);
}

// Opening under the lock says which step failed: a lock another process holds (the open is not
// tried), a table that is not there, a file under the lock that is no table.
TEST(TwoProcesses, OpeningUnderTheLockNamesTheStepThatFailed) {
  engine::SetLockWaitMs(50);
  pxtest::TempDir dir;
  const std::string table = MakeTable(dir.path());
  LockHolder writer(table);
  engine::LockedTable held;
  const engine::Status locked =
      engine::OpenLocked(table, engine::FamilyLock::Mode::kShared, {}, held);
  EXPECT_TRUE(locked.IsLocked()) << locked.message();
  EXPECT_FALSE(held.lock.held());
  EXPECT_EQ(held.table, nullptr);
  ASSERT_TRUE(writer.Release());

  engine::LockedTable opened;
  EXPECT_TRUE(engine::OpenLocked(table, engine::FamilyLock::Mode::kShared, {}, opened).ok());
  EXPECT_TRUE(opened.lock.held());
  ASSERT_NE(opened.table, nullptr);
  EXPECT_EQ(opened.table->header().numRecords, static_cast<uint32_t>(kRecords));
  engine::LockedTable missing;
  EXPECT_TRUE(engine::OpenLocked(dir / "NONE.DB", engine::FamilyLock::Mode::kShared, {}, missing)
                  .IsNotFound());
  pxtest::Touch(dir / "FOREIGN.DB", std::string(3000, 'q'));
  engine::LockedTable foreign;
  EXPECT_TRUE(engine::OpenLocked(dir / "FOREIGN.DB", engine::FamilyLock::Mode::kShared, {}, foreign)
                  .IsNotATable());
  EXPECT_TRUE(foreign.lock.held());
  engine::SetLockWaitMs(5000);
}

}  // namespace

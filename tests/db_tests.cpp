/*
 * Exercises the database layer and its utility calls against one engine that the whole process
 * shares: error texts, start and stop, sessions, progress callbacks and utility handles. Engine
 * state outlives a test, so a test that depends on the engine being up or down brings it there
 * itself before checking anything. Callback registration and utility sessions need a running
 * engine and are refused once it stops. The progress test also shares gRec with its callback and
 * clears it first.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "db/dbtables.h"
#include "engine/base/coding.h"
#include "engine/runtime/engine.h"
#include "support/testsupport.h"
#include "tutil/tutil.h"

namespace {

TEST(EngineMessage, RuleAsATableOfCases) {
  using engine::err::kTableNotFound;  // "Table does not exist."
  // Entries follow the base text, joined by ". ". Whitespace runs holding line breaks or tabs
  // shrink to one space, and one final dot is dropped: "a\r\n\tb  c" and "d.." give "a b c. d.". A
  // leading space survives, hence the two spaces before "lead". A code without a text shows as
  // four lower-case hex digits, and its entries are left out.
  struct Case {
    engine::Result code;
    std::vector<std::string> entries;
    const char* message;
  } cases[] = {
      {kTableNotFound, {}, "Table does not exist"},
      {kTableNotFound, {"Table: /x/A.DB"}, "Table does not exist. Table: /x/A.DB"},
      {kTableNotFound, {"Table: /x/A.DB."}, "Table does not exist. Table: /x/A.DB"},
      {kTableNotFound, {"a\r\n\tb  c", "d.."}, "Table does not exist. a b c. d."},
      {kTableNotFound, {"trailing \r\n"}, "Table does not exist. trailing"},
      {kTableNotFound, {" lead"}, "Table does not exist.  lead"},
      {0x7777, {}, "BDE error $7777"},
      {0x00ab, {"ignored"}, "BDE error $00ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(db::BuildEngineMessage(c.code, c.entries), c.message);
  }
}

TEST(EngineMessage, CheckPassesZeroAndRaisesWithTheContext) {
  EXPECT_NO_THROW(db::Check(0));
  // Fail leaves the code and its entries behind as the engine's last error; Check picks the
  // entries up from there because the codes match.
  engine::Fail(engine::err::kTableLocked, {"Table: T.DB"});
  try {
    db::Check(engine::err::kTableLocked);
    // Reached only if Check returned instead of throwing.
    FAIL();
  } catch (const db::EDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), engine::err::kTableLocked);
    EXPECT_EQ(e.Message, "Table is locked by another process. Table: T.DB");
  }
  // A context of another code is not used.
  try {
    db::Check(engine::err::kDiskFull);
    FAIL();
  } catch (const db::EDBEngineError& e) {
    EXPECT_EQ(e.Message, "Not enough disk space");
  }
}

TEST(Engine, StartNeedsItsPrivateDirectory) {
  // The engine must be down here, so that the Start below really has to make its directory under
  // the changed TMPDIR.
  ASSERT_EQ(engine::Stop(), 0);
  const char* old = std::getenv("TMPDIR");
  // Copied because changing the environment may invalidate the pointer from getenv; afterwards old
  // only tells whether the variable was set at all.
  const std::string saved = old ? old : "";
  pxtest::TempDir dir;
  pxtest::Touch(dir / "file");
  pxtest::SetEnv("TMPDIR", dir / "file");  // a file cannot hold a directory
  EXPECT_EQ(engine::Start(), engine::err::kNoTempDir);
  EXPECT_FALSE(engine::IsRunning());
  EXPECT_EQ(engine::LastError().code, engine::err::kNoTempDir);
  pxtest::SetEnv("TMPDIR", dir.path());
  ASSERT_EQ(engine::Start(), 0);
  const std::string tmp = engine::TempDir();
  // rfind from position 0 is a prefix test: the private directory lies under TMPDIR.
  EXPECT_EQ(tmp.rfind(dir.path(), 0), 0u);
  EXPECT_TRUE(std::filesystem::is_directory(tmp));
  EXPECT_EQ(engine::Stop(), 0);
  EXPECT_FALSE(std::filesystem::exists(tmp));
  if (old)
    pxtest::SetEnv("TMPDIR", saved);
  else
    pxtest::UnsetEnv("TMPDIR");
}

TEST(Sessions, OpeningASessionOpensDefaultAndStartsTheEngine) {
  // Closes whatever earlier tests left open; this takes the engine down too.
  db::FinalizeSessions();
  ASSERT_FALSE(engine::IsRunning());
  db::TSession s1(nullptr);
  s1.SessionName = "Session1";
  EXPECT_FALSE(db::DefaultSession().Active());
  s1.SetActive(true);
  EXPECT_TRUE(db::DefaultSession().Active());
  EXPECT_TRUE(engine::IsRunning());
  db::FinalizeSessions();
  EXPECT_FALSE(engine::IsRunning());
}

struct Recorded {
  uint32_t type = 0, client = 0;
  void* buffer = nullptr;
  uint16_t percent = 0;
  uint8_t phase = 0;
  int calls = 0;
} gRec;
// Decodes the buffer during the call, so the values in gRec show that it was filled before the
// callback ran. The percent is little-endian in bytes 0 and 1, the phase is byte 263.
uint32_t Record(uint32_t type, uint32_t client, void* buf) {
  gRec.type = type;
  gRec.client = client;
  gRec.buffer = buf;
  auto* b = static_cast<uint8_t*>(buf);
  gRec.percent = static_cast<uint16_t>(b[0] | (b[1] << 8));
  gRec.phase = b[263];
  ++gRec.calls;
  return 0;
}

TEST(Engine, ProgressCallbackWritesTheBufferThenCalls) {
  uint8_t buffer[268] = {};
  gRec = {};
  ASSERT_EQ(engine::Start(), 0);
  ASSERT_EQ(db::RegisterCallBack(0, 23, 7, 268, buffer, &Record), 0);
  engine::ReportProgress(2, 55, "data");
  EXPECT_EQ(gRec.calls, 1);
  EXPECT_EQ(gRec.type, 23u);
  EXPECT_EQ(gRec.client, 7u);
  EXPECT_EQ(gRec.buffer, buffer);
  EXPECT_EQ(gRec.percent, 55);
  EXPECT_EQ(gRec.phase, 2);
  engine::ProgressReporter p(engine::CallbackProgress(), engine::Phase::kRebuild);
  // 1001 updates cover the percents 0 to 100, so 101 of them get through, on top of the one direct
  // report above.
  for (int i = 0; i <= 1000; ++i) p.Update(static_cast<uint64_t>(i), 1000);
  EXPECT_EQ(gRec.calls, 1 + 101);  // at most one report per percent
  EXPECT_EQ(gRec.percent, 100);
  // A null function removes the registration; the report that follows must leave the count at 102.
  ASSERT_EQ(db::RegisterCallBack(0, 23, 7, 268, buffer, nullptr), 0);
  engine::ReportProgress(0, 1);
  EXPECT_EQ(gRec.calls, 102);
  // Removing what is not registered, or registering on a stopped engine, is refused.
  EXPECT_EQ(db::RegisterCallBack(0, 23, 7, 268, buffer, nullptr), engine::err::kInvalidParameter);
  engine::Stop();
  EXPECT_EQ(db::RegisterCallBack(0, 23, 7, 268, buffer, &Record), engine::err::kNotStarted);
}

TEST(UtilitySessions, HandlesAreDistinctAndExitChecksThem) {
  ASSERT_EQ(engine::Start(), 0);
  tutil::SessionHandle a = 0, b = 0;
  ASSERT_EQ(tutil::TUInit(&a), 0);
  ASSERT_EQ(tutil::TUInit(&b), 0);
  EXPECT_NE(a, b);
  EXPECT_NE(a, 0);
  EXPECT_EQ(tutil::TUExit(a), 0);
  // A handle is spent after its first exit, while b, opened alongside it, stays valid.
  EXPECT_EQ(tutil::TUExit(a), engine::err::kInvalidHandle);
  EXPECT_EQ(tutil::TUExit(0xFFFF), engine::err::kInvalidHandle);
  EXPECT_EQ(tutil::TUExit(b), 0);
  engine::Stop();
  tutil::SessionHandle c = 0;
  EXPECT_EQ(tutil::TUInit(&c), engine::err::kNotStarted);
}

TEST(UtilitySessions, CursorPropertiesFromARealTable) {
  PX_REQUIRE_CORPUS();
  ASSERT_EQ(engine::Start(), 0);
  pxtest::TempDir dir;
  const std::string table = pxtest::CopyFromCorpus("goldnet/Coins.DB", dir.path());
  tutil::SessionHandle h = 0;
  ASSERT_EQ(tutil::TUInit(&h), 0);
  uint8_t props[tutil::kCurPropsSize];
  ASSERT_EQ(tutil::TUFillCURProps(h, table.c_str(), props), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(props + tutil::curprops::kDriver), "PARADOX");
  EXPECT_EQ(props[tutil::curprops::kFields], 4);
  // The properties are a plain byte block, so wider counts are read as little-endian at their
  // offsets, not through a cast pointer.
  EXPECT_EQ(engine::GetLE32(props + tutil::curprops::kRecords), 197u);
  EXPECT_EQ(props[tutil::curprops::kKeyed], 1);
  EXPECT_EQ(engine::GetLE16(props + tutil::curprops::kSecondaries), 1);
  EXPECT_STREQ(reinterpret_cast<char*>(props + tutil::curprops::kSortOrder), "DBWINUS0");
  // A failed fill leaves the session usable: its handle still exits with 0.
  EXPECT_EQ(tutil::TUFillCURProps(h, (dir / "missing.db").c_str(), props),
            engine::err::kTableNotFound);
  EXPECT_EQ(tutil::TUExit(h), 0);
  engine::Stop();
}

}  // namespace

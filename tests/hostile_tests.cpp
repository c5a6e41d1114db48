// A folder others can write, tried as an attacker who can write it and waits for root to run
// pxrepair there: links, pipes, outputs over tables, files that claim gigabytes, a prune beside a
// repair, names that are no UTF-8 and names near the limit. Each case is something that once
// turned a repair against its user. POSIX: links, pipes, owners and sparse files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "engine/format/writer.h"
#include "support/cli_run.h"
#include "support/damage.h"
#include "support/testsupport.h"

namespace fs = std::filesystem;
using engine::FieldType;
using pxtest::Pxrepair;
using pxtest::Quote;

namespace {

// A keyed table with a secondary index and a blob file: every member kind a folder holds.
std::string MakeAccount(const std::string& dir, const std::string& name = "Account") {
  engine::TableDesign design;
  design.fields = {pxtest::Field("Id", FieldType::Long, 4),
                   pxtest::Field("Name", FieldType::Alpha, 16),
                   pxtest::Field("Note", FieldType::Memo, 15)};
  design.keyFields = 1;
  design.secondaries.push_back({{1}, {false}, true, true, "ByName", "", "", 1, {}, {}});
  EXPECT_TRUE(engine::CompleteFields(design.fields).ok());
  std::vector<engine::WriteRecord> recs;
  for (int i = 1; i <= 200; ++i) {
    engine::WriteRecord r;
    // 35 is the sum of the field sizes, 4 + 16 + 15. Name starts at offset 4, right behind Id, and
    // the bytes of Note stay zero here because its content is passed through r.blobs.
    r.bytes.assign(35, 0);
    EXPECT_TRUE(engine::EncodeField(design.fields[0], engine::Value::Int(i), r.bytes.data()).ok());
    EXPECT_TRUE(engine::EncodeField(
        design.fields[1], engine::Value::Text("name" + std::to_string(i)), r.bytes.data() + 4).ok());
    // One slot per field, in field order; only slot 2, the memo, is filled.
    r.blobs.resize(3);
    r.blobs[2].present = true;
    // The memos run from 31 to 230 bytes, so each is longer than the 15 bytes of its field and no
    // two have the same length.
    r.blobs[2].bytes.assign(30 + i, 'n');
    recs.push_back(std::move(r));
  }
  const std::string path = dir + "/" + name + ".DB";
  // EXPECT rather than ASSERT, because the latter returns without a value and does not compile in
  // a function that returns a string.
  EXPECT_TRUE(engine::CreateTable(path, design, recs).ok());
  return path;
}

// Every file under a folder with its bytes.
std::map<std::string, std::vector<uint8_t>> Tree(const std::string& dir) {
  // Keyed by path, so comparing two snapshots reveals added, removed and changed files. Links are
  // left out explicitly, since is_regular_file looks through them; empty folders leave no trace.
  std::map<std::string, std::vector<uint8_t>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && !e.is_symlink())
      out[e.path().string()] = pxtest::ReadFile(e.path().string());
  return out;
}

// A command of pxrepair with a time limit, and the most memory it held.
struct Measured {
  // Stays -1 when the command was ended by a signal, as it is after a timeout.
  int code = -1;
  bool timedOut = false;
  long maxRssKiB = 0;
};
// Forks by hand because the tests need a time limit and the peak memory, and wait4 gives the
// latter together with the exit status.
Measured RunMeasured(const std::string& args, int seconds = 20) {
  Measured m;
  const pid_t child = fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl("/bin/sh", "sh", "-c", (std::string(PX_PXREPAIR) + " " + args).c_str(), nullptr);
    // Reached only if execl fails. _exit skips the exit handlers and stream buffers inherited from
    // the test process, which would otherwise run or be flushed twice.
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int st = 0;
  struct rusage ru {};
  for (;;) {
    // WNOHANG returns 0 while the child still runs, so the loop can look at the clock between
    // polls, ten milliseconds apart.
    const pid_t r = wait4(child, &st, WNOHANG, &ru);
    if (r == child) break;
    if (std::chrono::steady_clock::now() > deadline) {
      m.timedOut = true;
      kill(child, SIGKILL);
      // A blocking wait after the kill collects the child, so no zombie remains and st and ru are
      // filled in.
      wait4(child, &st, 0, &ru);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  m.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  // Linux counts in KiB and includes the descendants the child has waited for, so pxrepair is
  // measured even when the shell runs it as a process of its own.
  m.maxRssKiB = ru.ru_maxrss;
  return m;
}

class Hostile : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running. Root is needed, among other things, to hand
  // a folder to another user with chown.
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root: the attacks are root's repair in another user's folder";
  }
};

TEST_F(Hostile, LinksAreNeverFollowed) {
  struct Case {
    const char* name;
    // Sets the trap in the data folder after the table is made and before the repair runs;
    // elsewhere is the place no repair may touch.
    std::function<void(const std::string& data, const std::string& elsewhere)> plant;
    const char* says;
  } cases[] = {
      {"RECOVERY a link",
       [](auto& data, auto& elsewhere) {
         fs::create_directory_symlink(elsewhere, data + "/RECOVERY");
       },
       "link"},
      {"RECOVERY/<table> a link",
       [](auto& data, auto& elsewhere) {
         fs::create_directory(data + "/RECOVERY");
         fs::create_directory_symlink(elsewhere, data + "/RECOVERY/Account.DB");
       },
       "link"},
      {"RECOVERY/<table> another user's",
       [](auto& data, auto&) {
         fs::create_directories(data + "/RECOVERY/Account.DB");
         ASSERT_EQ(chown((data + "/RECOVERY/Account.DB").c_str(), 65534, 65534), 0);
       },
       "another user"},
      {"a blob file that is a link",
       [](auto& data, auto& elsewhere) {
         // Moved, not copied: the only blob file now lies outside, and a repair that followed the
         // link would change it there.
         fs::rename(data + "/Account.MB", elsewhere + "/Account.MB");
         fs::create_symlink(elsewhere + "/Account.MB", data + "/Account.MB");
       },
       "link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pxtest::TempDir root;
    fs::create_directories(root / "data");
    fs::create_directories(root / "elsewhere");
    pxtest::Touch(root / "elsewhere/keep", "untouched");
    const std::string table = MakeAccount(root / "data");
    c.plant(root / "data", root / "elsewhere");
    // Taken after the trap is set, since one of the cases itself moves a file into this folder.
    const auto before = Tree(root / "elsewhere");
    const auto r = Pxrepair("repair --force " + Quote(table));
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(Tree(root / "elsewhere"), before);
  }
  // The table itself a link: refused, naming the real path.
  pxtest::TempDir root;
  const std::string real = MakeAccount(root.path(), "Real");
  fs::create_symlink(real, root / "Account.DB");
  const auto r = Pxrepair("repair --force " + Quote(root / "Account.DB"));
  EXPECT_EQ(r.code, 2);
  // The path is resolved with canonical because the temporary folder may itself be reached through
  // a link, and the message names the final target.
  EXPECT_NE(r.err.find("symbolic link to " + fs::canonical(real).string()), std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(root / "RECOVERY"));
}

TEST_F(Hostile, PruneRemovesOnlyItsOwnFoldersAndNeverThroughALink) {
  pxtest::TempDir root;
  fs::create_directories(root / "data");
  // Named like the timestamped folders a repair makes, as is the link to it below, so the name
  // alone would make it look like something to prune.
  fs::create_directories(root / "elsewhere/20240101-000000");
  pxtest::Touch(root / "elsewhere/20240101-000000/keep", "untouched");
  const std::string table = MakeAccount(root / "data");
  // A real repair leaves a folder of its own, giving the prune something it is meant to remove.
  ASSERT_EQ(Pxrepair("repair --force " + Quote(table)).code, 0);
  const std::string perTable = root / "data/RECOVERY/Account.DB";
  fs::create_directory_symlink(root / "elsewhere/20240101-000000", perTable + "/20240101-000001");
  fs::create_directory(perTable + "/photos");  // not a folder a repair makes
  pxtest::Touch(perTable + "/photos/p.jpg", "a picture");
  // These options ask for nothing to be kept, so whatever survives does so because of what it is,
  // not because of its age.
  const auto r = Pxrepair("prune --keep 0 --including-first " + Quote(table));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(root / "elsewhere/20240101-000000/keep"));
  EXPECT_TRUE(fs::is_symlink(perTable + "/20240101-000001"));
  EXPECT_TRUE(fs::exists(perTable + "/photos/p.jpg"));
  // Counts whatever is left besides the link and the photos folder; zero shows that the repair's
  // own folder did go.
  size_t stamps = 0;
  for (const auto& e : fs::directory_iterator(perTable))
    stamps += !e.is_symlink() && e.path().filename() != "photos";
  EXPECT_EQ(stamps, 0u);
}

TEST_F(Hostile, PipesNeverHangACommand) {
  for (const char* member : {"Account.DB", "Account.PX", "Account.MB", "Account.XG0"}) {
    for (const char* cmd : {"verify", "repair", "describe", "export"}) {
      SCOPED_TRACE(std::string(member) + " " + cmd);
      pxtest::TempDir dir;
      const std::string table = MakeAccount(dir.path());
      // mkfifo fails on an existing name, so the real member has to go first.
      fs::remove(dir / member);
      ASSERT_EQ(mkfifo((dir / member).c_str(), 0666), 0);
      // Opening a pipe to read normally blocks until someone opens it to write, and nobody does
      // here. The limit turns such a hang into a failed check.
      const Measured m = RunMeasured(std::string(cmd) + " " + Quote(table), 10);
      EXPECT_FALSE(m.timedOut);
      EXPECT_EQ(m.code, 2);
    }
  }
}

TEST_F(Hostile, OutputsNeverReplaceATableOrAMember) {
  pxtest::TempDir dir;
  const std::string table = MakeAccount(dir.path());
  // One snapshot serves all the targets: every refusal must leave the folder as it was, and the
  // last comparison covers them together.
  const auto before = Tree(dir.path());
  for (const std::string& target :
       {table, dir / "Account.MB", dir / "Account.XG0", dir / "Account.VAL"}) {
    SCOPED_TRACE(target);
    const auto r = Pxrepair("export -o " + Quote(target) + " " + Quote(table));
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("not written there"), std::string::npos) << r.err;
  }
  // A real table where the report would go stays.
  fs::create_directory(dir / "report");
  const std::string other = MakeAccount(dir / "report", "VERIFY");
  const auto report = Tree(dir / "report");
  EXPECT_EQ(Pxrepair("verify --report-dir " + Quote(dir / "report") + " " + Quote(table)).code, 2);
  EXPECT_EQ(Tree(dir / "report"), report);
  // Removed so that the folder holds again just what the first snapshot saw.
  fs::remove_all(dir / "report");
  EXPECT_EQ(Tree(dir.path()), before);
}

TEST_F(Hostile, FilesThatClaimGigabytesAreReadInBoundedMemory) {
  struct Case {
    const char* member;
    // The sizes are in bytes: 3ull << 30 is 3 GiB. The ull suffix matters, as the shift would
    // overflow an int.
    uint64_t size;
  } cases[] = {{"Account.PX", 3ull << 30},
               {"Account.XG0", 3ull << 30},
               {"Account.YG0", 3ull << 30},
               {"Account.VAL", 2ull << 30},
               {"Account.DB", 17ull << 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    pxtest::TempDir dir;
    const std::string table = MakeAccount(dir.path());
    // resize_file needs an existing file, and not every member listed is sure to have been created
    // with the table.
    if (!fs::exists(dir / c.member)) pxtest::Touch(dir / c.member, "x");
    // The added length reads as zeros and takes up no disk space, so the cases also run on a small
    // disk.
    fs::resize_file(dir / c.member, c.size);  // sparse
    for (const char* cmd : {"verify", "describe"}) {
      const Measured m = RunMeasured(std::string(cmd) + " " + Quote(table), 60);
      EXPECT_FALSE(m.timedOut) << cmd;
      // The bound is 200 MiB, about a tenth of the smallest size claimed, so a command that loads
      // the whole file fails.
      EXPECT_LT(m.maxRssKiB, 200 * 1024) << cmd;
    }
    const auto v = Pxrepair("verify --json " + Quote(table));
    // The validity file has a finding of its own name. For the table itself only time and memory
    // are checked.
    if (std::string(c.member) == "Account.VAL") {
      EXPECT_NE(v.out.find("val.size"), std::string::npos) << v.out;
    } else if (std::string(c.member) != "Account.DB") {
      EXPECT_EQ(v.code, 1) << v.out;  // never called clean
      EXPECT_NE(v.out.find("file_size"), std::string::npos) << v.out;
    }
  }
}

// A prune looping beside 100 repairs removes nothing a repair is using: every repair succeeds.
TEST_F(Hostile, PruneBesideRunningRepairs) {
  pxtest::TempDir dir;
  const std::string table = MakeAccount(dir.path());
  // Atomic because one thread writes it while the other reads it in its loop.
  std::atomic<bool> done{false};
  std::thread pruner([&] {
    while (!done) (void)Pxrepair("prune --keep 0 --including-first -q " + Quote(table));
  });
  int failures = 0;
  for (int i = 0; i < 100; ++i) {
    const auto r = Pxrepair("repair --force -q " + Quote(table));
    if (r.code != 0) {
      ++failures;
      // Recorded without leaving the loop: an early return would destroy a thread not yet joined,
      // which ends the whole program.
      ADD_FAILURE() << "repair " << i << ": " << r.err;
    }
  }
  // Set before the join, which would otherwise wait forever for the looping thread.
  done = true;
  pruner.join();
  EXPECT_EQ(failures, 0);
}

TEST_F(Hostile, NamesThatAreNoUtf8StayJson) {
  pxtest::TempDir dir;
  // In UTF-8 the byte 0xE9 opens a three-byte sequence, but the ".DB" behind it cannot continue
  // one, so the file name is invalid.
  const std::string table = MakeAccount(dir.path(), "Kunde\xE9");  // Latin-1, not UTF-8
  for (const char* cmd :
       {"verify --json", "repair --force --json", "describe --json", "prune --json"}) {
    SCOPED_TRACE(cmd);
    const auto r = Pxrepair(std::string(cmd) + " " + Quote(table));
    std::istringstream in(r.out);
    size_t lines = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      ++lines;
      // With exceptions off a parse error gives a discarded value. The parser also rejects strings
      // that are not valid UTF-8, so a name copied raw into the output fails here.
      const auto j = nlohmann::json::parse(line, nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << line;
      // Only the ASCII part is compared, leaving open how the odd byte is shown.
      EXPECT_NE(j.value("table", std::string()).find("Kunde"), std::string::npos);
    }
    EXPECT_EQ(lines, 1u);
  }
  // And text output prints no control character of a name.
  const std::string bell = MakeAccount(dir.path(), "Bell\x1b[2J");
  const auto r = Pxrepair("verify " + Quote(bell));
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_NE(r.out.find("\\x1B[2J"), std::string::npos) << r.out;
}

TEST_F(Hostile, ATableNameNearTheLimitIsRepaired) {
  pxtest::TempDir dir;
  // With ".DB" the name is 240 bytes long, close to the 255 that common Linux file systems allow,
  // so longer names derived from it have little room.
  const std::string table = MakeAccount(dir.path(), std::string(237, 'T'));
  // Actual damage is needed because this repair runs without --force, unlike the ones above.
  ASSERT_TRUE(damage::PrevLinkWrong(table));
  const auto r = Pxrepair("repair " + Quote(table));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Pxrepair("verify " + Quote(table)).code, 0);
  // Exactly one folder must lie under the long name, showing that the single repair found room for
  // its backup there.
  size_t folders = 0;
  for (const auto& e : fs::directory_iterator(dir / ("RECOVERY/" + std::string(237, 'T') + ".DB")))
    folders += e.is_directory();
  EXPECT_EQ(folders, 1u);
}

}  // namespace

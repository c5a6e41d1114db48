// A folder others can write, tried as an attacker who can write it and waits for root to run
// pxrepair there: links, pipes, outputs over tables, files that claim gigabytes, a prune beside a
// repair, names that are no UTF-8 and names near the limit. Each case is something that once
// turned a repair against its user. POSIX: links, pipes, owners and sparse files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "engine/format/writer.h"
#include "engine/repair/restore.h"
#include "engine/storage/fsys.h"
#include "engine/storage/output.h"
#include "engine/storage/replace.h"
#include "engine/storage/sha256.h"
#include "support/cli_run.h"
#include "support/damage.h"
#include "support/testsupport.h"

namespace fs = std::filesystem;
using engine::FieldType;
using pxtest::Pxrepair;
using pxtest::Quote;

namespace {

// A keyed table with a secondary index and a blob file: every member kind a folder holds.
std::string MakeAccount(const std::string& dir, const std::string& name = "Account",
                        bool secondary = true) {
  engine::TableDesign design;
  design.fields = {pxtest::Field("Id", FieldType::Long, 4),
                   pxtest::Field("Name", FieldType::Alpha, 16),
                   pxtest::Field("Note", FieldType::Memo, 15)};
  design.keyFields = 1;
  if (secondary)
    design.secondaries.push_back({{1}, {false}, true, true, "ByName", "", "", 1, {}, {}});
  EXPECT_TRUE(engine::CompleteFields(design.fields).ok());
  std::vector<engine::WriteRecord> recs;
  for (int i = 1; i <= 200; ++i) {
    engine::WriteRecord r;
    r.bytes.assign(35, 0);
    EXPECT_TRUE(engine::EncodeField(design.fields[0], engine::Value::Int(i), r.bytes.data()).ok());
    EXPECT_TRUE(engine::EncodeField(design.fields[1],
                                    engine::Value::Text("name" + std::to_string(i)),
                                    r.bytes.data() + 4)
                    .ok());
    r.blobs.resize(3);
    r.blobs[2].present = true;
    r.blobs[2].bytes.assign(30 + i, 'n');
    recs.push_back(std::move(r));
  }
  const std::string path = dir + "/" + name + ".DB";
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

// The second user: she may write the folder (0777, as the folders of these applications are)
// and owns what she plants there; root runs the program.
constexpr uid_t kOther = 65534;

// Runs `plant` as the second user, in a process of hers; false when it failed.
bool AsOther(const std::function<bool()>& plant) {
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(kOther) != 0 || setuid(kOther) != 0) _exit(2);
    _exit(plant() ? 0 : 1);
  }
  int st = 0;
  waitpid(child, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// A process of the second user that takes `step` again and again until it is stopped.
class Flipper {
 public:
  explicit Flipper(std::function<void()> step) {
    pid_ = fork();
    if (pid_ == 0) {
      if (setgid(kOther) != 0 || setuid(kOther) != 0) _exit(2);
      for (;;) step();
    }
  }
  ~Flipper() { Stop(); }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Two names swapped in one step, as an attacker flips a name between her file and a link.
bool Exchange(const std::string& a, const std::string& b) {
  return syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), 2 /* EXCHANGE */) == 0;
}

// A folder of the data, open to every user, with a table in it; and root's own file outside it,
// which no attack may reach.
struct Ground {
  pxtest::TempDir root;
  std::string data, table, secret;
  const std::string kSecret = "root's own bytes, for root's eyes only";
  explicit Ground(bool hersTable = false) {
    data = root / "data";
    fs::create_directories(data);
    fs::create_directories(root / "elsewhere");
    EXPECT_EQ(chmod(data.c_str(), 0777), 0);
    EXPECT_EQ(chmod(root.path().c_str(), 0755), 0);
    table = MakeAccount(data);
    if (hersTable) {  // she owns the table: her files pass every check of ownership
      for (const auto& e : fs::directory_iterator(data))
        EXPECT_EQ(lchown(e.path().c_str(), kOther, kOther), 0);
    }
    secret = root / "elsewhere/secret";
    pxtest::Touch(secret, kSecret);
    EXPECT_EQ(chmod(secret.c_str(), 0600), 0);
  }
  bool SecretUntouched() const {
    struct stat st {};
    return lstat(secret.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
           pxtest::ReadFile(secret) == std::vector<uint8_t>(kSecret.begin(), kSecret.end());
  }
};

// A redo journal as a post writes it (replace.cpp): magic, then per region the name's length and
// the name, the offset, the length and the bytes, then ~0 and the SHA-256 of all before it.
std::vector<uint8_t> RedoJournal(const std::string& file, uint64_t offset,
                                 const std::string& bytes) {
  std::vector<uint8_t> b = {'p', 'x', 'r', 'e', 'd', 'o', '2', '\n'};
  auto put64 = [&](uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put64(file.size());
  b.insert(b.end(), file.begin(), file.end());
  put64(offset);
  put64(bytes.size());
  b.insert(b.end(), bytes.begin(), bytes.end());
  put64(~uint64_t{0});
  engine::Sha256 h;
  h.Update(b.data(), b.size());
  const auto d = h.Finish();
  b.insert(b.end(), d.begin(), d.end());
  return b;
}

// A file layer that, at the n-th step of a kind, lets `act` change the folder: the window between
// a check and the use of what was checked, widened to certainty (where strace once slowed a
// close down).
class ActsAtStep : public engine::FileSystem {
 public:
  ActsAtStep(engine::IoPoint point, std::function<void()> act) : point_(point), act_(act) {}
  bool acted = false;

 protected:
  engine::Status Inject(engine::IoPoint point, const std::string&, size_t*) override {
    if (point == point_ && !acted) {
      acted = true;
      act_();
    }
    return engine::Status::OK();
  }

 private:
  engine::IoPoint point_;
  std::function<void()> act_;
};
struct FileLayer {
  explicit FileLayer(std::shared_ptr<engine::FileSystem> fs) { engine::SetFileSystem(fs); }
  ~FileLayer() { engine::SetFileSystem(nullptr); }
};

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

// 8. A table whose file name takes the 255 bytes a name may have: its journals and temporary files
// take short names of their own, so that it is repaired and written in place, and nothing is left.
TEST_F(Hostile, ATableNameAtTheLimitIsRepaired) {
  // 255 bytes for the .DB; with a secondary index 254 (its .XG0 takes one byte more).
  for (const size_t length : {255, 254}) {
    SCOPED_TRACE(length);
    pxtest::TempDir dir;
    const std::string stem(length - 3, 'T');
    const std::string table = MakeAccount(dir.path(), stem, length < 255);
    ASSERT_EQ(fs::path(table).filename().string().size(), length);
    ASSERT_TRUE(damage::PrevLinkWrong(table));
    const auto r = Pxrepair("repair " + Quote(table));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Pxrepair("verify " + Quote(table)).code, 0);
    size_t folders = 0;
    for (const auto& e : fs::directory_iterator(dir / ("RECOVERY/" + stem + ".DB")))
      folders += e.is_directory();
    EXPECT_EQ(folders, 1u);
    // A write in place, through its redo journal.
    const auto head = pxtest::ReadFile(table);
    ASSERT_TRUE(engine::WriteRegions(table, {{stem + ".DB", 0x10, {head[0x10]}}}).ok());
    for (const auto& e : fs::directory_iterator(dir.path()))
      EXPECT_EQ(e.path().filename().string().rfind(".~", 0), std::string::npos) << e.path();
    EXPECT_EQ(Pxrepair("verify " + Quote(table)).code, 0);
  }
}

}  // namespace

namespace {

// 1. A redo journal she planted names a member that she flips between her own file and a link to a
// root-only file (renameat2 RENAME_EXCHANGE in a loop). She owns the table, so her journal of her
// own files passes every check; recovery writes only into the file it checked, through the
// descriptor it checked it with.
TEST_F(Hostile, ARedoJournalWritesOnlyIntoTheFileItChecked) {
  Ground g(true);
  const std::string member = g.data + "/Account.PX", flip = g.data + "/flip";
  ASSERT_TRUE(AsOther([&] { return symlink(g.secret.c_str(), flip.c_str()) == 0; }));
  const std::string redo = engine::RedoPath(g.table);
  const auto journal = RedoJournal("Account.PX", 0, "HERS");
  auto plant = [&] {
    pxtest::WriteFile(redo, journal);
    ASSERT_EQ(lchown(redo.c_str(), kOther, kOther), 0);
  };
  int applied = 0, refused = 0;
  {
    Flipper flipper([&] { Exchange(member, flip); });
    for (int i = 0; i < 150; ++i) {
      plant();
      const engine::Status s = engine::RecoverReplacement(g.table);
      (s.ok() ? applied : refused)++;
      if (!s.ok()) {
        EXPECT_TRUE(s.IsUntrusted()) << s.message();
      }
      ASSERT_TRUE(g.SecretUntouched()) << "try " << i;
    }
  }
  EXPECT_EQ(applied + refused, 150);
  // The name flipped after the check, before the write: the bytes go to the file checked.
  struct stat st {};
  if (lstat(member.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    ASSERT_TRUE(Exchange(member, flip));
  }
  plant();
  auto layer = std::make_shared<ActsAtStep>(engine::IoPoint::kWrite, [&] {
    EXPECT_TRUE(AsOther([&] { return Exchange(member, flip); }));
  });
  {
    FileLayer using_(layer);
    EXPECT_TRUE(engine::RecoverReplacement(g.table).ok());
  }
  EXPECT_TRUE(layer->acted);
  EXPECT_TRUE(g.SecretUntouched());
  const auto hers = pxtest::ReadFile(flip);  // her file, now under the other name
  EXPECT_EQ(std::string(hers.begin(), hers.begin() + 4), "HERS");
  EXPECT_FALSE(fs::exists(redo));
}

// 2. An export's temporary file swapped for a link to a root-only file while the export writes it
// (once by a flipping process, 150 times; once at the flush before it is put in place): the
// export writes only into the file it made, and never says it wrote one it did not.
TEST_F(Hostile, AnExportIsWrittenOnlyIntoTheFileItMade) {
  Ground g;
  const std::string out = g.data + "/out.jsonl";
  const std::string expected = Pxrepair("export " + Quote(g.table)).out;
  ASSERT_FALSE(expected.empty());
  int whole = 0, failed = 0;
  {
    // She swaps every temporary file she sees for a link to the secret.
    Flipper flipper([&] {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(g.data, ec)) {
        const std::string n = e.path().filename().string();
        if (n.rfind(".~out.jsonl.", 0) != 0) continue;
        const std::string stolen = g.data + "/stolen" + n;
        if (rename(e.path().c_str(), stolen.c_str()) == 0)
          (void)!symlink(g.secret.c_str(), e.path().c_str());
      }
    });
    for (int i = 0; i < 150; ++i) {
      const auto r = Pxrepair("export --force -o " + Quote(out) + " " + Quote(g.table));
      ASSERT_TRUE(g.SecretUntouched()) << "try " << i;
      struct stat st {};
      if (r.code == 0) {
        ++whole;
        // What it says it wrote is there: a regular file of root's with the export.
        ASSERT_EQ(lstat(out.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << "try " << i;
        const auto bytes = pxtest::ReadFile(out);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected) << "try " << i;
      } else {
        // Her link put in the output's place in a race lost at the rename stays hers, and the
        // runs after it are refused: never written through.
        ++failed;
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_TRUE(r.err.find("nothing was written there") != std::string::npos ||
                    r.err.find("not written there: it is a symbolic link") != std::string::npos)
            << r.err;
      }
    }
  }
  EXPECT_EQ(whole + failed, 150);
  // The window between the last write and the rename, widened to certainty.
  std::string temp;
  auto layer = std::make_shared<ActsAtStep>(engine::IoPoint::kSync, [&] {
    for (const auto& e : fs::directory_iterator(g.data))
      if (e.path().filename().string().rfind(".~out2.", 0) == 0) temp = e.path();
    EXPECT_TRUE(AsOther([&] {
      return rename(temp.c_str(), (g.data + "/stolen").c_str()) == 0 &&
             symlink(g.secret.c_str(), temp.c_str()) == 0;
    }));
  });
  {
    FileLayer using_(layer);
    engine::OutputFile file;
    ASSERT_TRUE(file.Open(g.data + "/out2", false).ok());
    ASSERT_NE(file.Stream(), nullptr);
    std::fputs("the export", file.Stream());
    const engine::Status s = file.Commit();
    EXPECT_TRUE(s.IsUntrusted()) << s.message();
  }
  EXPECT_TRUE(layer->acted);
  EXPECT_TRUE(g.SecretUntouched());
  EXPECT_FALSE(fs::exists(g.data + "/out2"));
  const auto kept = pxtest::ReadFile(g.data + "/stolen");  // our file, where she moved it
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "the export");
}

// 3. The name of an export's output is a link she planted (to a root-only file, to a device) or a
// pipe: nothing is written through it, nothing waits on it, and it is said.
TEST_F(Hostile, AnOutputIsNeverWrittenIntoWhatStandsAtItsName) {
  Ground g;
  struct Plant {
    const char* what;
    std::function<bool(const std::string& at)> make;
  } plants[] = {
      {"a link to root's file",
       [&](auto& at) { return symlink(g.secret.c_str(), at.c_str()) == 0; }},
      {"a link to a device", [](auto& at) { return symlink("/dev/null", at.c_str()) == 0; }},
      {"a pipe", [](auto& at) { return mkfifo(at.c_str(), 0666) == 0; }},
  };
  for (const auto& p : plants) {
    for (const char* format : {"jsonl", "csv", "sql", "sqlite", "xlsx"}) {
      SCOPED_TRACE(std::string(p.what) + ", " + format);
      const std::string out = g.data + "/out." + format;
      fs::remove(out);
      ASSERT_TRUE(AsOther([&] { return p.make(out); }));
      const Measured m = RunMeasured("export --force --format " + std::string(format) + " -o " +
                                         Quote(out) + " " + Quote(g.table),
                                     10);
      EXPECT_FALSE(m.timedOut);
      EXPECT_EQ(m.code, 2);
      EXPECT_TRUE(g.SecretUntouched());
      struct stat st {};
      ASSERT_EQ(lstat(out.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, kOther);  // hers, as she left it
    }
  }
  const auto r =
      Pxrepair("export -o " + Quote(g.data + "/out.sql") + " --format sql " + Quote(g.table));
  EXPECT_NE(r.err.find("not written there: it is no regular file"), std::string::npos) << r.err;
  // A report folder that is her link, and a report that is her pipe.
  ASSERT_TRUE(AsOther([&] {
    return symlink((g.root / "elsewhere").c_str(), (g.data + "/report").c_str()) == 0 &&
           mkdir((g.data + "/report2").c_str(), 0777) == 0 &&
           chmod((g.data + "/report2").c_str(), 0777) == 0 &&
           mkfifo((g.data + "/report2/VERIFY.DB").c_str(), 0666) == 0;
  }));
  const auto elsewhere = Tree(g.root / "elsewhere");
  for (const char* report : {"/report", "/report2"}) {
    SCOPED_TRACE(report);
    const Measured m =
        RunMeasured("verify --report-dir " + Quote(g.data + report) + " " + Quote(g.table), 10);
    EXPECT_FALSE(m.timedOut);
    EXPECT_EQ(m.code, 2);
  }
  EXPECT_EQ(Tree(g.root / "elsewhere"), elsewhere);
  EXPECT_TRUE(fs::is_fifo(g.data + "/report2/VERIFY.DB"));
  // A file of the user's own that exists is replaced only when told to.
  const std::string mine = g.data + "/mine.jsonl";
  pxtest::Touch(mine, "kept");
  EXPECT_EQ(Pxrepair("export -o " + Quote(mine) + " " + Quote(g.table)).code, 2);
  EXPECT_EQ(pxtest::ReadFile(mine), std::vector<uint8_t>({'k', 'e', 'p', 't'}));
  EXPECT_EQ(Pxrepair("export --force -o " + Quote(mine) + " " + Quote(g.table)).code, 0);
  EXPECT_NE(pxtest::ReadFile(mine).size(), 4u);
}

// 4. Blob files planted where an export's blobs go: a link to a root-only file and a pipe in the
// names of two blobs. Neither is written or waited on; each blob goes to the next free name, said,
// and its cell names the file that holds it.
TEST_F(Hostile, BlobFilesAreMadeNewWhateverStandsInTheirNames) {
  Ground g;
  engine::TableDesign design;
  design.fields = {pxtest::Field("Id", FieldType::Long, 4),
                   pxtest::Field("Picture", FieldType::Graphic, 10)};
  design.keyFields = 1;
  ASSERT_TRUE(engine::CompleteFields(design.fields).ok());
  std::vector<engine::WriteRecord> recs;
  for (int i = 1; i <= 3; ++i) {
    engine::WriteRecord r;
    r.bytes.assign(14, 0);
    ASSERT_TRUE(engine::EncodeField(design.fields[0], engine::Value::Int(i), r.bytes.data()).ok());
    r.blobs.resize(2);
    r.blobs[1].present = true;
    r.blobs[1].bytes.assign(100 + i, static_cast<uint8_t>('0' + i));
    recs.push_back(std::move(r));
  }
  const std::string table = g.data + "/Pictures.DB";
  ASSERT_TRUE(engine::CreateTable(table, design, recs).ok());
  const std::string blobs = g.data + "/blobs";
  ASSERT_TRUE(AsOther([&] {
    return mkdir(blobs.c_str(), 0777) == 0 && chmod(blobs.c_str(), 0777) == 0 &&
           symlink(g.secret.c_str(), (blobs + "/record1-field2.bin").c_str()) == 0 &&
           mkfifo((blobs + "/record2-field2.bin").c_str(), 0666) == 0;
  }));
  const Measured m =
      RunMeasured("export --format jsonl --blobs dir:" + Quote(blobs) + " " + Quote(table), 10);
  EXPECT_FALSE(m.timedOut);
  EXPECT_EQ(m.code, 0);
  EXPECT_TRUE(g.SecretUntouched());
  const auto r = Pxrepair("export --blobs dir:" + Quote(blobs) + " " + Quote(table));
  EXPECT_NE(r.err.find("record1-field2.bin is taken"), std::string::npos) << r.err;
  std::istringstream lines(r.out);
  int record = 0;
  for (std::string line; std::getline(lines, line);) {
    ++record;
    const std::string cell = nlohmann::json::parse(line)["Picture"];
    SCOPED_TRACE(cell);
    struct stat st {};
    ASSERT_EQ(lstat((blobs + "/" + cell).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(pxtest::ReadFile(blobs + "/" + cell),
              std::vector<uint8_t>(100 + record, static_cast<uint8_t>('0' + record)));
    if (record <= 2) {
      EXPECT_NE(cell, "record" + std::to_string(record) + "-field2.bin");
    }
  }
  EXPECT_EQ(record, 3);
  // With --force a blob file that exists is replaced (by a rename); what is no file is never.
  EXPECT_EQ(Pxrepair("export --force --blobs dir:" + Quote(blobs) + " " + Quote(table)).code, 0);
  EXPECT_TRUE(fs::is_symlink(blobs + "/record1-field2.bin"));
  EXPECT_TRUE(fs::is_fifo(blobs + "/record2-field2.bin"));
  EXPECT_TRUE(g.SecretUntouched());
}

// 7. locks --clear with a planted file `locks` and her own RECOVERY/ and RECOVERY/locks: the lock
// files are not moved into a folder she owns (where they would be hers to delete); they stay, and
// the command says why and what to do.
TEST_F(Hostile, LockFilesAreMovedOnlyIntoAFolderOfRoots) {
  struct Case {
    const char* name;
    bool herRecovery, herLocks;
    int code;
  } cases[] = {
      {"her RECOVERY and RECOVERY/locks", true, true, 1},
      {"her RECOVERY/locks in root's RECOVERY", false, true, 1},
      {"only her file named locks", false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ground g;
    pxtest::Touch(g.data + "/PARADOX.LCK", std::string(32, 'p'));
    ASSERT_TRUE(AsOther([&] {
      std::ofstream(g.data + "/locks") << "hers";
      return true;
    }));
    const std::string recovery = g.data + "/RECOVERY", locks = recovery + "/locks";
    if (c.herRecovery) {
      ASSERT_TRUE(AsOther([&] {
        return mkdir(recovery.c_str(), 0777) == 0 && chmod(recovery.c_str(), 0777) == 0 &&
               mkdir(locks.c_str(), 0777) == 0;
      }));
    } else {
      fs::create_directory(recovery);
      if (c.herLocks) {  // root's RECOVERY is not hers to write in: made for her
        fs::create_directory(locks);
        ASSERT_EQ(chown(locks.c_str(), kOther, kOther), 0);
      }
    }
    const auto r = Pxrepair("locks --clear " + Quote(g.data));
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    if (c.code == 1) {
      EXPECT_NE(r.out.find("belongs to another user"), std::string::npos) << r.out;
      EXPECT_TRUE(fs::exists(g.data + "/PARADOX.LCK"));
      continue;
    }
    EXPECT_FALSE(fs::exists(g.data + "/PARADOX.LCK"));
    for (const char* f : {"/RECOVERY", "/RECOVERY/locks"}) {
      struct stat st {};
      ASSERT_EQ(lstat((g.data + f).c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 0u) << f;
      EXPECT_EQ(st.st_mode & 022, 0u) << f;
    }
    EXPECT_EQ(pxtest::ReadFile(g.data + "/locks"), std::vector<uint8_t>({'h', 'e', 'r', 's'}));
  }
}

// 11. A pipe named PDOXUSRS.LCK: listed, named by what it is, never opened, never moved.
TEST_F(Hostile, APipeNamedLikeALockFileIsListedAndLeft) {
  Ground g;
  ASSERT_TRUE(AsOther([&] { return mkfifo((g.data + "/PDOXUSRS.LCK").c_str(), 0666) == 0; }));
  const auto list = Pxrepair("locks --json " + Quote(g.data));
  EXPECT_EQ(list.code, 0) << list.err;
  const auto files = nlohmann::json::parse(list.out)["files"];
  ASSERT_EQ(files.size(), 1u) << list.out;
  EXPECT_EQ(files[0]["file"], "PDOXUSRS.LCK");
  EXPECT_EQ(files[0]["regular"], false);
  EXPECT_NE(files[0].value("not_read", std::string()).find("pipe"), std::string::npos) << list.out;
  const Measured m = RunMeasured("locks --clear " + Quote(g.data), 10);
  EXPECT_FALSE(m.timedOut);
  EXPECT_EQ(m.code, 1);
  EXPECT_TRUE(fs::is_fifo(g.data + "/PDOXUSRS.LCK"));
}

// 9. A table of 35 KB made sparse to 2 GiB: verify, repair and export hold a bounded memory (the
// same bound as for the files that claim gigabytes above; here 8, 36 and 7.5 MB, under the
// sanitizers about 90; the repair once held the 2 GB it never needed).
TEST_F(Hostile, ASparseTableOfTwoGigabytesIsRepairedInBoundedMemory) {
  pxtest::TempDir dir;
  const std::string table = MakeAccount(dir.path());
  fs::resize_file(table, 2ull << 30);
  for (const std::string& cmd :
       std::vector<std::string>{"verify", "export -o " + Quote(dir / "out.jsonl"), "repair"}) {
    const Measured m = RunMeasured(cmd + " " + Quote(table), 60);
    EXPECT_FALSE(m.timedOut) << cmd;
    EXPECT_LE(m.code, 1) << cmd;
    EXPECT_LT(m.maxRssKiB, 200 * 1024) << cmd;
  }
  EXPECT_EQ(Pxrepair("verify " + Quote(table)).code, 0);
}

// 10. A database export killed before it was put in place leaves its temporary file; the next
// export to that file removes it. One of somebody else's in that name stays.
TEST_F(Hostile, AKilledExportLeavesNoTemporaryFileBehind) {
  Ground g;
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);  // a process that no longer runs
  const std::string killed = g.data + "/.~out.sqlite." + std::to_string(gone) + ".0.tmp";
  const std::string hers = g.data + "/.~out.sqlite." + std::to_string(gone) + ".1.tmp";
  pxtest::Touch(killed, "half a database");
  ASSERT_TRUE(AsOther([&] { return symlink(g.secret.c_str(), hers.c_str()) == 0; }));
  const auto r =
      Pxrepair("export --format sqlite -o " + Quote(g.data + "/out.sqlite") + " " + Quote(g.table));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_TRUE(fs::is_symlink(hers));
  EXPECT_TRUE(g.SecretUntouched());
  std::vector<std::string> temps;
  for (const auto& e : fs::directory_iterator(g.data))
    if (e.path().filename().string().rfind(".~", 0) == 0) temps.push_back(e.path().filename());
  EXPECT_EQ(temps, std::vector<std::string>{fs::path(hers).filename()});
}

// The only stamp folder of a table's recovery folders.
std::string OnlyStamp(const std::string& perTable) {
  std::vector<std::string> stamps;
  for (const auto& e : fs::directory_iterator(perTable)) stamps.push_back(e.path());
  EXPECT_EQ(stamps.size(), 1u);
  return stamps.empty() ? "" : stamps[0];
}

// 5. A RECOVERY/ she made before the first repair, whose RECOVERY/T.DB she then renames to U.DB:
// root's restore of U puts nothing back. Nor does a restore from a folder whose record names
// another table, or whose files are not those it recorded; nor from a per-table or stamp folder of
// hers. Each time the table stays as it was and the command says why and what to do.
TEST_F(Hostile, ARestoreTrustsOnlyTheFoldersAndFilesOfItsOwnBackup) {
  struct Case {
    const char* name;
    std::function<void(Ground& g, const std::string& stamp)> after;  // after the repair of T
    const char* says;
    bool herRecovery;
  } cases[] = {
      {"her RECOVERY, T's folder renamed to U's",
       [](Ground& g, auto&) {
         ASSERT_TRUE(AsOther([&] {
           return rename((g.data + "/RECOVERY/Account.DB").c_str(),
                         (g.data + "/RECOVERY/Other.DB").c_str()) == 0;
         }));
       },
       "belongs to another user", true},
      {"T's folder renamed to U's in a RECOVERY others could write",
       [](Ground& g, auto&) {
         fs::rename(g.data + "/RECOVERY/Account.DB", g.data + "/RECOVERY/Other.DB");
       },
       "keeps a backup of Account.DB, not of Other.DB", false},
      {"a backup file of U's swapped",
       [](Ground& g, auto&) {
         fs::rename(g.data + "/RECOVERY/Account.DB", g.data + "/RECOVERY/Other.DB");
         const std::string stamp = OnlyStamp(g.data + "/RECOVERY/Other.DB");
         // The record now says U and the files' digests, then a file changes.
         std::string record;
         for (const auto b : pxtest::ReadFile(stamp + "/MANIFEST.txt")) record += char(b);
         record.replace(record.find("Account.DB"), 10, "Other.DB\0\0");
         record.replace(record.find("10:Other.DB"), 11, "8:Other.DB");
         pxtest::Touch(stamp + "/MANIFEST.txt", record.c_str());
         pxtest::Touch(stamp + "/Backup.PX", "not the index");
       },
       "is not the file the backup's record names", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ground g;
    const std::string other = MakeAccount(g.data, "Other");
    if (c.herRecovery) {
      ASSERT_TRUE(AsOther([&] {
        const std::string r = g.data + "/RECOVERY";
        return mkdir(r.c_str(), 0777) == 0 && chmod(r.c_str(), 0777) == 0;
      }));
    }
    const auto repaired = Pxrepair("repair --force -q " + Quote(g.table));
    ASSERT_EQ(repaired.code, 0);
    EXPECT_EQ(repaired.err.find("a restore will not put this backup back") != std::string::npos,
              c.herRecovery)
        << repaired.err;
    c.after(g, "");
    const auto before = Tree(g.data);
    const auto r = Pxrepair("restore " + Quote(other));
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(Tree(g.data), before);  // nothing put back, nothing kept: the table as it was
    EXPECT_EQ(Pxrepair("verify -q " + Quote(other)).code, 0);
  }
  // A per-table folder and a stamp folder of hers are not used either.
  for (const bool perTable : {true, false}) {
    SCOPED_TRACE(perTable ? "her per-table folder" : "her stamp folder");
    Ground g;
    ASSERT_EQ(Pxrepair("repair --force -q " + Quote(g.table)).code, 0);
    const std::string folder =
        perTable ? g.data + "/RECOVERY/Account.DB" : OnlyStamp(g.data + "/RECOVERY/Account.DB");
    ASSERT_EQ(chown(folder.c_str(), kOther, kOther), 0);
    const auto before = Tree(g.data);
    const auto r = Pxrepair("restore " + Quote(g.table));
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_EQ(Tree(g.data), before);
  }
}

// A structure is never borrowed from a backup in a RECOVERY/ of hers: a table whose header was
// zeroed takes its structure from its own backup while RECOVERY/ is root's, and not once it is
// hers.
TEST_F(Hostile, AStructureIsBorrowedOnlyFromATrustedBackup) {
  Ground g;
  ASSERT_EQ(Pxrepair("repair --force -q " + Quote(g.table)).code, 0);
  auto bytes = pxtest::ReadFile(g.table);
  std::fill(bytes.begin(), bytes.begin() + 0x78, 0);
  pxtest::WriteFile(g.table, bytes);
  auto borrowed = [&] {
    return Pxrepair("verify -v " + Quote(g.table)).out.find("its backup") != std::string::npos;
  };
  EXPECT_TRUE(borrowed());
  ASSERT_EQ(chown((g.data + "/RECOVERY").c_str(), kOther, kOther), 0);
  EXPECT_FALSE(borrowed());
  EXPECT_NE(
      Pxrepair("verify " + Quote(g.table)).err.find("its backups lent the table no structure"),
      std::string::npos);
}

// 12. A backup member that is a link: the restore refuses the folder and says so, removing
// nothing of the table (it once removed the table's .PX, saying the backup "has no such file").
TEST_F(Hostile, ABackupMemberThatIsALinkIsNeverPutBack) {
  Ground g;
  ASSERT_EQ(Pxrepair("repair --force -q " + Quote(g.table)).code, 0);
  const std::string stamp = OnlyStamp(g.data + "/RECOVERY/Account.DB");
  fs::rename(stamp + "/Backup.PX", g.root / "elsewhere/Backup.PX");
  fs::create_symlink(g.root / "elsewhere/Backup.PX", stamp + "/Backup.PX");
  const auto before = Tree(g.data);
  const auto r = Pxrepair("restore " + Quote(g.table));
  EXPECT_EQ(r.code, 2) << r.out;
  EXPECT_NE(r.err.find("Backup.PX is a symbolic link"), std::string::npos) << r.err;
  EXPECT_EQ(Tree(g.data), before);
  EXPECT_TRUE(fs::exists(g.data + "/Account.PX"));
}

// 6. A restore killed at every step of its work, the .FAM, .TV and .VAL among what it puts back:
// the next command (each begins by finishing or undoing an interrupted replacement) leaves the
// family whole, as it was or as the backup has it, and no temporary file of the restore stays.
TEST_F(Hostile, ARestoreKilledAtAnyStepIsFinishedOrUndoneByTheNextCommand) {
  pxtest::TempDir dir;
  const std::string table = MakeAccount(dir.path());
  for (const char* companion : {"Account.FAM", "Account.TV", "Account.VAL"})
    pxtest::Touch(dir / companion, std::string("as the backup keeps it: ") + companion);
  ASSERT_EQ(Pxrepair("repair --force -q " + Quote(table)).code, 0);
  auto family = [&] {
    std::map<std::string, std::vector<uint8_t>> out;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.is_regular_file()) out[e.path().filename().string()] = pxtest::ReadFile(e.path());
    return out;
  };
  const auto backup = family();
  // The family as it stands before the restore: every member different from the backup's.
  for (const char* companion : {"Account.FAM", "Account.TV", "Account.VAL"})
    pxtest::Touch(dir / companion, std::string("as it stands now: ") + companion);
  ASSERT_TRUE(damage::PrevLinkWrong(table));
  fs::remove(dir / "Account.XG0");
  fs::remove(dir / "Account.YG0");
  const auto standing = family();
  std::vector<std::string> stamps;
  for (const auto& e : fs::directory_iterator(dir / "RECOVERY/Account.DB"))
    stamps.push_back(e.path().filename());
  ASSERT_EQ(stamps.size(), 1u);
  bool finished = false;
  int kills = 0;
  for (int64_t n = 0; !finished && n < 400; ++n) {
    SCOPED_TRACE("killed at step " + std::to_string(n));
    const pxtest::FaultRun run = pxtest::RunWithFault(pxtest::Fault::kKilled, n, [&] {
      engine::RestoreReport rep;
      return engine::RestoreTable(table, stamps[0], false, rep).ok();
    });
    finished = run.finished;
    if (!finished) ++kills;
    // The next command's first step.
    ASSERT_TRUE(engine::RecoverReplacement(table).ok());
    const auto now = family();
    EXPECT_TRUE(now == standing || now == backup);
    for (const auto& [name, bytes] : now) EXPECT_NE(name.rfind(".~", 0), 0u) << name;
    // The family as it stood, again, for the next step.
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.is_regular_file()) fs::remove(e.path());
    for (const auto& [name, bytes] : standing) pxtest::WriteFile(dir / name, bytes);
    for (const auto& e : fs::directory_iterator(dir / "RECOVERY/Account.DB"))
      if (e.path().filename() != stamps[0]) fs::remove_all(e.path());
  }
  EXPECT_TRUE(finished);
  EXPECT_GT(kills, 10);
}

}  // namespace

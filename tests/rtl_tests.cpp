/*
 * Checks the runtime helpers directly, with neither a window nor the engine: path rules, integer
 * conversion, heap blocks, file search and component ownership. The path and conversion tests run
 * tables of cases, with SCOPED_TRACE naming the row that fails. File searches go through Search,
 * which drives the find calls in their required order, mostly over a temporary folder. The heap's
 * live count is shared by the whole program, so that test compares it with its value at the start
 * instead of with zero.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "rtl/classes.h"
#include "rtl/convert.h"
#include "rtl/exceptions.h"
#include "rtl/findfile.h"
#include "rtl/heap.h"
#include "rtl/path.h"
#include "support/testsupport.h"

namespace {

struct PathCase {
  const char* path;
  const char* folder;   // the folder rule
  const char* dataDir;  // the start-up rule
};

// A root keeps its separator, since C: without it would mean the drive's current folder. The
// separator set is passed in, so these cases run on any platform.
TEST(PathRules, FolderAndStartupRulesOverWindowsSeparators) {
  const PathCase cases[] = {
      {"C:\\DATA\\ORDERS.DB", "C:\\DATA", "C:\\DATA\\DATA"},
      {"C:\\ORDERS.DB", "C:\\", "C:\\DATA"},
      {"\\\\SERVER\\SHARE\\ORDERS.DB", "\\\\SERVER\\SHARE", "\\\\SERVER\\SHARE\\DATA"},
      {"C:\\TOOLS\\APP.EXE", "C:\\TOOLS", "C:\\TOOLS\\DATA"},
      {"C:\\APP.EXE", "C:\\", "C:\\DATA"},
      {"C:APP.EXE", "C:", "C:DATA"},
      {"APP.EXE", "", "DATA"},
      {"C:\\DIR\\\\X.DB", "C:\\DIR\\\\", "C:\\DIR\\\\DATA"},  // a separator after another stays
      {"\\X.DB", "\\", "\\DATA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(rtl::FolderOf(c.path, rtl::kWindowsSeparators), c.folder);
    EXPECT_EQ(rtl::StartupDataDir(c.path, rtl::kWindowsSeparators), c.dataDir);
  }
}

TEST(PathRules, FolderAndStartupRulesOverPosixSeparators) {
  const PathCase cases[] = {
      {"/data/ORDERS.DB", "/data", "/data/DATA"},
      {"/ORDERS.DB", "/", "/DATA"},
      {"//server/share/ORDERS.DB", "//server/share", "//server/share/DATA"},
      {"/opt/tools/RepairPx", "/opt/tools", "/opt/tools/DATA"},
      {"RepairPx", "", "DATA"},
      {"/dir//X.DB", "/dir//", "/dir//DATA"},
      {"C:\\NOT\\A\\FOLDER.DB", "", "DATA"},  // backslash is a name character here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(rtl::FolderOf(c.path, rtl::kPosixSeparators), c.folder);
    EXPECT_EQ(rtl::StartupDataDir(c.path, rtl::kPosixSeparators), c.dataDir);
  }
}

TEST(PathRules, ModuleFileNameIsThisExecutable) {
  const std::string exe = rtl::ModuleFileName();
#ifdef _WIN32
  // The expected name is that of the test program itself, so renaming the build target means
  // changing it here too.
  EXPECT_EQ(rtl::ExtractFileName(exe), "rtl_tests.exe");
#else
  EXPECT_EQ(rtl::ExtractFileName(exe), "rtl_tests");
#endif
  EXPECT_TRUE(std::filesystem::exists(exe));
}

// Leading blanks, a sign and the hexadecimal prefixes $ and 0x are accepted; trailing blanks are
// not. 2147483648 is one past the largest 32-bit value and must be refused, not wrapped to a
// negative number. The value column is unused in rejected rows.
TEST(Convert, StrToIntAcceptsIntegersAndRejectsEverythingElse) {
  struct Case {
    const char* text;
    bool ok;
    int32_t value;
  } cases[] = {
      {"12", true, 12},
      {"-7", true, -7},
      {"+5", true, 5},
      {"  42", true, 42},
      {"$1F", true, 31},
      {"0x10", true, 16},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, INT32_MIN},
      {"2147483648", false, 0},
      {"", false, 0},
      {" ", false, 0},
      {"12a", false, 0},
      {"1.5", false, 0},
      {"42 ", false, 0},
      {"-", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.ok) {
      EXPECT_EQ(rtl::StrToInt(c.text), c.value);
    } else {
      EXPECT_THROW(rtl::StrToInt(c.text), rtl::EConvertError);
    }
  }
  try {
    rtl::StrToInt("abc");
  } catch (const rtl::EConvertError& e) {
    EXPECT_EQ(e.Message, "'abc' is not a valid integer value");
  }
}

TEST(Heap, BlockReferences) {
  const size_t before = rtl::LiveBlockCount();
  // A request for zero bytes yields the null reference and counts as no block, so freeing it is
  // harmless.
  EXPECT_EQ(rtl::GetMem(0), rtl::kNullBlock);
  EXPECT_EQ(rtl::LiveBlockCount(), before);
  rtl::FreeMem(rtl::kNullBlock);  // does nothing
  const rtl::BlockRef a = rtl::GetMem(893);
  const rtl::BlockRef b = rtl::GetMem(62);
  EXPECT_NE(a, rtl::kNullBlock);
  EXPECT_NE(a, b);
  auto span = rtl::ResolveBlock(a);
  ASSERT_EQ(span.size(), 893u);
  for (auto byte : span) EXPECT_EQ(byte, std::byte{0});
  rtl::FreeMem(a);
  rtl::FreeMem(b);
  // A freed reference resolves to an empty span, not to the old memory.
  EXPECT_TRUE(rtl::ResolveBlock(a).empty());
  EXPECT_EQ(rtl::LiveBlockCount(), before);
  EXPECT_THROW(rtl::GetMem(rtl::kMaxBlockSize + 1), rtl::EOutOfMemory);
  // The largest possible size must be refused as well, without overflowing on the way to the limit
  // check.
  EXPECT_THROW(rtl::GetMem(UINT64_MAX), rtl::EOutOfMemory);
}

// Collects matching names in the order they are found. FindFirst already fills rec with the first
// match, hence the do loop; FindClose is called even when nothing was found.
std::vector<std::string> Search(const std::string& pattern, uint32_t mask) {
  std::vector<std::string> names;
  rtl::SearchRec rec;
  if (rtl::FindFirst(pattern, mask, rec) == 0) {
    do names.push_back(rec.Name);
    while (rtl::FindNext(rec) == 0);
  }
  rtl::FindClose(rec);
  return names;
}

TEST(FileSearch, WindowsSemanticsOverAFolder) {
  pxtest::TempDir dir;
  pxtest::Touch(dir / "ORDERS.DB");
  pxtest::Touch(dir / "items.db");
  pxtest::Touch(dir / "Zeta.Db");
  pxtest::Touch(dir / ".hidden.db");
  pxtest::Touch(dir / "readonly.DB");
  chmod((dir / "readonly.DB").c_str(), 0444);
  pxtest::Touch(dir / "notes.txt");
  pxtest::Touch(dir / "orders.dbx");
  std::filesystem::create_directory(dir / "OLD.DB");
  // Mask 47 passes over directories only; case-insensitive ordinal order.
  // (root may write a 0444 file; the read-only attribute only matters when it excludes.)
  EXPECT_EQ(
      Search(dir / "*.db", 47),
      (std::vector<std::string>{".hidden.db", "items.db", "ORDERS.DB", "readonly.DB", "Zeta.Db"}));
  // Without the hidden bit the dot file is passed over; with the directory bit OLD.DB comes too.
  EXPECT_EQ(Search(dir / "*.db", 0x20 | 0x01),
            (std::vector<std::string>{"items.db", "ORDERS.DB", "readonly.DB", "Zeta.Db"}));
  // The five files from before plus the folder OLD.DB.
  EXPECT_EQ(Search(dir / "*.db", 47 | 0x10).size(), 6u);
  EXPECT_EQ(Search(dir / "?tems.*", 47), (std::vector<std::string>{"items.db"}));
  // Same list on every run.
  EXPECT_EQ(Search(dir / "*.db", 47), Search(dir / "*.db", 47));
}

TEST(FileSearch, MissingOrUnreadableFolderGivesNothing) {
  EXPECT_TRUE(Search("/no/such/folder/*.db", 47).empty());
  pxtest::TempDir dir;
  EXPECT_TRUE(Search(dir / "*.db", 47).empty());
}

TEST(Classes, OwnerDestroysItsComponentsAndLists) {
  int destroyed = 0;
  // Counts destructions in a variable of the test, which outlives every probe.
  struct Probe : rtl::TComponent {
    Probe(rtl::TComponent* o, int& d) : rtl::TComponent(o), d_(d) {}
    ~Probe() override { ++d_; }
    int& d_;
  };
  auto* root = new rtl::TComponent(nullptr);
  auto* a = new Probe(root, destroyed);
  new Probe(a, destroyed);
  new Probe(root, destroyed);
  a->SetName("a");
  // Only direct children count; the probe owned by a is not among them.
  EXPECT_EQ(root->ComponentCount(), 2);
  EXPECT_EQ(root->FindComponent("a"), a);
  delete a;  // a child freed early leaves its owner's list
  // Deleting a takes the probe it owns along, which makes two.
  EXPECT_EQ(destroyed, 2);
  EXPECT_EQ(root->ComponentCount(), 1);
  delete root;
  // Only the one remaining child is added. Had a stayed in the root's list, it would be deleted a
  // second time here.
  EXPECT_EQ(destroyed, 3);

  rtl::TStringList list;
  list.Add("x");
  EXPECT_EQ(list[0], "x");
  EXPECT_THROW(list.Get(1), rtl::EListError);
  EXPECT_THROW(list.Get(-1), rtl::EListError);
}

}  // namespace

// Verify with the table read ahead by workers (engine/read_ahead.h) finds what one walk finds, on
// every real table and on tables of our own damaged in every way a chain or a block can be, under
// several ways of cutting the read: pieces of one block and of several, one worker and many, a
// ring of one slot and of many.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <new>
#include <thread>

#include "engine/base/worker.h"
#include "engine/check/verify.h"
#include "engine/format/blocks.h"
#include "engine/format/header.h"
#include "engine/format/writer.h"
#include "engine/table/read_ahead.h"
#include "support/damage.h"
#include "support/testsupport.h"

namespace {

namespace fs = std::filesystem;

// A Verification as text, every field of every finding: two that differ anywhere differ here.
std::string Dump(const engine::Verification& v) {
  std::string out = "status " + std::to_string(v.status) + ", header " +
                    std::to_string(v.headerRecords) + ", found " + std::to_string(v.foundRecords) +
                    ", code page " + std::to_string(v.codePage) + "\n";
  for (const auto& f : v.findings)
    out += f.code + " " + std::to_string(static_cast<int>(f.severity)) + " " + f.file + " " +
           std::to_string(f.block) + " " + std::to_string(f.offset) + " [" + f.expected + "|" +
           f.found + "] " + f.message + "\n";
  return out;
}

// The read cut as a test sets it, the default's back when the test is done.
class Shaped {
 public:
  explicit Shaped(const engine::ReadAheadShape& shape) { engine::SetReadAheadShape(shape); }
  ~Shaped() { engine::SetReadAheadShape({}); }
};

std::string VerifyWith(const std::string& table, const engine::ReadAheadShape& shape,
                       engine::OpenOptions open = {}) {
  const Shaped shaped(shape);
  open.mapped = true;
  engine::Verification v;
  const engine::Status s = engine::VerifyUnderLock(table, v, open);
  return s.ok() ? Dump(v) : "fails: " + s.message();
}

// The one walk: no worker reads ahead.
std::string OneWalk(const std::string& table) { return VerifyWith(table, {.workers = 0}); }

struct Cut {
  const char* name;
  engine::ReadAheadShape shape;
};
// pieceBytes below a block's size cut pieces of one block.
const Cut kCuts[] = {
    {"pieces of one block, one worker, one slot", {1, 1, 1}},
    {"pieces of one block, three workers, two slots", {1, 3, 2}},
    {"pieces of 4 KiB, four workers, eight slots", {4 << 10, 4, 8}},
    {"pieces of 16 KiB, two workers, the ring's default", {16 << 10, 2, 0}},
};

// Every cut finds what one walk finds. Returns how many cuts differed (each one said).
int Differences(const std::string& table, engine::OpenOptions open = {}) {
  const std::string one = OneWalk(table);
  int differ = 0;
  for (const Cut& c : kCuts) {
    SCOPED_TRACE(c.name);
    const std::string ahead = VerifyWith(table, c.shape, open);
    if (ahead != one) {
      ++differ;
      if (!open.judgeAhead) {
        EXPECT_EQ(ahead, one);
      }
    }
  }
  return differ;
}

// A keyed (or unkeyed) table of our own: 1 KiB blocks of 35 records, a long key, a name, a logical
// and a date; the names of the records from `textFrom` on are not all ASCII (code page 1252), more
// of them than the text sample takes.
std::string MakeTable(const std::string& dir, const std::string& name, bool keyed,
                      int records = 5000, int textFrom = 2500) {
  engine::TableDesign design;
  design.fields = {pxtest::Field("Id", engine::FieldType::Long, 4),
                   pxtest::Field("Name", engine::FieldType::Alpha, 20),
                   pxtest::Field("Ok", engine::FieldType::Logical, 1),
                   pxtest::Field("Day", engine::FieldType::Date, 4)};
  design.keyFields = keyed ? 1 : 0;
  design.blockKiB = 1;
  EXPECT_TRUE(engine::CompleteFields(design.fields).ok());
  std::vector<engine::WriteRecord> recs(static_cast<size_t>(records));
  for (int i = 0; i < records; ++i) {
    auto& r = recs[static_cast<size_t>(i)].bytes;
    r.assign(29, 0);
    engine::EncodeSortableInt(r.data(), 4, i + 1);
    const std::string text = (i >= textFrom ? "\xC4rger " : "name ") + std::to_string(i * 7 % 991);
    std::copy(text.begin(), text.end(), r.begin() + 4);
    r[24] = i % 2 ? engine::kLogicalTrue : engine::kLogicalFalse;
    engine::EncodeSortableInt(r.data() + 25, 4, 730000 + i);
  }
  const std::string path = dir + "/" + name;
  EXPECT_TRUE(engine::CreateTable(path, design, std::move(recs)).ok());
  return path;
}

// The table's bytes, edited in place by `edit` (header, then the file's bytes).
void Edit(const std::string& table,
          const std::function<void(engine::TableHeader&, std::vector<uint8_t>&)>& edit) {
  std::vector<uint8_t> bytes = pxtest::ReadFile(table);
  engine::TableFile f;
  ASSERT_TRUE(engine::TableFile::FromBytes(bytes, "T.DB", f).ok());
  engine::TableHeader h = f.header();
  edit(h, bytes);
  pxtest::WriteFile(table, bytes);
}
size_t At(const engine::TableHeader& h, uint32_t block) {
  return h.headerSize + size_t{block - 1} * h.blockSize();
}
void Link(const engine::TableHeader& h, std::vector<uint8_t>& b, uint32_t block, uint16_t next) {
  engine::PutLE16(&b[At(h, block)], next);
}
// The record in `slot` of `block`, field at `offset`, takes `bytes`.
void Poke(const engine::TableHeader& h, std::vector<uint8_t>& b, uint32_t block, uint32_t slot,
          uint32_t offset, const std::string& bytes) {
  std::copy(bytes.begin(), bytes.end(),
            b.begin() + static_cast<long>(At(h, block) + engine::kBlockHeaderSize +
                                          slot * h.recordSize + offset));
}

struct Shape {
  const char* name;
  bool keyed;
  std::function<void(const std::string& table)> damage;
};

// Every shape of damage a chain or its blocks can take, each on a table of its own.
std::vector<Shape> Shapes() {
  auto edit = [](auto f) { return [f](const std::string& t) { Edit(t, f); }; };
  using H = engine::TableHeader;
  using B = std::vector<uint8_t>;
  return {
      {"undamaged", true, [](const std::string&) {}},
      {"undamaged, unkeyed", false, [](const std::string&) {}},
      {"the chain reversed", true,
       [](const std::string& t) { ASSERT_TRUE(damage::ReverseChain(t)); }},
      {"the first two blocks swapped", true,
       [](const std::string& t) { ASSERT_TRUE(damage::SwapFirstTwoBlocks(t)); }},
      {"the chain cut after its first block", true,
       [](const std::string& t) { ASSERT_TRUE(damage::ChainCutShort(t)); }},
      {"blocks 11 to 49 off the chain", true, edit([](H& h, B& b) { Link(h, b, 10, 50); })},
      {"a loop back to the first block", true,
       [](const std::string& t) { ASSERT_TRUE(damage::ChainLoop(t)); }},
      {"a loop back into the middle", false, edit([](H& h, B& b) { Link(h, b, 100, 30); })},
      {"two blocks linked to one (a cross-link)", true, edit([](H& h, B& b) {
         Link(h, b, 20, 120);  // 21..119 off the chain, 120 reached from 20 while 119 names it too
       })},
      {"a block moved to the far end of the chain", true, edit([](H& h, B& b) {
         // ..., 9, 11, ..., 143, 10: block 10's records come last.
         const uint32_t last = h.lastBlock;
         Link(h, b, 9, 11);
         Link(h, b, last, 10);
         Link(h, b, 10, 0);
         engine::PutLE16(&b[At(h, 11) + 2], 9);
         engine::PutLE16(&b[At(h, 10) + 2], static_cast<uint16_t>(last));
         engine::PutLE16(&b[0x10], 10);
       })},
      {"the chain turning back after its tenth block", true, edit([](H& h, B& b) {
         // 1, ..., 10, then the last block, the one before it, ..., 11.
         const uint16_t last = h.lastBlock;
         Link(h, b, 10, last);
         for (uint16_t n = last; n >= 11; --n) {
           Link(h, b, n, n > 11 ? static_cast<uint16_t>(n - 1) : 0);
           engine::PutLE16(&b[At(h, n) + 2], n == last ? 10 : static_cast<uint16_t>(n + 1));
         }
         engine::PutLE16(&b[0x10], 11);
       })},
      {"every block damaged", true, edit([](H& h, B& b) {
         for (uint32_t n = 1; n <= h.fileBlocks; ++n) {
           Poke(h, b, n, 0, 24, "\x55");                         // a logical that is no value
           Poke(h, b, n, 2, 0, std::string("\x80\0\0\x01", 4));  // a key out of order
         }
       })},
      {"records zeroed inside blocks", true, edit([](H& h, B& b) {
         Poke(h, b, 20, 5, 0, std::string(29, '\0'));  // its neighbours' fields towards it not zero
         Poke(h, b, 60, 0, 0, std::string(29, '\0'));
         Poke(h, b, 60, 1, 0, std::string(4, '\0'));  // the one after it starts with zero bytes
       })},
      {"only the last block damaged", true, edit([](H& h, B& b) {
         Poke(h, b, h.lastBlock, 0, 25, std::string("\x80\x7F\xFF\xFF", 4));
       })},
      {"a key repeated across a block's edge", true, edit([](H& h, B& b) {
         // Block 40's first key becomes block 39's last.
         std::copy_n(b.begin() + static_cast<long>(At(h, 39) + engine::kBlockHeaderSize +
                                                   34 * h.recordSize),
                     4, b.begin() + static_cast<long>(At(h, 40) + engine::kBlockHeaderSize));
       })},
      {"a block zeroed, another's header wiped, a third's count impossible", true,
       edit([](H& h, B& b) {
         std::fill_n(b.begin() + static_cast<long>(At(h, 30)), h.blockSize(), 0);
         std::fill_n(b.begin() + static_cast<long>(At(h, 60)), engine::kBlockHeaderSize, 0);
         engine::PutLE16(&b[At(h, 90) + 4], 7);
       })},
      {"the file cut short in its last block", false,
       [](const std::string& t) { ASSERT_TRUE(damage::TruncateLastBlock(t)); }},
  };
}

TEST(ReadAhead, VerifyFindsWhatOneWalkFindsOnEveryDamagedShape) {
  pxtest::TempDir dir;
  for (const Shape& shape : Shapes()) {
    SCOPED_TRACE(shape.name);
    const std::string table = MakeTable(dir.path(), "T.DB", shape.keyed);
    shape.damage(table);
    Differences(table);
    for (const auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
  }
}

// The test above catches a read ahead that trusts what it should not: verify given a judge that
// finds nothing in any block (so that the walk looks at no record of a block it took from the
// ring) finds other things than one walk on the damaged tables, under every cut.
TEST(ReadAhead, AJudgeThatTrustsEveryBlockIsCaught) {
  pxtest::TempDir dir;
  engine::OpenOptions blind;
  blind.judgeAhead = [](const engine::Table&) -> engine::BlockJudge {
    return [](const engine::BlockRecordRange&) { return uint8_t{0}; };
  };
  for (const char* name :
       {"every block damaged", "only the last block damaged", "records zeroed inside blocks"}) {
    SCOPED_TRACE(name);
    for (const Shape& shape : Shapes())
      if (std::string(shape.name) == name) {
        const std::string table = MakeTable(dir.path(), "T.DB", shape.keyed);
        shape.damage(table);
        EXPECT_EQ(Differences(table, blind), static_cast<int>(std::size(kCuts)));
      }
    for (const auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
  }
}

TEST(ReadAhead, VerifyFindsWhatOneWalkFindsOnEveryRealTable) {
  PX_REQUIRE_CORPUS();
  std::vector<std::string> tables;
  for (const auto& rel : pxtest::CorpusFiles({"DB", "DBE", "BAC"}))
    tables.push_back(pxtest::CorpusDir() + "/" + rel);
  const fs::path samples = fs::path(pxtest::CorpusDir()).parent_path() / "samples";
  if (fs::exists(samples))
    for (const auto& e : fs::recursive_directory_iterator(samples))
      if (e.is_regular_file() && (e.path().extension() == ".DB" || e.path().extension() == ".db"))
        tables.push_back(e.path().string());
  ASSERT_GT(tables.size(), 30u);
  for (const auto& path : tables) {
    SCOPED_TRACE(path);
    pxtest::TempDir dir;
    const std::string stem = fs::path(path).stem().string();
    for (const auto& e : fs::directory_iterator(fs::path(path).parent_path()))
      if (e.is_regular_file() && e.path().stem() == stem)
        fs::copy_file(e.path(), fs::path(dir.path()) / e.path().filename());
    Differences((fs::path(dir.path()) / fs::path(path).filename()).string());
  }
}

// The walk takes every block of a chain in file order from the ring, touching none of their bytes
// but those the judge found something in; a chain that does not start where the workers do (one
// linked backwards) is read by the walk alone.
TEST(ReadAhead, TheWalkTakesAChainInFileOrderFromTheRing) {
  pxtest::TempDir dir;
  const std::string inOrder = MakeTable(dir.path(), "A.DB", true, 5000, 5000);
  const std::string reversed = MakeTable(dir.path(), "B.DB", true, 5000, 5000);
  ASSERT_TRUE(damage::ReverseChain(reversed));
  struct Case {
    const std::string& table;
    engine::ReadAheadShape shape;
    bool all;  // every chain block from the ring
  };
  for (const Case& c : {Case{inOrder, {1, 1, 1}, true}, Case{inOrder, {4 << 10, 3, 4}, true},
                        Case{reversed, {1, 2, 3}, false}}) {
    const Shaped shaped(c.shape);
    size_t taken = 0, blocks = 0;
    engine::OpenOptions open;
    open.judgeAhead = [](const engine::Table&) -> engine::BlockJudge {
      return [](const engine::BlockRecordRange&) { return uint8_t{0}; };
    };
    open.eachChainBlock = [&](const engine::Table& t, uint16_t b) {
      ++blocks;
      const engine::ReadAhead::Block* a = t.ahead() ? t.ahead()->Current(b) : nullptr;
      if (!a) return;
      ++taken;
      // What the workers made of it is what the block's bytes say.
      EXPECT_EQ(a->examined->records, engine::ExamineBlock(t.file(), b).records);
      EXPECT_EQ(std::memcmp(a->firstKey, t.file().peek(b).data() + engine::kBlockHeaderSize, 4), 0);
    };
    std::unique_ptr<engine::Table> t;
    ASSERT_TRUE(engine::Table::Open(c.table, open, t).ok());
    EXPECT_EQ(blocks, t->chain().blocks.size());
    EXPECT_EQ(taken, c.all ? blocks : 0);
    if (!c.all) {
      EXPECT_EQ(t->ahead(), nullptr);
      continue;
    }
    ASSERT_NE(t->ahead(), nullptr);
    // Every block the workers read whole keeps its examination for the scan of the file.
    for (uint32_t n = 1; n <= t->file().physicalBlocks(); ++n)
      EXPECT_EQ(t->ahead()->verdict(n), 0) << n;
  }
}

// Work beside the caller's gives its Status back, whether it ran on a thread or here, and sees the
// stop it was asked; an exception out of work on a thread comes back as an error, not an end of
// the program. A walk along a chain that is stopped ends where it is and says so, with the blocks
// it took a prefix of the whole chain's.
TEST(Worker, GivesItsStatusBackAndStopsAWalk) {
  {
    engine::Worker w;
    w.Run([](const engine::WalkStop&) { return engine::Status::Corruption("bad block 3"); });
    const engine::Status s = w.Wait();
    EXPECT_TRUE(s.IsCorruption());
    EXPECT_EQ(s.message(), "bad block 3");
    EXPECT_TRUE(w.Wait().ok());  // taken once
  }
  {
    engine::Worker w;
    if (w.Start([](const engine::WalkStop&) -> engine::Status { throw std::bad_alloc(); })) {
      const engine::Status s = w.Wait();
      EXPECT_TRUE(s.IsIOError());
      EXPECT_EQ(s.message(), "out of memory");
    } else {
      EXPECT_FALSE(engine::MoreThanOneProcessor());
    }
  }
  {
    engine::Worker w;
    std::atomic<bool> began{false};
    const bool onThread = w.Start([&](const engine::WalkStop& stop) {
      began = true;
      while (!engine::Stopped(&stop)) std::this_thread::yield();
      return engine::Status::OK();
    });
    if (onThread) {
      while (!began) std::this_thread::yield();
      w.Stop();
      EXPECT_TRUE(w.Wait().ok());
    }
  }
  pxtest::TempDir dir;
  engine::TableFile f;
  ASSERT_TRUE(engine::TableFile::Open(MakeTable(dir.path(), "T.DB", true), f).ok());
  engine::NullReporter none;
  const engine::ChainWalk whole = engine::WalkChain(f, none);
  ASSERT_TRUE(whole.complete);
  ASSERT_GT(whole.blocks.size(), 3u);
  for (const size_t after : {size_t{0}, size_t{3}, whole.blocks.size()}) {
    SCOPED_TRACE(after);
    engine::WalkStop stop{after == 0};
    size_t visited = 0;
    const engine::ChainWalk w = engine::WalkChain(f, none, &stop, [&](uint16_t) {
      if (++visited == after) stop = true;
    });
    EXPECT_EQ(w.stopped, after < whole.blocks.size());
    EXPECT_EQ(w.complete, !w.stopped);
    EXPECT_EQ(w.blocks, std::vector<uint16_t>(whole.blocks.begin(),
                                              whole.blocks.begin() + static_cast<long>(after)));
  }
}

}  // namespace

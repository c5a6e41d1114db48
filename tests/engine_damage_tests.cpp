// Foreign and broken input: each case gives its clear finding or error; nothing crashes,
// hangs or allocates what the file does not hold.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "engine/check/verify.h"
#include "engine/format/blob.h"
#include "engine/format/blocks.h"
#include "engine/format/header.h"
#include "engine/format/index.h"
#include "engine/format/writer.h"
#include "engine/storage/file_digest.h"
#include "engine/storage/fileio.h"
#include "engine/storage/fsys.h"
#include "engine/storage/sha256.h"
#include "engine/table.h"
#include "support/testsupport.h"

namespace {

TEST(SanityGate, ForeignFilesAreNotTables) {
  std::vector<uint8_t> sqlite(4096, 0);
  const char sig[] = "SQLite format 3";
  std::copy(sig, sig + sizeof sig, sqlite.begin());
  sqlite[16] = 0x10;  // page size 4096
  std::vector<uint8_t> jet(2048, 0);
  const uint8_t jetSig[] = {0x00, 0x01, 0x00, 0x00, 'S', 't', 'a', 'n',
                            'd',  'a',  'r',  'd',  ' ', 'J', 'e', 't'};
  std::copy(std::begin(jetSig), std::end(jetSig), jet.begin());
  std::vector<uint8_t> thumbs(4096, 0xD0);  // an OLE compound file signature start
  thumbs[0] = 0xD0;
  thumbs[1] = 0xCF;
  thumbs[2] = 0x11;
  thumbs[3] = 0xE0;
  std::vector<uint8_t> random(8192);
  std::mt19937 rng(7);
  for (auto& b : random) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> shortHeader(0x40, 0);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"sqlite", sqlite}, {"jet", jet},  {"thumbnail cache", thumbs},
      {"random", random}, {"empty", {}}, {"short header", shortHeader},
  };
  pxtest::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pxtest::WriteFile(dir / "T.DB", c.bytes);
    std::unique_ptr<engine::Table> t;
    const engine::Status s = engine::Table::Open(dir / "T.DB", {}, t);
    EXPECT_TRUE(s.IsNotATable()) << s.message();
    EXPECT_EQ(s.message().rfind("not a Paradox table", 0), 0u) << s.message();
    EXPECT_EQ(t, nullptr);
  }
  std::unique_ptr<engine::Table> t;
  EXPECT_TRUE(engine::Table::Open(dir / "missing.DB", {}, t).IsNotFound());
}

// A small valid keyed table: one short key field and an alpha field, records 1..n.
std::vector<uint8_t> SmallTable(int records, int perBlock) {
  engine::TableHeader h;
  h.fileType = 0;
  h.maxTableSize = 1;
  h.headerSize = 2048;
  h.fileVersion = 12;
  h.hasExtension = true;
  h.fileVerID2 = h.fileVerID3 = 0x010C;
  h.encryption1 = engine::kEncryptionConstant;
  h.unknown3E = 0x0F1F;
  h.unknown56 = 0x20;
  h.codePage = 1252;
  h.numFields = 2;
  h.primaryKeyFields = 1;
  h.fieldInfo = {{3, 2}, {1, 10}};
  h.fieldNamePtrs = {0, 0};
  h.tableNameArea.assign(261, 0);
  h.fieldNames = {"Id", "Name"};
  h.fieldNumbers = {1, 2};
  h.sortOrderName = "ascii";
  h.hiFieldID = 3;
  h.recordSize = 12;
  const int blocks = (records + perBlock - 1) / perBlock;
  h.fileBlocks = h.maxBlocks = h.nextBlock = static_cast<uint16_t>(blocks);
  h.firstBlock = blocks ? 1 : 0;
  h.lastBlock = static_cast<uint16_t>(blocks);
  h.numRecords = static_cast<uint32_t>(records);
  h.headerBytesUsed = static_cast<uint16_t>(h.ComputeHeaderBytesUsed());
  std::vector<uint8_t> out = h.Encode();
  for (int b = 0; b < blocks; ++b) {
    std::vector<uint8_t> blk(1024, 0);
    const int n = std::min(perBlock, records - b * perBlock);
    engine::BlockHeader bh{static_cast<uint16_t>(b + 1 < blocks ? b + 2 : 0),
                           static_cast<uint16_t>(b), static_cast<int16_t>((n - 1) * 12)};
    bh.Encode(blk.data());
    for (int i = 0; i < n; ++i) {
      uint8_t* r = blk.data() + 6 + i * 12;
      engine::EncodeSortableInt(r, 2, b * perBlock + i + 1);
      r[2] = 'n';
    }
    out.insert(out.end(), blk.begin(), blk.end());
  }
  return out;
}

struct Damage {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> apply;
  const char* finding;  // expected finding code, or "" for an open error
  size_t recordsFound;
};

TEST(BrokenTables, EachDamageGivesItsFinding) {
  const size_t block1 = 2048, block2 = 2048 + 1024, block3 = 2048 + 2048;
  const Damage cases[] = {
      {"chain loop", [&](auto& b) { engine::PutLE16(&b[block3], 1); }, "chain.loop", 30},
      {"next past the end", [&](auto& b) { engine::PutLE16(&b[block2], 500); },
       "chain.next_past_end", 20},
      {"next to block 0 ends it", [&](auto& b) { engine::PutLE16(&b[block1], 0); }, "", 10},
      {"prev wrong", [&](auto& b) { engine::PutLE16(&b[block2 + 2], 3); }, "chain.prev_wrong", 30},
      {"first block past the end", [&](auto& b) { engine::PutLE16(&b[0x0E], 9); },
       "chain.first_past_end", 0},
      {"header claims 65535 blocks",
       [&](auto& b) {
         engine::PutLE16(&b[0x0C], 65535);
         engine::PutLE16(&b[0x10], 65535);
       },
       "", 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = SmallTable(30, 10);
    c.apply(bytes);
    engine::TableFile f;
    ASSERT_TRUE(engine::TableFile::FromBytes(bytes, "T.DB", f).ok());
    engine::CollectingReporter rep;
    const engine::ChainWalk w = engine::WalkChain(f, rep);
    size_t recs = 0;
    for (uint16_t b : w.blocks) recs += engine::BlockRecords(f, b).size();
    EXPECT_EQ(recs, c.recordsFound);
    if (*c.finding) {
      EXPECT_TRUE(rep.Has(c.finding))
          << (rep.findings.empty() ? "none" : rep.findings.front().code);
    }
    EXPECT_LE(f.physicalBlocks(), 3u);  // bounds come from the real size
  }
}

TEST(BrokenTables, ImpossibleHeadersAreCorruptionNotCrashes) {
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> apply;
  } cases[] = {
      {"field count 0xFFFF", [](auto& b) { engine::PutLE16(&b[0x21], 0xFFFF); }},
      {"field count 0", [](auto& b) { engine::PutLE16(&b[0x21], 0); }},
      {"header size not a multiple", [](auto& b) { engine::PutLE16(&b[0x02], 1000); }},
      {"header larger than the file", [](auto& b) { engine::PutLE16(&b[0x02], 0xF800); }},
      {"unknown file type", [](auto& b) { b[0x04] = 9; }},
      {"block size 5 KiB", [](auto& b) { b[0x05] = 5; }},
      {"version 2", [](auto& b) { b[0x39] = 2; }},
      {"unterminated names",
       [](auto& b) { std::fill(b.begin() + 0x78 + 4 + 8 + 261, b.begin() + 2048, 'x'); }},
  };
  pxtest::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = SmallTable(5, 10);
    c.apply(bytes);
    pxtest::WriteFile(dir / "T.DB", bytes);
    std::unique_ptr<engine::Table> t;
    const engine::Status st = engine::Table::Open(dir / "T.DB", {}, t);
    EXPECT_TRUE(st.IsCorruption() || st.IsNotATable()) << st.message();
  }
  // Impossible field types and a record size that does not match: the structure is unreadable.
  for (auto apply : std::vector<std::function<void(std::vector<uint8_t>&)>>{
           [](auto& b) { b[0x78] = 0x07; }, [](auto& b) { b[0x79] = 3; },
           [](auto& b) { engine::PutLE16(&b[0], 13); }}) {
    auto bytes = SmallTable(5, 10);
    apply(bytes);
    pxtest::WriteFile(dir / "T.DB", bytes);
    std::unique_ptr<engine::Table> t;
    EXPECT_TRUE(engine::Table::Open(dir / "T.DB", {}, t).IsCorruption());
  }
}

// A table bigger than what a 32-bit process can map in one stretch or hold (a sparse file of
// 2,000,000,000 bytes) is mapped in pieces, its end read; read whole, it is refused
// with a status that says so, never with an exception. A 64-bit process maps it whole, so there is
// nothing to see there.
TEST(BrokenTables, ATableTooBigForTheAddressSpaceIsMappedInPiecesOrRefusedWithItsSize) {
  if (sizeof(void*) == 8) GTEST_SKIP() << "a 64-bit process maps the file";
  pxtest::TempDir dir;
  pxtest::WriteFile(dir / "T.DB", SmallTable(5, 10));
  std::filesystem::resize_file(dir / "T.DB", 2000000000u);  // a path of ASCII characters
  for (const bool mapped : {false, true}) {
    SCOPED_TRACE(mapped);
    engine::TableFile f;
    const engine::Status s = engine::TableFile::Open(dir / "T.DB", f, mapped);
    if (mapped) {
      ASSERT_TRUE(s.ok()) << s.message();
      EXPECT_EQ(f.size(), 2000000000u);
      const uint32_t last = f.physicalBlocks();
      EXPECT_EQ(last, engine::kMaxBlocks);  // blocks of 1 KiB: the rest is past the format's
      EXPECT_TRUE(engine::IsBlank(f.block(last).data(), f.blockSize()));
      EXPECT_TRUE(engine::IsBlank(f.peek(last).data(), f.blockSize()));
      const uint8_t* end = f.At(f.size() - 65536, 65536);
      ASSERT_NE(end, nullptr);
      EXPECT_TRUE(engine::IsBlank(end, 65536));
      continue;
    }
    EXPECT_TRUE(s.IsIOError()) << s.message();
    EXPECT_NE(s.message().find("(2000000000 bytes) is too big"), std::string::npos) << s.message();
  }
}

// Blobs of no bytes (a large block and a slot that claim none, or a read limited to none) read as
// empty, in a blob file held in memory and in one read from its file. (A fuzz finding: a read of
// no bytes into no buffer.)
TEST(BlobFiles, BlobsOfNoBytesReadAsEmpty) {
  engine::Bytes mb(3 * engine::kBlobBlockUnit, 0);
  engine::PutLE16(&mb[1], 1);
  uint8_t* large = &mb[engine::kBlobBlockUnit];
  large[0] = 2;
  engine::PutLE16(large + 1, 1);
  engine::PutLE16(large + 7, 1);  // length 0, modification number 1
  uint8_t* sub = &mb[2 * engine::kBlobBlockUnit];
  sub[0] = 3;
  engine::PutLE16(sub + 1, 1);
  uint8_t* slot = sub + engine::kSubAllocHeader;
  slot[0] = engine::kSubAllocDataStart / 16;
  slot[1] = 1;
  engine::PutLE16(slot + 2, 1);
  slot[4] = 5;  // 5 bytes
  pxtest::TempDir dir;
  pxtest::WriteFile(dir / "Z.MB", mb);
  engine::BlobFile inMemory, onDisk;
  ASSERT_TRUE(engine::BlobFile::FromBytes(mb, "Z.MB", inMemory).ok());
  ASSERT_TRUE(engine::BlobFile::Open(dir / "Z.MB", onDisk).ok());
  for (const engine::BlobFile* f : {&inMemory, &onDisk}) {
    engine::BlobRef ref;
    ref.offset = engine::kBlobBlockUnit | 0xFF;
    ref.length = 0;
    ref.modNr = 1;
    engine::Bytes out{1, 2};
    EXPECT_TRUE(f->Read(ref, out).ok());
    EXPECT_TRUE(out.empty());
    ref.offset = 2 * engine::kBlobBlockUnit;  // slot 0
    ref.length = 5;
    EXPECT_TRUE(f->Read(ref, out, 0).ok());
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(f->Read(ref, out).ok());
    EXPECT_EQ(out.size(), 5u);
  }
}

TEST(BrokenTables, AddDataSizeOutOfRangeMakesTheBlockUnreadable) {
  for (int16_t ads : {int16_t{13}, int16_t{-24}, int16_t{12 * 90}}) {
    SCOPED_TRACE(ads);
    auto bytes = SmallTable(30, 10);
    engine::PutLE16(&bytes[2048 + 1024 + 4], static_cast<uint16_t>(ads));
    engine::TableFile f;
    ASSERT_TRUE(engine::TableFile::FromBytes(bytes, "T.DB", f).ok());
    engine::CollectingReporter rep;
    const auto scan = engine::ScanAllBlocks(f, rep);
    EXPECT_TRUE(rep.Has("block.add_data_size"));
    EXPECT_EQ(scan.blocks[1].cls, engine::BlockClass::Unreadable);
    EXPECT_TRUE(engine::BlockRecords(f, 2).empty());
  }
}

TEST(BrokenTables, DeepScanFindsOrphansAndSlack) {
  auto bytes = SmallTable(30, 10);
  // Cut the chain after block 1: block 2 and 3 become orphans with their records.
  engine::PutLE16(&bytes[2048], 0);
  // Delete the last record of block 1 by shrinking addDataSize: it stays as slack.
  engine::PutLE16(&bytes[2048 + 4], 8 * 12);
  engine::TableFile f;
  ASSERT_TRUE(engine::TableFile::FromBytes(bytes, "T.DB", f).ok());
  engine::CollectingReporter rep;
  const auto scan = engine::ScanAllBlocks(f, rep);
  ASSERT_EQ(scan.blocks.size(), 3u);
  EXPECT_EQ(scan.blocks[0].cls, engine::BlockClass::Chain);
  EXPECT_EQ(scan.blocks[0].records, 9u);
  EXPECT_EQ(scan.blocks[0].slackRecords, 1u);
  EXPECT_EQ(scan.blocks[1].cls, engine::BlockClass::Orphan);
  EXPECT_EQ(scan.blocks[2].cls, engine::BlockClass::Orphan);
  EXPECT_EQ(scan.blocks[2].records, 10u);
}

TEST(BrokenTables, FreeListLoopIsReportedAndEnds) {
  auto bytes = SmallTable(10, 10);
  // Append two free blocks that point at each other.
  bytes.resize(bytes.size() + 2048, 0);
  engine::PutLE16(&bytes[0x0C], 3);
  engine::PutLE16(&bytes[0x3A], 3);
  engine::PutLE16(&bytes[0x4D], 2);
  engine::PutLE16(&bytes[2048 + 1024], 3);
  engine::PutLE16(&bytes[2048 + 2048], 2);
  engine::TableFile f;
  ASSERT_TRUE(engine::TableFile::FromBytes(bytes, "T.DB", f).ok());
  engine::CollectingReporter rep;
  EXPECT_EQ(engine::WalkFreeList(f, rep).size(), 2u);
  EXPECT_TRUE(rep.Has("free.loop"));
}

// A mapped file reads the same after its pages were given back, and a file cut short under its
// mapping (by a program that knows nothing of our locks) reads as zeros past its new end instead
// of bringing the process down.
TEST(MappedFiles, GiveBackTheirPagesAndSurviveAFileCutShortUnderThem) {
  pxtest::TempDir dir;
  std::vector<uint8_t> bytes(5 * 4096 + 100);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  pxtest::WriteFile(dir / "F.DB", bytes);
  engine::FileBytes f;
  ASSERT_TRUE(engine::FileBytes::Map(dir / "F.DB", f).ok());
  ASSERT_TRUE(f.mapped());
  const engine::ByteView v = f.view();
  ASSERT_EQ(v.size(), bytes.size());
  EXPECT_TRUE(std::equal(v.begin(), v.end(), bytes.begin()));
  f.ReleaseResident();
  EXPECT_TRUE(std::equal(v.begin(), v.end(), bytes.begin()));
  EXPECT_FALSE(f.truncated());
#ifdef _WIN32
  // Windows refuses to cut a mapped file short: the mapping keeps reading whole.
  EXPECT_NE(::truncate((dir / "F.DB").c_str(), 4096), 0);
  EXPECT_TRUE(std::equal(v.begin(), v.end(), bytes.begin()));
  EXPECT_FALSE(f.truncated());
#else
  ASSERT_EQ(::truncate((dir / "F.DB").c_str(), 4096), 0);
  f.ReleaseResident();
  EXPECT_TRUE(std::equal(v.begin(), v.begin() + 4096, bytes.begin()));
  EXPECT_TRUE(engine::IsBlank(v.data() + 2 * 4096, v.size() - 2 * 4096));
  EXPECT_TRUE(f.truncated());
#endif
  // An empty file is bytes in memory: nothing to map.
  pxtest::WriteFile(dir / "E.DB", {});
  engine::FileBytes e;
  ASSERT_TRUE(engine::FileBytes::Map(dir / "E.DB", e).ok());
  EXPECT_TRUE(e.view().empty());
}

// A file that finds no room to be mapped whole is mapped in pieces that overlap: any 64 KiB of it
// lie whole in one piece, always at the same address, and every byte there knows its offset. Where
// not even pieces of a MiB find room, it is read whole instead.
TEST(MappedFiles, AFileMappedInPiecesHoldsEveryStretchWholeAtOneAddress) {
  pxtest::TempDir dir;
  std::vector<uint8_t> bytes((5u << 20) + 12345);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
  pxtest::WriteFile(dir / "F.DB", bytes);
  engine::FileBytes::SetLargestMapping(3u << 19);
  engine::FileBytes f;
  ASSERT_TRUE(engine::FileBytes::Map(dir / "F.DB", f, nullptr, /*inPieces=*/true).ok());
  engine::FileBytes::SetLargestMapping(0);
  ASSERT_TRUE(f.mapped());
  EXPECT_FALSE(f.whole());
  EXPECT_EQ(f.size(), bytes.size());
  EXPECT_TRUE(std::equal(f.view().begin(), f.view().end(), bytes.begin()));  // the first piece
  constexpr size_t n = engine::FileBytes::kPieceOverlap;
  for (uint64_t at = 0; at + n <= bytes.size(); at += 4093) {
    const uint8_t* p = f.At(at, n);
    ASSERT_NE(p, nullptr) << at;
    ASSERT_TRUE(std::equal(p, p + n, bytes.begin() + static_cast<long>(at))) << at;
    ASSERT_EQ(f.At(at, n), p);
    ASSERT_EQ(f.OffsetOf(p), static_cast<int64_t>(at));
    ASSERT_EQ(f.OffsetOf(p + n - 1), static_cast<int64_t>(at + n - 1));
  }
  EXPECT_EQ(f.At(bytes.size() - 10, 11), nullptr);
  const uint8_t elsewhere = 0;
  EXPECT_EQ(f.OffsetOf(&elsewhere), -1);
  std::vector<uint8_t> read(n);
  EXPECT_TRUE(f.ReadAt(3u << 20, n, read.data()));
  EXPECT_TRUE(std::equal(read.begin(), read.end(), bytes.begin() + (3l << 20)));
  f.ReleaseResident();
  EXPECT_FALSE(f.truncated());
  // No room for a piece of a MiB: read whole; and not in pieces unless asked.
  for (const auto& [largest, inPieces] : {std::pair{1u << 19, true}, {3u << 19, false}}) {
    engine::FileBytes::SetLargestMapping(largest);
    engine::FileBytes g;
    ASSERT_TRUE(engine::FileBytes::Map(dir / "F.DB", g, nullptr, inPieces).ok());
    engine::FileBytes::SetLargestMapping(0);
    EXPECT_FALSE(g.mapped());
    EXPECT_TRUE(g.whole());
    EXPECT_TRUE(std::equal(g.view().begin(), g.view().end(), bytes.begin(), bytes.end()));
  }
}

// A table of `records` records (Id, a long numbered from 0, and a blank Name, an alpha of 16)
// written as `path`, keyed on Id when asked.
void WriteNumberedTable(const std::string& path, size_t records, bool keyed) {
  engine::TableDesign design;
  design.fields = {pxtest::Field("Id", engine::FieldType::Long, 4),
                   pxtest::Field("Name", engine::FieldType::Alpha, 16)};
  design.keyFields = keyed ? 1 : 0;
  ASSERT_TRUE(engine::CompleteFields(design.fields).ok());
  std::vector<engine::WriteRecord> recs(records);
  for (size_t i = 0; i < recs.size(); ++i) {
    recs[i].bytes.assign(20, 0);
    ASSERT_TRUE(engine::EncodeField(design.fields[0], engine::Value::Int(static_cast<int64_t>(i)),
                                    recs[i].bytes.data())
                    .ok());
  }
  ASSERT_TRUE(engine::CreateTable(path, design, recs).ok());
}

// Blocks read over in runs (peek) are the mapped blocks' bytes in whatever order a walk asks for
// them: along the file, backwards (a chain linked the other way), or jumping about (where the
// mapping's bytes take over); a block peeked stays readable while three other runs are read; a
// file cut short under the walk reads as zeros past its new end and says so.
TEST(MappedFiles, PeekedBlocksAreTheFilesInAnyOrder) {
  pxtest::TempDir dir;
  const std::string path = dir / "P.DB";
  WriteNumberedTable(path, 125000, false);
  ASSERT_FALSE(HasFatalFailure());
  engine::TableFile f;
  ASSERT_TRUE(engine::TableFile::Open(path, f, true).ok());
  ASSERT_TRUE(f.mapped());
  const uint32_t n = f.physicalBlocks();
  const uint32_t perRun = static_cast<uint32_t>(engine::TableFile::kPeekRunBytes / f.blockSize());
  ASSERT_GT(n, 9 * perRun);
  auto same = [&](uint32_t b) {
    const engine::ByteView p = f.peek(b), m = f.block(b);
    return p.size() == m.size() && std::equal(p.begin(), p.end(), m.begin());
  };
  std::vector<uint32_t> order(n);
  for (uint32_t b = 1; b <= n; ++b) order[b - 1] = b;
  std::vector<uint32_t> backwards(order.rbegin(), order.rend()), jumping = order;
  std::shuffle(jumping.begin(), jumping.end(), std::mt19937(7));
  for (const auto* walk : {&order, &backwards, &jumping})
    for (uint32_t b : *walk) ASSERT_TRUE(same(b)) << "block " << b;
  // A record named by its place in the mapping reads the same bytes again, by positioned reads
  // where the walk goes on in runs; bytes outside the mapping come back as they are.
  const uint8_t* base = f.bytes().data();
  for (const auto* walk : {&order, &jumping})
    for (uint32_t b : *walk) {
      const uint8_t* rec = base + f.blockOffset(b) + engine::kBlockHeaderSize + 20 * (b % 7);
      const uint8_t* again = f.Reread(rec);
      ASSERT_TRUE(std::equal(again, again + 20, rec)) << "block " << b;
    }
  {
    engine::TableFile h;  // its walk not yet served by the mapping's own bytes, as after the jumps
    ASSERT_TRUE(engine::TableFile::Open(path, h, true).ok());
    const uint8_t *before = h.bytes().data() + h.blockOffset(n / 2) + 6, *after = h.Reread(before);
    EXPECT_NE(after, before);  // read into a buffer, not the mapping's page
    EXPECT_TRUE(std::equal(after, after + 20, before));
  }
  const uint8_t elsewhere[4] = {1, 2, 3, 4};
  EXPECT_EQ(f.Reread(elsewhere), elsewhere);
  EXPECT_EQ(f.Reread(base), base);  // the header is no block's
  EXPECT_TRUE(f.peek(0).empty());
  EXPECT_TRUE(f.peek(n + 1).empty());
  engine::TableFile g;  // a walk in runs, not the jumps' mapped bytes
  ASSERT_TRUE(engine::TableFile::Open(path, g, true).ok());
  for (uint32_t r = 1; r <= 4; ++r) g.peek(1 + r * perRun);  // every buffer in use
  const engine::ByteView held = g.peek(1);
  const engine::Bytes expect(held.begin(), held.end());
  for (uint32_t r = 5; r <= 7; ++r) g.peek(1 + r * perRun + perRun / 2);  // each a run to read
  EXPECT_TRUE(std::equal(held.begin(), held.end(), expect.begin()));
  EXPECT_FALSE(g.truncated());
#ifndef _WIN32
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(g.blockOffset(2 * perRun))), 0);
  const engine::ByteView cut = g.peek(8 * perRun + 1);  // a run not read yet
  EXPECT_TRUE(engine::IsBlank(cut.data(), cut.size()));
  EXPECT_TRUE(g.truncated());
#endif
}

// A copy is the original byte for byte, within a file system (copied in the kernel) and across
// two (/dev/shm to the test's folder: through our memory where the kernel will not), with the
// original's mode and times when asked.
TEST(FileCopies, AreWholeWithinAndAcrossFileSystems) {
  pxtest::TempDir dir;
  std::vector<uint8_t> bytes((9u << 20) + 12345);  // more than one chunk
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31 + i / 4096);
  std::vector<std::string> sources{dir / "A.DB"};
  const std::string shm = "/dev/shm/copytest-" + std::to_string(::getpid()) + ".DB";
  if (::access("/dev/shm", W_OK) == 0) sources.push_back(shm);
  for (const auto& from : sources) {
    SCOPED_TRACE(from);
    pxtest::WriteFile(from, bytes);
    ::chmod(from.c_str(), 0640);
    const engine::FileAttributes like = engine::FileAttributes::Of(from);
    const std::string to = dir / "B.DB";
    (void)::unlink(to.c_str());
    ASSERT_TRUE(engine::Files().CopyNewFile(from, to, &like, true).ok());
    EXPECT_EQ(pxtest::ReadFile(to), bytes);
    bool same = false;
    ASSERT_TRUE(engine::SameBytes(from, to, same).ok());
    EXPECT_TRUE(same);
    const engine::FileAttributes got = engine::FileAttributes::Of(to);
#ifndef _WIN32  // Windows keeps the read-only attribute only
    EXPECT_EQ(got.mode, 0640u);
#endif
    EXPECT_EQ(got.mtimeSec, like.mtimeSec);
    // A copy that exists already is not overwritten.
    EXPECT_FALSE(engine::Files().CopyNewFile(from, to, &like, true).ok());
    (void)::unlink(from.c_str());
  }
  pxtest::WriteFile(dir / "C.DB", std::vector<uint8_t>(bytes.begin(), bytes.end() - 1));
  bool same = true;
  ASSERT_TRUE(engine::SameBytes(dir / "B.DB", dir / "C.DB", same).ok());
  EXPECT_FALSE(same);
}

// A file written in pieces through a small buffer holds the pieces in order, whatever their
// sizes against the buffer's; a failing producer leaves no file.
TEST(FileCopies, AFileWrittenInPiecesIsWhole) {
  pxtest::TempDir dir;
  std::vector<uint8_t> expected;
  const std::vector<size_t> sizes{0, 3, 7, 1, 20, 6, 7, 14, 2};
  ASSERT_TRUE(engine::Files()
                  .WriteNewFileBy(
                      dir / "P.DB",
                      [&](engine::FileSystem::Appender& out) {
                        for (size_t n : sizes) {
                          std::vector<uint8_t> piece(n);
                          for (auto& b : piece)
                            b = static_cast<uint8_t>(expected.size() + (&b - piece.data()));
                          expected.insert(expected.end(), piece.begin(), piece.end());
                          if (engine::Status s =
                                  out.Append(engine::ByteView(piece.data(), piece.size()));
                              !s.ok())
                            return s;
                          EXPECT_EQ(out.size(), expected.size());
                        }
                        return engine::Status::OK();
                      },
                      nullptr, 7)
                  .ok());
  EXPECT_EQ(pxtest::ReadFile(dir / "P.DB"), expected);
  EXPECT_FALSE(engine::Files()
                   .WriteNewFileBy(dir / "Q.DB",
                                   [](engine::FileSystem::Appender& out) {
                                     const uint8_t b[3] = {1, 2, 3};
                                     (void)out.Append(engine::ByteView(b, 3));
                                     return engine::Status::IOError("the producer failed");
                                   })
                   .ok());
  EXPECT_NE(::access((dir / "Q.DB").c_str(), F_OK), 0);
}

// The digest a replacement's journal records (file_digest.h), taken as the file is written
// (through a second buffer and thread), is the file's as it stands at the end: with pieces larger
// than the buffer, and with bytes written again after they went to the file, across a piece's
// edge too.
TEST(FileCopies, TheDigestTakenWhileWritingIsTheFinishedFiles) {
  constexpr size_t kPiece = size_t{64} << 10;
  struct Case {
    const char* name;
    size_t buffer;
    std::vector<size_t> appends;
    std::vector<std::pair<uint64_t, size_t>> overwrites;  // after all appends: offset, length
  };
  const std::vector<Case> cases = {
      {"nothing", 4096, {}, {}},
      {"small appends through a small buffer", 4096, {1000, 3, 70000, 5, 131072, 9}, {}},
      {"pieces larger than the buffer", 4096, {10, 200000, 4096, 65536, 1}, {}},
      {"written again in the file and in the buffer",
       8192,
       {300000, 77},
       {{10, 5}, {kPiece - 3, 9}, {3 * kPiece + 100, 70000}, {300000, 70}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pxtest::TempDir dir;
    std::vector<uint8_t> expected;
    engine::FileDigest taken;
    uint8_t next = 1;
    ASSERT_TRUE(
        engine::Files()
            .WriteNewFileBy(
                dir / "P.DB",
                [&](engine::FileSystem::Appender& out) {
                  for (size_t n : c.appends) {
                    std::vector<uint8_t> piece(n);
                    for (auto& b : piece) b = next++;
                    expected.insert(expected.end(), piece.begin(), piece.end());
                    if (engine::Status s = out.Append(engine::ByteView(piece.data(), piece.size()));
                        !s.ok())
                      return s;
                  }
                  for (const auto& [at, n] : c.overwrites) {
                    std::vector<uint8_t> again(n, 0xEE);
                    std::copy(again.begin(), again.end(), expected.begin() + static_cast<long>(at));
                    if (engine::Status s = out.Overwrite(at, engine::ByteView(again.data(), n));
                        !s.ok())
                      return s;
                  }
                  return engine::Status::OK();
                },
                nullptr, c.buffer, &taken)
            .ok());
    ASSERT_EQ(pxtest::ReadFile(dir / "P.DB"), expected);
    EXPECT_EQ(taken.size, expected.size());
    EXPECT_EQ(taken.sha, engine::DigestOf(engine::ByteView(expected.data(), expected.size())).sha);
    engine::FileDigest read;
    ASSERT_TRUE(engine::DigestOfFile(dir / "P.DB", read));
    EXPECT_TRUE(read == taken);
  }
}

}  // namespace

// A finding's message is its kind's form with the values in turn: the alternative that takes as
// many values, or the one named where several do; a value of a number in decimal.
TEST(Findings, MessagesAreWrittenFromTheirKindsForm) {
  using engine::FindingKind;
  const struct {
    engine::Finding f;
    const char* message;
  } cases[] = {
      {engine::Found(FindingKind::kChainLoop, {"T.DB", 3, 8192}, 3, 2),
       "block 3 links back to block 2, already on the chain"},
      {engine::Found(FindingKind::kIndexCount, {"T.PX"}, 5, 4),
       "the header counts 5 index entries, the tree holds 4"},
      {engine::Found(FindingKind::kIndexCount, {"T.PX"}), "an empty index claims entries"},
      {engine::Found(FindingKind::kIndexOutOfDate, {"T.PX"}, engine::Form{1}, 2, "count 7"),
       "leaf entry 2 has count 7"},
      {engine::Found(FindingKind::kIndexOutOfDate, {"T.PX"}, engine::Form{3}, "1 record", 2),
       "index leaves count 1 record, the table holds 2"},
      // Too few values: what is missing stands as the form has it.
      {engine::Found(FindingKind::kChainLoop, {"T.DB"}, 3),
       "block 3 links back to block <c>, already on the chain"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.f.message, c.message);
  const engine::Finding f =
      engine::Found(FindingKind::kChainPrevWrong, {"T.DB", 4, 10240}, 4, 1).Expected("3", "1");
  EXPECT_EQ(f.kind, FindingKind::kChainPrevWrong);
  EXPECT_EQ(f.code, "chain.prev_wrong");
  EXPECT_EQ(f.severity, engine::Catalogued(FindingKind::kChainPrevWrong).severity);
  EXPECT_EQ(f.file, "T.DB");
  EXPECT_EQ(f.block, 4);
  EXPECT_EQ(f.offset, 10240);
  EXPECT_EQ(f.expected, "3");
  EXPECT_EQ(f.found, "1");
  EXPECT_EQ(engine::OfIndex(f, engine::Upkeep::kNotKept).severity, engine::Severity::Info);
  EXPECT_EQ(engine::OfIndex(engine::Found(FindingKind::kChainLoop, {"T.X02"}, 3, 2),
                            engine::Upkeep::kKept)
                .severity,
            engine::Severity::Derived);
  // Every form's <...> is closed, so that no value runs into the text after it.
  for (const auto& k : engine::FindingCatalogue()) {
    int open = 0;
    for (const char* p = k.form; *p; ++p) {
      open += *p == '<' ? 1 : *p == '>' ? -1 : 0;
      EXPECT_TRUE(open == 0 || open == 1) << k.code;
    }
    EXPECT_EQ(open, 0) << k.code;
  }
}

// A primary index that counts other entries than its tree holds is said once, as the tree's reading
// found it, however many other findings the comparison of its leaves with the data adds.
TEST(Findings, APrimaryIndexsFindingIsReportedOnce) {
  pxtest::TempDir dir;
  const std::string path = dir / "K.DB";
  WriteNumberedTable(path, 300, true);
  ASSERT_FALSE(HasFatalFailure());
  std::vector<uint8_t> px = pxtest::ReadFile(dir / "K.PX");
  ASSERT_GT(px.size(), size_t{engine::hdr::numRecords + 4});
  engine::PutLE32(&px[engine::hdr::numRecords], 305);
  pxtest::WriteFile(dir / "K.PX", px);
  engine::Verification v;
  ASSERT_TRUE(engine::VerifyFamily(path, v).ok());
  std::vector<std::string> said;
  for (const auto& f : v.findings)
    if (f.kind == engine::FindingKind::kIndexCount) said.push_back(f.message);
  // One entry for each block of the table, and the finding once.
  EXPECT_EQ(said,
            std::vector<std::string>{"the header counts 305 index entries, the tree holds 3"});
}

// The reader on every real table beside the project: invariants that hold across a table's
// .DB, its .PX, its secondary indexes and its .MB, checked without restating the reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "engine/check/secondary_check.h"
#include "engine/format/blob.h"
#include "engine/format/blocks.h"
#include "engine/format/collation.h"
#include "engine/format/header.h"
#include "engine/format/index.h"
#include "engine/format/secondary.h"
#include "engine/table.h"
#include "support/testsupport.h"

namespace fs = std::filesystem;

namespace {

// The extensions that count as tables for the tests below. Widening this list widens all of them
// and moves the counts their floors compare.
std::vector<std::string> CorpusTables() { return pxtest::CorpusFiles({"DB", "DBE", "BAC"}); }

TEST(CorpusHeaders, EveryHeaderDecodesAndEncodesToTheSameBytes) {
  PX_REQUIRE_CORPUS();
  const auto files =
      pxtest::CorpusFiles({"DB", "DBE", "BAC", "PX", "X02", "X03", "XG0", "XG1", "XG2", "XG3",
                           "XG4", "Y02", "Y03", "YG0", "YG1", "YG2", "YG3", "YG4"});
  // The floor keeps a short or empty file list from passing, since a loop over nothing would
  // report success.
  ASSERT_GT(files.size(), 80u);
  for (const auto& rel : files) {
    // Adds the file's name to any failure reported in this pass of the loop, as the assertions
    // themselves don't carry it.
    SCOPED_TRACE(rel);
    const auto bytes = pxtest::ReadFile(pxtest::CorpusDir() + "/" + rel);
    engine::TableHeader h;
    // A failed ASSERT returns from the whole test, so the remaining files go unread, while a
    // failed EXPECT records the failure and carries on. ASSERT is used where later lines depend on
    // the result, as all of them do here on a decoded header.
    ASSERT_TRUE(engine::TableHeader::Decode(bytes, bytes.size(), h).ok());
    EXPECT_EQ(h.ComputeHeaderBytesUsed(), h.headerBytesUsed);
    // The header and the blocks must account for every byte of the file: a 2048-byte header with
    // 10 blocks of 4096 means 43008 bytes. Both operands are widened first so the sum is done in
    // 64 bits.
    EXPECT_EQ(uint64_t{h.headerSize} + uint64_t{h.fileBlocks} * h.blockSize(), bytes.size());
    EXPECT_EQ(h.maxBlocks, h.fileBlocks);
    const engine::Bytes enc = h.Encode();
    // The comparison below runs over the length of enc, so a short encoding would match on its
    // prefix alone; pinning the size to headerSize makes it cover the whole header.
    ASSERT_EQ(enc.size(), h.headerSize);
    EXPECT_TRUE(std::equal(enc.begin(), enc.end(), bytes.begin()))
        << "header bytes differ after a round trip";
    if (h.isDataLayout()) {
      std::vector<engine::FieldDesc> fields;
      EXPECT_TRUE(engine::Table::DecodeFields(h, fields).ok());
      EXPECT_EQ(h.fieldNames.size(), h.numFields);
    }
  }
}

TEST(CorpusTables, EveryTableOpensWithItsWholeChain) {
  PX_REQUIRE_CORPUS();
  const auto tables = CorpusTables();
  ASSERT_GE(tables.size(), 25u);
  for (const auto& rel : tables) {
    SCOPED_TRACE(rel);
    std::unique_ptr<engine::Table> t;
    const engine::Status s = engine::Table::Open(pxtest::CorpusDir() + "/" + rel, {}, t);
    ASSERT_TRUE(s.ok()) << s.message();
    // The streamed text is evaluated only when the expectation fails, and then the list has at
    // least one finding for front() to return.
    EXPECT_TRUE(t->openFindings().empty()) << t->openFindings().front().message;
    EXPECT_TRUE(t->chain().complete);
    EXPECT_EQ(t->records().size(), t->header().numRecords);
    EXPECT_EQ(t->chain().blocks.size(), t->header().nextBlock);
    // An empty chain has no back() to read, so lastBlock is compared only when there is at least
    // one block.
    if (!t->chain().blocks.empty()) {
      EXPECT_EQ(t->chain().blocks.back(), t->header().lastBlock);
    }
    // Chain + free list = every block of the file.
    engine::CollectingReporter rep;
    // Unlike the chain that Open followed, this scan also gathers the free list and a class for
    // each block, which the checks below need. With 7 chained and 2 free blocks, fileBlocks must
    // be 9.
    const engine::DeepScan scan = engine::ScanAllBlocks(t->file(), rep);
    EXPECT_TRUE(rep.findings.empty());
    EXPECT_EQ(scan.chain.blocks.size() + scan.freeList.size(), t->header().fileBlocks);
    for (const auto& b : scan.blocks)
      EXPECT_NE(b.cls, engine::BlockClass::Unreadable) << "block " << b.number;
    // Every field of every record decodes to a valid value (the corpus is undamaged); the one
    // known exception is a user-typed year in a date, which still lies in range.
    for (const auto& r : t->records())
      for (const auto& f : t->fields()) {
        const auto why = engine::ValidateField(f, r.bytes + f.offset);
        // A returned reason fails the test only for fields that aren't Alpha; for Alpha the result
        // is left unused.
        if (f.type != engine::FieldType::Alpha) {
          EXPECT_FALSE(why.has_value()) << *why;
        }
      }
  }
}

// Key fields are the leading fields of the record, so looking at the first keyFieldCount() entries
// is enough. With no key fields the answer is false.
bool HasAlphaKey(const engine::Table& t) {
  for (uint16_t i = 0; i < t.keyFieldCount(); ++i)
    if (t.fields()[i].type == engine::FieldType::Alpha) return true;
  return false;
}

TEST(CorpusTables, KeyedTablesAgreeWithTheirPrimaryIndex) {
  PX_REQUIRE_CORPUS();
  int checked = 0, bytewise = 0;
  for (const auto& rel : CorpusTables()) {
    std::unique_ptr<engine::Table> t;
    // Tables that don't open or have no key are passed over without a failure, so the floor on
    // checked at the end is what notices if too many drop out.
    if (!engine::Table::Open(pxtest::CorpusDir() + "/" + rel, {}, t).ok() || !t->keyed()) continue;
    SCOPED_TRACE(rel);
    ++checked;
    ASSERT_FALSE(t->family().px.empty());
    engine::TableFile px;
    ASSERT_TRUE(engine::TableFile::Open(t->family().folder + t->family().px, px).ok());
    EXPECT_EQ(px.header().fileType, 1);
    // An index record is the key followed by 6 more bytes, so a 10-byte key gives records of 16.
    EXPECT_EQ(px.header().recordSize, t->keySize() + 6);
    for (uint16_t i = 0; i < t->keyFieldCount(); ++i) {
      EXPECT_EQ(px.header().fieldInfo[i].type, t->header().fieldInfo[i].type);
      EXPECT_EQ(px.header().fieldInfo[i].size, t->header().fieldInfo[i].size);
    }
    engine::CollectingReporter rep;
    const engine::IndexTree tree = engine::ReadIndexTree(px, rep);
    EXPECT_TRUE(tree.readable);
    EXPECT_TRUE(rep.findings.empty()) << rep.findings.front().message;
    // The expected leaves are built from the table's own blocks in chain order and then compared
    // with those read from the index, so the two sides come from different files.
    const auto expected = engine::ExpectedLeafList(t->file(), t->chain().blocks, t->keySize());
    EXPECT_TRUE(engine::CheckLeavesAgainstData(tree, expected, t->records().size(), px.name(),
                                               engine::Upkeep::kKept, rep))
        << rep.findings.front().message;
    // First and last keys of the table are the first and last leaf keys' range.
    if (!t->records().empty()) {
      const auto& first = t->records().front();
      const engine::IndexEntry leaf = tree.leaves().front();
      // The length comes from the leaf key, so only the key bytes at the start of the record are
      // compared, not the fields after them.
      EXPECT_TRUE(std::equal(leaf.key.begin(), leaf.key.end(), first.bytes));
    }
    // Sorting the records with our collation gives the order they have in the file, whatever
    // the sort order (ascii, DBWINUS0, ANSII850, ...).
    const engine::KeyLayout key = engine::PrimaryKeyLayout(
        t->fields(), t->keyFieldCount(), t->header().sortOrderName, t->codePage());
    // Pointers to the records are sorted, not copies, which lets the check below tell records
    // apart by address.
    std::vector<const uint8_t*> sorted;
    for (const auto& r : t->records()) sorted.push_back(r.bytes);
    std::stable_sort(sorted.begin(), sorted.end(), [&](const uint8_t* a, const uint8_t* b) {
      return engine::CompareKeys(key, a, b) < 0;
    });
    // Comparing addresses rather than contents means that any record the sort moved shows up, even
    // if its bytes equal its neighbour's.
    for (size_t i = 0; i < sorted.size(); ++i)
      EXPECT_EQ(sorted[i], t->records()[i].bytes) << "record " << i;
    // The stable sort leaves records with equal keys in file order, so the loop above would accept
    // duplicates. Requiring strictly less between neighbours rules them out.
    for (size_t i = 1; i < sorted.size(); ++i)
      EXPECT_LT(engine::CompareKeys(key, sorted[i - 1], sorted[i]), 0);
    if (HasAlphaKey(*t) && t->header().sortOrderName != "ascii") ++bytewise;
  }
  EXPECT_GE(checked, 15);
  EXPECT_GE(bytewise, 5);  // keyed tables with text keys under a language-driver sort order
}

TEST(CorpusTables, SecondaryIndexesAgreeWithTheirTables) {
  PX_REQUIRE_CORPUS();
  int checked = 0;
  for (const auto& rel : CorpusTables()) {
    std::unique_ptr<engine::Table> t;
    if (!engine::Table::Open(pxtest::CorpusDir() + "/" + rel, {}, t).ok()) continue;
    for (const auto& sec : t->family().secondaries) {
      SCOPED_TRACE(rel + " " + sec.x);
      engine::TableFile x;
      ASSERT_TRUE(engine::TableFile::Open(t->family().folder + sec.x, x).ok());
      const auto def = engine::ReadSecondaryDef(x.header(), t->header());
      ASSERT_TRUE(def.has_value());
      // The definition counts fields from 0 and the header from 1, so an index whose first field
      // is 2 must have 3 in its header.
      EXPECT_EQ(x.header().indexFieldNumber, def->fields.front() + 1);
      engine::CollectingReporter rep;
      // The check runs for every index, but only a maintained one has to agree. For the others the
      // verdict and findings are kept just to compare with the second run below.
      const bool agree =
          engine::CheckSecondaryAgainstTable(*t, x, *def, engine::Upkeep::kKept, rep);
      if (def->maintained()) {
        EXPECT_TRUE(agree) << rep.findings.front().message;
        EXPECT_EQ(x.header().numRecords, t->header().numRecords);
      }
      // The same with the table's side taken on a walk of its chain, as verify's is (the stale
      // hints most of these indexes have counted from it).
      engine::SecondaryTableSide side;
      // Begin comes first, then each block in chain order; only after that is the side handed to
      // the check.
      side.Begin(*t);
      for (uint16_t b : t->chain().blocks) side.Block(*t, b);
      EXPECT_NE(side.sides(), nullptr);
      engine::CollectingReporter fed;
      EXPECT_EQ(engine::CheckSecondaryAgainstTable(*t, x, *def, engine::Upkeep::kKept, fed, nullptr,
                                                   &side),
                agree);
      // The loop below indexes both lists by the size of one, so unequal sizes must stop the test
      // here.
      ASSERT_EQ(fed.findings.size(), rep.findings.size());
      for (size_t i = 0; i < fed.findings.size(); ++i)
        EXPECT_EQ(fed.findings[i].message, rep.findings[i].message);
      ++checked;
      // The Y tree over the X.
      ASSERT_FALSE(sec.y.empty());
      engine::TableFile y;
      ASSERT_TRUE(engine::TableFile::Open(t->family().folder + sec.y, y).ok());
      engine::CollectingReporter yrep;
      const auto tree = engine::ReadIndexTree(y, yrep);
      EXPECT_TRUE(tree.readable);
      // The last 2 bytes of the X record are left out, so a 20-byte record gives an 18-byte key.
      const uint32_t xkey =
          x.header().recordSize - 2;  // all X fields but Blk Num... for keyed tables
      if (t->keyed()) {
        engine::CollectingReporter xr;
        // Here the X file takes the part of the table and the Y file that of its primary index, so
        // the same leaf check used for a .PX applies, over the X file's own chain.
        const auto xchain = engine::WalkChain(x, xr);
        const auto expected = engine::ExpectedLeafList(x, xchain.blocks, xkey);
        EXPECT_TRUE(engine::CheckLeavesAgainstData(tree, expected, x.header().numRecords, y.name(),
                                                   engine::Upkeep::kKept, yrep))
            << yrep.findings.front().message;
      }
    }
  }
  EXPECT_GE(checked, 20);
}

// Every X file of the corpus, record by record: each stands after the one ahead of it in the
// order of its table's collation, and every sort order the corpus holds keyed data under is one
// the engine knows but the two it holds no such data of. Counts the neighbours that alpha text
// under a dictionary order decides, so that the real orders keep being learnt from.
TEST(CorpusTables, EveryIndexRecordSortsAfterTheOneAheadOfIt) {
  PX_REQUIRE_CORPUS();
  size_t pairs = 0, byDictionaryText = 0;
  for (const auto& rel : CorpusTables()) {
    std::unique_ptr<engine::Table> t;
    if (!engine::Table::Open(pxtest::CorpusDir() + "/" + rel, {}, t).ok()) continue;
    const std::string& order = t->header().sortOrderName;
    const engine::Collation c = engine::Collation::For(order, t->codePage());
    if (order != "china" && order != "ANHEBREW") {
      EXPECT_TRUE(c.known()) << rel << ": " << order;
    }
    const bool dictionary = c.kind() == engine::Collation::Kind::kInternational ||
                            c.kind() == engine::Collation::Kind::kCyrillic;
    for (const auto& sec : t->family().secondaries) {
      SCOPED_TRACE(rel + " " + sec.x);
      engine::TableFile x;
      ASSERT_TRUE(engine::TableFile::Open(t->family().folder + sec.x, x).ok());
      const auto def = engine::ReadSecondaryDef(x.header(), t->header());
      ASSERT_TRUE(def.has_value());
      std::vector<engine::FieldDesc> xf;
      ASSERT_TRUE(engine::Table::DecodeFields(x.header(), xf).ok());
      // The field layout comes from the X file, because the offsets must point into its records,
      // while the sort order and code page come from the table.
      const engine::KeyLayout key =
          engine::SecondaryKeyLayout(xf, def->fields.size(), def->descending, order, t->codePage());
      engine::NullReporter none;
      // These pointers outlive the block loop that collects them and are compared afterwards, so x
      // has to stay open until the pairs are done.
      std::vector<const uint8_t*> recs;
      for (uint16_t b : engine::WalkChain(x, none).blocks)
        for (const auto& r : engine::BlockRecords(x, b)) recs.push_back(r.bytes);
      for (size_t i = 1; i < recs.size(); ++i) {
        ++pairs;
        EXPECT_LT(engine::CompareKeys(key, recs[i - 1], recs[i]), 0) << "record " << i;
        // Finds the first key part whose raw bytes differ, since that part decides the pair. If
        // part one is equal and part two differs, the pair counts once when part two is text under
        // a dictionary order and not at all otherwise; later parts are never looked at.
        for (const auto& part : key.parts) {
          if (std::memcmp(recs[i - 1] + part.offset, recs[i] + part.offset, part.size) == 0)
            continue;
          byDictionaryText += dictionary && part.text;
          break;
        }
      }
    }
  }
  EXPECT_GE(pairs, 50000u);
  EXPECT_GE(byDictionaryText, 150u);
  std::printf(
      "index records after the one ahead: %zu, decided by text in a dictionary order: %zu\n", pairs,
      byDictionaryText);
}

TEST(CorpusTables, BlobsResolveWithMatchingLengthsAndModificationNumbers) {
  PX_REQUIRE_CORPUS();
  int resolved = 0, inLeader = 0, large = 0, small = 0;
  for (const auto& rel : CorpusTables()) {
    std::unique_ptr<engine::Table> t;
    if (!engine::Table::Open(pxtest::CorpusDir() + "/" + rel, {}, t).ok()) continue;
    SCOPED_TRACE(rel);
    for (const auto& r : t->records())
      for (const auto& f : t->fields()) {
        if (!engine::IsBlobType(f.type)) continue;
        // Subtracting the start of the field array turns the reference into an index, so the third
        // field gives 2. This holds only while f refers to an element of that array and not to a
        // copy.
        const engine::Value v = t->value(r, &f - t->fields().data());
        if (v.blank()) continue;
        engine::Bytes data;
        const engine::Status s = t->ReadBlob(f, v, data);
        ASSERT_TRUE(s.ok()) << s.message();
        EXPECT_EQ(data.size(), v.blob.length);
        // The leader holds the blob's first bytes.
        const size_t lead = std::min<size_t>(v.s.size(), data.size());
        EXPECT_EQ(std::string(data.begin(), data.begin() + static_cast<long>(lead)),
                  v.s.substr(0, lead));
        ++resolved;
        // Sorts each blob by where it is kept: in the record's leader, under index 0xFF, or under
        // any other index. The floors below need at least one of each, so that all three ways of
        // reading are exercised.
        if (v.blob.inLeader())
          ++inLeader;
        else if (v.blob.index() == 0xFF)
          ++large;
        else
          ++small;
      }
  }
  EXPECT_GT(resolved, 10);
  EXPECT_GT(inLeader, 0);
  EXPECT_GT(large, 0);
  EXPECT_GT(small, 0);
}

TEST(CorpusTables, BlobFilesWalkToTheirEnd) {
  PX_REQUIRE_CORPUS();
  for (const auto& rel : pxtest::CorpusFiles({"MB"})) {
    SCOPED_TRACE(rel);
    engine::BlobFile mb;
    ASSERT_TRUE(engine::BlobFile::Open(pxtest::CorpusDir() + "/" + rel, mb).ok());
    engine::CollectingReporter rep;
    engine::CheckBlobFile(mb, rep);
    EXPECT_TRUE(rep.findings.empty());
    // The block sizes must add up to the file size, so 4096 + 4096 + 8192 needs a file of 16384
    // bytes. A walk that stopped early would come out short.
    uint64_t total = 0;
    for (const auto& b : mb.blocks()) total += b.size;
    EXPECT_EQ(total, mb.size());
  }
}

TEST(CorpusTables, TextDecodesInTheHeadersCodePages) {
  PX_REQUIRE_CORPUS();
  std::map<int, int> decodedByCodePage;
  for (const auto& rel : CorpusTables()) {
    std::unique_ptr<engine::Table> t;
    if (!engine::Table::Open(pxtest::CorpusDir() + "/" + rel, {}, t).ok()) continue;
    size_t bad = 0, nonAscii = 0;
    for (const auto& r : t->records())
      for (size_t i = 0; i < t->fields().size(); ++i) {
        if (t->fields()[i].type != engine::FieldType::Alpha) continue;
        const engine::Value v = t->value(r, i);
        size_t b = 0;
        // Only the count of undecodable input matters here, so the converted text is dropped; b
        // starts at 0 for each value and is added to the table's total.
        t->Utf8(v.s, &b);
        bad += b;
        // Where char is signed, byte 0xE9 reads as -23 and would never reach 0x80, hence the cast.
        for (char c : v.s) nonAscii += static_cast<unsigned char>(c) >= 0x80;
      }
    // A table counts for its code page only if it holds bytes above ASCII and all its text
    // decodes, since plain ASCII would say nothing about the code page.
    if (nonAscii > 0 && bad == 0) ++decodedByCodePage[t->codePage()];
  }
  // (The 437 and 866 tables hold ASCII text only.)
  for (int cp : {1252, 1255, 936}) EXPECT_GT(decodedByCodePage[cp], 0) << cp;
}

}  // namespace

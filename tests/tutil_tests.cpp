// The table utility library on real and damaged tables: verification, description, rebuild.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/file.h>
#include <sys/wait.h>
#endif

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>

#include "engine/base/ascii.h"
#include "engine/format/blob.h"
#include "engine/format/writer.h"
#include "engine/repair/rebuilder.h"
#include "engine/repair/recovery.h"
#include "engine/repair/repair.h"
#include "engine/repair/sidetables.h"
#include "engine/runtime/engine.h"
#include "engine/storage/fsys.h"
#include "engine/storage/lock.h"
#include "engine/storage/native.h"
#include "engine/storage/replace.h"
#include "engine/table.h"
#include "engine/table/read_ahead.h"
#include "engine/table/rewrite.h"
#include "rtl/wide.h"
#include "support/damage.h"
#include "support/repair_run.h"
#include "support/testsupport.h"
#include "tutil/descriptor.h"
#include "tutil/tutil.h"

namespace fs = std::filesystem;
using engine::FieldType;
using engine::Value;

namespace {

// Records of a table in default order as comparable text: every field's bytes (blobs as their
// contents).
std::vector<std::string> Records(const std::string& path) {
  std::unique_ptr<engine::Table> t;
  EXPECT_TRUE(engine::Table::Open(path, {}, t).ok()) << path;
  std::vector<std::string> out;
  if (!t) return out;
  for (const auto& r : t->records()) {
    std::string s;
    for (size_t i = 0; i < t->fields().size(); ++i) {
      const auto& f = t->fields()[i];
      if (engine::IsBlobType(f.type)) {
        engine::Bytes data;
        if (!t->ReadBlob(f, t->value(r, i), data).ok()) s += "<lost>";
        s.append(data.begin(), data.end());
      } else {
        s.append(reinterpret_cast<const char*>(r.bytes + f.offset), f.size);
      }
      s += '|';
    }
    out.push_back(s);
  }
  return out;
}

std::set<std::string> Codes(const engine::Verification& v) {
  std::set<std::string> out;
  for (const auto& f : v.findings)
    if (f.severity != engine::Severity::Info) out.insert(f.code);
  return out;
}

// The backup in the recovery folder holds the original family byte for byte.
void ExpectBackup(const std::map<std::string, std::vector<uint8_t>>& before,
                  const std::string& table, const std::string& recovery) {
  const std::string name = fs::path(table).filename().string();
  const std::string stem = fs::path(table).stem().string();
  for (const auto& [file, bytes] : before) {
    if (fs::path(file).stem().string() != stem) continue;
    std::string ext = fs::path(file).extension().string();
    ext = engine::AsciiUpper(std::move(ext));
    if (file != name && (ext == ".DB" || ext == ".DBE" || ext == ".BAC"))
      continue;  // another table
    const std::string backup =
        file == name ? "Backup.Db" : "Backup" + fs::path(file).extension().string();
    EXPECT_EQ(pxtest::ReadFile(recovery + backup), bytes) << backup;
  }
}

// A side table's companion names, row for row, where each record was found (its bytes stand there
// in the backup) and why it was set aside.
void ExpectReasons(const std::string& recovery, const std::string& side) {
  SCOPED_TRACE(side);
  const std::string path = recovery + side + ".DB",
                    why = recovery + engine::WhyTableName(side + ".DB");
  if (!fs::exists(rtl::PathOf(path))) {
    EXPECT_FALSE(fs::exists(rtl::PathOf(why)));
    return;
  }
  std::unique_ptr<engine::Table> records, reasons, backup;
  ASSERT_TRUE(engine::Table::Open(path, {}, records).ok());
  ASSERT_TRUE(engine::Table::Open(why, {}, reasons).ok());
  ASSERT_TRUE(engine::Table::Open(recovery + "Backup.Db", {}, backup).ok());
  ASSERT_EQ(reasons->records().size(), records->records().size());
  const auto& file = backup->file();
  const uint64_t hs = backup->header().headerSize, bs = file.blockSize(),
                 rs = backup->header().recordSize;
  for (size_t i = 0; i < reasons->records().size(); ++i) {
    const auto& r = reasons->records()[i];
    EXPECT_EQ(reasons->value(r, 0).i, static_cast<int64_t>(i + 1));
    EXPECT_FALSE(reasons->value(r, 3).s.empty());
    const Value block = reasons->value(r, 1), slot = reasons->value(r, 2);
    if (block.blank() || slot.blank()) continue;
    const uint64_t at = hs + (block.i - 1) * bs + engine::kBlockHeaderSize + (slot.i - 1) * rs;
    ASSERT_LE(at + rs, file.bytes().size()) << "row " << i + 1;
    for (const auto& f : records->fields())
      if (!engine::IsBlobType(f.type)) {
        EXPECT_EQ(engine::Bytes(records->records()[i].bytes + f.offset,
                                records->records()[i].bytes + f.offset + f.size),
                  engine::Bytes(file.bytes().data() + at + f.offset,
                                file.bytes().data() + at + f.offset + f.size))
            << "row " << i + 1 << ", field " << f.name;
      }
  }
}

// The entries of a maintained X file along its chain, each without its reference to its
// record's place (a keyed table's block hint, which the real files leave stale; an unkeyed
// table's tuple number, block and offset); nullopt for an index that is not maintained.
std::optional<std::vector<engine::Bytes>> XEntries(const std::string& x,
                                                   const engine::TableHeader& table) {
  engine::TableFile f;
  EXPECT_TRUE(engine::TableFile::Open(x, f).ok()) << x;
  const auto def = engine::ReadSecondaryDef(f.header(), table);
  std::vector<engine::FieldDesc> xf;
  if (!def || !def->maintained() || !engine::Table::DecodeFields(f.header(), xf).ok())
    return std::nullopt;
  const bool keyed = table.primaryKeyFields > 0 && table.fileType == 0;
  const uint32_t keep = keyed ? xf.back().offset : xf[def->fields.size()].offset;
  std::vector<engine::Bytes> out;
  engine::NullReporter none;
  for (uint16_t b : engine::WalkChain(f, none).blocks)
    for (const auto& r : engine::BlockRecords(f, b)) out.emplace_back(r.bytes, r.bytes + keep);
  return out;
}

class Library : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(engine::Start(), 0); }
};

TEST_F(Library, EveryCorpusTableVerifiesCleanWithoutAByteChanged) {
  PX_REQUIRE_CORPUS();
  for (const auto& rel : pxtest::CorpusFiles({"DB", "DBE", "BAC"})) {
    SCOPED_TRACE(rel);
    pxtest::TempDir dir;
    const std::string table = pxtest::CopyFromCorpus(rel, dir.path());
    const auto before = pxtest::Snapshot(dir.path());
    const auto run = pxtest::RunRepair(table, true);
    ASSERT_EQ(run.verify, 0);
    EXPECT_EQ(run.status, 0u);
    for (const auto& f : run.report.verification.findings)
      EXPECT_EQ(f.severity, engine::Severity::Info) << f.code << ": " << f.message;
    EXPECT_EQ(pxtest::Snapshot(dir.path()), before);
    EXPECT_TRUE(fs::exists(rtl::PathOf(run.report.recoveryFolder + "VERIFY.DB")));
    EXPECT_EQ(Records(run.report.recoveryFolder + "VERIFY.DB").size(),
              run.report.verification.findings.size());
  }
}

TEST_F(Library, RepairingEveryCorpusTableKeepsEveryRecordAndTheStructure) {
  PX_REQUIRE_CORPUS();
  for (const auto& rel : pxtest::CorpusFiles({"DB", "DBE", "BAC"})) {
    SCOPED_TRACE(rel);
    pxtest::TempDir dir;
    const std::string table = pxtest::CopyFromCorpus(rel, dir.path());
    const auto before = pxtest::Snapshot(dir.path());
    const auto records = Records(table);
    engine::TableHeader h0;
    std::map<std::string, std::vector<engine::Bytes>> entries0;
    {
      std::unique_ptr<engine::Table> t;
      ASSERT_TRUE(engine::Table::Open(table, {}, t).ok());
      h0 = t->header();
      for (const auto& sec : t->family().secondaries)
        if (auto e = XEntries(dir / sec.x, h0)) entries0[sec.x] = std::move(*e);
    }
    const auto run = pxtest::RunRepair(table);
    ASSERT_TRUE(run.rebuilt()) << run.report.message;
    EXPECT_EQ(Records(table), records);
    ExpectBackup(before, table, run.report.recoveryFolder);
    const auto& c = run.report.counts;
    EXPECT_EQ(c.recovered, records.size());
    EXPECT_EQ(c.keyViolations + c.problems + c.unreadableBlocks + c.lostBlobs, 0u);
    std::unique_ptr<engine::Table> t;
    ASSERT_TRUE(engine::Table::Open(table, {}, t).ok());
    EXPECT_EQ(t->header().fieldNames, h0.fieldNames);
    EXPECT_EQ(t->header().fieldInfo, h0.fieldInfo);
    EXPECT_EQ(t->header().fieldNumbers, h0.fieldNumbers);
    EXPECT_EQ(t->header().fileVersion, h0.fileVersion);
    EXPECT_EQ(t->header().tableStamp, h0.tableStamp);
    EXPECT_EQ(t->header().codePage, h0.codePage);
    EXPECT_EQ(t->header().sortOrderName, h0.sortOrderName);
    // The family as found, member for member, each under its very name (CD.db, Cd.px, Cd.val
    // stay so); the companions as they were, and so is a blob file that holds no blob (its
    // header block alone).
    const auto after = pxtest::Snapshot(dir.path());
    std::set<std::string> namesBefore, namesAfter;
    for (const auto& [file, bytes] : before) namesBefore.insert(file);
    for (const auto& [file, bytes] : after) namesAfter.insert(file);
    EXPECT_EQ(namesAfter, namesBefore);
    for (const auto& [file, bytes] : before) {
      std::string ext = fs::path(file).extension().string();
      ext = engine::AsciiUpper(std::move(ext));
      if (ext == ".VAL" || ext == ".TV" || ext == ".FAM" ||
          (ext == ".MB" && bytes.size() == engine::kBlobBlockUnit)) {
        EXPECT_EQ(pxtest::ReadFile(dir / file), bytes) << file;
      }
    }
    // Maintained indexes hold the real entries, entry for entry (the sort orders' too).
    for (const auto& [x, want] : entries0) {
      const auto got = XEntries(dir / x, h0);
      ASSERT_TRUE(got) << x;
      EXPECT_TRUE(*got == want) << x;
    }
    const auto again = pxtest::RunRepair(table);
    EXPECT_EQ(again.status, 0u) << (again.report.verification.findings.empty()
                                        ? ""
                                        : again.report.verification.findings[0].message);
    ASSERT_TRUE(again.rebuilt());
    EXPECT_EQ(Records(table), records);  // a second repair changes no record
  }
}

// ---- the corruption suite ----

const auto F = &pxtest::Field;

// 100 keyed records in three blocks of 2 KiB (37 + 37 + 26), a memo with blobs in the .MB,
// a maintained secondary index on Name.
std::string MakeBase(const std::string& dir) {
  engine::TableDesign design;
  design.fields = {F("Id", FieldType::Long, 4), F("Name", FieldType::Alpha, 20),
                   F("Flag", FieldType::Logical, 1), F("At", FieldType::Time, 4),
                   F("Notes", FieldType::Memo, 25)};
  design.keyFields = 1;
  design.version = 12;
  design.tableStamp = 777;
  design.secondaries.push_back({{1}, {false}, true, true, "ByName", "", "", 1, {}, {}});
  EXPECT_TRUE(engine::CompleteFields(design.fields).ok());
  std::vector<engine::WriteRecord> recs;
  for (int i = 1; i <= 100; ++i) {
    engine::WriteRecord r;
    r.bytes.assign(54, 0);
    EXPECT_TRUE(engine::EncodeField(design.fields[0], Value::Int(i * 10), r.bytes.data()).ok());
    EXPECT_TRUE(engine::EncodeField(design.fields[1],
                                    Value::Text("name" + std::to_string(1000 - i)),
                                    r.bytes.data() + 4)
                    .ok());
    EXPECT_TRUE(
        engine::EncodeField(design.fields[2], Value::Logical(i % 2), r.bytes.data() + 24).ok());
    EXPECT_TRUE(
        engine::EncodeField(design.fields[3], Value::Time(i * 1000), r.bytes.data() + 25).ok());
    r.blobs.resize(5);
    r.blobs[4].present = true;
    r.blobs[4].bytes.assign(i % 10 == 0 ? 3000 : 40 + i, static_cast<uint8_t>('a' + i % 26));
    recs.push_back(std::move(r));
  }
  const std::string path = dir + "/BASE.DB";
  EXPECT_TRUE(engine::CreateTable(path, design, recs).ok());
  return path;
}

// A keyed table without blob fields, 400 records over several blocks (a rebuild lays it from its
// records where they lie), with a secondary index on its name when asked.
std::string MakePlain(const std::string& dir, const std::string& name, bool withIndex) {
  engine::TableDesign design;
  design.fields = {F("Id", FieldType::Long, 4), F("Name", FieldType::Alpha, 30)};
  design.keyFields = 1;
  if (withIndex)
    design.secondaries.push_back({{1}, {false}, true, true, "ByName", "", "", 1, {}, {}});
  EXPECT_TRUE(engine::CompleteFields(design.fields).ok());
  std::vector<engine::WriteRecord> recs(400);
  for (int i = 0; i < 400; ++i) {
    recs[i].bytes.assign(34, 0);
    EXPECT_TRUE(engine::EncodeField(design.fields[0], Value::Int(i), recs[i].bytes.data()).ok());
    EXPECT_TRUE(engine::EncodeField(design.fields[1], Value::Text("n" + std::to_string(i % 17)),
                                    recs[i].bytes.data() + 4)
                    .ok());
  }
  const std::string path = dir + "/" + name;
  EXPECT_TRUE(engine::CreateTable(path, design, recs).ok());
  return path;
}

long BlockOffset(int n) { return 2048 + (n - 1) * 2048L; }
// The blob reference of the first record's memo: block 1, past the block header, the fields
// before the memo (29 bytes) and its 15-byte leader.
const long kFirstBlobRef = BlockOffset(1) + 6 + 29 + 15;

struct Corruption {
  const char* name;
  std::function<bool(const std::string& table)> damage;
  uint32_t status;
  std::set<std::string> codes;  // findings above information
  // What the repair counts; a case names only those that are not 0.
  uint64_t recovered = 0, keyviol = 0, problem = 0, deleted = 0, unreadable = 0;
};

TEST_F(Library, CorruptionSuite) {
  const Corruption cases[] = {
      {.name = "stale record count",
       .damage = [](auto& t) { return damage::StaleRecordCount(t, 5); },
       .status = 1,
       .codes = {"count.records"},
       .recovered = 100},
      {.name = "next link past the end",
       .damage = damage::NextLinkPastEnd,
       .status = 2,
       .codes = {"chain.next_past_end", "block.orphan", "count.blocks", "count.records",
                 "index.out_of_date", "secondary.out_of_date"},
       .recovered = 100},
      {.name = "chain loop",
       .damage = damage::ChainLoop,
       .status = 2,
       .codes = {"chain.loop"},
       .recovered = 100},
      {.name = "chain cut short, the rest orphaned",
       .damage = damage::ChainCutShort,
       .status = 2,
       .codes = {"block.orphan", "chain.last_block", "count.blocks", "count.records",
                 "index.out_of_date", "secondary.out_of_date"},
       .recovered = 100},
      {.name = "prev link wrong",
       .damage = damage::PrevLinkWrong,
       .status = 1,
       .codes = {"chain.prev_wrong"},
       .recovered = 100},
      {.name = "first block wrong",
       .damage = damage::FirstBlockWrong,
       .status = 2,
       .codes = {"chain.prev_wrong", "block.orphan", "count.blocks", "count.records",
                 "index.out_of_date", "secondary.out_of_date"},
       .recovered = 100},
      {.name = "a zeroed data block",
       .damage = [](auto& t) { return damage::ZeroBlock(t, 1); },
       .status = 2,
       .codes = {"block.zeroed", "block.orphan", "chain.last_block", "chain.prev_wrong",
                 "count.blocks", "count.records", "index.out_of_date", "secondary.out_of_date"},
       .recovered = 63,
       .unreadable = 1},
      {.name = "the last block truncated",
       .damage = damage::TruncateLastBlock,
       .status = 2,
       .codes = {"header.file_size", "header.file_blocks", "chain.next_past_end", "count.blocks",
                 "count.records", "index.out_of_date", "secondary.out_of_date"},
       .recovered = 92},  // the records that lie whole in what is left of the block come back
      {.name = "addDataSize not a multiple",
       .damage = [](auto& t) { return damage::SetAddDataSize(t, 13); },
       .status = 2,
       .codes = {"block.add_data_size", "count.records", "index.out_of_date",
                 "secondary.out_of_date"},
       .recovered = 63,
       .problem = 37,
       .unreadable = 1},
      {.name = "addDataSize out of range",
       .damage = [](auto& t) { return damage::SetAddDataSize(t, 54 * 40); },
       .status = 2,
       .codes = {"block.add_data_size", "count.records", "index.out_of_date",
                 "secondary.out_of_date"},
       .recovered = 63,
       .problem = 37,
       .unreadable = 1},
      {.name = "duplicate keys",
       .damage = damage::DuplicateKey,
       .status = 2,
       .codes = {"keys.duplicate", "secondary.out_of_date"},
       .recovered = 99,
       .keyviol = 1},
      {.name = "keyed blocks out of order",
       .damage = damage::SwapFirstTwoBlocks,
       .status = 1,
       .codes = {"keys.order", "index.out_of_date"},
       .recovered = 100},
      {.name = ".PX missing",
       .damage = [](auto& t) { return fs::remove(fs::path(t).replace_extension(".PX")); },
       .status = 1,
       .codes = {"index.missing"},
       .recovered = 100},
      {.name = ".PX stale",
       .damage = damage::StaleIndex,
       .status = 1,
       .codes = {"index.out_of_date", "secondary.out_of_date"},
       .recovered = 99,
       .deleted = 1},
      {.name = ".PX garbage",
       .damage =
           [](auto& t) {
             pxtest::Touch(fs::path(t).replace_extension(".PX").string(), std::string(4096, 'g'));
             return true;
           },
       .status = 1,
       .codes = {"index.unreadable"},
       .recovered = 100},
      // The entry's values are not its record's: the record may be the one that was damaged.
      {.name = "secondary stale",
       .damage =
           [](auto& t) {
             return damage::Poke(fs::path(t).replace_extension(".XG0").string(), 2048 + 6, "zz");
           },
       .status = 2,
       .codes = {"secondary.out_of_date", "secondary.order", "index.out_of_date", "record.suspect"},
       .recovered = 100},
      {.name = "secondary tree missing",
       .damage = [](auto& t) { return fs::remove(fs::path(t).replace_extension(".YG0")); },
       .status = 1,
       .codes = {"secondary.tree_missing"},
       .recovered = 100},
      {.name = ".MB missing",
       .damage = [](auto& t) { return fs::remove(fs::path(t).replace_extension(".MB")); },
       .status = 2,
       .codes = {"blob.file_missing"},
       .recovered = 100},
      {.name = ".MB damaged",
       .damage =
           [](auto& t) {
             return damage::Poke(fs::path(t).replace_extension(".MB").string(), 4096,
                                 std::string(64, '\x07'));
           },
       .status = 2,
       .codes = {"blob.file_damaged", "blob.reference"},
       .recovered = 100},
      {.name = "blob reference with a wrong offset",
       .damage = [](auto& t) { return damage::Poke(t, kFirstBlobRef, "\x10"); },
       .status = 2,
       .codes = {"blob.reference"},
       .recovered = 100},
      {.name = "blob reference with a wrong modification number",
       .damage = [](auto& t) { return damage::Poke(t, kFirstBlobRef + 8, "\x09"); },
       .status = 2,
       .codes = {"blob.reference"},
       .recovered = 100},
      {.name = "an invalid logical byte",
       .damage = [](auto& t) { return damage::PokeFirstRecord(t, 2, "\x05"); },
       .status = 2,
       .codes = {"value.invalid"},
       .recovered = 99,
       .problem = 1},
      {.name = "an invalid time",
       .damage = [](auto& t) { return damage::PokeFirstRecord(t, 3, "\x85\x26\x5C\x00"); },
       .status = 2,
       .codes = {"value.invalid"},
       .recovered = 99,
       .problem = 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pxtest::TempDir dir;
    const std::string table = MakeBase(dir.path());
    ASSERT_TRUE(c.damage(table));
    const auto before = pxtest::Snapshot(dir.path());
    const auto check = pxtest::RunRepair(table, true);
    ASSERT_EQ(check.verify, 0);
    EXPECT_EQ(check.status, c.status);
    EXPECT_EQ(Codes(check.report.verification), c.codes);
    EXPECT_EQ(pxtest::Snapshot(dir.path()), before);  // verification changed nothing
    const auto run = pxtest::RunRepair(table);
    ASSERT_TRUE(run.rebuilt()) << run.report.message;
    const auto& n = run.report.counts;
    EXPECT_EQ(n.recovered, c.recovered);
    EXPECT_EQ(n.keyViolations, c.keyviol);
    EXPECT_EQ(n.problems, c.problem);
    EXPECT_EQ(n.deleted, c.deleted);
    EXPECT_EQ(n.unreadableBlocks, c.unreadable);
    // Every record is accounted for.
    EXPECT_EQ(n.onChain + n.inOrphans,
              n.recovered + n.keyViolations + (n.problems - n.unreadableImages));
    ExpectBackup(before, table, run.report.recoveryFolder);
    if (n.keyViolations) {
      // Set aside with their blobs.
      const auto keyviol = Records(run.report.recoveryFolder + "KEYVIOL.DB");
      EXPECT_EQ(keyviol.size(), n.keyViolations);
      for (const auto& r : keyviol) EXPECT_EQ(r.find("<lost>"), std::string::npos);
    }
    if (n.problems) {
      EXPECT_EQ(Records(run.report.recoveryFolder + "PROBLEM.DB").size(), n.problems);
    }
    for (const char* side : {"KEYVIOL", "PROBLEM", "DELETED"})
      ExpectReasons(run.report.recoveryFolder, side);
    EXPECT_TRUE(fs::exists(rtl::PathOf(run.report.recoveryFolder + "Rebuild.DB")));
    const auto after = pxtest::RunRepair(table, true);
    EXPECT_EQ(after.status, 0u) << (after.report.verification.findings.empty()
                                        ? ""
                                        : after.report.verification.findings[0].message);
    EXPECT_EQ(Records(table).size(), c.recovered);
  }
}

// A data block whose own 6-byte header was wiped: its addDataSize no longer tells live records
// from slack, so its records are taken slot by slot: every record comes back (they once went to
// DELETED.DB as remnants), and verification counts them as found.
TEST_F(Library, ABlockWhoseHeaderWasWipedGivesBackEveryRecord) {
  for (int block = 1; block <= 3; ++block) {
    SCOPED_TRACE(block);
    pxtest::TempDir dir;
    const std::string table = MakeBase(dir.path());  // 100 records: 37, 37 and 26 a block
    ASSERT_TRUE(damage::Poke(table, BlockOffset(block), std::string(6, '\0')));
    const auto v = pxtest::RunRepair(table, true);
    EXPECT_GE(v.status, 2u);
    EXPECT_TRUE(Codes(v.report.verification).count("block.header_wiped"));
    EXPECT_EQ(v.report.verification.foundRecords, 100u);
    const auto run = pxtest::RunRepair(table);
    ASSERT_TRUE(run.rebuilt()) << run.report.message;
    EXPECT_EQ(run.report.counts.recovered, 100u);
    EXPECT_EQ(run.report.counts.deleted, 0u);
    EXPECT_EQ(run.report.counts.problems, 0u);
    EXPECT_EQ(pxtest::RunRepair(table, true).status, 0u);
    EXPECT_EQ(Records(table).size(), 100u);
  }
}

// A table cut short: the keys listed as lost are exactly those of the original's records that the
// rebuilt table lacks, as the original (whole) table tells them.
TEST_F(Library, TheLostKeysAreTheKeysOfTheRecordsThatDidNotComeBack) {
  PX_REQUIRE_CORPUS();
  pxtest::TempDir dir, whole;
  const std::string table = pxtest::CopyFromCorpus("ksmproj/pay.DB", dir.path());
  const std::string original = pxtest::CopyFromCorpus("ksmproj/pay.DB", whole.path(), false);
  std::filesystem::resize_file(rtl::PathOf(table), 400000);
  const auto run = pxtest::RunRepair(table);
  ASSERT_TRUE(run.rebuilt()) << run.report.message;
  auto keysOf = [](const std::string& path) {
    std::unique_ptr<engine::Table> t;
    EXPECT_TRUE(engine::Table::Open(path, {}, t).ok());
    std::set<std::string> keys;
    for (const auto& r : t->records()) keys.insert(engine::KeyText(*t, r.bytes));
    return keys;
  };
  const std::set<std::string> before = keysOf(original), after = keysOf(table);
  ASSERT_EQ(before.size(), 9094u);
  std::set<std::string> missing;
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(),
                      std::inserter(missing, missing.end()));
  EXPECT_EQ(missing.size(), 9094u - run.report.counts.recovered);
  EXPECT_EQ(run.report.lostKeyCount, missing.size());
  EXPECT_EQ(std::set<std::string>(run.report.lostKeys.begin(), run.report.lostKeys.end()), missing);
}

// A record whose key changed in place (the table still in key order, its count the index's): the
// secondary index names the old key, which is listed as lost, and the new one comes back.
TEST_F(Library, AKeyTheIndexNamesAndNoRecordHoldsIsLostThoughTheCountsAgree) {
  pxtest::TempDir dir;
  const std::string table = MakeBase(dir.path());  // keys 10 to 1000; 37, 37 and 26 a block
  std::string key(4, '\0');
  engine::FieldDesc id = F("Id", FieldType::Long, 4);
  ASSERT_TRUE(engine::EncodeField(id, Value::Int(1005), reinterpret_cast<uint8_t*>(&key[0])).ok());
  ASSERT_TRUE(damage::Poke(table, BlockOffset(3) + 6 + 25 * 54, key));  // the last record's key
  const auto run = pxtest::RunRepair(table);
  ASSERT_TRUE(run.rebuilt()) << run.report.message;
  EXPECT_EQ(run.report.counts.recovered, 100u);
  EXPECT_EQ(run.report.lostKeyCount, 1u);
  ASSERT_EQ(run.report.lostKeys.size(), 1u);
  EXPECT_NE(run.report.lostKeys[0].find("1000"), std::string::npos) << run.report.lostKeys[0];
}

// A table with no secondary index whose second block starts with a record set aside (a logical
// byte that is no value): its key, which the .PX names as that block's first, is lost, though the
// chain's first keys (read when the table was opened) still hold it. Where every record comes back
// the .PX names no key lost.
TEST_F(Library, TheFirstKeyOfABlockIsLostWhenItsRecordIsSetAside) {
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged);
    pxtest::TempDir dir;
    engine::TableDesign design;
    design.fields = {F("Id", FieldType::Long, 4), F("Flag", FieldType::Logical, 1)};
    design.keyFields = 1;
    design.version = 12;
    ASSERT_TRUE(engine::CompleteFields(design.fields).ok());
    std::vector<engine::WriteRecord> recs(900);  // 408 a block: three blocks
    for (int i = 0; i < 900; ++i) {
      recs[i].bytes.assign(5, 0);
      ASSERT_TRUE(
          engine::EncodeField(design.fields[0], Value::Int(i + 1), recs[i].bytes.data()).ok());
    }
    const std::string table = dir.path() + "/FIRSTS.DB";
    ASSERT_TRUE(engine::CreateTable(table, design, recs).ok());
    if (damaged) {
      ASSERT_TRUE(damage::Poke(table, BlockOffset(2) + 6 + 4, "\x05"));
    }
    const auto run = pxtest::RunRepair(table);
    ASSERT_TRUE(run.rebuilt()) << run.report.message;
    EXPECT_EQ(run.report.counts.problems, damaged ? 1u : 0u);
    EXPECT_EQ(run.report.lostKeyCount, damaged ? 1u : 0u);
    if (damaged) {
      ASSERT_EQ(run.report.lostKeys.size(), 1u);
      EXPECT_NE(run.report.lostKeys[0].find("409"), std::string::npos) << run.report.lostKeys[0];
    }
  }
}

// Text in another code page than the header names: the corpus tables that hold such text are
// named with the code page that decodes them, and no other table is.
TEST_F(Library, TextInAnotherCodePageThanTheHeaderNamesIsTold) {
  // Samples: Portuguese and German in 1252, Russian in 1251 and 866, Chinese in 936.
  struct Row {
    const char* name;
    std::vector<std::string> text;
    int named, expected;
  } rows[] = {
      {"Western text in its own code page",
       {"Descri\xE7\xE3o t\xE9"
        "cnica",
        "M\xFCller Stra\xDF"
        "e",
        "a\xE7\xE3o s\xE3o"},
       1252,
       0},
      {"Cyrillic in 1251 under 1252",
       {"\xCF\xF0\xE8\xE2\xE5\xF2 \xEC\xE8\xF0", "\xC1\xE0\xED\xEA \xD0\xEE\xF1\xF1\xE8\xE8"},
       1252,
       1251},
      {"Cyrillic in 866 under 1252",
       {"\x8F\xE0\xA8\xA2\xA5\xE2 \xAC\xA8\xE0", "\x81\xA0\xAD\xAA \x90\xAE\xE1\xE1\xA8\xA8"},
       1252,
       866},
      {"Chinese in 936 under 1252",
       {"\xB3\xB5\xD6\xF7 \xCD\xF4\xB2\xA8", "\xD6\xD0\xB9\xFA\xC8\xCB\xC3\xF1"},
       1252,
       936},
      {"too little to tell", {"\xCF\xF0"}, 1252, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string_view> samples(r.text.begin(), r.text.end());
    std::vector<std::string_view> more;
    for (int i = 0; i < 4; ++i) more.insert(more.end(), samples.begin(), samples.end());
    if (std::string(r.name) == "too little to tell") more = samples;
    EXPECT_EQ(engine::GuessTextCodePage(more, r.named).codePage, r.expected);
  }
  PX_REQUIRE_CORPUS();
  const std::map<std::string, int> expected{{"ksmproj/SPRPRPL.DB", 1251},
                                            {"mir2004/Monster.DB", 936},
                                            {"dsc/JpegDB1.DB", 936},
                                            {"dsc/车辆维修保养纪录.DB", 936}};
  std::map<std::string, int> found;
  const fs::path corpus = rtl::PathOf(pxtest::CorpusDir());
  for (const auto& e : fs::recursive_directory_iterator(corpus)) {
    std::string ext = e.path().extension().string();
    ext = engine::AsciiUpper(std::move(ext));
    if (!e.is_regular_file() || (ext != ".DB" && ext != ".DBE")) continue;
    std::unique_ptr<engine::Table> t;
    if (!engine::Table::Open(rtl::Utf8Of(e.path()), {}, t).ok()) continue;
    if (const int cp = engine::GuessCodePageOf(*t).codePage)
      found[rtl::Utf8Of(e.path().parent_path().filename()) + "/" +
            rtl::Utf8Of(e.path().filename())] = cp;
  }
  EXPECT_EQ(found, expected);
}

// Found by the family fuzz target: a table of one record whose fields are all blank is one block
// of zero bytes, which verification took for a zeroed block, so a table we rebuilt did not verify.
TEST_F(Library, ATableOfOneBlankRecordIsNotAZeroedBlock) {
  for (bool keyed : {true, false}) {
    SCOPED_TRACE(keyed);
    pxtest::TempDir dir;
    engine::TableDesign design;
    design.fields = {F("Id", FieldType::Long, 4), F("Name", FieldType::Alpha, 10)};
    design.keyFields = keyed ? 1 : 0;
    ASSERT_TRUE(engine::CompleteFields(design.fields).ok());
    engine::WriteRecord blank;
    blank.bytes.assign(14, 0);
    const std::string table = dir / "BLANK.DB";
    ASSERT_TRUE(engine::CreateTable(table, design, {blank}).ok());
    const auto v = pxtest::RunRepair(table, true);
    EXPECT_EQ(v.status, 0u);
    EXPECT_EQ(v.report.verification.foundRecords, 1u);
    const auto run = pxtest::RunRepair(table);
    ASSERT_TRUE(run.rebuilt());
    EXPECT_EQ(run.report.counts.recovered, 1u);
    EXPECT_EQ(pxtest::RunRepair(table, true).status, 0u);
  }
}

// Found by the family fuzz target: a header reconstructed from its redundancy kept a sort-order
// name and field names that were bytes of damage; the rebuild wrote them again and the rebuilt
// table did not verify. Names and the sort-order name that are no text come from the family.
TEST_F(Library, NamesThatAreNoTextAreNotWrittenAgain) {
  pxtest::TempDir dir;
  const std::string table = MakeBase(dir.path());
  engine::TableHeader h;
  {
    const auto bytes = pxtest::ReadFile(table);
    ASSERT_TRUE(engine::TableHeader::Decode(bytes, bytes.size(), h).ok());
  }
  // The sort-order name's first bytes, and a control byte in the first field's name.
  const size_t names =
      0x78 + 2 * size_t{h.numFields} + 4 + 4 * size_t{h.numFields} + h.tableNameArea.size();
  size_t sortOrder = names;
  for (const auto& n : h.fieldNames) sortOrder += n.size() + 1;
  sortOrder += 2 * size_t{h.numFields};
  ASSERT_TRUE(damage::Poke(table, static_cast<long>(sortOrder), "\xA0\xE1"));
  ASSERT_TRUE(damage::Poke(table, static_cast<long>(names), "\x01"));
  ASSERT_TRUE(damage::Poke(table, 0x02, "\x14\x08"));  // header size 2068: the redundancy's to mend
  const auto run = pxtest::RunRepair(table);
  ASSERT_TRUE(run.rebuilt()) << run.report.message;
  EXPECT_EQ(run.report.counts.recovered, 100u);
  EXPECT_EQ(pxtest::RunRepair(table, true).status, 0u);
  std::unique_ptr<engine::Table> t;
  ASSERT_TRUE(engine::Table::Open(table, {}, t).ok());
  EXPECT_EQ(t->header().sortOrderName, "ascii");
  EXPECT_EQ(t->fields()[1].name, "Name");  // the X file names the field it indexes
}

// Found by the family fuzz target: a field id of 65535 left the rebuilt table's next-id counter
// wrapped to 0, and the rebuilt table did not verify.
TEST_F(Library, AFieldIdOf65535LeavesTheCounterAtTheTop) {
  pxtest::TempDir dir;
  engine::TableDesign design;
  design.fields = {F("Id", FieldType::Long, 4), F("Name", FieldType::Alpha, 10)};
  design.fields[1].id = 0xFFFF;
  design.keyFields = 1;
  ASSERT_TRUE(engine::CompleteFields(design.fields).ok());
  engine::WriteRecord r;
  r.bytes.assign(14, 0);
  engine::EncodeSortableInt(r.bytes.data(), 4, 7);
  const std::string table = dir / "IDS.DB";
  ASSERT_TRUE(engine::CreateTable(table, design, {r}).ok());
  EXPECT_EQ(pxtest::RunRepair(table, true).status, 0u);
  ASSERT_TRUE(pxtest::RunRepair(table).rebuilt());
  EXPECT_EQ(pxtest::RunRepair(table, true).status, 0u);
}

TEST_F(Library, AFreeListLoopIsReportedAndRepaired) {
  pxtest::TempDir dir;
  const std::string table = MakeBase(dir.path());
  auto bytes = pxtest::ReadFile(table);
  bytes.resize(bytes.size() + 2 * 2048, 0);
  engine::PutLE16(&bytes[0x0C], 5);
  engine::PutLE16(&bytes[0x3A], 5);
  engine::PutLE16(&bytes[0x4D], 4);
  engine::PutLE16(&bytes[BlockOffset(4)], 5);
  engine::PutLE16(&bytes[BlockOffset(5)], 4);
  pxtest::WriteFile(table, bytes);
  const auto run = pxtest::RunRepair(table);
  EXPECT_EQ(Codes(run.report.verification), (std::set<std::string>{"free.loop"}));
  ASSERT_TRUE(run.rebuilt());
  EXPECT_EQ(run.report.counts.recovered, 100u);
  EXPECT_EQ(pxtest::RunRepair(table, true).status, 0u);
}

// A table as its reader sees it: the fields (name, type, size) and every record's bytes.
std::vector<std::string> Shape(const std::string& path) {
  std::unique_ptr<engine::Table> t;
  EXPECT_TRUE(engine::Table::Open(path, {}, t).ok());
  if (!t) return {};
  std::vector<std::string> out;
  for (const auto& f : t->fields())
    out.push_back(f.name + ":" + std::string(engine::FieldTypeLetter(f.type)) +
                  std::to_string(f.size));
  out.push_back("key " + std::to_string(t->keyFieldCount()));
  for (const auto& r : t->records())
    out.emplace_back(reinterpret_cast<const char*>(r.bytes), t->header().recordSize);
  return out;
}

TEST_F(Library, DamagedHeaderValuesAreTakenFromTheHeadersRedundancy) {
  struct Case {
    const char* name;
    long offset;
    std::string bytes;
  } cases[] = {
      {"impossible type of field 2", 0x78 + 2, std::string("\x07", 1)},
      {"field count 0xFFFF", 0x21, "\xFF\xFF"},
      {"record size does not match", 0x00, std::string("\x35\x00", 2)},
      {"block size byte 7", 0x05, std::string("\x07", 1)},
      {"header size 0x0801", 0x02, std::string("\x01\x08", 2)},
  };
  // Our own table, and a copy of a real one where the corpus is there.
  std::vector<std::pair<std::string, uint64_t>> sources{{"", 100}};
  if (!pxtest::CorpusDir().empty()) sources.emplace_back("ksmproj/pay.DB", 9094);
  for (const auto& [source, records] : sources)
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " in " + (source.empty() ? "BASE.DB" : source));
      pxtest::TempDir dir;
      const std::string table =
          source.empty() ? MakeBase(dir.path()) : pxtest::CopyFromCorpus(source, dir.path());
      for (const auto& e : fs::directory_iterator(dir.path()))
        fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
      const auto original = Shape(table);
      ASSERT_TRUE(damage::Poke(table, c.offset, c.bytes));
      const auto run = pxtest::RunRepair(table);
      EXPECT_EQ(run.verify, 0);
      EXPECT_EQ(run.status, 1u);  // derived: the rebuild restores everything
      const auto& f = run.report.verification.findings;
      EXPECT_TRUE(std::any_of(f.begin(), f.end(),
                              [](auto& x) { return x.code == "structure.reconstructed"; }));
      ASSERT_TRUE(run.rebuilt()) << run.report.message;
      EXPECT_EQ(run.report.counts.recovered, records);
      EXPECT_EQ(Shape(table), original);
      EXPECT_EQ(pxtest::RunRepair(table, true).status, 0u);
    }
}

// A copy of a real table whose whole header block was zeroed after an earlier repair: the
// structure comes back from that repair's backup, every record with it.
TEST_F(Library, AZeroedHeaderComesBackFromTheNewestBackupThatFits) {
  PX_REQUIRE_CORPUS();
  pxtest::TempDir dir;
  const std::string table = pxtest::CopyFromCorpus("ksmproj/pay.DB", dir.path());
  for (const auto& e : fs::directory_iterator(dir.path()))
    fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
  const auto original = Shape(table);
  ASSERT_TRUE(pxtest::RunRepair(table).rebuilt());  // leaves a sound Backup.Db
  auto bytes = pxtest::ReadFile(table);
  std::fill(bytes.begin(), bytes.begin() + 2048, 0);
  pxtest::WriteFile(table, bytes);
  sleep(1);  // the next recovery folder is a newer one
  const auto run = pxtest::RunRepair(table);
  EXPECT_EQ(run.status, 1u);
  ASSERT_TRUE(run.rebuilt()) << run.report.message;
  EXPECT_EQ(run.report.counts.recovered, 9094u);
  EXPECT_EQ(Shape(table), original);
  bool fromBackup = false;
  for (const auto& f : run.report.verification.findings)
    fromBackup = fromBackup || (f.code == "structure.reconstructed" &&
                                f.message.find("its backup") != std::string::npos);
  EXPECT_TRUE(fromBackup);
}

// A header nothing can reconstruct: two field types and the record size lost in a table of one
// record (whose block does not tell its record size), with no family, backup or donor to say it.
// Verification says so; nothing is written.
TEST_F(Library, AStructureNothingCanReconstructStopsAtTheDescription) {
  pxtest::TempDir dir;
  engine::TableDesign design;
  design.fields = {F("Id", FieldType::Long, 4), F("Name", FieldType::Alpha, 20)};
  design.keyFields = 1;
  ASSERT_TRUE(engine::CompleteFields(design.fields).ok());
  std::vector<engine::WriteRecord> recs(1);
  recs[0].bytes.assign(24, 0);
  ASSERT_TRUE(engine::EncodeField(design.fields[0], Value::Int(7), recs[0].bytes.data()).ok());
  const std::string table = dir / "ONE.DB";
  ASSERT_TRUE(engine::CreateTable(table, design, recs).ok());
  ASSERT_TRUE(std::filesystem::remove(dir / "ONE.PX"));
  ASSERT_TRUE(damage::Poke(table, 0x78, "\x07\x07\x07\x07"));
  ASSERT_TRUE(damage::Poke(table, 0x00, std::string(2, '\0')));
  const auto before = pxtest::Snapshot(dir.path());
  const auto run = pxtest::RunRepair(table);
  EXPECT_EQ(run.verify, 0);
  EXPECT_EQ(run.status, 3u);
  EXPECT_EQ(run.count, 0);
  EXPECT_EQ(run.fill, engine::err::kStructureDamaged);
  EXPECT_FALSE(run.rebuilt());
  EXPECT_EQ(pxtest::Snapshot(dir.path()), before);
}

// A file that is there is examined, whatever it turns out to be: one that is no table is
// "structure unreadable" (status 3), so that a repair of every table goes on past it, and its
// description fails (the damaged-structure box). Verification that cannot run is an error: a
// missing table, an encrypted one (we read no cipher).
TEST_F(Library, ForeignAndEmptyFilesCannotBeVerified) {
  pxtest::TempDir dir;
  pxtest::Touch(dir / "FOREIGN.DB", "SQLite format 3" + std::string(5000, '\0'));
  pxtest::Touch(dir / "EMPTY.DB", "");
  for (const char* name : {"FOREIGN.DB", "EMPTY.DB"}) {
    SCOPED_TRACE(name);
    const auto run = pxtest::RunRepair(dir / name);
    EXPECT_EQ(run.verify, 0u);
    EXPECT_EQ(run.status, 3u);
    EXPECT_EQ(run.fill, engine::err::kStructureDamaged);
    EXPECT_FALSE(run.rebuilt());
  }
  EXPECT_EQ(pxtest::RunRepair(dir / "MISSING.DB").verify, engine::err::kTableNotFound);
  const std::string enc = MakeBase(dir.path());
  ASSERT_TRUE(damage::Poke(enc, 0x5C, "\x01\x02\x03\x04"));
  EXPECT_EQ(pxtest::RunRepair(enc).verify, engine::err::kPasswordRequired);
  EXPECT_FALSE(fs::exists(dir / "RECOVERY/BASE.DB"));
}

// A layer whose flushes of the backup's files fail (a disk that fails as they are written), on
// a file system without hard links (so that the backup is copied).
class BackupFlushFails : public engine::FileSystem {
 protected:
  engine::Status Inject(engine::IoPoint point, const std::string& path, size_t*) override {
    if ((point == engine::IoPoint::kSync || point == engine::IoPoint::kLink) &&
        path.find("Backup.") != std::string::npos)
      return engine::Status::IOError(path + ": input/output error (injected)");
    return engine::Status::OK();
  }
};

TEST_F(Library, FailurePathsLeaveTheFamilyUnchanged) {
  struct Case {
    const char* name;
    std::function<void(const std::string&dir, const std::string&table)> setup, undo;
    tutil::Result result;
    engine::RebuildPhase phase;  // the phase the report names
  } cases[] = {
      {"table read-only", [](auto&, auto& t) { chmod(t.c_str(), 0444); },
       [](auto&, auto& t) { chmod(t.c_str(), 0644); }, engine::err::kReadOnly,
       engine::RebuildPhase::kPreconditions},
      {"disk full",
       [](auto&, auto&) {
         auto fs = std::make_shared<engine::FaultyFileSystem>();
         // The verification's side table fits, the new table does not (the backup takes no room:
         // its files are the originals, linked into it at install).
         fs->byteBudget = 70000;
         engine::SetFileSystem(fs);
       },
       [](auto&, auto&) { engine::SetFileSystem(nullptr); }, engine::err::kDiskFull,
       engine::RebuildPhase::kBuild},
      // The members the install replaces are copied there when they cannot be linked, and
      // flushed before anything is replaced.
      {"backup cannot be flushed",
       [](auto&, auto&) { engine::SetFileSystem(std::make_shared<BackupFlushFails>()); },
       [](auto&, auto&) { engine::SetFileSystem(nullptr); }, engine::err::kIOError,
       engine::RebuildPhase::kInstall},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pxtest::TempDir dir;
    const std::string table = MakeBase(dir.path());
    damage::StaleRecordCount(table, 3);
    const auto before = pxtest::Snapshot(dir.path());
    c.setup(dir.path(), table);
    const auto run = pxtest::RunRepair(table);
    c.undo(dir.path(), table);
    EXPECT_EQ(run.rebuild, c.result) << run.report.message;
    EXPECT_STREQ(engine::RebuildPhaseName(run.report.phase), engine::RebuildPhaseName(c.phase))
        << run.report.message;
    EXPECT_EQ(pxtest::Snapshot(dir.path()), before);
  }
}

// A header whose key takes in the memo field (here every field): no table's key holds a blob, whose
// reference the build rewrites (the records would not stay in key order), so none is built from it
// and the family stays as it was.
TEST_F(Library, AKeyThatHoldsABlobFieldIsNotRebuilt) {
  pxtest::TempDir dir;
  const std::string table = MakeBase(dir.path());
  ASSERT_TRUE(damage::Poke(table, 0x23, std::string("\x05\x00", 2)));  // primaryKeyFields
  const auto before = pxtest::Snapshot(dir.path());
  const auto run = pxtest::RunRepair(table);
  EXPECT_EQ(run.rebuild, engine::err::kTableDamaged) << run.report.message;
  EXPECT_NE(run.report.message.find("a blob field"), std::string::npos) << run.report.message;
  EXPECT_EQ(pxtest::Snapshot(dir.path()), before);
}

// A table without blob fields has its new .DB written beside it as the build lays it: a rebuild
// that fails in or after the build (the disk full as the new table is written, a side table that
// cannot be written) leaves the table's folder as it was, the temporary file gone with it.
// The repair as one call: a clean table is left alone (no folder), or rebuilt with --force; a
// damaged one is rebuilt and its losses decided; what cannot be repaired fails and leaves nothing.
TEST_F(Library, RepairTableGivesOneOutcome) {
  using R = engine::RepairOutcome::Result;
  struct Case {
    const char* name;
    std::function<std::string(const std::string& dir)> make;
    bool force;
    R result;
    bool lossless, folder;
    uint64_t setAside;
  } cases[] = {
      {"clean, left alone", [](auto& d) { return MakePlain(d, "T.DB", true); }, false, R::kClean,
       true, false, 0},
      {"clean, rebuilt as asked", [](auto& d) { return MakePlain(d, "T.DB", true); }, true,
       R::kRebuilt, true, true, 0},
      {"a repeated key",
       [](auto& d) {
         const std::string t = MakePlain(d, "T.DB", true);
         EXPECT_TRUE(damage::DuplicateKey(t));
         return t;
       },
       false, R::kRebuilt, false, true, 1},
      {"missing", [](auto& d) { return d + "/NONE.DB"; }, false, R::kFailed, false, false, 0},
      {"no table",
       [](auto& d) {
         pxtest::Touch(d + "/FOREIGN.DB", std::string(3000, 'q'));
         return d + "/FOREIGN.DB";
       },
       false, R::kFailed, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pxtest::TempDir dir;
    const std::string table = c.make(dir.path());
    engine::RepairOptions options;
    options.force = c.force;
    const engine::RepairOutcome out =
        engine::RepairTable(table, std::move(options), engine::NoProgress());
    EXPECT_EQ(static_cast<int>(out.result), static_cast<int>(c.result)) << out.status.message();
    EXPECT_EQ(out.lossless(), c.lossless);
    EXPECT_EQ(out.losses.setAside, c.setAside);
    EXPECT_EQ(out.failed(), !out.status.ok());
    EXPECT_EQ(fs::exists(dir / "RECOVERY"), c.folder);
    if (c.folder) {
      EXPECT_TRUE(fs::exists(out.report.recoveryFolder + "VERIFY.DB"));
      EXPECT_TRUE(fs::exists(out.report.recoveryFolder + "Backup.Db"));
    }
  }
}

TEST_F(Library, ARebuildThatFailsAfterItsBuildLeavesNothingBesideTheTable) {
  pxtest::TempDir dir;
  const std::string table = MakePlain(dir.path(), "PLAIN.DB", false);
  ASSERT_TRUE(damage::DuplicateKey(table));  // a key violation, for the side table
  const auto before = pxtest::Snapshot(dir.path());
  struct Case {
    const char* name;
    std::function<void(const std::string& recovery)> setup;
    engine::RebuildPhase phase;
    tutil::Result result;
  } cases[] = {
      {"disk full in the build",
       [&](auto&) {
         auto full = std::make_shared<engine::FaultyFileSystem>();
         full->byteBudget =
             static_cast<int64_t>(fs::file_size(table)) / 2;  // the new table does not fit
         engine::SetFileSystem(full);
       },
       engine::RebuildPhase::kBuild, engine::err::kDiskFull},
      {"side table cannot be written",
       [](auto& recovery) { fs::create_directory(recovery + "KEYVIOL.DB"); },
       engine::RebuildPhase::kSideTables, engine::err::kSideTable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pxtest::TempDir recovery;
    engine::RebuildRequest req;
    req.table = table;
    ASSERT_TRUE(engine::RecoveryFolderAt(recovery.path(), req.recovery).ok());
    c.setup(req.recovery.path);
    const engine::RebuildReport report = engine::Rebuilder(req).Run();
    engine::SetFileSystem(nullptr);
    EXPECT_STREQ(engine::RebuildPhaseName(report.phase), engine::RebuildPhaseName(c.phase))
        << report.status.message();
    EXPECT_EQ(report.code, c.result) << report.status.message();
    EXPECT_EQ(pxtest::Snapshot(dir.path()), before);
    if (c.phase == engine::RebuildPhase::kSideTables) {
      // A try that fails before its install keeps its backup, whole: the members it would have
      // linked at install are copied.
      EXPECT_EQ(pxtest::ReadFile(req.recovery.path + "Backup.Db"), before.at("PLAIN.DB"));
      EXPECT_FALSE(fs::exists(req.recovery.path + engine::kBackupIncomplete));
      // And it says that it is the backup of a repair that failed, and why.
      const auto note = pxtest::ReadFile(req.recovery.path + engine::kRepairFailedNote);
      EXPECT_NE(std::string(note.begin(), note.end()).find("side tables: KEYVIOL.DB could not"),
                std::string::npos);
    }
  }
}

// Records that come out of key order (two blocks swapped on the chain, a key repeated) are put
// back in order through files when they pass the sort's memory: the same family and the same key
// violations as a sort in memory, and nothing of the sort left in the recovery folder.
// A keyed table whose chain runs through the blocks of a table of keys 1..keys `times` over: each
// key stands `times` times.
std::string MakeKeyViolations(const std::string& dir, int keys, int times) {
  engine::TableDesign design;
  design.fields = {F("Id", FieldType::Long, 4), F("Name", FieldType::Alpha, 20)};
  design.keyFields = 1;
  design.blockKiB = 1;
  EXPECT_TRUE(engine::CompleteFields(design.fields).ok());
  std::vector<engine::WriteRecord> recs(static_cast<size_t>(keys));
  for (int i = 0; i < keys; ++i) {
    auto& r = recs[static_cast<size_t>(i)].bytes;
    r.assign(24, 0);
    EXPECT_TRUE(engine::EncodeField(design.fields[0], Value::Int(i + 1), r.data()).ok());
    r[4] = 'a' + i % 26;
  }
  const std::string path = dir + "/KV.DB";
  EXPECT_TRUE(engine::CreateTable(path, design, std::move(recs)).ok());
  engine::TableFile t;
  EXPECT_TRUE(engine::TableFile::Open(path, t).ok());
  const engine::TableHeader& h = t.header();
  const uint32_t n = t.physicalBlocks(), bs = h.blockSize(), blocks = n * times;
  std::vector<uint8_t> out(t.bytes().begin(), t.bytes().begin() + h.headerSize);
  for (uint32_t k = 1; k <= blocks; ++k) {
    const size_t at = out.size();
    const uint8_t* from = t.bytes().data() + t.blockOffset((k - 1) % n + 1);
    out.insert(out.end(), from, from + bs);
    engine::PutLE16(&out[at], static_cast<uint16_t>(k < blocks ? k + 1 : 0));
    engine::PutLE16(&out[at + 2], static_cast<uint16_t>(k - 1));
  }
  for (const uint16_t at : {engine::hdr::fileBlocks, engine::hdr::maxBlocks, engine::hdr::nextBlock,
                            engine::hdr::lastBlock})
    engine::PutLE16(&out[at], static_cast<uint16_t>(blocks));
  engine::PutLE32(&out[engine::hdr::numRecords], static_cast<uint32_t>(keys * times));
  pxtest::WriteFile(path, out);
  return path;
}

// Every record a repair cannot keep is set aside, however many there are: a side table that 65,535
// blocks of its table's size would not hold takes larger blocks, and beyond the largest continues
// in further files (KEYVIOL2.DB, ...); its companion likewise (KEYVIOLWHY2.DB, ...), its rows
// numbered on. A test limit on the blocks of a file makes the tables small.
TEST_F(Library, EveryRecordSetAsideIsKeptInSideTablesOfAnySize) {
  const struct {
    const char* name;
    uint32_t blockLimit;
    int keys, times;
    uint8_t blockKiB;                 // of KEYVIOL.DB
    size_t dataParts, firstWhyParts;  // KEYVIOL*.DB, and KEYVIOLWHY*.DB beside the first
  } cases[] = {
      {"the table's own blocks", engine::kMaxBlocks, 40, 5, 1, 1, 1},
      {"larger blocks, the companion in parts", 2, 40, 5, 4, 1, 2},
      {"both in parts", 1, 300, 6, 32, 2, 23},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pxtest::TempDir dir, recovery;
    const std::string table = MakeKeyViolations(dir.path(), c.keys, c.times);
    engine::RebuildRequest req;
    req.table = table;
    ASSERT_TRUE(engine::RecoveryFolderAt(recovery.path(), req.recovery).ok());
    engine::SetSideTableBlockLimit(c.blockLimit);
    const engine::RebuildReport report = engine::Rebuilder(req).Run();
    engine::SetSideTableBlockLimit(engine::kMaxBlocks);
    ASSERT_TRUE(report.rebuilt()) << report.status.message();
    const uint64_t setAside = uint64_t(c.keys) * (c.times - 1);
    EXPECT_EQ(report.counts.recovered, static_cast<uint64_t>(c.keys));
    EXPECT_EQ(report.counts.keyViolations, setAside);
    engine::Verification v;
    ASSERT_TRUE(engine::VerifyFamily(table, v).ok());
    EXPECT_EQ(v.status, engine::kClean);
    // Every part in turn, each key set aside as often as it stood beyond its first.
    std::map<int64_t, int> seen;
    size_t dataParts = 0;
    for (uint64_t part = 1;; ++part) {
      const std::string name = engine::SidePartName("KEYVIOL.DB", part);
      if (!fs::exists(recovery / name)) break;
      ++dataParts;
      std::unique_ptr<engine::Table> side;
      ASSERT_TRUE(engine::Table::Open(recovery / name, {}, side).ok()) << name;
      if (part == 1) {
        EXPECT_EQ(side->header().maxTableSize, c.blockKiB);
      }
      for (const auto& r : side->records()) ++seen[side->value(r, 0).i];
      // Its companion, row for row.
      size_t rows = 0, whyParts = 0;
      const std::string why = engine::WhyTableName(name);
      for (uint64_t wpart = 1; fs::exists(recovery / engine::SidePartName(why, wpart)); ++wpart) {
        ++whyParts;
        std::unique_ptr<engine::Table> reasons;
        ASSERT_TRUE(
            engine::Table::Open(recovery / engine::SidePartName(why, wpart), {}, reasons).ok());
        for (const auto& r : reasons->records()) {
          ASSERT_LT(rows, side->records().size());
          EXPECT_EQ(reasons->value(r, 0).i, static_cast<int64_t>(++rows));
          EXPECT_EQ(reasons->value(r, 4).s,
                    "Id " + std::to_string(side->value(side->records()[rows - 1], 0).i));
        }
      }
      EXPECT_EQ(rows, side->records().size());
      if (part == 1) {
        EXPECT_EQ(whyParts, c.firstWhyParts);
      }
    }
    EXPECT_EQ(dataParts, c.dataParts);
    // The report says where the rest went.
    const auto told = [&](const std::string& start) {
      return std::any_of(report.notes.begin(), report.notes.end(),
                         [&](const std::string& n) { return n.rfind(start, 0) == 0; });
    };
    EXPECT_EQ(told("KEYVIOL.DB holds more records"), c.dataParts > 1);
    EXPECT_EQ(told("KEYVIOLWHY.DB holds more rows"), c.firstWhyParts > 1);
    ASSERT_EQ(seen.size(), static_cast<size_t>(c.keys));
    for (const auto& [key, times] : seen) EXPECT_EQ(times, c.times - 1) << key;
  }
}

// A repair whose open reads the table ahead on workers, judged there as verify judges it, and
// whose Classify takes the chain blocks they found sound as they stand, makes the same files byte
// for byte and says the same as one whose open walks alone: on every real table, and on our own
// tables sound and damaged (an index whose keys are summed, repeated keys, a value that is no
// value, blocks out of order, zeroed, cut off or looped).
TEST_F(Library, ARepairReadAheadMakesWhatOneWalkMakes) {
  using Make = std::function<std::string(const std::string& dir)>;
  auto damaged = [](bool index, bool (*damage)(const std::string&)) -> Make {
    return [=](const std::string& dir) {
      const std::string t = MakePlain(dir, "T.DB", index);
      EXPECT_TRUE(!damage || damage(t));
      return t;
    };
  };
  std::vector<std::pair<std::string, Make>> sources = {
      {"sound", damaged(false, nullptr)},
      {"sound, with an index", damaged(true, nullptr)},
      {"a repeated key, with an index", damaged(true, damage::DuplicateKey)},
      {"the first two blocks swapped", damaged(false, damage::SwapFirstTwoBlocks)},
      {"a block zeroed",
       damaged(false, [](const std::string& t) { return damage::ZeroBlock(t, 2); })},
      {"the chain cut short", damaged(false, damage::ChainCutShort)},
      {"a loop", damaged(true, damage::ChainLoop)},
      {"a value that is no value", damaged(false,
                                           [](const std::string& t) {
                                             return damage::PokeFirstRecord(
                                                 t, 1, std::string("ab\0cd", 5));
                                           })},
      {"full of key violations",
       [](const std::string& dir) { return MakeKeyViolations(dir, 40, 5); }},
  };
  if (!pxtest::CorpusDir().empty())
    for (const auto& rel : pxtest::CorpusFiles({"DB", "DBE", "BAC"}))
      sources.emplace_back(
          rel, [rel](const std::string& dir) { return pxtest::CopyFromCorpus(rel, dir); });
  for (const auto& [name, make] : sources) {
    SCOPED_TRACE(name);
    std::string made[2];
    for (int ahead = 0; ahead < 2; ++ahead) {
      engine::SetReadAheadShape(ahead ? engine::ReadAheadShape{1, 3, 2}
                                      : engine::ReadAheadShape{.workers = 0});
      pxtest::TempDir dir, recovery;
      engine::RebuildRequest req;
      req.table = make(dir.path());
      ASSERT_TRUE(engine::RecoveryFolderAt(recovery.path(), req.recovery).ok());
      const engine::RebuildReport report = engine::Rebuilder(req).Run();
      engine::SetReadAheadShape({});
      std::string& out = made[ahead];
      out = report.status.message() + "\n";
      const auto& c = report.counts;
      for (uint64_t n : {c.onChain, c.inOrphans, c.recovered, c.keyViolations, c.problems,
                         c.deleted, c.unreadableBlocks, c.lostBlobs, report.lostKeyCount})
        out += std::to_string(n) + " ";
      for (const auto& n : report.notes) out += "\n" + n;
      for (const auto& k : report.lostKeys) out += "\n" + k;
      auto files = pxtest::Snapshot(recovery.path());
      files.erase("Rebuild.DB");  // it names the recovery folder
      for (const auto& [file, bytes] : pxtest::Snapshot(dir.path())) files["table/" + file] = bytes;
      for (auto& [file, bytes] : files) {
        if (file.find("WHY") != std::string::npos && bytes.size() > 0x64)
          std::fill_n(bytes.begin() + 0x60, 4, 0);  // its stamp is the time it was written
        out += "\n" + file + " " + std::to_string(bytes.size()) + " " +
               std::to_string(std::hash<std::string>()(std::string(bytes.begin(), bytes.end())));
      }
    }
    EXPECT_EQ(made[1], made[0]);
  }
}

TEST_F(Library, ARebuildSortsBeyondMemoryAsItSortsInMemory) {
  std::map<std::string, std::vector<uint8_t>> results[2], keyviol[2];
  for (int external = 0; external < 2; ++external) {
    SCOPED_TRACE(external);
    pxtest::TempDir dir, recovery;
    const std::string table = MakePlain(dir.path(), "SWAP.DB", true);
    ASSERT_TRUE(damage::SwapFirstTwoBlocks(table));
    ASSERT_TRUE(damage::DuplicateKey(table));
    engine::RebuildRequest req;
    req.table = table;
    ASSERT_TRUE(engine::RecoveryFolderAt(recovery.path(), req.recovery).ok());
    if (external) req.sortMemory = 1000;  // 30 records a run
    const engine::RebuildReport report = engine::Rebuilder(req).Run();
    ASSERT_TRUE(report.rebuilt()) << report.status.message();
    EXPECT_EQ(report.counts.keyViolations, 1u);
    EXPECT_EQ(report.counts.recovered, 399u);
    results[external] = pxtest::Snapshot(dir.path());
    keyviol[external] = pxtest::Snapshot(recovery.path());
    keyviol[external].erase("Rebuild.DB");  // the report names the recovery folder
    // Where a record was found is known of records read from the table, not of those read back
    // from the sort's files.
    EXPECT_EQ(keyviol[external].erase("KEYVIOLWHY.DB"), 1u);
    for (const auto& [name, bytes] : keyviol[external])
      EXPECT_EQ(name.find("SORT"), std::string::npos) << name;
  }
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(keyviol[0], keyviol[1]);
}

#ifndef _WIN32  // a folder of Windows is never read-only (the attribute means nothing there)
TEST_F(Library, AReadOnlyFolderIsRefusedBeforeAnythingIsWritten) {
  pxtest::TempDir dir;
  const std::string sub = dir / "ro";
  fs::create_directory(sub);
  const std::string table = MakeBase(sub);
  const auto before = pxtest::Snapshot(sub);
  chmod(sub.c_str(), 0555);
  tutil::SessionHandle h = 0;
  ASSERT_EQ(tutil::TUInit(&h), 0);
  uint8_t desc[tutil::kTblDescSize] = {};
  EXPECT_EQ(tutil::TURebuildTable(h, table.c_str(), "PARADOX", "Backup.Db", "KEYVIOL.DB",
                                  "PROBLEM.DB", desc),
            engine::err::kReadOnly);
  EXPECT_EQ(tutil::TUExit(h), 0);
  chmod(sub.c_str(), 0755);
  EXPECT_EQ(pxtest::Snapshot(sub), before);
}
#endif

#ifndef _WIN32  // on Windows: a share mode that denies writing (windows_tests)
TEST_F(Library, ATableLockedByAnotherProcessIsRefused) {
  pxtest::TempDir dir;
  const std::string table = MakeBase(dir.path());
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  if (child == 0) {
    const int fd = ::open(table.c_str(), O_RDWR);
    ::flock(fd, LOCK_EX);
    char c = 1;
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    _exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  const auto before = pxtest::Snapshot(dir.path());
  engine::SetLockWaitMs(100);
  // Verification waits for the lock, then says the table is locked; so does the rebuild.
  const auto run = pxtest::RunRepair(table);
  tutil::SessionHandle h = 0;
  ASSERT_EQ(tutil::TUInit(&h), 0);
  uint8_t desc[tutil::kTblDescSize] = {};
  const auto rebuild = tutil::TURebuildTable(h, table.c_str(), "PARADOX", "Backup.Db", "KEYVIOL.DB",
                                             "PROBLEM.DB", desc);
  EXPECT_EQ(tutil::TUExit(h), 0);
  engine::SetLockWaitMs(5000);
  (void)!::write(release[1], &c, 1);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(run.verify, engine::err::kTableLocked);
  EXPECT_EQ(rebuild, engine::err::kTableLocked);
  EXPECT_EQ(pxtest::Snapshot(dir.path()), before);
}
#endif

struct Report {
  uint8_t phase;
  uint16_t percent;
};
std::vector<Report> gReports;
uint32_t Collect(uint32_t, uint32_t, void* info) {
  const auto* b = static_cast<const uint8_t*>(info);
  gReports.push_back({b[263], static_cast<uint16_t>(b[0] | (b[1] << 8))});
  return 0;
}

TEST_F(Library, ProgressRisesToAHundredInEachPhase) {
  pxtest::TempDir dir;
  const std::string table = MakeBase(dir.path());
  uint8_t buffer[268];
  gReports.clear();
  ASSERT_EQ(engine::RegisterCallback(0, 23, 0, sizeof buffer, buffer, &Collect), 0);
  const auto run = pxtest::RunRepair(table);
  ASSERT_EQ(engine::RegisterCallback(0, 23, 0, sizeof buffer, buffer, nullptr), 0);
  ASSERT_TRUE(run.rebuilt());
  std::map<uint8_t, std::vector<uint16_t>> byPhase;
  for (const auto& r : gReports) byPhase[r.phase].push_back(r.percent);
  EXPECT_EQ(byPhase.size(), 4u);
  for (uint8_t phase : {0, 1, 2, 8}) {
    SCOPED_TRACE(phase);
    const auto& p = byPhase[phase];
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p.back(), 100);
    EXPECT_LE(p.size(), 101u);  // at most one report per percent
    for (size_t i = 1; i < p.size(); ++i) EXPECT_GT(p[i], p[i - 1]);
  }
}

TEST_F(Library, AVerificationWhoseSideTableCannotBeWrittenFails) {
  pxtest::TempDir dir;
  const std::string table = MakeBase(dir.path());
  pxtest::Touch(dir / "RECOVERY", "not a folder");
  const auto before = pxtest::Snapshot(dir.path());
  const auto run = pxtest::RunRepair(table, true);
  EXPECT_EQ(run.verify, engine::err::kSideTable);
  EXPECT_EQ(pxtest::Snapshot(dir.path()), before);
}

TEST_F(Library, SideTableNamesCannotLeaveTheRecoveryFolder) {
  pxtest::TempDir dir;
  const std::string table = MakeBase(dir.path());
  tutil::SessionHandle h = 0;
  ASSERT_EQ(tutil::TUInit(&h), 0);
  uint32_t status = 0;
  EXPECT_EQ(
      tutil::TUVerifyTable(h, table.c_str(), "PARADOX", "../../VERIFY.DB", nullptr, 0, &status),
      engine::err::kInvalidParameter);
  uint8_t desc[tutil::kTblDescSize] = {};
  EXPECT_EQ(tutil::TURebuildTable(h, table.c_str(), "PARADOX", "/tmp/Backup.Db", "KEYVIOL.DB",
                                  "PROBLEM.DB", desc),
            engine::err::kInvalidParameter);
  EXPECT_EQ(tutil::TUExit(h), 0);
}

// The backup of the members a repair replaces is the original files themselves (linked into the
// recovery folder, then the new files renamed over the names): same inode, owner, mode and times,
// no second name once the repair is done; the members it keeps (.VAL) are copied. Where links
// are refused (a file system without them), copies.
TEST_F(Library, ARepairKeepsTheOriginalFilesThemselvesAsItsBackup) {
  for (const bool linksWork : {true, false}) {
    SCOPED_TRACE(linksWork ? "links" : "no links");
    pxtest::TempDir dir;
    const std::string table = MakeBase(dir.path());
    damage::ChainCutShort(table);
    pxtest::Touch(dir / "BASE.VAL", "validity");
    engine::native::Stat db, px;
    ASSERT_TRUE(engine::native::StatOf(table, db).ok());
    ASSERT_TRUE(engine::native::StatOf(dir / "BASE.PX", px).ok());
    const auto before = pxtest::Snapshot(dir.path());
    struct NoLinks : engine::FileSystem {
      engine::Status Inject(engine::IoPoint point, const std::string& path, size_t*) override {
        return point == engine::IoPoint::kLink
                   ? engine::Status::IOError(path + ": Operation not permitted")
                   : engine::Status::OK();
      }
    };
    if (!linksWork) engine::SetFileSystem(std::make_shared<NoLinks>());
    const auto run = pxtest::RunRepair(table);
    engine::SetFileSystem(nullptr);
    ASSERT_TRUE(run.rebuilt()) << run.report.message;
    fs::path backup;
    for (const auto& e : fs::recursive_directory_iterator(dir / "RECOVERY"))
      if (e.path().filename() == "Backup.Db") backup = e.path().parent_path();
    ASSERT_FALSE(backup.empty());
    engine::native::Stat b, bpx;
    ASSERT_TRUE(engine::native::StatOf((backup / "Backup.Db").string(), b).ok());
    ASSERT_TRUE(engine::native::StatOf((backup / "Backup.PX").string(), bpx).ok());
    EXPECT_EQ(b.inode == db.inode && bpx.inode == px.inode, linksWork);
    EXPECT_EQ(b.mtimeSec, db.mtimeSec);
    EXPECT_EQ(b.mode, db.mode);
    EXPECT_EQ(pxtest::ReadFile((backup / "Backup.Db").string()), before.at("BASE.DB"));
    EXPECT_EQ(pxtest::ReadFile((backup / "Backup.VAL").string()), before.at("BASE.VAL"));
    for (const auto& e : fs::directory_iterator(backup))
      EXPECT_EQ(fs::hard_link_count(e.path()), 1u) << e.path();
    EXPECT_NE(pxtest::ReadFile(table), before.at("BASE.DB"));
  }
}

// A rebuild that fails at any step of the file layer, or is killed there, leaves the old family
// or the new one whole, never a mix, and whatever backup it wrote is whole. One case per step and
// per kind of failure: the process killed (a write there torn in half), a full disk, an I/O
// error, a write cut short.
TEST_F(Library, ARebuildFailingOrKilledAtEveryStepLeavesAWholeFamily) {
  for (pxtest::Fault fault : pxtest::kFaults) {
    bool finished = false;
    for (int n = 0; n < 400 && !finished; ++n) {
      SCOPED_TRACE(std::string(pxtest::FaultName(fault)) + " at step " + std::to_string(n));
      pxtest::TempDir dir;
      const std::string table = MakeBase(dir.path());
      damage::ChainCutShort(table);
      const auto before = pxtest::Snapshot(dir.path());
      const auto oldRecords = Records(table);
      auto familyOf = [](const std::map<std::string, std::vector<uint8_t>>& files) {
        std::map<std::string, std::vector<uint8_t>> out;
        for (const auto& [f, b] : files)
          if (f.rfind("BASE.", 0) == 0) out[f] = b;
        return out;
      };
      const auto outcome = pxtest::RunWithFault(fault, n, [&] {
        const auto run = pxtest::RunRepair(table);
        // A full disk is never reported as failing I/O, nor failing I/O as a full disk.
        if (!run.rebuilt() && run.rebuild != 0xFFFF) {
          EXPECT_NE(run.rebuild, fault == pxtest::Fault::kIOError ? engine::err::kDiskFull
                                                                  : engine::err::kIOError)
              << run.report.message;
          // What is told is what is on disk: "unchanged" only where nothing changed.
          if (!run.report.changed) {
            EXPECT_EQ(familyOf(pxtest::Snapshot(dir.path())), familyOf(before))
                << "told unchanged: " << run.report.message;
          }
        }
        if (run.rebuilt()) {
          EXPECT_NE(familyOf(pxtest::Snapshot(dir.path())), familyOf(before)) << "told rebuilt";
        }
        return run.rebuilt();
      });
      finished = outcome.finished;
      if (fault == pxtest::Fault::kKilled) {
        ASSERT_FALSE(outcome.failed);  // killed or through, never a refusal
      }
      // What the next opening finds, after finishing or undoing an interrupted replacement.
      ASSERT_TRUE(engine::RecoverReplacement(table).ok());
      const auto now = pxtest::Snapshot(dir.path());
      std::map<std::string, std::vector<uint8_t>> family, oldFamily;
      for (const auto& [f, b] : now)
        if (f.rfind("BASE.", 0) == 0) family[f] = b;
      for (const auto& [f, b] : before)
        if (f.rfind("BASE.", 0) == 0) oldFamily[f] = b;
      if (family == oldFamily) {
        EXPECT_EQ(Records(table), oldRecords);
      } else {
        // The new family, whole: it verifies clean and holds every record.
        const auto v = pxtest::RunRepair(table, true);
        EXPECT_EQ(v.status, 0u);
        EXPECT_EQ(Records(table).size(), 100u);
      }
      for (const auto& [f, b] : now) EXPECT_EQ(f.find(".~"), std::string::npos) << "stray " << f;
      // No backup file is another name of a live member: a failed replacement made its links
      // copies, and those of one killed become copies before the next repair's backup.
      if (fault == pxtest::Fault::kKilled) {
        ASSERT_TRUE(engine::SettleLinkedBackups(table).ok());
      }
      if (fs::exists(dir / "RECOVERY")) {
        for (const auto& e : fs::recursive_directory_iterator(dir / "RECOVERY")) {
          if (!e.is_regular_file()) continue;
          EXPECT_EQ(fs::hard_link_count(e.path()), 1u) << e.path();
        }
      }
      // Whatever backup was written is whole.
      if (fs::exists(dir / "RECOVERY")) {
        for (const auto& e : fs::recursive_directory_iterator(dir / "RECOVERY")) {
          if (e.path().filename() != "Backup.Db") continue;
          const auto b = pxtest::ReadFile(e.path().string());
          if (b.size() == before.at("BASE.DB").size()) {
            EXPECT_EQ(b, before.at("BASE.DB"));
          }
        }
      }
    }
    EXPECT_TRUE(finished);
  }
}

}  // namespace

// A table too big for one stretch of a 32-bit process's addresses is mapped in pieces
// (engine/fileio.h). With pieces of 1.5 MiB, a keyed table of 5 MB with a secondary index, sound
// and damaged, verifies and is rebuilt as it is when mapped whole: the same findings, counts and
// notes, the same files. Its records out of key order are sorted beyond memory too, the merged
// file of them mapped in pieces.
TEST_F(Library, ATableMappedInPiecesVerifiesAndRebuildsAsOneMappedWhole) {
  const std::vector<std::pair<const char*, std::function<bool(const std::string&)>>> damages{
      {"sound", [](const std::string&) { return true; }},
      {"chain cut short", damage::ChainCutShort},
      {"duplicate key", damage::DuplicateKey},
      {"last block cut short", damage::TruncateLastBlock},
      {"first two blocks swapped", damage::SwapFirstTwoBlocks},
      {"chain reversed (sorted beyond memory)", damage::ReverseChain},
  };
  auto make = [](const std::string& dir) {
    engine::TableDesign design;
    design.fields = {F("Id", FieldType::Long, 4), F("Name", FieldType::Alpha, 40)};
    design.keyFields = 1;
    design.secondaries.push_back({{1}, {false}, true, true, "ByName", "", "", 1, {}, {}});
    EXPECT_TRUE(engine::CompleteFields(design.fields).ok());
    std::vector<engine::WriteRecord> recs(110000);
    for (size_t i = 0; i < recs.size(); ++i) {
      recs[i].bytes.assign(44, 0);
      EXPECT_TRUE(engine::EncodeField(design.fields[0], Value::Int(static_cast<int64_t>(i) * 3),
                                      recs[i].bytes.data())
                      .ok());
      EXPECT_TRUE(engine::EncodeField(design.fields[1], Value::Text("n" + std::to_string(i % 977)),
                                      recs[i].bytes.data() + 4)
                      .ok());
    }
    const std::string path = dir + "/BIG.DB";
    EXPECT_TRUE(engine::CreateTable(path, design, recs).ok());
    return path;
  };
  for (const auto& damage : damages) {
    const auto& apply = damage.second;  // a name a lambda can take
    SCOPED_TRACE(damage.first);
    auto repair = [&](const std::string& dir, bool pieces) {
      const std::string table = make(dir);
      EXPECT_TRUE(apply(table));
      if (pieces) engine::FileBytes::SetLargestMapping(3u << 19);
      {
        engine::TableFile f;  // closed before the repair: Windows replaces no mapped file
        EXPECT_TRUE(engine::TableFile::Open(table, f, true).ok());
        EXPECT_EQ(!f.wholeBytes(), pieces) << f.size() << " bytes";
      }
      const pxtest::RepairRun run =
          pxtest::RunRepair(table, false, uint64_t{1} << 20);  // 5 runs for 110,000 records
      engine::FileBytes::SetLargestMapping(0);
      std::vector<std::string> out{std::to_string(run.status) + " " + std::to_string(run.rebuild) +
                                   " " + run.report.message};
      for (const auto& x : run.report.verification.findings)
        out.push_back(x.code + " " + std::to_string(x.block) + " " + x.message);
      out.push_back(std::to_string(run.report.counts.recovered) + " " +
                    std::to_string(run.report.counts.keyViolations) + " " +
                    std::to_string(run.report.counts.problems));
      out.insert(out.end(), run.report.notes.begin(), run.report.notes.end());
      for (const auto& [file, bytes] : pxtest::Snapshot(dir))
        out.push_back(
            file + " " +
            std::to_string(std::hash<std::string>()(std::string(bytes.begin(), bytes.end()))));
      return out;
    };
    pxtest::TempDir whole, pieces;
    const auto expected = repair(whole.path(), false);
    EXPECT_EQ(repair(pieces.path(), true), expected);
  }
}

// A mapped table gives its pages back as the checks walk it (engine/fileio.h); with a budget of
// one block they go back at every block, and what the checks find must not change.
TEST_F(Library, AMappedTableVerifiesAsACopyDoesWhileItsPagesAreGivenBack) {
  const std::vector<std::pair<const char*, std::function<bool(const std::string&)>>> damages{
      {"sound", [](const std::string&) { return true; }},
      {"chain cut short", damage::ChainCutShort},
      {"duplicate key", damage::DuplicateKey},
      {"invalid value", [](const std::string& t) { return damage::PokeFirstRecord(t, 2, "\x05"); }},
  };
  for (const auto& [name, apply] : damages) {
    SCOPED_TRACE(name);
    pxtest::TempDir dir;
    const std::string table = MakeBase(dir.path());
    ASSERT_TRUE(apply(table));
    auto verify = [&](bool mapped) {
      engine::OpenOptions o;
      o.mapped = mapped;
      engine::Verification v;
      EXPECT_TRUE(engine::VerifyFamily(table, v, o, engine::CallbackProgress()).ok());
      std::vector<std::string> out{std::to_string(v.status) + " " + std::to_string(v.foundRecords)};
      for (const auto& f : v.findings)
        out.push_back(f.code + " " + std::to_string(f.block) + " " + f.message);
      return out;
    };
    const auto copied = verify(false);
    engine::TableFile::SetResidentBudget(1);
    const auto mapped = verify(true);
    engine::TableFile::SetResidentBudget(engine::TableFile::kDefaultResidentBudget);
    EXPECT_EQ(mapped, copied);
  }
}

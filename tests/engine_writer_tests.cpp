// The writer: round trips through writer and reader, and ground truth from the real tables.
#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>
#include <random>

#include "engine/check/secondary_check.h"
#include "engine/format/blob.h"
#include "engine/format/collation.h"
#include "engine/format/index.h"
#include "engine/format/record_sorter.h"
#include "engine/format/secondary.h"
#include "engine/format/writer.h"
#include "engine/storage/fsys.h"
#include "engine/table.h"
#include "engine/table/rewrite.h"
#include "engine/table/sort.h"
#include "support/testsupport.h"

namespace fs = std::filesystem;
using engine::FieldType;
using engine::Value;

namespace {

const auto F = &pxtest::Field;

std::vector<engine::FieldDesc> EveryType() {
  return {F("Id", FieldType::Long, 4),      F("Name", FieldType::Alpha, 20),
          F("Born", FieldType::Date, 4),    F("Small", FieldType::Short, 2),
          F("Price", FieldType::Money, 8),  F("Ratio", FieldType::Number, 8),
          F("Done", FieldType::Logical, 1), F("Notes", FieldType::Memo, 30),
          F("Raw", FieldType::Blob, 10),    F("Rich", FieldType::FmtMemo, 15),
          F("Ole", FieldType::Ole, 10),     F("Pic", FieldType::Graphic, 10),
          F("At", FieldType::Time, 4),      F("When", FieldType::Timestamp, 8),
          F("Seq", FieldType::AutoInc, 4),  F("Amount", FieldType::Bcd, 2),
          F("Code", FieldType::RawBytes, 8)};
}

// The value of field i in record n (blank for some), and the blob for blob fields.
Value ValueFor(const engine::FieldDesc& f, int n, size_t i) {
  if (i > 0 && (n + static_cast<int>(i)) % 7 == 0) return Value::Blank();
  switch (f.type) {
    case FieldType::Long: return Value::Int(n * 3 - 40);
    case FieldType::Alpha: return Value::Text("name " + std::to_string(n));
    case FieldType::Date: return Value::Date(728783 + n);
    case FieldType::Short: return Value::Int(-n);
    case FieldType::Money: return Value::Double(n * 1.25 - 10);
    case FieldType::Number: return Value::Double(n / 3.0);
    case FieldType::Logical: return Value::Logical(n % 2);
    case FieldType::Time: return Value::Time(n * 1000 + 5);
    case FieldType::Timestamp: return Value::Timestamp(62998128000000.0 + n * 3600000.0);
    case FieldType::AutoInc: return Value::Int(n + 1);
    case FieldType::Bcd: return Value::Bcd(std::to_string(n) + ".25");
    case FieldType::RawBytes:
      return Value::RawBytes(std::string(1, static_cast<char>(n + 1)) + "\x7f");
    default: return Value::Blank();
  }
}

engine::BlobData BlobFor(int n, size_t i) {
  engine::BlobData b;
  if ((n + static_cast<int>(i)) % 5 == 0) return b;  // blank
  b.present = true;
  const size_t len = (n % 3 == 0)   ? 5000 + n
                     : (n % 3 == 1) ? 100 + n
                                    : 3;  // large, small, inline-sized
  for (size_t k = 0; k < len; ++k) b.bytes.push_back(static_cast<uint8_t>('a' + (k + n + i) % 26));
  return b;
}

struct Shape {
  const char* name;
  uint8_t version, blockKiB;
  bool keyed, blobs;
};

class RoundTrip : public ::testing::TestWithParam<Shape> {};

TEST_P(RoundTrip, EveryValueComesBack) {
  const Shape shape = GetParam();
  engine::TableDesign design;
  design.fields = EveryType();
  if (!shape.blobs)
    design.fields.erase(
        std::remove_if(design.fields.begin(), design.fields.end(),
                       [](const engine::FieldDesc& f) { return engine::IsBlobType(f.type); }),
        design.fields.end());
  design.keyFields = shape.keyed ? 1 : 0;
  design.version = shape.version;
  design.blockKiB = shape.blockKiB;
  design.tableStamp = 1234567;
  design.secondaries.push_back({{1}, {false}, true, true, "ByName", "", "", 1, {}, {}});
  design.secondaries.push_back(
      {{3, 2}, {false, true}, true, true, "BySmallBorn", "", "", 0x11, {}, {}});
  ASSERT_TRUE(engine::CompleteFields(design.fields).ok());
  const uint32_t rs = design.fields.back().offset + design.fields.back().size;
  const int n = 120;
  std::vector<engine::WriteRecord> records;
  std::mt19937 rng(shape.version * 100 + shape.blockKiB);
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), rng);  // the writer sorts keyed tables
  for (int k : order) {
    engine::WriteRecord r;
    r.bytes.assign(rs, 0);
    r.blobs.resize(design.fields.size());
    for (size_t i = 0; i < design.fields.size(); ++i) {
      const auto& f = design.fields[i];
      if (engine::IsBlobType(f.type))
        r.blobs[i] = BlobFor(k, i);
      else
        ASSERT_TRUE(engine::EncodeField(f, ValueFor(f, k, i), r.bytes.data() + f.offset).ok());
    }
    records.push_back(std::move(r));
  }
  pxtest::TempDir dir;
  const std::string path = dir / "T.DB";
  ASSERT_TRUE(engine::CreateTable(path, design, records).ok());
  std::unique_ptr<engine::Table> t;
  ASSERT_TRUE(engine::Table::Open(path, {}, t).ok());
  EXPECT_TRUE(t->openFindings().empty());
  ASSERT_EQ(t->records().size(), static_cast<size_t>(n));
  EXPECT_EQ(t->header().fileVersion, shape.version);
  EXPECT_EQ(t->header().maxTableSize, shape.blockKiB);
  int64_t maxSeq = 0;  // the counter is no lower than any value present
  for (size_t i = 0; i < design.fields.size(); ++i)
    if (design.fields[i].type == FieldType::AutoInc)
      for (int k = 0; k < n; ++k) maxSeq = std::max(maxSeq, ValueFor(design.fields[i], k, i).i);
  EXPECT_EQ(t->header().autoInc, static_cast<uint32_t>(maxSeq));
  std::vector<bool> seen(n, false);
  for (size_t r = 0; r < t->records().size(); ++r) {
    // Which record is this? Field 0 holds n * 3 - 40.
    const int k = static_cast<int>((t->value(t->records()[r], 0).i + 40) / 3);
    ASSERT_GE(k, 0);
    ASSERT_LT(k, n);
    seen[k] = true;
    if (shape.keyed && r > 0) {
      EXPECT_LT(t->value(t->records()[r - 1], 0).i, t->value(t->records()[r], 0).i);
    }
    if (!shape.keyed) {
      EXPECT_EQ(k, order[r]);  // append order
    }
    for (size_t i = 0; i < t->fields().size(); ++i) {
      const auto& f = t->fields()[i];
      const Value got = t->value(t->records()[r], i);
      if (engine::IsBlobType(f.type)) {
        const engine::BlobData want = BlobFor(k, i);
        EXPECT_EQ(got.blank(), !want.present);
        engine::Bytes data;
        ASSERT_TRUE(t->ReadBlob(f, got, data).ok());
        EXPECT_EQ(data, want.bytes) << f.name;
        continue;
      }
      const Value want = ValueFor(f, k, i);
      EXPECT_EQ(got.kind, want.kind) << f.name;
      EXPECT_EQ(got.i, want.i) << f.name;
      EXPECT_EQ(got.d, want.d) << f.name;
      EXPECT_EQ(got.s, want.s) << f.name;
    }
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), n);
  // The indexes agree with the data as the reader checks them.
  engine::CollectingReporter rep;
  if (shape.keyed) {
    engine::TableFile px;
    ASSERT_TRUE(engine::TableFile::Open(dir / "T.PX", px).ok());
    const auto tree = engine::ReadIndexTree(px, rep);
    EXPECT_TRUE(engine::CheckLeavesAgainstData(
        tree, engine::ExpectedLeafList(t->file(), t->chain().blocks, t->keySize()), n, "T.PX",
        engine::Upkeep::kKept, rep));
  }
  ASSERT_EQ(t->family().secondaries.size(), 2u);
  for (const auto& sec : t->family().secondaries) {
    engine::TableFile x;
    ASSERT_TRUE(engine::TableFile::Open(dir / sec.x, x).ok());
    const auto def = engine::ReadSecondaryDef(x.header(), t->header());
    ASSERT_TRUE(def);
    EXPECT_TRUE(engine::CheckSecondaryAgainstTable(*t, x, *def, engine::Upkeep::kKept, rep));
    engine::TableFile y;
    ASSERT_TRUE(engine::TableFile::Open(dir / sec.y, y).ok());
    EXPECT_TRUE(engine::ReadIndexTree(y, rep).readable);
  }
  EXPECT_TRUE(rep.findings.empty()) << rep.findings.front().message;
  if (shape.blobs) {
    engine::BlobFile mb;
    ASSERT_TRUE(engine::BlobFile::Open(dir / "T.MB", mb).ok());
    engine::CheckBlobFile(mb, rep);
    EXPECT_TRUE(rep.findings.empty());
  }
  // No temporary file is left.
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find(".~"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Shapes, RoundTrip,
                         ::testing::Values(Shape{"v12_2k_keyed_blobs", 12, 2, true, true},
                                           Shape{"v11_4k_keyed", 11, 4, true, false},
                                           Shape{"v9_1k_keyed_blobs", 9, 1, true, true},
                                           Shape{"v12_32k_unkeyed_blobs", 12, 32, false, true},
                                           Shape{"v11_16k_unkeyed", 11, 16, false, false},
                                           Shape{"v9_2k_unkeyed", 9, 2, false, false},
                                           Shape{"v12_1k_keyed_manyblocks", 12, 1, true, false}),
                         [](const auto& shape) { return std::string(shape.param.name); });

TEST(Writer, RefusesWhatCannotBeWritten) {
  pxtest::TempDir dir;
  engine::TableDesign design;
  design.fields = {F("K", FieldType::Short, 2), F("V", FieldType::Alpha, 4)};
  design.keyFields = 1;
  ASSERT_TRUE(engine::CompleteFields(design.fields).ok());
  auto rec = [](int k) {
    engine::WriteRecord r;
    r.bytes.assign(6, 0);
    engine::EncodeSortableInt(r.bytes.data(), 2, k);
    return r;
  };
  EXPECT_EQ(engine::CreateTable(dir / "D.DB", design, {rec(1), rec(2), rec(1)}).code(),
            engine::Status::Code::kInvalidArgument);  // duplicate key
  engine::TableDesign bad = design;
  bad.fields[1].sizeByte = 0;
  EXPECT_FALSE(engine::CreateTable(dir / "B.DB", bad, {}).ok());
  bad = design;
  bad.blockKiB = 5;
  EXPECT_FALSE(engine::CreateTable(dir / "B.DB", bad, {}).ok());
  ASSERT_TRUE(engine::CreateTable(dir / "E.DB", design, {}).ok());   // empty table
  EXPECT_FALSE(engine::CreateTable(dir / "E.DB", design, {}).ok());  // exists
  std::unique_ptr<engine::Table> t;
  ASSERT_TRUE(engine::Table::Open(dir / "E.DB", {}, t).ok());
  EXPECT_EQ(t->records().size(), 0u);
  EXPECT_EQ(t->header().firstBlock, 0);
  EXPECT_TRUE(fs::is_empty(dir.path()) == false);
  EXPECT_FALSE(fs::exists(dir / "D.DB"));
  EXPECT_FALSE(fs::exists(dir / "D.PX"));
}

TEST(Writer, AFailingDiskLeavesNoFilesBehind) {
  engine::TableDesign design;
  design.fields = {F("K", FieldType::Short, 2), F("M", FieldType::Memo, 11)};
  design.keyFields = 1;
  design.secondaries.push_back({{1}, {false}, true, true, "ByM", "", "", 1, {}, {}});
  ASSERT_TRUE(engine::CompleteFields(design.fields).ok());
  std::vector<engine::WriteRecord> recs;
  for (int k = 1; k <= 50; ++k) {
    engine::WriteRecord r;
    r.bytes.assign(design.fields.back().offset + design.fields.back().size, 0);
    engine::EncodeSortableInt(r.bytes.data(), 2, k);
    r.blobs.resize(2);
    r.blobs[1].present = true;
    r.blobs[1].bytes.assign(300, 'x');
    recs.push_back(r);
  }
  for (int64_t failAt = 1; failAt <= 12; ++failAt) {
    SCOPED_TRACE(failAt);
    pxtest::TempDir dir;
    auto faulty = std::make_shared<engine::FaultyFileSystem>();
    faulty->failAt = failAt - 1;
    engine::SetFileSystem(faulty);
    const engine::Status s = engine::CreateTable(dir / "T.DB", design, recs);
    engine::SetFileSystem(nullptr);
    if (s.ok()) {
      EXPECT_TRUE(fs::exists(dir / "T.DB"));
      continue;
    }
    EXPECT_TRUE(fs::is_empty(dir.path())) << s.message();
  }
  pxtest::TempDir dir;
  auto full = std::make_shared<engine::FaultyFileSystem>();
  full->byteBudget = 5000;
  engine::SetFileSystem(full);
  EXPECT_TRUE(engine::CreateTable(dir / "T.DB", design, recs).IsNoSpace());
  engine::SetFileSystem(nullptr);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// StreamFamilyFromImages of T.DB with the `failAt`-th step of the file layer failing.
bool StreamFailingAt(int64_t failAt, const engine::TableDesign& design,
                     const std::vector<const uint8_t*>& images, const engine::StreamedDb& db,
                     engine::FamilyImage& out) {
  auto faulty = std::make_shared<engine::FaultyFileSystem>();
  faulty->failAt = failAt;
  engine::SetFileSystem(faulty);
  const bool ok = engine::StreamFamilyFromImages("T.DB", design, images, db, out).ok();
  engine::SetFileSystem(nullptr);
  return ok;
}

// A .DB streamed to its file block by block is the one built in memory, and so are the files
// built beside it (the secondary's from the streamed file mapped again); a failing disk leaves
// no file, and records that cannot be written are refused before one is made.
TEST(Writer, AStreamedTableIsTheOneBuiltInMemory) {
  engine::TableDesign design;
  design.fields = {F("K", FieldType::Long, 4), F("Name", FieldType::Alpha, 30)};
  design.keyFields = 1;
  design.secondaries.push_back({{1}, {false}, true, true, "ByName", "", "", 1, {}, {}});
  ASSERT_TRUE(engine::CompleteFields(design.fields).ok());
  std::vector<engine::Bytes> recs(500, engine::Bytes(34, 0));
  std::vector<const uint8_t*> images;
  for (size_t i = 0; i < recs.size(); ++i) {
    const int k = static_cast<int>((i * 7919) % recs.size());  // out of key order
    ASSERT_TRUE(engine::EncodeField(design.fields[0], Value::Int(k), recs[i].data()).ok());
    ASSERT_TRUE(engine::EncodeField(design.fields[1], Value::Text("n" + std::to_string(k % 37)),
                                    recs[i].data() + 4)
                    .ok());
    images.push_back(recs[i].data());
  }
  engine::FamilyImage inMemory, streamed;
  ASSERT_TRUE(engine::BuildFamilyFromImages("T.DB", design, images, inMemory).ok());
  ASSERT_GT(inMemory.files.front().second.size(), 10000u);  // several blocks
  pxtest::TempDir dir;
  engine::StreamedDb db;
  db.path = dir / ".~T.DB.new";
  const std::string& path = db.path;
  // The X file too, its records sorted in memory or, beyond a budget of a kilobyte, in 20 runs
  // merged as its blocks are laid.
  for (const uint64_t budget : {uint64_t{16} << 20, uint64_t{1000}}) {
    SCOPED_TRACE(budget);
    db.xSortBudget = budget;
    streamed = {};
    ASSERT_TRUE(engine::StreamFamilyFromImages("T.DB", design, images, db, streamed).ok());
    ASSERT_EQ(streamed.staged.size(), 2u);
    EXPECT_EQ(streamed.staged[0], std::make_pair(std::string("T.DB"), path));
    EXPECT_EQ(pxtest::ReadFile(path), inMemory.files.front().second);
    EXPECT_EQ(streamed.staged[1].first, "T.XG0");
    EXPECT_EQ(pxtest::ReadFile(streamed.staged[1].second), *inMemory.Find("T.XG0"));
    std::vector<std::pair<std::string, engine::Bytes>> others;
    for (const auto& f : inMemory.files)
      if (f.first != "T.DB" && f.first != "T.XG0") others.push_back(f);
    EXPECT_EQ(streamed.files, others);
    for (const auto& st : streamed.staged) fs::remove(st.second);
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }

  // Each step of the files' writing fails in turn (writes, flushes and closes of the .DB and the X
  // file, writes and closes of the sort's runs), until none is left: no file stays behind.
  for (int64_t failAt = 0;; ++failAt) {
    SCOPED_TRACE(failAt);
    streamed = {};
    const bool ok = StreamFailingAt(failAt, design, images, db, streamed);
    if (ok) {
      EXPECT_GT(failAt, 20 * 2);
      for (const auto& st : streamed.staged) fs::remove(st.second);
      break;
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
    ASSERT_LT(failAt, 1000);
  }
  images.push_back(images.front());
  const engine::Status repeated =
      engine::StreamFamilyFromImages("T.DB", design, images, db, streamed);
  EXPECT_NE(repeated.message().find("same key"), std::string::npos) << repeated.message();
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A .MB streamed as its blobs arrive is byte for byte the one built in memory: small blobs share
// a sub-allocated block that stays open while megabytes of large ones are written past it (so
// that it is written back into the file, not into the buffer), with blobs inline and blank among
// them; a failing disk at any step leaves neither file.
TEST(Writer, AStreamedBlobFileIsTheOneBuiltInMemory) {
  engine::TableDesign design;
  design.fields = {F("K", FieldType::Long, 4), F("Note", FieldType::Memo, 11),
                   F("Pic", FieldType::Graphic, 10)};
  design.keyFields = 1;
  ASSERT_TRUE(engine::CompleteFields(design.fields).ok());
  const uint32_t rs = design.fields.back().offset + design.fields.back().size;
  const int n = 60;
  auto blobOf = [](int k, size_t field) {
    engine::BlobData b;
    b.present = k % 11 != 5;  // now and then blank
    const size_t size =
        field == 1 ? (k % 7 == 0 ? 6 : 100 + k) : (k % 3 == 0 ? 1500 : 300000 + 977 * k);
    for (size_t i = 0; i < size && b.present; ++i)
      b.bytes.push_back(static_cast<uint8_t>(k * 31 + i * 7));
    return b;
  };
  std::vector<engine::Bytes> recs(n, engine::Bytes(rs, 0));
  std::vector<const uint8_t*> images;
  std::vector<engine::WriteRecord> whole;
  for (int k = 0; k < n; ++k) {
    ASSERT_TRUE(engine::EncodeField(design.fields[0], Value::Int(k + 1), recs[k].data()).ok());
    images.push_back(recs[k].data());
    engine::WriteRecord w;
    w.bytes = recs[k];
    w.blobs = {engine::BlobData{}, blobOf(k, 1), blobOf(k, 2)};
    whole.push_back(std::move(w));
  }
  engine::FamilyImage inMemory, streamed;
  ASSERT_TRUE(engine::BuildFamily("T.DB", design, whole, inMemory).ok());
  const engine::Bytes* mb = inMemory.Find("T.MB");
  ASSERT_NE(mb, nullptr);
  ASSERT_GT(mb->size(),
            size_t{8} << 20);  // the first sub-allocated block stays open over several buffers
  pxtest::TempDir dir;
  engine::StreamedDb db;
  db.path = dir / ".~T.DB.new";
  db.mbPath = dir / ".~T.MB.new";
  db.blob = [&](const uint8_t* rec, size_t field, engine::BlobData& out) {
    out = blobOf(static_cast<int>(engine::DecodeSortableInt(rec, 4)) - 1, field);
    return engine::Status::OK();
  };
  ASSERT_TRUE(engine::StreamFamilyFromImages("T.DB", design, images, db, streamed).ok());
  ASSERT_EQ(streamed.staged.size(), 2u);
  EXPECT_EQ(streamed.staged[1], std::make_pair(std::string("T.MB"), db.mbPath));
  EXPECT_TRUE(pxtest::ReadFile(db.mbPath) == *mb);
  EXPECT_TRUE(pxtest::ReadFile(db.path) == *inMemory.Find("T.DB"));
  EXPECT_EQ(inMemory.Find("T.PX") ? *inMemory.Find("T.PX") : engine::Bytes{},
            *streamed.Find("T.PX"));
  fs::remove(db.path);
  fs::remove(db.mbPath);

  for (int64_t failAt = 0;; ++failAt) {
    SCOPED_TRACE(failAt);
    const bool ok = StreamFailingAt(failAt, design, images, db, streamed);
    if (ok) break;
    EXPECT_TRUE(fs::is_empty(dir.path()));
    ASSERT_LT(failAt, 100);
  }
  // Without a blob that needs the file, the file is the empty one the engine that owns such
  // tables makes: its header block alone, as found in the real .MB files that hold no blob.
  fs::remove(db.path);
  fs::remove(db.mbPath);
  db.blob = [](const uint8_t*, size_t, engine::BlobData& out) {
    out = engine::BlobData{};
    return engine::Status::OK();
  };
  ASSERT_TRUE(engine::StreamFamilyFromImages("T.DB", design, images, db, streamed).ok());
  ASSERT_EQ(streamed.staged.size(), 2u);
  EXPECT_EQ(streamed.staged[1], std::make_pair(std::string("T.MB"), db.mbPath));
  std::vector<uint8_t> empty(4096, 0);
  const uint8_t head[] = {0x00, 0x01, 0x00, 0x01, 0x00, 0x82, 0x73, 0x02, 0x00, 0x29, 0x00,
                          0x00, 0x10, 0x00, 0x10, 0x00, 0x10, 0x40, 0x00, 0x00, 0x08};
  std::copy(std::begin(head), std::end(head), empty.begin());
  empty[0x29] = 0xA1;
  empty[0x2A] = 0x02;
  EXPECT_TRUE(pxtest::ReadFile(db.mbPath) == empty);
}

// A table of K (a long) and Name (10 letters: "n101", "n102", ...) in 1 KiB blocks (72 records a
// block), keyed on K or not, with a maintained index on Name; `n` records of it, K 1 to n.
engine::TableDesign IndexedOnNames(bool keyed) {
  engine::TableDesign design;
  design.fields = {F("K", FieldType::Long, 4), F("Name", FieldType::Alpha, 10)};
  design.keyFields = keyed ? 1 : 0;
  design.blockKiB = 1;
  design.secondaries.push_back({{1}, {false}, true, true, "ByName", "", "", 1, {}, {}});
  EXPECT_TRUE(engine::CompleteFields(design.fields).ok());
  return design;
}
std::vector<engine::WriteRecord> NamedRecords(const engine::TableDesign& design, int n) {
  std::vector<engine::WriteRecord> recs;
  for (int k = 1; k <= n; ++k) {
    engine::WriteRecord r;
    r.bytes.assign(14, 0);
    EXPECT_TRUE(engine::EncodeField(design.fields[0], Value::Int(k), r.bytes.data()).ok());
    EXPECT_TRUE(engine::EncodeField(design.fields[1], Value::Text("n" + std::to_string(100 + k)),
                                    r.bytes.data() + 4)
                    .ok());
    recs.push_back(r);
  }
  return recs;
}
// The X file of the one index of the table T.DB in `dir`.
std::string TheXFile(const pxtest::TempDir& dir) {
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().extension().string().rfind(".X", 0) == 0) return e.path().string();
  return {};
}
// The check of that index against T.DB: whether they agree, and the findings' messages.
bool CheckTheIndex(const pxtest::TempDir& dir, std::string& messages) {
  std::unique_ptr<engine::Table> t;
  EXPECT_TRUE(engine::Table::Open(dir / "T.DB", {}, t).ok());
  engine::TableFile x;
  EXPECT_TRUE(engine::TableFile::Open(TheXFile(dir), x).ok());
  const auto def = engine::ReadSecondaryDef(x.header(), t->header());
  EXPECT_TRUE(def);
  if (!t || !def) return false;
  engine::CollectingReporter rep;
  const bool agree = engine::CheckSecondaryAgainstTable(*t, x, *def, engine::Upkeep::kKept, rep);
  std::string found;
  for (const auto& f : rep.findings) found += f.message + "\n";
  // The same with the table's side and the X file's walk taken beside a walk of the table, as
  // verify's are (on threads of their own, on a machine of more than one processor).
  engine::SecondaryTableSide side;
  side.Begin(*t);
  for (uint16_t b : t->chain().blocks) side.Block(*t, b);
  engine::CollectingReporter fed;
  EXPECT_EQ(
      engine::CheckSecondaryAgainstTable(*t, x, *def, engine::Upkeep::kKept, fed, nullptr, &side),
      agree);
  std::string fedFound;
  for (const auto& f : fed.findings) fedFound += f.message + "\n";
  EXPECT_EQ(fedFound, found);
  messages += found;
  return agree;
}

// A secondary index checked against its keyed table names each kind of entry that disagrees
// with it: a key the table lacks, a key indexed twice, values other than the record's; and counts
// the block hints that name another block than their record's.
TEST(Writer, SecondaryEntriesThatDisagreeWithTheirTableAreNamed) {
  const engine::TableDesign design =
      IndexedOnNames(true);  // keys 1 to 72 in block 1, 73 to 144 in 2
  const std::vector<engine::WriteRecord> recs = NamedRecords(design, 200);
  // Each case rewrites X records (Name 10 bytes, K 4 bytes, block 2 bytes) of the sound index;
  // the entry of key k is x[k - 1].
  const struct {
    const char* expected;
    std::function<void(std::vector<engine::Bytes>&)> change;
    bool agrees = false;  // the index still agrees with the table (the finding is information)
  } cases[] = {
      {"", [](auto&) {}},
      // A block hint that names no block of the table: the key is looked for in the whole table.
      {"1 index entries name an earlier block of their record (a hint)",
       [](auto& x) { engine::EncodeSortableInt(x[4].data() + 14, 2, 9); }, true},
      // Hints that name the block next to their record's: the last key of a block, the first.
      {"2 index entries name an earlier block of their record (a hint)",
       [](auto& x) {
         engine::EncodeSortableInt(x[71].data() + 14, 2, 2);
         engine::EncodeSortableInt(x[72].data() + 14, 2, 1);
       },
       true},
      {"an index entry names a key the table does not hold",
       [](auto& x) { engine::EncodeSortableInt(x[3].data() + 10, 4, 999); }},
      {"a key is indexed more than once",
       [](auto& x) { std::copy(x[2].begin() + 10, x[2].begin() + 14, x[3].begin() + 10); }},
      {"an index entry holds other values than its record", [](auto& x) { x[5][9] = 'q'; }},
      // Named in the index's order, whatever the order in which the values are compared.
      {"an index entry holds other values than its record\nan index entry names a key the table "
       "does not hold",
       [](auto& x) {
         x[1][9] = 'q';
         engine::EncodeSortableInt(x[5].data() + 10, 4, 999);
       }},
  };
  // Each case over the table as written, and with its first two records swapped (out of key
  // order: the keys are sorted for the look-ups); with the keys copied for the look-ups, and with
  // no room for them (read from the table's blocks, or through its list of records).
  for (const uint64_t budget : {uint64_t{32} << 20, uint64_t{0}})
    for (const bool swapped : {false, true})
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.expected) + (swapped ? ", records out of key order" : "") +
                     (budget ? "" : ", keys read from the table"));
        engine::SetSecondaryKeyBudget(budget);
        pxtest::TempDir dir;
        ASSERT_TRUE(engine::CreateTable(dir / "T.DB", design, recs).ok());
        if (swapped) {
          engine::Bytes db = pxtest::ReadFile(dir / "T.DB");
          uint64_t at = 0;
          {
            engine::TableFile t;
            ASSERT_TRUE(engine::TableFile::Open(dir / "T.DB", t).ok());
            at = t.blockOffset(1) + engine::kBlockHeaderSize;
          }
          std::swap_ranges(db.begin() + at, db.begin() + at + 14, db.begin() + at + 14);
          pxtest::WriteFile(dir / "T.DB", db);
        }
        const std::string xName = TheXFile(dir);
        ASSERT_FALSE(xName.empty());
        engine::Bytes file = pxtest::ReadFile(xName);
        // The X records lie in blocks 1, 2, ... in order, each block full but the last.
        std::vector<uint64_t> at;
        {
          engine::TableFile x;
          ASSERT_TRUE(engine::TableFile::Open(xName, x).ok());
          ASSERT_EQ(x.header().recordSize, 16);
          const uint32_t perBlock = (x.blockSize() - engine::kBlockHeaderSize) / 16;
          for (uint32_t i = 0; i < recs.size(); ++i)
            at.push_back(x.blockOffset(1 + i / perBlock) + engine::kBlockHeaderSize +
                         uint64_t{i % perBlock} * 16);
        }
        std::vector<engine::Bytes> xrecs;
        for (const uint64_t a : at) xrecs.emplace_back(file.begin() + a, file.begin() + a + 16);
        c.change(xrecs);
        for (size_t i = 0; i < xrecs.size(); ++i)
          std::copy(xrecs[i].begin(), xrecs[i].end(), file.begin() + at[i]);
        fs::remove(xName);
        pxtest::WriteFile(xName, file);
        std::string messages;
        const bool agree = CheckTheIndex(dir, messages);
        engine::SetSecondaryKeyBudget(uint64_t{32} << 20);
        EXPECT_EQ(agree, c.agrees || std::string(c.expected).empty());
        if (*c.expected) {
          EXPECT_NE(messages.find(c.expected), std::string::npos) << messages;
        } else {
          EXPECT_EQ(messages, "");
        }
      }
}

// The same of an unkeyed table's index, whose entries name their records by block and offset: an
// entry that names another place, or holds other values than the record there, is named.
TEST(Writer, UnkeyedSecondaryEntriesThatDisagreeWithTheirTableAreNamed) {
  const engine::TableDesign design = IndexedOnNames(false);
  const std::vector<engine::WriteRecord> recs = NamedRecords(design, 100);
  // X records: Name 10 bytes, tuple number 4, block 2, offset 2; the entry of record k is x[k - 1].
  const struct {
    const char* expected;
    std::function<void(uint8_t*)> change;  // of the first X block's records, 18 bytes each
  } cases[] = {
      {"", [](uint8_t*) {}},
      {"points at block 1 offset 28", [](uint8_t* x) { engine::EncodeSortableInt(x + 16, 2, 28); }},
      {"points at block 2 offset 0", [](uint8_t* x) { engine::EncodeSortableInt(x + 14, 2, 2); }},
      {"points at block 1 offset 14", [](uint8_t* x) { x[18 + 9] = 'q'; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    pxtest::TempDir dir;
    ASSERT_TRUE(engine::CreateTable(dir / "T.DB", design, recs).ok());
    const std::string xName = TheXFile(dir);
    ASSERT_FALSE(xName.empty());
    engine::Bytes file = pxtest::ReadFile(xName);
    {
      engine::TableFile x;
      ASSERT_TRUE(engine::TableFile::Open(xName, x).ok());
      ASSERT_EQ(x.header().recordSize, 18);
      c.change(file.data() + x.blockOffset(1) + engine::kBlockHeaderSize);
    }
    fs::remove(xName);
    pxtest::WriteFile(xName, file);
    std::string messages;
    EXPECT_EQ(CheckTheIndex(dir, messages), !*c.expected) << messages;
    if (*c.expected)
      EXPECT_NE(messages.find(c.expected), std::string::npos) << messages;
    else
      EXPECT_EQ(messages, "");
  }
}

// SortByKey of `input` gives `expected` through 1, 15 and 150 runs, leaves nothing in the folder
// and fails cleanly when a write fails or a file stands under a name it takes.
void SortedAsInMemory(const engine::KeyLayout& key, uint32_t rs,
                      const std::vector<const uint8_t*>& input,
                      const std::vector<engine::Bytes>& expected) {
  pxtest::TempDir dir;
  for (uint64_t budget :
       {uint64_t{1} << 20, uint64_t{4000}, uint64_t{400}}) {  // in memory; 15 runs; 150 runs
    SCOPED_TRACE(budget);
    auto records = input;
    engine::SortedRecordFile file;
    engine::SortOptions options;
    options.memoryBudget = budget;
    options.folder = dir.path() + "/";
    size_t touched = 0;
    options.touch = [&](const uint8_t*) { ++touched; };
    ASSERT_TRUE(engine::SortByKey(records, key, rs, options, file).ok());
    ASSERT_EQ(records.size(), expected.size());
    for (size_t i = 0; i < records.size(); ++i)
      ASSERT_TRUE(std::equal(expected[i].begin(), expected[i].end(), records[i])) << "record " << i;
    EXPECT_EQ(file.Holds(records.front()), budget < 48000);
    if (budget < 48000) {
      EXPECT_EQ(touched, input.size());
      // Read again by positioned reads, each beside the one before it (as a walk compares
      // neighbours), forward and back.
      for (size_t k = 1; k < 2 * records.size(); ++k) {
        const size_t i = k < records.size() ? k : 2 * records.size() - 1 - k;
        const size_t j = k < records.size() ? i - 1 : std::min(i + 1, records.size() - 1);
        const uint8_t* before = file.Reread(records[j]);
        const uint8_t* now = file.Reread(records[i]);
        ASSERT_TRUE(std::equal(expected[j].begin(), expected[j].end(), before)) << j;
        ASSERT_TRUE(std::equal(expected[i].begin(), expected[i].end(), now)) << i;
      }
    }
#ifdef _WIN32
    file =
        engine::SortedRecordFile();  // Windows keeps the name of a removed file while it is mapped
#endif
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
  // Given in stretches at once on three workers (stretches of any size, none among them), each
  // filling runs of its own, the records come out as given one at a time.
  for (uint64_t budget : {uint64_t{1} << 20, uint64_t{4000}, uint64_t{400}}) {
    SCOPED_TRACE("in stretches, " + std::to_string(budget));
    engine::RecordSorter sorter(key, rs, budget, dir.path() + "/");
    std::vector<uint64_t> sizes;
    for (size_t given = 0, n = 0; given < input.size(); given += n, ++n)
      sizes.push_back(std::min(n, input.size() - given));
    ASSERT_TRUE(sorter
                    .AddParts(sizes, 3,
                              [&](size_t part, const engine::RecordSorter::Adder& add) {
                                size_t from = 0;
                                for (size_t p = 0; p < part; ++p) from += sizes[p];
                                for (size_t i = 0; i < sizes[part]; ++i)
                                  if (engine::Status s = add(input[from + i]); !s.ok()) return s;
                                return engine::Status::OK();
                              })
                    .ok());
    EXPECT_EQ(sorter.count(), input.size());
    size_t i = 0;
    ASSERT_TRUE(sorter
                    .Drain([&](const uint8_t* r) {
                      EXPECT_TRUE(std::equal(expected[i].begin(), expected[i].end(), r))
                          << "record " << i;
                      ++i;
                      return engine::Status::OK();
                    })
                    .ok());
    EXPECT_EQ(i, input.size());
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
  // A run's write, a run's close, and the merged file's close, the last step (each run and the
  // merged file are written once and closed, not flushed: scratch).
  for (int64_t failAt : {0, 5, 31}) {
    SCOPED_TRACE(failAt);
    auto records = input;
    engine::SortedRecordFile file;
    auto faulty = std::make_shared<engine::FaultyFileSystem>();
    faulty->failAt = failAt;
    engine::SetFileSystem(faulty);
    engine::SortOptions options;
    options.memoryBudget = 4000;
    options.folder = dir.path() + "/";
    EXPECT_FALSE(engine::SortByKey(records, key, rs, options, file).ok());
    engine::SetFileSystem(nullptr);
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
  // A file planted under the name of the third run, or of the merged file (named before the last
  // of the 15 runs; the names are this process's, numbered in turn), stops the sort and is left as
  // it was: only the files the sort wrote go.
  for (const auto& [name, ahead] :
       {std::pair<const char*, unsigned>{"SORT.RUN", 3}, {"SORTED", 15}}) {
    SCOPED_TRACE(name);
    const std::string probe = engine::TemporaryName(dir.path() + "/", name);
    const size_t dot = probe.rfind(".tmp"), before = probe.rfind('.', dot - 1);
    const unsigned next =
        static_cast<unsigned>(std::stoul(probe.substr(before + 1, dot - before - 1))) + ahead;
    const std::string planted = probe.substr(0, before + 1) + std::to_string(next) + ".tmp";
    pxtest::WriteFile(planted, engine::Bytes{'m', 'i', 'n', 'e'});
    auto records = input;
    engine::SortedRecordFile file;
    engine::SortOptions options;
    options.memoryBudget = 4000;
    options.folder = dir.path() + "/";
    EXPECT_TRUE(engine::SortByKey(records, key, rs, options, file).IsUntrusted());
    EXPECT_EQ(pxtest::ReadFile(planted), (engine::Bytes{'m', 'i', 'n', 'e'}));
    fs::remove(planted);
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

// Records sorted beyond memory come out in the order a stable sort in memory gives (equal keys in
// the order they came), whatever the number of runs, with an alpha key in the international
// order and in byte order (values sharing their first bytes, or told apart only past the 8 bytes
// after them), ascending and descending; nothing stays in the folder, also when a write fails.
TEST(Writer, RecordsSortedThroughFilesComeOutAsSortedInMemory) {
  std::vector<engine::FieldDesc> fields{F("Name", FieldType::Alpha, 12),
                                        F("N", FieldType::Long, 4)};
  ASSERT_TRUE(engine::CompleteFields(fields).ok());
  struct Case {
    const char* what;
    engine::KeyLayout key;
    std::string before, middle;  // around the random name: a shared beginning, or 8 equal bytes
  };
  const Case cases[] = {
      {"intl", engine::PrimaryKeyLayout(fields, 1, "intl", 1252), "", ""},
      {"intl, shared beginning", engine::PrimaryKeyLayout(fields, 1, "intl", 1252), "cu", ""},
      {"intl, descending", engine::SecondaryKeyLayout(fields, 1, {true}, "intl", 1252), "", ""},
      {"bytes, shared beginning", engine::PrimaryKeyLayout(fields, 1, "ascii", 1252), "cu", ""},
      {"bytes, 8 equal bytes", engine::PrimaryKeyLayout(fields, 1, "ascii", 1252), "k", "0000000"},
      {"descending", engine::SecondaryKeyLayout(fields, 1, {true}, "ascii", 1252), "cu", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const engine::KeyLayout& key = c.key;
    const uint32_t rs = 16;
    std::vector<engine::Bytes> recs(3000, engine::Bytes(rs, 0));
    std::vector<const uint8_t*> input;
    std::mt19937 random(7);
    const char* names[] = {"apple", "Apple", "b\xe4r",   "bar",  "Zed",
                           "",      "zed",   "\311cole", "ecole"};
    for (size_t i = 0; i < recs.size(); ++i) {
      std::string name = names[random() % 9];
      const std::string n = std::to_string(random() % 40);
      name = c.middle.empty() ? c.before + name + n
                              : c.before + std::to_string(random() % 3) + c.middle + n.back();
      ASSERT_TRUE(engine::EncodeField(fields[0], Value::Text(name), recs[i].data()).ok());
      ASSERT_TRUE(
          engine::EncodeField(fields[1], Value::Int(static_cast<int64_t>(i)), recs[i].data() + 12)
              .ok());
      input.push_back(recs[i].data());
    }
    std::vector<engine::Bytes> expected;
    {
      auto order = input;
      std::stable_sort(order.begin(), order.end(), [&](const uint8_t* a, const uint8_t* b) {
        return engine::CompareKeys(key, a, b) < 0;
      });
      for (const uint8_t* r : order) expected.emplace_back(r, r + rs);
    }
    SortedAsInMemory(key, rs, input, expected);
  }
}

// ---- ground truth from the real tables ----

std::vector<std::string> KeyedCorpusTables() {
  std::vector<std::string> out;
  for (const auto& rel : pxtest::CorpusFiles({"DB"})) {
    std::unique_ptr<engine::Table> t;
    if (engine::Table::Open(pxtest::CorpusDir() + "/" + rel, {}, t).ok() && t->keyed())
      out.push_back(rel);
  }
  return out;
}

// An upper index entry whose child blocks count more than 65535 records holds 65535: the writer
// writes it so and the tree reader accepts it (it once saw the writer's own index as damaged).
TEST(Writer, UpperIndexCountsPastTheirFieldAreHeldAt65535) {
  pxtest::TempDir dir;
  engine::TableDesign design;
  design.fields = {F("Id", FieldType::Long, 4), F("Ok", FieldType::Logical, 1)};
  design.keyFields = 1;
  ASSERT_TRUE(engine::CompleteFields(design.fields).ok());
  // 2 KiB blocks: 408 records a data block, 204 leaf entries an index block, so one upper entry
  // stands for 83,232 records.
  std::vector<engine::WriteRecord> recs(100000);
  for (size_t i = 0; i < recs.size(); ++i) {
    recs[i].bytes.assign(5, 0);
    engine::EncodeSortableInt(recs[i].bytes.data(), 4, static_cast<int64_t>(i + 1));
    recs[i].bytes[4] = engine::kLogicalTrue;
  }
  ASSERT_TRUE(engine::CreateTable(dir / "BIG.DB", design, std::move(recs)).ok());
  engine::TableFile px;
  ASSERT_TRUE(engine::TableFile::Open(dir / "BIG.PX", px).ok());
  engine::CollectingReporter rep;
  const engine::IndexTree tree = engine::ReadIndexTree(px, rep);
  ASSERT_TRUE(tree.readable);
  for (const auto& f : rep.findings) ADD_FAILURE() << f.code << ": " << f.message;
  ASSERT_EQ(tree.levels, 2u);
  EXPECT_EQ(tree.levelEntries[1].front().count, engine::kMaxIndexCount);
  uint64_t leaves = 0;
  for (const auto& e : tree.leaves()) leaves += e.count;
  EXPECT_EQ(leaves, 100000u);
}

TEST(GroundTruth, RegeneratedPrimaryIndexEqualsTheRealOne) {
  PX_REQUIRE_CORPUS();
  int exact = 0, leavesOnly = 0;
  for (const auto& rel : KeyedCorpusTables()) {
    SCOPED_TRACE(rel);
    std::unique_ptr<engine::Table> t;
    ASSERT_TRUE(engine::Table::Open(pxtest::CorpusDir() + "/" + rel, {}, t).ok());
    engine::TableFile real;
    ASSERT_TRUE(engine::TableFile::Open(t->family().folder + t->family().px, real).ok());
    const auto leaves = engine::ExpectedLeaves(t->file(), t->chain().blocks, t->keySize());
    std::vector<engine::FieldInfo> keyInfo(t->header().fieldInfo.begin(),
                                           t->header().fieldInfo.begin() + t->keyFieldCount());
    const engine::Bytes ours = engine::BuildIndexFile(
        leaves, keyInfo, 1, t->header().fileVersion, real.header().maxTableSize,
        real.header().tableName(), real.header(), t->header().sortOrder);
    engine::TableFile mine;
    ASSERT_TRUE(engine::TableFile::FromBytes(ours, "ours.PX", mine).ok());
    engine::NullReporter none;
    const auto a = engine::ReadIndexTree(real, none);
    const auto b = engine::ReadIndexTree(mine, none);
    ASSERT_TRUE(b.readable);
    EXPECT_EQ(a.leaves(), b.leaves());  // key, block and count of every leaf entry
    if (a.levels <= 1) {
      // A one-level tree is fully determined: every entry and the header's tree fields agree.
      EXPECT_EQ(a.levelEntries, b.levelEntries);
      EXPECT_EQ(mine.header().numIndexLevels, real.header().numIndexLevels);
      EXPECT_EQ(mine.header().numRecords, real.header().numRecords);
      EXPECT_EQ(mine.header().fileBlocks, real.header().fileBlocks);
      if (real.header().fileBlocks) {
        EXPECT_EQ(mine.header().indexRoot, real.header().indexRoot);
      }
      EXPECT_EQ(mine.header().recordSize, real.header().recordSize);
      EXPECT_EQ(mine.header().fieldInfo, real.header().fieldInfo);
      // And the header encodes to the same bytes but for what the tree itself decides.
      // RAM pointers the engine left in memory-image headers are arbitrary; we write 0.
      engine::TableHeader r = real.header(), m = mine.header();
      r.ptr16 = r.ptr1A = r.ptr30 = r.ptr34 = r.cryptInfoStart = r.cryptInfoEnd = r.tableNamePtr =
          0;
      const engine::Bytes me = m.Encode(), re = r.Encode();
      for (size_t k = 0; k < std::min(me.size(), re.size()); ++k)
        EXPECT_EQ(me[k], re[k]) << "header byte 0x" << std::hex << k;
      ++exact;
    } else {
      // Deeper trees grew by splits whose history the data does not keep (format notes): the
      // leaves agree, the packing of the levels above them may not.
      EXPECT_EQ(b.levelEntries.back().size() <= b.levelEntries[b.levels > 1 ? 1 : 0].size(), true);
      ++leavesOnly;
    }
  }
  EXPECT_GE(exact, 12);
  EXPECT_GE(leavesOnly, 1);
}

TEST(GroundTruth, SecondaryRecordsEqualTheRealOnes) {
  PX_REQUIRE_CORPUS();
  int compared = 0;
  size_t hintsDiffer = 0, records = 0;
  for (const auto& rel : pxtest::CorpusFiles({"DB"})) {
    std::unique_ptr<engine::Table> t;
    if (!engine::Table::Open(pxtest::CorpusDir() + "/" + rel, {}, t).ok()) continue;
    for (const auto& sec : t->family().secondaries) {
      SCOPED_TRACE(rel + " " + sec.x);
      engine::TableFile x;
      ASSERT_TRUE(engine::TableFile::Open(t->family().folder + sec.x, x).ok());
      const auto def = engine::ReadSecondaryDef(x.header(), t->header());
      ASSERT_TRUE(def);
      if (!def->maintained()) continue;  // not kept in step with the table by design
      std::vector<std::pair<const uint8_t*, uint16_t>> perBlock;
      std::vector<uint16_t> numbers;
      for (uint16_t b : t->chain().blocks) {
        const auto recs = engine::BlockRecords(t->file(), b);
        if (recs.empty()) continue;
        perBlock.push_back({recs.front().bytes, static_cast<uint16_t>(recs.size())});
        numbers.push_back(b);
      }
      engine::SecondaryDesign ss;
      ss.fields = def->fields;
      ss.descending = def->descending;
      ss.flags55 = def->flags55;
      const auto ours = engine::LaySecondary(t->fields(), t->keyFieldCount(), t->header().fieldInfo,
                                             perBlock, t->header().recordSize, ss, t->codePage(),
                                             t->header().sortOrderName, numbers);
      EXPECT_EQ(ours.info, x.header().fieldInfo);
      EXPECT_EQ(ours.numbers, x.header().fieldNumbers);
      std::vector<engine::Bytes> real;
      engine::NullReporter none;
      for (uint16_t b : engine::WalkChain(x, none).blocks)
        for (const auto& r : engine::BlockRecords(x, b))
          real.emplace_back(r.bytes, r.bytes + x.header().recordSize);
      ASSERT_EQ(ours.records.size(), real.size());
      // Byte for byte, but for the block hint of keyed tables, which the real files leave stale.
      const size_t hint = t->keyed() ? x.header().recordSize - 2 : x.header().recordSize;
      for (size_t i = 0; i < real.size(); ++i) {
        EXPECT_TRUE(
            std::equal(real[i].begin(), real[i].begin() + static_cast<long>(hint), ours.records[i]))
            << "record " << i;
        hintsDiffer += !std::equal(real[i].begin(), real[i].end(), ours.records[i]);
      }
      records += real.size();
      ++compared;
    }
  }
  EXPECT_GE(compared, 15);
  std::printf("secondary records compared: %zu, stale hints in the real files: %zu\n", records,
              hintsDiffer);
}

TEST(GroundTruth, RewritingEveryCorpusTableKeepsStructureAndRecords) {
  PX_REQUIRE_CORPUS();
  for (const auto& rel : pxtest::CorpusFiles({"DB", "DBE", "BAC"})) {
    SCOPED_TRACE(rel);
    std::unique_ptr<engine::Table> src;
    ASSERT_TRUE(engine::Table::Open(pxtest::CorpusDir() + "/" + rel, {}, src).ok());
    const engine::TableDesign design = engine::DesignFromTable(*src);
    std::vector<engine::WriteRecord> recs;
    for (const auto& r : src->records()) recs.push_back(engine::RecordForWriting(*src, r.bytes));
    pxtest::TempDir dir;
    const std::string name = fs::path(rel).filename().string();
    ASSERT_TRUE(engine::CreateTable(dir / name, design, recs).ok());
    std::unique_ptr<engine::Table> t;
    ASSERT_TRUE(engine::Table::Open(dir / name, {}, t).ok());
    const auto& a = src->header();
    const auto& b = t->header();
    EXPECT_EQ(b.fieldNames, a.fieldNames);
    EXPECT_EQ(b.fieldInfo, a.fieldInfo);
    EXPECT_EQ(b.fieldNumbers, a.fieldNumbers);
    EXPECT_EQ(b.primaryKeyFields, a.primaryKeyFields);
    EXPECT_EQ(b.fileType, a.fileType);
    EXPECT_EQ(b.fileVersion, a.fileVersion);
    EXPECT_EQ(b.codePage, a.codePage);
    EXPECT_EQ(b.sortOrderName, a.sortOrderName);
    EXPECT_EQ(b.sortOrder, a.sortOrder);
    EXPECT_EQ(b.tableStamp, a.tableStamp);
    EXPECT_EQ(b.hiFieldID, a.hiFieldID);
    EXPECT_EQ(b.headerSize, a.headerSize);
    EXPECT_GE(b.autoInc, a.autoInc);
    ASSERT_EQ(t->records().size(), src->records().size());
    // The same records in the same default order, every value and blob the same.
    for (size_t r = 0; r < t->records().size(); ++r)
      for (size_t i = 0; i < t->fields().size(); ++i) {
        const auto& f = t->fields()[i];
        const Value va = src->value(src->records()[r], i), vb = t->value(t->records()[r], i);
        if (engine::IsBlobType(f.type)) {
          engine::Bytes da, db;
          ASSERT_TRUE(src->ReadBlob(f, va, da).ok());
          ASSERT_TRUE(t->ReadBlob(f, vb, db).ok());
          EXPECT_EQ(da, db);
        } else {
          EXPECT_TRUE(std::equal(src->records()[r].bytes + f.offset,
                                 src->records()[r].bytes + f.offset + f.size,
                                 t->records()[r].bytes + f.offset));
        }
      }
    engine::CollectingReporter rep;
    if (t->keyed()) {
      engine::TableFile px;
      ASSERT_TRUE(engine::TableFile::Open(t->family().folder + t->family().px, px).ok());
      EXPECT_TRUE(engine::CheckLeavesAgainstData(
          engine::ReadIndexTree(px, rep),
          engine::ExpectedLeafList(t->file(), t->chain().blocks, t->keySize()), t->records().size(),
          px.name(), engine::Upkeep::kKept, rep));
    }
    EXPECT_EQ(t->family().secondaries.size(), src->family().secondaries.size());
    for (const auto& sec : t->family().secondaries) {
      engine::TableFile x;
      ASSERT_TRUE(engine::TableFile::Open(t->family().folder + sec.x, x).ok());
      const auto def = engine::ReadSecondaryDef(x.header(), t->header());
      ASSERT_TRUE(def);
      EXPECT_TRUE(engine::CheckSecondaryAgainstTable(*t, x, *def, engine::Upkeep::kKept, rep));
    }
    for (const auto& f : rep.findings) EXPECT_EQ(f.severity, engine::Severity::Info) << f.message;
  }
}

}  // namespace

// pxrepair describe and export, run as a user runs them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "engine/base/findings.h"
#include "engine/format/index.h"
#include "engine/format/secondary.h"
#include "engine/format/writer.h"
#include "engine/table.h"
#include "rtl/path.h"
#include "rtl/wide.h"
#include "support/cli_run.h"
#include "support/damage.h"
#include "support/testsupport.h"
#include "test_tables.h"
#ifdef _WIN32
#include <windows.h>
#undef MessageBox
#endif

namespace {

using pxtest::Pxrepair;
using pxtest::Quote;
using pxtest::Result;

std::vector<nlohmann::json> Lines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

TEST(Describe, MatchesEveryCorpusTablesHeader) {
  PX_REQUIRE_CORPUS();
  for (const auto& rel : pxtest::CorpusFiles({"DB", "DBE", "BAC"})) {
    SCOPED_TRACE(rel);
    const std::string path = pxtest::CorpusDir() + "/" + rel;
    const Result r = Pxrepair("describe --json " + Quote(path));
    ASSERT_EQ(r.code, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    engine::TableFile f;
    ASSERT_TRUE(engine::TableFile::Open(path, f).ok());
    const auto& h = f.header();
    EXPECT_EQ(j["header"]["records"], h.numRecords);
    EXPECT_EQ(j["header"]["version"], h.fileVersion);
    EXPECT_EQ(j["header"]["block_size"], h.blockSize());
    EXPECT_EQ(j["header"]["file_blocks"], h.fileBlocks);
    EXPECT_EQ(j["sort_order"], h.sortOrderName);
    ASSERT_EQ(j["fields"].size(), h.numFields);
    for (size_t i = 0; i < h.numFields; ++i) {
      EXPECT_EQ(j["fields"][i]["id"], h.fieldNumbers[i]);
      EXPECT_EQ(j["fields"][i]["size"], h.fieldInfo[i].size);
    }
    const engine::Family fam = engine::FindFamily(path);
    EXPECT_EQ(j["family"].size(), fam.AllFiles().size() - 1);
  }
}

// Export yields exactly the records on the chain; their first and last keys and sums agree with
// the primary index and the secondary indexes.
TEST(Export, JsonLinesAgreeAcrossTheFamily) {
  PX_REQUIRE_CORPUS();
  int crossChecked = 0;
  for (const auto& rel : pxtest::CorpusFiles({"DB", "DBE", "BAC"})) {
    SCOPED_TRACE(rel);
    const std::string path = pxtest::CorpusDir() + "/" + rel;
    const Result r = Pxrepair("export --format jsonl " + Quote(path));
    ASSERT_EQ(r.code, 0) << r.err;
    const auto lines = Lines(r.out);
    std::unique_ptr<engine::Table> t;
    ASSERT_TRUE(engine::Table::Open(path, {}, t).ok());
    ASSERT_EQ(lines.size(), t->header().numRecords);
    if (lines.empty() || !t->keyed()) continue;
    const std::string key0 = t->FieldNameUtf8(0);
    const engine::FieldDesc& kf = t->fields()[0];
    // The first leaf key of the .PX is the first exported record's key.
    engine::TableFile px;
    ASSERT_TRUE(engine::TableFile::Open(t->family().folder + t->family().px, px).ok());
    engine::NullReporter none;
    const auto tree = engine::ReadIndexTree(px, none);
    const engine::Value firstLeaf = engine::DecodeField(kf, tree.leaves().front().key.data());
    const bool numeric = kf.type == engine::FieldType::Short ||
                         kf.type == engine::FieldType::Long ||
                         kf.type == engine::FieldType::AutoInc;
    if (numeric) {
      EXPECT_EQ(lines.front()[key0].template get<int64_t>(), firstLeaf.i);
    }
    if (kf.type == engine::FieldType::Alpha) {
      EXPECT_EQ(lines.front()[key0].template get<std::string>(), t->Utf8(firstLeaf.s));
    }
    // The sum of the first key field equals the sum over each maintained secondary index.
    if (!numeric) continue;
    int64_t exported = 0;
    for (const auto& l : lines)
      if (!l[key0].is_null()) exported += l[key0].template get<int64_t>();
    for (const auto& sec : t->family().secondaries) {
      engine::TableFile x;
      ASSERT_TRUE(engine::TableFile::Open(t->family().folder + sec.x, x).ok());
      const auto def = engine::ReadSecondaryDef(x.header(), t->header());
      if (!def || !def->maintained()) continue;
      engine::NullReporter n2;
      std::vector<engine::FieldDesc> xfields;
      ASSERT_TRUE(engine::Table::DecodeFields(x.header(), xfields).ok());
      int64_t indexed = 0;
      for (uint16_t b : engine::WalkChain(x, n2).blocks)
        for (const auto& xr : engine::BlockRecords(x, b)) {
          const auto ref = engine::DecodeXRecord(xfields, *def, true, xr.bytes);
          if (!engine::IsBlank(ref.key.data(), kf.size))
            indexed += engine::DecodeSortableInt(ref.key.data(), kf.size);
        }
      EXPECT_EQ(indexed, exported) << sec.x;
      ++crossChecked;
    }
  }
  EXPECT_GE(crossChecked, 5);
}

TEST(Export, FormatsAndCodePages) {
  PX_REQUIRE_CORPUS();
  const std::string coins = pxtest::CorpusDir() + "/goldnet/Coins.DB";
  const Result csv = Pxrepair("export --format csv " + Quote(coins));
  ASSERT_EQ(csv.code, 0);
  EXPECT_EQ(csv.out.substr(0, csv.out.find("\r\n")), "CoinCode,ISO,Description,CountryName");
  EXPECT_EQ(std::count(csv.out.begin(), csv.out.end(), '\n'), 198);
  const Result json = Pxrepair("export --format json " + Quote(coins));
  ASSERT_EQ(json.code, 0);
  EXPECT_EQ(nlohmann::json::parse(json.out).size(), 197u);
  pxtest::TempDir dir;
  const Result toFile =
      Pxrepair("export --output " + Quote(dir / "out.jsonl") + " " + Quote(coins));
  EXPECT_EQ(toFile.code, 0);
  const auto written = pxtest::ReadFile(dir / "out.jsonl");
  EXPECT_EQ(Lines(std::string(written.begin(), written.end())).size(), 197u);
  // Text in another code page than the header says: the override decodes it.
  const std::string chinese = pxtest::CorpusDir() + "/dsc/车辆维修保养纪录.DB";
  const auto fixed = Lines(Pxrepair("export --encoding 936 " + Quote(chinese)).out);
  ASSERT_EQ(fixed.size(), 2u);
  EXPECT_EQ(fixed[0]["车主"], "汤波");
  // A byte that does not decode becomes U+FFFD and is reported on standard error: the export
  // did not come out whole.
  const Result korean =
      Pxrepair("export --encoding 949 " + Quote(pxtest::CorpusDir() + "/electro/Produtos.DB"));
  EXPECT_EQ(korean.code, 1);
  EXPECT_NE(korean.err.find("did not come out whole"), std::string::npos) << korean.err;
  EXPECT_NE(korean.out.find("\xEF\xBF\xBD"), std::string::npos);
  EXPECT_NE(korean.err.find("U+FFFD"), std::string::npos);
}

#ifndef _WIN32  // on Windows: program_tests
TEST(Window, EndsWithExitCode1AndAReportWhenTheEngineCannotStart) {
  pxtest::TempDir dir;
  pxtest::Touch(dir / "file");
  const std::string cmd = "TMPDIR=" + Quote(dir / "file") + " QT_QPA_PLATFORM=offscreen " +
                          std::string(PX_REPAIRPX) + " >" + Quote(dir / "out") + " 2>" +
                          Quote(dir / "err");
  const int st = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 1);
  const auto err = pxtest::ReadFile(dir / "err");
  EXPECT_NE(
      std::string(err.begin(), err.end()).find("Cannot create the engine's temporary directory"),
      std::string::npos);
}
#endif

TEST(Cli, VerifyAndRepairOnDamagedCopies) {
  PX_REQUIRE_CORPUS();
  pxtest::TempDir dir;
  const std::string table = pxtest::CopyFromCorpus("goldnet/Coins.DB", dir.path());
  const Result clean = Pxrepair("verify --json " + Quote(table));
  EXPECT_EQ(clean.code, 0);
  EXPECT_EQ(nlohmann::json::parse(clean.out)["status"], 0);
  damage::DuplicateKey(table);
  const Result damaged = Pxrepair("verify --json " + Quote(table));
  EXPECT_EQ(damaged.code, 1);
  const auto v = nlohmann::json::parse(damaged.out);
  EXPECT_EQ(v["status"], 2);
  EXPECT_EQ(v["records"]["header"], 197);
  EXPECT_FALSE(v["findings"].empty());
  const Result repaired = Pxrepair("repair --json " + Quote(table));
  EXPECT_EQ(repaired.code, 1);  // a record set aside in KEYVIOL.DB
  const auto r = nlohmann::json::parse(repaired.out);
  EXPECT_EQ(r["result"], "rebuilt");
  EXPECT_EQ(r["counts"]["recovered"], 196);
  EXPECT_EQ(r["counts"]["keyviol"], 1);
  EXPECT_TRUE(std::filesystem::exists(r["recovery_folder"].get<std::string>() + "KEYVIOL.DB"));
  EXPECT_EQ(Pxrepair("verify " + Quote(table)).code, 0);
  EXPECT_EQ(Pxrepair("repair " + Quote(table)).code, 0);
  pxtest::Touch(dir / "foreign.DB", std::string(3000, 'q'));
  EXPECT_EQ(Pxrepair("verify " + Quote(dir / "foreign.DB")).code, 2);
  EXPECT_EQ(Pxrepair("repair --json " + Quote(dir / "foreign.DB")).code, 2);
  EXPECT_EQ(Pxrepair("repair --nope x").code, 64);
}

std::map<std::string, std::vector<uint8_t>> FolderBytes(const std::string& dir);

// A real password-protected table: its header is not encrypted, its blocks are. Its structure is
// described, its header checked, and nothing in its folder changes whatever is asked; every
// message that refuses its data says what the user can do.
TEST(Cli, APasswordProtectedTableIsDescribedAndLeftAsItIs) {
  PX_REQUIRE_SAMPLES();
  pxtest::TempDir dir;
  pxtest::CopySampleFolder("turkish", dir.path());
  const std::string table = dir / "sifreli.db";
  const auto before = FolderBytes(dir.path());
  const Result d = Pxrepair("describe --json " + Quote(table));
  ASSERT_EQ(d.code, 0) << d.err;
  const auto j = nlohmann::json::parse(d.out);
  EXPECT_EQ(j["header"]["encrypted"], true);
  EXPECT_EQ(j["header"]["records"], 6);
  ASSERT_EQ(j["fields"].size(), 2u);
  EXPECT_EQ(j["fields"][0]["name"], "Kod");
  EXPECT_EQ(j["fields"][0]["type"], "+");
  EXPECT_EQ(j["fields"][1]["name"], "Ad");
  EXPECT_EQ(j["fields"][1]["size"], 20);
  EXPECT_EQ(j["family"].size(), 1u);  // sifreli.PX
  const Result v = Pxrepair("verify --json " + Quote(table));
  EXPECT_EQ(v.code, 2) << "its data was not verified";
  const auto vj = nlohmann::json::parse(v.out);
  EXPECT_EQ(vj["encrypted"], true);
  EXPECT_EQ(vj["status"], 0) << "its header is sound";
  ASSERT_EQ(vj["findings"].size(), 1u) << v.out;
  EXPECT_EQ(vj["findings"][0]["code"], "table.encrypted");
  const std::string remedy = "remove the password in the program that owns the table";
  EXPECT_NE(vj["findings"][0]["message"].get<std::string>().find(remedy), std::string::npos);
  for (const char* refused : {"repair", "repair --force", "export", "export --format sql"}) {
    SCOPED_TRACE(refused);
    const Result r = Pxrepair(std::string(refused) + " " + Quote(table));
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find(remedy), std::string::npos) << r.err;
  }
  EXPECT_EQ(FolderBytes(dir.path()), before);
  EXPECT_FALSE(std::filesystem::exists(dir / "RECOVERY"));
}

// The whole header block of a real table zeroed, no backup of its own: the structure of an
// undamaged copy kept elsewhere, named with --structure-from; a donor that does not fit the data
// is passed over for the data's own patterns.
TEST(Cli, StructureFromADonorElsewhere) {
  PX_REQUIRE_CORPUS();
  pxtest::TempDir dir, elsewhere, wrong;
  const std::string table = pxtest::CopyFromCorpus("goldnet/Coins.DB", dir.path());
  const std::string donor = pxtest::CopyFromCorpus("goldnet/Coins.DB", elsewhere.path());
  const std::string misfit = pxtest::CopyFromCorpus("ksmproj/Valut.DB", wrong.path());
  const std::string before = Pxrepair("export " + Quote(table)).out;
  auto bytes = pxtest::ReadFile(table);
  std::fill(bytes.begin(), bytes.begin() + 2048, 0);
  pxtest::WriteFile(table, bytes);
  const Result v = Pxrepair("verify --json --structure-from " + Quote(misfit) + " " + Quote(table));
  EXPECT_EQ(v.code, 1);
  EXPECT_NE(v.out.find("the patterns of its data"), std::string::npos) << v.out;
  const Result r = Pxrepair("repair --json --structure-from " + Quote(donor) + " " + Quote(table));
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["counts"]["recovered"], 197);
  EXPECT_NE(j["structure"].get<std::string>().find("the table " + donor), std::string::npos);
  EXPECT_EQ(Pxrepair("export " + Quote(table)).out, before);
  EXPECT_EQ(Pxrepair("verify " + Quote(table)).code, 0);
  EXPECT_EQ(
      Pxrepair("repair --structure-from " + Quote(dir / "missing.DB") + " " + Quote(table)).code,
      2);
}

// Every corpus table, of one block, of many or of none, with its whole header zeroed and an
// undamaged copy named with --structure-from: rebuilt with nothing lost, its structure the copy's,
// every record exported as the copy exports it.
TEST(Cli, EveryZeroedHeaderComesBackFromACopyOfTheTable) {
  PX_REQUIRE_CORPUS();
  size_t tables = 0;
  for (const auto& rel : pxtest::CorpusFiles({"DB", "DBE", "BAC"})) {
    SCOPED_TRACE(rel);
    const std::string original = pxtest::CorpusDir() + "/" + rel;
    engine::TableFile real;
    ASSERT_TRUE(engine::TableFile::Open(original, real).ok());
    ++tables;
    pxtest::TempDir dir;
    const std::string table = pxtest::CopyFromCorpus(rel, dir.path());
    auto bytes = pxtest::ReadFile(table);
    std::fill(bytes.begin(), bytes.begin() + real.header().headerSize, 0);
    pxtest::WriteFile(table, bytes);
    const Result r =
        Pxrepair("repair --json --structure-from " + Quote(original) + " " + Quote(table));
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["result"], "rebuilt");
    EXPECT_EQ(j["counts"]["recovered"], real.header().numRecords);
    EXPECT_NE(j.value("structure", "").find("the table " + original), std::string::npos) << r.out;
    const auto describe = [](const std::string& path) {
      auto d = nlohmann::json::parse(Pxrepair("describe --json " + Quote(path)).out);
      return d["fields"];
    };
    EXPECT_EQ(describe(table), describe(original));
    EXPECT_EQ(Pxrepair("export " + Quote(table)).out, Pxrepair("export " + Quote(original)).out);
  }
  EXPECT_GE(tables, 40u);
}

TEST(Export, KoreanTextInCodePage949) {
  pxtest::TempDir dir;
  engine::TableDesign design;
  design.fields = {pxtest::Field("\xB9\xF8\xC8\xA3", engine::FieldType::Short, 2),    // 번호
                   pxtest::Field("\xC0\xCC\xB8\xA7", engine::FieldType::Alpha, 20)};  // 이름
  design.keyFields = 1;
  design.codePage = 949;
  ASSERT_TRUE(engine::CompleteFields(design.fields).ok());
  engine::WriteRecord r;
  r.bytes.assign(22, 0);
  engine::EncodeSortableInt(r.bytes.data(), 2, 1);
  const std::string name = "\xB1\xE8\xB9\xCE\xC1\xD8";  // 김민준
  std::copy(name.begin(), name.end(), r.bytes.begin() + 2);
  ASSERT_TRUE(engine::CreateTable(dir / "K.DB", design, {r}).ok());
  const Result out = Pxrepair("export " + Quote(dir / "K.DB"));
  ASSERT_EQ(out.code, 0);
  const auto rows = Lines(out.out);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["번호"], 1);
  EXPECT_EQ(rows[0]["이름"], "김민준");
  EXPECT_TRUE(out.err.empty());
}

TEST(Cli, ExitCodesAndErrors) {
  pxtest::TempDir dir;
  pxtest::Touch(dir / "foreign.DB", std::string(5000, 'z'));
  struct Case {
    std::string args;
    int code;
    const char* err;
  } cases[] = {
      {"", 64, "usage"},
      {"frobnicate", 64, "is not a command"},
      {"export", 64, "usage"},
      {"export --format xml x.db", 64, "usage"},
      {"export --encoding nonsense x.db", 64, "code page"},
      {"describe --bogus x.db", 64, "unknown option"},
      {"export " + Quote(dir / "missing.db"), 2, "no such file"},
      {"export " + Quote(dir / "foreign.DB"), 2, "not a Paradox table"},
      {"describe " + Quote(dir / "foreign.DB"), 2, "not a Paradox table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = Pxrepair(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'),
              11);  // a sentence and the usage, no more
  }
}

// A small keyed table with a memo field whose text lies in the blob file, and numbers.
// Record i (1-based) holds Id i, a memo of 100 + i bytes and Amount i / 2.
std::string MakeMemoTable(const std::string& dir, int records = 3) {
  engine::TableDesign design;
  design.fields = {pxtest::Field("Id", engine::FieldType::Long, 4),
                   pxtest::Field("Notes", engine::FieldType::Memo, 25),
                   pxtest::Field("Amount", engine::FieldType::Number, 8)};
  design.keyFields = 1;
  EXPECT_TRUE(engine::CompleteFields(design.fields).ok());
  std::vector<engine::WriteRecord> recs;
  for (int i = 1; i <= records; ++i) {
    engine::WriteRecord r;
    r.bytes.assign(37, 0);
    engine::EncodeSortableInt(r.bytes.data(), 4, i);
    engine::EncodeSortableDouble(r.bytes.data() + 29, i / 2.0);
    r.blobs.resize(3);
    r.blobs[1].present = true;
    r.blobs[1].bytes.assign(100 + i,
                            static_cast<uint8_t>('a' + i % 26));  // text in every code page
    recs.push_back(std::move(r));
  }
  const std::string path = dir + "/MEMO.DB";
  EXPECT_TRUE(engine::CreateTable(path, design, recs).ok());
  return path;
}
// A copy of MEMO's family under another stem; returns the copy's .DB.
std::string CopyMemoFamily(const std::string& dir, const std::string& stem) {
  for (const char* ext : {".DB", ".PX", ".MB"})
    std::filesystem::copy_file(dir + "/MEMO" + ext, dir + "/" + stem + ext);
  return dir + "/" + stem + ".DB";
}

// Where the first record's fields lie: block 1 after the header and the block header.
constexpr long kFirstRecord = 2048 + 6;
constexpr long kFirstBlobRef = kFirstRecord + 4 + 15;  // Id, then the memo's 15-byte leader
constexpr long kFirstAmount = kFirstRecord + 4 + 25;

std::string LE32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// A blob reference whose offset lies just below 4 GiB once crashed verify: the offset plus a
// block wrapped around in 32 bits and passed the bounds check. Offsets and counts near 2^32 in
// the other files of the family must end as normally.
TEST(Hardening, OffsetsAndCountsNearFourGiBAreLossesNotCrashes) {
  struct Case {
    const char* name;
    const char* file;
    long offset;
    uint32_t value;
    bool blobLost;  // the first record's memo cannot be read: it keeps its leader
    int verifyCode = 1;
    bool everyBlobLost = false;  // the blobs share the damaged block
  } cases[] = {
      {"blob reference in a sub-allocated slot", "MEMO.DB", kFirstBlobRef, 0xFFFFF000u | 1u, true},
      {"blob reference to a block of its own", "MEMO.DB", kFirstBlobRef, 0xFFFFF0FFu, true},
      {"blob reference all ones", "MEMO.DB", kFirstBlobRef, 0xFFFFFFFFu, true},
      {"blob reference at 4 GiB - 64 KiB", "MEMO.DB", kFirstBlobRef, 0xFFFF0000u, true},
      {"blob length", "MEMO.DB", kFirstBlobRef + 4, 0xFFFFFFF0u, true},
      {"record count of the table", "MEMO.DB", 0x06, 0xFFFFFFFEu, false},
      {"autoincrement counter", "MEMO.DB", 0x49, 0xFFFFFFFFu, false,
       0},  // a counter ahead is no damage
      {"entry count of the primary index", "MEMO.PX", 0x06, 0xFFFFFFFFu, false},
      {"size of the blob file's first data block", "MEMO.MB", 4096, 0xFFFFFF03u, true, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pxtest::TempDir dir;
    const std::string table = MakeMemoTable(dir.path());
    ASSERT_TRUE(damage::Poke(dir / c.file, c.offset, LE32(c.value)));
    const Result verify = Pxrepair("verify --json " + Quote(table));
    ASSERT_EQ(verify.code, c.verifyCode) << verify.err;
    const Result exported = Pxrepair("export " + Quote(table));
    ASSERT_LE(exported.code, 1) << exported.err;  // 1: fewer records than the header counts
    ASSERT_EQ(Lines(exported.out).size(), 3u);
    if (c.blobLost) {
      EXPECT_NE(verify.out.find("blob."), std::string::npos) << verify.out;
      EXPECT_NE(exported.err.find("blob cannot be read"), std::string::npos);
      EXPECT_EQ(Lines(exported.out)[0]["Notes"], std::string(15, 'b'));  // what the leader holds
    }
    const Result repaired = Pxrepair("repair --json " + Quote(table));
    ASSERT_LE(repaired.code, 1) << repaired.err;  // a blob lost is a record not whole: 1
    if (c.blobLost) {
      EXPECT_EQ(repaired.code, 1);
    }
    const auto rows = Lines(Pxrepair("export " + Quote(table)).out);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["Notes"], c.blobLost ? std::string(15, 'b') : std::string(101, 'b'));
    EXPECT_EQ(rows[1]["Notes"], std::string(c.everyBlobLost ? 15 : 102, 'c'));
    EXPECT_EQ(Pxrepair("verify " + Quote(table)).code, 0);
  }
}

TEST(Hardening, ExportFailsLoudlyAndWritesNoNaN) {
  pxtest::TempDir dir;
  const std::string table = MakeMemoTable(dir.path());
#ifndef _WIN32  // the shell's file size limit makes every write fail, as on a full disk
  // A write that fails: the export says so, names the file, does not end with 0, and leaves
  // nothing where it was to go.
  const std::string out = dir / "out.csv";
  std::filesystem::create_directory(dir / "many");
  const std::string many = MakeMemoTable(dir / "many", 40);  // more than the limit's 1 KiB
  const Result full = Pxrepair("export --format csv --output " + Quote(out) + " " + Quote(many),
                               "ulimit -f 1; trap '' XFSZ;");
  EXPECT_EQ(full.code, 2);
  EXPECT_NE(full.err.find(out + ": "), std::string::npos) << full.err;
  EXPECT_NE(full.err.find("; nothing was written there"), std::string::npos) << full.err;
  EXPECT_FALSE(std::filesystem::exists(out));
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().rfind(".~", 0), std::string::npos) << e.path();
#endif
  // NaN and infinity are no value: null in JSON, an empty cell in CSV.
  ASSERT_TRUE(damage::Poke(table, kFirstAmount, std::string("\xFF\xF8\0\0\0\0\0\0", 8)));
  ASSERT_TRUE(damage::Poke(table, kFirstAmount + 37, std::string("\xFF\xF0\0\0\0\0\0\0", 8)));
  const Result json = Pxrepair("export --format json " + Quote(table));
  ASSERT_EQ(json.code, 1);  // two values did not come out as they are
  EXPECT_NE(json.err.find("2 values did not come out whole"), std::string::npos) << json.err;
  const auto rows = nlohmann::json::parse(json.out);  // parses: there is no bare nan
  EXPECT_TRUE(rows[0]["Amount"].is_null());
  EXPECT_TRUE(rows[1]["Amount"].is_null());
  EXPECT_EQ(rows[2]["Amount"], 1.5);
  const Result csv = Pxrepair("export --format csv " + Quote(table));
  EXPECT_NE(csv.out.find("\r\n1," + std::string(101, 'b') + ",\r\n"), std::string::npos) << csv.out;
}

// Entries of the engine's private folders in a temporary folder.
std::vector<std::string> EngineFolders(const std::string& tmp) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(rtl::PathOf(tmp)))
    if (rtl::Utf8Of(e.path().filename()).rfind("repairpx-engine-", 0) == 0)
      out.push_back(rtl::Utf8Of(e.path().filename()));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Hardening, NoRunLeavesAnEngineFolderBehind) {
  pxtest::TempDir dir, tmp;
  const std::string table = MakeMemoTable(dir.path());
  const std::string env = "TMPDIR=" + Quote(tmp.path());
  for (int i = 0; i < 25; ++i) {
    for (const char* cmd : {"verify", "repair", "describe", "export"}) {
      SCOPED_TRACE(cmd);
      const Result r = Pxrepair(std::string(cmd) + " " + Quote(table), env);
      ASSERT_LE(r.code, 1) << r.err;
    }
  }
  EXPECT_TRUE(EngineFolders(tmp.path()).empty());
#ifndef _WIN32  // a process that is gone: fork
  // A folder left by a process that was killed goes with the next run; one of a process that
  // still runs stays.
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  for (const auto& [name, pid] : {std::pair<std::string, pid_t>{"repairpx-engine-killed", gone},
                                  {"repairpx-engine-alive", getpid()}}) {
    std::filesystem::create_directory(tmp / name);
    pxtest::Touch(tmp / name + "/owner.pid", std::to_string(pid) + "\n");
  }
  // One killed before it could name its owner: it goes once it is a day old, not before.
  for (const char* name : {"repairpx-engine-unnamed", "repairpx-engine-justmade"})
    std::filesystem::create_directory(tmp / name);
  const auto dayOld = std::filesystem::file_time_type::clock::now() - std::chrono::hours(25);
  std::filesystem::last_write_time(tmp / "repairpx-engine-unnamed", dayOld);
  ASSERT_EQ(Pxrepair("repair " + Quote(table), env).code, 0);
  EXPECT_EQ(EngineFolders(tmp.path()),
            (std::vector<std::string>{"repairpx-engine-alive", "repairpx-engine-justmade"}));
#endif
}

// A repair run by root keeps the table its users': owner, group and mode of every file, and
// backups and side tables no more open than the table.
#ifndef _WIN32  // owners, groups, modes, mounts and other users: POSIX
TEST(Hardening, ARepairByRootKeepsOwnerGroupAndMode) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  pxtest::TempDir dir;
  const std::string table = MakeMemoTable(dir.path(), 60);
  ASSERT_TRUE(damage::PrevLinkWrong(table));  // a link to mend; every record comes back
  const uid_t nobody = 65534;
  const gid_t nogroup = 65534;
  std::map<std::string, struct stat> before;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    ASSERT_EQ(chown(e.path().c_str(), nobody, nogroup), 0);
    ASSERT_EQ(chmod(e.path().c_str(), 0660), 0);
    struct stat st {};
    stat(e.path().c_str(), &st);
    before[e.path().filename().string()] = st;
  }
  ASSERT_EQ(before.size(), 3u);  // .DB, .PX, .MB
  const Result r = Pxrepair("repair --json " + Quote(table));
  ASSERT_EQ(r.code, 0) << r.err;
  for (const auto& [name, old] : before) {
    SCOPED_TRACE(name);
    struct stat st {};
    ASSERT_EQ(stat((dir / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody);
    EXPECT_EQ(st.st_gid, nogroup);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_GE(st.st_mtim.tv_sec, old.st_mtim.tv_sec);
  }
  size_t backups = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "RECOVERY")) {
    SCOPED_TRACE(e.path().string());
    struct stat st {};
    ASSERT_EQ(stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IRWXO, 0u);  // nobody outside the table's owner and group
    EXPECT_EQ(st.st_uid, nobody);
    EXPECT_EQ(st.st_gid, nogroup);
    const std::string name = e.path().filename().string();
    if (name.rfind("Backup.", 0) == 0) {
      ++backups;
      EXPECT_EQ(st.st_mode & 07777, 0660u);
      const std::string original =
          name == "Backup.Db" ? "MEMO.DB" : "MEMO" + e.path().extension().string();
      EXPECT_EQ(st.st_mtim.tv_sec, before.at(original).st_mtim.tv_sec);  // the original's times
    }
  }
  EXPECT_EQ(backups, 3u);
}
#endif

// A path with one separator, as on Linux (Windows paths mix backslashes in).
std::string Slashed(std::string p) {
#ifdef _WIN32
  std::replace(p.begin(), p.end(), '\\', '/');
#endif
  return p;
}

// Every file below a folder (RECOVERY included), for "nothing appears".
std::set<std::string> AllFiles(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(rtl::PathOf(dir))) {
    out.insert(Slashed(rtl::Utf8Of(e.path())));
  }
  return out;
}

// The command line as administrators use it: one case a row (arguments, exit code, what appears
// on standard output and error, which files appear).
TEST(Cli, CommandLineCases) {
  pxtest::TempDir dir;
  const std::string table = MakeMemoTable(dir.path());
  const std::string damaged = CopyMemoFamily(dir.path(), "DAMAGED");
  ASSERT_TRUE(damage::StaleRecordCount(damaged, 2));
  const std::string d = Quote(dir.path());
  struct Case {
    std::string args;
    int code;
    std::string out, err;  // texts that must appear ("" = anything)
    bool recoveryAppears;  // does a RECOVERY folder appear beside the tables
  } cases[] = {
      {"--version", 0, "pxrepair 1.", "", false},
      {"--help", 0, "usage: pxrepair verify", "", false},
      {"verify --help", 0, "Writes nothing", "", false},
      {"repair --help", 0, "--force", "", false},
      {"prune --help", 0, "--keep", "", false},
      {"verify", 64, "", "no table named", false},
      {"verify --report-dir", 64, "", "needs a value", false},
      {"verify --json=yes " + Quote(table), 64, "", "takes no value", false},
      {"verify --frob " + Quote(table), 64, "", "unknown option '--frob'", false},
      {"verify " + Quote(table), 0, "clean", "", false},
      {"verify -q " + Quote(table), 0, "", "", false},
      {"verify -- " + Quote(table), 0, "clean", "", false},
      {"verify " + Quote(damaged), 1, "count.records", "", false},
      {"verify " + d, 1, "MEMO.DB: clean", "", false},  // a folder: its tables
      {"verify " + Quote(dir / "MEMO.PX") + " " + Quote(table), 0, "clean", "passed over 1 file",
       false},
      {"verify " + Quote(dir / "missing.db"), 2, "", "missing.db: no such file", false},
      {"export " + d, 2, "", "a folder; export takes one table", false},
      {"repair " + Quote(table), 0, "left untouched", "", false},
      {"repair --if-damaged " + Quote(table), 0, "left untouched", "", false},
      // the header counted 5 and the whole chain holds 3, all of which came back: a wrong count,
      // said, and no loss
      {"repair --if-damaged " + Quote(damaged), 0,
       "the header counted 5 records, but the whole chain holds 3: the count was wrong", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto before = AllFiles(dir.path());
    const Result r = Pxrepair(c.args);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    if (!c.out.empty()) {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    }
    if (!c.err.empty()) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    if (c.code == 0 &&
        c.args.find(" -q ") != std::string::npos) {  // the option, not "-q" in a temporary name
      EXPECT_TRUE(r.out.empty()) << r.out;
    }
    EXPECT_EQ(std::filesystem::exists(dir / "RECOVERY"), c.recoveryAppears);
    if (!c.recoveryAppears) {
      EXPECT_EQ(AllFiles(dir.path()), before);
    }
  }
  // prune keeps the newest recovery folders, and the oldest that holds the damaged original, and
  // touches nothing else.
  for (int i = 0; i < 4; ++i) ASSERT_LE(Pxrepair("repair --force " + Quote(damaged)).code, 1);
  const auto folders = [&] {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir / "RECOVERY/DAMAGED.DB"))
      out.insert(e.path().filename().string());
    return out;
  };
  const auto five = folders();
  ASSERT_EQ(five.size(), 5u);
  const auto tablesBefore = AllFiles(dir.path());
  const Result pruned = Pxrepair("prune --keep 3 " + Quote(damaged) + " " + Quote(table));
  EXPECT_EQ(pruned.code, 0) << pruned.err;
  EXPECT_NE(pruned.out.find("1 recovery folder removed, 4 kept"), std::string::npos) << pruned.out;
  EXPECT_NE(pruned.out.find("MB freed"), std::string::npos);
  std::set<std::string> kept(std::next(five.begin(), 2), five.end());  // the newest three
  kept.insert(*five.begin());                                          // and the damaged original's
  EXPECT_EQ(folders(), kept);
  const Result dry = Pxrepair("prune --keep 3 --dry-run --including-first " + Quote(damaged));
  EXPECT_EQ(dry.code, 0) << dry.err;
  EXPECT_NE(dry.out.find("would remove"), std::string::npos) << dry.out;
  EXPECT_EQ(folders(), kept);
  EXPECT_EQ(Pxrepair("prune --keep 3 --including-first " + Quote(damaged)).code, 0);
  const auto three = folders();
  EXPECT_EQ(three, std::set<std::string>(std::next(five.begin(), 2), five.end()));
  for (const auto& f : tablesBefore) {
    if (f.find("/RECOVERY/") == std::string::npos) {
      EXPECT_TRUE(std::filesystem::exists(f)) << f;
    }
  }
  EXPECT_EQ(Pxrepair("prune --keep x " + Quote(damaged)).code, 64);
  // An error is one sentence that names the file once; its JSON says what kind of error it is.
  const Result missing = Pxrepair("verify --json " + Quote(dir / "missing.db"));
  EXPECT_EQ(std::count(missing.err.begin(), missing.err.end(), '\n'), 1);
  const auto j = nlohmann::json::parse(missing.out);
  EXPECT_EQ(j["error"]["kind"], "not_found");
  pxtest::Touch(dir / "foreign.DB", std::string(3000, 'q'));
  EXPECT_EQ(nlohmann::json::parse(
                Pxrepair("verify --json " + Quote(dir / "foreign.DB")).out)["error"]["kind"],
            "not_a_table");
  // --report-dir writes VERIFY.DB there and nothing else.
  pxtest::TempDir reports;
  EXPECT_EQ(Pxrepair("verify --report-dir=" + Quote(reports / "r") + " " + Quote(table)).code, 0);
  EXPECT_EQ(AllFiles(reports.path()),
            (std::set<std::string>{Slashed(reports / "r"), Slashed(reports / "r/VERIFY.DB")}));
}

// The files of a folder (not its subfolders) with their bytes.
std::map<std::string, std::vector<uint8_t>> FolderBytes(const std::string& dir) {
  std::map<std::string, std::vector<uint8_t>> out;
  for (const auto& e : std::filesystem::directory_iterator(rtl::PathOf(dir)))
    if (e.is_regular_file())
      out[rtl::Utf8Of(e.path().filename())] = pxtest::ReadFile(rtl::Utf8Of(e.path()));
  return out;
}

// A folder as users have it: Windows' thumbnail cache (an OLE compound file), an SQLite database
// its owner named export.db (made here by exporting the folder into itself) and an empty .db beside
// its tables. Expanding the folder names those files and passes over them, so the folder's exit
// comes from its tables; a file of that kind named by itself is still an error.
TEST(Cli, FilesOfOtherFormatsInAFolderArePassedOver) {
  pxtest::TempDir dir;
  const std::string memo = MakeMemoTable(dir.path());
  const std::string damaged = CopyMemoFamily(dir.path(), "DAMAGED");
  std::vector<uint8_t> ole = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  ole.resize(4096, 0xFF);
  pxtest::WriteFile(dir / "Thumbs.db", ole);
  pxtest::Touch(dir / "empty.DB", "");
  const Result exported = Pxrepair("export --format sqlite --output " + Quote(dir / "export.db") +
                                   " " + Quote(dir.path()));
  if (exported.code != 0) {  // a build without SQLite: the first page of a database in its place
    std::string page = std::string("SQLite format 3") + '\0' + std::string(4080, '\0');
    page[16] = 0x10;  // 4096-byte pages
    pxtest::Touch(dir / "export.db", page);
  }
  const std::map<std::string, std::vector<uint8_t>> foreign{
      {"Thumbs.db", pxtest::ReadFile(dir / "Thumbs.db")},
      {"export.db", pxtest::ReadFile(dir / "export.db")},
      {"empty.DB", {}}};
  auto sameForeign = [&] {
    for (const auto& [name, bytes] : foreign)
      EXPECT_EQ(pxtest::ReadFile(dir / name), bytes) << name;
  };
  auto namesEach = [](const std::string& err) {
    for (const char* what : {"Thumbs.db (an OLE compound file)", "export.db (an SQLite database)",
                             "empty.DB (an empty file)"})
      EXPECT_NE(err.find(what), std::string::npos) << err;
  };
  const Result clean = Pxrepair("verify --json " + Quote(dir.path()));
  EXPECT_EQ(clean.code, 0) << clean.out << clean.err;
  EXPECT_EQ(Lines(clean.out).size(), 2u) << "MEMO.DB and DAMAGED.DB";
  namesEach(clean.err);
  const Result repaired = Pxrepair("repair --force " + Quote(dir.path()));
  EXPECT_EQ(repaired.code, 0) << repaired.out << repaired.err;
  namesEach(repaired.err);
  sameForeign();
  ASSERT_TRUE(damage::DuplicateKey(damaged));
  EXPECT_EQ(Pxrepair("verify " + Quote(dir.path())).code, 1) << "DAMAGED.DB";
  EXPECT_EQ(Pxrepair("repair " + Quote(dir.path())).code, 1) << "a key violation set aside";
  sameForeign();
  for (const auto& [name, what] :
       std::map<std::string, std::string>{{"Thumbs.db", "an OLE compound file"},
                                          {"export.db", "an SQLite database"},
                                          {"empty.DB", "an empty file"}}) {
    SCOPED_TRACE(name);
    const Result named = Pxrepair("repair " + Quote(dir / name));
    EXPECT_EQ(named.code, 2);
    EXPECT_NE(named.err.find("not a Paradox table: it is " + what), std::string::npos) << named.err;
  }
  sameForeign();
  pxtest::TempDir only;
  pxtest::Touch(only / "Thumbs.db", std::string(ole.begin(), ole.end()));
  const Result none = Pxrepair("verify " + Quote(only.path()));
  EXPECT_EQ(none.code, 2);
  EXPECT_NE(none.err.find("the folder holds no table"), std::string::npos) << none.err;
}

// A structure a repair guessed stays a guess until it is settled. A real table whose header was
// zeroed: the repair guesses its structure from the data (its money fields as numbers, its names
// as FieldN); verify and every export keep saying so, with exit 1; a restore puts the damaged
// original back, and a repair given a sound copy with --structure-from takes the copy's structure
// over every backup (one of which holds the guessed table): every value comes back as the original
// holds it. The same copy given to a repair of the guessed table itself brings them back too, and
// a guess that is accepted is no longer said.
TEST(Cli, AGuessedStructureStaysAGuessUntilItIsSettled) {
  PX_REQUIRE_CORPUS();
  pxtest::TempDir dir, copy;
  const std::string real = pxtest::CopyFromCorpus("md_cafeteria/CReceber.DB", copy.path());
  const std::string original = Pxrepair("export --format jsonl " + Quote(real)).out;
  ASSERT_FALSE(original.empty());
  auto zeroed = [&] {
    const std::string table = pxtest::CopyFromCorpus("md_cafeteria/CReceber.DB", dir.path());
    EXPECT_TRUE(damage::Poke(table, 0, std::string(2048, '\0')));
    return table;
  };
  auto saysGuessed = [](const Result& r) {
    return (r.out + r.err).find("guess") != std::string::npos;
  };
  const std::string table = zeroed();
  const Result repaired = Pxrepair("repair " + Quote(table));
  EXPECT_EQ(repaired.code, 1) << repaired.out << repaired.err;
  EXPECT_TRUE(saysGuessed(repaired)) << repaired.out;
  struct Step {
    std::string args;
    bool optional;  // a format this build may lack
  } steps[] = {
      {"verify " + Quote(table), false},
      {"export --format csv " + Quote(table), false},
      {"export --format sql " + Quote(table), false},
      {"export --format sqlite --output " + Quote(dir / "out.sqlite") + " " + Quote(table), true},
      {"export --format xlsx --output " + Quote(dir / "out.xlsx") + " " + Quote(table), true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.args);
    const Result r = Pxrepair(step.args);
    if (step.optional && r.err.find("is not available in this build") != std::string::npos)
      continue;
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_TRUE(saysGuessed(r)) << r.out << r.err;
  }
  const Result verify = Pxrepair("verify --json " + Quote(table));
  EXPECT_EQ(nlohmann::json::parse(verify.out)["status"], 2);
  ASSERT_EQ(Pxrepair("restore -q " + Quote(table)).code, 0);
  const Result again = Pxrepair("repair --structure-from " + Quote(real) + " " + Quote(table));
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("reconstructed from the table " + real), std::string::npos) << again.out;
  EXPECT_EQ(Pxrepair("verify -q " + Quote(table)).code, 0);
  EXPECT_EQ(Pxrepair("export --format jsonl " + Quote(table)).out, original);

  // The guessed table itself, repaired with the copy: the same record bytes, read as they were.
  std::filesystem::remove_all(rtl::PathOf(dir.path()));
  std::filesystem::create_directories(rtl::PathOf(dir.path()));
  const std::string guessed = zeroed();
  ASSERT_EQ(Pxrepair("repair -q " + Quote(guessed)).code, 1);
  EXPECT_EQ(Pxrepair("repair -q --structure-from " + Quote(real) + " " + Quote(guessed)).code, 0);
  EXPECT_EQ(Pxrepair("export --format jsonl " + Quote(guessed)).out, original);

  // Accepted, a guess is no longer said.
  std::filesystem::remove_all(rtl::PathOf(dir.path()));
  std::filesystem::create_directories(rtl::PathOf(dir.path()));
  const std::string accepted = zeroed();
  ASSERT_EQ(Pxrepair("repair -q " + Quote(accepted)).code, 1);
  EXPECT_EQ(Pxrepair("verify -q " + Quote(accepted)).code, 1);
  const Result accept = Pxrepair("accept-structure " + Quote(accepted));
  EXPECT_EQ(accept.code, 0) << accept.err;
  EXPECT_EQ(Pxrepair("verify -q " + Quote(accepted)).code, 0);
  EXPECT_EQ(Pxrepair("export --format csv " + Quote(accepted)).code, 0);
  EXPECT_EQ(Pxrepair("accept-structure " + Quote(accepted)).code, 2) << "nothing left to accept";
}

// A repair's messages name only the side tables it wrote: a repeated key, and nothing else set
// aside, names KEYVIOL.DB and its companion, and no other.
TEST(Cli, RepairMessagesNameOnlyTheSideTablesThatExist) {
  pxtest::TempDir dir;
  const std::string table = MakeMemoTable(dir.path());
  ASSERT_TRUE(damage::DuplicateKey(table));
  const Result r = Pxrepair("repair " + Quote(table));
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.out.find("1 key violation (KEYVIOL.DB)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("where each was found and why in KEYVIOLWHY.DB\n"), std::string::npos)
      << r.out;
  for (const char* absent : {"PROBLEM", "DELETED"})
    EXPECT_EQ(r.out.find(absent), std::string::npos) << r.out;
  // Nor does the report table, Rebuild.DB, name a side table that was not written.
  const auto j = nlohmann::json::parse(Pxrepair("repair --json --force " + Quote(table)).out);
  const std::string folder = j["recovery_folder"];
  const Result report = Pxrepair("export --format csv " + Quote(folder + "Rebuild.DB"));
  EXPECT_EQ(report.out.find("PROBLEM.DB"), std::string::npos) << report.out;
  EXPECT_EQ(report.out.find("DELETED.DB"), std::string::npos) << report.out;
}

// A repair that fails after its backup was made keeps that backup, and its folder says that the
// repair failed and changed nothing: restore --list says so, and neither a restore without --from
// nor a prune takes it for the backup of a damaged original.
TEST(Cli, AFailedRepairsBackupSaysThatItFailed) {
  pxtest::TempDir dir;
  const std::string table = MakeMemoTable(dir.path());
  // The header's key takes in the memo: no table is built from it (after its backup is made).
  ASSERT_TRUE(damage::Poke(table, 0x23, std::string("\x02\x00", 2)));
  const auto before = FolderBytes(dir.path());
  const Result r = Pxrepair("repair --json " + Quote(table));
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["result"], "failed") << r.out;
  const Result list = Pxrepair("restore --list " + Quote(table));
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_NE(list.out.find("kept by a repair that FAILED and changed nothing"), std::string::npos)
      << list.out;
  const auto j = nlohmann::json::parse(Pxrepair("restore --list --json " + Quote(table)).out);
  ASSERT_EQ(j["folders"].size(), 1u);
  EXPECT_EQ(j["folders"][0]["repair_failed"], true);
  const Result restore = Pxrepair("restore " + Quote(table));
  EXPECT_EQ(restore.code, 2);
  EXPECT_NE(restore.err.find("no whole backup"), std::string::npos) << restore.err;
  EXPECT_EQ(Pxrepair("prune --keep 0 -q " + Quote(table)).code, 0);
  EXPECT_TRUE(
      nlohmann::json::parse(Pxrepair("restore --list --json " + Quote(table)).out)["folders"]
          .empty());
  EXPECT_EQ(FolderBytes(dir.path()), before);  // the table as it was
}

// Four repairs and a prune keep the damaged original; a restore brings it back byte for byte, and
// restoring what the restore kept brings back the repaired table.
TEST(Cli, PruneKeepsTheDamagedOriginalAndRestoreBringsItBack) {
  PX_REQUIRE_CORPUS();
  pxtest::TempDir dir;
  const std::string table = pxtest::CopyFromCorpus("ksmproj/pay.DB", dir.path());
  std::filesystem::resize_file(rtl::PathOf(table), 400000);
  const auto damaged = FolderBytes(dir.path());
  ASSERT_EQ(Pxrepair("repair -q " + Quote(table)).code, 1);
  const auto repaired = FolderBytes(dir.path());
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Pxrepair("repair -q --force " + Quote(table)).code, 0);
  const auto stamps = [&] {
    const auto j = nlohmann::json::parse(Pxrepair("restore --list --json " + Quote(table)).out);
    std::vector<std::string> out;
    for (const auto& f : j["folders"]) out.push_back(f["stamp"]);
    return std::make_pair(out, j);
  };
  const auto [four, listed] = stamps();
  ASSERT_EQ(four.size(), 4u);
  EXPECT_EQ(listed["folders"][0]["damaged"], true);
  EXPECT_EQ(listed["folders"][0]["repair"]["counted"], 9094);
  EXPECT_EQ(listed["folders"][1]["damaged"], false);

  EXPECT_EQ(Pxrepair("prune --keep 1 --dry-run " + Quote(table)).code, 0);
  EXPECT_EQ(stamps().first, four);
  EXPECT_EQ(Pxrepair("prune --keep 1 " + Quote(table)).code, 0);
  EXPECT_EQ(stamps().first, (std::vector<std::string>{four[0], four[3]}));

  // A dry run changes nothing; errors leave the table as it is.
  const Result dry = Pxrepair("restore --dry-run --from " + four[0] + " " + Quote(table));
  EXPECT_EQ(dry.code, 0) << dry.err;
  EXPECT_NE(dry.out.find("would put back Backup.Db -> pay.DB"), std::string::npos) << dry.out;
  EXPECT_EQ(FolderBytes(dir.path()), repaired);
  EXPECT_EQ(stamps().first.size(), 2u);
  struct Refusal {
    std::string args;
    int code;
    const char* err;
  } refusals[] = {
      {"--from " + four[1], 2, "there is no recovery folder"},
      {"--from nonsense", 64, "--from needs"},
      {"", 64, "one table at a time"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.args);
    const Result out = Pxrepair("restore " + r.args + " " + Quote(table) +
                                (r.code == 64 && r.args.empty() ? " x.DB" : ""));
    EXPECT_EQ(out.code, r.code);
    EXPECT_NE(out.err.find(r.err), std::string::npos) << out.err;
    EXPECT_EQ(FolderBytes(dir.path()), repaired);
  }

  // The damaged original back, byte for byte; what stood is kept.
  const Result first = Pxrepair("restore --json --from " + four[0] + " " + Quote(table));
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(FolderBytes(dir.path()), damaged);
  const std::string kept = nlohmann::json::parse(first.out)["kept_stamp"];
  EXPECT_EQ(stamps().first.back(), kept);
  // Restoring the newest (what the restore kept) brings back the repaired table.
  const Result second = Pxrepair("restore " + Quote(table));
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_NE(second.out.find("from " + dir.path()), std::string::npos) << second.out;
  EXPECT_EQ(FolderBytes(dir.path()), repaired);

  // A table that is gone comes back; an unfinished backup is not put back.
  for (const auto& [name, bytes] : repaired) std::filesystem::remove(rtl::PathOf(dir / name));
  ASSERT_EQ(Pxrepair("restore --from " + kept + " " + Quote(table)).code, 0);
  EXPECT_EQ(FolderBytes(dir.path()), repaired);
  pxtest::Touch(dir / ("RECOVERY/pay.DB/" + four[3] + "/BACKUP-INCOMPLETE.txt"), "x");
  const Result unfinished = Pxrepair("restore --from " + four[3] + " " + Quote(table));
  EXPECT_EQ(unfinished.code, 2);
  EXPECT_NE(unfinished.err.find("is not whole"), std::string::npos) << unfinished.err;
  EXPECT_EQ(FolderBytes(dir.path()), repaired);
}

// The command a restore suggests can be pasted as it is printed: the table's path in one form of
// separators (the platform's, whichever the user typed) and quoted where it holds a space.
TEST(Restore, TheSuggestedCommandRunsAsPrinted) {
  pxtest::TempDir dir;
  const std::string folder = dir / "Loja El\xC3\xA9trica";
  ASSERT_TRUE(std::filesystem::create_directory(rtl::PathOf(folder)));
  const std::string table = MakeMemoTable(folder);
  ASSERT_EQ(Pxrepair("repair --force " + Quote(table)).code, 0);
  const Result restored = Pxrepair("restore " + Quote(table));
  ASSERT_EQ(restored.code, 0) << restored.err;
  std::smatch m;
  const std::regex hint("(pxrepair restore --from \\S+ (.*)) puts it back");
  ASSERT_TRUE(std::regex_search(restored.out, m, hint)) << restored.out;
  const std::string command = m[1], path = m[2];
#ifdef _WIN32
  EXPECT_EQ(path.find('/'), std::string::npos) << path;
#endif
  EXPECT_TRUE(path.front() == '"' || path.front() == '\'') << path;
  const Result pasted = Pxrepair(command.substr(std::string("pxrepair ").size()));
  EXPECT_EQ(pasted.code, 0) << pasted.err;
}

#ifdef _WIN32
// A table on a share that cannot be reached is said to be so, not to be missing (a typing error);
// a missing file on a share that answers, or on a disk, is missing.
TEST(Errors, AShareThatCannotBeReachedIsSaidSo) {
  const Result r = Pxrepair("verify --json \\\\nosuchserver\\share\\T.DB");
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("the network path cannot be reached"), std::string::npos) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["error"]["kind"], "io") << r.out;
  pxtest::TempDir dir;
  const Result missing = Pxrepair("verify " + Quote(dir / "T.DB"));
  EXPECT_NE(missing.err.find("no such file"), std::string::npos) << missing.err;
}
#endif

// The database formats: SQLite on both systems (on Windows from the library the project builds).
TEST(Export, DatabaseFormatsOnThisBuild) {
  pxtest::TempDir dir;
  const std::string table = MakeMemoTable(dir.path());
  const Result sql = Pxrepair("export --format sql " + Quote(table));
  EXPECT_EQ(sql.code, 0) << sql.err;
  EXPECT_NE(sql.out.find("CREATE TABLE \"MEMO\" (\"Id\" integer, \"Notes\" text, \"Amount\" double "
                         "precision, PRIMARY KEY (\"Id\"))"),
            std::string::npos)
      << sql.out;
  EXPECT_NE(sql.out.find("COPY \"MEMO\""), std::string::npos);
  const Result db =
      Pxrepair("export --format sqlite --output " + Quote(dir / "m.sqlite") + " " + Quote(table));
  EXPECT_EQ(db.code, 0) << db.err;
  EXPECT_TRUE(std::filesystem::exists(rtl::PathOf(dir / "m.sqlite")));
  EXPECT_EQ(Pxrepair("export " + Quote(table) + " " + Quote(table)).code,
            64);  // one table for the other formats
  // A workbook, on both systems, to a path that is no ASCII; its report beside it.
  const std::string book = dir / "\xed\x91\x9c 1.xlsx";
  const Result x = Pxrepair("export --format xlsx --output " + Quote(book) + " " + Quote(table));
  EXPECT_EQ(x.code, 0) << x.err;
  const auto bytes = pxtest::ReadFile(book);
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_EQ(text.substr(0, 4), std::string("PK\x03\x04", 4));
  EXPECT_NE(text.find("xl/worksheets/sheet1.xml"), std::string::npos);
  EXPECT_FALSE(pxtest::ReadFile(book + ".report.txt").empty());
  EXPECT_EQ(
      Pxrepair("export --format xlsx --blobs hex --output " + Quote(book) + " " + Quote(table))
          .code,
      64);
}

// The lock files of two real data folders: what their bytes hold; --clear moves what nothing holds
// and leaves the file another process holds.
TEST(Cli, LockFilesListedAndClearedAroundOneThatIsHeld) {
  PX_REQUIRE_CORPUS();
  pxtest::TempDir dir;
  for (const char* f : {"aquatox/PDOXUSRS.NET", "ksmproj/PARADOX.LCK", "ksmproj/PDOXUSRS.LCK",
                        "ksmproj/PDOXUSRS.NET"}) {
    const std::string folder = dir / std::string(f).substr(0, std::string(f).find('/'));
    std::filesystem::create_directories(rtl::PathOf(folder));
    const auto bytes = pxtest::ReadFile(pxtest::CorpusDir() + "/locks/" + f);
    pxtest::Touch(folder + "/" + std::string(f).substr(std::string(f).find('/') + 1),
                  std::string(bytes.begin(), bytes.end()));
  }
  pxtest::Touch(dir / "ksmproj/ORDERS.LCK", std::string(40, 'z'));  // a layout nobody knows
  const Result listed =
      Pxrepair("locks --json " + Quote(dir / "aquatox") + " " + Quote(dir / "ksmproj"));
  ASSERT_EQ(listed.code, 0) << listed.err;
  const auto folders = Lines(listed.out);
  ASSERT_EQ(folders.size(), 2u);
  auto users = [](const nlohmann::json& file) {
    std::vector<std::string> out;
    for (const auto& u : file["users"]) out.push_back(u["name"]);
    return out;
  };
  ASSERT_EQ(folders[0]["files"].size(), 1u);
  EXPECT_EQ(users(folders[0]["files"][0]), std::vector<std::string>{"JSC"});
  std::map<std::string, nlohmann::json> ksm;
  for (const auto& f : folders[1]["files"]) ksm[f["file"]] = f;
  ASSERT_EQ(ksm.size(), 4u);
  EXPECT_EQ(users(ksm["PDOXUSRS.NET"]), (std::vector<std::string>{"Lev", "Lev"}));
  EXPECT_EQ(ksm["PDOXUSRS.LCK"]["net_file_id"],
            ksm["PDOXUSRS.NET"]["net_file_id"]);  // the lock names its net file
  EXPECT_EQ(ksm["PDOXUSRS.LCK"]["names"][0], "PARADOX");
  EXPECT_EQ(ksm["PARADOX.LCK"]["understood"], true);
  EXPECT_EQ(ksm["ORDERS.LCK"]["understood"], false);
  EXPECT_EQ(ksm["ORDERS.LCK"]["size"], 40);
  for (const auto& [name, f] : ksm) EXPECT_EQ(f["held"], false) << name;

  // Held by this process (another than pxrepair's): it stays, the others go.
  const std::string held = dir / "ksmproj/PDOXUSRS.NET";
  const auto before = pxtest::ReadFile(dir / "ksmproj/PDOXUSRS.LCK");
#ifdef _WIN32
  const HANDLE h =
      CreateFileW(rtl::Wide(held).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
#else
  const int fd = open(held.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
#endif
  EXPECT_EQ(nlohmann::json::parse(
                Pxrepair("locks --json " + Quote(dir / "ksmproj")).out)["files"][3]["held"],
            true);
  const Result cleared = Pxrepair("locks --clear " + Quote(dir / "ksmproj"));
#ifdef _WIN32
  CloseHandle(h);
#else
  close(fd);
#endif
  EXPECT_EQ(cleared.code, 1) << cleared.out << cleared.err;
  EXPECT_NE(cleared.out.find("left PDOXUSRS.NET"), std::string::npos) << cleared.out;
  EXPECT_NE(cleared.err.find("every workstation"), std::string::npos) << cleared.err;
  EXPECT_TRUE(std::filesystem::exists(rtl::PathOf(held)));
  std::vector<std::string> stamps;
  for (const auto& e :
       std::filesystem::directory_iterator(rtl::PathOf(dir / "ksmproj/RECOVERY/locks")))
    stamps.push_back(rtl::Utf8Of(e.path()));
  ASSERT_EQ(stamps.size(), 1u);
  std::set<std::string> moved;
  for (const auto& e : std::filesystem::directory_iterator(rtl::PathOf(stamps[0])))
    moved.insert(rtl::Utf8Of(e.path().filename()));
  EXPECT_EQ(moved, (std::set<std::string>{"ORDERS.LCK", "PARADOX.LCK", "PDOXUSRS.LCK"}));
  EXPECT_EQ(pxtest::ReadFile(stamps[0] + "/PDOXUSRS.LCK"), before);
  for (const char* gone : {"PARADOX.LCK", "PDOXUSRS.LCK", "ORDERS.LCK"})
    EXPECT_FALSE(std::filesystem::exists(rtl::PathOf(dir / (std::string("ksmproj/") + gone))))
        << gone;
  // Nothing holds it now: a second --clear takes it too.
  EXPECT_EQ(Pxrepair("locks --clear -q " + Quote(dir / "ksmproj")).code, 0);
  EXPECT_FALSE(std::filesystem::exists(rtl::PathOf(held)));
}

#ifndef _WIN32  // mounts and other users: POSIX
// Verification works where nothing may be written: on a read-only mount and for a user who may
// only read the table. Nothing appears anywhere.
TEST(Cli, VerifyOnReadOnlyMediaAndAsAReader) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (a bind mount, another user)";
  pxtest::TempDir dir, mount;
  const std::string table = MakeMemoTable(dir.path());
  ASSERT_EQ(std::system(("chmod -R a+rX " + Quote(dir.path())).c_str()), 0);
  if (std::system(("mount --bind " + Quote(dir.path()) + " " + Quote(mount.path()) +
                   " 2>/dev/null && mount -o remount,ro,bind " + Quote(mount.path()) +
                   " 2>/dev/null")
                      .c_str()) != 0) {
    (void)std::system(("umount " + Quote(mount.path()) + " 2>/dev/null").c_str());
    GTEST_SKIP() << "this machine does not let us make a read-only bind mount";
  }
  const auto before = AllFiles(dir.path());
  pxtest::TempDir tmp;
  const Result readOnly =
      Pxrepair("verify " + Quote(mount / "MEMO.DB"), "TMPDIR=" + Quote(tmp.path()));
  // A report that cannot be written there is an error of its kind, told by the system's error.
  const Result report =
      Pxrepair("verify --json --report-dir " + Quote(mount.path()) + " " + Quote(mount / "MEMO.DB"),
               "TMPDIR=" + Quote(tmp.path()));
  EXPECT_EQ(std::system(("umount " + Quote(mount.path())).c_str()), 0);
  EXPECT_EQ(readOnly.code, 0) << readOnly.err;
  EXPECT_NE(report.out.find(R"("kind":"read_only")"), std::string::npos) << report.out;
  // A user who can read the table and nothing more (the folder not writable for them).
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string cmd = "setpriv --reuid=nobody --regid=nogroup --clear-groups " +
                          std::string(PX_PXREPAIR) + " verify " + Quote(table) + " >/dev/null 2>&1";
  const int st = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  const std::string denied = "setpriv --reuid=nobody --regid=nogroup --clear-groups " +
                             std::string(PX_PXREPAIR) + " verify --json --report-dir " +
                             Quote(dir.path()) + " " + Quote(table) +
                             R"( 2>/dev/null | grep -q '"kind":"permission"')";
  EXPECT_EQ(std::system(denied.c_str()), 0);
  EXPECT_EQ(AllFiles(dir.path()), before);
  EXPECT_TRUE(AllFiles(tmp.path()).empty());
}
#endif

// Export says when it is partial, and writes CSV and blobs the ways spreadsheet programs and
// scripts want them.
TEST(Export, PartialExportsAndOutputChoices) {
  pxtest::TempDir dir;
  // 40 records over several blocks (1 KiB blocks hold 27 of 37 bytes).
  const std::string table = MakeMemoTable(dir.path(), 60);
  ASSERT_TRUE(damage::ChainCutShort(table));
  const Result partial = Pxrepair("export " + Quote(table));
  EXPECT_EQ(partial.code, 1);
  EXPECT_NE(partial.err.find("exported 55 of the 60 records"), std::string::npos) << partial.err;
  EXPECT_NE(partial.err.find("--salvage"), std::string::npos);
  const Result salvaged = Pxrepair("export --salvage " + Quote(table));
  EXPECT_EQ(salvaged.code, 0) << salvaged.err;
  EXPECT_EQ(Lines(salvaged.out).size(), 60u);

  pxtest::TempDir d2;
  const std::string memo = MakeMemoTable(d2.path());
  struct Case {
    std::string args;
    int code;
    std::string starts;  // what the output begins with
    std::string holds;   // and holds somewhere
  } cases[] = {
      {"--format=csv --delimiter " + Quote(";") + " --null NULL", 0, "Id;Notes;Amount\r\n1;",
       ";0.5\r\n"},
      {"--format csv --no-header", 0, "1,", ""},
      {"--format csv --bom", 0, "\xEF\xBB\xBFId,Notes,Amount\r\n", ""},
      {"--encoding windows-1252 -o -", 0, "{\"Id\":1,", ""},
      {"--encoding cp1252", 0, "{\"Id\":1,", ""},
      {"--encoding klingon", 64, "", ""},
      {"--blobs nonsense", 64, "", ""},
      {"--format csv --delimiter ab", 64, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = Pxrepair("export " + c.args + " " + Quote(memo));
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out.substr(0, c.starts.size()), c.starts);
    if (!c.holds.empty()) {
      EXPECT_NE(r.out.find(c.holds), std::string::npos) << r.out;
    }
  }
  // Blobs in files of their own, named by record and field; the memo stays text in the cell.
  pxtest::TempDir blobs;
  engine::TableDesign design;
  design.fields = {pxtest::Field("Id", engine::FieldType::Long, 4),
                   pxtest::Field("Pic", engine::FieldType::Graphic, 10)};
  design.keyFields = 1;
  ASSERT_TRUE(engine::CompleteFields(design.fields).ok());
  engine::WriteRecord r;
  r.bytes.assign(14, 0);
  engine::EncodeSortableInt(r.bytes.data(), 4, 1);
  r.blobs.resize(2);
  r.blobs[1].present = true;
  r.blobs[1].bytes = {0xDE, 0xAD, 0xBE, 0xEF};
  std::vector<engine::WriteRecord> pics{r};
  // Base64 of every length of remainder (the vectors of RFC 4648).
  const char* base64[] = {"Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
  for (int k = 1; k <= 6; ++k) {
    engine::EncodeSortableInt(r.bytes.data(), 4, k + 1);
    const std::string text("foobar", k);
    r.blobs[1].bytes.assign(text.begin(), text.end());
    pics.push_back(r);
  }
  ASSERT_TRUE(engine::CreateTable(blobs / "PICS.DB", design, pics).ok());
  const auto hex = Lines(Pxrepair("export --blobs hex " + Quote(blobs / "PICS.DB")).out);
  ASSERT_EQ(hex.size(), 7u);
  EXPECT_EQ(hex[0]["Pic"], "deadbeef");
  EXPECT_EQ(hex[6]["Pic"], "666f6f626172");
  const auto encoded = Lines(Pxrepair("export " + Quote(blobs / "PICS.DB")).out);
  ASSERT_EQ(encoded.size(), 7u);
  EXPECT_EQ(encoded[0]["Pic"], "3q2+7w==");
  for (int k = 1; k <= 6; ++k) EXPECT_EQ(encoded[k]["Pic"], base64[k - 1]) << k;
  const Result toDir =
      Pxrepair("export --blobs dir:" + Quote(blobs / "out") + " " + Quote(blobs / "PICS.DB"));
  ASSERT_EQ(toDir.code, 0) << toDir.err;
  EXPECT_EQ(Lines(toDir.out)[0]["Pic"], "record1-field2.bin");
  EXPECT_EQ(pxtest::ReadFile(blobs / "out/record1-field2.bin"),
            (std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
}

// The subset of JSON Schema that tests/cli.schema.json uses: type, enum, required, properties,
// additionalProperties, items, oneOf and $ref. Returns what does not fit, or "".
std::string Check(const nlohmann::json& schema, const nlohmann::json& root, const nlohmann::json& v,
                  const std::string& at) {
  if (schema.contains("$ref")) {
    const std::string ref = schema["$ref"];
    return Check(root["definitions"][ref.substr(ref.rfind('/') + 1)], root, v, at);
  }
  if (schema.contains("oneOf")) {
    int fits = 0;
    std::string why;
    for (const auto& s : schema["oneOf"]) {
      const std::string w = Check(s, root, v, at);
      fits += w.empty();
      if (!w.empty()) why += " | " + w;
    }
    return fits == 1 ? "" : at + ": fits " + std::to_string(fits) + " of the choices" + why;
  }
  if (schema.contains("type")) {
    auto is = [&](const std::string& t) {
      return (t == "string" && v.is_string()) || (t == "integer" && v.is_number_integer()) ||
             (t == "number" && v.is_number()) || (t == "object" && v.is_object()) ||
             (t == "array" && v.is_array()) || (t == "boolean" && v.is_boolean()) ||
             (t == "null" && v.is_null());
    };
    bool ok = false;
    if (schema["type"].is_array()) {
      for (const auto& t : schema["type"]) ok = ok || is(t);
    } else {
      ok = is(schema["type"]);
    }
    if (!ok) return at + ": not of type " + schema["type"].dump();
  }
  if (schema.contains("enum") &&
      std::find(schema["enum"].begin(), schema["enum"].end(), v) == schema["enum"].end())
    return at + ": " + v.dump() + " is not one of " + schema["enum"].dump();
  if (v.is_object()) {
    for (const auto& r : schema.value("required", nlohmann::json::array()))
      if (!v.contains(r)) return at + ": lacks " + r.get<std::string>();
    const auto props = schema.value("properties", nlohmann::json::object());
    for (const auto& [k, val] : v.items()) {
      if (props.contains(k)) {
        if (auto w = Check(props[k], root, val, at + "." + k); !w.empty()) return w;
      } else if (schema.value("additionalProperties", true) == false) {
        return at + ": has " + k + ", which the schema does not know";
      }
    }
  }
  if (v.is_array() && schema.contains("items"))
    for (size_t i = 0; i < v.size(); ++i)
      if (auto w = Check(schema["items"], root, v[i], at + "[" + std::to_string(i) + "]");
          !w.empty())
        return w;
  return "";
}

TEST(Cli, EveryCommandsJsonFitsTheSchema) {
  std::ifstream in(std::string(PX_SOURCE_DIR) + "/tests/cli.schema.json");
  const nlohmann::json schema = nlohmann::json::parse(in);
  pxtest::TempDir dir;
  const std::string table = MakeMemoTable(dir.path());
  const std::string damaged = CopyMemoFamily(dir.path(), "DAMAGED");
  ASSERT_TRUE(damage::DuplicateKey(damaged));
  pxtest::Touch(dir / "foreign.DB", std::string(3000, 'q'));
  const std::string all = Quote(table) + " " + Quote(damaged) + " " + Quote(dir / "foreign.DB") +
                          " " + Quote(dir / "none.DB");
  struct Case {
    std::string args, definition;
  } cases[] = {
      {"verify --json " + all, "verify"},
      {"verify --json --report-dir " + Quote(dir / "reports") + " " + Quote(table), "verify"},
      {"repair --json --if-damaged " + all, "repair"},
      {"repair --json " + all, "repair"},
      {"prune --json --keep 1 " + Quote(table) + " " + Quote(damaged), "prune"},
      {"accept-structure --json " + Quote(table), "accept_structure"},
      {"restore --json --list " + Quote(damaged), "restore"},
      {"restore --json --dry-run " + Quote(damaged), "restore"},
      {"restore --json " + Quote(dir / "none.DB"), "restore"},
      {"locks --json " + Quote(dir.path()), "locks"},
      {"locks --json --clear " + Quote(dir.path()), "locks"},
      {"locks --json " + Quote(dir / "nowhere"), "locks"},
      {"describe --json " + Quote(table), "describe"},
      {"export --format jsonl " + Quote(table), "export"},
  };
  std::vector<Case> run(std::begin(cases), std::end(cases));
  if (!pxtest::SamplesDir().empty()) {  // a password-protected table's verification
    pxtest::CopySampleFolder("turkish", dir / "turkish");
    const std::string enc = dir / "turkish/sifreli.db";
    run.push_back({"verify --json " + Quote(enc), "verify"});
    run.push_back({"describe --json " + Quote(enc), "describe"});
  }
  for (const auto& c : run) {
    SCOPED_TRACE(c.args);
    const Result r = Pxrepair(c.args);
    const auto lines = Lines(r.out);
    EXPECT_FALSE(lines.empty()) << r.err;
    for (const auto& line : lines)
      EXPECT_EQ(Check(schema["definitions"][c.definition], schema, line, "$"), "") << line.dump();
  }
  // The codes a finding may have are the catalogue's, each once, in its order.
  nlohmann::json codes = nlohmann::json::array();
  for (const auto& f : engine::FindingCatalogue()) codes.push_back(f.code);
  EXPECT_EQ(schema["definitions"]["finding"]["properties"]["code"]["enum"], codes)
      << "the catalogue's codes: " << codes.dump();
  EXPECT_EQ(std::set<std::string>(codes.begin(), codes.end()).size(), codes.size());
  // The check itself tells a document that does not fit.
  EXPECT_NE(Check(schema["definitions"]["verify"], schema, nlohmann::json{{"table", "x"}}, "$"),
            "");
  EXPECT_NE(
      Check(schema["definitions"]["repair"], schema,
            nlohmann::json{{"table", "x"}, {"error", {{"kind", "tired"}, {"message", "m"}}}}, "$"),
      "");
}

// A table's own rules (its .VAL) through the command line: describe shows them, verify names
// the records that break them without calling it damage (unless --count-rules), a repair keeps
// those records and the .VAL as they are; every document fits the schema.
TEST(Cli, TheTablesOwnRulesThroughDescribeVerifyAndRepair) {
  std::ifstream in(std::string(PX_SOURCE_DIR) + "/tests/cli.schema.json");
  const nlohmann::json schema = nlohmann::json::parse(in);
  using engine::Value;
  pxtest::TempDir dir;
  const std::string orders = dir / "ORDERS.DB", customers = dir / "CUSTOMERS.DB";
  pxtest::WriteTable(customers,
                     {pxtest::Field("Code", engine::FieldType::Long, 4),
                      pxtest::Field("Name", engine::FieldType::Alpha, 20)},
                     1, {{Value::Int(1), Value::Text("Ana")}, {Value::Int(2), Value::Text("Rui")}});
  pxtest::WriteTable(orders,
                     {pxtest::Field("Id", engine::FieldType::Long, 4),
                      pxtest::Field("Customer", engine::FieldType::Long, 4),
                      pxtest::Field("Qty", engine::FieldType::Short, 2)},
                     1,
                     {{Value::Int(10), Value::Int(1), Value::Int(5)},
                      {Value::Int(11), Value::Int(7), Value::Int(5)},
                      {Value::Int(12), Value::Int(2), Value::Int(500)}});
  engine::ValidityFile val = pxtest::ValidityFor(orders);
  val.checks = {{2, true, pxtest::Stored(orders, 2, Value::Int(1)),
                 pxtest::Stored(orders, 2, Value::Int(100)),
                 pxtest::Stored(orders, 2, Value::Int(1))}};
  val.references = {
      {"r_customer", "CUSTOMERS.DB", "Customer", 2, {2}, {1}, engine::UpdateRule::kCascade}};
  pxtest::WriteValidity(orders, val);
  const auto valBytes = pxtest::ReadFile(dir / "ORDERS.VAL");
  auto fits = [&](const nlohmann::json& doc, const char* definition) {
    EXPECT_EQ(Check(schema["definitions"][definition], schema, doc, "$"), "") << doc.dump();
  };

  const Result d = Pxrepair("describe --json " + Quote(orders));
  ASSERT_EQ(d.code, 0) << d.err;
  const auto desc = nlohmann::json::parse(d.out);
  fits(desc, "describe");
  EXPECT_EQ(desc["rules"]["checks"],
            nlohmann::json::parse(R"([{"field":"Qty","required":true,"min":1,"max":100,)"
                                  R"("default":1}])"));
  EXPECT_EQ(desc["rules"]["references"],
            nlohmann::json::parse(R"([{"name":"r_customer","master":"CUSTOMERS.DB",)"
                                  R"("fields":["Customer"],"master_fields":["Code"],)"
                                  R"("update":"cascade","index":"Customer","in_folder":true}])"));
  const Result text = Pxrepair("describe " + Quote(orders));
  EXPECT_NE(text.out.find("    Qty: required, min 1, max 100, default 1\n"), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("r_customer: Customer refers to CUSTOMERS.DB (Code); on update cascade"),
            std::string::npos)
      << text.out;

  const Result v = Pxrepair("verify --json " + Quote(orders));
  EXPECT_EQ(v.code, 0) << v.out;  // never damage
  const auto verified = nlohmann::json::parse(v.out);
  fits(verified, "verify");
  EXPECT_EQ(verified["status"], 0);
  EXPECT_EQ(verified["rule_breaks"], 2);
  std::vector<std::string> codes;
  for (const auto& f : verified["findings"]) codes.push_back(f["code"]);
  EXPECT_EQ(codes, (std::vector<std::string>{"rule.range", "rule.master"}));
  EXPECT_EQ(Pxrepair("verify --count-rules " + Quote(orders)).code, 1);
  const Result said = Pxrepair("verify " + Quote(orders));
  EXPECT_NE(said.out.find("2 records break the table's own rules (never damage; --count-rules "
                          "counts them)"),
            std::string::npos)
      << said.out;

  const Result r = Pxrepair("repair --force " + Quote(orders));
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(pxtest::ReadFile(dir / "ORDERS.VAL"), valBytes);
  const auto after = nlohmann::json::parse(Pxrepair("verify --json " + Quote(orders)).out);
  EXPECT_EQ(after["rule_breaks"], 2);
  EXPECT_EQ(after["findings"].size(), 2u);  // the same, and no val.stamp: the stamp was kept

  // The samples' rental table names both rules, each master's fields by name.
  if (pxtest::SamplesDir().empty()) return;
  pxtest::CopySampleFolder("locadora_cd", dir / "");
  const auto m =
      nlohmann::json::parse(Pxrepair("describe --json " + Quote(dir / "Movimentos.db")).out);
  fits(m, "describe");
  std::vector<std::string> rules;
  for (const auto& ref : m["rules"]["references"])
    rules.push_back(ref["name"].get<std::string>() + ": " + ref["fields"][0].get<std::string>() +
                    " -> " + ref["master"].get<std::string>() + " " +
                    ref["master_fields"][0].get<std::string>());
  EXPECT_EQ(rules, (std::vector<std::string>{"i_cliente: IDCliente -> Clientes.db CodCliente",
                                             "i_cd: IDDiscos -> CD.db CodDisco"}));
}

#ifndef _WIN32  // the man pages are made on Linux
// The man page, made from its one source, names every option that --help lists and every finding.
TEST(Cli, TheManPageNamesEveryOption) {
  std::ifstream in(std::string(PX_MAN_DIR) + "/man1/pxrepair.1");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string page = ss.str();
  for (size_t at; (at = page.find("\\-")) != std::string::npos;) page.replace(at, 2, "-");
  ASSERT_NE(page.find(".TH PXREPAIR 1"), std::string::npos);
  for (const char* cmd : {"verify", "repair", "prune", "restore", "locks", "export"}) {
    SCOPED_TRACE(cmd);
    const Result help = Pxrepair(std::string(cmd) + " --help");
    ASSERT_EQ(help.code, 0);
    std::istringstream words(help.out);
    for (std::string w; words >> w;) {
      if (w.rfind("--", 0) != 0 || w.size() < 4) continue;
      w = w.substr(0, w.find_first_of("=]|,)"));
      EXPECT_NE(page.find(w), std::string::npos) << w;
    }
  }
  // and every finding in the catalogue.
  for (const auto& f : engine::FindingCatalogue())
    EXPECT_NE(page.find(".B " + std::string(f.code) + " ("), std::string::npos) << f.code;
  std::ifstream window(std::string(PX_MAN_DIR) + "/man1/repairpx.1");
  EXPECT_TRUE(window.good());
}

// The manual beside the Windows program is plain text: no markup of its source and no man-page
// references left, every finding listed with its severity, the examples' paths in Windows' form.
TEST(Cli, TheWindowsManualIsPlainTextWithEveryFinding) {
  std::ifstream in(std::string(PX_MAN_DIR) + "/../MANUAL.txt");
  ASSERT_TRUE(in.good());
  std::string text;
  for (std::string line; std::getline(in, line);) {
    SCOPED_TRACE(line);
    EXPECT_NE(line.rfind("= ", 0), 0u);
    EXPECT_NE(line.rfind("== ", 0), 0u);
    EXPECT_NE(line.rfind(": ", 0), 0u);
    EXPECT_EQ(line.find('@'), std::string::npos);
    EXPECT_EQ(line.find("(1)"), std::string::npos);
    EXPECT_EQ(line.find("RECOVERY/"), std::string::npos);
    text += line + "\n";
  }
  for (const auto& f : engine::FindingCatalogue())
    EXPECT_NE(
        text.find("  " + std::string(f.code) + " (" + engine::SeverityName(f.severity) + ")\n"),
        std::string::npos)
        << f.code;
  EXPECT_NE(text.find("pxrepair restore --list DATA\\ORDERS.DB"), std::string::npos);
  EXPECT_NE(text.find("PXREPAIR - RepairPx"), std::string::npos);
  EXPECT_NE(text.find("REPAIRPX - RepairPx"), std::string::npos);
}
#endif

}  // namespace

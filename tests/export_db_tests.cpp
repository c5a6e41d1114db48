// pxrepair export --format sqlite and --format sql, read back through SQLite's own library and a
// PostgreSQL server of the test's own: every corpus table, value for value as export writes it.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "engine/base/ascii.h"
#include "engine/format/writer.h"
#include "engine/table.h"
#include "engine/update.h"
#include "support/cli_run.h"
#include "support/damage.h"
#include "support/testsupport.h"
#include "test_tables.h"

namespace fs = std::filesystem;
using pxtest::Pxrepair;
using pxtest::Quote;
using pxtest::Result;

namespace {

// Gathers six bits per character in v and emits a byte as soon as eight are waiting. For "TWE="
// the values are 19, 22 and 4: after W twelve bits give 0x4D and leave four, after E ten bits give
// 0x61 and leave two, so the result is "Ma". The padding is skipped and the leftover bits are
// dropped.
std::string Base64Decode(const std::string& in) {
  static const std::string k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t v = 0;
  int bits = 0;
  for (char c : in) {
    const size_t at = k.find(c);
    if (at == std::string::npos) continue;  // '=' and anything else
    // v is never cleared: old bits drift out at the top, which is well defined for an unsigned
    // type, and the mask below picks only the eight bits wanted.
    v = (v << 6) | static_cast<uint32_t>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xFF);
    }
  }
  return out;
}

// Lower-case digits, two to a byte, because PostgreSQL prints bytea that way and the two texts are
// compared as they stand. The loop variable is unsigned so that a byte of 0x80 or more does not
// become a negative index.
std::string HexOf(const std::string& bytes) {
  static const char* k = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += k[c >> 4];
    out += k[c & 15];
  }
  return out;
}

// Whether the text is UTF-8 (sequences of one to four bytes, no stray continuation byte).
bool ValidUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// "HH:MM:SS[.fff...]" as milliseconds.
long long Ms(const std::string& t) {
  int h = 0, m = 0;
  double s = 0;
  // Text without all three parts gives -1, which no valid time of day yields.
  if (std::sscanf(t.c_str(), "%d:%d:%lf", &h, &m, &s) != 3) return -1;
  // Comparing whole milliseconds makes "10:00:00" and "10:00:00.000" equal. "01:02:03.5" becomes
  // (3600 + 120) * 1000 + 3500 = 3723500.
  return (h * 3600LL + m * 60LL) * 1000 + std::llround(s * 1000);
}

// A decimal without the zeros and signs that say nothing.
std::string Decimal(std::string s) {
  // The sign is noted before it is cut off, so the zeros behind it can be trimmed: "-007.50" loses
  // its sign, then the last zero, then the two leading ones, and comes back as "-7.5".
  bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.erase(0, 1);
  // Trailing zeros go only when there is a point; without this test "100" would shrink to "1".
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  while (s.size() > 1 && s[0] == '0' && s[1] != '.') s.erase(0, 1);
  // Zero is settled before the sign is put back, so "-0.00" and "0" both give "0".
  if (s.empty() || s == "0") return "0";
  return (negative ? "-" : "") + s;
}

// One value as a canonical text, from the JSON export of its field.
std::string FromJson(const nlohmann::json& v, engine::FieldType type) {
  using F = engine::FieldType;
  if (v.is_null()) return "null";
  switch (type) {
    case F::Short:
    case F::Long:
    case F::AutoInc: return std::to_string(v.get<long long>());
    case F::Number:
    case F::Money: {
      char b[64];
      std::snprintf(b, sizeof b, "%.17g", v.get<double>());
      return b;
    }
    case F::Logical: return v.get<bool>() ? "1" : "0";
    case F::Time: return std::to_string(Ms(v.get<std::string>()));
    case F::Timestamp: {
      const std::string s = v.get<std::string>();
      return s.substr(0, 10) + " " + std::to_string(Ms(s.substr(11)));
    }
    case F::Bcd: return Decimal(v.get<std::string>());
    case F::Blob:
    case F::Ole:
    case F::Graphic:
    case F::RawBytes: return HexOf(Base64Decode(v.get<std::string>()));
    default: return v.get<std::string>();
  }
}

// The same from a database's text of it (PostgreSQL's output, or SQLite's value as text).
std::string FromDatabase(const std::string* p, engine::FieldType type) {
  using F = engine::FieldType;
  if (!p) return "null";
  switch (type) {
    case F::Number:
    case F::Money: {
      char b[64];
      std::snprintf(b, sizeof b, "%.17g", std::strtod(p->c_str(), nullptr));
      return b;
    }
    case F::Logical: return *p == "t" || *p == "1" ? "1" : "0";
    case F::Time: return std::to_string(Ms(*p));
    case F::Timestamp: return p->substr(0, 10) + " " + std::to_string(Ms(p->substr(11)));
    case F::Bcd: return Decimal(*p);
    case F::Blob:
    case F::Ole:
    case F::Graphic:
    case F::RawBytes:
      return p->rfind("\\x", 0) == 0 ? p->substr(2) : *p;  // PostgreSQL's bytea: \x and hex digits
    default: return *p;
  }
}

struct Expected {
  std::vector<engine::FieldType> types;
  std::vector<std::string> rows;  // canonical, sorted
  uint16_t keyFields = 0;
  size_t secondaries = 0;
  // The autoincrement field (its column), and the value the next record is to get.
  int autoIncrement = -1;
  std::string autoIncrementName;
  long long nextValue = 0;
};

// What the table holds, as export --format jsonl writes it.
Expected FromExport(const std::string& table) {
  Expected e;
  std::unique_ptr<engine::Table> t;
  EXPECT_TRUE(engine::Table::Open(table, {}, t).ok()) << table;
  if (!t) return e;
  for (const auto& f : t->fields()) e.types.push_back(f.type);
  e.keyFields = t->keyFieldCount();
  e.secondaries = t->family().secondaries.size();
  for (size_t i = 0; i < t->fields().size(); ++i)
    if (t->fields()[i].type == engine::FieldType::AutoInc) {
      e.autoIncrement = static_cast<int>(i);
      e.autoIncrementName = t->FieldNameUtf8(i);
    }
  if (e.autoIncrement >= 0) {
    e.nextValue = t->header().autoInc;
    t->EachRecord([&](const engine::RecordPos& r, uint64_t) {
      e.nextValue = std::max<long long>(e.nextValue, t->value(r, e.autoIncrement).i);
      return true;
    });
    ++e.nextValue;
  }
  const Result r = Pxrepair("export --format jsonl " + Quote(table));
  EXPECT_EQ(r.code, 0) << r.err;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    const auto j = nlohmann::ordered_json::parse(line);
    std::string row;
    size_t i = 0;
    for (const auto& [name, v] : j.items()) row += FromJson(v, e.types[i++]) + "\x1f";
    e.rows.push_back(row);
  }
  std::sort(e.rows.begin(), e.rows.end());
  return e;
}

std::vector<std::string> Tables(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string ext = e.path().extension().string();
    ext = engine::AsciiUpper(std::move(ext));
    if (e.is_regular_file() && ext == ".DB") out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> CorpusFolders() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(pxtest::CorpusDir()))
    if (e.is_directory() && !Tables(e.path().string()).empty()) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string Stem(const std::string& path) { return fs::path(path).stem().string(); }

TEST(SqliteExport, EveryCorpusTableValueForValueWithItsKeyAndIndexes) {
  PX_REQUIRE_CORPUS();
  pxtest::TempDir dir;
  const std::string db = dir / "corpus.sqlite";
  std::string all;
  for (const auto& f : CorpusFolders()) all += " " + Quote(f);
  const Result r = Pxrepair("export --format sqlite --output " + Quote(db) + all);
  ASSERT_EQ(r.code, 0) << r.err;
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  auto query = [&](const std::string& sql, const std::function<void(sqlite3_stmt*)>& row) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(h);
    while (sqlite3_step(st) == SQLITE_ROW) row(st);
    sqlite3_finalize(st);
  };
  size_t tables = 0, expectedTables = 0;
  query("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'",
        [&](sqlite3_stmt* st) { tables = sqlite3_column_int(st, 0); });
  for (const auto& folder : CorpusFolders())
    for (const auto& table : Tables(folder)) {
      SCOPED_TRACE(table);
      ++expectedTables;
      const Expected e = FromExport(table);
      const std::string name = "\"" + Stem(table) + "\"";
      std::vector<std::string> rows;
      query("SELECT * FROM " + name, [&](sqlite3_stmt* st) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
          const int type = sqlite3_column_type(st, i);
          std::string text;
          if (type == SQLITE_BLOB) {
            const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
            text = HexOf(std::string(p, p + sqlite3_column_bytes(st, i)));
          } else if (type == SQLITE_FLOAT) {
            char b[64];
            std::snprintf(b, sizeof b, "%.17g", sqlite3_column_double(st, i));
            text = b;
          } else if (type != SQLITE_NULL) {
            text.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                        sqlite3_column_bytes(st, i));
          }
          row += FromDatabase(type == SQLITE_NULL ? nullptr : &text, e.types[i]) + "\x1f";
        }
        rows.push_back(row);
      });
      std::sort(rows.begin(), rows.end());
      EXPECT_EQ(rows, e.rows);
      // The key as the primary key (a unique index where a key field is blank somewhere: a primary
      // key holds no blank), the secondary indexes as indexes.
      int keyColumns = 0;
      query("PRAGMA table_info(" + name + ")",
            [&](sqlite3_stmt* st) { keyColumns += sqlite3_column_int(st, 5) > 0; });
      size_t indexes = 0, keyIndexes = 0;
      query(
          "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL AND tbl_name = "
          "'" +
              Stem(table) + "'",
          [&](sqlite3_stmt* st) {
            ++indexes;
            keyIndexes += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) ==
                          Stem(table) + ".key";
          });
      // An autoincrement field is the row id (the primary key), and a key of other fields a
      // unique index beside it.
      if (e.autoIncrement >= 0) {
        EXPECT_EQ(keyColumns, 1);
        const bool keyIsIt = e.keyFields == 1 && e.autoIncrement == 0;
        EXPECT_EQ(keyIndexes, e.keyFields == 0 || keyIsIt ? 0u : 1u);
      } else {
        EXPECT_EQ(keyColumns + static_cast<int>(keyIndexes) * e.keyFields, e.keyFields);
      }
      EXPECT_EQ(indexes - keyIndexes, e.secondaries);
    }
  EXPECT_EQ(tables, expectedTables);  // one database with every table
  sqlite3_close(h);
}

// Every table with an autoincrement field gives the next record of the new application the value
// the table would have given it (past the header's last value given, where records were deleted
// at the top), in SQLite and in PostgreSQL; graphic blobs are pictures, not the engine's prefix
// before one.
TEST(SqliteExport, AutoincrementsGiveTheNextValueAndPicturesArePictures) {
  PX_REQUIRE_CORPUS();
  pxtest::TempDir dir;
  const std::string db = dir / "corpus.sqlite";
  std::string all;
  for (const auto& f : CorpusFolders()) all += " " + Quote(f);
  ASSERT_EQ(Pxrepair("export --format sqlite --output " + Quote(db) + all).code, 0);
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  size_t withAutoIncrement = 0, pictures = 0;
  for (const auto& folder : CorpusFolders())
    for (const auto& table : Tables(folder)) {
      SCOPED_TRACE(table);
      const Expected e = FromExport(table);
      const std::string name = "\"" + Stem(table) + "\"";
      if (e.autoIncrement >= 0) {
        ++withAutoIncrement;
        ASSERT_EQ(sqlite3_exec(h, ("INSERT INTO " + name + " DEFAULT VALUES").c_str(), nullptr,
                               nullptr, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(h);
        EXPECT_EQ(sqlite3_last_insert_rowid(h), e.nextValue);
      }
      for (size_t i = 0; i < e.types.size(); ++i) {
        if (e.types[i] != engine::FieldType::Graphic) continue;
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(h, ("SELECT * FROM " + name).c_str(), -1, &st, nullptr),
                  SQLITE_OK);
        while (sqlite3_step(st) == SQLITE_ROW) {
          if (sqlite3_column_type(st, static_cast<int>(i)) != SQLITE_BLOB) continue;
          const auto* p =
              static_cast<const unsigned char*>(sqlite3_column_blob(st, static_cast<int>(i)));
          const bool bmp = p[0] == 'B' && p[1] == 'M';
          const bool jpeg = p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF;
          EXPECT_TRUE(bmp || jpeg) << HexOf(std::string(p, p + 8));
          ++pictures;
        }
        sqlite3_finalize(st);
      }
    }
  EXPECT_GT(withAutoIncrement, 0u);
  EXPECT_GT(pictures, 0u);
  sqlite3_close(h);
}

// A table with a zeroed block exports what is left of it, says so and exits 1; the folder's other
// tables are whole. A database is never left half-written where it was to go.
TEST(SqliteExport, PartialTablesAndTargetsThatFail) {
  PX_REQUIRE_CORPUS();
  pxtest::TempDir dir;
  pxtest::CopyFromCorpus("ksmproj/pay.DB", dir.path());
  pxtest::CopyFromCorpus("goldnet/Coins.DB", dir.path());
  ASSERT_TRUE(damage::ZeroBlock(dir / "pay.DB", 3));
  const std::string db = dir / "out/data.sqlite";
  fs::create_directory(dir / "out");
  const Result partial =
      Pxrepair("export --format sqlite --output " + Quote(db) + " " + Quote(dir.path()));
  EXPECT_EQ(partial.code, 1) << partial.err;
  EXPECT_NE(partial.err.find("pay.DB: exported "), std::string::npos) << partial.err;
  EXPECT_NE(partial.err.find("2 tables into"), std::string::npos) << partial.err;
  ASSERT_TRUE(fs::exists(db));
  const auto before = pxtest::ReadFile(db);
  // A write that fails: the file size limit of the shell that runs it, past which every write
  // fails (as on a full disk).
  const std::string full = "ulimit -f 1; trap '' XFSZ;";
  struct Case {
    std::string args;
    int code;
    const char* err;
    std::string env = "";
  } cases[] = {
      {"--format sqlite --output " + Quote(db), 2, "exists already; --force replaces it"},
      {"--format sqlite --output /dev/full", 2, "not written there: it is no regular file"},
      {"--format sqlite", 64, "name it with --output"},
      {"--format sql --output /dev/full", 2, "not written there: it is no regular file"},
      {"--format sqlite --output " + Quote(dir / "missing/x.sqlite"), 2, ""},
      {"--format sqlite --force --output " + Quote(db), 2, "nothing was written there", full},
      {"--format sql --output " + Quote(dir / "out/data.sql"), 2, "nothing was written there",
       full},
      {"--format sql --output /dev/stdout", 2, "not written there: it is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = Pxrepair("export " + c.args + " " + Quote(dir / "Coins.DB"), c.env);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(pxtest::ReadFile(db), before);
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir / "out"))
    left.push_back(e.path().filename().string());
  // No temporary file stays; the report of the export that was written stands beside it.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"data.sqlite", "data.sqlite.report.txt"}));
  // --force replaces it, with the one table now named.
  EXPECT_EQ(Pxrepair("export --format sqlite --force --output " + Quote(db) + " " +
                     Quote(dir / "Coins.DB"))
                .code,
            0);
  EXPECT_NE(pxtest::ReadFile(db), before);
  // A database named as users name theirs, *.db, in the folder it exports: the second export with
  // --force replaces it (it is no table, so neither a name of a family nor a table to export),
  // and without --force it is refused.
  const std::string clinic = dir / "clinic.db";
  for (const char* force : {"", "", "--force "}) {
    SCOPED_TRACE(force);
    const bool written = !fs::exists(clinic) || *force;
    const Result r =
        Pxrepair(std::string("export --format sqlite ") + force + "-o " + Quote(clinic) + " " +
                 Quote(dir / "Coins.DB") + " " + Quote(dir.path()));
    EXPECT_EQ(r.code, written ? 1 : 2) << r.err;  // pay.DB is partial
    EXPECT_NE(r.err.find(written ? "3 tables into" : "exists already; --force replaces it"),
              std::string::npos)
        << r.err;
  }
  // A Paradox table of that name is never replaced.
  const Result refused = Pxrepair("export --format sqlite --force -o " + Quote(dir / "Coins.DB") +
                                  " " + Quote(dir / "pay.DB"));
  EXPECT_EQ(refused.code, 2) << refused.err;
}

// A database takes each key once: of records whose keys repeat, the first on the chain goes in and
// each other is said and left out, whether the chain stands in key order (read once, a block at a
// time) or not (its records sorted by key).
TEST(SqlExport, ARecordWhoseKeyRepeatsIsSaidAndLeftOut) {
  for (const bool inOrder : {true, false}) {
    SCOPED_TRACE(inOrder);
    pxtest::TempDir dir;
    engine::TableDesign design;
    design.fields = {pxtest::Field("Id", engine::FieldType::Long, 4),
                     pxtest::Field("Name", engine::FieldType::Alpha, 30)};
    design.keyFields = 1;
    ASSERT_TRUE(engine::CompleteFields(design.fields).ok());
    std::vector<engine::WriteRecord> recs(300);
    for (int i = 0; i < 300; ++i) {
      recs[i].bytes.assign(34, 0);
      ASSERT_TRUE(
          engine::EncodeField(design.fields[0], engine::Value::Int(i), recs[i].bytes.data()).ok());
      ASSERT_TRUE(engine::EncodeField(design.fields[1],
                                      engine::Value::Text("n" + std::to_string(i)),
                                      recs[i].bytes.data() + 4)
                      .ok());
    }
    const std::string table = dir / "K.DB";
    ASSERT_TRUE(engine::CreateTable(table, design, recs).ok());
    ASSERT_TRUE(damage::DuplicateKey(table));  // the second record takes the first's key
    if (!inOrder) {
      ASSERT_TRUE(damage::SwapFirstTwoBlocks(table));
    }
    const Result r = Pxrepair("export --format sql " + Quote(table));
    EXPECT_EQ(r.code, 1) << r.err;
    std::smatch m;
    const std::regex said("record (\\d+) repeats the key of record (\\d+); it is left out");
    ASSERT_TRUE(std::regex_search(r.err, m, said)) << r.err;
    EXPECT_EQ(std::stoi(m[1]), std::stoi(m[2]) + 1);
    if (inOrder) {
      EXPECT_EQ(m[1], "2");
    }
    EXPECT_FALSE(std::regex_search(m.suffix().str(), said)) << r.err;  // once
    // The rows: 299, the key 0 once and with the first record's name, the key 1 (the repeated
    // record's own) not at all.
    std::istringstream lines(r.out.substr(r.out.find(" FROM stdin;\n") + 13));
    std::map<std::string, std::vector<std::string>> names;
    int rows = 0;
    for (std::string line; std::getline(lines, line) && line != "\\.";) {
      ++rows;
      const size_t tab = line.find('\t');
      names[line.substr(0, tab)].push_back(line.substr(tab + 1));
    }
    EXPECT_EQ(rows, 299);
    EXPECT_EQ(names["0"], std::vector<std::string>{"n0"});
    EXPECT_EQ(names.count("1"), 0u);
  }
}

// A PostgreSQL server of the test's own: a cluster in a temporary folder, listening on a Unix
// socket only, run as an unprivileged user when the test runs as root.
class Postgres {
 public:
  Postgres() {
    for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec_))
      if (fs::exists(e.path() / "bin/initdb")) bin_ = (e.path() / "bin/").string();
    if (bin_.empty()) {
      why_ = "no PostgreSQL server is installed (/usr/lib/postgresql/*/bin/initdb)";
      return;
    }
    if (geteuid() == 0) {
      as_ = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";
      if (chown(dir_.path().c_str(), 65534, 65534) != 0) {
        why_ = "the cluster's folder cannot be given to nobody";
        return;
      }
    }
    if (Run(bin_ + "initdb -D " + Quote(dir_ / "data") +
            " -A trust -U px --no-sync -E UTF8 --locale=C.UTF-8") != 0) {
      why_ = "initdb failed";
      return;
    }
    if (Run(bin_ + "pg_ctl -D " + Quote(dir_ / "data") + " -o \"-c listen_addresses='' -k " +
            dir_.path() + " -c fsync=off\" -l " + Quote(dir_ / "log") + " -w start") != 0) {
      why_ = "the server did not start (see its log)";
      return;
    }
    started_ = true;
  }
  ~Postgres() {
    if (started_) (void)Run(bin_ + "pg_ctl -D " + Quote(dir_ / "data") + " -m immediate stop");
  }
  const std::string& why() const { return why_; }
  bool started() const { return started_; }
  // psql with the script or command, its output in `out`, in `database`.
  int Psql(const std::string& args, std::string* out = nullptr,
           const std::string& database = "postgres") {
    const std::string file = dir_ / "psql.out";
    const int rc = Run(bin_ + "psql -h " + dir_.path() + " -U px -d " + database +
                           " -v ON_ERROR_STOP=1 -X -q -At " + args,
                       file);
    if (out) {
      const auto bytes = pxtest::ReadFile(file);
      out->assign(bytes.begin(), bytes.end());
    }
    return rc;
  }
  std::string folder() const { return dir_.path(); }

 private:
  int Run(const std::string& cmd, const std::string& out = "/dev/null") {
    // The calling shell opens the output file before setpriv changes the user, so the file is
    // created with the test's own rights. Error output goes there too, which is how Psql can show
    // why a command failed.
    return std::system((as_ + cmd + " >" + Quote(out) + " 2>&1 </dev/null").c_str()) == 0 ? 0 : 1;
  }
  std::error_code ec_;
  pxtest::TempDir dir_;
  std::string bin_, as_, why_;
  bool started_ = false;
};

TEST(PostgresExport, EveryCorpusTableLoadsIntoARealServerValueForValue) {
  PX_REQUIRE_CORPUS();
  Postgres pg;
  if (!pg.started()) {
    if (std::getenv("PX_REQUIRE_POSTGRES")) FAIL() << "PostgreSQL is required here: " << pg.why();
    GTEST_SKIP() << "no PostgreSQL server to load the script into: " << pg.why();
  }
  const std::string script = pg.folder() + "/corpus.sql";
  std::string all;
  for (const auto& f : CorpusFolders()) all += " " + Quote(f);
  const Result r = Pxrepair("export --format sql --output " + Quote(script) + all);
  ASSERT_EQ(r.code, 0) << r.err;
  chmod(script.c_str(), 0644);
  std::string out;
  ASSERT_EQ(pg.Psql("-f " + Quote(script), &out), 0) << out;
  for (const auto& folder : CorpusFolders())
    for (const auto& table : Tables(folder)) {
      SCOPED_TRACE(table);
      const Expected e = FromExport(table);
      // Every row in COPY's text format: tab between columns, \N for no value, backslash escapes.
      std::string copy;
      ASSERT_EQ(pg.Psql("-c 'COPY (SELECT * FROM \"" + Stem(table) + "\") TO STDOUT'", &copy), 0)
          << copy;
      std::vector<std::string> got;
      std::istringstream lines(copy);
      for (std::string line; std::getline(lines, line);) {
        std::string row, cell;
        size_t field = 0;
        bool null = false;
        auto endCell = [&] {
          row += FromDatabase(null ? nullptr : &cell, e.types[field++]) + "\x1f";
          cell.clear();
          null = false;
        };
        for (size_t i = 0; i < line.size(); ++i) {
          const char c = line[i];
          if (c == '\t') {
            endCell();
          } else if (c == '\\' && i + 1 < line.size()) {
            const char n = line[++i];
            if (n == 'N')
              null = true;
            else
              cell += n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n;
          } else {
            cell += c;
          }
        }
        endCell();
        got.push_back(row);
      }
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, e.rows);
      // The next record of the new application gets the next value.
      if (e.autoIncrement >= 0) {
        std::string next;
        ASSERT_EQ(pg.Psql("-c 'INSERT INTO \"" + Stem(table) + "\" DEFAULT VALUES RETURNING \"" +
                              e.autoIncrementName + "\"'",
                          &next),
                  0)
            << next;
        EXPECT_EQ(std::stoll(next), e.nextValue);
      }
    }
}

// Names PostgreSQL would cut to 63 bytes, which would then be the same (tables, columns and
// indexes of 70 bytes that differ only at their ends), and a table file name that is no UTF-8 (a
// name in the table's code page, as a Windows program of another code page left it): the script
// loads under ON_ERROR_STOP, each name as one of its own.
TEST(PostgresExport, LongAndForeignNamesLoadEachAsItsOwn) {
  Postgres pg;
  if (!pg.started()) {
    if (std::getenv("PX_REQUIRE_POSTGRES")) FAIL() << "PostgreSQL is required here: " << pg.why();
    GTEST_SKIP() << "no PostgreSQL server to load the script into: " << pg.why();
  }
  pxtest::TempDir dir;
  // 23 characters of three bytes (code page 936) and one that differs: 70 bytes of UTF-8.
  const std::string han = "\xBA\xBA";  // 汉
  std::string longName;
  for (int i = 0; i < 23; ++i) longName += han;
  engine::TableDesign design;
  design.codePage = 936;
  design.fields = {pxtest::Field("Id", engine::FieldType::AutoInc, 4),
                   pxtest::Field((longName + "A").c_str(), engine::FieldType::Alpha, 10),
                   pxtest::Field((longName + "B").c_str(), engine::FieldType::Alpha, 10)};
  design.keyFields = 1;
  engine::SecondaryDesign ix;
  ix.fields = {1};
  ix.indexName = longName + "A";
  design.secondaries = {ix};
  ix.fields = {2};
  ix.indexName = longName + "B";
  design.secondaries.push_back(ix);
  ASSERT_TRUE(engine::CompleteFields(design.fields).ok());
  std::vector<engine::WriteRecord> recs(3);
  for (int i = 0; i < 3; ++i) {
    recs[i].bytes.assign(24, 0);
    ASSERT_TRUE(
        engine::EncodeField(design.fields[0], engine::Value::Int(i + 1), recs[i].bytes.data())
            .ok());
    ASSERT_TRUE(engine::EncodeField(design.fields[1], engine::Value::Text("a" + std::to_string(i)),
                                    recs[i].bytes.data() + 4)
                    .ok());
  }
  // Two tables whose names are 70 bytes alike but for the last, and one named in code page 1252.
  const std::string longFile = longName + han + han;
  for (const std::string& file : {longFile + "1.DB", longFile + "2.DB"})
    ASSERT_TRUE(engine::CreateTable(dir / file, design, recs).ok()) << file;
  design.codePage = 1252;
  ASSERT_TRUE(engine::CreateTable(dir / "\xC4gua.DB", design, recs).ok());
  const std::string script = pg.folder() + "/names.sql";
  const Result r =
      Pxrepair("export --format sql --output " + Quote(script) + " " + Quote(dir.path()));
  ASSERT_EQ(r.code, 0) << r.err;
  chmod(script.c_str(), 0644);
  std::string out;
  ASSERT_EQ(pg.Psql("-f " + Quote(script), &out), 0) << out;
  std::string names;
  ASSERT_EQ(pg.Psql("-c \"SELECT relname FROM pg_class WHERE relnamespace = 'public'::regnamespace "
                    "AND relkind IN ('r', 'i') ORDER BY relname\"",
                    &names),
            0);
  std::vector<std::string> relations;
  std::istringstream lines(names);
  for (std::string line; std::getline(lines, line);) relations.push_back(line);
  // Three tables, each with its primary key's index and two indexes, each name whole or cut to
  // 63 bytes between two characters, none twice.
  EXPECT_EQ(relations.size(), 12u) << names;
  for (const auto& n : relations) {
    EXPECT_LE(n.size(), 63u) << n;
    EXPECT_TRUE(ValidUtf8(n)) << n;
  }
  EXPECT_EQ(std::count(relations.begin(), relations.end(), "\xC3\x84gua"), 1) << names;  // Ägua
  std::string columns;
  ASSERT_EQ(pg.Psql("-c \"SELECT count(DISTINCT attname) FROM pg_attribute WHERE attrelid = "
                    "'\\\"\xC3\x84gua\\\"'::regclass AND attnum > 0\"",
                    &columns),
            0)
      << columns;
  EXPECT_EQ(columns, "3\n");
}

}  // namespace

namespace {

// The rental shop's folder of the samples (three tables with two rules between them), as it is or
// with the client 2 renumbered 2002, so that five rentals have no master.
std::string RentalFolder(const std::string& dir, bool clientMissing) {
  pxtest::CopySampleFolder("locadora_cd", dir);
  if (clientMissing) {
    std::unique_ptr<engine::Table> clientes;
    EXPECT_TRUE(engine::Table::Open(dir + "/Clientes.db", {}, clientes).ok());
    engine::Bytes moved(clientes->records()[1].bytes,
                        clientes->records()[1].bytes + clientes->header().recordSize);
    EXPECT_EQ(engine::DecodeField(clientes->fields()[0], moved.data()).d, 2.0);
    engine::EncodeSortableDouble(moved.data(), 2002);
    EXPECT_TRUE(engine::PostRecord(*clientes, 1, moved).ok());
  }
  return dir;
}

// The corpus's Sensors with two of its rules broken: its first record's ID blank (a required
// field), its second's PollingPriority 300 (from 0 to 255). The two records' keys.
std::pair<std::string, std::string> BreakSensors(const std::string& table) {
  return {pxtest::PokeField(table, 0, "ID", std::string(2, '\0')),
          pxtest::PokeField(table, 1, "PollingPriority", std::string("\x81\x2c", 2))};
}

std::string ReadText(const std::string& path) {
  const auto b = pxtest::ReadFile(path);
  return std::string(b.begin(), b.end());
}

std::vector<std::string> Rows(sqlite3* h, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr), SQLITE_OK)
      << sql << ": " << sqlite3_errmsg(h);
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const auto* t = sqlite3_column_text(st, i);
      row += (i ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    out.push_back(row);
  }
  sqlite3_finalize(st);
  return out;
}

// The rules of the real tables carried into SQLite: the rental shop's two foreign keys (one
// rental of the samples has no disc, and is named), a master made missing on purpose, and each
// kind of check the real files hold (required, a range, defaults), broken in a copy: the
// constraints are made, nothing is refused, the report names the rows.
TEST(SqliteExport, TheRulesAsConstraintsAndTheRowsThatBreakThem) {
  PX_REQUIRE_CORPUS();
  PX_REQUIRE_SAMPLES();
  for (const bool missing : {false, true}) {
    SCOPED_TRACE(missing);
    pxtest::TempDir dir;
    const std::string folder = RentalFolder(dir / "rental", missing);
    const auto [sensorKey, pollingKey] =
        BreakSensors(pxtest::CopyFromCorpus("ra2/Sensors.DB", dir.path()));
    const std::string db = dir / "rules.sqlite";
    const Result r = Pxrepair("export --format sqlite --output " + Quote(db) + " " + Quote(folder) +
                              " " + Quote(dir / "Sensors.DB"));
    ASSERT_EQ(r.code, 0) << r.err;  // the data is whole; the rules it breaks are reported
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    EXPECT_EQ(Rows(h,
                   "SELECT \"table\", \"from\", \"to\", on_update FROM "
                   "pragma_foreign_key_list('Movimentos') ORDER BY \"table\""),
              (std::vector<std::string>{"CD|IDDiscos|CodDisco|CASCADE",
                                        "Clientes|IDCliente|CodCliente|CASCADE"}));
    // What breaks them: the rental of disc 230, and with client 2 gone his five rentals.
    std::vector<std::string> orphans =
        Rows(h,
             "SELECT c.parent, m.IDCliente, m.IDDiscos FROM pragma_foreign_key_check c "
             "JOIN Movimentos m ON m.rowid = c.rowid ORDER BY 1, 2, 3");
    std::vector<std::string> want = {"CD|3.0|230.0"};
    if (missing) want.insert(want.end(), 5, "Clientes|2.0|");
    for (size_t i = 1; i < orphans.size() && missing; ++i)
      orphans[i] = orphans[i].substr(0, orphans[i].rfind('|') + 1);
    EXPECT_EQ(orphans, want);
    // ID, which one record leaves blank, is required by a check.
    EXPECT_EQ(
        Rows(h, "SELECT name FROM pragma_table_info('Sensors') WHERE \"notnull\" ORDER BY cid"),
        (std::vector<std::string>{"Priority", "GID", "Attached"}));
    EXPECT_EQ(Rows(h,
                   "SELECT dflt_value FROM pragma_table_info('Sensors') WHERE name IN "
                   "('PollingPriority', 'Attached', 'SndMinFile') ORDER BY cid"),
              (std::vector<std::string>{"3", "1", "'1'"}));
    EXPECT_EQ(Rows(h, "SELECT count(*) FROM Sensors WHERE ID IS NULL OR PollingPriority > 255"),
              std::vector<std::string>{"2"});  // kept, as they are, and found
    const auto sql = Rows(h, "SELECT sql FROM sqlite_master WHERE name = 'Sensors'");
    ASSERT_EQ(sql.size(), 1u);
    for (const char* part :
         {"\"PollingPriority\" INTEGER CONSTRAINT \"range.PollingPriority\" CHECK "
          "(\"PollingPriority\" >= 0 AND \"PollingPriority\" <= 255) DEFAULT 3,",
          "\"ID\" INTEGER CONSTRAINT \"required.ID\" CHECK (\"ID\" IS NOT NULL),"})
      EXPECT_NE(sql[0].find(part), std::string::npos) << sql[0];
    sqlite3_close(h);
    const std::string report = ReadText(db + ".report.txt");
    EXPECT_NE(report.find("carried, though 1 row breaks it: FOREIGN KEY i_cd (IDDiscos) "
                          "REFERENCES CD (CodDisco) ON UPDATE CASCADE (made; the rows stay)\n"
                          "      IDCliente 3, IDDiscos 230, Data 1998-05-29\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find(missing ? "carried, though 5 rows break it: FOREIGN KEY i_cliente"
                                  : "carried: FOREIGN KEY i_cliente (IDCliente) REFERENCES "
                                    "Clientes (CodCliente) ON UPDATE CASCADE\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("carried, though 1 row breaks it: NOT NULL on ID (ID is required) "
                          "(made as CHECK (... IS NOT NULL); the rows stay)\n      " +
                          sensorKey + "\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("PollingPriority from 0 to 255) (made; the rows stay)\n      " +
                          pollingKey + "\n"),
              std::string::npos)
        << report;
  }
}

// The same in a PostgreSQL server: the rental shop's rule to its clients is valid, the one to its
// discs (which one rental breaks) NOT VALID, and so is the one to the clients once a client is made
// missing; a required field that holds no value is a CHECK that is NOT VALID.
TEST(PostgresExport, TheRulesAsConstraintsValidOrNot) {
  PX_REQUIRE_CORPUS();
  PX_REQUIRE_SAMPLES();
  Postgres pg;
  if (!pg.started()) {
    if (std::getenv("PX_REQUIRE_POSTGRES")) FAIL() << "PostgreSQL is required here: " << pg.why();
    GTEST_SKIP() << "no PostgreSQL server to load the script into: " << pg.why();
  }
  for (const bool missing : {false, true}) {
    SCOPED_TRACE(missing);
    const std::string base = pg.folder() + (missing ? "/missing" : "/asis");
    fs::create_directories(base);
    const std::string folder = RentalFolder(base + "/rental", missing);
    BreakSensors(pxtest::CopyFromCorpus("ra2/Sensors.DB", base));
    const std::string script = base + "/rules.sql";
    const Result r = Pxrepair("export --format sql --output " + Quote(script) + " " +
                              Quote(folder) + " " + Quote(base + "/Sensors.DB"));
    ASSERT_EQ(r.code, 0) << r.err;
    chmod(script.c_str(), 0644);
    chmod(base.c_str(), 0755);
    const std::string database = missing ? "missing" : "asis";
    std::string out;
    ASSERT_EQ(pg.Psql("-c 'CREATE DATABASE " + database + "'", &out), 0) << out;
    ASSERT_EQ(pg.Psql("-f " + Quote(script), &out, database), 0) << out;
    ASSERT_EQ(
        pg.Psql("-c \"SELECT conrelid::regclass || ' ' || conname || ' ' || contype::text "
                "|| ' ' || convalidated FROM pg_constraint WHERE conrelid <> 0 AND contype IN "
                "('c', 'f') ORDER BY 1\"",
                &out, database),
        0)
        << out;
    EXPECT_EQ(out, std::string("\"Movimentos\" i_cd f false\n") + "\"Movimentos\" i_cliente f " +
                       (missing ? "false" : "true") + "\n" +
                       "\"Sensors\" range.PollingPriority c false\n"
                       "\"Sensors\" required.ID c false\n");
    ASSERT_EQ(pg.Psql("-c \"SELECT column_name || ' ' || is_nullable || ' ' || "
                      "coalesce(column_default, '-') FROM information_schema.columns WHERE "
                      "table_name = 'Sensors' AND column_name IN ('Priority', 'ID', "
                      "'PollingPriority', 'Attached') ORDER BY ordinal_position\"",
                      &out, database),
              0)
        << out;
    EXPECT_EQ(out, "Priority NO -\nPollingPriority YES 3\nID YES -\nAttached NO true\n");
  }
}

// The path of Debian's python3 where it has openpyxl (the reader the workbook is read back
// with), or "".
std::string PythonWithOpenpyxl() {
  for (const char* p : {"/usr/bin/python3", "python3"})
    if (std::system((std::string(p) + " -c 'import openpyxl' >/dev/null 2>&1").c_str()) == 0)
      return p;
  return "";
}

// A workbook of two corpus folders read back by another program: a sheet for each table, as many
// rows as records, each field's cells of the type its values are (dates as dates, numbers as
// numbers), the header frozen; blobs left out and named, or written as files with --blobs dir:.
TEST(XlsxExport, TwoCorpusFoldersReadBackByAnotherReader) {
  PX_REQUIRE_CORPUS();
  const std::string python = PythonWithOpenpyxl();
  if (python.empty()) {
    if (std::getenv("PX_REQUIRE_OPENPYXL")) FAIL() << "python3-openpyxl is required here";
    GTEST_SKIP() << "no python3 with openpyxl to read the workbook back";
  }
  pxtest::TempDir dir;
  const std::string book = dir / "corpus.xlsx";
  const std::string folders =
      Quote(pxtest::CorpusDir() + "/ckds") + " " + Quote(pxtest::CorpusDir() + "/dsc");
  const Result r = Pxrepair("export --format xlsx --output " + Quote(book) + " " + folders);
  EXPECT_EQ(r.code, 1) << r.err;  // the graphics are left out
  const std::string report = ReadText(book + ".report.txt");
  EXPECT_NE(report.find("18 blobs of Picture left out (--blobs dir:DIR writes them as files)"),
            std::string::npos)
      << report;
  // Each sheet: its name, its rows, the frozen cell, and for each column the types of its values.
  const std::string script = dir / "read.py";
  pxtest::Touch(script,
                "import json, sys, openpyxl\n"
                "wb = openpyxl.load_workbook(sys.argv[1], read_only=False)\n"
                "out = {}\n"
                "for ws in wb.worksheets:\n"
                "    cols = [sorted({type(c).__name__ for c in col[1:] if c is not None})\n"
                "            for col in zip(*ws.iter_rows(values_only=True))]\n"
                "    out[ws.title] = {'rows': ws.max_row - 1, 'frozen': ws.freeze_panes,\n"
                "                     'header': [c.value for c in ws[1]], 'types': cols}\n"
                "print(json.dumps(out))\n");
  const std::string json = dir / "read.json";
  ASSERT_EQ(
      std::system((python + " " + Quote(script) + " " + Quote(book) + " >" + Quote(json)).c_str()),
      0);
  const auto sheets = nlohmann::json::parse(ReadText(json));
  size_t tables = 0;
  for (const char* folder : {"ckds", "dsc"})
    for (const auto& table : Tables(pxtest::CorpusDir() + "/" + folder)) {
      SCOPED_TRACE(table);
      ++tables;
      std::unique_ptr<engine::Table> t;
      ASSERT_TRUE(engine::Table::Open(table, {}, t).ok());
      const auto& s = sheets[Stem(table)];
      ASSERT_TRUE(s.is_object()) << sheets.dump();
      if (t->recordCount() == 0) continue;  // a sheet of a header alone
      EXPECT_EQ(s["rows"], t->recordCount());
      EXPECT_EQ(s["frozen"], "A2");
      for (size_t i = 0; i < t->fields().size(); ++i) {
        using F = engine::FieldType;
        const F type = t->fields()[i].type;
        std::set<std::string> allowed;
        switch (type) {
          case F::Date:
          case F::Timestamp: allowed = {"datetime"}; break;
          case F::Time: allowed = {"time"}; break;
          case F::Logical: allowed = {"bool"}; break;
          case F::Short:
          case F::Long:
          case F::AutoInc:
          case F::Number:
          case F::Money:
          case F::Bcd: allowed = {"int", "float"}; break;
          default: allowed = {"str"};
        }
        for (const auto& got : s["types"][i])
          EXPECT_TRUE(allowed.count(got.get<std::string>()))
              << t->FieldNameUtf8(i) << ": " << got << " for " << engine::FieldTypeName(type);
      }
    }
  EXPECT_EQ(sheets.size(), tables);
  // With --blobs dir: every graphic is a file, its cell names it, and nothing is left out.
  const Result files =
      Pxrepair("export --format xlsx --blobs dir:" + Quote(dir / "blobs") + " --output " +
               Quote(dir / "jpeg.xlsx") + " " + Quote(pxtest::CorpusDir() + "/dsc/JpegDB1.DB"));
  EXPECT_EQ(files.code, 0) << files.err;
  size_t written = 0;
  for (const auto& e : fs::directory_iterator(dir / "blobs")) written += e.file_size() > 0;
  EXPECT_EQ(written, 18u);
  EXPECT_NE(ReadText(dir / "jpeg.xlsx.report.txt").find("18 blobs of Picture as files in "),
            std::string::npos);
  // A memo longer than a cell holds is cut at its limit, a date no spreadsheet holds is text, and
  // the report names both records.
  engine::TableDesign design;
  design.fields = {pxtest::Field("Id", engine::FieldType::Short, 2),
                   pxtest::Field("Day", engine::FieldType::Date, 4),
                   pxtest::Field("Notes", engine::FieldType::Memo, 25)};
  design.keyFields = 1;
  ASSERT_TRUE(engine::CompleteFields(design.fields).ok());
  std::vector<engine::WriteRecord> recs(2);
  for (int i = 0; i < 2; ++i) {
    recs[i].bytes.assign(2 + 4 + 25, 0);
    engine::EncodeSortableInt(recs[i].bytes.data(), 2, i + 1);
    engine::EncodeSortableInt(recs[i].bytes.data() + 2, 4, i ? 730000 : 600000);  // 1999, 1643
    recs[i].blobs.resize(3);
    recs[i].blobs[2].present = true;
    recs[i].blobs[2].bytes.assign(i ? 100 : 40000, 'm');
  }
  ASSERT_TRUE(engine::CreateTable(dir / "NOTES.DB", design, recs).ok());
  const Result cut = Pxrepair("export --format xlsx --output " + Quote(dir / "notes.xlsx") + " " +
                              Quote(dir / "NOTES.DB"));
  EXPECT_EQ(cut.code, 1) << cut.err;
  const std::string said = ReadText(dir / "notes.xlsx.report.txt");
  for (const char* part : {"1 memo of Notes longer than a cell holds (32767 bytes of text), cut "
                           "there: record 1 (Id 1)",
                           "1 value of Day as text, being no date a spreadsheet holds (from 1900 "
                           "to 9999): record 1 (Id 1)"})
    EXPECT_NE(said.find(part), std::string::npos) << said;
  const std::string lengths = dir / "lengths.txt";
  ASSERT_EQ(std::system((python +
                         " -c \"import openpyxl, sys; ws = openpyxl.load_workbook(sys.argv[1])"
                         ".active; print([len(r[2]) for r in ws.iter_rows(min_row=2, "
                         "values_only=True)], [type(r[1]).__name__ for r in "
                         "ws.iter_rows(min_row=2, values_only=True)])\" " +
                         Quote(dir / "notes.xlsx") + " >" + Quote(lengths))
                            .c_str()),
            0);
  EXPECT_EQ(ReadText(lengths), "[32767, 100] ['str', 'datetime']\n");
}

}  // namespace

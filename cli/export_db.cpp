// pxrepair export --format sqlite|sql: tables into one SQLite database, or into a script in
// PostgreSQL's dialect, each with its primary key and its secondary indexes.
#include "cli/export_db.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <set>

#include "cli/args.h"
#include "cli/commands.h"
#include "cli/export_report.h"
#include "cli/export_rules.h"
#include "cli/exporter.h"
#include "cli/json.h"
#include "cli/sql_names.h"
#include "engine/storage/lock.h"
#include "engine/storage/native.h"
#include "engine/storage/output.h"
#include "engine/table.h"
#include "rtl/path.h"

#ifdef PX_HAVE_SQLITE
#include <sqlite3.h>
#endif

namespace cli {
namespace {

// The text between two `quote`s, each quote in it doubled.
std::string Enclosed(const std::string& text, char quote) {
  std::string out(1, quote);
  for (char c : text) {
    if (c == quote) out += quote;
    out += c;
  }
  return out + quote;
}
// An SQL string literal, and a name quoted.
std::string Literal(const std::string& text) { return Enclosed(text, '\''); }
std::string Quoted(const std::string& name) { return Enclosed(name, '"'); }

std::string Stem(const std::string& file) {
  const size_t dot = file.rfind('.');
  return dot == std::string::npos ? file : file.substr(0, dot);
}

// What a database is told of one table.
struct Plan {
  std::string name;                  // the SQL table's
  std::vector<std::string> columns;  // unique, never empty
  std::vector<engine::FieldType> types;
  std::vector<size_t> key;    // the primary key's columns
  bool keyHasBlanks = false;  // a key field without a value somewhere: a unique index instead
  bool blobs = false;
  std::string keyIndex;  // the unique index's name, where the key is one
  // An autoincrement field: an identity column in the database, whose next value is the one the
  // table would have given (one past the header's last value given, or past the largest value).
  struct Identity {
    size_t column = 0;
    bool blanks = false;  // a record without a value: the column stays a plain integer
    bool unique = true;   // no value twice (SQLite's identity is the table's row id)
    int64_t largest = 0;  // the header's last value given, or the largest value if larger
  };
  std::vector<Identity> identities;
  struct Index {
    std::string name;
    std::vector<size_t> columns;
    std::vector<bool> descending;
    bool caseInsensitive = false;
  };
  std::vector<Index> indexes;
  // The identity SQLite can keep (its table's row id): the one autoincrement field, with a value
  // in every record, none twice; nullptr where there is none.
  const Identity* RowIdentity() const {
    return identities.size() == 1 && !identities[0].blanks && identities[0].unique ? &identities[0]
                                                                                   : nullptr;
  }
  // Whether the key is that identity alone (then it is the primary key itself).
  bool KeyIsRowIdentity() const {
    return RowIdentity() && key.size() == 1 && key[0] == RowIdentity()->column;
  }
};

// Whether the values of an autoincrement field are each there once: along the chain in ascending
// order (as the field's values are given), or else counted in a bitmap over their range where
// that takes at most 16 MiB.
bool AutoIncrementsUnique(const engine::Table& t, size_t field, int64_t low, int64_t high,
                          bool ascending) {
  if (ascending) return true;
  constexpr uint64_t kBitmapBits = uint64_t{16} << 23;
  const uint64_t range = static_cast<uint64_t>(high - low) + 1;
  if (range > kBitmapBits) return false;
  std::vector<uint64_t> seen((range + 63) / 64);
  bool unique = true;
  t.EachRecord([&](const engine::RecordPos& r, uint64_t) {
    const uint64_t at = static_cast<uint64_t>(t.value(r, field).i - low);
    uint64_t& word = seen[at / 64];
    if (word & (uint64_t{1} << (at % 64))) return unique = false;
    word |= uint64_t{1} << (at % 64);
    return true;
  });
  return unique;
}

Plan PlanOf(const engine::Table& t, const std::string& name, Names& relations, size_t nameLimit) {
  Plan p;
  p.name = name;
  Names columns(nameLimit);
  for (size_t i = 0; i < t.fields().size(); ++i) {
    std::string c = t.FieldNameUtf8(i);
    if (c.empty()) c = "Field" + std::to_string(i + 1);
    p.columns.push_back(columns.Take(c));
    p.types.push_back(t.fields()[i].type);
    p.blobs = p.blobs || engine::IsBlobType(t.fields()[i].type);
    if (t.fields()[i].type == engine::FieldType::AutoInc) {
      Plan::Identity id;
      id.column = i;
      id.largest = t.header().autoInc;
      p.identities.push_back(id);
    }
  }
  for (size_t i = 0; i < t.keyFieldCount() && i < t.fields().size(); ++i) p.key.push_back(i);
  // One walk for the key's blanks and the autoincrement values (their blanks, order and range).
  struct Walk {
    int64_t low = 0, high = 0, last = 0;
    bool any = false, ascending = true;
  };
  std::vector<Walk> walks(p.identities.size());
  if (!p.key.empty() || !p.identities.empty())
    t.EachRecord([&](const engine::RecordPos& r, uint64_t) {
      for (size_t i : p.key)
        if (!p.keyHasBlanks && t.value(r, i).blank()) p.keyHasBlanks = true;
      for (size_t k = 0; k < p.identities.size(); ++k) {
        Plan::Identity& id = p.identities[k];
        const engine::Value v = t.value(r, id.column);
        if (v.blank()) {
          id.blanks = true;
          continue;
        }
        Walk& w = walks[k];
        if (w.any && v.i <= w.last) w.ascending = false;
        w.low = w.any ? std::min(w.low, v.i) : v.i;
        w.high = w.any ? std::max(w.high, v.i) : v.i;
        w.last = v.i;
        w.any = true;
      }
      return p.identities.size() > 0 || !p.keyHasBlanks;  // a key's first blank tells all of it
    });
  for (size_t k = 0; k < p.identities.size(); ++k) {
    Plan::Identity& id = p.identities[k];
    if (!walks[k].any) continue;
    id.largest = std::max(id.largest, walks[k].high);
    if (!id.blanks && p.identities.size() == 1 && !p.KeyIsRowIdentity())
      id.unique =
          AutoIncrementsUnique(t, id.column, walks[k].low, walks[k].high, walks[k].ascending);
  }
  if (!p.key.empty() && (p.keyHasBlanks || (p.RowIdentity() && !p.KeyIsRowIdentity())))
    p.keyIndex = relations.Take(name + ".key");
  for (const engine::SecondaryDef& d : engine::SecondaryIndexesOf(t)) {
    const engine::SecondaryDef* def = &d;
    if (def->fields.empty()) continue;
    Plan::Index ix;
    const std::string ext = def->xFile.substr(def->xFile.rfind('.') + 1);
    ix.name = relations.Take(name + "." + (def->name.empty() ? ext : t.Utf8(def->name)));
    for (size_t i = 0; i < def->fields.size(); ++i) {
      ix.columns.push_back(def->fields[i]);
      ix.descending.push_back(i < def->descending.size() && def->descending[i]);
    }
    ix.caseInsensitive = def->caseInsensitive();
    p.indexes.push_back(std::move(ix));
  }
  return p;
}

// Where the tables go.
class Target {
 public:
  virtual ~Target() = default;
  // False with `error` set: the table is left out (and what of it was written undone where the
  // target can).
  virtual bool Begin(const Plan& p) = 0;
  virtual bool Row(const std::vector<Cell>& cells) = 0;
  virtual bool End(const Plan& p) = 0;
  virtual void Abandon() {}
  // Whether an identity may hold a value twice (PostgreSQL's may; SQLite's is the row id).
  bool identityMayRepeat = false;
  std::string error;
  size_t altered = 0;     // values the target had to change to take them (said with the table)
  size_t outOfRange = 0;  // values the target cannot hold, written as no value
};

// ---- SQLite ----

#ifdef PX_HAVE_SQLITE
const char* SqliteType(engine::FieldType t) {
  using F = engine::FieldType;
  switch (t) {
    case F::Short:
    case F::Long:
    case F::AutoInc:
    case F::Logical: return "INTEGER";
    case F::Money:
    case F::Number: return "REAL";
    case F::Blob:
    case F::Ole:
    case F::Graphic:
    case F::RawBytes: return "BLOB";
    default: return "TEXT";  // alpha, memos, dates and times as ISO 8601, BCD as its decimal digits
  }
}

// SQLite reaches its files through a file system of its own (a VFS). The database an export
// makes is one file only, the output's temporary file, held by its descriptor from the moment it
// was made (engine::OutputFile): this VFS hands SQLite that descriptor and nothing else, so that
// SQLite never opens, makes or removes a name in the output's folder, whatever stands there. Its
// journals are off (a crash leaves only the temporary file, which is never put in place); the
// temporary files of its sorts have no name in any folder of ours and go to the system's own VFS.
class HeldFileVfs {
 public:
  // `db` opened over `file` (one export at a time in this process).
  static int Open(engine::OutputFile& file, sqlite3** db) {
    static const bool registered = Register();
    if (!registered) return SQLITE_ERROR;
    output_ = &file;
    failure_ = engine::Status::OK();
    return sqlite3_open_v2(kMainFile, db, SQLITE_OPEN_READWRITE, kName);
  }
  // The first write, truncation or flush of the file that failed since Open: whatever SQLite
  // made of it (a statement rolled back, a table left out), the database is not whole.
  static const engine::Status& Failure() { return failure_; }

 private:
  static constexpr char kName[] = "pxrepair-held";
  static constexpr char kMainFile[] = "pxrepair-export.sqlite";  // the name the database has here
  struct File {
    sqlite3_file base;  // first: what SQLite sees
    engine::OutputFile* out;
  };
  static File* Of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
  static int Failed(const engine::Status& s, int code) {
    if (failure_.ok()) failure_ = s;
    return s.IsNoSpace() ? SQLITE_FULL : code;
  }

  static int Close(sqlite3_file*) { return SQLITE_OK; }  // the output commits or drops it
  static int Read(sqlite3_file* f, void* buffer, int n, sqlite3_int64 offset) {
    size_t got = 0;
    if (!Of(f)
             ->out
             ->ReadAt(static_cast<uint64_t>(offset), static_cast<size_t>(n),
                      static_cast<uint8_t*>(buffer), got)
             .ok())
      return SQLITE_IOERR_READ;
    if (got < static_cast<size_t>(n)) {
      std::memset(static_cast<uint8_t*>(buffer) + got, 0, static_cast<size_t>(n) - got);
      return SQLITE_IOERR_SHORT_READ;
    }
    return SQLITE_OK;
  }
  static int Write(sqlite3_file* f, const void* data, int n, sqlite3_int64 offset) {
    const engine::Status s = Of(f)->out->WriteAt(
        static_cast<uint64_t>(offset),
        engine::ByteView(static_cast<const uint8_t*>(data), static_cast<size_t>(n)));
    return s.ok() ? SQLITE_OK : Failed(s, SQLITE_IOERR_WRITE);
  }
  static int Truncate(sqlite3_file* f, sqlite3_int64 size) {
    const engine::Status s = Of(f)->out->Truncate(static_cast<uint64_t>(size));
    return s.ok() ? SQLITE_OK : Failed(s, SQLITE_IOERR_TRUNCATE);
  }
  static int Sync(sqlite3_file* f, int) {
    const engine::Status s = Of(f)->out->Sync();
    return s.ok() ? SQLITE_OK : Failed(s, SQLITE_IOERR_FSYNC);
  }
  static int FileSize(sqlite3_file* f, sqlite3_int64* size) {
    uint64_t n = 0;
    if (!Of(f)->out->Size(n).ok()) return SQLITE_IOERR_FSTAT;
    *size = static_cast<sqlite3_int64>(n);
    return SQLITE_OK;
  }
  // The file is this process's alone until it is put in place.
  static int Lock(sqlite3_file*, int) { return SQLITE_OK; }
  static int CheckReservedLock(sqlite3_file*, int* out) {
    *out = 0;
    return SQLITE_OK;
  }
  static int FileControl(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
  static int SectorSize(sqlite3_file*) { return 4096; }
  static int DeviceCharacteristics(sqlite3_file*) { return 0; }

  static int OpenFile(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags) {
    static const sqlite3_io_methods methods = [] {
      sqlite3_io_methods m{};
      m.iVersion = 1;
      m.xClose = Close;
      m.xRead = Read;
      m.xWrite = Write;
      m.xTruncate = Truncate;
      m.xSync = Sync;
      m.xFileSize = FileSize;
      m.xLock = Lock;
      m.xUnlock = Lock;
      m.xCheckReservedLock = CheckReservedLock;
      m.xFileControl = FileControl;
      m.xSectorSize = SectorSize;
      m.xDeviceCharacteristics = DeviceCharacteristics;
      return m;
    }();
    if (name && (flags & SQLITE_OPEN_MAIN_DB) && std::strcmp(name, kMainFile) == 0 && output_) {
      Of(f)->base.pMethods = &methods;
      Of(f)->out = output_;
      if (outFlags) *outFlags = flags;
      return SQLITE_OK;
    }
    // A sort's or a temporary table's file: nameless, in the system's temporary folder.
    if (!name) return system_->xOpen(system_, name, f, flags, outFlags);
    f->pMethods = nullptr;
    return SQLITE_CANTOPEN;  // a journal, or any other file by name: never
  }
  static int Delete(sqlite3_vfs*, const char*, int) { return SQLITE_OK; }  // nothing by name
  static int Access(sqlite3_vfs*, const char*, int, int* out) {
    *out = 0;  // no journal stands beside the database
    return SQLITE_OK;
  }
  static int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
    if (static_cast<int>(std::strlen(name)) >= n) return SQLITE_CANTOPEN;
    std::strcpy(out, name);
    return SQLITE_OK;
  }
  static void* DlOpen(sqlite3_vfs*, const char*) { return nullptr; }
  static void DlError(sqlite3_vfs*, int n, char* out) {
    if (n > 0) out[0] = '\0';
  }
  static void (*DlSym(sqlite3_vfs*, void*, const char*))(void) { return nullptr; }
  static void DlClose(sqlite3_vfs*, void*) {}
  static int Randomness(sqlite3_vfs*, int n, char* out) {
    return system_->xRandomness(system_, n, out);
  }
  static int Sleep(sqlite3_vfs*, int us) { return system_->xSleep(system_, us); }
  static int CurrentTime(sqlite3_vfs*, double* now) { return system_->xCurrentTime(system_, now); }
  static int LastError(sqlite3_vfs*, int, char*) { return 0; }

  static bool Register() {
    system_ = sqlite3_vfs_find(nullptr);
    if (!system_) return false;
    static sqlite3_vfs vfs{};
    vfs.iVersion = 1;
    vfs.szOsFile = std::max(static_cast<int>(sizeof(File)), system_->szOsFile);
    vfs.mxPathname = 512;
    vfs.zName = kName;
    vfs.xOpen = OpenFile;
    vfs.xDelete = Delete;
    vfs.xAccess = Access;
    vfs.xFullPathname = FullPathname;
    vfs.xDlOpen = DlOpen;
    vfs.xDlError = DlError;
    vfs.xDlSym = DlSym;
    vfs.xDlClose = DlClose;
    vfs.xRandomness = Randomness;
    vfs.xSleep = Sleep;
    vfs.xCurrentTime = CurrentTime;
    vfs.xGetLastError = LastError;
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  }

  static inline sqlite3_vfs* system_ = nullptr;
  static inline engine::OutputFile* output_ = nullptr;
  static inline engine::Status failure_;
};

class SqliteTarget : public Target {
 public:
  explicit SqliteTarget(sqlite3* db) : db_(db) {}
  ~SqliteTarget() override { Finish(); }
  bool Exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
    error = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return false;
  }
  bool Begin(const Plan& p) override {
    std::string create = "CREATE TABLE " + Quoted(p.name) + " (";
    // The autoincrement field is the row id, which gives the next record its value.
    const Plan::Identity* identity = p.RowIdentity();
    for (size_t i = 0; i < p.columns.size(); ++i) {
      create += (i ? ", " : "") + Quoted(p.columns[i]) + " " + SqliteType(p.types[i]);
      if (identity && identity->column == i) create += " PRIMARY KEY AUTOINCREMENT";
    }
    const bool primary = !p.key.empty() && !p.keyHasBlanks && !identity;
    if (primary) {
      create += ", PRIMARY KEY (";
      for (size_t i = 0; i < p.key.size(); ++i)
        create += (i ? ", " : "") + Quoted(p.columns[p.key[i]]);
      create += ")";
    }
    create += ")";
    // Small records with a key are best kept in the key's own tree.
    if (primary && !p.blobs) create += " WITHOUT ROWID";
    if (!Exec("BEGIN") || !Exec(create)) return false;
    std::string insert = "INSERT INTO " + Quoted(p.name) + " VALUES (";
    for (size_t i = 0; i < p.columns.size(); ++i) insert += i ? ", ?" : "?";
    insert += ")";
    if (sqlite3_prepare_v2(db_, insert.c_str(), -1, &insert_, nullptr) != SQLITE_OK) {
      error = sqlite3_errmsg(db_);
      return false;
    }
    return true;
  }
  bool Row(const std::vector<Cell>& cells) override {
    sqlite3_reset(insert_);
    for (size_t i = 0; i < cells.size(); ++i) {
      const Cell& c = cells[i];
      const int at = static_cast<int>(i + 1);
      switch (c.kind) {
        case Cell::Kind::kNull: sqlite3_bind_null(insert_, at); break;
        case Cell::Kind::kInteger: sqlite3_bind_int64(insert_, at, c.i); break;
        case Cell::Kind::kReal: sqlite3_bind_double(insert_, at, c.d); break;
        case Cell::Kind::kText:
          sqlite3_bind_text64(insert_, at, c.s.data(), c.s.size(), SQLITE_STATIC, SQLITE_UTF8);
          break;
        case Cell::Kind::kBlob:
          sqlite3_bind_blob64(insert_, at, c.s.data(), c.s.size(), SQLITE_STATIC);
          break;
      }
    }
    if (sqlite3_step(insert_) != SQLITE_DONE) {
      error = sqlite3_errmsg(db_);
      return false;
    }
    return true;
  }
  bool End(const Plan& p) override {
    sqlite3_finalize(insert_);
    insert_ = nullptr;
    if (!p.keyIndex.empty() && !p.KeyIsRowIdentity()) {
      std::string u = "CREATE UNIQUE INDEX " + Quoted(p.keyIndex) + " ON " + Quoted(p.name) + " (";
      for (size_t i = 0; i < p.key.size(); ++i) u += (i ? ", " : "") + Quoted(p.columns[p.key[i]]);
      if (!Exec(u + ")")) return false;
    }
    // The next value, as the table would have given it: past the last one given even where the
    // records that had the largest values were deleted.
    if (const Plan::Identity* id = p.RowIdentity()) {
      const std::string table = Literal(p.name), last = std::to_string(id->largest);
      if (!Exec("UPDATE sqlite_sequence SET seq = max(seq, " + last + ") WHERE name = " + table) ||
          !Exec("INSERT INTO sqlite_sequence (name, seq) SELECT " + table + ", " + last +
                " WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = " + table + ")"))
        return false;
    }
    for (const auto& ix : p.indexes) {
      std::string sql = "CREATE INDEX " + Quoted(ix.name) + " ON " + Quoted(p.name) + " (";
      for (size_t i = 0; i < ix.columns.size(); ++i) {
        sql += (i ? ", " : "") + Quoted(p.columns[ix.columns[i]]);
        if (ix.caseInsensitive && p.types[ix.columns[i]] == engine::FieldType::Alpha)
          sql += " COLLATE NOCASE";
        if (ix.descending[i]) sql += " DESC";
      }
      if (!Exec(sql + ")")) return false;
    }
    return Exec("COMMIT");
  }
  void Abandon() override {
    Finish();
    (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }

 private:
  void Finish() {
    if (insert_) sqlite3_finalize(insert_);
    insert_ = nullptr;
  }
  sqlite3* db_;
  sqlite3_stmt* insert_ = nullptr;
};
#endif

// ---- PostgreSQL ----

const char* PostgresType(engine::FieldType t) {
  using F = engine::FieldType;
  switch (t) {
    case F::Alpha:
    case F::Memo:
    case F::FmtMemo: return "text";
    case F::Date: return "date";
    case F::Short: return "smallint";
    case F::Long:
    case F::AutoInc: return "integer";
    case F::Money:
    case F::Bcd: return "numeric";
    case F::Number: return "double precision";
    case F::Logical: return "boolean";
    case F::Time: return "time";
    case F::Timestamp: return "timestamp";
    default: return "bytea";
  }
}

// Whether an ISO 8601 date (or the date of a timestamp) has a year of four digits from 0001.
bool IsoYear(const std::string& date) {
  return date.size() >= 5 && date[4] == '-' && date.compare(0, 4, "0000") != 0 &&
         std::all_of(date.begin(), date.begin() + 4, [](char c) { return c >= '0' && c <= '9'; });
}

// The value an identity of PostgreSQL's integer gives next after `largest` (from 1, at most the
// type's largest).
int64_t NextIdentity(int64_t largest) {
  return std::clamp<int64_t>(largest + 1, 1, std::numeric_limits<int32_t>::max());
}

// COPY's text format: backslash, tab and line ends escaped; \N for no value.
void AppendCopyText(std::string& line, const std::string& s) {
  for (char c : s) {
    switch (c) {
      case '\\': line += "\\\\"; break;
      case '\t': line += "\\t"; break;
      case '\n': line += "\\n"; break;
      case '\r': line += "\\r"; break;
      default: line += c;
    }
  }
}

class PostgresTarget : public Target {
 public:
  explicit PostgresTarget(std::FILE* out) : out_(out) { identityMayRepeat = true; }
  bool Put(const std::string& s) {
    if (std::fwrite(s.data(), 1, s.size(), out_) == s.size()) return true;
    error = engine::SystemErrorText(errno ? errno : EIO);
    return false;
  }
  bool Begin(const Plan& p) override {
    types_ = p.types;
    std::string sql = "\nBEGIN;\nCREATE TABLE " + Quoted(p.name) + " (";
    for (size_t i = 0; i < p.columns.size(); ++i) {
      sql += (i ? ", " : "") + Quoted(p.columns[i]) + " " + PostgresType(p.types[i]);
      // An identity takes the values given (COPY) and gives the next record its own; it holds
      // no blank, so a field with blanks stays a plain integer.
      for (const auto& id : p.identities)
        if (id.column == i && !id.blanks) sql += " GENERATED BY DEFAULT AS IDENTITY";
    }
    if (!p.key.empty() && !p.keyHasBlanks) {
      sql += ", PRIMARY KEY (";
      for (size_t i = 0; i < p.key.size(); ++i)
        sql += (i ? ", " : "") + Quoted(p.columns[p.key[i]]);
      sql += ")";
    }
    sql += ");\nCOPY " + Quoted(p.name) + " (";
    for (size_t i = 0; i < p.columns.size(); ++i) sql += (i ? ", " : "") + Quoted(p.columns[i]);
    return Put(sql + ") FROM stdin;\n");
  }
  bool Row(const std::vector<Cell>& cells) override {
    line_.clear();
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i) line_ += '\t';
      const Cell& c = cells[i];
      switch (c.kind) {
        case Cell::Kind::kNull: line_ += "\\N"; break;
        case Cell::Kind::kInteger:
          if (types_[i] == engine::FieldType::Logical)
            line_ += c.i ? "t" : "f";
          else
            line_ += std::to_string(c.i);
          break;
        case Cell::Kind::kReal: line_ += ShortestDouble(c.d); break;
        case Cell::Kind::kText: {
          // A date before the year 1 or after 9999 is no date of PostgreSQL's ISO input.
          if ((types_[i] == engine::FieldType::Date || types_[i] == engine::FieldType::Timestamp) &&
              !IsoYear(c.s)) {
            line_ += "\\N";
            ++outOfRange;
            break;
          }
          // A text value cannot hold a zero byte there.
          if (c.s.find('\0') != std::string::npos) {
            std::string s = c.s;
            std::erase(s, '\0');
            AppendCopyText(line_, s);
            ++altered;
          } else {
            AppendCopyText(line_, c.s);
          }
          break;
        }
        case Cell::Kind::kBlob: line_ += "\\\\x" + Exporter::Hex(c.s); break;
      }
    }
    line_ += '\n';
    return Put(line_);
  }
  bool End(const Plan& p) override {
    std::string sql = "\\.\n";
    for (const auto& id : p.identities)
      if (!id.blanks)
        sql += "ALTER TABLE " + Quoted(p.name) + " ALTER COLUMN " + Quoted(p.columns[id.column]) +
               " RESTART WITH " + std::to_string(NextIdentity(id.largest)) + ";\n";
    if (!p.key.empty() && p.keyHasBlanks) {
      sql += "CREATE UNIQUE INDEX " + Quoted(p.keyIndex) + " ON " + Quoted(p.name) + " (";
      for (size_t i = 0; i < p.key.size(); ++i)
        sql += (i ? ", " : "") + Quoted(p.columns[p.key[i]]);
      sql += ");\n";
    }
    for (const auto& ix : p.indexes) {
      sql += "CREATE INDEX " + Quoted(ix.name) + " ON " + Quoted(p.name) + " (";
      for (size_t i = 0; i < ix.columns.size(); ++i) {
        const std::string col = Quoted(p.columns[ix.columns[i]]);
        const bool folded =
            ix.caseInsensitive && p.types[ix.columns[i]] == engine::FieldType::Alpha;
        sql += (i ? ", " : "") + (folded ? "lower(" + col + ")" : col);
        if (ix.descending[i]) sql += " DESC";
      }
      sql += ");\n";
    }
    return Put(sql + "COMMIT;\n");
  }

 private:
  std::FILE* out_;
  std::vector<engine::FieldType> types_;
  std::string line_;
};

enum class Outcome { kWhole, kPartial, kSkipped };

// The SQL name of a table: its file name's stem, in UTF-8 (a name that is none is read in the
// table's code page, as the program that named it wrote it), unique among the database's names.
std::string SqlName(const std::string& path, const engine::Table& t, Names& relations) {
  std::string stem = Stem(rtl::ExtractFileName(path));
  if (!IsUtf8(stem)) stem = t.Utf8(stem);
  return relations.Take(stem);
}

// One table into the target: its chain's records (the first of each key), each value typed, and
// checked against the table's rules (into `carried`, for the constraints made once every table
// is in).
Outcome ExportOne(const std::string& path, Names& relations, size_t nameLimit, int codePage,
                  Target& target, Dialect dialect, std::vector<CarriedTable>& carried) {
  auto say = [&](const std::string& what) {
    std::fprintf(stderr, "pxrepair export: %s: %s.\n", Printable(path).c_str(), what.c_str());
  };
  FinishInterruptedWrite("export", path);
  engine::LockedTable locked;
  engine::Status s = engine::OpenLocked(path, engine::FamilyLock::Mode::kShared,
                                        ExportOpenOptions(path, codePage), locked);
  const std::unique_ptr<engine::Table>& t = locked.table;
  if (s.ok() && t->header().isEncrypted()) s = engine::Status::PasswordProtected();
  if (!s.ok()) {
    say(WithoutPath(s.message(), path) + "; left out");
    return Outcome::kSkipped;
  }
  Exporter ex(*t, path);
  const std::vector<bool> first = FirstOfEachKey(*t, path);
  target.altered = 0;
  target.outOfRange = 0;
  const Plan plan = PlanOf(*t, SqlName(path, *t, relations), relations, nameLimit);
  for (const auto& id : plan.identities)
    if (id.blanks || (!target.identityMayRepeat && !id.unique))
      say("the autoincrement field " + plan.columns[id.column] + " is a plain integer there (" +
          (id.blanks ? "some records have no value in it" : "some values are there twice") +
          "); the next record's value must be given");
  if (!target.Begin(plan)) {
    say("the table could not be created (" + target.error + "); left out");
    target.Abandon();
    return Outcome::kSkipped;
  }
  CarriedTable rules;
  rules.path = path;
  rules.sqlName = plan.name;
  rules.columns = plan.columns;
  rules.keyColumns = plan.key.size();
  RuleTally tally(*t, ex, dialect, Quoted, rules);
  std::vector<Cell> cells(plan.columns.size());
  uint64_t written = 0;
  bool rowFailed = false;
  t->EachRecord([&](const engine::RecordPos& rec, uint64_t r) {
    if (r < first.size() && !first[r]) return true;
    for (size_t i = 0; i < cells.size(); ++i) cells[i] = ex.Typed(rec, r, i);
    if (!target.Row(cells)) {
      say("record " + std::to_string(r + 1) + " could not be written (" + target.error +
          "); the table is left out");
      return !(rowFailed = true);
    }
    ++written;
    tally.Written(rec.bytes, r);
    return true;
  });
  if (rowFailed) {
    target.Abandon();
    return Outcome::kSkipped;
  }
  if (!target.End(plan)) {
    say("the table could not be finished (" + target.error + "); left out");
    target.Abandon();
    return Outcome::kSkipped;
  }
  carried.push_back(std::move(rules));
  const uint64_t counted = t->header().numRecords;
  std::vector<std::string> why;
  if (written < counted)
    why.push_back("exported " + std::to_string(written) + " of the " +
                  engine::Count(counted, "record", "records") + " the header counts");
  if (ex.problems)
    why.push_back(engine::Count(ex.problems, "value", "values") +
                  " did not come out whole (said above)");
  if (target.altered)
    why.push_back(engine::Count(target.altered, "text value", "text values") +
                  " held zero bytes, which were dropped");
  if (target.outOfRange)
    why.push_back(engine::Count(target.outOfRange, "date", "dates") +
                  " outside the years 1 to 9999 were written as no value");
  if (!t->chain().complete) why.push_back("the block chain is broken");
  if (const std::string guess = GuessedStructureNote(*t); !guess.empty()) why.push_back(guess);
  if (!why.empty()) {
    say(Joined(why) + " (pxrepair repair may bring back more)");
    return Outcome::kPartial;
  }
  return Outcome::kWhole;
}

// The report's part on each table: the tables left out, and of those in, their rows and rules.
void Report(ExportReport& report, const std::vector<std::string>& tables,
            const std::vector<Outcome>& outcomes, const std::vector<CarriedTable>& carried,
            Dialect d) {
  size_t in = 0;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    ReportedTable r{
        tables[i], Stem(rtl::ExtractFileName(tables[i])), "left out (said on standard error)", {}};
    if (outcomes[i] != Outcome::kSkipped) {
      const CarriedTable& c = carried[in++];
      r.name = c.sqlName;
      r.outcome = Count(c.rows, "row", "rows") + (outcomes[i] == Outcome::kPartial
                                                      ? ", not all the table holds (said on "
                                                        "standard error)"
                                                      : "");
      r.lines = CarriedLines(c, carried, d);
    }
    report.tables.push_back(std::move(r));
  }
}

int Summary(const std::vector<Outcome>& outcomes, const std::string& into) {
  size_t whole = 0, partial = 0, skipped = 0;
  for (Outcome o : outcomes)
    (o == Outcome::kWhole ? whole : o == Outcome::kPartial ? partial : skipped)++;
  std::fprintf(stderr, "pxrepair export: %s into %s: %zu whole, %zu partial, %zu left out.\n",
               Count(outcomes.size(), "table", "tables").c_str(), Printable(into).c_str(), whole,
               partial, skipped);
  if (whole + partial == 0) return kExitUnreadable;
  return partial || skipped ? kExitDamage : kExitOk;
}

}  // namespace

int ExportDatabase(const DatabaseExport& e) {
  std::vector<std::string> passedOver, empty;
  std::vector<ForeignFile> foreign;
  std::vector<std::string> tables = ExpandTables(e.operands, passedOver, &empty, &foreign);
  // A database written into a folder it exports is named like a table there the next time: it is
  // the output, not a table.
  if (engine::native::Stat out; e.sqlite && !e.output.empty() &&
                                engine::native::StatOf(e.output, out, false).ok() && out.regular &&
                                IsSqliteDatabase(e.output)) {
    const auto isOutput = [&](const std::string& t) {
      engine::native::Stat st;
      return engine::native::StatOf(t, st, false).ok() && st.device == out.device &&
             st.inode == out.inode;
    };
    std::erase_if(tables, isOutput);
    std::erase_if(foreign, [&](const ForeignFile& f) { return isOutput(f.path); });
  }
  if (const std::string note = PassedOverNote(passedOver); !note.empty())
    std::fprintf(stderr, "pxrepair export: %s\n", Printable(note).c_str());
  if (const std::string note = ForeignNote(foreign); !note.empty())
    std::fprintf(stderr, "pxrepair export: %s\n", Printable(note).c_str());
  for (const auto& f : empty)
    std::fprintf(stderr, "pxrepair export: %s: the folder holds no table (no .db file).\n",
                 Printable(f).c_str());
  if (tables.empty()) {
    std::fprintf(stderr, "pxrepair export: no table to export.\n");
    return kExitUnreadable;
  }
  for (const auto& t : tables)
    if (!e.output.empty() && e.output != "-")
      if (const std::string why = RefusedOutput(e.output, t); !why.empty()) {
        std::fprintf(stderr, "pxrepair export: %s: not written there: %s.\n",
                     Printable(e.output).c_str(), why.c_str());
        return kExitUnreadable;
      }
  std::vector<Outcome> outcomes;
  std::vector<CarriedTable> carried;
  ExportReport report(e.sqlite ? "sqlite" : "sql", e.output, e.report);

  if (!e.sqlite) {
    std::FILE* out = stdout;
    engine::OutputFile file;
    errno = 0;
    if (!e.output.empty() && e.output != "-") {
      if (const std::string why = OpenOutput(file, e.output, e.force); !why.empty()) {
        std::fprintf(stderr, "pxrepair export: %s: not written there: %s.\n",
                     Printable(e.output).c_str(), Printable(why).c_str());
        return kExitUnreadable;
      }
      if (!(out = file.Stream())) {
        std::fprintf(stderr, "pxrepair export: %s: %s.\n", Printable(e.output).c_str(),
                     engine::SystemErrorText(errno ? errno : EIO).c_str());
        return kExitUnreadable;
      }
    }
    PostgresTarget target(out);
    bool ok = target.Put(
        "-- Paradox tables exported by pxrepair, in PostgreSQL's dialect.\nSET client_encoding = "
        "'UTF8';\n"
        "SET standard_conforming_strings = on;\n");
    Names relations(kPostgresNameBytes);
    for (size_t i = 0; ok && i < tables.size(); ++i) {
      outcomes.push_back(ExportOne(tables[i], relations, kPostgresNameBytes, e.codePage, target,
                                   Dialect::kPostgres, carried));
      // A table left out after its COPY began leaves the script unusable from there on: the
      // script is not finished.
      if (outcomes.back() == Outcome::kSkipped && !target.error.empty()) ok = false;
    }
    if (ok) ok = target.Put(PostgresConstraints(carried, Quoted));
    const std::string into = out == stdout ? "standard output" : e.output;
    int err = ok ? 0 : EIO;
    if (!err && std::fflush(out) != 0) err = errno ? errno : EIO;
    if (!err && std::ferror(out)) err = EIO;
    std::string failed =
        err ? (target.error.empty() ? engine::SystemErrorText(err) : target.error) : "";
    if (out != stdout && !err)
      if (engine::Status c = file.Commit(); !c.ok()) failed = WithoutPath(c.message(), e.output);
    if (!failed.empty()) {
      std::fprintf(stderr, "pxrepair export: %s: %s; %s.\n", Printable(into).c_str(),
                   Printable(failed).c_str(),
                   out == stdout ? "the script is incomplete" : "nothing was written there");
      return kExitUnreadable;
    }
    Report(report, tables, outcomes, carried, Dialect::kPostgres);
    const int code = Summary(outcomes, into);
    return report.Write(tables.front()) ? code : std::max(code, kExitDamage);
  }

#ifndef PX_HAVE_SQLITE
  std::fprintf(
      stderr,
      "pxrepair export: --format sqlite is not available in this build (it has no SQLite); "
      "--format sql writes the tables as a script for PostgreSQL (psql).\n");
  return kExitUnreadable;
#else
  if (e.output.empty() || e.output == "-") {
    std::fprintf(
        stderr,
        "pxrepair export: --format sqlite writes a database file: name it with --output FILE.\n");
    return kExitUsage;
  }
  // The database is made beside its target, written through the descriptor of that file alone
  // (HeldFileVfs), and put in its place when every table is in.
  engine::OutputFile file;
  if (const engine::Status s = file.Open(e.output, e.force); !s.ok()) {
    if (s.code() == engine::Status::Code::kInvalidArgument)
      std::fprintf(stderr, "pxrepair export: %s: exists already; --force replaces it.\n",
                   Printable(e.output).c_str());
    else if (s.IsNotATable())
      std::fprintf(stderr,
                   "pxrepair export: %s: not a regular file (%s); a database is written only to a "
                   "new file or in place of a regular one.\n",
                   Printable(e.output).c_str(),
                   Printable(WithoutPath(s.message(), e.output)).c_str());
    else
      std::fprintf(stderr, "pxrepair export: %s: %s.\n", Printable(e.output).c_str(),
                   Printable(WithoutPath(s.message(), e.output)).c_str());
    return kExitUnreadable;
  }
  sqlite3* db = nullptr;
  auto fail = [&](const std::string& why) {
    if (db) sqlite3_close_v2(db);  // closes once the statements still open are finalized
    std::fprintf(stderr, "pxrepair export: %s: %s; nothing was written there.\n",
                 Printable(e.output).c_str(), Printable(why).c_str());
    return kExitUnreadable;  // the temporary file goes with `file`
  };
  if (HeldFileVfs::Open(file, &db) != SQLITE_OK)
    return fail(db ? sqlite3_errmsg(db) : "the database cannot be opened");
  {
    SqliteTarget target(db);
    // A crash leaves only the temporary file, which is never put in place: no journal is needed.
    if (!target.Exec("PRAGMA journal_mode = OFF") || !target.Exec("PRAGMA synchronous = OFF"))
      return fail(target.error);
    Names relations(0);
    for (size_t i = 0; i < tables.size(); ++i) {
      outcomes.push_back(
          ExportOne(tables[i], relations, 0, e.codePage, target, Dialect::kSqlite, carried));
      // A full disk or a failing write ends the database, not just the table.
      if (const engine::Status& f = HeldFileVfs::Failure(); !f.ok())
        return fail(WithoutPath(f.message(), file.target()));
      const int code = sqlite3_errcode(db);
      if (code == SQLITE_FULL || code == SQLITE_IOERR || code == SQLITE_CANTOPEN)
        return fail(sqlite3_errmsg(db));
    }
    std::string error;
    if (!SqliteConstraints(db, carried, Quoted, error))
      return fail("the tables' constraints could not be made (" + error + ")");
  }
  if (sqlite3_close(db) != SQLITE_OK) return fail(sqlite3_errmsg(db));
  db = nullptr;
  if (const engine::Status& f = HeldFileVfs::Failure(); !f.ok())
    return fail(WithoutPath(f.message(), file.target()));
  // Not one table in: what stood there stays.
  if (std::none_of(outcomes.begin(), outcomes.end(),
                   [](Outcome o) { return o != Outcome::kSkipped; }))
    return fail("no table could be exported");
  if (engine::Status s = file.Commit(); !s.ok()) return fail(WithoutPath(s.message(), e.output));
  Report(report, tables, outcomes, carried, Dialect::kSqlite);
  const int code = Summary(outcomes, e.output);
  return report.Write(tables.front()) ? code : std::max(code, kExitDamage);
#endif
}

}  // namespace cli

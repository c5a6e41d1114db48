/*
 * Turns the rules kept in a table's validity file into SQL constraints, counts the rows that break
 * them, and puts them on the exported tables. A RuleTally fills a CarriedTable's constraints when
 * it is built and is then told of each written row. Once the rows of all tables are counted,
 * PostgresConstraints returns a script of ALTER TABLE statements, while SqliteConstraints rewrites
 * the stored table definitions. Both first tie foreign keys to master tables, and move what cannot
 * be made into notCarried. CarriedLines comes last, since it reports what those steps left.
 */
#include "cli/export_rules.h"

#include <cmath>
#include <cstdint>

#include "cli/args.h"
#include "cli/json.h"
#include "cli/sql_names.h"
#include "engine/check/verify.h"
#include "engine/storage/native.h"

#ifdef PX_HAVE_SQLITE
#include <sqlite3.h>
#endif

namespace cli {
namespace {

// How many breaking rows a constraint names; further ones are only counted. With 7 broken rows the
// report names 5 and adds "and 2 more".
constexpr size_t kRowsNamed = 5;
// Stands in constraintOf_ for a rule that became no constraint, so that Written passes over it.
constexpr size_t kNone = SIZE_MAX;

// A value as an SQL literal of the dialect; "" when it has none (no value, not a finite number).
std::string Literal(const Cell& c, engine::FieldType type, Dialect d) {
  switch (c.kind) {
    case Cell::Kind::kNull: return "";
    case Cell::Kind::kInteger:
      // PostgreSQL does not take the integer 1 as a boolean's default, so a logical value is
      // spelled out there; SQLite has no boolean type and gets the number.
      if (type == engine::FieldType::Logical && d == Dialect::kPostgres)
        return c.i ? "true" : "false";
      return std::to_string(c.i);
    case Cell::Kind::kReal: return std::isfinite(c.d) ? ShortestDouble(c.d) : "";
    case Cell::Kind::kText: {
      std::string out = "'";
      for (char ch : c.s) {
        // A NUL cannot stand in PostgreSQL text, and would cut short a statement handed over as a
        // C string. Quotes are doubled below: O'Brien becomes 'O''Brien'. Empty text gives ''
        // between quotes, which is not the empty result that means "no literal".
        if (ch == '\0') continue;
        if (ch == '\'') out += '\'';
        out += ch;
      }
      return out + "'";
    }
    // The same hex digits in each dialect's own form: the bytes 01 FF are X'01FF' in SQLite and a
    // '\x01FF' text cast to bytea in PostgreSQL, give or take the case of the digits.
    case Cell::Kind::kBlob:
      return d == Dialect::kSqlite ? "X'" + Exporter::Hex(c.s) + "'"
                                   : "'\\x" + Exporter::Hex(c.s) + "'::bytea";
  }
  return "";
}

// Whether the database orders a field's values as the table does, so that a range can be said:
// text compares by the table's sort order, BCD is text in SQLite.
bool RangeCarries(engine::FieldType t, Dialect d) {
  using F = engine::FieldType;
  if (t == F::Alpha || engine::IsBlobType(t) || t == F::RawBytes) return false;
  return t != F::Bcd || d == Dialect::kPostgres;
}

}  // namespace

// `into` must have its columns filled, in the order of the table's fields, before this runs:
// constraints are written with names looked up there by field index. Both `t` and `into` are held
// by reference and must outlive the tally.
RuleTally::RuleTally(const engine::Table& t, Exporter& ex, Dialect d, const SqlQuote& quote,
                     CarriedTable& into)
    : t_(t), into_(into) {
  engine::ValidityFile val;
  // A table without a validity file simply has no rules, so nothing is noted; any other failure is
  // reported. In both cases check_ stays null and Written only counts rows.
  if (const engine::Status s = engine::ReadTableValidity(t, val); !s.ok()) {
    if (!s.IsNotFound())
      into_.notCarried.push_back("the validity file: it cannot be read (" + s.message() + ")");
    return;
  }
  for (const auto& why : val.unread) into_.notCarried.push_back("the validity file: " + why);
  check_ = std::make_unique<engine::RuleCheck>(t, val, into_.notCarried);
  using C = CarriedTable::Constraint;
  auto column = [&](size_t f) { return quote(into_.columns[f]); };
  // A limit or default is held as a field's raw bytes, so it is decoded as that field and typed by
  // the exporter before it is written as a literal.
  auto literal = [&](size_t f, const engine::Bytes& b) {
    return Literal(ex.TypedValue(engine::DecodeField(t.fields()[f], b.data()), 0, f),
                   t.fields()[f].type, d);
  };
  // Each rule adds exactly one entry to constraintOf_, also where the loop goes on early. That
  // keeps constraintOf_[i] in step with rules()[i]: if the second of three rules cannot be
  // carried, the entries are 0, kNone, 1.
  for (size_t i = 0; i < check_->rules().size(); ++i) {
    const engine::TableRule& r = check_->rules()[i];
    C c;
    c.text = check_->Describe(i);
    switch (r.kind) {
      case engine::TableRule::Kind::kRequired:
        c.kind = C::Kind::kNotNull;
        c.column = r.field;
        break;
      case engine::TableRule::Kind::kRange: {
        c.kind = C::Kind::kCheck;
        c.column = r.field;
        if (!RangeCarries(t.fields()[r.field].type, d)) {
          into_.notCarried.push_back(c.text + ": the database orders " +
                                     (t.fields()[r.field].type == engine::FieldType::Bcd
                                          ? "BCD values (text there)"
                                          : "text") +
                                     " otherwise than the table's sort order");
          constraintOf_.push_back(kNone);
          continue;
        }
        const std::string lo = r.min ? literal(r.field, *r.min) : "";
        const std::string hi = r.max ? literal(r.field, *r.max) : "";
        // A limit that is set but has no literal drops the whole rule: carrying only the other
        // half would show a weaker range as if it were the table's.
        if ((r.min && lo.empty()) || (r.max && hi.empty())) {
          into_.notCarried.push_back(c.text + ": a limit is no value SQL can write");
          constraintOf_.push_back(kNone);
          continue;
        }
        // One limit gives one comparison, two are joined: limits 1 and 10 on Qty give "Qty" >= 1
        // AND "Qty" <= 10, and a lower limit alone gives "Qty" >= 1.
        c.sql = (lo.empty() ? "" : column(r.field) + " >= " + lo) +
                (!lo.empty() && !hi.empty() ? " AND " : "") +
                (hi.empty() ? "" : column(r.field) + " <= " + hi);
        break;
      }
      case engine::TableRule::Kind::kMaster:
        c.kind = C::Kind::kForeignKey;
        c.name = t.Utf8(r.link.name);
        // The link numbers its fields from 1, while columns are indexed from 0. Only the master's
        // path and its count of linked fields are kept here; which exported table it is gets
        // settled in ResolveForeignKeys, when all tables are known.
        for (uint16_t f : r.link.fields) c.columns.push_back(f - 1u);
        c.master = t.family().folder + r.masterFile;
        c.masterColumns = r.link.otherFields.size();
        c.cascade = r.link.update == engine::UpdateRule::kCascade;
        break;
    }
    constraintOf_.push_back(into_.constraints.size());
    into_.constraints.push_back(std::move(c));
  }
  // Defaults are taken only when the check finds that the validity file fits the table. They are
  // appended after the rules and get no entry in constraintOf_, as no row can break a default.
  if (!check_->fits()) return;
  for (const engine::FieldCheck& fc : val.checks) {
    if (!fc.defaultValue) continue;
    C c;
    c.kind = C::Kind::kDefault;
    c.column = fc.field;
    c.sql = literal(fc.field, *fc.defaultValue);
    c.text =
        t.FieldNameUtf8(fc.field) + " defaults to " +
        engine::ValueText(t, engine::DecodeField(t.fields()[fc.field], fc.defaultValue->data()));
    if (c.sql.empty())
      into_.notCarried.push_back(c.text + ": the value is none SQL can write");
    else
      into_.constraints.push_back(std::move(c));
  }
}

// Defined here, where RuleCheck is a complete type, which the unique_ptr needs to delete it.
RuleTally::~RuleTally() = default;

// To be called once for each row written, with the record's raw bytes and its number counted from
// 0. All calls must come before the constraints are made: resolving foreign keys erases entries of
// into_.constraints, after which the indexes in constraintOf_ no longer hold.
void RuleTally::Written(const uint8_t* record, uint64_t number) {
  ++into_.rows;
  if (!check_) return;
  for (size_t i = 0; i < constraintOf_.size(); ++i) {
    if (constraintOf_[i] == kNone || !check_->Breaks(i, record)) continue;
    CarriedTable::Constraint& c = into_.constraints[constraintOf_[i]];
    // The count goes on past the limit while the names stop. A row is named by its key where the
    // table has one, else by its position counted from 1, so number 0 reads "record 1".
    if (++c.broken <= kRowsNamed)
      c.rows.push_back(t_.keyed() ? engine::KeyText(t_, record)
                                  : "record " + std::to_string(number + 1));
  }
}

namespace {

// Compares device and inode, not the spelling, so two different paths to one file match. A file
// that cannot be looked up matches nothing, which leaves a missing master unresolved.
bool SameFile(const std::string& a, const std::string& b) {
  engine::native::Stat x, y;
  return engine::native::StatOf(a, x, false).ok() && engine::native::StatOf(b, y, false).ok() &&
         x.device == y.device && x.inode == y.inode;
}

// Each foreign key to the master table it refers to in `tables`; one that has none there, or
// refers to fewer fields than its key, is not carried.
void ResolveForeignKeys(std::vector<CarriedTable>& tables) {
  using C = CarriedTable::Constraint;
  for (CarriedTable& t : tables) {
    for (auto it = t.constraints.begin(); it != t.constraints.end();) {
      if (it->kind != C::Kind::kForeignKey) {
        ++it;
        continue;
      }
      size_t m = 0;
      while (m < tables.size() && !SameFile(tables[m].path, it->master)) ++m;
      std::string why;
      if (m == tables.size())
        why = "the master table is not in this export";
      else if (tables[m].keyColumns != it->masterColumns)
        why = "the master table's key has " + std::to_string(tables[m].keyColumns) +
              " fields and the rule links " + std::to_string(it->masterColumns) +
              " (a foreign key refers to a whole key)";
      if (why.empty()) {
        // An index into `tables`, so the vector must keep its order until the constraints are
        // written and reported.
        it->masterTable = m;
        ++it;
      } else {
        t.notCarried.push_back("foreign key " + it->text + ": " + why);
        // erase returns the entry that follows, so the iterator is not advanced here; the reason
        // is noted first because it needs the constraint's text.
        it = t.constraints.erase(it);
      }
    }
  }
}

std::string Columns(const CarriedTable& t, const std::vector<size_t>& cols, const SqlQuote& quote) {
  std::string out;
  for (size_t c : cols) out += (out.empty() ? "" : ", ") + quote(t.columns[c]);
  return out;
}

// `name`: the constraint's (its rule's, made unique where the database asks it).
std::string ForeignKey(const CarriedTable::Constraint& c, const std::string& name,
                       const CarriedTable& t, const std::vector<CarriedTable>& all,
                       const SqlQuote& quote) {
  const CarriedTable& m = all[c.masterTable];
  // The master's key fields are its leading columns: a link of two fields refers to columns 0 and
  // 1.
  std::vector<size_t> masterCols;
  for (size_t i = 0; i < c.masterColumns; ++i) masterCols.push_back(i);
  return "CONSTRAINT " + quote(name) + " FOREIGN KEY (" + Columns(t, c.columns, quote) +
         ") REFERENCES " + quote(m.sqlName) + " (" + Columns(m, masterCols, quote) + ")" +
         (c.cascade ? " ON UPDATE CASCADE" : "");
}

// For constraints on a single column: a range on Qty is named range.Qty.
std::string ConstraintName(const CarriedTable& t, const CarriedTable::Constraint& c,
                           const char* what) {
  return std::string(what) + "." + t.columns[c.column];
}

}  // namespace

// Needs the finished counts of broken rows, since they decide between a plain constraint and a NOT
// VALID one. PostgreSQL does not test the existing rows against a NOT VALID constraint but holds
// new and changed rows to it. Returns "" when no table has a constraint left, so that no empty
// transaction is written.
std::string PostgresConstraints(std::vector<CarriedTable>& tables, const SqlQuote& quote) {
  ResolveForeignKeys(tables);
  using C = CarriedTable::Constraint;
  std::string sql;
  for (const CarriedTable& t : tables) {
    const std::string alter = "ALTER TABLE " + quote(t.sqlName);
    Names names(kPostgresNameBytes);  // the table's constraints' names, each once
    for (const C& c : t.constraints) {
      const std::string notValid = c.broken ? " NOT VALID" : "";
      switch (c.kind) {
        case C::Kind::kNotNull:
          // A column that holds no value somewhere cannot be NOT NULL; the check that says the
          // same can be made without being held to the rows there are.
          if (c.broken)
            sql += alter + " ADD CONSTRAINT " +
                   quote(names.Take(ConstraintName(t, c, "required"))) + " CHECK (" +
                   quote(t.columns[c.column]) + " IS NOT NULL) NOT VALID;\n";
          else
            sql += alter + " ALTER COLUMN " + quote(t.columns[c.column]) + " SET NOT NULL;\n";
          break;
        case C::Kind::kCheck:
          sql += alter + " ADD CONSTRAINT " + quote(names.Take(ConstraintName(t, c, "range"))) +
                 " CHECK (" + c.sql + ")" + notValid + ";\n";
          break;
        case C::Kind::kDefault:
          sql += alter + " ALTER COLUMN " + quote(t.columns[c.column]) + " SET DEFAULT " + c.sql +
                 ";\n";
          break;
        case C::Kind::kForeignKey:
          sql += alter + " ADD " + ForeignKey(c, names.Take(c.name), t, tables, quote) + notValid +
                 ";\n";
          break;
      }
    }
  }
  if (sql.empty()) return "";
  return "\n-- The tables' own rules, made once every table's data is in; a rule the data breaks "
         "is NOT VALID\n-- (pxrepair's report names its rows).\nBEGIN;\n" +
         sql + "COMMIT;\n";
}

namespace {

#ifdef PX_HAVE_SQLITE
// Where the parts of a CREATE TABLE's list stand: its opening parenthesis, the end of each part
// (its comma, or the list's closing parenthesis) and the close; quoted names and texts are passed
// over (a doubled quote reads as two quoted texts side by side: the same to us).
bool ListParts(const std::string& sql, size_t& open, std::vector<size_t>& partEnds, size_t& close) {
  // The first parenthesis raises the depth to 0, where commas part the list. In ("A" INTEGER, "B"
  // NUMERIC(5,2), PRIMARY KEY ("A")) three ends are found: the two commas at depth 0 and the
  // closing parenthesis. The comma in (5,2) stands at depth 1 and is passed over.
  int depth = -1;  // before the list
  for (size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (c == '"' || c == '\'' || c == '`' || c == '[') {
      const char end = c == '[' ? ']' : c;
      for (++i; i < sql.size() && sql[i] != end; ++i) {
      }
      continue;
    }
    if (c == '(') {
      if (depth++ == -1) open = i;
    } else if (c == ')') {
      if (depth == 0) {
        partEnds.push_back(i);
        close = i;
        return true;
      }
      --depth;
    } else if (c == ',' && depth == 0) {
      partEnds.push_back(i);
    }
  }
  return false;
}

// The table's definition with its constraints: each column's after its type, the foreign keys
// at the end of the list. "" when the definition's columns are not the export's.
std::string Constrained(const std::string& sql, const CarriedTable& t,
                        const std::vector<CarriedTable>& all, const SqlQuote& quote) {
  std::vector<size_t> ends;
  size_t open = 0, close = 0;
  // There may be more parts than columns, as a PRIMARY KEY clause is a part too; fewer means the
  // definition is not the expected one.
  if (!ListParts(sql, open, ends, close) || ends.size() < t.columns.size()) return "";
  std::vector<std::string> after(t.columns.size());
  std::string keys;
  using C = CarriedTable::Constraint;
  for (const C& c : t.constraints) {
    switch (c.kind) {
      case C::Kind::kNotNull:
        // NOT NULL over rows that hold no value would have SQLite answer a question about them
        // wrongly (it takes "IS NULL" of such a column to be false); the check says the same and
        // is not taken for a fact.
        after[c.column] += c.broken ? " CONSTRAINT " + quote(ConstraintName(t, c, "required")) +
                                          " CHECK (" + quote(t.columns[c.column]) + " IS NOT NULL)"
                                    : " NOT NULL";
        break;
      case C::Kind::kDefault: after[c.column] += " DEFAULT " + c.sql; break;
      case C::Kind::kCheck:
        after[c.column] +=
            " CONSTRAINT " + quote(ConstraintName(t, c, "range")) + " CHECK (" + c.sql + ")";
        break;
      case C::Kind::kForeignKey: keys += ", " + ForeignKey(c, c.name, t, all, quote); break;
    }
  }
  std::string out = sql;
  // Table constraints must follow the columns in SQLite, so the keys go in just before the closing
  // parenthesis. They are inserted first, being the furthest to the right.
  out.insert(close, keys);
  // From the last column to the first: each insertion shifts only what lies after it, so offsets
  // measured in `sql` still hold in `out`. Where the last column ends at the closing parenthesis,
  // its text lands ahead of the keys inserted there.
  for (size_t i = t.columns.size(); i-- > 0;) {
    const size_t start = i == 0 ? open + 1 : ends[i - 1] + 1;
    const std::string name = quote(t.columns[i]);
    const size_t first = sql.find_first_not_of(' ', start);
    // Each part must begin with the expected quoted column name, with nothing but spaces before
    // it; otherwise a constraint could end up on another column, so the whole definition is given
    // up.
    if (first == std::string::npos || sql.compare(first, name.size(), name) != 0) return "";
    size_t at = ends[i];
    while (at > start && sql[at - 1] == ' ') --at;
    out.insert(at, after[i]);
  }
  return out;
}

#endif

}  // namespace

// Works on tables that already exist and hold their rows. False, with `error` set, means the
// database failed; a table whose constraints SQLite refuses is no failure, as its constraints move
// to notCarried and the others go on. In a build without SQLite nothing is done.
bool SqliteConstraints(sqlite3* db, std::vector<CarriedTable>& tables, const SqlQuote& quote,
                       std::string& error) {
#ifndef PX_HAVE_SQLITE
  (void)db, (void)tables, (void)quote, (void)error;
  return true;
#else
  ResolveForeignKeys(tables);
  auto exec = [&](sqlite3* on, const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(on, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
    error = message ? message : sqlite3_errmsg(on);
    sqlite3_free(message);
    return false;
  };
  // The new definitions, each made first in a database of its own: a definition SQLite refuses
  // never reaches the schema.
  std::vector<std::pair<std::string, std::string> > changes;  // name, definition
  for (CarriedTable& t : tables) {
    if (t.constraints.empty()) continue;
    sqlite3_stmt* st = nullptr;
    std::string old;
    if (sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?",
                           -1, &st, nullptr) == SQLITE_OK) {
      // The text is copied into `old` before the statement is finalized, since the pointer from
      // sqlite3_column_text does not outlive it.
      sqlite3_bind_text(st, 1, t.sqlName.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
        old = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    const std::string sql = old.empty() ? "" : Constrained(old, t, tables, quote);
    sqlite3* scratch = nullptr;
    // SQLite does not look for the master table when it creates a foreign key, so a definition can
    // be tried alone in an empty database.
    bool made =
        !sql.empty() && sqlite3_open(":memory:", &scratch) == SQLITE_OK && exec(scratch, sql);
    // Closed whether or not the open succeeded: a failed open can still leave a handle to free,
    // and closing a null one does nothing.
    sqlite3_close(scratch);
    if (!made) {
      const std::string why = sql.empty() ? "its definition is not as the export made it" : error;
      for (const auto& c : t.constraints)
        t.notCarried.push_back(c.text + ": SQLite refused the table's constraints (" + why + ")");
      // Cleared so that CarriedLines does not report them as carried as well. The error is cleared
      // too, since it now stands in the table's reasons.
      t.constraints.clear();
      error.clear();
      continue;
    }
    changes.push_back({t.sqlName, sql});
  }
  if (changes.empty()) return true;
  // The schema's text changed in one transaction, its version counted up so that every
  // connection reads it again (SQLite's own way of changing a constraint of a table).
  int version = 0;
  {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA schema_version", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      version = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
  }
  if (!exec(db, "BEGIN") || !exec(db, "PRAGMA writable_schema = ON")) return false;
  // Changing the stored text does not test the rows already there, which is how a constraint that
  // some rows break can be added at all.
  for (const auto& [name, sql] : changes) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "UPDATE sqlite_master SET sql = ? WHERE type = 'table' AND name = ?",
                           -1, &st, nullptr) != SQLITE_OK) {
      error = sqlite3_errmsg(db);
      return false;
    }
    sqlite3_bind_text(st, 1, sql.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    const bool done = sqlite3_step(st) == SQLITE_DONE;
    // Taken before the finalize, as a later call on the connection may replace the message.
    if (!done) error = sqlite3_errmsg(db);
    sqlite3_finalize(st);
    if (!done) return false;
  }
  if (!exec(db, "PRAGMA schema_version = " + std::to_string(version + 1)) ||
      !exec(db, "PRAGMA writable_schema = OFF") || !exec(db, "COMMIT"))
    return false;
  // Read back: every table changed opens under its new definition.
  for (const auto& change : changes)
    if (!exec(db, "SELECT * FROM " + quote(change.first) + " LIMIT 0")) return false;
  return true;
#endif
}

// To be called after the constraints are made: until then masterTable is not resolved and refused
// constraints are not yet in notCarried. Each constraint gives one line, followed by its named
// rows if any break it; the reasons for what was left out come at the end.
std::vector<std::string> CarriedLines(const CarriedTable& t, const std::vector<CarriedTable>& all,
                                      Dialect d) {
  using C = CarriedTable::Constraint;
  std::vector<std::string> out;
  for (const C& c : t.constraints) {
    std::string what;
    const std::string col = c.kind == C::Kind::kForeignKey ? "" : t.columns[c.column];
    switch (c.kind) {
      case C::Kind::kNotNull: what = "NOT NULL on " + col + " (" + c.text + ")"; break;
      case C::Kind::kCheck: what = "CHECK " + c.sql + " (" + c.text + ")"; break;
      case C::Kind::kDefault: what = "DEFAULT " + c.sql + " on " + col; break;
      case C::Kind::kForeignKey: {
        const CarriedTable& m = all[c.masterTable];
        std::string cols, masterCols;
        for (size_t i : c.columns) cols += (cols.empty() ? "" : ", ") + t.columns[i];
        for (size_t i = 0; i < c.masterColumns; ++i)
          masterCols += (masterCols.empty() ? "" : ", ") + m.columns[i];
        what = "FOREIGN KEY " + c.name + " (" + cols + ") REFERENCES " + m.sqlName + " (" +
               masterCols + ")" + (c.cascade ? " ON UPDATE CASCADE" : "");
        break;
      }
    }
    if (!c.broken) {
      out.push_back("carried: " + what);
      continue;
    }
    // A broken required field was made as a CHECK instead of NOT NULL in both dialects, so the
    // line says so; other broken constraints keep their form, marked NOT VALID in PostgreSQL.
    const bool checked = c.kind == C::Kind::kNotNull;
    const char* how =
        d == Dialect::kSqlite
            ? (checked ? " (made as CHECK (... IS NOT NULL); the rows stay)"
                       : " (made; the rows stay)")
            : (checked ? " (made as CHECK (... IS NOT NULL) NOT VALID)" : " (made NOT VALID)");
    out.push_back("carried, though " + Count(c.broken, "row breaks", "rows break") +
                  " it: " + what + how);
    for (const auto& row : c.rows) out.push_back("    " + row);
    if (c.broken > c.rows.size())
      out.push_back("    and " + std::to_string(c.broken - c.rows.size()) + " more");
  }
  for (const auto& why : t.notCarried) out.push_back("not carried: " + why);
  return out;
}

}  // namespace cli

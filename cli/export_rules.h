// The rules of the tables a database export writes (their validity files), carried as
// constraints once every table's data is in: NOT NULL for a required field, CHECK for a minimum
// and maximum, DEFAULT, and FOREIGN KEY for referential integrity to a master table of the same
// export (ON UPDATE CASCADE where the rule cascades). A constraint the data breaks is made all the
// same (in PostgreSQL NOT VALID, or NOT NULL as a CHECK that is NOT VALID) and the rows that
// break it are named; nothing the data holds is refused. What cannot be carried is said, with
// why, in the export's report.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/exporter.h"
#include "engine/check/rules.h"
#include "engine/table.h"

struct sqlite3;

namespace cli {

enum class Dialect { kSqlite, kPostgres };
// A name as the export writes it into SQL (a table's, a column's, a constraint's).
using SqlQuote = std::function<std::string(const std::string&)>;

// One table of a database export, with its rules as the database is told them.
struct CarriedTable {
  std::string path;  // the table's file
  std::string sqlName;
  std::vector<std::string> columns;  // the SQL table's
  size_t keyColumns = 0;             // its key: the first columns, as its primary key (or unique)
  uint64_t rows = 0;
  struct Constraint {
    enum class Kind { kNotNull, kCheck, kDefault, kForeignKey } kind = Kind::kNotNull;
    size_t column = 0;  // kNotNull, kCheck, kDefault
    std::string sql;    // kCheck: the condition; kDefault: the value
    std::string text;   // for a person: "PollingPriority from 0 to 255"
    // kForeignKey: the rule's name, this table's columns, the master table (its file) and how
    // many of its first columns are referred to; after ResolveForeignKeys its place in the list.
    std::string name;
    std::vector<size_t> columns;
    std::string master;
    size_t masterColumns = 0;
    bool cascade = false;
    size_t masterTable = 0;
    // The rows that break it: how many, and the first few by key (or by record).
    uint64_t broken = 0;
    std::vector<std::string> rows;
  };
  std::vector<Constraint> constraints;
  std::vector<std::string> notCarried;  // each: what, and why it is not carried
};

// The rules of one table, each record the export writes checked against them.
class RuleTally {
 public:
  RuleTally(const engine::Table& t, Exporter& ex, Dialect d, const SqlQuote& quote,
            CarriedTable& into);
  ~RuleTally();
  void Written(const uint8_t* record, uint64_t number);

 private:
  const engine::Table& t_;
  CarriedTable& into_;
  std::unique_ptr<engine::RuleCheck> check_;
  std::vector<size_t> constraintOf_;  // beside check_'s rules: its constraint, or SIZE_MAX
};

// The constraints after every table is in, each where the database takes it; what it cannot take
// goes to notCarried: a foreign key to a master table that is not in the export, or of fewer
// fields than the master's key.
std::string PostgresConstraints(std::vector<CarriedTable>& tables, const SqlQuote& quote);
// SQLite: each table's definition rewritten with its constraints (the schema's own text, as
// SQLite's documentation makes such a change), checked first in a database of its own. False
// with `error` when the database could not be changed (the export then fails).
bool SqliteConstraints(sqlite3* db, std::vector<CarriedTable>& tables, const SqlQuote& quote,
                       std::string& error);

// The report's part on one table: its rows, the constraints carried (with the rows that break
// each), what was not carried and why.
std::vector<std::string> CarriedLines(const CarriedTable& t, const std::vector<CarriedTable>& all,
                                      Dialect d);

}  // namespace cli

// A table's rules as describe shows them and the exports carry them: its validity file read
// (engine/format/validity.h), each rule of referential integrity with its fields named on both
// sides (the other table's names from its header, where it stands in the folder).
#pragma once

#include <string>
#include <vector>

#include "engine/format/validity.h"
#include "engine/table.h"

namespace cli {

struct TableRules {
  bool present = false;  // the table has a validity file
  std::string error;     // why it could not be read at all ("" when it was)
  engine::ValidityFile val;
  struct Link {
    const engine::IntegrityRule* rule = nullptr;
    std::string otherFile;  // the other table's file in the folder; "" when it is not there
    std::vector<std::string> fields, otherFields;  // UTF-8; "field N" where no name is known
  };
  std::vector<Link> references, referencedBy;  // beside val.references, val.referencedBy
  bool empty() const {
    return val.checks.empty() && val.references.empty() && val.referencedBy.empty();
  }
  TableRules() = default;
  TableRules(TableRules&&) = default;  // the links point into val's lists, which a move keeps
  TableRules(const TableRules&) = delete;
  TableRules& operator=(const TableRules&) = delete;
};
TableRules ReadRules(const engine::Table& t);

}  // namespace cli

// The rules a table's validity file keeps for its records, checked record by record: a required
// field blank, a value below its minimum or above its maximum, a detail whose master record is
// missing (the master table in the same folder, looked up by its key). Verify reports what breaks
// them as findings that are never damage; the database export carries them as constraints.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/status.h"
#include "engine/format/field.h"
#include "engine/format/validity.h"
#include "engine/table.h"

namespace engine {

// 64 checks and 255 fields take a few kilobytes: a file of megabytes is no validity file.
inline constexpr uint64_t kMaxValidityFile = uint64_t{1} << 20;

// The table's validity file, read (engine/format/validity.h). NotFound when the table has none;
// IOError when it cannot be read; NotSupported for a file larger than any validity file.
Status ReadTableValidity(const Table& t, ValidityFile& out);

// The other table of a rule in the table's folder (its file name, found without regard to case);
// "" when it is not there.
std::string RuleTableIn(const Family& fam, const IntegrityRule& r);

// One rule of a table as it is checked.
struct TableRule {
  enum class Kind : uint8_t { kRequired, kRange, kMaster };
  Kind kind = Kind::kRequired;
  uint16_t field = 0;             // kRequired, kRange: the field's position, from 0
  std::optional<Bytes> min, max;  // kRange: in the field's stored form
  IntegrityRule link;             // kMaster
  std::string masterFile;         // kMaster: the master table's file name in the folder
};

// The rules of a table's validity file that can be checked against its records, with the master
// tables of its referential integrity opened (under their shared locks) for as long as it lives.
class RuleCheck {
 public:
  // `notes`: each rule that cannot be checked, and why (the validity file describes other fields
  // than the table's, a master table is not in the folder, cannot be opened or has no key that
  // fits), one sentence each.
  RuleCheck(const Table& t, const ValidityFile& val, std::vector<std::string>& notes);
  ~RuleCheck();
  RuleCheck(const RuleCheck&) = delete;
  RuleCheck& operator=(const RuleCheck&) = delete;

  const std::vector<TableRule>& rules() const { return rules_; }
  // Whether the validity file's field list is the table's (its rules, defaults included, are
  // numbered by it; where it is not, none applies).
  bool fits() const { return fits_; }
  bool empty() const { return rules_.empty(); }
  // Whether the record (the table's bytes) breaks rule `i`.
  bool Breaks(size_t i, const uint8_t* record) const;
  // How a person names the rule ("PollingPriority from 0 to 255", "i_cd: IDDiscos in CD.db").
  std::string Describe(size_t i) const;
  // What the record holds where it breaks rule `i` ("IDDiscos 7", "PollingPriority 300").
  std::string Holds(size_t i, const uint8_t* record) const;

 private:
  class Master;
  struct Order;  // how a field's values compare, as its table's keys do
  const Table& t_;
  bool fits_ = false;
  std::vector<TableRule> rules_;
  std::vector<std::unique_ptr<Master>> masters_;  // beside rules_, null but for kMaster
  std::vector<std::unique_ptr<Order>> ranges_;    // beside rules_, null but for kRange
};

// A value for a person: text in UTF-8, numbers, dates as YYYY-MM-DD, "(blank)".
std::string ValueText(const Table& t, const Value& v);

}  // namespace engine

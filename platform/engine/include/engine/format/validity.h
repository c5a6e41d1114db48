// The validity file (.VAL) of a table: the checks of its fields (required, minimum, maximum,
// default), the referential integrity it takes part in (as the detail of a master, or as the
// master of details), and the table's field list they are numbered by. The layout, as the real
// files show it, is at the top of validity.cpp and in docs/format-notes.md ("Validity files").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/coding.h"
#include "engine/base/status.h"
#include "engine/format/header.h"

namespace engine {

// The field list a validity file keeps after its checks: u16 field count, u16 key field count,
// u16 the bytes after the field entries, the field ids (u16 each, the .DB's 0x78 id array), the
// field entries (type, size: the .DB's fieldInfo), the table's path as it was when the file was
// written (79 bytes below level 12, 261 at 12), the field names (NUL-terminated, the file's last).
struct ValidityFields {
  uint8_t version = 0;
  uint32_t tableStamp = 0;
  uint16_t hiFieldID = 0;
  uint16_t keyFields = 0;
  std::vector<FieldInfo> info;
  std::vector<uint16_t> ids;
  std::vector<std::string> names;
  std::string path;  // the table's path, raw bytes
  uint32_t recordSize() const;
};
// The field list at offset `at` of the file, or nothing unless every part holds: the counts, ids
// that are distinct and below the next field id, known types of valid sizes, and as many names
// at the file's end as fields.
std::optional<ValidityFields> ValidityFieldsAt(ByteView val, size_t at);

// The checks of one field. A value is in the field's stored form (engine/format/field.h).
struct FieldCheck {
  uint16_t field = 0;  // the field's position, from 0
  bool required = false;
  std::optional<Bytes> min, max, defaultValue;
  bool operator==(const FieldCheck&) const = default;
};

// What a change of a master's key does to its details.
enum class UpdateRule : uint8_t { kCascade, kProhibit, kUnknown };
const char* UpdateRuleName(UpdateRule r);

// A rule of referential integrity as one of its two tables keeps it: this table's fields and the
// other table's, each by position from 1, pair by pair.
struct IntegrityRule {
  std::string name;          // raw bytes, in the table's code page
  std::string table;         // the other table as the file names it (a file name or a path)
  std::string index;         // the detail's index the link goes by ("" for its primary key)
  uint16_t indexNumber = 0;  // as stored beside the index's name
  std::vector<uint16_t> fields, otherFields;
  UpdateRule update = UpdateRule::kUnknown;
  bool operator==(const IntegrityRule&) const = default;
};

struct ValidityFile {
  uint8_t version = 0;  // the table's level
  uint32_t tableStamp = 0;
  uint16_t hiFieldID = 0;
  std::vector<FieldCheck> checks;
  std::vector<IntegrityRule> references;    // this table is the detail: its links to masters
  std::vector<IntegrityRule> referencedBy;  // this table is the master of these details
  std::optional<ValidityFields> fields;     // the field list the checks are numbered by
  // What of the file could not be read, one sentence each; what was read is good.
  std::vector<std::string> unread;
};

// Reads what the file holds. Never fails on bad bytes: what cannot be read is said in `unread`
// and left out (a check whose value cannot be sized without the field list, a part of a kind no
// file seen so far holds, a section past the file's end), and the rest is read.
ValidityFile ReadValidityFile(ByteView val);

// The bytes of a validity file in the layout above, for the tests' own fixtures: the writer's
// pointers that mark a value present are written as 1. `fields` must be set.
Bytes EncodeValidityFile(const ValidityFile& v);

// The other table's file name of a rule (its path, if it has one, taken off).
std::string RuleTableFileName(const IntegrityRule& r);

}  // namespace engine

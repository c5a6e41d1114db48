// What a table's family says of its structure when the table's own header is lost (used by
// structure.cpp): the field list its validity file keeps, and where the fields its index files
// index lie in the records.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/coding.h"
#include "engine/format/codepage.h"
#include "engine/format/header.h"
#include "engine/format/validity.h"

namespace engine {

// The field list of a validity file (.VAL, engine/format/validity.h), looked for where the file
// does not say: the first place where a field list holds, for a file whose words do not point to
// it (engine::ReadValidityFile reads it where they do).
std::optional<ValidityFields> ReadValidityFields(ByteView val);

// A field an index file places: its position (1-based), where it lies in the record, its type,
// size and name, and the file that says so.
struct PlacedField {
  uint16_t number = 0;
  uint32_t offset = 0;
  FieldInfo info;
  std::string name;
  std::string source;
};

// An X file of the family as the placing reads it: its header and (a bounded number of) its
// records in chain order.
struct IndexFile {
  std::string name;
  TableHeader header;
  std::vector<Bytes> records;
};
inline constexpr size_t kIndexRecordsRead = 4000;

// The table's records as the placing sees them: all of them (keyed tables, matched by the key
// the X records repeat, its first `keySize` bytes) and the record at a block and byte offset of
// its record area (unkeyed tables, which X records name that way); nullptr where there is none.
struct RecordsToPlace {
  std::vector<const uint8_t*> records;
  uint32_t recordSize = 0;
  uint32_t keySize = 0;  // 0: unkeyed
  uint16_t keyFieldCount = 0;
  std::function<const uint8_t*(uint32_t block, uint32_t offset)> at;
  const CodePageText* text = nullptr;  // how a case-insensitive index folds its text
};

// Where each X file's indexed fields lie: the X records matched to the table's records, each
// indexed field's bytes found at one offset of every matched record (folded as a case-insensitive
// index folds them); a field is placed only where one offset fits, or one fits between the
// fields placed around it. The key fields the X records repeat are placed too (at the front, by
// their names). Sorted by number; fields that contradict each other are left out.
std::vector<PlacedField> PlaceIndexedFields(const std::vector<IndexFile>& xs,
                                            const RecordsToPlace& table);

}  // namespace engine

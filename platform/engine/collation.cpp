/*
 * Builds the list of byte ranges that form a primary key and compares two records by it, the first
 * differing part deciding.
 */
#include "engine/collation.h"

namespace engine {

KeyLayout PrimaryKeyLayout(const std::vector<FieldDesc>& fields, uint16_t keyFields, const std::string& sortOrder) {
  KeyLayout k;
  k.sortOrderName = sortOrder;
  // A keyFields beyond the field list is cut to it.
  for (uint16_t i = 0; i < keyFields && i < fields.size(); ++i) k.parts.push_back({fields[i].offset, fields[i].size, false});
  return k;
}

int CompareKeys(const KeyLayout& k, const uint8_t* a, const uint8_t* b) {
  for (const auto& p : k.parts) {
    const int c = std::memcmp(a + p.offset, b + p.offset, p.size);
    if (c != 0) return p.descending ? -c : c;
  }
  return 0;
}

}  // namespace engine

// Key order. The real keyed tables show one order for every sort order they carry (ascii,
// DBWINUS0, ANSII850, and in their indexes): the unsigned byte order of the encoded fields, with
// upper case before lower case and code-page bytes in their numeric order (see the format
// notes in docs/). Descending index fields compare with their bytes inverted.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/field.h"

namespace engine {

struct KeyLayout {
  struct Part {
    uint32_t offset = 0, size = 0;
    bool descending = false;
  };
  std::vector<Part> parts;
  std::string sortOrderName;
  uint32_t size() const {
    uint32_t n = 0;
    for (const auto& p : parts) n += p.size;
    return n;
  }
};

// The layout of a table's primary key: its leading keyFields fields.
KeyLayout PrimaryKeyLayout(const std::vector<FieldDesc>& fields, uint16_t keyFields, const std::string& sortOrder);

// <0, 0, >0 as record a's key sorts before, with, after record b's.
int CompareKeys(const KeyLayout& k, const uint8_t* a, const uint8_t* b);

}  // namespace engine

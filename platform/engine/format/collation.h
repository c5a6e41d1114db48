// Key order: one collation per sort-order name, for the keys of a .DB, the records of an X file
// and the entries of index trees.
//
//   byte order      "ascii", "DBWINUS0": the unsigned byte order of the encoded fields, as every
//                   keyed table of those orders in the real files stands (docs/format-notes.md);
//   international   "intl", "ANSIINTL", "ANSII850", "ANSII437", "INTL850", "INTL437": alpha text
//                   compared in four levels: 1. each character's base letter (accents taken off;
//                   upper-cased as well where the index is case-insensitive), 2. the characters
//                   upper-cased (accents), 3. the characters as they are (case), 4. the bytes; a
//                   text that is a prefix of another sorts first at every level. Our definition
//                   around the one order the real files showed (docs/format-notes.md);
//   unknown         any other name: byte order, and verification says so as information.
// Fields other than alpha compare by their bytes in every collation (the sortable coding makes
// that numeric order); a descending field compares the other way round.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/format/codepage.h"
#include "engine/format/field.h"

namespace engine {

class Collation {
 public:
  enum class Kind : uint8_t { kBytes, kInternational, kUnknown };
  Collation() = default;
  static Collation For(const std::string& sortOrderName, int codePage);
  Kind kind() const { return kind_; }
  bool known() const { return kind_ != Kind::kUnknown; }
  // <0, 0, >0: alpha value a against b, each `size` bytes (NUL-padded).
  int CompareText(const uint8_t* a, const uint8_t* b, size_t size, bool caseInsensitive) const;

 private:
  Kind kind_ = Kind::kBytes;
  const CodePageText* text_ = nullptr;
};

struct KeyLayout {
  struct Part {
    uint32_t offset = 0, size = 0;
    bool descending = false;
    bool text = false;             // an alpha field: compared by the collation
    bool caseInsensitive = false;  // of a case-insensitive index
  };
  std::vector<Part> parts;
  std::string sortOrderName;
  Collation collation;
  uint32_t size() const {
    uint32_t n = 0;
    for (const auto& p : parts) n += p.size;
    return n;
  }
};

// The layout of a table's primary key: its leading keyFields fields.
KeyLayout PrimaryKeyLayout(const std::vector<FieldDesc>& fields, uint16_t keyFields, const std::string& sortOrder,
                           int codePage);
// The layout an X file's records sort by: every X field but the last. The first `indexed` fields
// are the indexed ones, each descending as given, their alpha fields case-insensitive when the
// index is.
KeyLayout SecondaryKeyLayout(const std::vector<FieldDesc>& xfields, size_t indexed, const std::vector<bool>& descending,
                             bool caseInsensitive, const std::string& sortOrder, int codePage);

// <0, 0, >0 as record a's key sorts before, with, after record b's.
int CompareKeys(const KeyLayout& k, const uint8_t* a, const uint8_t* b);

// Header byte 0x55 of an X file: bit 0x01 marks a case-insensitive index (its alpha fields are
// held upper-cased); the other bits are kept as they are.
inline constexpr uint8_t kIndexCaseInsensitive = 0x01;
inline bool IsCaseInsensitiveIndex(uint8_t flags55) { return (flags55 & kIndexCaseInsensitive) != 0; }

// Upper-cases an alpha value (`size` bytes, NUL-padded) in place, by the code page's characters
// (CodePageText::For; null: ASCII letters only): how a case-insensitive X record holds its
// indexed text. Callers look the code page up once, not per value.
void FoldText(uint8_t* p, size_t size, const CodePageText* text);

}  // namespace engine

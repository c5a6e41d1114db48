// Key order: one collation per sort-order name, for the keys of a .DB, the records of an X file
// and the entries of index trees.
//
//   byte order      "ascii", "DBWINUS0": the unsigned byte order of the encoded fields, as every
//                   keyed table of those orders in the real files stands (docs/format-notes.md);
//   international   "intl", "ANSIINTL", "ANSII850", "ANSII437", "INTL850", "INTL437", "DB850US0",
//   Cyrillic        "cyrr", "ancyrr", "db866ru0",
//   Turkish         "turk" (names in any case): the dictionary order the real indexes of those
//                   orders stand in, alpha text compared in four levels, the first difference
//                   deciding: 1. each character's letter, without case or accent (the Cyrillic
//                   letters in their alphabet's order, Ё after Е, Й after И; in Turkish Ç, Ğ, İ,
//                   Ö, Ş, Ü letters of their own after C, G, the dotless I, O, S, U, and i the
//                   small İ); other characters by their numbers, so digits and most punctuation
//                   come before the letters and the underscore after them; 2. the accents, a
//                   letter without one first; 3. the case, lower case first; 4. the bytes. A text
//                   that is a prefix of another sorts first at every level (docs/format-notes.md);
//   unknown         any other name: byte order, and verification says so as information.
// Fields other than alpha compare by their bytes in every collation (the sortable coding makes
// that numeric order); a descending field compares the other way round. A case-insensitive index
// holds its text upper-cased (FoldText) and is compared like any other.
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
  enum class Kind : uint8_t { kBytes, kInternational, kCyrillic, kTurkish, kUnknown };
  Collation() = default;
  static Collation For(const std::string& sortOrderName, int codePage);
  Kind kind() const { return kind_; }
  bool known() const { return kind_ != Kind::kUnknown; }
  // <0, 0, >0: alpha value a against b, each `size` bytes (NUL-padded).
  int CompareText(const uint8_t* a, const uint8_t* b, size_t size) const;
  // A dictionary order over a code page of one byte a character, whose first level
  // LetterPrefix can stand for.
  bool lettersByByte() const {
    return bytes_ &&
           (kind_ == Kind::kInternational || kind_ == Kind::kCyrillic || kind_ == Kind::kTurkish);
  }
  // Where lettersByByte: the first-level weights of the alpha value's characters from byte `from`
  // on (`size` bytes, NUL-padded), eight of them, a byte each from the top (the weight's place
  // among the code page's), 0 past the value's end. Of values that share their bytes before
  // `from`, one whose number is smaller sorts first.
  uint64_t LetterPrefix(const uint8_t* p, size_t size, size_t from) const;

 private:
  // A character's weight at each of the first three levels.
  struct Weights {
    uint32_t letter = 0;  // 1: the letter without case or accent, times 4 (room for Ё after Е)
    uint32_t accent = 0;  // 2: the character upper-cased
    uint8_t upper = 0;    // 3: 1 for a character that is its own upper case
  };
  struct ByteWeights;
  static Weights Weigh(uint32_t ch, Kind kind);
  static const ByteWeights* WeightsFor(const CodePageText* text, Kind kind);

  Kind kind_ = Kind::kBytes;
  const CodePageText* text_ = nullptr;
  const ByteWeights* bytes_ = nullptr;  // single-byte code pages: every byte weighed once
};

struct KeyLayout {
  struct Part {
    uint32_t offset = 0, size = 0;
    bool descending = false;
    bool text = false;  // an alpha field: compared by the collation
  };
  std::vector<Part> parts;
  std::string sortOrderName;
  Collation collation;
  // Not zero when no part is text or descending and the parts lie end to end from the record's
  // start: the key then compares as this many bytes, in one run.
  uint32_t plainBytes = 0;
  uint32_t size() const {
    uint32_t n = 0;
    for (const auto& p : parts) n += p.size;
    return n;
  }
};

// The layout of a table's primary key: its leading keyFields fields.
KeyLayout PrimaryKeyLayout(const std::vector<FieldDesc>& fields, uint16_t keyFields,
                           const std::string& sortOrder, int codePage);
// The layout an X file's records sort by: every X field but the last. The first `indexed` fields
// are the indexed ones, each descending as given.
KeyLayout SecondaryKeyLayout(const std::vector<FieldDesc>& xfields, size_t indexed,
                             const std::vector<bool>& descending, const std::string& sortOrder,
                             int codePage);

// memcmp's answer: the bytes of the short fields keys are mostly made of compared as the
// big-endian number they spell, without a call.
inline int CompareBytes(const uint8_t* a, const uint8_t* b, uint32_t n) {
  uint64_t x = 0, y = 0;
  switch (n) {
    case 1: return int{a[0]} - int{b[0]};
    case 2: x = (uint64_t{a[0]} << 8) | a[1], y = (uint64_t{b[0]} << 8) | b[1]; break;
    case 4: x = GetBE32(a), y = GetBE32(b); break;
    case 8:
      x = uint64_t{GetBE32(a)} << 32 | GetBE32(a + 4);
      y = uint64_t{GetBE32(b)} << 32 | GetBE32(b + 4);
      break;
    default: return std::memcmp(a, b, n);
  }
  return (x > y) - (x < y);
}

// CompareKeys part by part.
int CompareKeyParts(const KeyLayout& k, const uint8_t* a, const uint8_t* b);
// <0, 0, >0 as record a's key sorts before, with, after record b's.
inline int CompareKeys(const KeyLayout& k, const uint8_t* a, const uint8_t* b) {
  return k.plainBytes ? CompareBytes(a, b, k.plainBytes) : CompareKeyParts(k, a, b);
}

// Under a sort order the engine does not know (compared by bytes), whether key a may stand before
// key b though its bytes sort after b's: the first part in which they differ is text, which that
// order may place otherwise (the letters of its language, case). Always false under a known order.
bool MayStandInAnUnknownOrder(const KeyLayout& k, const uint8_t* a, const uint8_t* b);

// Header byte 0x55 of an X file: bit 0x01 marks a case-insensitive index (its alpha fields are
// held upper-cased); the other bits are kept as they are.
inline constexpr uint8_t kIndexCaseInsensitive = 0x01;
inline bool IsCaseInsensitiveIndex(uint8_t flags55) {
  return (flags55 & kIndexCaseInsensitive) != 0;
}

// The upper case a sort order's language gives its letters: Turkish under "turk", where the
// capital of i is İ (a case-insensitive index of such a table holds ALİ for Ali), else Unicode's.
Casing CasingOf(const std::string& sortOrderName);

// Upper-cases an alpha value (`size` bytes, NUL-padded) in place, by the code page's characters
// (CodePageText::For with the sort order's casing; null: ASCII letters only): how a
// case-insensitive X record holds its indexed text. Callers look the code page up once, not per
// value.
void FoldText(uint8_t* p, size_t size, const CodePageText* text);

}  // namespace engine

// Field values and their codecs: one record field's bytes to a Value and back.
//
// Stored forms (record bytes; see coding.h for the sortable coding):
//   A  alpha      n bytes in the table's code page, NUL-padded; all zero = blank
//   D  date       4-byte sortable int: days, 0001-01-01 = 1
//   S  short      2-byte sortable int        I long, + autoincrement: 4-byte sortable int
//   $  money, N number: 8-byte sortable double
//   L  logical    1 byte: 00 blank, 80 false, 81 true
//   T  time       4-byte sortable int: milliseconds since midnight
//   @  timestamp  8-byte sortable double: milliseconds, day part numbered like dates
//   M B F O G     leader of (n - 10) bytes + 10-byte little-endian blob reference
//   #  BCD        17 bytes, our own layout (below); foreign bytes are kept as they are
//   Y  bytes      n raw bytes
//
// BCD, this engine's layout (no public description of the original exists): byte 0 is 0xC0 for
// a value >= 0; bytes 1..16 hold 32 decimal digits as nibbles, most significant first, the
// last d of them after the point (d = the field's size byte, 0..32). A negative value is the
// encoding of its magnitude with all 17 bytes inverted (byte 0 becomes 0x3F). So blank (all
// zero) is apart from every value, and an unsigned byte-wise comparison gives numeric order.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdint>
#include <optional>
#include <string>

#include "engine/base/coding.h"
#include "engine/base/status.h"
#include "engine/format/format.h"

namespace engine {

struct FieldDesc {
  std::string name;  // raw bytes, in the table's code page
  FieldType type = FieldType::Alpha;
  uint8_t sizeByte = 0;  // as in fieldInfo (decimals for BCD)
  uint16_t size = 0;     // bytes in the record
  uint16_t id = 0;       // field number as stored
  uint32_t offset = 0;   // offset inside the record
};

// The 10-byte reference at the end of a blob field.
struct BlobRef {
  uint32_t offset = 0;  // low byte: slot index (0xFF = own block); the rest: block file offset
  uint32_t length = 0;
  uint16_t modNr = 0;
  uint8_t index() const { return static_cast<uint8_t>(offset & 0xFF); }
  uint32_t blockOffset() const { return offset & ~uint32_t{0xFF}; }
  bool inLeader() const { return offset == 0; }
  static BlobRef Decode(const uint8_t* p);
  void Encode(uint8_t* p) const;
};

struct Value {
  enum class Kind : uint8_t {
    Blank,
    Text,
    Int,
    Double,
    Logical,
    Date,
    Time,
    Timestamp,
    RawBytes,
    Blob,
    Bcd,
    Opaque
  };
  Kind kind = Kind::Blank;
  int64_t i = 0;  // Int, Logical (0/1), Date (days), Time (ms)
  double d = 0;   // Double, Timestamp (ms)
  std::string s;  // Text (raw), Bytes, Bcd (decimal text), Blob leader, Opaque (raw)
  BlobRef blob;   // Blob

  bool blank() const { return kind == Kind::Blank; }
  static Value Blank() { return {}; }
  static Value Int(int64_t v) {
    Value x;
    x.kind = Kind::Int;
    x.i = v;
    return x;
  }
  static Value Double(double v) {
    Value x;
    x.kind = Kind::Double;
    x.d = v;
    return x;
  }
  static Value Text(std::string v) {
    Value x;
    x.kind = Kind::Text;
    x.s = std::move(v);
    return x;
  }
  static Value Logical(bool v) {
    Value x;
    x.kind = Kind::Logical;
    x.i = v;
    return x;
  }
  static Value Date(int64_t days) {
    Value x;
    x.kind = Kind::Date;
    x.i = days;
    return x;
  }
  static Value Time(int64_t ms) {
    Value x;
    x.kind = Kind::Time;
    x.i = ms;
    return x;
  }
  static Value Timestamp(double ms) {
    Value x;
    x.kind = Kind::Timestamp;
    x.d = ms;
    return x;
  }
  static Value RawBytes(std::string v) {
    Value x;
    x.kind = Kind::RawBytes;
    x.s = std::move(v);
    return x;
  }
  static Value Bcd(std::string decimal) {
    Value x;
    x.kind = Kind::Bcd;
    x.s = std::move(decimal);
    return x;
  }
};

// Decodes a field's stored bytes. Never fails: an impossible stored form decodes to what it
// says (ValidateField tells whether it is valid).
Value DecodeField(const FieldDesc& f, const uint8_t* p);
// Encodes into the field's bytes: InvalidArgument, saying why, when the value does not fit the
// field.
Status EncodeField(const FieldDesc& f, const Value& v, uint8_t* p);
// Why the stored bytes cannot be a valid value of the field, or nothing when they can.
std::optional<std::string> ValidateField(const FieldDesc& f, const uint8_t* p);
// Whether some stored bytes of a field of this type are no valid value (short, long, BCD,
// bytes: any bytes are one).
bool FieldCanBeInvalid(FieldType t);

// An alpha field's bytes at a glance, in one pass: the value's length (up to its first NUL),
// whether nothing but NULs follows it (what makes the bytes a valid value) and whether the value
// is all ASCII (what a code page changes nothing of).
struct AlphaShape {
  uint32_t length = 0;
  bool valid = true;
  bool ascii = true;
};
#if defined(__GNUC__)
__attribute__((always_inline))  // in the walk's loop, where a call costs as much as the scan
#endif
inline AlphaShape
ShapeOfAlpha(const uint8_t* p, uint32_t size) {
  constexpr uint64_t kHigh = 0x8080808080808080ull;
#if defined(__SSE2__)
  if (size >= 16) {     // sixteen bytes a step, the last step over the last sixteen
    uint32_t high = 0;  // the high bits of the bytes before the NUL
    for (uint32_t i = 0;; i += 16) {
      const uint32_t at = i + 16 >= size ? size - 16 : i;
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
      const uint32_t seen = ~0u << (i - at);  // the bytes of this step not looked at before
      const uint32_t zeros =
          static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128()))) & seen;
      const uint32_t highs = static_cast<uint32_t>(_mm_movemask_epi8(v)) & seen;
      if (zeros) {
        const unsigned z = static_cast<unsigned>(__builtin_ctz(zeros));
        high |= highs & ((1u << z) - 1);
        const bool restOfStep = (~zeros & 0xFFFFu & (~0u << (z + 1))) == 0;
        return {at + z, restOfStep && IsBlank(p + at + 16, size - at - 16), high == 0};
      }
      high |= highs;
      if (at + 16 == size) return {size, true, high == 0};
    }
  }
#endif
  uint64_t high = 0;  // the bytes before the NUL, or-ed together
  uint32_t i = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  constexpr uint64_t kLow = 0x0101010101010101ull;
  for (; i + 8 <= size; i += 8) {  // eight bytes a step: a walk asks it of every value of a table
    const uint64_t w = LoadWord(p + i);
    const uint64_t zeros = (w - kLow) & ~w & kHigh;  // exact up to the first zero byte
    if (!zeros) {
      high |= w;
      continue;
    }
    const unsigned at = static_cast<unsigned>(__builtin_ctzll(zeros)) / 8;
    if (at) high |= w & (~uint64_t{0} >> (64 - 8 * at));
    const bool restOfWord = at == 7 || (w >> (8 * (at + 1))) == 0;
    return {i + at, restOfWord && IsBlank(p + i + 8, size - i - 8), !(high & kHigh)};
  }
#endif
  for (; i < size; ++i) {
    if (!p[i]) return {i, IsBlank(p + i + 1, size - i - 1), !(high & kHigh)};
    high |= p[i];
  }
  return {size, true, !(high & kHigh)};
}

// A logical field's byte: false, true or blank.
inline bool LogicalValid(const uint8_t* p) {
  return p[0] == kLogicalFalse || p[0] == kLogicalTrue || p[0] == 0;
}
// ValidateField's question for the types whose values are read to tell (dates, times, numbers,
// blob references).
bool ValueFieldValid(const FieldDesc& f, const uint8_t* p);
// ValidateField's question answered without the reason (a walk over every record asks it).
#if defined(__GNUC__)
__attribute__((always_inline))  // in the walks' loops, where a call costs as much as the check
#endif
inline bool
FieldValid(const FieldDesc& f, const uint8_t* p) {
  switch (f.type) {
    case FieldType::Alpha: return ShapeOfAlpha(p, f.size).valid;
    case FieldType::Logical: return LogicalValid(p);
    default: return ValueFieldValid(f, p);
  }
}

// Dates: day numbers where 0001-01-01 = 1 (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t days, int64_t& y, unsigned& m, unsigned& d);
// A value's text where it is shown or exported: a date as YYYY-MM-DD, a time of day (ms since
// midnight) as HH:MM:SS, with .mmm when `millis`, a timestamp (ms since day 1 began, rounded to
// the millisecond) as its date and time joined by T.
std::string DateText(int64_t days);
std::string TimeText(int64_t ms, bool millis = true);
std::string TimestampText(double ms);

// BCD text (e.g. "-12.50") to our 17-byte layout with `decimals` digits after the point.
bool EncodeBcd(const std::string& decimal, uint8_t decimals, uint8_t* p);
// Our layout back to text; nothing for bytes that are not in our layout.
std::optional<std::string> DecodeBcd(const uint8_t* p, uint8_t decimals);

}  // namespace engine

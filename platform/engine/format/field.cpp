#include "engine/format/field.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace engine {

// The reference is ten bytes, little-endian: offset at 0, length at 4, modNr at 8. In a field it
// follows the leader, so callers pass p + leader and not the start of the field.
BlobRef BlobRef::Decode(const uint8_t* p) {
  BlobRef r;
  r.offset = GetLE32(p);
  r.length = GetLE32(p + 4);
  r.modNr = GetLE16(p + 8);
  return r;
}

void BlobRef::Encode(uint8_t* p) const {
  PutLE32(p, offset);
  PutLE32(p + 4, length);
  PutLE16(p + 8, modNr);
}

// Counts days with 0001-01-01 as day 1. The year is taken to start in March, so the leap day comes
// last and one formula covers the month lengths; January and February count towards the year
// before. Expects m in 1 to 12.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Rounds the 400-year era down for negative years too; plain division rounds towards zero and
  // would make the year within the era negative.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March: for 1 May the month index is 2, and (153 * 2 + 2) / 5 gives 61, the days
  // of March and April together.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468 + 719163;  // 1970-01-01 is day 719163
}

// Inverse of DaysFromCivil. Day 719163 gives z 719468, era 4, doe 135080, yoe 369 and doy 306,
// which comes out as 1970-01-01.
void CivilFromDays(int64_t days, int64_t& y, unsigned& m, unsigned& d) {
  const int64_t z = days - 719163 + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days passed so far out of the count, so that the last day of a leap year does
  // not spill into the next year when divided by 365.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March, so 10 and 11 are January and February, which belong to the following
  // civil year; hence the added 1 in y.
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

std::string DateText(int64_t days) {
  int64_t y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(days, y, m, d);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
  return buf;
}

std::string TimeText(int64_t ms, bool millis) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(ms / 3600000),
                static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60));
  std::string text = buf;
  if (millis) {
    std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(ms % 1000));
    text += buf;
  }
  return text;
}

std::string TimestampText(double ms) {
  const int64_t total = static_cast<int64_t>(std::llround(ms));
  return DateText(total / kMsPerDay) + "T" + TimeText(total % kMsPerDay);
}

namespace {
constexpr uint8_t kBcdPositive = 0xC0;
constexpr uint8_t kBcdNegative = 0x3F;
constexpr int kBcdDigits = 32;

// Digit i of the 32, high half of each byte first; byte 0 holds the sign and is skipped.
int Nibble(const uint8_t* p, int i) {
  return (i % 2 == 0) ? (p[1 + i / 2] >> 4) : (p[1 + i / 2] & 0x0F);
}
}  // namespace

// Gives text such as "-12.50": leading zeros go, the fraction keeps all its decimals. An unknown
// sign byte or a nibble above 9 gives nullopt, which DecodeField turns into an opaque value.
std::optional<std::string> DecodeBcd(const uint8_t* p, uint8_t decimals) {
  if (decimals > kBcdDigits) return std::nullopt;
  uint8_t b[kBcdSize];
  bool negative = false;
  if (p[0] == kBcdPositive) {
    std::memcpy(b, p, kBcdSize);
  } else if (p[0] == kBcdNegative) {
    // A negative number is stored with every bit inverted, sign byte included, so larger
    // magnitudes sort lower in byte order. Inverting again gives plain digits.
    for (size_t i = 0; i < kBcdSize; ++i) b[i] = static_cast<uint8_t>(~p[i]);
    negative = true;
  } else {
    return std::nullopt;
  }
  std::string digits;
  for (int i = 0; i < kBcdDigits; ++i) {
    const int n = Nibble(b, i);
    if (n > 9) return std::nullopt;
    digits += static_cast<char>('0' + n);
  }
  std::string intPart = digits.substr(0, kBcdDigits - decimals);
  std::string frac = digits.substr(kBcdDigits - decimals);
  const size_t nz = intPart.find_first_not_of('0');
  intPart = nz == std::string::npos ? "0" : intPart.substr(nz);
  std::string out = (negative ? "-" : "") + intPart;
  if (!frac.empty()) out += "." + frac;
  return out;
}

// Writes p only on success. With 2 decimals "-12.5" becomes the digits ...1250, and after
// inversion the field starts with 3F and ends with ED AF.
bool EncodeBcd(const std::string& text, uint8_t decimals, uint8_t* p) {
  if (decimals > kBcdDigits) return false;
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  std::string intPart, frac;
  bool point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && !point)
      point = true;
    else if (c >= '0' && c <= '9')
      (point ? frac : intPart) += c;
    else
      return false;
  }
  // Lets "5." and ".5" through but refuses an empty text, a lone sign and a lone point.
  if (intPart.empty() && frac.empty()) return false;
  const size_t nz = intPart.find_first_not_of('0');
  intPart = nz == std::string::npos ? "" : intPart.substr(nz);
  if (intPart.size() > static_cast<size_t>(kBcdDigits - decimals)) return false;
  if (frac.size() > decimals) {
    // Surplus decimals may go only when they are zeros: with 2 decimals "1.500" is stored as 1.50,
    // while "1.505" is refused and not rounded.
    if (frac.find_first_not_of('0', decimals) != std::string::npos)
      return false;  // would lose digits
    frac.resize(decimals);
  }
  frac.resize(decimals, '0');
  const std::string digits =
      std::string(kBcdDigits - decimals - intPart.size(), '0') + intPart + frac;
  // The other bytes start at zero, which the |= of the two halves below relies on.
  uint8_t b[kBcdSize] = {kBcdPositive};
  for (int k = 0; k < kBcdDigits; ++k) {
    const uint8_t n = static_cast<uint8_t>(digits[k] - '0');
    b[1 + k / 2] |= (k % 2 == 0) ? static_cast<uint8_t>(n << 4) : n;
  }
  // Zero keeps the positive form even when written "-0", so it has a single encoding.
  if (negative && digits.find_first_not_of('0') != std::string::npos)
    for (auto& x : b) x = static_cast<uint8_t>(~x);
  std::memcpy(p, b, kBcdSize);
  return true;
}

Value DecodeField(const FieldDesc& f, const uint8_t* p) {
  if (f.type != FieldType::RawBytes && IsBlank(p, f.size)) return Value::Blank();
  switch (f.type) {
    case FieldType::Alpha: {
      size_t n = 0;
      while (n < f.size && p[n]) ++n;
      return Value::Text(std::string(reinterpret_cast<const char*>(p), n));
    }
    case FieldType::Short: return Value::Int(DecodeSortableInt(p, 2));
    case FieldType::Long:
    case FieldType::AutoInc: return Value::Int(DecodeSortableInt(p, 4));
    case FieldType::Date: return Value::Date(DecodeSortableInt(p, 4));
    case FieldType::Time: return Value::Time(DecodeSortableInt(p, 4));
    case FieldType::Money:
    case FieldType::Number: return Value::Double(DecodeSortableDouble(p));
    case FieldType::Timestamp: return Value::Timestamp(DecodeSortableDouble(p));
    case FieldType::Logical: return Value::Logical(p[0] == kLogicalTrue);
    case FieldType::RawBytes: {
      if (IsBlank(p, f.size)) return Value::Blank();
      size_t n = f.size;
      while (n > 0 && p[n - 1] == 0) --n;  // zero-padded
      return Value::RawBytes(std::string(reinterpret_cast<const char*>(p), n));
    }
    case FieldType::Bcd: {
      if (auto text = DecodeBcd(p, f.sizeByte)) return Value::Bcd(*text);
      Value v;
      v.kind = Value::Kind::Opaque;
      v.s.assign(reinterpret_cast<const char*>(p), f.size);
      return v;
    }
    case FieldType::Memo:
    case FieldType::Blob:
    case FieldType::FmtMemo:
    case FieldType::Ole:
    case FieldType::Graphic: {
      Value v;
      v.kind = Value::Kind::Blob;
      const uint32_t leader = f.size - kBlobReferenceSize;
      v.blob = BlobRef::Decode(p + leader);
      v.s.assign(reinterpret_cast<const char*>(p), leader);
      return v;
    }
  }
  return Value::Blank();
}

Status EncodeField(const FieldDesc& f, const Value& v, uint8_t* p) {
  auto fail = [](const std::string& why) { return Status::InvalidArgument(why); };
  std::memset(p, 0, f.size);
  if (v.blank()) return Status::OK();
  auto needInt = [&](int64_t lo, int64_t hi, size_t n) {
    if (v.kind != Value::Kind::Int && v.kind != Value::Kind::Date && v.kind != Value::Kind::Time)
      return fail("not an integer value");
    if (v.i < lo || v.i > hi) return fail("value " + std::to_string(v.i) + " out of range");
    EncodeSortableInt(p, n, v.i);
    return Status::OK();
  };
  switch (f.type) {
    case FieldType::Alpha:
      if (v.kind != Value::Kind::Text) return fail("not a text value");
      if (v.s.size() > f.size)
        return fail("text of " + std::to_string(v.s.size()) + " bytes in a field of " +
                    std::to_string(f.size));
      if (v.s.find('\0') != std::string::npos) return fail("text holds a NUL byte");
      std::memcpy(p, v.s.data(), v.s.size());
      return Status::OK();
    case FieldType::Short: return needInt(-32767, 32767, 2);
    case FieldType::Long:
    case FieldType::AutoInc: return needInt(-2147483647LL, 2147483647LL, 4);
    case FieldType::Date: return needInt(1, 2147483647LL, 4);
    case FieldType::Time: return needInt(0, kMsPerDay - 1, 4);
    case FieldType::Money:
    case FieldType::Number:
    case FieldType::Timestamp: {
      double d;
      if (v.kind == Value::Kind::Double || v.kind == Value::Kind::Timestamp)
        d = v.d;
      else if (v.kind == Value::Kind::Int)
        d = static_cast<double>(v.i);
      else
        return fail("not a number");
      if (std::isnan(d)) return fail("not a number");
      EncodeSortableDouble(p, d);
      return Status::OK();
    }
    case FieldType::Logical:
      if (v.kind != Value::Kind::Logical) return fail("not a logical value");
      p[0] = v.i ? kLogicalTrue : kLogicalFalse;
      return Status::OK();
    case FieldType::RawBytes:
      if (v.s.size() > f.size) return fail("too many bytes for the field");
      std::memcpy(p, v.s.data(), v.s.size());
      return Status::OK();
    case FieldType::Bcd:
      if (v.kind == Value::Kind::Opaque && v.s.size() == kBcdSize) {
        std::memcpy(p, v.s.data(), kBcdSize);
        return Status::OK();
      }
      if (v.kind != Value::Kind::Bcd) return fail("not a BCD value");
      if (!EncodeBcd(v.s, f.sizeByte, p)) return fail("'" + v.s + "' does not fit the BCD field");
      return Status::OK();
    case FieldType::Memo:
    case FieldType::Blob:
    case FieldType::FmtMemo:
    case FieldType::Ole:
    case FieldType::Graphic: {
      if (v.kind != Value::Kind::Blob) return fail("not a blob value");
      const uint32_t leader = f.size - kBlobReferenceSize;
      std::memcpy(p, v.s.data(), std::min<size_t>(leader, v.s.size()));
      v.blob.Encode(p + leader);
      return Status::OK();
    }
  }
  return fail("unknown field type");
}

// Must name the same types as the checks in ValidateField: a type missing here passes
// ValueFieldValid without its bytes being looked at.
bool FieldCanBeInvalid(FieldType t) {
  switch (t) {
    case FieldType::Logical:
    case FieldType::Time:
    case FieldType::Date:
    case FieldType::Alpha:
    case FieldType::Number:
    case FieldType::Money:
    case FieldType::Timestamp:
    case FieldType::Memo:
    case FieldType::Blob:
    case FieldType::FmtMemo:
    case FieldType::Ole:
    case FieldType::Graphic: return true;
    default: return false;
  }
}

bool ValueFieldValid(const FieldDesc& f, const uint8_t* p) {
  return !FieldCanBeInvalid(f.type) || !ValidateField(f, p);
}

// Returns the complaint as text, or nullopt when the field is in order; a blank is in order for
// any type.
std::optional<std::string> ValidateField(const FieldDesc& f, const uint8_t* p) {
  if (IsBlank(p, f.size)) return std::nullopt;
  switch (f.type) {
    case FieldType::Logical:
      if (p[0] != kLogicalFalse && p[0] != kLogicalTrue) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "logical byte 0x%02X is not 00, 80 or 81", p[0]);
        return std::string(buf);
      }
      return std::nullopt;
    case FieldType::Time: {
      const int64_t ms = DecodeSortableInt(p, 4);
      if (ms < 0 || ms >= kMsPerDay)
        return "time " + std::to_string(ms) + " ms is not a time of day";
      return std::nullopt;
    }
    case FieldType::Date: {
      const int64_t days = DecodeSortableInt(p, 4);
      if (days < 1 || days > kMaxDate)
        return "date " + std::to_string(days) + " is not a calendar day";
      return std::nullopt;
    }
    case FieldType::Alpha: {
      size_t n = 0;
      while (n < f.size && p[n]) ++n;
      // DecodeField stops at the first NUL, so these bytes would go unnoticed in the value. "AB",
      // NUL, "C" in a field of 4 is reported at 2.
      for (size_t i = n; i < f.size; ++i)
        if (p[i]) return "alpha bytes after the terminating NUL at " + std::to_string(n);
      return std::nullopt;
    }
    case FieldType::Number:
    case FieldType::Money:
    case FieldType::Timestamp: {
      const double d = DecodeSortableDouble(p);
      if (std::isnan(d)) return std::string("not a number");
      return std::nullopt;
    }
    case FieldType::Memo:
    case FieldType::Blob:
    case FieldType::FmtMemo:
    case FieldType::Ole:
    case FieldType::Graphic: {
      const uint32_t leader = f.size - kBlobReferenceSize;
      const BlobRef r = BlobRef::Decode(p + leader);
      // Offset 0 means the contents sit in the leader itself, so a length of 12 with a leader of
      // 10 cannot be true.
      if (r.offset == 0 && r.length > leader)
        return "inline blob of " + std::to_string(r.length) + " bytes in a leader of " +
               std::to_string(leader);
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

}  // namespace engine

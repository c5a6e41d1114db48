#include "engine/format/collation.h"

#include <algorithm>

namespace engine {

namespace {
bool IsByteOrder(const std::string& n) { return n == "ascii" || n == "DBWINUS0"; }
bool IsInternational(const std::string& n) {
  return n == "intl" || n == "ANSIINTL" || n == "ANSII850" || n == "ANSII437" || n == "INTL850" || n == "INTL437";
}

// The characters of an alpha value, up to its first NUL.
std::vector<uint32_t> Chars(const CodePageText* text, const uint8_t* p, size_t size) {
  size_t n = 0;
  while (n < size && p[n]) ++n;
  std::vector<uint32_t> out;
  out.reserve(n);
  for (size_t i = 0; i < n;) {
    const CodePageText::Char c = text ? text->Next(p + i, n - i) : CodePageText::Char{p[i], 1};
    out.push_back(c.code);
    i += c.length;
  }
  return out;
}

template <typename Weight>
int CompareLevel(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, Weight w) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const uint32_t x = w(a[i]), y = w(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}
}  // namespace

Collation Collation::For(const std::string& sortOrderName, int codePage) {
  Collation c;
  if (IsByteOrder(sortOrderName)) {
    c.kind_ = Kind::kBytes;
  } else if (IsInternational(sortOrderName)) {
    c.kind_ = Kind::kInternational;
    c.text_ = CodePageText::For(codePage);
  } else {
    c.kind_ = Kind::kUnknown;
  }
  return c;
}

int Collation::CompareText(const uint8_t* a, const uint8_t* b, size_t size, bool caseInsensitive) const {
  if (kind_ != Kind::kInternational) return std::memcmp(a, b, size);
  if (std::memcmp(a, b, size) == 0) return 0;
  const std::vector<uint32_t> x = Chars(text_, a, size), y = Chars(text_, b, size);
  // 1. base letters (case folded too where the index is case-insensitive)
  int c = CompareLevel(x, y, [&](uint32_t ch) { return caseInsensitive ? BaseLetter(UnicodeUpper(ch)) : BaseLetter(ch); });
  // 2. accents, case folded; 3. case; 4. bytes
  if (c == 0) c = CompareLevel(x, y, [](uint32_t ch) { return UnicodeUpper(ch); });
  if (c == 0) c = CompareLevel(x, y, [](uint32_t ch) { return ch; });
  if (c == 0) c = std::memcmp(a, b, size);
  return c;
}

KeyLayout PrimaryKeyLayout(const std::vector<FieldDesc>& fields, uint16_t keyFields, const std::string& sortOrder,
                           int codePage) {
  KeyLayout k;
  k.sortOrderName = sortOrder;
  k.collation = Collation::For(sortOrder, codePage);
  for (uint16_t i = 0; i < keyFields && i < fields.size(); ++i)
    k.parts.push_back({fields[i].offset, fields[i].size, false, fields[i].type == FieldType::Alpha, false});
  return k;
}

KeyLayout SecondaryKeyLayout(const std::vector<FieldDesc>& xfields, size_t indexed, const std::vector<bool>& descending,
                             bool caseInsensitive, const std::string& sortOrder, int codePage) {
  KeyLayout k;
  k.sortOrderName = sortOrder;
  k.collation = Collation::For(sortOrder, codePage);
  for (size_t i = 0; i + 1 < xfields.size(); ++i) {
    const bool isIndexed = i < indexed;
    k.parts.push_back({xfields[i].offset, xfields[i].size, isIndexed && i < descending.size() && descending[i],
                       xfields[i].type == FieldType::Alpha, isIndexed && caseInsensitive});
  }
  return k;
}

int CompareKeys(const KeyLayout& k, const uint8_t* a, const uint8_t* b) {
  for (const auto& p : k.parts) {
    const int c = p.text ? k.collation.CompareText(a + p.offset, b + p.offset, p.size, p.caseInsensitive)
                         : std::memcmp(a + p.offset, b + p.offset, p.size);
    if (c != 0) return p.descending ? -c : c;
  }
  return 0;
}

void FoldText(uint8_t* p, size_t size, const CodePageText* text) {
  size_t n = 0;
  while (n < size && p[n]) ++n;
  if (text) {
    const std::string up = text->Upper(std::string_view(reinterpret_cast<const char*>(p), n));
    std::memcpy(p, up.data(), n);
  } else {
    for (size_t i = 0; i < n; ++i)
      if (p[i] >= 'a' && p[i] <= 'z') p[i] = static_cast<uint8_t>(p[i] - 32);
  }
}

}  // namespace engine

#include "engine/format/collation.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/base/ascii.h"

namespace engine {

namespace {
// Sort-order names compared without regard to case: the real files write `intl850` and
// `INTL850`, `ancyrr` and `ANCYRR` for the same order.
bool NameIs(const std::string& n, std::initializer_list<const char*> names) {
  for (const char* want : names)
    if (AsciiSameIgnoringCase(n, want)) return true;
  return false;
}
bool IsByteOrder(const std::string& n) { return NameIs(n, {"ascii", "DBWINUS0"}); }
bool IsInternational(const std::string& n) {
  return NameIs(n, {"intl", "ANSIINTL", "ANSII850", "ANSII437", "INTL850", "INTL437", "DB850US0"});
}
bool IsCyrillic(const std::string& n) { return NameIs(n, {"cyrr", "ancyrr", "db866ru0"}); }
bool IsTurkish(const std::string& n) { return NameIs(n, {"turk"}); }

// The first-level place of a capital letter of the Turkish alphabet that is a letter of its own:
// Ç after C, Ğ after G, İ after the dotless I, Ö after O, Ş after S, Ü after U. 0 for the others.
uint32_t TurkishPlace(uint32_t c) {
  switch (c) {
    case 0xC7: return 'C' * 4 + 2;   // Ç
    case 0x11E: return 'G' * 4 + 2;  // Ğ
    case 0x130: return 'I' * 4 + 2;  // İ
    case 0xD6: return 'O' * 4 + 2;   // Ö
    case 0x15E: return 'S' * 4 + 2;  // Ş
    case 0xDC: return 'U' * 4 + 2;   // Ü
    default: return 0;
  }
}

// The first-level place of a capital Cyrillic letter: the Russian alphabet as Unicode orders it
// (А..Я), with Ё after Е and the letters of the other alphabets after the Russian letter they
// follow in theirs (Ґ after Г, Є after Е, І and Ї after И, Ў after У, ...). Every weight is a
// character's number times 4, so these fit between two letters.
uint32_t CyrillicPlace(uint32_t c) {
  switch (c) {
    case 0x401: return 0x415 * 4 + 1;  // Ё after Е
    case 0x404: return 0x415 * 4 + 2;  // Є
    case 0x402: return 0x414 * 4 + 1;  // Ђ after Д
    case 0x490: return 0x413 * 4 + 1;  // Ґ after Г
    case 0x403: return 0x413 * 4 + 2;  // Ѓ
    case 0x405: return 0x417 * 4 + 1;  // Ѕ after З
    case 0x406: return 0x418 * 4 + 1;  // І after И
    case 0x407: return 0x418 * 4 + 2;  // Ї
    case 0x408: return 0x419 * 4 + 1;  // Ј after Й
    case 0x40C: return 0x41A * 4 + 1;  // Ќ after К
    case 0x409: return 0x41B * 4 + 1;  // Љ after Л
    case 0x40A: return 0x41D * 4 + 1;  // Њ after Н
    case 0x40B: return 0x422 * 4 + 1;  // Ћ after Т
    case 0x40E: return 0x423 * 4 + 1;  // Ў after У
    case 0x40F: return 0x427 * 4 + 1;  // Џ after Ч
    case 0x400: return 0x415 * 4;      // Ѐ: Е with an accent
    case 0x40D: return 0x418 * 4;      // Ѝ: И with an accent
    default: return c * 4;
  }
}
}  // namespace

Collation::Weights Collation::Weigh(uint32_t ch, Kind kind) {
  Weights w;
  const Casing casing = kind == Kind::kTurkish ? Casing::kTurkish : Casing::kUnicode;
  uint32_t upper = UpperIn(casing, ch);
  if (ch < 0x100 && upper >= 0x180)
    upper = ch;  // µ: not the Greek capital the system's table gives
  const uint32_t own = kind == Kind::kTurkish ? TurkishPlace(upper) : 0;
  w.letter = own ? own : CyrillicPlace(UnicodeUpper(BaseLetter(upper)));
  w.accent = upper;
  w.upper = upper == ch ? 1 : 0;
  return w;
}

// The weights of every byte of a single-byte code page, made once per code page, and the place
// of each byte's first-level weight among those of bytes 1-255 (from 1; at most 255 of them).
struct Collation::ByteWeights {
  Weights of[256];
  uint8_t letterRank[256];
};

const Collation::ByteWeights* Collation::WeightsFor(const CodePageText* text, Kind kind) {
  static std::mutex mutex;
  static std::map<std::pair<int, Kind>, std::unique_ptr<ByteWeights>> tables;
  const std::pair key(text ? text->codePage() : 0, kind);
  std::lock_guard lock(mutex);
  auto& slot = tables[key];
  if (!slot) {
    slot = std::make_unique<ByteWeights>();
    for (int b = 0; b < 256; ++b) {
      const uint8_t byte = static_cast<uint8_t>(b);
      slot->of[b] = Weigh(text ? text->Next(&byte, 1).code : byte, kind);
    }
    std::vector<uint32_t> letters;
    for (int b = 1; b < 256; ++b) letters.push_back(slot->of[b].letter);
    std::sort(letters.begin(), letters.end());
    letters.erase(std::unique(letters.begin(), letters.end()), letters.end());
    slot->letterRank[0] = 0;
    for (int b = 1; b < 256; ++b)
      slot->letterRank[b] = static_cast<uint8_t>(
          1 +
          (std::lower_bound(letters.begin(), letters.end(), slot->of[b].letter) - letters.begin()));
  }
  return slot.get();
}

Collation Collation::For(const std::string& sortOrderName, int codePage) {
  Collation c;
  if (IsByteOrder(sortOrderName)) {
    c.kind_ = Kind::kBytes;
    return c;
  }
  if (IsInternational(sortOrderName))
    c.kind_ = Kind::kInternational;
  else if (IsCyrillic(sortOrderName))
    c.kind_ = Kind::kCyrillic;
  else if (IsTurkish(sortOrderName))
    c.kind_ = Kind::kTurkish;
  else
    return c.kind_ = Kind::kUnknown, c;
  c.text_ = CodePageText::For(codePage, CasingOf(sortOrderName));
  if (!c.text_ || !c.text_->doubleByte()) c.bytes_ = WeightsFor(c.text_, c.kind_);
  return c;
}

Casing CasingOf(const std::string& sortOrderName) {
  return IsTurkish(sortOrderName) ? Casing::kTurkish : Casing::kUnicode;
}

namespace {
size_t TextLength(const uint8_t* p, size_t size) {
  const void* nul = std::memchr(p, 0, size);
  return nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - p) : size;
}

// One level over two weight sequences: the first difference decides, else the shorter first.
template <typename At>
int CompareLevel(size_t n, size_t m, At at) {
  for (size_t i = 0, e = std::min(n, m); i < e; ++i) {
    const auto [x, y] = at(i);
    if (x != y) return x < y ? -1 : 1;
  }
  return n == m ? 0 : (n < m ? -1 : 1);
}
}  // namespace

uint64_t Collation::LetterPrefix(const uint8_t* p, size_t size, size_t from) const {
  // Eight characters, each as the place of its first-level weight (one byte), 0 past the end.
  uint64_t v = 0;
  bool ended = std::memchr(p, 0, std::min(from, size)) != nullptr;
  for (size_t i = from; i < from + 8; ++i) {
    ended = ended || i >= size || p[i] == 0;
    v = v << 8 | (ended ? 0 : bytes_->letterRank[p[i]]);
  }
  return v;
}

int Collation::CompareText(const uint8_t* a, const uint8_t* b, size_t size) const {
  if (kind_ == Kind::kBytes || kind_ == Kind::kUnknown) return std::memcmp(a, b, size);
  if (std::memcmp(a, b, size) == 0) return 0;
  const size_t n = TextLength(a, size), m = TextLength(b, size);
  int c = 0;
  if (bytes_) {
    const Weights* w = bytes_->of;
    c = CompareLevel(n, m, [&](size_t i) { return std::pair(w[a[i]].letter, w[b[i]].letter); });
    if (c == 0)
      c = CompareLevel(n, m, [&](size_t i) { return std::pair(w[a[i]].accent, w[b[i]].accent); });
    if (c == 0)
      c = CompareLevel(n, m, [&](size_t i) { return std::pair(w[a[i]].upper, w[b[i]].upper); });
  } else {  // a double-byte code page: characters of one or two bytes, weighed as they come
    std::vector<Weights> x, y;
    for (size_t i = 0; i < n;) {
      const CodePageText::Char ch = text_->Next(a + i, n - i);
      x.push_back(Weigh(ch.code, kind_));
      i += ch.length;
    }
    for (size_t i = 0; i < m;) {
      const CodePageText::Char ch = text_->Next(b + i, m - i);
      y.push_back(Weigh(ch.code, kind_));
      i += ch.length;
    }
    c = CompareLevel(x.size(), y.size(),
                     [&](size_t i) { return std::pair(x[i].letter, y[i].letter); });
    if (c == 0)
      c = CompareLevel(x.size(), y.size(),
                       [&](size_t i) { return std::pair(x[i].accent, y[i].accent); });
    if (c == 0)
      c = CompareLevel(x.size(), y.size(),
                       [&](size_t i) { return std::pair(x[i].upper, y[i].upper); });
  }
  return c != 0 ? c : std::memcmp(a, b, size);
}
namespace {
void NotePlainRun(KeyLayout& k) {
  uint32_t end = 0;
  for (const auto& p : k.parts) {
    if (p.text || p.descending || p.offset != end) return;
    end += p.size;
  }
  k.plainBytes = end;
}
}  // namespace

KeyLayout PrimaryKeyLayout(const std::vector<FieldDesc>& fields, uint16_t keyFields,
                           const std::string& sortOrder, int codePage) {
  KeyLayout k;
  k.sortOrderName = sortOrder;
  k.collation = Collation::For(sortOrder, codePage);
  for (uint16_t i = 0; i < keyFields && i < fields.size(); ++i)
    k.parts.push_back(
        {fields[i].offset, fields[i].size, false, fields[i].type == FieldType::Alpha});
  NotePlainRun(k);
  return k;
}

KeyLayout SecondaryKeyLayout(const std::vector<FieldDesc>& xfields, size_t indexed,
                             const std::vector<bool>& descending, const std::string& sortOrder,
                             int codePage) {
  KeyLayout k;
  k.sortOrderName = sortOrder;
  k.collation = Collation::For(sortOrder, codePage);
  for (size_t i = 0; i + 1 < xfields.size(); ++i) {
    const bool isIndexed = i < indexed;
    k.parts.push_back({xfields[i].offset, xfields[i].size,
                       isIndexed && i < descending.size() && descending[i],
                       xfields[i].type == FieldType::Alpha});
  }
  NotePlainRun(k);
  return k;
}

int CompareKeyParts(const KeyLayout& k, const uint8_t* a, const uint8_t* b) {
  for (const auto& p : k.parts) {
    const int c = p.text ? k.collation.CompareText(a + p.offset, b + p.offset, p.size)
                         : CompareBytes(a + p.offset, b + p.offset, p.size);
    if (c != 0) return p.descending ? -c : c;
  }
  return 0;
}

bool MayStandInAnUnknownOrder(const KeyLayout& k, const uint8_t* a, const uint8_t* b) {
  if (k.collation.known()) return false;
  for (const auto& p : k.parts)
    if (std::memcmp(a + p.offset, b + p.offset, p.size) != 0) return p.text;
  return false;
}

void FoldText(uint8_t* p, size_t size, const CodePageText* text) {
  size_t n = 0;
  while (n < size && p[n]) ++n;
  if (text) {
    const std::string up = text->Upper(std::string_view(reinterpret_cast<const char*>(p), n));
    std::memcpy(p, up.data(), n);
  } else {
    AsciiUpperInPlace(p, n);
  }
}

}  // namespace engine

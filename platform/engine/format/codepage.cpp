/*
 * Maps between code-page bytes and characters and gives upper cases, with the system's converter
 * asked only while tables are built or non-ASCII text is encoded. CodePageText::For makes one set
 * of tables per code page and casing under a lock; Next and Upper then read that finished set
 * without locking. UpperIn shapes the upper-case tables and, with BaseLetter, the weights
 * Collation sorts by.
 */
#include "engine/format/codepage.h"

#include <map>
#include <memory>
#include <mutex>

#include "engine/format/codepage_convert.h"

namespace engine {

// An empty name means the code page is not in this list, which the Windows converter takes as
// unsupported.
std::string CodePageName(int cp) {
  switch (cp) {
    case 437:
    case 737:
    case 850:
    case 852:
    case 855:
    case 857:
    case 860:
    case 861:
    case 862:
    case 863:
    case 865:
    case 866:
    case 869:
    case 874:
    case 932:
    case 936:
    case 949:
    case 950:
    case 1250:
    case 1251:
    case 1252:
    case 1253:
    case 1254:
    case 1255:
    case 1256:
    case 1257:
    case 1258: return "CP" + std::to_string(cp);
    default: return {};
  }
}

// ASCII text, the empty string included, succeeds without a look at codePage, even an unsupported
// one. out is cleared first, so utf8 must not view its buffer.
bool FromUtf8(std::string_view utf8, int codePage, std::string& out) {
  out.clear();
  bool ascii = true;
  for (char ch : utf8) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
  if (ascii) {
    out.assign(utf8);
    return true;
  }
  return EncodeUtf8(utf8, codePage, out);
}

uint32_t BaseLetter(uint32_t c) {
  if (c < 0xC0) return c;
  // U+00C0 .. U+017F: Latin-1 letters and Latin Extended-A, to their base letters.
  static const char kLatin[] =
      "AAAAAAACEEEEIIII"   // C0-CF (Æ as A)
      "DNOOOOO*OUUUUYTs"   // D0-DF (× stays, Þ as T, ß as s)
      "aaaaaaaceeeeiiii"   // E0-EF
      "dnooooo/ouuuuyty"   // F0-FF (÷ stays)
      "AaAaAaCcCcCcCcDd"   // 100-10F
      "DdEeEeEeEeEeGgGg"   // 110-11F
      "GgGgHhHhIiIiIiIi"   // 120-12F
      "IiIiJjKkkLlLlLlL"   // 130-13F
      "lLlNnNnNnnNnOoOo"   // 140-14F
      "OoOoRrRrRrSsSsSs"   // 150-15F
      "SsTtTtTtUuUuUuUu"   // 160-16F
      "UuUuWwYyYZzZzZzs";  // 170-17F
  if (c <= 0x17F) {
    // The case is kept: é (0xE9) is entry 0x29, 'e'. The markers '*' and '/' return the signs ×
    // and ÷ themselves.
    const char b = kLatin[c - 0xC0];
    return (b == '*' || b == '/') ? c : static_cast<uint32_t>(static_cast<unsigned char>(b));
  }
  switch (c) {  // Greek letters with tonos or dialytika
    case 0x386: return 0x391;
    case 0x388: return 0x395;
    case 0x389: return 0x397;
    case 0x38A:
    case 0x3AA: return 0x399;
    case 0x38C: return 0x39F;
    case 0x38E:
    case 0x3AB: return 0x3A5;
    case 0x38F: return 0x3A9;
    case 0x3AC: return 0x3B1;
    case 0x3AD: return 0x3B5;
    case 0x3AE: return 0x3B7;
    case 0x3AF:
    case 0x3CA:
    case 0x390: return 0x3B9;
    case 0x3CC: return 0x3BF;
    case 0x3CD:
    case 0x3CB:
    case 0x3B0: return 0x3C5;
    case 0x3CE: return 0x3C9;
    // Cyrillic passes through unchanged, so Ё still reaches Collation's CyrillicPlace as 0x401.
    default: return c;
  }
}

uint32_t UpperIn(Casing casing, uint32_t c) {
  if (casing == Casing::kTurkish) {
    if (c == 'i') return 0x130;  // İ
    if (c == 0x131) return 'I';  // the dotless ı (which the system's invariant casing may keep)
  }
  return UnicodeUpper(c);
}

namespace {
bool IsDoubleByte(int cp) { return cp == 932 || cp == 936 || cp == 949 || cp == 950; }
}  // namespace

CodePageText::CodePageText(int codePage, Casing casing)
    : codePage_(codePage), doubleByte_(IsDoubleByte(codePage)) {
  const CharConverter conv(codePage);
  // The code page's form of a character's upper case, when it has one of `len` bytes.
  auto upperBytes = [&](uint32_t code, size_t len, uint8_t* out) {
    const uint32_t u = UpperIn(casing, code);
    if (u == code) return false;
    size_t m = 0;
    // The length must match because Upper overwrites bytes in place.
    return conv.Encode(u, out, m) && m == len;
  };
  for (int b = 0; b < 256; ++b) {
    singleUpper_[b] = static_cast<uint8_t>(b);
    const uint8_t in = static_cast<uint8_t>(b);
    // A byte that is no character by itself must stay 0 here: Next and the lead-byte loop below
    // both test for that.
    if (b == 0 || !conv.Decode(&in, 1, single_[b])) continue;
    uint8_t up[8];
    if (upperBytes(single_[b], 1, up)) singleUpper_[b] = up[0];
  }
  if (!doubleByte_) return;
  double_.assign(65536, 0);
  doubleUpper_.assign(65536, 0);
  for (int lead = 0x81; lead < 256; ++lead) {
    // Next tries the single byte first, so a pair starting with such a byte would never be looked
    // up.
    if (single_[lead]) continue;
    for (int trail = 0x40; trail < 256; ++trail) {
      const uint8_t in[2] = {static_cast<uint8_t>(lead), static_cast<uint8_t>(trail)};
      const size_t at = static_cast<size_t>(lead) * 256 + static_cast<size_t>(trail);
      if (!conv.Decode(in, 2, double_[at])) continue;
      uint8_t up[8];
      // In 932, ａ (0x82 0x81) has the capital Ａ, stored as 0x8260; 0 tells Upper to leave the pair
      // alone.
      doubleUpper_[at] =
          upperBytes(double_[at], 2, up) ? static_cast<uint16_t>(up[0] << 8 | up[1]) : 0;
    }
  }
}

const CodePageText* CodePageText::For(int codePage, Casing casing) {
  static std::mutex mutex;
  static std::map<std::pair<int, Casing>, std::unique_ptr<CodePageText>> tables;
  std::lock_guard lock(mutex);
  const std::pair key(codePage, casing);
  auto it = tables.find(key);
  if (it != tables.end()) return it->second.get();
  std::unique_ptr<CodePageText> t;
  if (IsSupportedCodePage(codePage)) t.reset(new CodePageText(codePage, casing));
  // An unsupported code page is stored as null, so it is checked once per key. Entries are never
  // erased, which keeps the returned pointers valid for holders such as Collation.
  return tables.emplace(key, std::move(t)).first->second.get();
}

// n must be at least 1, as p[0] is read unchecked.
CodePageText::Char CodePageText::Next(const uint8_t* p, size_t n) const {
  if (p[0] < 0x80) return {p[0], 1};
  if (single_[p[0]]) return {single_[p[0]], 1};
  if (doubleByte_ && n >= 2) {
    const uint32_t c = double_[size_t{p[0]} * 256 + p[1]];
    if (c) return {c, 2};
  }
  // Only one byte is consumed, so the byte after a broken lead is still read on its own.
  return {0xFFFD, 1};
}

std::string CodePageText::Upper(std::string_view raw) const {
  std::string out(raw);
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  for (size_t i = 0; i < out.size();) {
    const Char c = Next(p + i, out.size() - i);
    // Stepping by whole characters protects trail bytes that look like ASCII letters: in 932, ヂ is
    // 0x83 0x61, and raising that 0x61 to 0x41 would make it ア.
    if (c.length == 2) {
      const uint16_t up = doubleUpper_[size_t{p[i]} * 256 + p[i + 1]];
      if (up) {
        p[i] = static_cast<uint8_t>(up >> 8);
        p[i + 1] = static_cast<uint8_t>(up);
      }
    } else {
      p[i] = singleUpper_[p[i]];
    }
    i += c.length;
  }
  return out;
}

}  // namespace engine

#include "engine/format/codepage.h"

#include <iconv.h>
#include <locale.h>
#include <wctype.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

namespace engine {

std::string CodePageName(int cp) {
  switch (cp) {
    case 437: case 737: case 850: case 852: case 855: case 857: case 860: case 861: case 862:
    case 863: case 865: case 866: case 869: case 874: case 932: case 936: case 949: case 950:
    case 1250: case 1251: case 1252: case 1253: case 1254: case 1255: case 1256: case 1257:
    case 1258:
      return "CP" + std::to_string(cp);
    default:
      return {};
  }
}

namespace {
struct Converter {
  iconv_t cd = reinterpret_cast<iconv_t>(-1);
  std::mutex mutex;
  ~Converter() {
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  }
};
Converter* GetConverter(const std::string& to, const std::string& from) {
  static std::mutex mapMutex;
  static std::map<std::string, std::unique_ptr<Converter>> cache;  // one per pair, for the process
  std::lock_guard lock(mapMutex);
  auto& c = cache[to + "<" + from];
  if (!c) {
    c = std::make_unique<Converter>();
    c->cd = iconv_open(to.c_str(), from.c_str());
  }
  return c->cd == reinterpret_cast<iconv_t>(-1) ? nullptr : c.get();
}

// Converts as much as possible; on a byte that does not convert, calls onBad and skips it.
template <typename OnBad>
bool Convert(Converter* c, std::string_view in, std::string& out, OnBad onBad) {
  std::lock_guard lock(c->mutex);
  iconv(c->cd, nullptr, nullptr, nullptr, nullptr);
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  char buf[1024];
  while (srcLeft > 0) {
    char* dst = buf;
    size_t dstLeft = sizeof buf;
    const size_t r = iconv(c->cd, &src, &srcLeft, &dst, &dstLeft);
    out.append(buf, static_cast<size_t>(dst - buf));
    if (r == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      if (!onBad(out)) return false;
      // Skip the byte that does not convert. A converter may have taken in all of an incomplete
      // sequence at the end already: then nothing is left to skip.
      if (srcLeft > 0) {
        ++src;
        --srcLeft;
      }
      iconv(c->cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  char* dst = buf;
  size_t dstLeft = sizeof buf;
  iconv(c->cd, nullptr, nullptr, &dst, &dstLeft);
  out.append(buf, static_cast<size_t>(dst - buf));
  return true;
}
}  // namespace

bool IsSupportedCodePage(int cp) {
  const std::string name = CodePageName(cp);
  return !name.empty() && GetConverter("UTF-8", name) != nullptr;
}

std::string ToUtf8(std::string_view raw, int codePage, size_t* undecodable) {
  std::string out;
  size_t bad = 0;
  bool ascii = true;
  for (char ch : raw) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
  Converter* c = ascii ? nullptr : GetConverter("UTF-8", CodePageName(codePage));
  if (ascii) {
    out.assign(raw);
  } else if (!c) {
    // Unknown code page: keep ASCII, mark the rest.
    for (char ch : raw) {
      if (static_cast<unsigned char>(ch) < 0x80) out += ch;
      else { out += "\xEF\xBF\xBD"; ++bad; }
    }
  } else {
    Convert(c, raw, out, [&](std::string& o) { o += "\xEF\xBF\xBD"; ++bad; return true; });
  }
  if (undecodable) *undecodable = bad;
  return out;
}

bool FromUtf8(std::string_view utf8, int codePage, std::string& out) {
  out.clear();
  bool ascii = true;
  for (char ch : utf8) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
  if (ascii) {
    out.assign(utf8);
    return true;
  }
  Converter* c = GetConverter(CodePageName(codePage), "UTF-8");
  if (!c) return false;
  return Convert(c, utf8, out, [](std::string&) { return false; });
}

uint32_t UnicodeUpper(uint32_t c) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  if (!utf8) return c;
  return static_cast<uint32_t>(towupper_l(static_cast<wint_t>(c), utf8));
}

uint32_t BaseLetter(uint32_t c) {
  if (c < 0xC0) return c;
  // U+00C0 .. U+017F: Latin-1 letters and Latin Extended-A, to their base letters.
  static const char kLatin[] =
      "AAAAAAACEEEEIIII"  // C0-CF (Æ as A)
      "DNOOOOO*OUUUUYTs"  // D0-DF (× stays, Þ as T, ß as s)
      "aaaaaaaceeeeiiii"  // E0-EF
      "dnooooo/ouuuuyty"  // F0-FF (÷ stays)
      "AaAaAaCcCcCcCcDd"  // 100-10F
      "DdEeEeEeEeEeGgGg"  // 110-11F
      "GgGgHhHhIiIiIiIi"  // 120-12F
      "IiIiJjKkkLlLlLlL"  // 130-13F
      "lLlNnNnNnnNnOoOo"  // 140-14F
      "OoOoRrRrRrSsSsSs"  // 150-15F
      "SsTtTtTtUuUuUuUu"  // 160-16F
      "UuUuWwYyYZzZzZzs"; // 170-17F
  if (c <= 0x17F) {
    const char b = kLatin[c - 0xC0];
    return (b == '*' || b == '/') ? c : static_cast<uint32_t>(static_cast<unsigned char>(b));
  }
  switch (c) {  // Greek letters with tonos or dialytika
    case 0x386: return 0x391;
    case 0x388: return 0x395;
    case 0x389: return 0x397;
    case 0x38A: case 0x3AA: return 0x399;
    case 0x38C: return 0x39F;
    case 0x38E: case 0x3AB: return 0x3A5;
    case 0x38F: return 0x3A9;
    case 0x3AC: return 0x3B1;
    case 0x3AD: return 0x3B5;
    case 0x3AE: return 0x3B7;
    case 0x3AF: case 0x3CA: case 0x390: return 0x3B9;
    case 0x3CC: return 0x3BF;
    case 0x3CD: case 0x3CB: case 0x3B0: return 0x3C5;
    case 0x3CE: return 0x3C9;
    default: return c;
  }
}

namespace {
bool IsDoubleByte(int cp) { return cp == 932 || cp == 936 || cp == 949 || cp == 950; }

// One conversion of a few bytes with its own descriptor (the tables are built once).
class Iconv {
 public:
  Iconv(const std::string& to, const std::string& from) : cd_(iconv_open(to.c_str(), from.c_str())) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  // Converts all of `in`; false when any of it does not convert.
  bool Run(const void* in, size_t n, uint8_t* out, size_t outSize, size_t& written) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char* src = static_cast<char*>(const_cast<void*>(in));
    char* dst = reinterpret_cast<char*>(out);
    size_t srcLeft = n, dstLeft = outSize;
    if (iconv(cd_, &src, &srcLeft, &dst, &dstLeft) == static_cast<size_t>(-1) || srcLeft != 0) return false;
    if (iconv(cd_, nullptr, nullptr, &dst, &dstLeft) == static_cast<size_t>(-1)) return false;
    written = outSize - dstLeft;
    return true;
  }

 private:
  iconv_t cd_;
};

uint32_t GetLE32At(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
}  // namespace

CodePageText::CodePageText(int codePage) : codePage_(codePage), doubleByte_(IsDoubleByte(codePage)) {
  const std::string name = CodePageName(codePage);
  Iconv dec("UTF-32LE", name), enc(name, "UTF-32LE");
  uint8_t buf[16];
  size_t n = 0;
  // The code page's form of a character's upper case, when it has one of `len` bytes.
  auto upperBytes = [&](uint32_t code, size_t len, uint8_t* out) {
    const uint32_t u = UnicodeUpper(code);
    if (u == code) return false;
    const uint8_t in[4] = {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
                           static_cast<uint8_t>(u >> 24)};
    size_t m = 0;
    if (!enc.Run(in, 4, out, 8, m) || m != len) return false;
    return true;
  };
  for (int b = 0; b < 256; ++b) {
    singleUpper_[b] = static_cast<uint8_t>(b);
    const uint8_t in = static_cast<uint8_t>(b);
    if (b == 0 || !dec.Run(&in, 1, buf, sizeof buf, n) || n != 4) continue;
    single_[b] = GetLE32At(buf);
    uint8_t up[8];
    if (upperBytes(single_[b], 1, up)) singleUpper_[b] = up[0];
  }
  if (!doubleByte_) return;
  double_.assign(65536, 0);
  doubleUpper_.assign(65536, 0);
  for (int lead = 0x81; lead < 256; ++lead) {
    if (single_[lead]) continue;
    for (int trail = 0x40; trail < 256; ++trail) {
      const uint8_t in[2] = {static_cast<uint8_t>(lead), static_cast<uint8_t>(trail)};
      if (!dec.Run(in, 2, buf, sizeof buf, n) || n != 4) continue;
      const size_t at = static_cast<size_t>(lead) * 256 + static_cast<size_t>(trail);
      double_[at] = GetLE32At(buf);
      uint8_t up[8];
      doubleUpper_[at] = upperBytes(double_[at], 2, up) ? static_cast<uint16_t>(up[0] << 8 | up[1]) : 0;
    }
  }
}

const CodePageText* CodePageText::For(int codePage) {
  static std::mutex mutex;
  static std::map<int, std::unique_ptr<CodePageText>> tables;
  std::lock_guard lock(mutex);
  auto it = tables.find(codePage);
  if (it != tables.end()) return it->second.get();
  std::unique_ptr<CodePageText> t;
  if (IsSupportedCodePage(codePage)) t.reset(new CodePageText(codePage));
  return tables.emplace(codePage, std::move(t)).first->second.get();
}

CodePageText::Char CodePageText::Next(const uint8_t* p, size_t n) const {
  if (p[0] < 0x80) return {p[0], 1};
  if (single_[p[0]]) return {single_[p[0]], 1};
  if (doubleByte_ && n >= 2) {
    const uint32_t c = double_[size_t{p[0]} * 256 + p[1]];
    if (c) return {c, 2};
  }
  return {0xFFFD, 1};
}

std::string CodePageText::Upper(std::string_view raw) const {
  std::string out(raw);
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  for (size_t i = 0; i < out.size();) {
    const Char c = Next(p + i, out.size() - i);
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

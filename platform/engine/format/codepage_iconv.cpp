// Code-page conversions through iconv.
#include <iconv.h>
#include <locale.h>
#include <wctype.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include "engine/format/codepage.h"
#include "engine/format/codepage_convert.h"

namespace engine {

namespace {
// An iconv descriptor carries conversion state between calls, so the mutex must be held for a
// whole conversion. The value -1 is what iconv_open returns on failure, and it must not be closed.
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
  // The key holds both directions apart: "UTF-8<CP866" decodes and "CP866<UTF-8" encodes. A failed
  // open stays cached as well and gives null on each later call without another attempt.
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
  // Returns the shared descriptor to its initial state, since an earlier conversion may have
  // stopped halfway.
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
      // A full buffer is no error: its contents are already appended and src has moved on, so the
      // loop resumes there.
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
  // A call without input writes out whatever the converter still holds back, such as a closing
  // shift sequence.
  iconv(c->cd, nullptr, nullptr, &dst, &dstLeft);
  out.append(buf, static_cast<size_t>(dst - buf));
  return true;
}
}  // namespace

bool IsSupportedCodePage(int cp) {
  const std::string name = CodePageName(cp);
  // The empty name has to be ruled out first, so that an unlisted number never reaches iconv_open.
  return !name.empty() && GetConverter("UTF-8", name) != nullptr;
}

std::string ToUtf8(std::string_view raw, int codePage, size_t* undecodable) {
  std::string out;
  size_t bad = 0;
  const bool ascii = IsAscii(raw);
  // ASCII text skips the converter and its locks altogether.
  Converter* c = ascii ? nullptr : GetConverter("UTF-8", CodePageName(codePage));
  if (ascii) {
    out.assign(raw);
  } else if (!c) {
    // Unknown code page: keep ASCII, mark the rest.
    for (char ch : raw) {
      if (static_cast<unsigned char>(ch) < 0x80)
        out += ch;
      else {
        out += "\xEF\xBF\xBD";
        ++bad;
      }
    }
  } else {
    // Returning true makes Convert skip one byte and go on, so each failure adds one U+FFFD and
    // one to the count.
    Convert(c, raw, out, [&](std::string& o) {
      o += "\xEF\xBF\xBD";
      ++bad;
      return true;
    });
  }
  if (undecodable) *undecodable = bad;
  return out;
}

bool EncodeUtf8(std::string_view utf8, int codePage, std::string& out) {
  Converter* c = GetConverter(CodePageName(codePage), "UTF-8");
  if (!c) return false;
  // Stops at the first character without a form in the code page. Convert appends as it goes, so
  // after false, out may hold the part before that character.
  return Convert(c, utf8, out, [](std::string&) { return false; });
}

uint32_t UnicodeUpper(uint32_t c) {
  // Opened once and independent of the process locale, so tables and sort weights do not shift
  // with setlocale. Where this locale does not exist, characters past ASCII come back unchanged.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  if (!utf8) return c;
  return static_cast<uint32_t>(towupper_l(static_cast<wint_t>(c), utf8));
}

namespace {
iconv_t Open(const std::string& to, const std::string& from) {
  return iconv_open(to.c_str(), from.c_str());
}
bool IsOpen(void* cd) { return cd != reinterpret_cast<void*>(-1); }

// Converts all of `in`; false when any of it does not convert.
bool Run(void* handle, const void* in, size_t n, uint8_t* out, size_t outSize, size_t& written) {
  auto cd = static_cast<iconv_t>(handle);
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char* src = static_cast<char*>(const_cast<void*>(in));
  char* dst = reinterpret_cast<char*>(out);
  size_t srcLeft = n, dstLeft = outSize;
  // Leftover input counts as failure, as does a sequence cut short; a lone lead byte is thus
  // refused, and the CodePageText constructor can tell it from a character.
  if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) == static_cast<size_t>(-1) || srcLeft != 0)
    return false;
  if (iconv(cd, nullptr, nullptr, &dst, &dstLeft) == static_cast<size_t>(-1)) return false;
  written = outSize - dstLeft;
  return true;
}
}  // namespace

CharConverter::CharConverter(int codePage) : codePage_(codePage) {
  const std::string name = CodePageName(codePage);
  // Naming the byte order keeps iconv from writing a byte-order mark, so one character is exactly
  // four bytes, the size Decode checks for.
  decoder_ = Open("UTF-32LE", name);
  encoder_ = Open(name, "UTF-32LE");
}

CharConverter::~CharConverter() {
  if (IsOpen(decoder_)) iconv_close(static_cast<iconv_t>(decoder_));
  if (IsOpen(encoder_)) iconv_close(static_cast<iconv_t>(encoder_));
}

bool CharConverter::Decode(const uint8_t* bytes, size_t n, uint32_t& code) const {
  uint8_t buf[16];
  size_t m = 0;
  // Any length but 4 means the bytes gave no character or several; code is then left untouched.
  if (!IsOpen(decoder_) || !Run(decoder_, bytes, n, buf, sizeof buf, m) || m != 4) return false;
  code = uint32_t{buf[0]} | (uint32_t{buf[1]} << 8) | (uint32_t{buf[2]} << 16) |
         (uint32_t{buf[3]} << 24);
  return true;
}

bool CharConverter::Encode(uint32_t code, uint8_t* out, size_t& n) const {
  // Lowest byte first, to match UTF-32LE: U+0416 becomes 16 04 00 00, which CP1251 encodes as the
  // single byte C6.
  const uint8_t in[4] = {static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8),
                         static_cast<uint8_t>(code >> 16), static_cast<uint8_t>(code >> 24)};
  // The caller's buffer must have room for 8 bytes; n is set only on success.
  return IsOpen(encoder_) && Run(encoder_, in, 4, out, 8, n);
}

}  // namespace engine

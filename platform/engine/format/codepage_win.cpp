// Code-page conversions through the Windows conversion functions. Best-fit mappings are refused
// (a character without its own form in the code page does not convert, as with iconv), and so
// is a byte a single-byte code page leaves undefined.
#include "engine/format/codepage.h"

#include <windows.h>

#include <map>
#include <mutex>

#include "engine/format/codepage_convert.h"

namespace engine {

namespace {
bool Available(int cp) {
  CPINFO info;
  return !CodePageName(cp).empty() && GetCPInfo(static_cast<UINT>(cp), &info);
}

// UTF-8 to UTF-16, false on bytes that are not UTF-8.
bool Utf16Of(std::string_view utf8, std::wstring& out) {
  out.clear();
  if (utf8.empty()) return true;
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                    static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return false;
  out.resize(static_cast<size_t>(n));
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                      out.data(), n);
  return true;
}

// UTF-16 to the code page; false when a character has no form there.
bool ToCodePage(int cp, const wchar_t* w, int n, std::string& out) {
  BOOL usedDefault = FALSE;
  const int m = WideCharToMultiByte(static_cast<UINT>(cp), WC_NO_BEST_FIT_CHARS, w, n, nullptr, 0,
                                    nullptr, &usedDefault);
  if (m <= 0 || usedDefault) return false;
  out.resize(static_cast<size_t>(m));
  WideCharToMultiByte(static_cast<UINT>(cp), WC_NO_BEST_FIT_CHARS, w, n, out.data(), m, nullptr,
                      &usedDefault);
  return !usedDefault;
}

void AppendUtf8(uint32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}
}  // namespace

bool IsSupportedCodePage(int cp) { return Available(cp); }

// Character by character through the code page's tables, so that a byte that does not decode
// becomes U+FFFD on its own and the rest still reads.
std::string ToUtf8(std::string_view raw, int codePage, size_t* undecodable) {
  std::string out;
  size_t bad = 0;
  // The tables (behind a lock) only for text that needs them, and once.
  const bool ascii = IsAscii(raw);
  const CodePageText* text = ascii ? nullptr : CodePageText::For(codePage);
  const auto* p = reinterpret_cast<const uint8_t*>(raw.data());
  for (size_t i = 0; i < raw.size();) {
    if (p[i] < 0x80) {
      out += static_cast<char>(p[i++]);
      continue;
    }
    if (!text) {  // unknown code page: keep ASCII, mark the rest
      out += "\xEF\xBF\xBD";
      ++bad;
      ++i;
      continue;
    }
    const CodePageText::Char c = text->Next(p + i, raw.size() - i);
    if (c.code == 0xFFFD) ++bad;
    AppendUtf8(c.code, out);
    i += c.length;
  }
  if (undecodable) *undecodable = bad;
  return out;
}

bool EncodeUtf8(std::string_view utf8, int codePage, std::string& out) {
  std::wstring w;
  if (!Available(codePage) || !Utf16Of(utf8, w)) return false;
  return ToCodePage(codePage, w.data(), static_cast<int>(w.size()), out);
}

uint32_t UnicodeUpper(uint32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  if (c > 0xFFFF) return c;
  wchar_t in = static_cast<wchar_t>(c), up = 0;
  if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, &in, 1, &up, 1, nullptr, nullptr, 0) !=
      1)
    return c;
  return up;
}

CharConverter::CharConverter(int codePage) : codePage_(codePage) {}
CharConverter::~CharConverter() = default;

bool CharConverter::Decode(const uint8_t* bytes, size_t n, uint32_t& code) const {
  wchar_t w[4];
  const int m =
      MultiByteToWideChar(static_cast<UINT>(codePage_), MB_ERR_INVALID_CHARS,
                          reinterpret_cast<const char*>(bytes), static_cast<int>(n), w, 4);
  uint32_t c = 0;
  if (m == 1)
    c = w[0];
  else if (m == 2 && w[0] >= 0xD800 && w[0] < 0xDC00)
    c = 0x10000 + ((uint32_t{w[0]} - 0xD800) << 10) + (w[1] - 0xDC00);
  else
    return false;
  // The bytes a single-byte code page leaves undefined come out as C1 control characters here;
  // they are no characters of the code page.
  if (n == 1 && bytes[0] >= 0x80 && c >= 0x80 && c < 0xA0) return false;
  code = c;
  return true;
}

bool CharConverter::Encode(uint32_t code, uint8_t* out, size_t& n) const {
  wchar_t w[2];
  int len = 1;
  if (code >= 0x10000) {
    w[0] = static_cast<wchar_t>(0xD800 + ((code - 0x10000) >> 10));
    w[1] = static_cast<wchar_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
    len = 2;
  } else {
    w[0] = static_cast<wchar_t>(code);
  }
  std::string bytes;
  if (!ToCodePage(codePage_, w, len, bytes) || bytes.size() > 8) return false;
  for (size_t i = 0; i < bytes.size(); ++i) out[i] = static_cast<uint8_t>(bytes[i]);
  n = bytes.size();
  return true;
}

}  // namespace engine

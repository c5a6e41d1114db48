// A small JSON writer for the command-line front end.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace cli {

// The length of the well-formed UTF-8 sequence at p (n bytes left): 1 to 4, or 0 where the bytes
// are not one (a stray continuation byte, a sequence cut short, an overlong form, a surrogate, a
// code point past U+10FFFF).
inline size_t Utf8SequenceLength(const unsigned char* p, size_t n) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t len = 0;
  uint32_t min = 0, cp = 0;
  if ((c & 0xE0) == 0xC0)
    len = 2, min = 0x80, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0)
    len = 3, min = 0x800, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0)
    len = 4, min = 0x10000, cp = c & 0x07;
  else
    return 0;
  if (n < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Whether the text is UTF-8 throughout.
inline bool IsUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    const size_t len = Utf8SequenceLength(p + i, s.size() - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// A JSON string of `s`. A byte that is no UTF-8 (a file name in another encoding) becomes U+FFFD,
// so that the document is always JSON; where the name matters, its bytes go beside it (Table).
inline void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size(); ++i) {
    // A run of characters that stand for themselves goes in at once (a blob in base64 is one).
    size_t plain = i;
    while (plain < s.size() && bytes[plain] >= 0x20 && bytes[plain] < 0x80 && bytes[plain] != '"' &&
           bytes[plain] != '\\')
      ++plain;
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      if (i == s.size()) break;
    }
    const unsigned char c = bytes[i];
    if (c >= 0x80) {
      const size_t len = Utf8SequenceLength(bytes + i, s.size() - i);
      if (len == 0) {
        out += "\xEF\xBF\xBD";
      } else {
        out.append(s.data() + i, len);
        i += len - 1;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

inline std::string JsonString(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

// The shortest text that reads back as the same double.
inline std::string ShortestDouble(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  return s;
}

// Builds one JSON object member by member.
class JsonObject {
 public:
  JsonObject& Raw(std::string_view key, std::string_view rawValue) {
    out_ += first_ ? "{" : ",";
    first_ = false;
    AppendJsonString(out_, key);
    out_ += ':';
    out_ += rawValue;
    return *this;
  }
  JsonObject& Str(std::string_view key, std::string_view value) {
    return Raw(key, JsonString(value));
  }
  JsonObject& Int(std::string_view key, int64_t value) { return Raw(key, std::to_string(value)); }
  // "table": the table's path; where it is no UTF-8, "table_bytes" besides: its bytes in
  // hexadecimal, from which the name can be told back.
  JsonObject& Table(std::string_view path) {
    Str("table", path);
    if (!IsUtf8(path)) {
      static const char kHex[] = "0123456789abcdef";
      std::string hex;
      for (unsigned char c : path) {
        hex += kHex[c >> 4];
        hex += kHex[c & 15];
      }
      Str("table_bytes", hex);
    }
    return *this;
  }
  std::string Close() { return (first_ ? std::string("{") : out_) + "}"; }

 private:
  std::string out_;
  bool first_ = true;
};

}  // namespace cli

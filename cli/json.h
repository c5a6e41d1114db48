// A small JSON writer for the command-line front end.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace cli {

inline void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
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
  JsonObject& Str(std::string_view key, std::string_view value) { return Raw(key, JsonString(value)); }
  JsonObject& Int(std::string_view key, int64_t value) { return Raw(key, std::to_string(value)); }
  std::string Close() { return (first_ ? std::string("{") : out_) + "}"; }

 private:
  std::string out_;
  bool first_ = true;
};

}  // namespace cli

// Names in SQL as the database exports make them: unique in their namespace and within the
// bytes the database keeps of a name.
#pragma once

#include <set>
#include <string>
#include <utility>

#include "engine/base/ascii.h"

namespace cli {

inline std::string Folded(std::string s) { return engine::AsciiLower(std::move(s)); }

// The longest start of `s` of at most `limit` bytes that ends between two characters (s is UTF-8).
inline std::string ClippedUtf8(const std::string& s, size_t limit) {
  if (s.size() <= limit) return s;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// The names of one namespace of a database (its tables and indexes, a table's columns, or its
// constraints): each new name made unique without regard to ASCII case (as SQL compares unquoted
// names, and as SQLite compares quoted ones too), by _2, _3, ..., and held to `limit` bytes where
// the database cuts longer ones (PostgreSQL: 63), so that two long names never become one.
class Names {
 public:
  explicit Names(size_t limit) : limit_(limit) {}
  std::string Take(const std::string& wanted) {
    std::string name = Clip(wanted, "");
    for (int n = 2; used_.count(Folded(name)); ++n) name = Clip(wanted, "_" + std::to_string(n));
    used_.insert(Folded(name));
    return name;
  }

 private:
  std::string Clip(const std::string& base, const std::string& suffix) const {
    if (!limit_) return base + suffix;
    return ClippedUtf8(base, limit_ - suffix.size()) + suffix;
  }
  size_t limit_;
  std::set<std::string> used_;
};

// PostgreSQL keeps the first 63 bytes of a longer name; SQLite keeps every name whole.
inline constexpr size_t kPostgresNameBytes = 63;

}  // namespace cli

// Byte coding of the table files, in one place.
//
// Header and block-header integers are little-endian. Field values inside records use the
// "sortable" coding: integers are big-endian two's complement with the top bit inverted;
// doubles are big-endian IEEE-754 with the top bit set for values >= 0 and all 64 bits
// inverted for negatives. In both, all-zero bytes mean blank, and an unsigned byte-wise
// comparison of two stored values gives their numeric order.
//
// Nothing here casts a struct over file bytes: every value is assembled with explicit shifts.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// ---- little-endian, for headers ----
inline uint16_t GetLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t GetLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint32_t GetBE32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline void PutLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void PutBE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// ---- sortable big-endian, for record fields ----
// An n-byte signed integer (n = 1, 2 or 4). Callers check IsBlank first.
inline int64_t DecodeSortableInt(const uint8_t* p, size_t n) {
  uint64_t u = 0;
  for (size_t i = 0; i < n; ++i) u = (u << 8) | p[i];
  const uint64_t top = uint64_t{1} << (8 * n - 1);
  u ^= top;  // back to two's complement
  // sign-extend from n bytes
  if (u & top) return static_cast<int64_t>(u | ~((top << 1) - 1));
  return static_cast<int64_t>(u);
}
inline void EncodeSortableInt(uint8_t* p, size_t n, int64_t v) {
  uint64_t u = static_cast<uint64_t>(v) ^ (uint64_t{1} << (8 * n - 1));
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(u >> (8 * (n - 1 - i)));
}

inline double DecodeSortableDouble(const uint8_t* p) {
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | p[i];
  if (u & (uint64_t{1} << 63))
    u &= ~(uint64_t{1} << 63);  // was >= 0
  else
    u = ~u;  // was negative
  double d;
  std::memcpy(&d, &u, sizeof d);
  return d;
}
inline void EncodeSortableDouble(uint8_t* p, double d) {
  uint64_t u;
  std::memcpy(&u, &d, sizeof u);
  if (u & (uint64_t{1} << 63))
    u = ~u;
  else
    u |= uint64_t{1} << 63;
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(u >> (8 * (7 - i)));
}

// True when [offset, offset + length) lies inside something of `size` bytes. Offsets, lengths and
// counts read from a file go through this (in 64 bits) before they are used, so that no sum wraps.
inline constexpr bool InBounds(uint64_t offset, uint64_t length, uint64_t size) {
  return offset <= size && length <= size - offset;
}

// Eight bytes as one word, in the machine's order (for tests of every byte at once).
inline uint64_t LoadWord(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

inline bool IsBlank(const uint8_t* p, size_t n) {
  if (n < 8) {
    for (size_t i = 0; i < n; ++i)
      if (p[i]) return false;
    return true;
  }
  size_t i = 0;
  for (; i + 32 <= n; i += 32)  // four words at a time: records and blocks are mostly long runs
    if (LoadWord(p + i) | LoadWord(p + i + 8) | LoadWord(p + i + 16) | LoadWord(p + i + 24))
      return false;
  for (; i + 8 <= n; i += 8)
    if (LoadWord(p + i)) return false;
  return LoadWord(p + n - 8) == 0;  // the last bytes, with some read already
}

// Puts `v` in the order of a number each element gives (below 2^(8 * bytes), bytes <= 8), elements
// of equal numbers in the order they stood: a byte at a time from the lowest, through a second
// array as large (a pass skipped where every number has the same byte).
template <class T, class NumberOf>
void StableSortByNumber(std::vector<T>& v, unsigned bytes, const NumberOf& numberOf) {
  if (v.empty()) return;
  std::vector<T> other(v.size());
  for (unsigned b = 0; b < bytes; ++b) {
    const unsigned shift = 8 * b;
    size_t count[256] = {};
    for (const T& x : v) ++count[(numberOf(x) >> shift) & 0xFF];
    if (count[(numberOf(v[0]) >> shift) & 0xFF] == v.size()) continue;
    size_t at = 0;
    for (size_t& c : count) {
      const size_t n = c;
      c = at;
      at += n;
    }
    for (const T& x : v) other[count[(numberOf(x) >> shift) & 0xFF]++] = x;
    v.swap(other);
  }
}

// Sorts numbers below 2^(8 * bytes) (bytes <= 8) so: 700,000 keys of four bytes in 5.5 ms, where
// std::sort takes 37.
inline void SortSmallNumbers(std::vector<uint64_t>& v, unsigned bytes) {
  if (v.size() < 1024) return std::sort(v.begin(), v.end());
  StableSortByNumber(v, bytes, [](uint64_t x) { return x; });
}

// An input iterator handing out (*list)[i] by value: for ranges that make their elements from
// bytes as they are asked for (a block's records, a list of index entries).
template <class List, class Element>
class ByIndexIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = Element;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = Element;
  ByIndexIterator(const List* list, size_t i) : list_(list), i_(i) {}
  Element operator*() const { return (*list_)[i_]; }
  ByIndexIterator& operator++() {
    ++i_;
    return *this;
  }
  bool operator==(const ByIndexIterator& o) const { return i_ == o.i_; }

 private:
  const List* list_;
  size_t i_;
};

// A forward-moving view over bytes that refuses to read past its end.
class Reader {
 public:
  explicit Reader(ByteView data, size_t pos = 0) : data_(data), pos_(pos) {}
  bool Has(size_t n) const { return pos_ <= data_.size() && data_.size() - pos_ >= n; }
  size_t pos() const { return pos_; }
  bool U8(uint8_t& v) {
    if (!Has(1)) return false;
    v = data_[pos_++];
    return true;
  }
  bool U16(uint16_t& v) {
    if (!Has(2)) return false;
    v = GetLE16(&data_[pos_]);
    pos_ += 2;
    return true;
  }
  bool U32(uint32_t& v) {
    if (!Has(4)) return false;
    v = GetLE32(&data_[pos_]);
    pos_ += 4;
    return true;
  }
  bool Raw(size_t n, Bytes& out) {
    if (!Has(n)) return false;
    out.assign(data_.begin() + pos_, data_.begin() + pos_ + n);
    pos_ += n;
    return true;
  }
  // A NUL-terminated string of at most `limit` bytes before the NUL; the NUL is consumed.
  bool CString(std::string& out, size_t limit) {
    for (size_t i = pos_; i < data_.size() && i - pos_ <= limit; ++i) {
      if (data_[i] == 0) {
        out.assign(reinterpret_cast<const char*>(&data_[pos_]), i - pos_);
        pos_ = i + 1;
        return true;
      }
    }
    return false;
  }

 private:
  ByteView data_;
  size_t pos_;
};

}  // namespace engine

/*
 * Works out where a table's fields lie by comparing index records with the table records they
 * stand for. PlaceIndexedFields lays out each index's record with XFields, pairs its records with
 * table records by key bytes or by block and offset, and strikes out the offsets where a pair
 * disagrees. The surviving offsets become Claims, which Consistent admits one by one against those
 * already kept, so the surest claims have to come first. ReadValidityFields stands apart: it scans
 * a buffer for the first position where a field list parses.
 */
#include "engine/salvage/structure_family.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string_view>
#include <unordered_map>

#include "engine/base/ascii.h"
#include "engine/format/field.h"

namespace engine {

std::optional<ValidityFields> ReadValidityFields(ByteView b) {
  for (size_t p = 9; p + 6 <= b.size(); ++p)
    if (auto v = ValidityFieldsAt(b, p)) return v;
  return std::nullopt;
}

namespace {

struct XField {
  uint32_t offset = 0, size = 0;
  FieldInfo info;
  std::string name;
};

// The fields of an X header with their offsets in the X record.
std::vector<XField> XFields(const TableHeader& h) {
  std::vector<XField> out;
  uint32_t at = 0;
  for (size_t i = 0; i < h.fieldInfo.size(); ++i) {
    const uint16_t size = IsKnownFieldType(h.fieldInfo[i].type)
                              ? StoredFieldSize(h.fieldInfo[i].type, h.fieldInfo[i].size)
                              : 0;
    // One unknown type or zero size leaves the later offsets unknowable, so the header is given up
    // whole; the caller sees an empty list and skips the file.
    if (size == 0) return {};
    out.push_back({at, size, h.fieldInfo[i], i < h.fieldNames.size() ? h.fieldNames[i] : ""});
    at += size;
  }
  // Sizes 4, 10 and 2 give offsets 0, 4 and 14 and end at 16: a recordSize of 16 is accepted, 18
  // is not.
  return at == h.recordSize ? out : std::vector<XField>{};
}

// A field the index files say lies at one of `offsets`.
struct Claim {
  PlacedField field;
  std::vector<uint32_t> offsets;
  int rank = 0;  // key fields 0, indexed fields with one offset 1, the rest 2
};

bool Consistent(const PlacedField& f, const std::vector<PlacedField>& kept, uint32_t rs) {
  const uint32_t size = StoredFieldSize(f.info.type, f.info.size);
  // Field n has n - 1 fields of at least one byte in front of it, so field 4 cannot start before
  // offset 3.
  if (f.offset + size > rs || f.offset < uint32_t{f.number} - 1) return false;
  for (const auto& k : kept) {
    const uint32_t ks = StoredFieldSize(k.info.type, k.info.size);
    if (k.number == f.number) {
      if (k.offset != f.offset || !(k.info == f.info)) return false;
      continue;
    }
    const PlacedField& lo = k.number < f.number ? k : f;
    const PlacedField& hi = k.number < f.number ? f : k;
    // With field 2 at offset 4 and 4 bytes long, loEnd is 8, so field 5 cannot start before 10 and
    // field 3 must start at exactly 8.
    const uint32_t loEnd = lo.offset + (k.number < f.number ? ks : size);
    // Each field between them takes at least one byte.
    if (hi.offset < loEnd || hi.offset - loEnd < uint32_t(hi.number - lo.number - 1)) return false;
    if (hi.number == lo.number + 1 && hi.offset != loEnd) return false;
  }
  return true;
}

}  // namespace

std::vector<PlacedField> PlaceIndexedFields(const std::vector<IndexFile>& xs,
                                            const RecordsToPlace& t) {
  const uint32_t rs = t.recordSize;
  std::vector<Claim> claims;
  // The views point into the records themselves; of records with equal keys, the first stays.
  std::unordered_map<std::string_view, const uint8_t*> byKey;
  if (t.keySize) {
    for (const uint8_t* r : t.records)
      byKey.emplace(std::string_view(reinterpret_cast<const char*>(r), t.keySize), r);
  }
  for (const auto& x : xs) {
    const auto xf = XFields(x.header);
    const size_t tail = t.keySize ? size_t{t.keyFieldCount} + 1 : 3;
    if (xf.size() <= tail || x.header.fieldNumbers.size() != xf.size()) continue;
    const size_t m = xf.size() - tail;
    uint32_t indexedSize = 0;
    for (size_t i = 0; i < m; ++i) indexedSize += xf[i].size;
    // The key fields the X records repeat: the table's first fields, named.
    if (t.keySize) {
      uint32_t at = 0;
      for (size_t i = 0; i < t.keyFieldCount; ++i) {
        const XField& k = xf[m + i];
        claims.push_back({{static_cast<uint16_t>(i + 1), at, k.info, k.name, x.name}, {at}, 0});
        at += k.size;
      }
      // Passing this check also keeps the key read below within the X record, since indexed
      // fields, key and one last field add up to recordSize.
      if (at != t.keySize) continue;
    }
    // The records the X records stand for.
    std::vector<std::pair<const uint8_t*, const uint8_t*>> pairs;  // (X record, table record)
    for (const auto& xr : x.records) {
      if (xr.size() != x.header.recordSize) continue;
      const uint8_t* rec = nullptr;
      if (t.keySize) {
        auto it = byKey.find(
            std::string_view(reinterpret_cast<const char*>(xr.data() + indexedSize), t.keySize));
        if (it != byKey.end()) rec = it->second;
      } else {
        const XField& blk = xf[m + 1];
        const XField& off = xf[m + 2];
        if (blk.size == 2 && off.size == 2) {
          const int64_t b = DecodeSortableInt(xr.data() + blk.offset, 2),
                        o = DecodeSortableInt(xr.data() + off.offset, 2);
          // Records start at multiples of rs: with rs 50, offset 100 is the third record's and 120
          // is nobody's.
          if (b > 0 && o >= 0 && o % rs == 0)
            rec = t.at(static_cast<uint32_t>(b), static_cast<uint32_t>(o));
        }
      }
      if (rec) pairs.emplace_back(xr.data(), rec);
    }
    // Without a pair nothing would be struck out, and every offset would seem to fit.
    if (pairs.empty()) continue;
    const bool folded = (x.header.flags55 & 0x01) != 0;
    std::vector<Bytes> foldedRecords;
    if (folded) {
      for (const auto& [xr, rec] : pairs) {
        Bytes f(rec, rec + rs);
        if (t.text) {
          const std::string up =
              t.text->Upper(std::string_view(reinterpret_cast<const char*>(rec), rs));
          f.assign(up.begin(), up.end());
        } else {
          AsciiUpperInPlace(f.data(), f.size());
        }
        foldedRecords.push_back(std::move(f));
      }
    }
    for (size_t i = 0; i < m; ++i) {
      const uint16_t number = x.header.fieldNumbers[i] & 0x7FFF;
      const XField& f = xf[i];
      if (number == 0 || f.size > rs) continue;
      // Other types are compared raw, as folding would alter binary bytes that happen to equal
      // lower-case letters.
      const bool foldThis = folded && f.info.type == static_cast<uint8_t>(FieldType::Alpha);
      std::vector<uint32_t> offsets;
      for (uint32_t o = 0; o + f.size <= rs; ++o) offsets.push_back(o);
      for (size_t p = 0; p < pairs.size() && !offsets.empty(); ++p) {
        const uint8_t* rec = foldThis ? foldedRecords[p].data() : pairs[p].second;
        const uint8_t* want = pairs[p].first + f.offset;
        std::erase_if(offsets, [&](uint32_t o) { return std::memcmp(rec + o, want, f.size) != 0; });
      }
      if (offsets.empty()) continue;
      claims.push_back({{number, offsets.front(), f.info, f.name, x.name},
                        offsets,
                        offsets.size() == 1 ? 1 : 2});
    }
  }
  std::stable_sort(claims.begin(), claims.end(), [](const Claim& a, const Claim& b) {
    return a.rank != b.rank ? a.rank < b.rank : a.field.number < b.field.number;
  });
  std::vector<PlacedField> kept;
  for (auto& c : claims) {
    // An ambiguous claim can be settled by its neighbours: a 4-byte field 3 with candidates 8 and
    // 20 fits only at 8 once field 4 is kept at 12. Claims that still have no single place are
    // dropped and not tried again.
    std::vector<uint32_t> fitting;
    for (uint32_t o : c.offsets) {
      c.field.offset = o;
      if (Consistent(c.field, kept, rs)) fitting.push_back(o);
    }
    if (fitting.size() != 1) continue;
    c.field.offset = fitting.front();
    if (std::none_of(kept.begin(), kept.end(),
                     [&](const PlacedField& k) { return k.number == c.field.number; }))
      kept.push_back(c.field);
  }
  std::sort(kept.begin(), kept.end(),
            [](const PlacedField& a, const PlacedField& b) { return a.number < b.number; });
  return kept;
}

}  // namespace engine

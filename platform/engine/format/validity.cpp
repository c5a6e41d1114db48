// The validity file (.VAL), as the real files show it (docs/format-notes.md, "Validity files").
// Little-endian words; a value is in its field's stored form.
//
//   0x00  u8    (differs from file to file; not read)
//   0x01  u8    the table's level
//   0x02  u8    the number of check records
//   0x03  u32   the table's stamp (the .DB's 0x60)
//   0x07  u16   the next field id (the .DB's 0x64)
//   0x09  u16   where the field list begins
//   0x0B  u16   0 in every file seen
//   0x0D  u16   where the referential integrity begins; 0 when the table takes part in none
//   0x35        the check records, one after another:
//     +0x00 u16   the field's position, from 0
//     +0x02 u8    1: the field is required
//     +0x03 u8    0 in every record seen
//     +0x04 u32   0 in every record seen (twice)
//     +0x0C u32   not 0: a minimum follows (the writer's pointer to it, in its memory)
//     +0x10 u32   not 0: a maximum follows
//     +0x14 u32   not 0: a default follows
//     +0x18 u32   0 in every record seen
//     +0x1C       the minimum, the maximum and the default that are there, in that order, each of
//                 the field's stored size
//   referential integrity:
//     u16 the number of rules in which this table is the detail, then each in 480 bytes:
//       +0x000 the rule's name (NUL-terminated, in 64 bytes)
//       +0x040 the name of the detail's index the link goes by ("" for its primary key; in 114)
//       +0x0B2 u16 that index's number (a single-field index's field)
//       +0x0D4 the master table (a file name or a path; in 198)
//       +0x19A u16 the update rule (taken as: 1 cascade, 0 prohibit)
//       +0x19C u16 0 in every rule seen
//       +0x19E u16 the number of fields
//       +0x1A0 u16[16] this table's fields, by position from 1
//       +0x1C0 u16[16] the master's fields
//     u16 the number of rules in which this table is the master, then each in 482 bytes:
//       +0x094 u16 the number of fields
//       +0x096 u16[16] this table's fields
//       +0x0B6 u16 1 in every rule seen
//       +0x0B8 the rule's name (in 64)
//       +0x0F8 the detail table (in 82)
//       +0x14A the name of the detail's index (in 114)
//       +0x1BC u16 that index's number
//       +0x1BE u16 the update rule
//       +0x1C0 u16 0 in every rule seen
//       +0x1C2 u16[16] the detail's fields
//   the field list (engine/format/validity.h, ValidityFields), ending the file.
#include "engine/format/validity.h"

#include <set>

#include "engine/format/format.h"

namespace engine {
namespace {

constexpr size_t kCheckCount = 0x02;
constexpr size_t kStamp = 0x03;
constexpr size_t kNextFieldId = 0x07;
constexpr size_t kFieldListAt = 0x09;
constexpr size_t kUnknownWord = 0x0B;
constexpr size_t kIntegrityAt = 0x0D;
constexpr size_t kChecksAt = 0x35;  // also the header's size

// A check record: the field (2), required (1), a byte (1), six words of 4 (the middle three mark
// the minimum, maximum and default), then the values.
constexpr size_t kCheckRecord = 0x1C;
constexpr size_t kCheckRequired = 0x02, kCheckUnknownByte = 0x03, kCheckMin = 0x0C;
constexpr size_t kCheckUnknownWords[] = {0x04, 0x08, 0x18};

constexpr size_t kMostLinkFields = 16;
constexpr size_t kRuleNameArea = 0x40, kIndexNameArea = 0x72;

// A rule in which this table is the detail.
constexpr size_t kReferenceRecord = 0x1E0;
constexpr size_t kRefName = 0x000, kRefIndex = 0x040, kRefIndexNumber = 0x0B2, kRefTable = 0x0D4;
constexpr size_t kRefTableArea = 0x19A - 0x0D4;
constexpr size_t kRefUpdate = 0x19A, kRefCount = 0x19E, kRefFields = 0x1A0, kRefOther = 0x1C0;
// A rule in which this table is the master.
constexpr size_t kReferencedRecord = 0x1E2;
constexpr size_t kByCount = 0x094, kByFields = 0x096, kByName = 0x0B8, kByTable = 0x0F8;
constexpr size_t kByTableArea = 0x14A - 0x0F8;
constexpr size_t kByIndex = 0x14A, kByIndexNumber = 0x1BC, kByUpdate = 0x1BE, kByOther = 0x1C2;
constexpr size_t kByOne = 0x0B6;

// What the writer puts where a value is present (the real files hold its memory's pointers).
constexpr uint32_t kPresent = 1;

bool NameChar(uint8_t c) { return c >= 0x20 && c != 0x7F; }

// The last `n` NUL-terminated strings of the file, in order; false when there are not as many
// names of 1..25 characters.
bool TrailingNames(ByteView b, size_t n, std::vector<std::string>& out) {
  out.assign(n, {});
  size_t end = b.size();
  if (end == 0 || b[end - 1] != 0) return false;
  --end;  // the last name's NUL
  for (size_t k = n; k-- > 0;) {
    size_t start = end;
    while (start > 0 && b[start - 1] != 0) --start;
    const size_t len = end - start;
    if (len == 0 || len > 25) return false;
    for (size_t i = start; i < end; ++i)
      if (!NameChar(b[i])) return false;
    out[k].assign(reinterpret_cast<const char*>(b.data() + start), len);
    if (k > 0) {
      if (start == 0) return false;
      end = start - 1;
    }
  }
  return true;
}

// A NUL-terminated text of printable bytes in the `area` bytes at `at`; false when it is not
// ended there (what follows its NUL is left over from an earlier, longer text).
bool TextIn(ByteView b, size_t at, size_t area, std::string& out) {
  out.clear();
  for (size_t i = at; i < at + area && i < b.size(); ++i) {
    if (b[i] == 0) return true;
    if (!NameChar(b[i])) return false;
    out += static_cast<char>(b[i]);
  }
  return false;
}

UpdateRule UpdateRuleOf(uint16_t word) {
  return word == 1   ? UpdateRule::kCascade
         : word == 0 ? UpdateRule::kProhibit
                     : UpdateRule::kUnknown;
}
uint16_t UpdateWord(UpdateRule r) {
  return r == UpdateRule::kCascade ? 1 : r == UpdateRule::kProhibit ? 0 : 2;
}

// `count` field positions (1..255) from the array of 16 at `at`; false when the count or a
// position is impossible.
bool FieldsAt(ByteView b, size_t at, uint16_t count, std::vector<uint16_t>& out) {
  out.clear();
  if (count == 0 || count > kMostLinkFields) return false;
  for (size_t i = 0; i < count; ++i) {
    const uint16_t f = GetLE16(&b[at + 2 * i]);
    if (f == 0 || f > 255) return false;
    out.push_back(f);
  }
  return true;
}

// The rules of one list: `count` records of `size` bytes from `at`; false when one does not read.
// `one`: a word that holds 1 in every rule seen (0: none).
struct RuleLayout {
  size_t size, name, table, tableArea, index, indexNumber, update, count, fields, other, one;
};
constexpr RuleLayout kReference{kReferenceRecord, kRefName,        kRefTable,  kRefTableArea,
                                kRefIndex,        kRefIndexNumber, kRefUpdate, kRefCount,
                                kRefFields,       kRefOther,       0};
constexpr RuleLayout kReferenced{kReferencedRecord, kByName,        kByTable,  kByTableArea,
                                 kByIndex,          kByIndexNumber, kByUpdate, kByCount,
                                 kByFields,         kByOther,       kByOne};

bool ReadRule(ByteView b, size_t at, const RuleLayout& l, IntegrityRule& r, std::string& why) {
  const ByteView rec = b.subspan(at, l.size);
  if (!TextIn(rec, l.name, kRuleNameArea, r.name) || r.name.empty()) {
    why = "its name cannot be read";
    return false;
  }
  if (!TextIn(rec, l.table, l.tableArea, r.table) || r.table.empty()) {
    why = "the table it names cannot be read";
    return false;
  }
  if (!TextIn(rec, l.index, kIndexNameArea, r.index)) {
    why = "the index it names cannot be read";
    return false;
  }
  r.indexNumber = GetLE16(&rec[l.indexNumber]);
  r.update = UpdateRuleOf(GetLE16(&rec[l.update]));
  const uint16_t n = GetLE16(&rec[l.count]);
  if (!FieldsAt(rec, l.fields, n, r.fields) || !FieldsAt(rec, l.other, n, r.otherFields)) {
    why = "its fields cannot be read";
    return false;
  }
  return true;
}

void PutRule(Bytes& out, const RuleLayout& l, const IntegrityRule& r) {
  const size_t at = out.size();
  out.resize(at + l.size, 0);
  uint8_t* rec = out.data() + at;
  auto text = [&](size_t off, size_t area, const std::string& s) {
    std::copy_n(s.begin(), std::min(s.size(), area - 1), rec + off);
  };
  text(l.name, kRuleNameArea, r.name);
  text(l.table, l.tableArea, r.table);
  text(l.index, kIndexNameArea, r.index);
  PutLE16(rec + l.indexNumber, r.indexNumber);
  PutLE16(rec + l.update, UpdateWord(r.update));
  const size_t n = std::min({r.fields.size(), r.otherFields.size(), kMostLinkFields});
  PutLE16(rec + l.count, static_cast<uint16_t>(n));
  if (l.one) PutLE16(rec + l.one, 1);
  for (size_t i = 0; i < n; ++i) {
    PutLE16(rec + l.fields + 2 * i, r.fields[i]);
    PutLE16(rec + l.other + 2 * i, r.otherFields[i]);
  }
}

std::string Quote(const std::string& raw) { return "'" + raw + "'"; }

void ReadChecks(ByteView b, size_t end, ValidityFile& out) {
  const uint8_t count = b[kCheckCount];
  if (count == 0) return;
  if (!out.fields) {
    out.unread.push_back(std::to_string(count) +
                         " field checks are not read: the field list their values are sized by "
                         "cannot be read");
    return;
  }
  const ValidityFields& fl = *out.fields;
  std::vector<FieldCheck> checks;
  size_t at = kChecksAt;
  for (size_t k = 0; k < count; ++k) {
    if (!InBounds(at, kCheckRecord, end)) {
      out.unread.push_back("the field checks run past their part of the file; none is read");
      return;
    }
    FieldCheck c;
    c.field = GetLE16(&b[at]);
    if (c.field >= fl.info.size()) {
      out.unread.push_back("a field check names field " + std::to_string(c.field + 1) + " of " +
                           std::to_string(fl.info.size()) + "; no check is read");
      return;
    }
    const std::string field = Quote(fl.names[c.field]);
    bool unknown = b[at + kCheckUnknownByte] != 0;
    for (size_t w : kCheckUnknownWords) unknown = unknown || GetLE32(&b[at + w]) != 0;
    if (unknown) {
      // Its size is not known, so nothing after it can be found either.
      out.unread.push_back("the checks of field " + field +
                           " hold a part of a kind no validity file seen so far holds (a picture "
                           "or a lookup table, perhaps); they and the " +
                           std::to_string(count - k - 1) + " after them are not read");
      break;
    }
    c.required = b[at + kCheckRequired] != 0;
    const uint16_t size = StoredFieldSize(fl.info[c.field].type, fl.info[c.field].size);
    size_t v = at + kCheckRecord;
    std::optional<Bytes>* values[] = {&c.min, &c.max, &c.defaultValue};
    for (size_t i = 0; i < 3; ++i) {
      if (GetLE32(&b[at + kCheckMin + 4 * i]) == 0) continue;
      if (!InBounds(v, size, end)) {
        out.unread.push_back("the values of the checks of field " + field +
                             " run past their part of the file; no check is read");
        return;
      }
      *values[i] = Bytes(b.begin() + v, b.begin() + v + size);
      v += size;
    }
    checks.push_back(std::move(c));
    at = v;
    if (k + 1 == count && at != end) {
      out.unread.push_back("the field checks end at offset " + std::to_string(at) +
                           ", not where the next part begins (" + std::to_string(end) +
                           "); none is read");
      return;
    }
  }
  out.checks = std::move(checks);
}

void ReadIntegrity(ByteView b, size_t at, size_t end, ValidityFile& out) {
  std::vector<IntegrityRule> lists[2];
  const RuleLayout* layouts[2] = {&kReference, &kReferenced};
  for (int list = 0; list < 2; ++list) {
    if (!InBounds(at, 2, end)) {
      out.unread.push_back(
          "the referential integrity runs past its part of the file; no rule is "
          "read");
      return;
    }
    const uint16_t n = GetLE16(&b[at]);
    at += 2;
    const RuleLayout& l = *layouts[list];
    if (!InBounds(at, uint64_t{n} * l.size, end)) {
      out.unread.push_back("the referential integrity counts " + std::to_string(n) +
                           " rules, more than its part of the file holds; no rule is read");
      return;
    }
    for (uint16_t i = 0; i < n; ++i, at += l.size) {
      IntegrityRule r;
      std::string why;
      if (ReadRule(b, at, l, r, why))
        lists[list].push_back(std::move(r));
      else
        out.unread.push_back("rule " + std::to_string(i + 1) + " of referential integrity " +
                             (list == 0 ? "to a master" : "from a detail") + ": " + why +
                             "; it is not read");
    }
  }
  if (at != end)
    out.unread.push_back("the referential integrity ends at offset " + std::to_string(at) +
                         ", before the field list (" + std::to_string(end) +
                         "); what lies between is not read");
  out.references = std::move(lists[0]);
  out.referencedBy = std::move(lists[1]);
}

}  // namespace

uint32_t ValidityFields::recordSize() const {
  uint32_t n = 0;
  for (const auto& fi : info) n += StoredFieldSize(fi.type, fi.size);
  return n;
}

std::optional<ValidityFields> ValidityFieldsAt(ByteView b, size_t p) {
  if (b.size() < 16 || !InBounds(p, 6, b.size())) return std::nullopt;
  ValidityFields v;
  v.version = b[1];
  v.tableStamp = GetLE32(&b[kStamp]);
  v.hiFieldID = GetLE16(&b[kNextFieldId]);
  const uint16_t n = GetLE16(&b[p]), key = GetLE16(&b[p + 2]);
  if (n == 0 || n > 255 || key > n || key > 16) return std::nullopt;
  const size_t ids = p + 6, entries = ids + 2 * size_t{n};
  if (entries + 2 * size_t{n} > b.size()) return std::nullopt;
  std::set<uint16_t> seen;
  for (size_t i = 0; i < n; ++i) {
    const uint16_t id = GetLE16(&b[ids + 2 * i]);
    if (id == 0 || (v.hiFieldID != 0 && id >= v.hiFieldID) || !seen.insert(id).second)
      return std::nullopt;
  }
  for (size_t i = 0; i < n; ++i) {
    const uint8_t type = b[entries + 2 * i], size = b[entries + 2 * i + 1];
    if (!IsKnownFieldType(type) || StoredFieldSize(type, size) == 0) return std::nullopt;
  }
  if (!TrailingNames(b, n, v.names)) return std::nullopt;
  v.keyFields = key;
  for (size_t i = 0; i < n; ++i) {
    v.ids.push_back(GetLE16(&b[ids + 2 * i]));
    v.info.push_back({b[entries + 2 * i], b[entries + 2 * i + 1]});
  }
  std::string path;
  if (TextIn(b, entries + 2 * size_t{n}, TableNameAreaSize(v.version), path)) v.path = path;
  return v;
}

const char* UpdateRuleName(UpdateRule r) {
  switch (r) {
    case UpdateRule::kCascade: return "cascade";
    case UpdateRule::kProhibit: return "prohibit";
    default: return "unknown";
  }
}

ValidityFile ReadValidityFile(ByteView b) {
  ValidityFile out;
  if (b.size() < kChecksAt) {
    out.unread.push_back("the file is " + std::to_string(b.size()) +
                         " bytes, shorter than a validity file's header (" +
                         std::to_string(kChecksAt) + "); nothing is read");
    return out;
  }
  out.version = b[1];
  out.tableStamp = GetLE32(&b[kStamp]);
  out.hiFieldID = GetLE16(&b[kNextFieldId]);
  const size_t listAt = GetLE16(&b[kFieldListAt]);
  const size_t integrityAt = GetLE16(&b[kIntegrityAt]);
  out.fields = listAt >= kChecksAt ? ValidityFieldsAt(b, listAt) : std::nullopt;
  if (!out.fields)
    out.unread.push_back("the field list cannot be read where the file says it begins (offset " +
                         std::to_string(listAt) + ")");
  if (const uint16_t w = GetLE16(&b[kUnknownWord]))
    out.unread.push_back("the word at 0x0B, 0 in every validity file seen so far, is " +
                         std::to_string(w) + ": what it stands for is not read");
  // Each part ends where the next begins; without a field list, at the file's end.
  const size_t end = out.fields ? listAt : b.size();
  if (integrityAt != 0 && (integrityAt < kChecksAt || integrityAt > end)) {
    out.unread.push_back(
        "the referential integrity does not begin inside the file's checks "
        "(offset " +
        std::to_string(integrityAt) + "); no rule is read");
    ReadChecks(b, end, out);
    return out;
  }
  ReadChecks(b, integrityAt ? integrityAt : end, out);
  if (integrityAt) ReadIntegrity(b, integrityAt, end, out);
  return out;
}

Bytes EncodeValidityFile(const ValidityFile& v) {
  Bytes out(kChecksAt, 0);
  out[1] = v.version;
  out[kCheckCount] = static_cast<uint8_t>(std::min<size_t>(v.checks.size(), 255));
  PutLE32(&out[kStamp], v.tableStamp);
  PutLE16(&out[kNextFieldId], v.hiFieldID);
  const ValidityFields& fl = *v.fields;
  for (size_t k = 0; k < out[kCheckCount]; ++k) {
    const FieldCheck& c = v.checks[k];
    const size_t at = out.size();
    out.resize(at + kCheckRecord, 0);
    PutLE16(&out[at], c.field);
    out[at + kCheckRequired] = c.required ? 1 : 0;
    const std::optional<Bytes>* values[] = {&c.min, &c.max, &c.defaultValue};
    const uint16_t size = StoredFieldSize(fl.info[c.field].type, fl.info[c.field].size);
    for (size_t i = 0; i < 3; ++i) {
      if (!*values[i]) continue;
      PutLE32(&out[at + kCheckMin + 4 * i], kPresent);
      Bytes value = **values[i];
      value.resize(size, 0);
      out.insert(out.end(), value.begin(), value.end());
    }
  }
  if (!v.references.empty() || !v.referencedBy.empty()) {
    PutLE16(&out[kIntegrityAt], static_cast<uint16_t>(out.size()));
    const std::vector<IntegrityRule>* lists[] = {&v.references, &v.referencedBy};
    const RuleLayout* layouts[] = {&kReference, &kReferenced};
    for (int list = 0; list < 2; ++list) {
      const size_t at = out.size();
      out.resize(at + 2, 0);
      PutLE16(&out[at], static_cast<uint16_t>(lists[list]->size()));
      for (const IntegrityRule& r : *lists[list]) PutRule(out, *layouts[list], r);
    }
  }
  // The field list: counts, the size of what follows the entries, ids, entries, path, names.
  PutLE16(&out[kFieldListAt], static_cast<uint16_t>(out.size()));
  const size_t n = fl.info.size(), area = TableNameAreaSize(v.version);
  size_t tail = area;
  for (const auto& name : fl.names) tail += name.size() + 1;
  const size_t at = out.size();
  out.resize(at + 6 + 4 * n + area, 0);
  PutLE16(&out[at], static_cast<uint16_t>(n));
  PutLE16(&out[at + 2], fl.keyFields);
  PutLE16(&out[at + 4], static_cast<uint16_t>(tail));
  for (size_t i = 0; i < n; ++i) {
    PutLE16(&out[at + 6 + 2 * i], i < fl.ids.size() ? fl.ids[i] : static_cast<uint16_t>(i + 1));
    out[at + 6 + 2 * n + 2 * i] = fl.info[i].type;
    out[at + 7 + 2 * n + 2 * i] = fl.info[i].size;
  }
  std::copy_n(fl.path.begin(), std::min(fl.path.size(), area - 1), &out[at + 6 + 4 * n]);
  for (const auto& name : fl.names) {
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(0);
  }
  return out;
}

std::string RuleTableFileName(const IntegrityRule& r) {
  const size_t cut = r.table.find_last_of("\\/:");
  return cut == std::string::npos ? r.table : r.table.substr(cut + 1);
}

}  // namespace engine

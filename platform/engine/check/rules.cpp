/*
 * Checks a table's records against the required fields, value ranges and links to master tables
 * that its validity file sets. The RuleCheck constructor turns the file's entries into rules and
 * leaves a note for what it cannot check. Breaks, Describe and Holds then take a rule's index,
 * which is the same in rules_, masters_ and ranges_. A link is looked up by its Master, which
 * stays open as long as the RuleCheck and lays each key out in one buffer of its own, so look-ups
 * through it must not overlap.
 */
#include "engine/check/rules.h"

#include <algorithm>
#include <cstring>

#include "engine/base/ascii.h"
#include "engine/format/blocks.h"
#include "engine/format/collation.h"
#include "engine/storage/fileio.h"
#include "engine/storage/native.h"

namespace engine {

namespace {
// File names as the application's system compared them: without regard to ASCII case (the files
// of a table are found so too, FindFamily).
bool SameName(const std::string& a, const std::string& b) { return AsciiSameIgnoringCase(a, b); }
}  // namespace

std::string ValueText(const Table& t, const Value& v) {
  using K = Value::Kind;
  char buf[64];
  switch (v.kind) {
    case K::Blank: return "(blank)";
    case K::Text: return t.Utf8(v.s);
    case K::Int: return std::to_string(v.i);
    case K::Logical: return v.i ? "true" : "false";
    // Fifteen digits keep the noise of binary fractions out: 0.1 prints as 0.1, not
    // 0.10000000000000001.
    case K::Double: std::snprintf(buf, sizeof buf, "%.15g", v.d); return buf;
    case K::Date: return DateText(v.i);
    case K::Time: return TimeText(v.i, false);
    case K::Timestamp: std::snprintf(buf, sizeof buf, "%.0f ms", v.d); return buf;
    case K::Bcd: return v.s;
    // Any other kind is shown as its raw bytes, two hex digits each: 0x0A 0xFF gives "0aff".
    default: {
      std::string hex;
      static const char kHex[] = "0123456789abcdef";
      for (unsigned char c : v.s) {
        hex += kHex[c >> 4];
        hex += kHex[c & 15];
      }
      return hex;
    }
  }
}

Status ReadTableValidity(const Table& t, ValidityFile& out) {
  const Family& fam = t.family();
  if (fam.val.empty()) return Status::NotFound("the table has no validity file");
  Bytes bytes;
  uint64_t size = 0;
  if (Status s = ReadFileHead(fam.folder + fam.val, kMaxValidityFile, bytes, size); !s.ok())
    return s;
  // The read above was capped at this limit, so a larger file must be refused before its front
  // part is parsed as if it were the whole.
  if (size > kMaxValidityFile)
    return Status::NotSupported("the validity file is " + std::to_string(size) +
                                " bytes, more than any validity file holds");
  out = ReadValidityFile(bytes);
  return Status::OK();
}

// A master table of the referential integrity, looked up by its key: the leaf entries its open
// collected (each chain block's first key) name the block a key must be in, and that block's
// records are searched. A link with a blank field asks for no master, as in SQL.
class RuleCheck::Master {
 public:
  // On failure `why` holds the end of a sentence that the constructor begins with "the master
  // table" and the file's name. The order of the tests matters: the count of linked fields is held
  // against the key before the master's fields are indexed by it, and the look-up structures are
  // built only once every field pair fits.
  bool Open(const Table& detail, const IntegrityRule& r, const std::string& file,
            std::string& why) {
    const Family& fam = detail.family();
    const std::string path = fam.folder + file;
    engine::OpenOptions open;
    open.mapped = true;
    if (SameName(file, fam.table)) {
      // The table itself, opened once more for peeks of its own (the caller holds its lock), so
      // that the look-ups read over nothing of the walk's.
      if (Status s = Table::Open(path, open, own_); !s.ok())
        return Fail(why, "cannot be opened (" + s.message() + ")");
      m_ = own_.get();
    } else {
      const Status s = OpenLocked(path, FamilyLock::Mode::kShared, open, locked_);
      if (!s.ok()) return Fail(why, "cannot be opened (" + s.message() + ")");
      m_ = locked_.table.get();
    }
    const Table& m = *m_;
    if (m.header().isEncrypted()) return Fail(why, "is encrypted");
    if (!m.keyed()) return Fail(why, "has no key");
    const size_t k = r.otherFields.size();
    // Rules number fields from 1. The search works on a leading part of the key, so the master's
    // fields must be 1, 2, 3 and so on: {1, 2} passes, {2} and {2, 1} do not.
    for (size_t i = 0; i < k; ++i)
      if (r.otherFields[i] != i + 1)
        return Fail(why, "is linked by fields that are not the start of its key");
    if (k > m.keyFieldCount()) return Fail(why, "has a key of fewer fields than the rule links");
    for (size_t i = 0; i < k; ++i) {
      if (r.fields[i] > detail.fields().size())
        return Fail(why, "cannot be linked: the rule names field " + std::to_string(r.fields[i]) +
                             " of the table's " + std::to_string(detail.fields().size()));
      const FieldDesc& df = detail.fields()[r.fields[i] - 1];
      const FieldDesc& mf = m.fields()[i];
      // Only alpha fields may differ in size, because Has lays their text out anew; other types
      // are copied byte for byte.
      if (df.type != mf.type || (df.type != FieldType::Alpha && df.size != mf.size))
        return Fail(why, "has its field " + m.FieldNameUtf8(i) + " of another type than " +
                             detail.FieldNameUtf8(r.fields[i] - 1));
      if (df.type == FieldType::Alpha && detail.codePage() != m.codePage())
        return Fail(why, "holds its text in another code page");
      // These point into the field lists of both tables, so the detail table must outlive this
      // object.
      pairs_.push_back({&df, &mf});
    }
    if (!m.chain().complete) return Fail(why, "has a broken block chain (a repair mends it)");
    // The layout covers the k linked fields only. A master keyed by two fields and linked by the
    // first is therefore found by the first alone, whatever the second holds.
    key_ = PrimaryKeyLayout(m.fields(), static_cast<uint16_t>(k), m.header().sortOrderName,
                            m.codePage());
    const EntryList& leaves = m.chainLeaves();
    // The binary search in Has needs the blocks' first keys ascending. Equal neighbours pass,
    // since a leading part of a key can repeat from one block to the next.
    for (size_t i = 1; i < leaves.size(); ++i)
      if (CompareKeys(key_, leaves.key(i - 1), leaves.key(i)) > 0)
        return Fail(why, "has its records out of key order (a repair sorts them)");
    probe_.assign(m.keySize(), 0);
    return true;
  }

  // Builds the master's key from the record in probe_, finds the one block that can hold it from
  // the blocks' first keys, then searches that block.
  bool Has(const uint8_t* record) const {
    for (const auto& [df, mf] : pairs_) {
      const uint8_t* p = record + df->offset;
      if (IsBlank(p, df->size)) return true;
      uint8_t* to = probe_.data() + mf->offset;
      if (df->size == mf->size) {
        std::memcpy(to, p, df->size);
      } else {  // alpha of another size: the text must fit
        const uint32_t n = ShapeOfAlpha(p, df->size).length;
        // A text longer than the master's field cannot stand there: 12 characters against a field
        // of 10 means no master.
        if (n > mf->size) return false;
        // Without the clearing, the end of an earlier record's text would stay behind: "LEE" after
        // "SMITHSON" would be looked up as "LEETHSON".
        std::memset(to, 0, mf->size);
        std::memcpy(to, p, n);
      }
    }
    const EntryList& leaves = m_->chainLeaves();
    // The first block whose first key is not below the probe; the key, if anywhere, is its first
    // or in the block before.
    size_t lo = 0, hi = leaves.size();
    while (lo < hi) {
      const size_t mid = (lo + hi) / 2;
      if (CompareKeys(key_, leaves.key(mid), probe_.data()) < 0)
        lo = mid + 1;
      else
        hi = mid;
    }
    if (lo < leaves.size() && CompareKeys(key_, leaves.key(lo), probe_.data()) == 0) return true;
    // With first keys 10, 20 and 30, a probe of 25 ends at lo = 2 and the block that starts with
    // 20 is searched; a probe of 5 ends at lo = 0, below every key.
    if (lo == 0) return false;
    // Through the mapping, whose pages go back past its budget: the blocks a look-up needs lie
    // anywhere in the file, and a peek would read a run of them for each.
    const BlockRecordRange records = BlockRecords(m_->file(), leaves.block(lo - 1));
    // This search relies on the records within the block standing in key order.
    size_t a = 0, b = records.size();
    while (a < b) {
      const size_t mid = (a + b) / 2;
      const int c = CompareKeys(key_, records[mid].bytes, probe_.data());
      if (c == 0) return true;
      if (c < 0)
        a = mid + 1;
      else
        b = mid;
    }
    return false;
  }

 private:
  static bool Fail(std::string& why, std::string what) {
    why = std::move(what);
    return false;
  }
  LockedTable locked_;
  std::unique_ptr<Table> own_;
  const Table* m_ = nullptr;
  KeyLayout key_;
  std::vector<std::pair<const FieldDesc*, const FieldDesc*>> pairs_;  // detail's, master's
  mutable Bytes probe_;  // the detail's link laid out as the master's key
};

// An exact match wins over one that differs in case, as a case-sensitive file system can hold
// both. An empty result means that no name matched.
std::string RuleTableIn(const Family& fam, const IntegrityRule& r) {
  const std::string want = RuleTableFileName(r);
  std::vector<std::string> names;
  (void)native::ListFolder(fam.folder, names);
  for (const auto& n : names)
    if (n == want) return n;
  for (const auto& n : names)
    if (SameName(n, want)) return n;
  return "";
}

struct RuleCheck::Order {
  KeyLayout layout;
};

namespace {

// Compares number, order, types and size bytes, but no names, so a renamed field alone does not
// make the rules unfit.
bool SameFields(const Table& t, const ValidityFields& fl) {
  if (fl.info.size() != t.fields().size()) return false;
  for (size_t i = 0; i < fl.info.size(); ++i)
    if (fl.info[i].type != static_cast<uint8_t>(t.fields()[i].type) ||
        fl.info[i].size != t.fields()[i].sizeByte)
      return false;
  return true;
}

}  // namespace

RuleCheck::RuleCheck(const Table& t, const ValidityFile& val, std::vector<std::string>& notes)
    : t_(t) {
  // Set ahead of the early return, so that it is meaningful even when the file holds no rules.
  fits_ = val.fields && SameFields(t, *val.fields);
  if (val.checks.empty() && val.references.empty()) return;
  if (!fits_) {
    notes.push_back(
        "the validity file describes other fields than the table has (it was written for another "
        "generation of the table); its rules are not checked");
    return;
  }
  // Pushes to all three vectors at once to keep their indexes in step; a rule that needs no master
  // or no range gets a null there.
  auto add = [&](TableRule r, std::unique_ptr<Master> m = nullptr) {
    std::unique_ptr<Order> range;
    if (r.kind == TableRule::Kind::kRange) {
      FieldDesc f = t.fields()[r.field];
      // The bounds hold the bare field's bytes and Breaks passes a pointer to the field itself, so
      // the layout must start at 0 and not at the field's place in the record.
      f.offset = 0;
      range = std::make_unique<Order>();
      range->layout = PrimaryKeyLayout({f}, 1, t.header().sortOrderName, t.codePage());
    }
    rules_.push_back(std::move(r));
    masters_.push_back(std::move(m));
    ranges_.push_back(std::move(range));
  };
  // One check can yield two rules, the required one first. Its field number counts from 0, unlike
  // those of a link.
  for (const FieldCheck& c : val.checks) {
    if (c.required) {
      TableRule r;
      r.kind = TableRule::Kind::kRequired;
      r.field = c.field;
      add(std::move(r));
    }
    if (!c.min && !c.max) continue;
    if (IsBlobType(t.fields()[c.field].type)) {
      notes.push_back("the range of field " + t.FieldNameUtf8(c.field) +
                      ": a blob field has no order");
      continue;
    }
    TableRule r;
    r.kind = TableRule::Kind::kRange;
    r.field = c.field;
    r.min = c.min;
    r.max = c.max;
    add(std::move(r));
  }
  for (const IntegrityRule& link : val.references) {
    TableRule r;
    r.kind = TableRule::Kind::kMaster;
    r.link = link;
    const std::string name = "rule " + t.Utf8(link.name) + " (to " + t.Utf8(link.table) + ")";
    r.masterFile = RuleTableIn(t.family(), link);
    if (r.masterFile.empty()) {
      notes.push_back(name + ": the master table is not in the table's folder");
      continue;
    }
    // Added only once it has opened, so Breaks can use the master of a link rule without a null
    // test.
    auto m = std::make_unique<Master>();
    std::string why;
    if (!m->Open(t, link, r.masterFile, why)) {
      notes.push_back(name + ": the master table " + t.Utf8(r.masterFile) + " " + why);
      continue;
    }
    add(std::move(r), std::move(m));
  }
}

// Defined here because Master and Order are complete types only in this file, and the unique_ptrs
// need them so to delete them.
RuleCheck::~RuleCheck() = default;

bool RuleCheck::Breaks(size_t i, const uint8_t* record) const {
  const TableRule& r = rules_[i];
  switch (r.kind) {
    case TableRule::Kind::kRequired: {
      const FieldDesc& f = t_.fields()[r.field];
      return IsBlank(record + f.offset, f.size);
    }
    case TableRule::Kind::kRange: {
      const FieldDesc& f = t_.fields()[r.field];
      const uint8_t* p = record + f.offset;
      if (IsBlank(p, f.size)) return false;  // no value is in every range
      const KeyLayout& order = ranges_[i]->layout;
      // Both bounds belong to the range: with 10 and 20 set, 10 and 20 pass while 9 and 21 break
      // it. A bound that is not set tests nothing.
      return (r.min && CompareKeys(order, p, r.min->data()) < 0) ||
             (r.max && CompareKeys(order, p, r.max->data()) > 0);
    }
    case TableRule::Kind::kMaster: return !masters_[i]->Has(record);
  }
  return false;
}

std::string RuleCheck::Describe(size_t i) const {
  const TableRule& r = rules_[i];
  switch (r.kind) {
    case TableRule::Kind::kRequired: return t_.FieldNameUtf8(r.field) + " is required";
    case TableRule::Kind::kRange: {
      const FieldDesc& f = t_.fields()[r.field];
      auto text = [&](const Bytes& b) { return ValueText(t_, DecodeField(f, b.data())); };
      std::string s = t_.FieldNameUtf8(r.field);
      if (r.min && r.max) return s + " from " + text(*r.min) + " to " + text(*r.max);
      // The constructor makes a range rule only when at least one bound is set, so r.max can be
      // read here when r.min is missing.
      return s + (r.min ? " at least " + text(*r.min) : " at most " + text(*r.max));
    }
    case TableRule::Kind::kMaster: {
      std::string fields;
      for (uint16_t f : r.link.fields)
        fields += (fields.empty() ? "" : ", ") + t_.FieldNameUtf8(f - 1);
      return "rule " + t_.Utf8(r.link.name) + ": " + fields + " in " + t_.Utf8(r.masterFile);
    }
  }
  return "";
}

// Lists the values that the rule looks at, for a message beside Describe's text: a link over two
// fields gives both as name and value, parted by a comma.
std::string RuleCheck::Holds(size_t i, const uint8_t* record) const {
  const TableRule& r = rules_[i];
  std::vector<uint16_t> fields;
  // Link fields are brought from counting from 1 to counting from 0, so that the loop below treats
  // both sorts alike.
  if (r.kind == TableRule::Kind::kMaster)
    for (uint16_t f : r.link.fields) fields.push_back(static_cast<uint16_t>(f - 1));
  else
    fields.push_back(r.field);
  std::string out;
  for (uint16_t f : fields)
    out += (out.empty() ? "" : ", ") + t_.FieldNameUtf8(f) + " " +
           ValueText(t_, DecodeField(t_.fields()[f], record + t_.fields()[f].offset));
  return out;
}

}  // namespace engine

#include "engine/update.h"

#include "engine/collation.h"
#include "engine/replace.h"
#include "engine/rewrite.h"

namespace engine {

Status PostRecord(const Table& t, int64_t index, const Bytes& bytes, bool* keyViolation) {
  if (keyViolation) *keyViolation = false;
  if (bytes.size() != t.header().recordSize) return Status::InvalidArgument("the record has the wrong size");
  if (index >= static_cast<int64_t>(t.records().size())) return Status::InvalidArgument("no such record");
  if (t.keyed()) {
    const KeyLayout key = PrimaryKeyLayout(t.fields(), t.keyFieldCount(), t.header().sortOrderName);
    for (size_t i = 0; i < t.records().size(); ++i)
      if (static_cast<int64_t>(i) != index && CompareKeys(key, t.records()[i].bytes, bytes.data()) == 0) {
        if (keyViolation) *keyViolation = true;
        return Status::InvalidArgument("another record has the same key");
      }
  }
  std::vector<WriteRecord> records;
  records.reserve(t.records().size() + 1);
  for (size_t i = 0; i < t.records().size(); ++i) {
    if (static_cast<int64_t>(i) == index) {
      WriteRecord r = RecordForWriting(t, t.records()[i].bytes);
      r.bytes = bytes;
      records.push_back(std::move(r));
    } else {
      records.push_back(RecordForWriting(t, t.records()[i].bytes));
    }
  }
  if (index < 0) records.push_back({bytes, {}});
  // Blob fields keep their data: a record's references are laid out anew with it.
  for (auto& r : records)
    if (!r.blobs.empty())
      for (size_t i = 0; i < t.fields().size(); ++i)
        if (IsBlobType(t.fields()[i].type) && !r.blobs[i].present) std::fill_n(r.bytes.begin() + t.fields()[i].offset, t.fields()[i].size, 0);
  FamilyImage image;
  const TableSpec spec = SpecFromTable(t);
  if (Status s = BuildFamily(t.family().table, spec, std::move(records), image); !s.ok()) return s;
  std::vector<std::string> obsolete;
  for (const auto& f : t.family().AllFiles())
    if (f != t.family().val && f != t.family().tv && f != t.family().fam &&
        std::find(t.family().others.begin(), t.family().others.end(), f) == t.family().others.end() &&
        !(!t.keyed() && f == t.family().px))
      obsolete.push_back(f);
  return ReplaceFamily(t.path(), image, obsolete);
}

}  // namespace engine

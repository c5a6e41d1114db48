#include "engine/format/secondary.h"

#include "engine/format/collation.h"

#include <cstring>
#include <map>

namespace engine {

XRecordRef DecodeXRecord(const std::vector<FieldDesc>& fields, const SecondaryDef& def, bool tableKeyed,
                         const uint8_t* rec) {
  XRecordRef r;
  if (fields.size() <= def.fields.size()) return r;
  const size_t m = def.fields.size();
  const FieldDesc& last = fields.back();
  const uint32_t indexedEnd = fields[m].offset;
  r.indexed.assign(rec, rec + indexedEnd);
  if (tableKeyed) {
    r.key.assign(rec + indexedEnd, rec + last.offset);
    r.block = static_cast<uint16_t>(DecodeSortableInt(rec + last.offset, 2));
  } else {
    const FieldDesc& tup = fields[fields.size() - 3];
    const FieldDesc& blk = fields[fields.size() - 2];
    r.tupleNo = DecodeSortableInt(rec + tup.offset, 4);
    r.block = static_cast<uint16_t>(DecodeSortableInt(rec + blk.offset, 2));
    r.tupleOffset = DecodeSortableInt(rec + last.offset, 2);
  }
  return r;
}

bool XFieldsFitTable(const std::vector<FieldDesc>& xf, const SecondaryDef& def, const Table& table) {
  const size_t m = def.fields.size();
  auto is = [&](size_t i, FieldType type, uint16_t size) { return xf[i].type == type && xf[i].size == size; };
  if (xf.size() <= m) return false;
  for (size_t i = 0; i < m; ++i)
    if (def.fields[i] >= table.fields().size() || !is(i, table.fields()[def.fields[i]].type, table.fields()[def.fields[i]].size))
      return false;
  if (table.keyed()) {
    const size_t k = table.keyFieldCount();
    if (xf.size() != m + k + 1 || !is(m + k, FieldType::Short, 2)) return false;
    for (size_t i = 0; i < k; ++i)
      if (!is(m + i, table.fields()[i].type, table.fields()[i].size)) return false;
    return true;
  }
  return xf.size() == m + 3 && is(m, FieldType::Long, 4) && is(m + 1, FieldType::Short, 2) && is(m + 2, FieldType::Short, 2);
}

bool CheckSecondaryAgainstTable(const Table& table, const TableFile& x, const SecondaryDef& def, Severity sev,
                                Reporter& rep) {
  auto report = [&](std::string code, std::string msg, std::string exp = {}, std::string found = {}) {
    Finding f;
    f.code = std::move(code);
    f.severity = sev;
    f.file = x.name();
    f.message = std::move(msg);
    f.expected = std::move(exp);
    f.found = std::move(found);
    rep.Report(f);
  };
  std::vector<FieldDesc> xf;
  if (Status s = Table::DecodeFields(x.header(), xf); !s.ok()) {
    report("secondary.structure", s.message());
    return false;
  }
  // The X fields must be the indexed fields (same types and sizes) followed by the tail.
  const auto& tf = table.fields();
  for (size_t i = 0; i < def.fields.size(); ++i) {
    const FieldDesc& a = xf[i];
    const FieldDesc& b = tf[def.fields[i]];
    if (a.type != b.type || a.size != b.size) {
      report("secondary.structure", "indexed field " + std::to_string(i + 1) + " does not match table field " +
                                        std::to_string(def.fields[i] + 1));
      return false;
    }
  }
  if (!XFieldsFitTable(xf, def, table)) {
    report("secondary.structure", "the index's fields are not the indexed fields followed by the record reference");
    return false;
  }
  CollectingReporter chainRep;
  const ChainWalk xchain = WalkChain(x, chainRep);
  for (auto& f : chainRep.findings) {
    f.severity = sev;
    rep.Report(f);
  }
  std::vector<RecordPos> xrecs;
  for (uint16_t b : xchain.blocks) {
    auto r = BlockRecords(x, b);
    xrecs.insert(xrecs.end(), r.begin(), r.end());
  }
  bool agree = chainRep.findings.empty();
  // A case-insensitive index holds its alpha fields upper-cased: the record's values compare
  // through the same folding. The X records stand in the order of the table's collation.
  const bool folded = IsCaseInsensitiveIndex(def.flags55);
  const CodePageText* text = folded ? CodePageText::For(table.codePage()) : nullptr;
  auto indexedOf = [&](const uint8_t* rec) {
    Bytes out;
    for (uint16_t fi : def.fields) {
      const size_t at = out.size();
      out.insert(out.end(), rec + tf[fi].offset, rec + tf[fi].offset + tf[fi].size);
      if (folded && tf[fi].type == FieldType::Alpha) FoldText(out.data() + at, tf[fi].size, text);
    }
    return out;
  };
  const KeyLayout xkey = SecondaryKeyLayout(xf, def.fields.size(), def.descending, folded, table.header().sortOrderName,
                                            table.codePage());
  size_t disorder = 0;
  for (size_t i = 1; i < xrecs.size(); ++i)
    if (CompareKeys(xkey, xrecs[i - 1].bytes, xrecs[i].bytes) >= 0 && ++disorder == 1)
      report("secondary.order", "index entry " + std::to_string(i + 1) + " does not sort after the one ahead of it by the "
                                "table's sort order '" + table.header().sortOrderName + "'");
  if (disorder > 1) report("secondary.order", std::to_string(disorder - 1) + " more index entries out of order");
  agree = agree && disorder == 0;
  const uint64_t n = table.records().size();
  if (xrecs.size() != n) {
    report("secondary.out_of_date", "index holds " + std::to_string(xrecs.size()) + " entries for " +
                                        std::to_string(n) + " records",
           std::to_string(n), std::to_string(xrecs.size()));
    agree = false;
  }
  if (x.header().numRecords != xrecs.size()) {
    report("secondary.count", "index header counts " + std::to_string(x.header().numRecords) + " entries, its chain holds " +
                                  std::to_string(xrecs.size()));
    agree = false;
  }
  // What each X record must point at. For keyed tables the block number is a hint: the engine
  // that made the corpus leaves it stale when a record moves to another block, so a hint that
  // names another block is information only; a key the table lacks, a key indexed twice or
  // indexed values that differ from the record's are not.
  size_t wrong = 0, staleHints = 0;
  if (table.keyed()) {
    const uint32_t ks = table.keySize();
    struct Target {
      uint16_t block;
      const uint8_t* bytes;
      int seen = 0;
    };
    std::map<Bytes, Target> byKey;
    for (const auto& r : table.records()) byKey.emplace(Bytes(r.bytes, r.bytes + ks), Target{r.block, r.bytes});
    for (const auto& xr : xrecs) {
      const XRecordRef ref = DecodeXRecord(xf, def, true, xr.bytes);
      auto it = byKey.find(ref.key);
      bool ok = it != byKey.end() && ++it->second.seen == 1;
      if (ok) {
        ok = ref.indexed == indexedOf(it->second.bytes);
        if (ok && it->second.block != ref.block) ++staleHints;
      }
      if (!ok && ++wrong <= 3)
        report("secondary.out_of_date", it == byKey.end()     ? "an index entry names a key the table does not hold"
                                        : it->second.seen > 1 ? "a key is indexed more than once"
                                                              : "an index entry holds other values than its record");
    }
    if (staleHints) {
      Finding f;
      f.code = "secondary.stale_hint";
      f.severity = Severity::Info;
      f.file = x.name();
      f.message = std::to_string(staleHints) + " index entries name an earlier block of their record (a hint)";
      rep.Report(f);
    }
  } else {
    const uint32_t rs = table.header().recordSize;
    for (const auto& xr : xrecs) {
      const XRecordRef ref = DecodeXRecord(xf, def, false, xr.bytes);
      bool ok = false;
      const ByteView b = table.file().block(ref.block);
      if (!b.empty() && ref.tupleOffset >= 0 && ref.tupleOffset % rs == 0 &&
          kBlockHeaderSize + static_cast<uint64_t>(ref.tupleOffset) + rs <= b.size()) {
        const auto recs = BlockRecords(table.file(), ref.block);
        const size_t slot = static_cast<size_t>(ref.tupleOffset / rs);
        if (slot < recs.size()) ok = ref.indexed == indexedOf(recs[slot].bytes);
      }
      if (!ok && ++wrong <= 3)
        report("secondary.out_of_date", "an index entry points at block " + std::to_string(ref.block) + " offset " +
                                            std::to_string(ref.tupleOffset) + ", which holds no such record");
    }
  }
  if (wrong > 3) report("secondary.out_of_date", std::to_string(wrong - 3) + " more index entries disagree with the table");
  return agree && wrong == 0;
}

}  // namespace engine

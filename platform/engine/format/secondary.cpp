#include "engine/format/secondary.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "engine/format/collation.h"
#include "engine/format/layout.h"
#include "engine/format/record_sorter.h"
#include "engine/format/writer.h"
#include "engine/storage/fsys.h"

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

namespace {

// A fingerprint of a record's number and indexed values, for sums over many (a seed of the
// process's own, so that no file can be made to sum alike on purpose).
uint64_t ValuesFingerprint(uint32_t record, const uint8_t* values, size_t n) {
  static const uint64_t seed = [] {
    int local = 0;
    return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) * 0x9E3779B97F4A7C15u ^
           static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&local));
  }();
  uint64_t h = seed ^ (uint64_t{record} + 1) * 0xC2B2AE3D27D4EB4Fu;
  auto mix = [&h](uint64_t w) {
    h = (h ^ w) * 0xFF51AFD7ED558CCDu;
    h ^= h >> 29;
  };
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, values + i, 8);
    mix(w);
  }
  uint64_t tail = n;
  for (; i < n; ++i) tail = tail << 8 | values[i];
  mix(tail);
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53u;
  return h ^ (h >> 33);
}

// The entries of a keyed table's secondary index against its records: each entry's key must name
// a record, no record may be named twice, and the entry's indexed values must be the record's.
//
// The records by key: a table whose records stand in key order by their bytes already (a sound
// table) needs no sort, and an entry's key is looked for first among the records of the block
// its hint names (where it nearly always is), then in the whole table; otherwise the keys are
// sorted with the records' numbers. Either way the record found is the first with that key.
// The keys (with the numbers, when sorted) are copied in one pass over the table where they take
// 32 MiB at most, so that the look-ups, which come in the index's order and name keys all over the
// table, search them instead of the records; beyond that the records' own bytes are searched.
// The values are checked by a sum of fingerprints over the entries against one over the records
// they name; only when the sums differ are they compared, a chunk of entries at a time in the
// order of the records they name. Every read of the table is a positioned read in table order:
// no page of it is read at random through its mapping. The first three entries that disagree
// are named in the index's order.
template <class EachX, class IndexedOf>
void CheckKeyedEntries(const Table& table, const TableFile& x, const std::vector<FieldDesc>& xf, const SecondaryDef& def,
                       const EachX& eachX, const IndexedOf& indexedOf, Severity sev, Reporter& rep, size_t& wrong) {
  const uint32_t ks = table.keySize();
  const TableFile& file = table.file();
  const uint32_t rs = table.header().recordSize;
  // The records are numbered along the chain, as Table::records() lists them, without the list:
  // each chain block's first record's number.
  const auto& chainBlocks = table.chain().blocks;
  std::vector<uint32_t> firstOf(chainBlocks.size() + 1, 0);
  for (size_t c = 0; c < chainBlocks.size(); ++c) firstOf[c + 1] = firstOf[c] + BlockRecordCount(file, chainBlocks[c]);
  const uint32_t total = firstOf.back();
  auto eachRecord = [&](const auto& visit) {
    uint32_t r = 0;
    for (uint16_t b : chainBlocks)
      for (const RecordPos& p : PeekRecords(file, b)) visit(r++, p.bytes);
  };
  bool inOrder = true;
  Bytes previous(ks);
  eachRecord([&](uint32_t r, const uint8_t* rec) {
    if (r > 0 && std::memcmp(rec, previous.data(), ks) < 0) inOrder = false;
    std::memcpy(previous.data(), rec, ks);
  });
  const uint32_t entry = inOrder ? ks : ks + 4;  // a key, with its record's number when sorted
  Bytes keys(uint64_t{total} * entry <= (uint64_t{32} << 20) ? uint64_t{total} * entry : 0);
  if (!keys.empty())
    eachRecord([&](uint32_t r, const uint8_t* rec) {
      std::memcpy(keys.data() + uint64_t{r} * entry, rec, ks);
      if (!inOrder) PutBE32(keys.data() + uint64_t{r} * entry + ks, r);  // equal keys sort by number
    });
  // Beyond the budget the records' own bytes, through the table's list of them.
  const std::vector<RecordPos>* recs = keys.empty() ? &table.records() : nullptr;
  std::vector<uint32_t> byKey;
  if (!inOrder && !keys.empty()) {
    std::vector<uint32_t> order(total);
    for (uint32_t k = 0; k < total; ++k) order[k] = k;
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      return std::memcmp(keys.data() + uint64_t{a} * entry, keys.data() + uint64_t{b} * entry, entry) < 0;
    });
    Bytes sorted(keys.size());
    for (uint32_t k = 0; k < total; ++k) std::memcpy(sorted.data() + uint64_t{k} * entry, keys.data() + uint64_t{order[k]} * entry, entry);
    keys.swap(sorted);
  } else if (!inOrder) {
    byKey.resize(total);
    for (uint32_t r = 0; r < total; ++r) byKey[r] = r;
    std::stable_sort(byKey.begin(), byKey.end(),
                     [&](uint32_t a, uint32_t b) { return std::memcmp((*recs)[a].bytes, (*recs)[b].bytes, ks) < 0; });
  }
  // In order: each chain block's first record and how many it holds, by block number.
  std::vector<uint32_t> blockFirst, blockCount;
  if (inOrder) {
    blockFirst.assign(uint32_t{UINT16_MAX} + 1, UINT32_MAX);
    blockCount.assign(uint32_t{UINT16_MAX} + 1, 0);
    for (size_t c = chainBlocks.size(); c-- > 0;) {
      blockFirst[chainBlocks[c]] = firstOf[c];
      blockCount[chainBlocks[c]] += firstOf[c + 1] - firstOf[c];
    }
  }
  auto place = [&](uint32_t k) -> uint32_t {
    if (inOrder) return k;
    return keys.empty() ? byKey[k] : GetBE32(keys.data() + uint64_t{k} * entry + ks);
  };
  auto keyAt = [&](uint32_t k) { return keys.empty() ? (*recs)[place(k)].bytes : keys.data() + uint64_t{k} * entry; };
  // Key bytes compared as memcmp does; the common sizes as one big-endian load each.
  auto keyCompare = [ks](const uint8_t* a, const uint8_t* b) -> int {
    auto order = [](auto x, auto y) { return x < y ? -1 : x > y ? 1 : 0; };
    switch (ks) {
      case 2: return order(uint32_t{a[0]} << 8 | a[1], uint32_t{b[0]} << 8 | b[1]);
      case 4: return order(GetBE32(a), GetBE32(b));
      case 8:
        return order(uint64_t{GetBE32(a)} << 32 | GetBE32(a + 4), uint64_t{GetBE32(b)} << 32 | GetBE32(b + 4));
      default: return std::memcmp(a, b, ks);
    }
  };
  // The first record (by key order) whose key is not below `key`, as a place in that order.
  auto lowerBound = [&](uint32_t from, uint32_t to, const uint8_t* key) {
    while (from < to) {
      const uint32_t mid = from + (to - from) / 2;
      if (keyCompare(keyAt(mid), key) < 0) from = mid + 1;
      else to = mid;
    }
    return from;
  };

  // The first three entries that disagree, by their place in the index, and why.
  enum Why : uint8_t { kNoKey, kTwice, kOtherValues };
  std::vector<std::pair<uint64_t, Why>> first;
  auto disagrees = [&](uint64_t ordinal, Why why) {
    ++wrong;
    first.emplace_back(ordinal, why);
    std::sort(first.begin(), first.end());
    if (first.size() > 3) first.pop_back();
  };
  // Entries whose key names a record, kept for the comparison of values: the record's number,
  // the entry's place, its indexed values and its block hint.
  const size_t valuesSize = def.fields.empty() ? 0 : xf[def.fields.size()].offset;
  const size_t pendingSize = 4 + 8 + valuesSize + 2;
  const size_t chunk = std::max<size_t>(1, (size_t{16} << 20) / pendingSize);
  Bytes pending;
  pending.reserve(std::min<uint64_t>(chunk, total) * pendingSize);
  std::vector<uint64_t> byRecord;  // each pending entry as its record's number over its place in `pending`
  size_t staleHints = 0;
  auto compare = [&] {
    const size_t n = pending.size() / pendingSize;
    byRecord.resize(n);
    for (size_t i = 0; i < n; ++i) byRecord[i] = uint64_t{GetLE32(&pending[i * pendingSize])} << 32 | i;
    std::sort(byRecord.begin(), byRecord.end());
    size_t c = 0;  // the chain block of the record, found forward
    for (const uint64_t o : byRecord) {
      const uint8_t* e = &pending[static_cast<size_t>(o & UINT32_MAX) * pendingSize];
      const uint32_t rec = static_cast<uint32_t>(o >> 32);
      while (firstOf[c + 1] <= rec) ++c;
      const uint8_t* record = file.peek(chainBlocks[c]).data() + kBlockHeaderSize + uint64_t{rec - firstOf[c]} * rs;
      const uint64_t ordinal = GetLE32(e + 4) | (uint64_t{GetLE32(e + 8)} << 32);
      const Bytes& values = indexedOf(record);
      if (values.size() != valuesSize || std::memcmp(values.data(), e + 12, valuesSize) != 0) disagrees(ordinal, kOtherValues);
      else if (chainBlocks[c] != GetLE16(e + 12 + valuesSize)) ++staleHints;
    }
    pending.clear();
  };
  std::vector<uint8_t> seen(total, 0);
  uint64_t ordinal = 0;
  // The X record's parts (DecodeXRecord without its copies): the indexed values, the key, the hint.
  const uint32_t keyAtX = static_cast<uint32_t>(valuesSize);
  const uint32_t hintAtX = xf.back().offset;
  const bool keyFits = hintAtX - keyAtX == ks;
  auto chainIndexOf = [&](uint32_t r) {
    return static_cast<size_t>(std::upper_bound(firstOf.begin(), firstOf.end(), r) - firstOf.begin()) - 1;
  };
  // The walk over the entries: each key looked up, then, `exact`, the entry kept for the
  // comparison of values in table order; else its values summed as a fingerprint.
  uint64_t entriesSum = 0;
  auto walk = [&](bool exact) {
    std::fill(seen.begin(), seen.end(), uint8_t{0});
    ordinal = 0;
    wrong = staleHints = 0;
    first.clear();
    eachX([&](const uint8_t* xr) {
      const uint8_t* key = xr + keyAtX;
      const uint16_t hint = static_cast<uint16_t>(DecodeSortableInt(xr + hintAtX, 2));
      uint32_t at = total;
      bool inHint = false;  // found among the records of the block the hint names
      if (keyFits) {
        if (inOrder && blockFirst[hint] != UINT32_MAX) {
          const uint32_t end = blockFirst[hint] + blockCount[hint];
          const uint32_t j = lowerBound(blockFirst[hint], end, key);
          if (j < end && keyCompare(keyAt(j), key) == 0) {
            at = j;
            while (at > 0 && keyCompare(keyAt(at - 1), key) == 0) --at;
            inHint = at >= blockFirst[hint];
          }
        }
        if (at == total) at = lowerBound(0, total, key);
      }
      const bool found = at < total && keyCompare(keyAt(at), key) == 0;
      const uint32_t rec = found ? place(at) : 0;
      if (!found) {
        disagrees(ordinal++, kNoKey);
        return;
      }
      if (seen[rec] < 2) ++seen[rec];
      if (seen[rec] > 1) {
        disagrees(ordinal++, kTwice);
        return;
      }
      ++ordinal;
      if (!exact) {
        entriesSum += ValuesFingerprint(rec, xr, valuesSize);
        if (!inHint && chainBlocks[chainIndexOf(rec)] != hint) ++staleHints;
        return;
      }
      const size_t p = pending.size();
      pending.resize(p + pendingSize);
      PutLE32(&pending[p], rec);
      PutLE32(&pending[p + 4], static_cast<uint32_t>(ordinal - 1));
      PutLE32(&pending[p + 8], static_cast<uint32_t>((ordinal - 1) >> 32));
      std::memcpy(&pending[p + 12], xr, valuesSize);
      PutLE16(&pending[p + 12 + valuesSize], hint);
      if (pending.size() / pendingSize >= chunk) compare();
    });
    if (!pending.empty()) compare();
  };
  // A sound index costs one walk of it and one of the table: the fingerprints of the entries'
  // values against those of the records they name, each record's number in its fingerprint.
  // Only when they differ are the values compared, to name the entries that disagree.
  walk(false);
  uint64_t recordsSum = 0;
  eachRecord([&](uint32_t r, const uint8_t* rec) {
    if (seen[r] != 1) return;
    const Bytes& values = indexedOf(rec);
    recordsSum += ValuesFingerprint(r, values.data(), std::min(valuesSize, values.size()));
  });
  if (recordsSum != entriesSum) walk(true);
  for (const auto& [where, why] : first) {
    Finding f = Found(FindingKind::kSecondaryOutOfDate, x.name(),
                      why == kNoKey   ? "an index entry names a key the table does not hold"
                      : why == kTwice ? "a key is indexed more than once"
                                      : "an index entry holds other values than its record");
    f.severity = sev;  // info for an index the table does not keep up to date
    rep.Report(f);
  }
  if (staleHints) {
    rep.Report(Found(FindingKind::kSecondaryStaleHint, x.name(),
                     std::to_string(staleHints) + " index entries name an earlier block of their record (a hint)"));
  }
}

}  // namespace

bool CheckSecondaryAgainstTable(const Table& table, const TableFile& x, const SecondaryDef& def, Severity sev,
                                Reporter& rep) {
  // At the severity asked for: an index the table does not keep up to date has its findings as info.
  auto report = [&](FindingKind kind, std::string msg, std::string exp = {}, std::string found = {}) {
    Finding f = Found(kind, x.name(), std::move(msg));
    f.severity = sev;
    f.expected = std::move(exp);
    f.found = std::move(found);
    rep.Report(f);
  };
  std::vector<FieldDesc> xf;
  if (Status s = Table::DecodeFields(x.header(), xf); !s.ok()) {
    report(FindingKind::kSecondaryStructure, s.message());
    return false;
  }
  // The X fields must be the indexed fields (same types and sizes) followed by the tail.
  const auto& tf = table.fields();
  for (size_t i = 0; i < def.fields.size(); ++i) {
    const FieldDesc& a = xf[i];
    const FieldDesc& b = tf[def.fields[i]];
    if (a.type != b.type || a.size != b.size) {
      report(FindingKind::kSecondaryStructure, "indexed field " + std::to_string(i + 1) + " does not match table field " +
                                        std::to_string(def.fields[i] + 1));
      return false;
    }
  }
  if (!XFieldsFitTable(xf, def, table)) {
    report(FindingKind::kSecondaryStructure, "the index's fields are not the indexed fields followed by the record reference");
    return false;
  }
  CollectingReporter chainRep;
  const ChainWalk xchain = WalkChain(x, chainRep);
  for (auto& f : chainRep.findings) {
    f.severity = sev;
    rep.Report(f);
  }
  // The X records are walked along their chain (twice: for their order, then against the table),
  // not listed (a list held 16 bytes an entry), their blocks peeked (no page of the mapping kept).
  auto eachX = [&](const auto& visit) {
    for (uint16_t b : xchain.blocks)
      for (const RecordPos& r : PeekRecords(x, b)) visit(r.bytes);
  };
  uint64_t xcount = 0;
  for (uint16_t b : xchain.blocks) xcount += BlockRecordCount(x, b);
  bool agree = chainRep.findings.empty();
  // A case-insensitive index holds its alpha fields upper-cased: the record's values compare
  // through the same folding. The X records stand in the order of the table's collation.
  const bool folded = IsCaseInsensitiveIndex(def.flags55);
  const XRecordLayout layout(tf, table.keyFieldCount(), def.fields, folded, table.codePage());
  Bytes scratch;
  auto indexedOf = [&](const uint8_t* rec) -> const Bytes& {
    layout.Indexed(rec, scratch);
    return scratch;
  };
  const KeyLayout xkey = SecondaryKeyLayout(xf, def.fields.size(), def.descending, table.header().sortOrderName,
                                            table.codePage());
  size_t disorder = 0;
  const uint8_t* before = nullptr;  // peeked: the block of the record before stays readable
  uint64_t i = 0;
  eachX([&](const uint8_t* xr) {
    if (before && CompareKeys(xkey, before, xr) >= 0 && ++disorder == 1)
      report(FindingKind::kSecondaryOrder, "index entry " + std::to_string(i + 1) + " does not sort after the one ahead of it by the "
                                "table's sort order '" + table.header().sortOrderName + "'");
    before = xr;
    ++i;
  });
  if (disorder > 1) report(FindingKind::kSecondaryOrder, std::to_string(disorder - 1) + " more index entries out of order");
  agree = agree && disorder == 0;
  const uint64_t n = table.recordCount();
  if (xcount != n) {
    report(FindingKind::kSecondaryOutOfDate, "index holds " + engine::Count(xcount, "entry", "entries") + " for " +
                                        engine::Count(n, "record", "records"),
           std::to_string(n), std::to_string(xcount));
    agree = false;
  }
  if (x.header().numRecords != xcount) {
    report(FindingKind::kSecondaryCount, "index header counts " + engine::Count(x.header().numRecords, "entry", "entries") + ", its chain holds " +
                                  std::to_string(xcount));
    agree = false;
  }
  // What each X record must point at. For keyed tables the block number is a hint: the engine
  // that made the corpus leaves it stale when a record moves to another block, so a hint that
  // names another block is information only; a key the table lacks, a key indexed twice or
  // indexed values that differ from the record's are not.
  size_t wrong = 0;
  if (table.keyed()) {
    CheckKeyedEntries(table, x, xf, def, eachX, indexedOf, sev, rep, wrong);
  } else {
    const uint32_t rs = table.header().recordSize;
    eachX([&](const uint8_t* xr) {
      const XRecordRef ref = DecodeXRecord(xf, def, false, xr);
      bool ok = false;
      const ByteView b = table.file().block(ref.block);
      if (!b.empty() && ref.tupleOffset >= 0 && ref.tupleOffset % rs == 0 &&
          kBlockHeaderSize + static_cast<uint64_t>(ref.tupleOffset) + rs <= b.size()) {
        const auto recs = BlockRecords(table.file(), ref.block);
        const size_t slot = static_cast<size_t>(ref.tupleOffset / rs);
        if (slot < recs.size()) ok = ref.indexed == indexedOf(recs[slot].bytes);
      }
      if (!ok && ++wrong <= 3)
        report(FindingKind::kSecondaryOutOfDate, "an index entry points at block " + std::to_string(ref.block) + " offset " +
                                            std::to_string(ref.tupleOffset) + ", which holds no such record");
    });
  }
  if (wrong > 3) report(FindingKind::kSecondaryOutOfDate, std::to_string(wrong - 3) + " more index entries disagree with the table");
  return agree && wrong == 0;
}

// ---- building ----

XRecordLayout::XRecordLayout(const std::vector<FieldDesc>& tableFields, uint16_t keyFields,
                             const std::vector<uint16_t>& indexed, bool caseInsensitive, int codePage)
    : keyed_(keyFields > 0), text_(caseInsensitive ? CodePageText::For(codePage) : nullptr) {
  for (uint16_t fi : indexed) {
    indexed_.push_back(tableFields[fi]);
    indexedSize_ += tableFields[fi].size;
  }
  for (uint16_t k = 0; k < keyFields; ++k) keySize_ += tableFields[k].size;
  if (!tableFields.empty()) tableRecordSize_ = tableFields.back().offset + tableFields.back().size;
  recordSize_ = indexedSize_ + (keyed_ ? keySize_ + 2 : 4 + 2 + 2);
}

uint32_t XRecordLayout::IndexedInto(const uint8_t* rec, uint8_t* out) const {
  uint32_t o = 0;
  for (const FieldDesc& f : indexed_) {
    std::memcpy(out + o, rec + f.offset, f.size);
    if (text_ && f.type == FieldType::Alpha) FoldText(out + o, f.size, text_);
    o += f.size;
  }
  return o;
}

void XRecordLayout::Indexed(const uint8_t* rec, Bytes& out) const {
  out.assign(indexedSize_, 0);
  IndexedInto(rec, out.data());
}

void XRecordLayout::Fill(const uint8_t* rec, int64_t block, uint32_t tupleNo, uint16_t slot, uint8_t* out) const {
  const uint32_t o = IndexedInto(rec, out);
  if (keyed_) {
    std::memcpy(out + o, rec, keySize_);
    EncodeSortableInt(out + o + keySize_, 2, block);
  } else {
    EncodeSortableInt(out + o, 4, tupleNo);
    EncodeSortableInt(out + o + 4, 2, block);
    EncodeSortableInt(out + o + 6, 2, static_cast<int64_t>(slot) * tableRecordSize_);
  }
}

namespace {

// The X file's fields of a secondary index, and the order of its records.
struct SecondaryShape : SecondaryFields {
  KeyLayout key;
};

SecondaryShape ShapeOfSecondary(const std::vector<FieldDesc>& fields, uint16_t keyFields, const std::vector<FieldInfo>& info,
                                const SecondaryDesign& sec, int codePage, const std::string& sortOrder) {
  SecondaryShape out;
  for (size_t i = 0; i < sec.fields.size(); ++i) {
    const uint16_t fi = sec.fields[i];
    out.info.push_back(info[fi]);
    out.names.push_back(fields[fi].name);
    const bool desc = i < sec.descending.size() && sec.descending[i];
    out.numbers.push_back(static_cast<uint16_t>((fi + 1) | (desc ? 0x8000 : 0)));
  }
  if (keyFields > 0) {
    for (uint16_t k = 0; k < keyFields; ++k) {
      out.info.push_back(info[k]);
      out.names.push_back(fields[k].name);
    }
    out.info.push_back({static_cast<uint8_t>(FieldType::Short), 2});
    out.names.push_back("Blk Num");
  } else {
    out.info.push_back({static_cast<uint8_t>(FieldType::Long), 4});
    out.names.push_back("Tup No");
    out.info.push_back({static_cast<uint8_t>(FieldType::Short), 2});
    out.names.push_back("Blk Num");
    out.info.push_back({static_cast<uint8_t>(FieldType::Short), 2});
    out.names.push_back("Tup Offset");
  }
  while (out.numbers.size() < out.info.size()) out.numbers.push_back(static_cast<uint16_t>(out.numbers.size() + 1));
  std::vector<FieldDesc> xfields;
  std::vector<bool> descending;
  for (size_t i = 0; i < out.info.size(); ++i) {
    FieldDesc f;
    f.type = static_cast<FieldType>(out.info[i].type);
    f.size = StoredFieldSize(out.info[i].type, out.info[i].size);
    f.offset = out.recordSize;
    out.recordSize += f.size;
    xfields.push_back(f);
    if (i < sec.fields.size()) descending.push_back((out.numbers[i] & 0x8000) != 0);
  }
  out.key = SecondaryKeyLayout(xfields, sec.fields.size(), descending, sortOrder, codePage);
  return out;
}

// Each X record of the table records, in the table's order, to `take`.
// With `block`, each block's records are read from the bytes it gives (SecondaryStream::block).
template <class Take>
Status EachXRecord(const XRecordLayout& layout, const std::vector<std::pair<const uint8_t*, uint16_t>>& perBlock, uint32_t rs,
                   const std::vector<uint16_t>& blockNumbers, Take take,
                   const std::function<const uint8_t*(size_t)>& block = nullptr) {
  Bytes x(layout.recordSize(), 0);
  uint32_t tupleNo = 0;
  for (size_t b = 0; b < perBlock.size(); ++b) {
    const int64_t blockNo = b < blockNumbers.size() ? blockNumbers[b] : static_cast<int64_t>(b + 1);
    const uint8_t* first = perBlock[b].first;
    if (block && perBlock[b].second > 0) {
      first = block(b);
      if (!first) return Status::IOError("the new table's block " + std::to_string(b + 1) + " could not be read");
      first += kBlockHeaderSize;
    }
    for (uint16_t slot = 0; slot < perBlock[b].second; ++slot) {
      const uint8_t* rec = first + size_t{slot} * rs;
      layout.Fill(rec, blockNo, ++tupleNo, slot, x.data());
      if (Status s = take(x.data()); !s.ok()) return s;
    }
  }
  return Status::OK();
}

}  // namespace

SecondaryLayout LaySecondary(const std::vector<FieldDesc>& fields, uint16_t keyFields, const std::vector<FieldInfo>& info,
                             const std::vector<std::pair<const uint8_t*, uint16_t>>& perBlock, uint32_t rs,
                             const SecondaryDesign& sec, int codePage, const std::string& sortOrder,
                             const std::vector<uint16_t>& blockNumbers) {
  SecondaryShape shape = ShapeOfSecondary(fields, keyFields, info, sec, codePage, sortOrder);
  SecondaryLayout out;
  static_cast<SecondaryFields&>(out) = std::move(shape);
  const XRecordLayout layout(fields, keyFields, sec.fields, IsCaseInsensitiveIndex(sec.flags55), codePage);
  uint64_t total = 0;
  for (const auto& pb : perBlock) total += pb.second;
  out.laid.resize(total * out.recordSize);
  uint8_t* to = out.laid.data();
  (void)EachXRecord(layout, perBlock, rs, blockNumbers, [&](const uint8_t* x) {
    std::memcpy(to, x, out.recordSize);
    out.records.push_back(to);
    to += out.recordSize;
    return Status::OK();
  });
  std::stable_sort(out.records.begin(), out.records.end(),
                   [&](const uint8_t* a, const uint8_t* b) { return CompareKeys(shape.key, a, b) < 0; });
  return out;
}

Status BuildSecondaryFiles(const std::string& tableFile, const TableDesign& design, const TableHeader& db,
                           const SecondaryDesign& sec, const std::vector<std::pair<const uint8_t*, uint16_t>>& perBlock,
                           int& nextComposite, FamilyImage& out, const SecondaryStream* stream) {
  const std::string stem = Stem(tableFile);
  const SecondaryShape shape = ShapeOfSecondary(design.fields, design.keyFields, db.fieldInfo, sec, design.codePage,
                                                design.sortOrderName);
  const auto& xInfo = shape.info;
  const auto& xNames = shape.names;
  const auto& xNumbers = shape.numbers;
  const uint32_t xrs = shape.recordSize;
  const uint8_t xKiB = sec.xTemplate ? sec.xTemplate->maxTableSize : design.blockKiB;
  const uint32_t xbs = xKiB * 1024u;
  if (xrs + kBlockHeaderSize > xbs) return Status::InvalidArgument("secondary index record too large");
  // The X records, sorted in index order: in memory, or beyond the stream's budget in sorted runs
  // beside the table that are merged as the blocks are laid.
  const XRecordLayout layout(design.fields, design.keyFields, sec.fields, IsCaseInsensitiveIndex(sec.flags55), design.codePage);
  RecordSorter sorter(shape.key, xrs, stream ? stream->memoryBudget : UINT64_MAX, stream ? stream->folder : std::string());
  uint64_t records = 0;
  for (const auto& pb : perBlock) records += pb.second;
  sorter.Reserve(records);
  if (Status s = EachXRecord(layout, perBlock, db.recordSize, {},
                             [&](const uint8_t* x) { return sorter.Add(x); }, stream ? stream->block : nullptr);
      !s.ok())
    return s;
  const uint32_t xcount = static_cast<uint32_t>(sorter.count());
  const uint32_t cap = BlockCapacity(xbs, xrs);
  const uint32_t xblocks = (xcount + cap - 1) / cap;
  const uint8_t xType = sec.composite ? (sec.maintained ? 8 : 6) : (sec.maintained ? 5 : 3);
  TableHeader xh = BaseHeader(xType, design.version, xKiB, sec.xTemplate);
  xh.recordSize = static_cast<uint16_t>(xrs);
  xh.numFields = static_cast<uint16_t>(xInfo.size());
  xh.primaryKeyFields = static_cast<uint16_t>(xInfo.size() - 1);
  xh.indexFieldNumber = static_cast<uint8_t>(sec.fields.front() + 1);
  xh.indexRoot = 0;
  xh.numIndexLevels = 0;
  xh.sortOrder = design.sortOrderId;
  xh.flags55 = sec.flags55;
  xh.fieldInfo = xInfo;
  xh.fieldNames = xNames;
  xh.fieldNumbers = xNumbers;
  xh.fieldNamePtrs.assign(xInfo.size(), 0);
  xh.sortOrderName = design.sortOrderName;
  xh.hasIndexName = sec.composite;
  xh.indexName = sec.composite ? sec.indexName : "";
  std::string xName = sec.xName;
  if (xName.empty()) {
    char ext[16];
    if (sec.composite) std::snprintf(ext, sizeof ext, "XG%X", nextComposite++);
    else std::snprintf(ext, sizeof ext, "X%02X", sec.fields.front() + 1);
    xName = stem + "." + Ext(tableFile, ext);
  }
  xh.tableNameArea = NameArea(xName, design.version);
  if (xh.hasExtension) {
    xh.codePage = design.codePage;
    if (!sec.xTemplate) xh.tableStamp = design.tableStamp;
    xh.hiFieldID = static_cast<uint16_t>(xInfo.size() + 1);
  }
  if (!sec.xTemplate) {
    xh.unknown2C = 0xFF;
    xh.unknown12 = static_cast<uint16_t>(db.unknown12 + 2);
  }
  xh.autoInc = sec.xTemplate ? xh.autoInc : 0;
  SetChain(xh, xblocks, xcount);
  FinishDataHeader(xh, sec.xTemplate ? sec.xTemplate->headerSize : 0);
  // The blocks as the sorted records come, each handed to `put` once laid; the Y over X has an
  // entry for each: its first record's key (every X field but the last), block and count.
  const uint32_t yKeySize = xrs - StoredFieldSize(xInfo.back().type, xInfo.back().size);
  std::vector<IndexEntry> yleaves;
  auto lay = [&](const std::function<Status(ByteView)>& put) {
    Bytes block(xbs, 0);
    uint32_t n = 0;
    auto laid = [&]() {
      const uint32_t b = static_cast<uint32_t>(yleaves.size());
      SealBlock(block.data(), xbs, b, xblocks, n, xrs);
      IndexEntry e;
      e.key.assign(block.data() + kBlockHeaderSize, block.data() + kBlockHeaderSize + yKeySize);
      e.block = static_cast<uint16_t>(b + 1);
      e.count = static_cast<uint16_t>(n);
      yleaves.push_back(std::move(e));
      n = 0;
      return put(ByteView(block));
    };
    Status s = sorter.Drain([&](const uint8_t* x) {
      std::memcpy(block.data() + kBlockHeaderSize + size_t{n} * xrs, x, xrs);
      return ++n == cap ? laid() : Status::OK();
    });
    if (s.ok() && n) s = laid();
    if (s.ok() && yleaves.size() != xblocks) s = Status::IOError("the secondary index's blocks did not come out whole");
    return s;
  };
  const Bytes head = xh.Encode();
  if (stream) {
    const std::string path = TemporaryName(stream->folder, xName);
    FileDigest digest;
    if (Status s = Files().WriteNewFileBy(path, [&](FileSystem::Appender& file) {
          if (Status a = file.Append(head); !a.ok()) return a;
          return lay([&](ByteView block) { return file.Append(block); });
        }, stream->like, FileSystem::kAppendBuffer, &digest);
        !s.ok())
      return s;
    out.staged.emplace_back(xName, path);
    out.digests[path] = digest;
  } else {
    Bytes xbytes = head;
    xbytes.reserve(head.size() + uint64_t{xblocks} * xbs);
    if (Status s = lay([&](ByteView block) {
          xbytes.insert(xbytes.end(), block.begin(), block.end());
          return Status::OK();
        });
        !s.ok())
      return s;
    out.files.emplace_back(xName, std::move(xbytes));
  }
  std::string yName = sec.yName;
  if (yName.empty()) {
    const std::string xext = xName.substr(xName.rfind('.') + 1);
    yName = stem + "." + (xext[0] == 'x' ? "y" : "Y") + xext.substr(1);
  }
  std::vector<FieldInfo> yInfo(xInfo.begin(), xInfo.end() - 1);
  std::optional<TableHeader> yT = sec.yTemplate;
  if (!yT) {
    TableHeader t;
    t.unknown2C = 1;
    t.unknown12 = static_cast<uint16_t>(db.unknown12 + 3);
    yT = t;
  }
  uint32_t ykey = 0;
  for (const auto& fi : yInfo) ykey += StoredFieldSize(fi.type, fi.size);
  const uint8_t yKiB = IndexBlockKiB(ykey + kIndexEntryTail, sec.yTemplate ? sec.yTemplate->maxTableSize : 0);
  Bytes ybytes = BuildIndexFile(yleaves, yInfo, sec.composite ? 7 : 4, design.version, yKiB, yName, yT, design.sortOrderId);
  out.files.emplace_back(yName, std::move(ybytes));
  return Status::OK();
}

}  // namespace engine

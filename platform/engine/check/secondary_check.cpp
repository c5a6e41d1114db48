#include "engine/check/secondary_check.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "engine/base/multiset_hash.h"
#include "engine/base/worker.h"
#include "engine/format/collation.h"
#include "engine/format/layout.h"

namespace engine {

namespace {

std::atomic<uint64_t> gKeyBudget{uint64_t{32} << 20};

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
//
// Before any look-up, the entries as a whole are held against the records (`entries`, summed on
// the caller's walk of the index). Where the keys stand strictly in order (no key twice), a sound
// index is exactly the X records the records make, one each: their indexed values and key, and
// their block. Where the sums of both agree there is nothing to look up; where only those without
// the blocks do (an index whose hints went stale as records moved, as the engine that made the
// corpus leaves them), every entry names its record and holds its values, and a hint is right
// where its block's keys take in the entry's key: one more walk of the index, two comparisons an
// entry.
struct EntrySums {
  uint64_t count = 0;
  uint64_t hinted = 0;  // of each entry's values and key, with its hint
  uint64_t plain = 0;   // of the same without the hint
};
// The fingerprints of a keyed table's X record (values, key, block) summed into EntrySums; a tag
// above any block number stands for none.
constexpr uint32_t kNoBlock = 0x10000;
inline void AddEntry(EntrySums& sums, uint64_t hash, uint16_t block) {
  ++sums.count;
  sums.hinted += Fingerprint(block, hash);
  sums.plain += Fingerprint(kNoBlock, hash);
}
// An unkeyed table's X record (values, block, offset in the block) summed so, its place the tag.
inline void AddPlace(EntrySums& sums, uint64_t hash, int64_t block, int64_t offset) {
  ++sums.count;
  sums.plain +=
      Fingerprint(static_cast<uint64_t>(block) << 32 ^ static_cast<uint32_t>(offset), hash);
}

// Whether an X file's fields are the indexed fields (the same types and sizes) followed by the
// record reference that fits the table; the first indexed field that does not match, if one.
bool FieldsFit(const Table& table, const std::vector<FieldDesc>& xf, const SecondaryDef& def,
               size_t* mismatch = nullptr) {
  const auto& tf = table.fields();
  for (size_t i = 0; i < def.fields.size(); ++i) {
    if (i >= xf.size() || def.fields[i] >= tf.size() || xf[i].type != tf[def.fields[i]].type ||
        xf[i].size != tf[def.fields[i]].size) {
      if (mismatch) *mismatch = i;
      return false;
    }
  }
  return XFieldsFitTable(xf, def, tf, table.keyed(), table.keyFieldCount());
}

// How an X file's chain is walked for the check against its table: what orders its records, what
// of each is hashed, and where its reference to the record lies.
struct XWalkPlan {
  KeyLayout key;
  uint32_t recordSize = 0;
  bool keyed = false;
  size_t hashed = 0;                               // the bytes of each record hashed (its side's)
  uint32_t hintAt = 0, blockAt = 0, offsetAt = 0;  // keyed: the hint; unkeyed: block and offset
};
XWalkPlan PlanOf(const Table& table, const TableFile& x, const std::vector<FieldDesc>& xf,
                 const SecondaryDef& def, size_t hashed) {
  XWalkPlan plan;
  plan.key = SecondaryKeyLayout(xf, def.fields.size(), def.descending, table.header().sortOrderName,
                                table.codePage());
  plan.recordSize = x.header().recordSize;
  plan.keyed = table.keyed();
  plan.hashed = hashed;
  plan.hintAt = xf.back().offset;
  if (!plan.keyed) {
    plan.blockAt = xf[def.fields.size() + 1].offset;
    plan.offsetAt = xf[def.fields.size() + 2].offset;
  }
  return plan;
}

}  // namespace

// What the walk along an X file's chain takes of it: its blocks, the findings of the walk itself,
// how many records it holds and how many stand out of order, the sums of its entries and the leaf
// entries its tree calls for. Taken beside the table's walk (SecondaryTableSide) or by the check.
struct XChainWalk {
  std::string name;
  FileIdentity identity;
  ChainWalk chain;
  std::vector<Finding> findings;
  uint64_t count = 0, firstDisorder = 0;
  size_t disorder = 0;
  size_t unknownOrder = 0;  // out of byte order where text decides, under an unknown sort order
  EntrySums entries;
  std::optional<EntryList> leaves;
};

namespace {

// The walk of `x`'s chain; nothing where `stop` ended it first.
std::optional<XChainWalk> WalkX(const TableFile& x, const XWalkPlan& plan, bool withLeaves,
                                const WalkStop* stop = nullptr) {
  XChainWalk w;
  w.name = x.name();
  w.identity = x.identity();
  Bytes lastOfBlock;  // the record ahead of a block's first, copied (blocks are read over)
  if (withLeaves) w.leaves.emplace(EmptyLeafList(x, plan.hintAt));
  CollectingReporter chainRep;
  w.chain = WalkChain(x, chainRep, stop, [&](uint16_t b) {
    const uint8_t* before = lastOfBlock.empty() ? nullptr : lastOfBlock.data();
    const uint64_t ahead = w.count;
    for (const RecordPos& r : PeekRecords(x, b)) {
      if (const int c = before ? CompareKeys(plan.key, before, r.bytes) : -1; c >= 0) {
        if (c > 0 && MayStandInAnUnknownOrder(plan.key, r.bytes, before))
          ++w.unknownOrder;
        else if (++w.disorder == 1)
          w.firstDisorder = w.count;
      }
      before = r.bytes;
      ++w.count;
      if (plan.keyed)
        AddEntry(w.entries, SeededHash(r.bytes, plan.hashed),
                 static_cast<uint16_t>(DecodeSortableInt(r.bytes + plan.hintAt, 2)));
      else
        AddPlace(w.entries, SeededHash(r.bytes, plan.hashed),
                 static_cast<uint16_t>(DecodeSortableInt(r.bytes + plan.blockAt, 2)),
                 DecodeSortableInt(r.bytes + plan.offsetAt, 2));
    }
    if (before && before != lastOfBlock.data())
      lastOfBlock.assign(before, before + plan.recordSize);
    if (w.leaves) AppendLeaf(*w.leaves, x, b, static_cast<uint32_t>(w.count - ahead));
  });
  if (w.chain.stopped) return std::nullopt;
  w.findings = std::move(chainRep.findings);
  return w;
}

}  // namespace

// The table's side of its indexes, fed its chain blocks in turn.
struct SecondaryTableSide::Sides {
  // One index's side: the X record a record makes, hashed as its entry is (the values and key of a
  // keyed table's, the values of an unkeyed table's), and the sums of them.
  struct Index {
    Index(const Table& t, const std::vector<FieldDesc>& xf, const SecondaryDef& def, std::string x)
        : xName(std::move(x)),
          layout(t.fields(), t.keyFieldCount(), def.fields, IsCaseInsensitiveIndex(def.flags55),
                 t.codePage(), t.header().sortOrderName),
          valuesSize(def.fields.empty() ? 0 : xf[def.fields.size()].offset) {
      const uint32_t keySize = t.keySize();
      const uint32_t hintAtX = xf.back().offset;
      keyFits = t.keyed() && hintAtX - valuesSize == keySize && layout.recordSize() == hintAtX + 2;
      hashed = keyFits ? valuesSize + keySize : valuesSize;
      image.resize(std::max<size_t>(layout.recordSize(), hashed));
    }
    uint64_t Hash(const uint8_t* rec) const {
      if (keyFits) {
        layout.Fill(rec, 0, 0, 0, image.data());
      } else {
        layout.Indexed(rec, scratch);
        std::memcpy(image.data(), scratch.data(), std::min(valuesSize, scratch.size()));
      }
      return SeededHash(image.data(), hashed);
    }
    std::string xName;
    XRecordLayout layout;
    size_t valuesSize, hashed = 0;
    bool keyFits = false;
    mutable Bytes image, scratch;  // room for the bytes hashed, used again
    EntrySums sums;
  };
  // The walks of the X files' chains, taken on a thread of their own while the table's chain is
  // walked: each X file open for peeks (its own buffers, no mapping), closed once walked.
  struct XJob {
    TableFile x;
    XWalkPlan plan;
    std::optional<XChainWalk> walked;  // set once the walk is done
  };
  mutable std::vector<XJob> jobs;  // the check takes each walk's leaves over
  mutable Worker worker;
  // The table's side likewise, from a walk of its own along the table's chain (the table file open
  // for peeks, under the table's header), instead of being fed the open's blocks: the blocks it
  // walked are held against the open's chain before the side is taken.
  TableFile tableFile;
  mutable Worker tableWorker;
  bool onWorker = false;     // taken by tableWorker: Block feeds nothing
  bool walkedWhole = false;  // that walk ended as the chain did (not stopped, nothing thrown)
  std::vector<uint16_t> walkedChain;

  bool keyed = false;
  uint32_t ks = 0, rs = 0;
  bool inOrder = true, strictly = true;  // the keys by their bytes
  bool rangesFit = true;                 // each chain block's first and last key, up to 16 MiB
  Bytes ranges;
  Bytes previous;  // the last key of the block before (blocks are read over)
  size_t blocks = 0;
  uint64_t records = 0;
  std::vector<Index> indexes;

  Sides(const Table& t) : keyed(t.keyed()), ks(t.keySize()), rs(t.header().recordSize) {}
  ~Sides() {
    worker.Stop();
    tableWorker.Stop();
    (void)worker.Wait();
    (void)tableWorker.Wait();
  }
  // The walks started, on a machine of more than one processor: the table's side where `t`'s file
  // can be opened again as itself, and the jobs'. Where there are no threads, the side is fed by
  // Block and the X files are left to the check.
  void StartWalks(const Table& t) {
    if (!MoreThanOneProcessor()) {
      jobs.clear();
      return;
    }
    const FileIdentity& id = t.file().identity();
    if ((id.device != 0 || id.inode != 0) && TableFile::OpenForPeeks(t.path(), tableFile).ok() &&
        tableFile.identity() == id) {
      tableFile.UseHeader(t.header());
      onWorker = tableWorker.Start([this](const WalkStop& stop) {
        try {
          NullReporter none;
          ChainWalk w =
              WalkChain(tableFile, none, &stop, [this](uint16_t b) { Add(tableFile, b); });
          walkedChain = std::move(w.blocks);
          walkedWhole = !w.stopped;
        } catch (const std::bad_alloc&) {  // the check walks the table itself
        }
        tableFile = TableFile();
        return Status::OK();
      });
      if (!onWorker) tableFile = TableFile();
    }
    if (jobs.empty()) return;
    const bool started = worker.Start([this](const WalkStop& stop) {
      for (XJob& job : jobs) {
        try {
          job.walked = WalkX(job.x, job.plan, true, &stop);
        } catch (const std::bad_alloc&) {  // the check walks the file itself
          job.walked.reset();
        }
        job.x = TableFile();
        if (Stopped(&stop)) break;
      }
      return Status::OK();
    });
    if (!started) jobs.clear();
  }
  // The walk of `x` taken beside the table's, when it was of this very file; waits for it.
  XChainWalk* Walked(const TableFile& x) const {
    (void)worker.Wait();
    for (XJob& job : jobs)
      if (job.walked && job.walked->name == x.name() && job.walked->identity == x.identity())
        return &*job.walked;
    return nullptr;
  }
  // Whether the side was taken over the chain `table`'s open walked; waits for a walk of its own.
  bool Over(const Table& table) const {
    (void)tableWorker.Wait();
    if (onWorker && (!walkedWhole || walkedChain != table.chain().blocks)) return false;
    return blocks == table.chain().blocks.size() && records == table.recordCount();
  }
  void Add(const TableFile& file, uint16_t b) {
    const size_t c = blocks++;
    if (keyed && rangesFit) {
      if (uint64_t{c + 1} * 2 * ks > (uint64_t{16} << 20)) {
        rangesFit = false;
        Bytes().swap(ranges);
      } else {
        ranges.resize((c + 1) * 2 * ks);
      }
    }
    uint32_t slot = 0;
    const uint8_t* last = nullptr;
    for (const RecordPos& p : PeekRecords(file, b)) {
      const uint8_t* rec = p.bytes;
      if (keyed) {
        const uint8_t* before = last ? last : previous.empty() ? nullptr : previous.data();
        if (before) {
          const int order = std::memcmp(rec, before, ks);
          inOrder = inOrder && order >= 0;
          strictly = strictly && order > 0;
        }
        if (!last && rangesFit) std::memcpy(&ranges[c * 2 * ks], rec, ks);
      }
      for (Index& ix : indexes) {
        if (keyed)
          AddEntry(ix.sums, ix.Hash(rec), b);
        else
          AddPlace(ix.sums, ix.Hash(rec), b, int64_t{slot} * rs);
      }
      last = rec;
      ++slot;
      ++records;
    }
    if (keyed && last) {
      if (rangesFit) std::memcpy(&ranges[(c * 2 + 1) * ks], last, ks);
      previous.assign(last, last + ks);
    }
  }
  const Index* Find(const std::string& xName) const {
    for (const Index& ix : indexes)
      if (ix.xName == xName) return &ix;
    return nullptr;
  }
};

SecondaryTableSide::SecondaryTableSide() = default;
SecondaryTableSide::~SecondaryTableSide() = default;
SecondaryTableSide::SecondaryTableSide(SecondaryTableSide&&) noexcept = default;
SecondaryTableSide& SecondaryTableSide::operator=(SecondaryTableSide&&) noexcept = default;

void SecondaryTableSide::Begin(const Table& t) {
  sides_.reset();
  const Family& fam = t.family();
  if (fam.secondaries.empty() || t.header().isEncrypted()) return;
  auto sides = std::make_unique<Sides>(t);
  for (const auto& sec : fam.secondaries) {
    TableFile x;
    if (!TableFile::OpenForPeeks(fam.folder + sec.x, x).ok()) continue;
    const auto def = ReadSecondaryDef(x.header(), t.header());
    std::vector<FieldDesc> xf;
    if (!def || !Table::DecodeFields(x.header(), xf).ok() || !FieldsFit(t, xf, *def)) continue;
    sides->indexes.emplace_back(t, xf, *def, x.name());
    XWalkPlan plan = PlanOf(t, x, xf, *def, sides->indexes.back().hashed);
    sides->jobs.push_back({std::move(x), std::move(plan), std::nullopt});
  }
  if (sides->indexes.empty()) return;
  sides->StartWalks(t);
  sides_ = std::move(sides);
}

void SecondaryTableSide::Block(const Table& t, uint16_t block) {
  if (sides_ && !sides_->onWorker) sides_->Add(t.file(), block);
}

namespace {

// Whether an entry's indexed values (`entry`) are its record's (`record`, as the index holds them)
// but for the case of their letters: the folding of a case-insensitive index went wrong (an
// earlier writer's), not the record.
bool AlikeButForCase(const Table& table, const std::vector<FieldDesc>& xf, const SecondaryDef& def,
                     const uint8_t* entry, const Bytes& record) {
  if (!IsCaseInsensitiveIndex(def.flags55)) return false;
  const CodePageText* text = CodePageText::For(table.codePage());
  Bytes folded(entry, entry + record.size());
  for (size_t i = 0; i < def.fields.size() && i < xf.size(); ++i)
    if (xf[i].type == FieldType::Alpha && xf[i].offset + xf[i].size <= folded.size())
      FoldText(folded.data() + xf[i].offset, xf[i].size, text);
  return folded == record;
}

template <class EachX, class IndexedOf>
void CheckKeyedEntries(const Table& table, const TableFile& x, const std::vector<FieldDesc>& xf,
                       const SecondaryDef& def, const EachX& eachX,
                       const SecondaryTableSide::Sides& side,
                       const SecondaryTableSide::Sides::Index& index, const IndexedOf& indexedOf,
                       const EntrySums& entries, Upkeep upkeep, Reporter& rep, size_t& wrong,
                       size_t& otherValues) {
  const uint32_t ks = table.keySize();
  const TableFile& file = table.file();
  const uint32_t rs = table.header().recordSize;
  // The records are numbered along the chain, as Table::records() lists them, without the list:
  // each chain block's first record's number, from the counts the open's walk examined (the
  // blocks are not read again for them).
  const auto& chainBlocks = table.chain().blocks;
  const auto& examined = table.chainBlocks();
  std::vector<uint32_t> firstOf(chainBlocks.size() + 1, 0);
  for (size_t c = 0; c < chainBlocks.size(); ++c)
    firstOf[c + 1] = firstOf[c] + (examined.size() == chainBlocks.size()
                                       ? examined[c].records
                                       : BlockRecordCount(file, chainBlocks[c]));
  const uint32_t total = firstOf.back();
  auto eachRecord = [&](const auto& visit) {
    uint32_t r = 0;
    for (size_t c = 0; c < chainBlocks.size(); ++c)
      for (const RecordPos& p : PeekRecords(file, chainBlocks[c])) visit(r++, p.bytes, c);
  };
  // The X record's parts (DecodeXRecord without its copies): the indexed values, the key, the hint.
  const size_t valuesSize = index.valuesSize;
  const uint32_t keyAtX = static_cast<uint32_t>(valuesSize);
  const uint32_t hintAtX = xf.back().offset;
  const bool keyFits = index.keyFits;
  const size_t hashed = index.hashed;
  auto fingerprintOf = [&](uint32_t r, const uint8_t* rec) {
    return Fingerprint(r, index.Hash(rec));
  };
  // The table's side (SecondaryTableSide): whether the keys stand in order, each chain block's
  // first and last key, and the sums of the X records the records make, with and without their
  // blocks.
  const bool inOrder = side.inOrder, strictly = side.strictly, rangesFit = side.rangesFit;
  const Bytes& ranges = side.ranges;
  const EntrySums& records = index.sums;
  // The first three entries that disagree, by their place in the index, and why; and how many
  // hints name another block than their record's.
  enum Why : uint8_t { kNoKey, kTwice, kOtherValues };
  std::vector<std::pair<uint64_t, Why>> first;
  size_t staleHints = 0;
  auto finish = [&] {
    for (const auto& [where, why] : first) {
      Finding f = Found(FindingKind::kSecondaryOutOfDate, {x.name()},
                        Form{why == kNoKey   ? 0
                             : why == kTwice ? 1
                                             : 2});
      rep.Report(OfIndex(f, upkeep));
    }
    if (staleHints) {
      rep.Report(Found(FindingKind::kSecondaryStaleHint, {x.name()}, staleHints));
    }
  };
  if (strictly && keyFits && entries.count == total && entries.plain == records.plain) {
    if (entries.hinted == records.hinted) return;
    if (rangesFit) {
      std::vector<uint32_t> chainOf(uint32_t{UINT16_MAX} + 1, UINT32_MAX);
      for (size_t c = chainBlocks.size(); c-- > 0;)
        chainOf[chainBlocks[c]] = static_cast<uint32_t>(c);
      eachX([&](const uint8_t* xr) {
        const uint16_t hint = static_cast<uint16_t>(DecodeSortableInt(xr + hintAtX, 2));
        const uint32_t c = chainOf[hint];
        const uint8_t* key = xr + keyAtX;
        if (c == UINT32_MAX || firstOf[c] == firstOf[c + 1] ||
            std::memcmp(&ranges[c * 2 * ks], key, ks) > 0 ||
            std::memcmp(key, &ranges[(c * 2 + 1) * ks], ks) > 0)
          ++staleHints;
      });
      return finish();
    }
  }
  // Entry by entry, then. A second pass copies the keys for the look-ups where they fit the
  // budget, in room for their records' numbers too where those fit, and sums the records'
  // fingerprints by their numbers: where the index names every record once, the sum its entries'
  // look-ups must make, so that the table is not walked again.
  const uint64_t keyBudget = gKeyBudget.load(std::memory_order_relaxed);
  const bool keysFit = uint64_t{total} * ks <= keyBudget;
  const bool numbersFit = uint64_t{total} * (ks + 4) <= keyBudget;
  Bytes keys;
  if (keysFit) {
    keys.reserve(uint64_t{total} * (numbersFit ? ks + 4 : ks));
    keys.resize(uint64_t{total} * ks);
  }
  uint64_t everyRecordSum = 0;
  eachRecord([&](uint32_t r, const uint8_t* rec, size_t) {
    if (keysFit) std::memcpy(keys.data() + uint64_t{r} * ks, rec, ks);
    everyRecordSum += fingerprintOf(r, rec);
  });
  const uint32_t entry = inOrder ? ks : ks + 4;  // a key, with its record's number when sorted
  if (!inOrder && numbersFit) {
    // Each key moves up to its place beside its number, the last first (a place is never below
    // the key's own), in the room reserved: nothing is copied elsewhere.
    keys.resize(uint64_t{total} * entry);
    for (uint32_t r = total; r-- > 0;) {
      std::memmove(keys.data() + uint64_t{r} * entry, keys.data() + uint64_t{r} * ks, ks);
      PutBE32(keys.data() + uint64_t{r} * entry + ks, r);  // equal keys sort by number
    }
  } else if (!inOrder) {
    Bytes().swap(keys);  // no room for the numbers: the records' own bytes are searched
  }
  // Beyond the budget the records' own bytes: in order, the key of the record numbered k read
  // from its block by a peek (the chain block found from the one asked for last, most often the
  // same); out of order, through the table's list of them.
  const std::vector<RecordPos>* recs = keys.empty() && !inOrder ? &table.records() : nullptr;
  size_t lastChain = 0;
  auto peekedKey = [&](uint32_t k) -> const uint8_t* {
    if (k < firstOf[lastChain] || k >= firstOf[lastChain + 1])
      lastChain = static_cast<size_t>(std::upper_bound(firstOf.begin(), firstOf.end(), k) -
                                      firstOf.begin()) -
                  1;
    const ByteView block = file.peek(chainBlocks[lastChain]);
    return block.data() + kBlockHeaderSize + uint64_t{k - firstOf[lastChain]} * rs;
  };
  std::vector<uint32_t> byKey;
  if (!inOrder && !keys.empty()) {
    std::vector<uint32_t> order(total);
    for (uint32_t k = 0; k < total; ++k) order[k] = k;
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      return std::memcmp(keys.data() + uint64_t{a} * entry, keys.data() + uint64_t{b} * entry,
                         entry) < 0;
    });
    Bytes sorted(keys.size());
    for (uint32_t k = 0; k < total; ++k)
      std::memcpy(sorted.data() + uint64_t{k} * entry, keys.data() + uint64_t{order[k]} * entry,
                  entry);
    keys.swap(sorted);
  } else if (!inOrder) {
    byKey.resize(total);
    for (uint32_t r = 0; r < total; ++r) byKey[r] = r;
    std::stable_sort(byKey.begin(), byKey.end(), [&](uint32_t a, uint32_t b) {
      return std::memcmp((*recs)[a].bytes, (*recs)[b].bytes, ks) < 0;
    });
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
  auto keyAt = [&](uint32_t k) -> const uint8_t* {
    if (!keys.empty()) return keys.data() + uint64_t{k} * entry;
    return recs ? (*recs)[place(k)].bytes : peekedKey(k);
  };
  // Key bytes compared as memcmp does (the common sizes as one big-endian load each).
  auto keyCompare = [ks](const uint8_t* a, const uint8_t* b) { return CompareBytes(a, b, ks); };
  // The first record (by key order) whose key is not below `key`, as a place in that order.
  auto lowerBound = [&](uint32_t from, uint32_t to, const uint8_t* key) {
    while (from < to) {
      const uint32_t mid = from + (to - from) / 2;
      if (keyCompare(keyAt(mid), key) < 0)
        from = mid + 1;
      else
        to = mid;
    }
    return from;
  };

  auto disagrees = [&](uint64_t ordinal, Why why) {
    ++wrong;
    first.emplace_back(ordinal, why);
    std::sort(first.begin(), first.end());
    if (first.size() > 3) first.pop_back();
  };
  // Entries whose key names a record, kept for the comparison of values: the record's number,
  // the entry's place, its indexed values and its block hint.
  const size_t pendingSize = 4 + 8 + valuesSize + 2;
  const size_t chunk = std::max<size_t>(1, (size_t{16} << 20) / pendingSize);
  Bytes pending;
  pending.reserve(std::min<uint64_t>(chunk, total) * pendingSize);
  std::vector<uint64_t>
      byRecord;  // each pending entry as its record's number over its place in `pending`
  auto compare = [&] {
    const size_t n = pending.size() / pendingSize;
    byRecord.resize(n);
    for (size_t i = 0; i < n; ++i)
      byRecord[i] = uint64_t{GetLE32(&pending[i * pendingSize])} << 32 | i;
    std::sort(byRecord.begin(), byRecord.end());
    size_t c = 0;  // the chain block of the record, found forward
    for (const uint64_t o : byRecord) {
      const uint8_t* e = &pending[static_cast<size_t>(o & UINT32_MAX) * pendingSize];
      const uint32_t rec = static_cast<uint32_t>(o >> 32);
      while (firstOf[c + 1] <= rec) ++c;
      const uint8_t* record =
          file.peek(chainBlocks[c]).data() + kBlockHeaderSize + uint64_t{rec - firstOf[c]} * rs;
      const uint64_t ordinal = GetLE32(e + 4) | (uint64_t{GetLE32(e + 8)} << 32);
      const Bytes& values = indexedOf(record);
      if (values.size() != valuesSize || std::memcmp(values.data(), e + 12, valuesSize) != 0) {
        disagrees(ordinal, kOtherValues);
        if (!AlikeButForCase(table, xf, def, e + 12, values)) ++otherValues;
      } else if (chainBlocks[c] != GetLE16(e + 12 + valuesSize))
        ++staleHints;
    }
    pending.clear();
  };
  std::vector<uint8_t> seen(total, 0);
  uint64_t ordinal = 0;
  auto chainIndexOf = [&](uint32_t r) {
    return static_cast<size_t>(std::upper_bound(firstOf.begin(), firstOf.end(), r) -
                               firstOf.begin()) -
           1;
  };
  // Where the record stands in key order whose key an entry names (total when none does), and
  // whether it was found among the records of the block the entry's hint names.
  auto lookUp = [&](const uint8_t* key, uint16_t hint, bool& inHint) -> uint32_t {
    uint32_t at = total;
    inHint = false;
    if (!keyFits) return total;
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
    return at < total && keyCompare(keyAt(at), key) == 0 ? at : total;
  };
  uint32_t namedOnce = 0;  // records named by exactly one entry
  auto restart = [&] {
    std::fill(seen.begin(), seen.end(), uint8_t{0});
    namedOnce = 0;
    ordinal = 0;
    wrong = staleHints = otherValues = 0;
    first.clear();
  };
  // An entry whose key was looked up (`at` where it stands, total for none), in the index's
  // order: false when it names no record, or one named before.
  auto named = [&](uint32_t at, uint32_t& rec) {
    if (at == total) {
      disagrees(ordinal++, kNoKey);
      return false;
    }
    rec = place(at);
    const uint8_t before = seen[rec];
    if (before < 2) seen[rec] = static_cast<uint8_t>(before + 1);
    if (before == 0) ++namedOnce;
    if (before == 1) --namedOnce;
    if (before > 0) {
      disagrees(ordinal++, kTwice);
      return false;
    }
    ++ordinal;
    return true;
  };
  // The walk that compares values: each entry looked up and kept for the comparison of values in
  // table order.
  auto walkExact = [&] {
    restart();
    eachX([&](const uint8_t* xr) {
      const uint16_t hint = static_cast<uint16_t>(DecodeSortableInt(xr + hintAtX, 2));
      bool inHint = false;
      uint32_t rec = 0;
      if (!named(lookUp(xr + keyAtX, hint, inHint), rec)) return;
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
  // The walk that sums the entries' fingerprints. Its look-ups come in batches, made in the order
  // of the blocks their hints name: an X file names its records in the order of its own index,
  // all over the table, and searches in block order go forward through the keys instead of
  // jumping about them for every entry. What they found is then taken in the index's order.
  uint64_t entriesSum = 0;
  auto walkSummed = [&] {
    restart();
    const size_t batchEntry = size_t{ks} + 2 + 8;  // the key, the hint, the values' hash
    // Where the keys are read from the table's blocks, each batch reads the blocks its hints name,
    // nearly the whole table: a larger batch (the room the copy of the keys would have taken)
    // makes fewer such walks.
    const size_t batchBytes = keys.empty() && inOrder ? size_t{16} << 20 : size_t{4} << 20;
    const size_t perBatch =
        std::max<size_t>(1, batchBytes / (batchEntry + sizeof(uint32_t) * 2 + 1));
    Bytes batch;
    batch.reserve(std::min<uint64_t>(perBatch, uint64_t{total} + 1) * batchEntry);
    std::vector<uint32_t> byHint, found, start(uint32_t{UINT16_MAX} + 2);
    std::vector<uint8_t> hinted;
    auto lookBatch = [&] {
      const size_t n = batch.size() / batchEntry;
      auto hintOf = [&](size_t i) { return GetLE16(&batch[i * batchEntry + ks]); };
      std::fill(start.begin(), start.end(), 0u);
      for (size_t i = 0; i < n; ++i) ++start[hintOf(i) + 1u];
      for (size_t h = 1; h < start.size(); ++h) start[h] += start[h - 1];
      byHint.resize(n);
      for (size_t i = 0; i < n; ++i) byHint[start[hintOf(i)]++] = static_cast<uint32_t>(i);
      found.resize(n);
      hinted.resize(n);
      // The entries are read out of the order they lie in: each is asked for a few look-ups
      // ahead, so that the waits for memory overlap.
      constexpr size_t kAhead = 16;
      for (size_t k = 0; k < n; ++k) {
        if (k + kAhead < n) __builtin_prefetch(&batch[size_t{byHint[k + kAhead]} * batchEntry]);
        const uint32_t i = byHint[k];
        bool inHint = false;
        found[i] = lookUp(&batch[size_t{i} * batchEntry], hintOf(i), inHint);
        hinted[i] = inHint;
      }
      for (size_t i = 0; i < n; ++i) {
        uint32_t rec = 0;
        if (!named(found[i], rec)) continue;
        uint64_t valuesHash;
        std::memcpy(&valuesHash, &batch[i * batchEntry + ks + 2], 8);
        entriesSum += Fingerprint(rec, valuesHash);
        if (!hinted[i] && chainBlocks[chainIndexOf(rec)] != hintOf(i)) ++staleHints;
      }
      batch.clear();
    };
    eachX([&](const uint8_t* xr) {
      const size_t b = batch.size();
      batch.resize(b + batchEntry);
      if (keyFits) std::memcpy(&batch[b], xr + keyAtX, ks);
      PutLE16(&batch[b + ks], static_cast<uint16_t>(DecodeSortableInt(xr + hintAtX, 2)));
      const uint64_t valuesHash = SeededHash(xr, hashed);
      std::memcpy(&batch[b + ks + 2], &valuesHash, 8);
      if (batch.size() / batchEntry >= perBatch) lookBatch();
    });
    if (!batch.empty()) lookBatch();
  };
  // A sound index costs one walk of it and one of the table: the fingerprints of the entries'
  // values against those of the records they name, each record's number in its fingerprint.
  // Only when they differ are the values compared, to name the entries that disagree.
  walkSummed();
  uint64_t recordsSum = everyRecordSum;
  if (namedOnce != total) {  // only the records named once count
    recordsSum = 0;
    eachRecord([&](uint32_t r, const uint8_t* rec, size_t) {
      if (seen[r] == 1) recordsSum += fingerprintOf(r, rec);
    });
  }
  if (recordsSum != entriesSum) walkExact();
  finish();
}

}  // namespace

void SetSecondaryKeyBudget(uint64_t bytes) { gKeyBudget.store(bytes); }

bool CheckSecondaryAgainstTable(const Table& table, const TableFile& x, const SecondaryDef& def,
                                Upkeep upkeep, Reporter& rep, std::optional<EntryList>* leaves,
                                const SecondaryTableSide* given, size_t* otherValuesOut) {
  size_t otherValues = 0;
  struct Out {
    size_t& n;
    size_t* to;
    ~Out() {
      if (to) *to = n;
    }
  } out{otherValues, otherValuesOut};
  auto report = [&](const Finding& f) { rep.Report(OfIndex(f, upkeep)); };
  const Place at{x.name()};
  std::vector<FieldDesc> xf;
  if (Status s = Table::DecodeFields(x.header(), xf); !s.ok()) {
    report(Found(FindingKind::kSecondaryStructure, at, s.message()));
    return false;
  }
  // The X fields must be the indexed fields (same types and sizes) followed by the tail.
  const auto& tf = table.fields();
  size_t mismatch = SIZE_MAX;
  if (!FieldsFit(table, xf, def, &mismatch)) {
    report(mismatch != SIZE_MAX
               ? Found(FindingKind::kSecondaryStructure, at, mismatch + 1, def.fields[mismatch] + 1)
               : Found(FindingKind::kSecondaryStructure, at));
    return false;
  }
  // The X records stand in the order of the table's collation. The walk along their chain counts
  // them and checks their order while each block's bytes are at hand; its own findings come first.
  // The table's side of this index: taken on another walk of the table's chain where it was
  // given one, else on a walk of its own. The walk of the X chain likewise: taken beside that
  // walk, when it was of this very file, else here.
  const auto& chain = table.chain().blocks;
  const SecondaryTableSide::Sides* taken = given ? given->sides() : nullptr;
  XChainWalk* walked = taken ? taken->Walked(x) : nullptr;
  const SecondaryTableSide::Sides::Index* takenIndex =
      taken && taken->Over(table) ? taken->Find(x.name()) : nullptr;
  std::optional<SecondaryTableSide::Sides> own;
  if (!takenIndex) {
    own.emplace(table);
    own->indexes.emplace_back(table, xf, def, x.name());
    for (uint16_t b : chain) own->Add(table.file(), b);
    taken = &*own;
    takenIndex = &own->indexes.front();
  }
  // The entries are summed on the way, for the look at them as a whole, the bytes hashed as the
  // index's side hashes those of the X records the records make: a keyed table's each its values
  // and key, with its hint; an unkeyed table's its values with its place.
  std::optional<XChainWalk> ownWalk;
  if (!walked) {
    ownWalk = WalkX(x, PlanOf(table, x, xf, def, takenIndex->hashed), leaves != nullptr);
    walked = &*ownWalk;
  }
  if (leaves) *leaves = std::move(walked->leaves);
  const ChainWalk& xchain = walked->chain;
  const EntrySums& entries = walked->entries;
  const uint64_t xcount = walked->count, firstDisorder = walked->firstDisorder;
  const size_t disorder = walked->disorder;
  for (const auto& f : walked->findings) rep.Report(OfIndex(f, upkeep));
  if (disorder > 0)
    report(
        Found(FindingKind::kSecondaryOrder, at, firstDisorder + 1, table.header().sortOrderName));
  if (disorder > 1) report(Found(FindingKind::kSecondaryOrder, at, disorder - 1));
  if (walked->unknownOrder)
    rep.Report(Found(FindingKind::kSortUnknown, at, Form{2},
                     engine::Count(walked->unknownOrder, "index entry", "index entries"),
                     table.header().sortOrderName));
  // The X records are walked along their chain once more, against the table, not listed (a list
  // held 16 bytes an entry), their blocks peeked (no page of the mapping kept).
  auto eachX = [&](const auto& visit) {
    for (uint16_t b : xchain.blocks)
      for (const RecordPos& r : PeekRecords(x, b)) visit(r.bytes);
  };
  bool agree = walked->findings.empty();
  // A case-insensitive index holds its alpha fields upper-cased: the record's values compare
  // through the same folding.
  const bool folded = IsCaseInsensitiveIndex(def.flags55);
  const XRecordLayout layout(tf, table.keyFieldCount(), def.fields, folded, table.codePage(),
                             table.header().sortOrderName);
  Bytes scratch;
  auto indexedOf = [&](const uint8_t* rec) -> const Bytes& {
    layout.Indexed(rec, scratch);
    return scratch;
  };
  agree = agree && disorder == 0;
  const uint64_t n = table.recordCount();
  if (xcount != n) {
    report(Found(FindingKind::kSecondaryOutOfDate, at, Form{3},
                 engine::Count(xcount, "entry", "entries"), engine::Count(n, "record", "records"))
               .Expected(std::to_string(n), std::to_string(xcount)));
    agree = false;
  }
  if (x.header().numRecords != xcount) {
    report(Found(FindingKind::kSecondaryCount, at,
                 engine::Count(x.header().numRecords, "entry", "entries"), xcount));
    agree = false;
  }
  // What each X record must point at. For keyed tables the block number is a hint: the engine
  // that made the corpus leaves it stale when a record moves to another block, so a hint that
  // names another block is information only; a key the table lacks, a key indexed twice or
  // indexed values that differ from the record's are not.
  size_t wrong = 0;
  if (table.keyed()) {
    CheckKeyedEntries(table, x, xf, def, eachX, *taken, *takenIndex, indexedOf, entries, upkeep,
                      rep, wrong, otherValues);
  } else {
    const uint32_t rs = table.header().recordSize;
    // Each record's values at its place (block and offset) summed as the entries were: where the
    // sums agree, as often, every entry names the place of a record with its values.
    const EntrySums& records = takenIndex->sums;
    if (records.count == entries.count && records.plain == entries.plain) return agree;
    eachX([&](const uint8_t* xr) {
      const XRecordRef ref = DecodeXRecord(xf, def, false, xr);
      bool ok = false;
      const ByteView b = table.file().block(ref.block);
      if (!b.empty() && ref.tupleOffset >= 0 && ref.tupleOffset % rs == 0 &&
          kBlockHeaderSize + static_cast<uint64_t>(ref.tupleOffset) + rs <= b.size()) {
        const auto recs = BlockRecords(table.file(), ref.block);
        const size_t slot = static_cast<size_t>(ref.tupleOffset / rs);
        if (slot < recs.size()) {
          const Bytes& values = indexedOf(recs[slot].bytes);
          ok = ref.indexed == values;
          if (!ok && (ref.indexed.size() != values.size() ||
                      !AlikeButForCase(table, xf, def, ref.indexed.data(), values)))
            ++otherValues;
        }
      }
      if (!ok && ++wrong <= 3)
        report(Found(FindingKind::kSecondaryOutOfDate, at, Form{4}, ref.block, ref.tupleOffset));
    });
  }
  if (wrong > 3) report(Found(FindingKind::kSecondaryOutOfDate, at, wrong - 3));
  return agree && wrong == 0;
}

}  // namespace engine

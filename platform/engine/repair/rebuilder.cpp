// The rebuild's phases (engine/repair/rebuilder.h).
#include "engine/repair/rebuilder.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <set>
#include <system_error>
#include <thread>

#include "engine/base/ascii.h"
#include "engine/base/multiset_hash.h"
#include "engine/base/worker.h"
#include "engine/check/secondary_check.h"
#include "engine/check/verify.h"
#include "engine/format/blocks.h"
#include "engine/format/codepage.h"
#include "engine/format/collation.h"
#include "engine/format/index.h"
#include "engine/format/secondary.h"
#include "engine/repair/backup_record.h"
#include "engine/repair/recovery.h"
#include "engine/repair/repair_internal.h"
#include "engine/repair/salvage.h"
#include "engine/repair/sidetables.h"
#include "engine/runtime/engine.h"
#include "engine/storage/fileio.h"
#include "engine/storage/fsys.h"
#include "engine/storage/native.h"
#include "engine/storage/replace.h"
#include "engine/table/read_ahead.h"
#include "engine/table/sort.h"
#include "rtl/path.h"

namespace engine {
namespace {

const std::string kDeletedName = "DELETED.DB";

}  // namespace

namespace {

// The structure to write: the source's (with its headers as templates), as the descriptor says.
engine::Status MergeDesign(const engine::Table& t,
                           const std::optional<DescribedStructure>& described,
                           engine::TableDesign& design) {
  design = engine::DesignFromTable(t);
  if (!described) return engine::Status::OK();
  const DescribedStructure& d = *described;
  if (d.fields.size() != t.fields().size())
    return engine::Status::InvalidArgument("the descriptor's fields do not match the table");
  for (size_t i = 0; i < d.fields.size(); ++i) {
    const auto& a = d.fields[i];
    const auto& b = t.fields()[i];
    if (a.type != b.type || a.size != b.size || a.id != b.id)
      return engine::Status::InvalidArgument("field " + std::to_string(i + 1) +
                                             " of the descriptor differs from the table");
  }
  design.fields = d.fields;
  design.keyFields = d.keyFields;
  if (design.keyFields != t.keyFieldCount())
    return engine::Status::InvalidArgument("the descriptor's key differs from the table");
  auto opt = [&](const char* name, uint32_t fallback) {
    auto it = d.options.find(name);
    return it == d.options.end() ? fallback : it->second.first;
  };
  design.version = static_cast<uint8_t>(opt("LEVEL", design.version));
  design.blockKiB = static_cast<uint8_t>(opt("BLOCK SIZE", design.blockKiB));
  design.codePage = static_cast<uint16_t>(opt("CODE PAGE", design.codePage));
  design.sortOrderId = static_cast<uint8_t>(opt("SORT ORDER", design.sortOrderId));
  if (auto it = d.options.find("SORT ORDER"); it != d.options.end() && !it->second.second.empty())
    design.sortOrderName = it->second.second;
  design.tableStamp = opt("TABLE STAMP", design.tableStamp);
  design.autoInc = opt("AUTOINC", design.autoInc);
  design.hiFieldID = static_cast<uint16_t>(opt("NEXT FIELD ID", design.hiFieldID));
  design.headerSize = static_cast<uint16_t>(opt("HEADER SIZE", design.headerSize));
  design.dbFlags55 = static_cast<uint8_t>(opt("RI FLAGS", design.dbFlags55));
  if (design.version != t.header().fileVersion || design.blockKiB != t.header().maxTableSize)
    return engine::Status::InvalidArgument(
        "the descriptor's level or block size differs from the table");
  // Secondary indexes as described, with the source's headers as templates where they exist.
  std::vector<engine::SecondaryDesign> secs;
  for (const auto& x : d.indexes) {
    if (x.kind != 2) continue;
    engine::SecondaryDesign s;
    for (const auto& old : design.secondaries)
      if (old.xName == x.dataFile) s = old;
    s.fields = x.fields;
    s.descending = x.descending;
    s.maintained = x.maintained;
    s.composite = x.composite;
    s.indexName = x.name;
    s.flags55 = x.flags;
    s.xName = x.dataFile;
    s.yName = x.treeFile;
    secs.push_back(std::move(s));
  }
  design.secondaries = std::move(secs);
  return engine::Status::OK();
}

}  // namespace

struct SalvagedRecords {
  std::vector<const uint8_t*> candidates;  // chain records, then records of orphaned blocks
  // The stretches of `candidates` that are the live records of one chain block, as its
  // examination counted them: where they begin, and the block's place on the chain.
  struct ChainRun {
    size_t first;
    size_t chainIndex;
  };
  std::vector<ChainRun> chainRuns;
  std::vector<const uint8_t*> unreadableImages;
  std::vector<const uint8_t*> deleted;
  std::vector<DeletedFrom> deletedFrom;  // beside `deleted`
  uint64_t onChain = 0, inOrphans = 0, unreadableBlocks = 0;
  bool wholeChain = false;  // RebuildReport::wholeChain
  std::vector<std::string> notes;
};

// What the workers that read the table ahead of the open's walk made of its chain blocks, by
// their place on the chain: verify's verdict (ReadAhead::kNotJudged where the walk read the block
// itself), and of a keyed table the keys of each block's first and last records (where they fit
// 16 MiB) and, where the table has secondary indexes, the sum of its keys' fingerprints (as
// KeyOrder sums them; by block number).
struct Rebuilder::ChainJudged {
  std::vector<uint8_t> verdicts;
  uint32_t keyBytes = 0;
  bool keysFit = true;
  engine::Bytes keys;  // first and last key a chain block
  bool summed = false;
  std::vector<uint64_t> keySums;

  // Whether the block at chain position `c` asks nothing of Classify: its values valid, its keys
  // strictly ascending (and at hand).
  bool Clean(size_t c) const {
    return c < verdicts.size() && verdicts[c] != engine::ReadAhead::kNotJudged &&
           !(verdicts[c] & engine::kBlockWanting) &&
           (keyBytes == 0 || (keysFit && (c + 1) * 2 * keyBytes <= keys.size()));
  }
  const uint8_t* First(size_t c) const { return keys.data() + c * 2 * keyBytes; }
  const uint8_t* Last(size_t c) const { return First(c) + keyBytes; }
  // The open's options that take it: verify's judge for the workers, a walk that keeps this.
  engine::OpenOptions Taking(engine::OpenOptions open, bool sumKeys) {
    // The caller's own, or nothing to take (no workers on one processor).
    if (open.eachChainBlock || open.judgeAhead || !engine::ReadAhead::Possible()) return open;
    if (sumKeys) keySums.assign(size_t{engine::kMaxBlocks} + 1, 0);
    open.judgeAhead = [this](const engine::Table& t) -> engine::BlockJudge {
      engine::BlockJudge judge = engine::RecordJudge(t);
      keyBytes = t.keyed() ? std::min<uint32_t>(t.keySize(), t.header().recordSize) : 0;
      summed = judge && keyBytes && !keySums.empty();
      if (!summed) return judge;
      // Each worker's blocks' sums, apart from the others' (a block is one worker's).
      return [judge = std::move(judge), sums = keySums.data(),
              n = keyBytes](const engine::BlockRecordRange& records) {
        uint64_t sum = 0;
        for (const engine::RecordPos& r : records)
          sum += engine::Fingerprint(0, engine::SeededHash(r.bytes, n));
        if (!records.empty()) sums[records.front().block] = sum;
        return judge(records);
      };
    };
    open.eachChainBlock = [this](const engine::Table& t, uint16_t b) {
      const engine::ReadAhead::Block* a = t.ahead() ? t.ahead()->Current(b) : nullptr;
      verdicts.push_back(a ? a->verdict : engine::ReadAhead::kNotJudged);
      if (!t.ahead() || !keyBytes || !keysFit) return;
      if (keys.size() + 2 * keyBytes > (size_t{16} << 20)) {
        keysFit = false;
        engine::Bytes().swap(keys);
        return;
      }
      keys.resize(keys.size() + 2 * keyBytes);  // zeros for a block of none, or not judged
      if (a && a->firstKey) {
        std::memcpy(keys.data() + keys.size() - 2 * keyBytes, a->firstKey, keyBytes);
        std::memcpy(keys.data() + keys.size() - keyBytes, a->lastKey, keyBytes);
      }
    };
    return open;
  }
};

namespace {

// Every record image the table's file still holds, by where it was found (WalkSalvage).
class Scanner {
 public:
  Scanner(const engine::Table& t, SalvagedRecords& s) : t_(t), s_(s) {
    s.candidates.reserve(t.recordCount());  // the chain's; a damaged table's others grow the list
  }
  // Named where they lie, as the block's examination counted them: read later by positioned
  // reads (Rebuilder::ReadRecord), not here.
  void Placed(const engine::ScannedBlock& sb, bool onChain) {
    if (onChain && sb.records) s_.chainRuns.push_back({s_.candidates.size(), chainAt_});
    chainAt_ += onChain;
    for (const auto& r : engine::PlacedRecords(t_.file(), sb)) s_.candidates.push_back(r.bytes);
    (onChain ? s_.onChain : s_.inOrphans) += sb.records;
    if (!onChain)
      s_.notes.push_back("block " + std::to_string(sb.number) + " was off the chain; its " +
                         engine::Count(sb.records, "record", "records") +
                         (sb.records == 1 ? " is" : " are") + " put back");
  }
  // Every record image is a candidate, checked like the rest (valid ones back, the others to the
  // problem table).
  void Wiped(uint16_t block, bool onChain) {
    chainAt_ += onChain;
    const size_t n = Images(block, s_.candidates);
    (onChain ? s_.onChain : s_.inOrphans) += n;
    s_.notes.push_back("block " + std::to_string(block) +
                       (onChain ? "" : " was off the chain and") + " lost its block header; its " +
                       engine::Count(n, "record image", "record images") +
                       (n == 1 ? " is" : " are") + " taken slot by slot");
  }
  void Unreadable(uint16_t block, bool onChain) {
    chainAt_ += onChain;
    ++s_.unreadableBlocks;
    Images(block, s_.unreadableImages);
    s_.notes.push_back("block " + std::to_string(block) + (onChain ? " on the chain" : "") +
                       " cannot be read; its record images go to the problem table");
  }
  void Slack(uint16_t block) {
    for (const auto& r : engine::BlockSlack(t_.file(), block))
      Deleted(r.bytes, DeletedFrom::kSlack);
  }
  void Free(uint16_t block) {
    for (const uint8_t* p : engine::BlockImages(t_.file(), block))
      Deleted(p, DeletedFrom::kFreeBlock);
  }
  void TailRecord(const engine::RecordPos& r, bool remnant) {
    if (remnant)
      Deleted(r.bytes, DeletedFrom::kPastCount);
    else
      s_.candidates.push_back(r.bytes);
  }
  void TailEnd(uint16_t block, uint64_t bytes, uint64_t back, uint64_t remnants) {
    s_.inOrphans += back;
    s_.notes.push_back("the file ends inside block " + std::to_string(block) + " (" +
                       std::to_string(bytes) + " of its " + std::to_string(t_.file().blockSize()) +
                       " bytes are there); its " + std::to_string(back) +
                       (back == 1 ? " whole record is" : " whole records are") + " taken back" +
                       (remnants ? ", " + engine::Count(remnants, "remnant", "remnants") +
                                       " past its count kept as deleted"
                                 : ""));
  }

 private:
  size_t Images(uint16_t block, std::vector<const uint8_t*>& into) {
    const auto found = engine::BlockImages(t_.file(), block);
    into.insert(into.end(), found.begin(), found.end());
    return found.size();
  }
  void Deleted(const uint8_t* p, DeletedFrom from) {
    s_.deleted.push_back(p);
    s_.deletedFrom.push_back(from);
  }
  const engine::Table& t_;
  SalvagedRecords& s_;
  size_t chainAt_ = 0;  // the chain blocks walked so far
};

SalvagedRecords Scan(const engine::Table& t) {
  SalvagedRecords s;
  engine::NullReporter none;
  const engine::DeepScan scan = t.Scan(none);
  Scanner scanner(t, s);
  s.wholeChain = engine::WalkSalvage(t, scan, scanner);
  return s;
}

// A copy that keeps the original's owner, group, mode and times: a backup is never open to
// more people than the file it keeps. Not `durable`: flushed later (FileSystem::SyncFile).
engine::Status CopyFile(const std::string& from, const std::string& to, bool durable = true) {
  const engine::FileAttributes like = engine::FileAttributes::Of(from);
  (void)engine::Files().Remove(to);
  if (engine::Status s = engine::Files().CopyNewFile(from, to, &like, true, durable); !s.ok())
    return s;
  bool same = false;
  if (engine::Status s = engine::SameBytes(from, to, same); !s.ok()) return s;
  if (!same) return engine::Status::IOError(to + ": the copy differs from its original");
  return engine::Status::OK();
}

}  // namespace

engine::Status ReplaceByCopy(const std::string& from, const std::string& to) {
  const std::string tmp = rtl::ExtractFilePath(to) + ".~" + rtl::ExtractFileName(to) + ".copy";
  engine::Status s = CopyFile(from, tmp);
  if (s.ok()) s = engine::Files().Rename(tmp, to);
  if (!s.ok()) (void)engine::Files().Remove(tmp);
  return s;
}

std::string WhyTableName(const std::string& sideTable) { return Stem(sideTable) + "WHY.DB"; }

engine::Status StartBackup(const engine::Family& family, const RecoveryFolder& folder,
                           const std::string& backupName, std::vector<std::string>& names,
                           const std::vector<std::string>* later,
                           std::vector<std::pair<std::string, std::string>>* deferred) {
  names.clear();
  if (deferred) deferred->clear();
  // Until the whole backup is on the disk the folder says that it is not (a kill in between
  // leaves it saying so).
  const std::string why =
      "The backup in this folder was not finished: the work stopped while it copied the table.\n";
  if (engine::Status s = engine::Files().WriteNewFile(
          folder.io(kBackupIncomplete),
          engine::ByteView(reinterpret_cast<const uint8_t*>(why.data()), why.size()));
      !s.ok())
    return s.Reworded("the backup could not be written: " + s.message());
  // The copies go to the disk while the work goes on; FinishBackup flushes them before the family
  // they keep is replaced.
  for (const auto& f : family.AllFiles()) {
    const std::string name = BackupNameOf(family, backupName, f);
    if (later && deferred && std::find(later->begin(), later->end(), f) != later->end()) {
      deferred->push_back({f, name});
      continue;
    }
    if (engine::Status s = CopyFile(family.folder + f, folder.io(name), false); !s.ok()) {
      for (const auto& b : names) (void)engine::Files().Remove(folder.io(b));
      names.clear();
      return s.Reworded("the backup could not be written: " + s.message());
    }
    names.push_back(name);
  }
  return engine::Status::OK();
}

std::string BackupNameOf(const engine::Family& family, const std::string& backupName,
                         const std::string& member) {
  return member == family.table ? backupName : Stem(backupName) + "." + ExtensionOf(member);
}

engine::Status FinishBackup(const RecoveryFolder& folder, const std::vector<std::string>& names,
                            const std::string& table, const engine::FileAttributes* like,
                            const BackupDigestMap* digests) {
  if (engine::native::kStartsWriteback)  // elsewhere flushed as they were made
    for (const auto& b : names)
      if (engine::Status s = engine::Files().SyncFile(folder.io(b)); !s.ok())
        return s.Reworded("the backup could not be written: " + s.message());
  if (engine::Status s = WriteBackupRecord(*folder.folder, table, names, like, digests); !s.ok())
    return s.Reworded("the backup's record could not be written: " + s.message());
  if (engine::Status s = engine::Files().SyncFolder(folder.io("")); !s.ok()) return s;
  // The backup is whole on the disk.
  if (engine::Status s = engine::Files().Remove(folder.io(kBackupIncomplete)); !s.ok()) return s;
  return engine::Files().SyncFolder(folder.io(""));
}

namespace {

// Writable as the user means it: the file system lets us, and the file's mode has a write bit
// (root may write a file its owner marked read-only; a repair must not).
bool Writable(const std::string& path) {
  engine::native::Stat st;
  return engine::native::MayWrite(path) && engine::native::StatOf(path, st).ok() && st.writable;
}

// Puts records in key order (unless they come so, as along a sound chain) with `sort`, and moves
// each that repeats the key of the one before it into `repeated`, in the order they come. A
// record's bytes are read where `read` says (Rebuilder::ReadRecord). `order` is what the caller
// saw of the records as they come (KeyOrder::See on each, in turn).
struct KeyOrder {
  bool sorted = true, unique = true;
  engine::Bytes last;  // the key bytes of the record seen last (the record's first bytes)
  bool seen = false;
  // While they come sorted: how many, and (where `sumKeys`) the sum of their keys' fingerprints
  // (multiset_hash.h).
  bool sumKeys = false;
  uint64_t count = 0, keySum = 0;
  // Under a sort order the engine does not know: a record whose key sorts before the one ahead of
  // it by bytes where text decides stands in the table's own order (the chain's).
  bool asFound = false;
  // `bytes` are those of a record, read now.
  void See(const engine::KeyLayout& key, const uint8_t* bytes) {
    if (seen && sorted) {
      int c = engine::CompareKeys(key, last.data(), bytes);
      if (c > 0 && asFound && engine::MayStandInAnUnknownOrder(key, bytes, last.data())) c = -1;
      sorted = c <= 0;
      unique = unique && c != 0;
    }
    if (!sorted) return;  // nothing more to learn
    if (!seen) {
      uint32_t end = 0;
      for (const auto& p : key.parts) end = std::max(end, p.offset + p.size);
      last.resize(end);
      seen = true;
    }
    std::memcpy(last.data(), bytes, last.size());
    ++count;
    if (sumKeys) keySum += engine::Fingerprint(0, engine::SeededHash(bytes, last.size()));
  }
  // What See of each of `n` records whose keys stand strictly in order learns, from the first
  // and last keys alone (and the sum of their keys' fingerprints, where `sumKeys`).
  void SeeRun(const engine::KeyLayout& key, const uint8_t* first, const uint8_t* lastKey,
              uint64_t n, uint64_t sum) {
    See(key, first);
    if (!sorted || n < 2) return;
    std::memcpy(last.data(), lastKey, last.size());
    count += n - 1;
    if (sumKeys) keySum += sum - engine::Fingerprint(0, engine::SeededHash(first, last.size()));
  }
};
template <class Read, class Sort>
engine::Status ByKey(std::vector<const uint8_t*>& records, std::vector<const uint8_t*>& repeated,
                     const engine::KeyLayout& key, const KeyOrder& order, Read read, Sort sort) {
  auto compare = [&](const uint8_t* a, const uint8_t* b) {
    const uint8_t* first = read(a);
    return engine::CompareKeys(key, first, read(b));
  };
  const bool sorted = order.sorted;
  bool unique = order.unique;
  if (!sorted) {
    if (engine::Status s = sort(records); !s.ok()) return s;
    unique = false;  // not known: looked for below
  }
  if (unique) return engine::Status::OK();
  size_t kept = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    if (kept > 0 && compare(records[kept - 1], records[i]) == 0)
      repeated.push_back(records[i]);
    else
      records[kept++] = records[i];
  }
  records.resize(kept);
  return engine::Status::OK();
}

}  // namespace

const char* RebuildPhaseName(RebuildPhase p) {
  switch (p) {
    case RebuildPhase::kPreconditions: return "preconditions";
    case RebuildPhase::kBackup: return "backup";
    case RebuildPhase::kSalvage: return "salvage";
    case RebuildPhase::kClassify: return "classify";
    case RebuildPhase::kBuild: return "build";
    case RebuildPhase::kSideTables: return "side tables";
    case RebuildPhase::kReport: return "report";
    case RebuildPhase::kInstall: return "install";
    case RebuildPhase::kDone: return "done";
  }
  return "?";
}

// Where a record set aside was found (block and slot of the table's file, -1 where it was read
// from elsewhere), and why it was set aside.
struct SetAside {
  int64_t block = -1, slot = -1;
  std::string why, key;
};

// The records of a rebuild by what becomes of them, each named by where it lies (in the table, or
// in the sort's file) and read again as it is written: kept, or set aside, with a key that repeats
// a kept record's or with a value that is no value. (The salvage's images of unreadable blocks and
// deleted remnants are set aside from its own lists.) Nothing of a record set aside is held but
// where it lies, so a rebuild can set aside every record it cannot keep.
struct Rebuilder::RecordClasses {
  std::vector<const uint8_t*> keep;
  std::vector<const uint8_t*> keyviol, invalid;
};

SetAside Rebuilder::Origin(const uint8_t* r, const uint8_t* bytes, std::string why) const {
  SetAside a;
  a.why = std::move(why);
  const engine::TableFile& f = table_->file();
  const int64_t at = f.OffsetOf(r);
  const uint64_t hs = table_->header().headerSize, bs = f.blockSize(),
                 rs = table_->header().recordSize;
  if (at >= static_cast<int64_t>(hs) && bs > 0 && rs > 0) {
    const uint64_t off = static_cast<uint64_t>(at) - hs;
    a.block = static_cast<int64_t>(off / bs + 1);
    if (off % bs >= engine::kBlockHeaderSize)
      a.slot = static_cast<int64_t>((off % bs - engine::kBlockHeaderSize) / rs + 1);
  }
  if (table_->keyed()) a.key = engine::KeyTextOfKey(*table_, bytes);
  return a;
}

namespace {

// The definition of `x` where it is a maintained index of `t` whose fields fit the table's (the
// key standing after the indexed values, as the table's), with its fields in `xf`.
std::optional<engine::SecondaryDef> MaintainedIndexOf(const engine::Table& t,
                                                      const engine::TableFile& x,
                                                      std::vector<engine::FieldDesc>& xf) {
  auto def = engine::ReadSecondaryDef(x.header(), t.header());
  if (!def || !def->maintained() || !engine::Table::DecodeFields(x.header(), xf).ok() ||
      !engine::XFieldsFitTable(xf, *def, t.fields(), t.keyed(), t.keyFieldCount()))
    return std::nullopt;
  return def;
}

// An X file's chain and, where `summed`, how many keys it holds and the sum of their
// fingerprints (as Classify sums the kept records' keys), taken on one walk along it. The walk
// ends where it is once `stop` (where given) is set, and says so.
struct XKeys {
  std::vector<uint16_t> chain;
  uint64_t count = 0, sum = 0;
  bool stopped = false;
};
XKeys WalkXKeys(const engine::TableFile& x, uint32_t keyAt, uint32_t keySize, bool summed,
                const engine::WalkStop* stop = nullptr) {
  XKeys out;
  engine::NullReporter none;
  engine::ChainWalk walk = engine::WalkChain(x, none, stop, [&](uint16_t b) {
    if (!summed) return;
    for (const auto& r : engine::PeekRecords(x, b)) {
      ++out.count;
      out.sum += engine::Fingerprint(0, engine::SeededHash(r.bytes + keyAt, keySize));
    }
  });
  out.chain = std::move(walk.blocks);
  out.stopped = walk.stopped;
  return out;
}

}  // namespace

// The X files' walks of WalkXKeys, each on a thread of its own, in turn, once Classify starts.
struct Rebuilder::XKeyWalks {
  struct Walk {
    std::string name;
    engine::FileIdentity identity;
    XKeys keys;
    bool done = false;
  };
  std::vector<Walk> walks;
  engine::Worker worker;
  // The walks of `t`'s maintained indexes whose fields fit it, started.
  void Start(const engine::Table& t) {
    const engine::Family& fam = t.family();
    const uint32_t keySize = t.keySize();
    struct Job {
      engine::TableFile x;
      uint32_t keyAt;
    };
    auto jobs = std::make_shared<std::vector<Job>>();
    for (const auto& sec : fam.secondaries) {
      engine::TableFile x;
      if (!engine::TableFile::OpenForPeeks(fam.folder + sec.x, x).ok()) continue;
      std::vector<engine::FieldDesc> xf;
      const auto def = MaintainedIndexOf(t, x, xf);
      if (!def) continue;
      walks.push_back({x.name(), x.identity(), {}, false});
      jobs->push_back({std::move(x), xf[def->fields.size()].offset});
    }
    if (jobs->empty()) return;
    const bool started = worker.Start([this, jobs, keySize](const engine::WalkStop& stop) {
      for (size_t i = 0; i < jobs->size() && !engine::Stopped(&stop); ++i) {
        Job& job = (*jobs)[i];
        Walk& w = walks[i];
        try {
          w.keys = WalkXKeys(job.x, job.keyAt, keySize, true, &stop);
          w.done = !w.keys.stopped;
        } catch (const std::bad_alloc&) {  // NoteLostKeys walks the file itself
        }
        job.x = engine::TableFile();
      }
      return engine::Status::OK();
    });
    if (!started) walks.clear();
  }
  // The walk of `x` when it was of this very file; waits for the walks.
  const Walk* Of(const engine::TableFile& x) {
    (void)worker.Wait();
    for (const Walk& w : walks)
      if (w.done && w.name == x.name() && w.identity == x.identity()) return &w;
    return nullptr;
  }
};

Rebuilder::Rebuilder(RebuildRequest request) : req_(std::move(request)) {}

void Rebuilder::NoteLostBlobs(const std::vector<std::string>& lost, const uint8_t* record) {
  out_.counts.lostBlobs += lost.size();
  const std::string whose =
      table_->keyed() ? "the record " + engine::KeyTextOfKey(*table_, record) : "the record";
  for (const auto& l : lost)
    out_.notes.push_back("a blob is lost, " + whose + " keeps its leader: " + l);
}

const uint8_t* Rebuilder::ReadRecord(const uint8_t* r) const {
  if (sorted_.Holds(r)) return sorted_.Reread(r);
  return table_->file().Reread(r);
}

Rebuilder::~Rebuilder() {
  // Until the replacement takes them, the files written beside the table are this rebuild's (the
  // .DB and .MB are named apart: a build that failed half way listed none).
  if (staged_.empty()) return;
  for (const auto& st : image_.staged) (void)engine::Files().Remove(st.second);
  (void)engine::Files().Remove(staged_);
  if (!stagedMb_.empty()) (void)engine::Files().Remove(stagedMb_);
}

RebuildReport Rebuilder::Run() {
  engine::ProgressReporter progress(req_.progress ? *req_.progress : engine::CallbackProgress(),
                                    engine::Phase::kRebuild);
  progress.Update(0, 100);
  struct Step {
    RebuildPhase phase;
    engine::Status (Rebuilder::*run)();
    engine::Result fallback;  // the result of a failure whose status kind has none of its own
    uint32_t percentAfter;
  };
  static constexpr Step kSteps[] = {
      {RebuildPhase::kPreconditions, &Rebuilder::Preconditions, engine::err::kInvalidDescriptor, 5},
      {RebuildPhase::kBackup, &Rebuilder::Backup, engine::err::kIOError, 20},
      {RebuildPhase::kSalvage, &Rebuilder::Salvage, engine::err::kTableDamaged, 35},
      {RebuildPhase::kClassify, &Rebuilder::Classify, engine::err::kTableDamaged, 50},
      {RebuildPhase::kBuild, &Rebuilder::BuildAndCheck, engine::err::kTableDamaged, 65},
      {RebuildPhase::kSideTables, &Rebuilder::SideTables, engine::err::kSideTable, 75},
      {RebuildPhase::kReport, &Rebuilder::Report, engine::err::kSideTable, 80},
      {RebuildPhase::kInstall, &Rebuilder::Install, engine::err::kIOError, 100},
  };
  for (const Step& step : kSteps) {
    out_.phase = step.phase;
    try {
      out_.status = (this->*step.run)();
    } catch (const std::bad_alloc&) {
      // What a step holds went with it; the failure is reported as any other.
      out_.status = engine::Status::IOError(
          "there was not enough memory to go on (for the 32-bit program: not enough address "
          "space; the 64-bit program has more)");
    }
    if (!out_.status.ok()) {
      out_.code = engine::ResultOf(out_.status, step.fallback);
      // A try that failed before its backup was begun leaves nothing worth keeping: its folder
      // goes (a full disk would otherwise fill up with them). One with a backup keeps it whole.
      const bool backupBegun = !backupNames_.empty() || !deferred_.empty() || !linked_.empty();
      if (!backupBegun && !req_.recovery.empty()) {
        out_.recovery = RecoveryFolder();
        out_.recoveryFolder.clear();
        out_.backup.clear();
        (void)req_.recovery.Remove();
      } else if (backupBegun && step.phase != RebuildPhase::kInstall) {
        (void)SecureBackup(false);  // whole, the members copied: it says so
      }
      // A backup kept by a try that changed nothing is the table as it still stands: it says
      // that the repair failed, and why, so that nobody takes it for the backup of a success.
      if (backupBegun && !out_.changed && !req_.recovery.empty()) {
        const std::string why = "The repair of " + family_.table +
                                " failed before it changed the table (" +
                                RebuildPhaseName(step.phase) + ": " + out_.status.message() +
                                "). This folder keeps the table as it was then, which is as it "
                                "still stands.\n";
        (void)engine::Files().WriteNewFile(
            req_.recovery.io(kRepairFailedNote),
            engine::ByteView(reinterpret_cast<const uint8_t*>(why.data()), why.size()));
      }
      return std::move(out_);
    }
    progress.Update(step.percentAfter, 100);
  }
  // A structure partly guessed stays a guess until somebody settles it: the folder records which.
  if (out_.structure && out_.structure->guessed())
    if (engine::Status s =
            RecordGuessedStructure(req_.recovery.io(""), req_.table, *out_.structure);
        !s.ok())
      out_.notes.push_back("that the structure is a guess could not be recorded: " + s.message());
  progress.Finish();
  out_.phase = RebuildPhase::kDone;
  out_.code = engine::err::kOk;
  return std::move(out_);
}

// The lock files other programs keep beside their tables (the folder's, the network's, the
// table's own), named in the report with whether a process holds one.
void Rebuilder::NoteLockFiles() {
  std::vector<std::string> names;
  (void)engine::native::ListFolder(folder_.empty() ? "." : folder_, names);
  // Their programs write them in any case, on shares of any system.
  const std::string own = engine::AsciiUpper(Stem(family_.table) + ".LCK");
  for (const auto& n : names) {
    const std::string u = engine::AsciiUpper(n);
    if (u != "PDOXUSRS.LCK" && u != "PARADOX.LCK" && u != own) continue;
    const bool held = engine::HeldByAnotherProcess(folder_ + n);
    out_.notes.push_back("a lock file of another program lies beside the table: " + n +
                         (held ? " (another process holds it)" : " (no process holds it)"));
  }
}

// Refusals: nothing changes.
engine::Status Rebuilder::Preconditions() {
  using engine::Status;
  const std::string& path = req_.table;
  engine::native::Stat st;
  if (!engine::native::StatOf(path, st).ok()) return Status::NotFound("the table does not exist");
  folder_ = rtl::ExtractFilePath(path);
  if (!Writable(folder_.empty() ? "." : folder_))
    return Status::ReadOnly("the table's folder cannot be written");
  family_ = engine::FindFamily(path);
  // Nothing is followed or opened that is not a file of its own (a link, a pipe).
  for (const auto& f : family_.AllFiles())
    if (Status s = engine::CheckRegularFile(folder_ + f); !s.ok()) return s;
  for (const auto& f : family_.AllFiles()) {
    if (!Writable(folder_ + f)) return Status::ReadOnly(f + " is read-only");
    // The .DB's lock is the family lock, taken (with its wait) below; a lock on another member is
    // another program's.
    if (f != family_.table && engine::LockedByAnotherProcess(folder_ + f))
      return Status::Locked("another process holds a lock on " + f);
  }
  NoteLockFiles();
  // From here to the end the family is ours alone (engine/lock.h); an interrupted replacement of
  // an earlier rebuild is finished first, so the family reads whole.
  if (Status s = lock_.Acquire(path, engine::FamilyLock::Mode::kExclusive); !s.ok()) return s;
  if (Status s = engine::RecoverReplacement(path, &lock_); !s.ok()) return s;
  // Read ahead on the other processors and judged there as verify judges it, so that Classify
  // takes the blocks found sound as they stand.
  judged_ = std::make_unique<ChainJudged>();
  if (Status s = engine::Table::Open(path, judged_->Taking(req_.open, !family_.secondaries.empty()),
                                     table_);
      !s.ok())
    return s;
  if (table_->header().isEncrypted()) return Status::Encrypted("the table is encrypted");
  out_.headerRecords = table_->header().numRecords;
  out_.structure = table_->reconstruction();
  // A descriptor that does not agree with the table is InvalidArgument: kInvalidDescriptor.
  std::optional<DescribedStructure> described;
  if (req_.structure) {
    if (!req_.structure->read.ok()) return req_.structure->read;
    described = std::move(req_.structure->structure);
  }
  if (Status s = MergeDesign(*table_, described, design_); !s.ok()) return s;
  unknownOrder_ = !engine::Collation::For(design_.sortOrderName, design_.codePage).known();
  if (unknownOrder_) FindIndexesAsFound();
  // Secondary indexes that do not fit the table cannot be rebuilt: they go (their files stay in
  // the backup), and the report says so.
  for (const auto& sec : family_.secondaries) {
    bool kept = false;
    for (const auto& d : design_.secondaries) kept = kept || rtl::SameFileName(d.xName, sec.x);
    if (!kept) {
      out_.droppedIndexes.push_back(sec.x);
      out_.notes.push_back(
          "the index " + sec.x +
          " does not fit the table and could not be rebuilt; it is kept in the backup");
    }
  }
  return Status::OK();
}

// Under a sort order the engine does not know, the entries of an index over text cannot be put in
// order again. An index that names the table's records with their values, each once, stays as it
// was: its entries keep the order its file holds (their block hints may go stale, as the owner's
// engine leaves them). Any other goes to the backup, and the report says so.
void Rebuilder::FindIndexesAsFound() {
  const engine::Table& t = *table_;
  std::vector<engine::SecondaryDesign> rebuilt;
  for (auto& d : design_.secondaries) {
    // Its entries sort by its fields, then by the table's key (which they repeat).
    bool text = false;
    for (uint16_t f : d.fields) text = text || design_.fields[f].type == engine::FieldType::Alpha;
    for (uint16_t k = 0; k < design_.keyFields && k < design_.fields.size(); ++k)
      text = text || design_.fields[k].type == engine::FieldType::Alpha;
    const auto sec = std::find_if(family_.secondaries.begin(), family_.secondaries.end(),
                                  [&](const auto& s) { return rtl::SameFileName(s.x, d.xName); });
    if (!text || sec == family_.secondaries.end()) {
      rebuilt.push_back(std::move(d));
      continue;
    }
    bool sound = t.keyed() && !sec->y.empty();
    engine::TableFile x;
    std::optional<engine::SecondaryDef> def;
    if (sound) sound = engine::TableFile::Open(family_.folder + sec->x, x, true).ok();
    if (sound) sound = (def = engine::ReadSecondaryDef(x.header(), t.header())).has_value();
    if (sound) {
      // The X file against the table, and its tree against the X file, as verify checks them.
      engine::CollectingReporter rep;
      std::optional<engine::EntryList> leaves;
      engine::CheckSecondaryAgainstTable(t, x, *def, engine::Upkeep::kKept, rep, &leaves);
      engine::TableFile y;
      sound = leaves && engine::TableFile::Open(family_.folder + sec->y, y, true).ok();
      if (sound) {
        const engine::IndexTree tree = engine::ReadIndexTree(y, rep);
        sound = tree.readable;
        if (sound)
          engine::CheckLeavesAgainstData(tree, *leaves, x.header().numRecords, sec->y,
                                         engine::Upkeep::kKept, rep);
      }
      sound = sound && rep.Worst() == engine::Severity::Info;
    }
    const std::string order = "the sort order '" + design_.sortOrderName +
                              "' is not one this program knows, so its entries cannot be put in "
                              "order again";
    if (sound) {
      asFound_.push_back(*sec);
      out_.notes.push_back("the index " + sec->x + " stays as it was: " + order);
    } else {
      out_.droppedIndexes.push_back(sec->x);
      out_.notes.push_back("the index " + sec->x + " is not rebuilt (" + order +
                           ", and it does not fit the table as it stands); it is kept in the "
                           "backup");
    }
  }
  design_.secondaries = std::move(rebuilt);
}

void Rebuilder::DropIndexesAsFound(const std::string& why) {
  for (const auto& sec : asFound_) {
    out_.droppedIndexes.push_back(sec.x);
    out_.notes.push_back("the index " + sec.x + " could not stay as it was (" + why +
                         "); it is kept in the backup");
  }
  asFound_.clear();
}

std::vector<std::string> Rebuilder::Rewritten() const {
  std::vector<std::string> out = family_.RewrittenFiles(table_->keyed());
  for (const auto& sec : asFound_)
    out.erase(std::remove_if(out.begin(), out.end(),
                             [&](const std::string& f) { return f == sec.x || f == sec.y; }),
              out.end());
  return out;
}

// The backup, byte for byte.
engine::Status Rebuilder::Backup() {
  if (req_.recovery.empty()) {
    if (engine::Status s = NewRecoveryFolder(req_.table, req_.recovery); !s.ok())
      return s.Reworded("the recovery folder could not be made: " + s.message());
  }
  out_.recoveryFolder = req_.recovery.path;
  out_.recovery = req_.recovery;
  // A repair killed between linking its backup and replacing the family left links to the live
  // files: they become copies before anything else.
  if (engine::Status s = SettleLinkedBackups(req_.table); !s.ok())
    return s.Reworded("an earlier backup could not be made a copy: " + s.message());
  // The members the replacement renames over or removes are linked into the backup at install.
  // An index left as it was stays, and is copied (it may go all the same: DropIndexesAsFound).
  const std::vector<std::string> rewritten = Rewritten();
  if (engine::Status s = StartBackup(family_, req_.recovery, req_.backupName, backupNames_,
                                     &rewritten, &deferred_);
      !s.ok())
    return s;
  for (const auto& b : backupNames_) out_.backup.push_back(req_.recovery.path + b);
  for (const auto& d : deferred_) out_.backup.push_back(req_.recovery.path + d.second);
  // The record's SHA-256s are taken from the members while the rebuild goes on.
  std::unique_ptr<engine::PinnedFolder> members;
  if (engine::PinnedFolder::OpenPath(family_.folder, members).ok()) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& f : family_.AllFiles())
      files.push_back({BackupNameOf(family_, req_.backupName, f), f});
    digests_ = std::make_unique<BackupDigests>();
    digests_->Start(std::move(members), std::move(files));
  }
  return engine::Status::OK();
}

// Every record image the file still holds.
engine::Status Rebuilder::Salvage() {
  salvaged_ = std::make_unique<SalvagedRecords>(Scan(*table_));
  RebuildCounts& c = out_.counts;
  c.onChain = salvaged_->onChain;
  c.inOrphans = salvaged_->inOrphans;
  c.unreadableBlocks = salvaged_->unreadableBlocks;
  c.unreadableImages = salvaged_->unreadableImages.size();
  out_.wholeChain = salvaged_->wholeChain;
  out_.notes.insert(out_.notes.end(), salvaged_->notes.begin(), salvaged_->notes.end());
  return engine::Status::OK();
}

// Valid records kept, in key order with repeated keys set aside; the rest set aside.
engine::Status Rebuilder::Classify() {
  classified_ = std::make_unique<RecordClasses>();
  RecordClasses& classes = *classified_;
  const engine::Table& t = *table_;
  // The keys the indexes name are summed beside the walk below, for the look for lost keys.
  if (t.keyed() && t.keySize() > 0 && !t.family().secondaries.empty() &&
      engine::MoreThanOneProcessor()) {
    xKeyWalks_ = std::make_unique<XKeyWalks>();
    xKeyWalks_->Start(t);
  }
  const uint32_t rs = t.header().recordSize;
  RebuildCounts& c = out_.counts;
  // The records kept are laid from where they lie (their blobs read as they are laid); they take
  // the candidates' place, in order: one list of pointers, not two.
  std::vector<const uint8_t*>& candidates = salvaged_->candidates;
  std::vector<const engine::FieldDesc*> checked;  // the fields whose bytes can be no value
  for (const auto& f : t.fields())
    if (engine::FieldCanBeInvalid(f.type)) checked.push_back(&f);
  // The key order of the records kept, seen as they are checked (one pass, not two).
  const engine::KeyLayout key = engine::PrimaryKeyLayout(design_.fields, design_.keyFields,
                                                         design_.sortOrderName, design_.codePage);
  const auto read = [this](const uint8_t* r) { return ReadRecord(r); };
  KeyOrder order;
  order.sumKeys = !t.family().secondaries.empty();  // for the indexes' lost keys
  // Under an unknown sort order the chain's records keep its order; records of blocks off the
  // chain could be put in no order but the bytes'.
  order.asFound = unknownOrder_ && salvaged_->inOrphans == 0;
  // A chain block the workers found nothing in is taken as it stands, without a record read:
  // where the design's key orders as the table's, under which they judged it, and its keys' sum is
  // at hand where it is asked for.
  const engine::KeyLayout tableKey = engine::PrimaryKeyLayout(
      t.fields(), t.keyFieldCount(), t.header().sortOrderName, t.codePage());
  const bool sameKey =
      !t.keyed() ||
      (design_.keyFields == t.keyFieldCount() && design_.codePage == t.codePage() &&
       key.sortOrderName == tableKey.sortOrderName && key.parts.size() == tableKey.parts.size() &&
       std::equal(key.parts.begin(), key.parts.end(), tableKey.parts.begin(),
                  [](const auto& a, const auto& b) {
                    return a.offset == b.offset && a.size == b.size &&
                           a.descending == b.descending && a.text == b.text;
                  }));
  const ChainJudged* judged = judged_ && !judged_->verdicts.empty() && sameKey &&
                                      (!t.keyed() || !order.sumKeys || judged_->summed)
                                  ? judged_.get()
                                  : nullptr;
  const auto& runs = salvaged_->chainRuns;
  size_t run = 0;
  size_t kept = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    while (judged && run < runs.size() && runs[run].first < i) ++run;
    if (judged && run < runs.size() && runs[run].first == i &&
        judged->Clean(runs[run].chainIndex)) {
      const size_t chain = runs[run].chainIndex, n = t.chainBlocks()[chain].records;
      if (t.keyed())
        order.SeeRun(key, judged->First(chain), judged->Last(chain), n,
                     order.sumKeys ? judged->keySums[t.chain().blocks[chain]] : 0);
      for (size_t k = 0; k < n; ++k) candidates[kept++] = candidates[i + k];
      i += n - 1;
      continue;
    }
    const uint8_t* rec = candidates[i];
    const uint8_t* bytes = ReadRecord(rec);
    bool valid = true;
    for (const engine::FieldDesc* f : checked)
      if (!engine::FieldValid(*f, bytes + f->offset)) {
        valid = false;
        break;
      }
    if (valid) {
      if (t.keyed()) order.See(key, bytes);
      candidates[kept++] = rec;
      continue;
    }
    classes.invalid.push_back(rec);
  }
  candidates.resize(kept);
  classes.keep = std::move(candidates);
  if (t.keyed()) {
    // Beyond memory the sort goes through the recovery folder.
    const engine::Status s = ByKey(classes.keep, classes.keyviol, key, order, read,
                                   [&](std::vector<const uint8_t*>& recs) {
                                     engine::SortOptions o;
                                     o.folder = req_.recovery.io("");
                                     o.memoryBudget = req_.sortMemory;
                                     o.release = [this] { table_->file().ReleaseResident(); };
                                     o.read = read;
                                     return engine::SortByKey(recs, key, rs, o, sorted_);
                                   });
    if (!s.ok()) return s.Reworded("the records could not be put in key order: " + s.message());
  }
  c.recovered = classes.keep.size();
  c.keyViolations = classes.keyviol.size();
  c.problems = classes.invalid.size() + salvaged_->unreadableImages.size();
  c.deleted = salvaged_->deleted.size();
  if (unknownOrder_ && t.keyed() && !order.asFound)
    out_.notes.push_back(
        "records of blocks off the chain were put in order by their bytes: the "
        "sort order '" +
        design_.sortOrderName +
        "' is not one this program knows; the program that owns the table may "
        "call its order out of date");
  // An index left as it was names the table's records, every one, by key: they must be the
  // chain's, each kept.
  if (!asFound_.empty() && !(order.asFound && order.sorted && KeptAreTheChain()))
    DropIndexesAsFound("the records it names did not all come back as they were");
  // Kept as they came, each key once: what their keys sum to.
  if (t.keyed() && order.sumKeys && order.sorted && order.unique &&
      order.count == classes.keep.size())
    keptKeySum_ = order.keySum;
  if (t.keyed()) NoteLostKeys();
  return engine::Status::OK();
}

namespace {
constexpr size_t kMostLostKeysListed = 100000;
// Keys compared as their bytes, in the order std::less of the vectors gives. A key is shorter
// than a record (a few thousand bytes at most), and the comparison says so: of two vectors of
// any length, GCC 12 takes their memcmp for one past the largest object and warns
// (-Wstringop-overread), in the Windows builds.
struct KeyBytesLess {
  bool operator()(const engine::Bytes& a, const engine::Bytes& b) const {
    const size_t n = std::min<size_t>({a.size(), b.size(), 0xFFFF});
    const int c = std::memcmp(a.data(), b.data(), n);
    return c != 0 ? c < 0 : a.size() < b.size();
  }
};
using LostKeys = std::set<engine::Bytes, KeyBytesLess>;
// A key no kept record holds, listed once (beyond kMostLostKeysListed only counted in `more`).
void NoteLostKey(LostKeys& lost, size_t& more, const uint8_t* k, uint32_t keySize) {
  engine::Bytes b(k, k + keySize);
  if (lost.count(b)) return;
  if (lost.size() < kMostLostKeysListed)
    lost.insert(std::move(b));
  else
    ++more;
}
}  // namespace

bool Rebuilder::KeptAreTheChain() const {
  const engine::Table& t = *table_;
  const std::vector<const uint8_t*>& keep = classified_->keep;
  if (keep.size() != t.recordCount()) return false;
  size_t i = 0;
  for (const engine::ScannedBlock& sb : t.chainBlocks())
    for (const engine::RecordPos& r : engine::PlacedRecords(t.file(), sb))
      if (i == keep.size() || keep[i++] != r.bytes) return false;
  return i == keep.size();
}

// The keys the old indexes name (every key the maintained X files repeat, and each block's first
// key in the .PX) that no record kept holds: the records to enter again (or to take from the side
// tables). Looked up in the kept records, which stand in key order.
void Rebuilder::NoteLostKeys() {
  const engine::Table& t = *table_;
  const std::vector<const uint8_t*>& keep = classified_->keep;
  const uint32_t keySize = t.keySize();
  const engine::KeyLayout key = engine::PrimaryKeyLayout(t.fields(), t.keyFieldCount(),
                                                         t.header().sortOrderName, t.codePage());
  LostKeys lost;
  size_t more = 0;
  // Keys asked for in ascending order (the leaves of a sound index) are looked for from where the
  // one before was found, a step that doubles at a time: the kept records are read near where the
  // walk is, not all over the table for every key.
  auto less = [&](const uint8_t* rec, const uint8_t* want) {
    return engine::CompareKeys(key, ReadRecord(rec), want) < 0;
  };
  auto from = keep.begin();
  engine::Bytes before;  // the key looked for last
  size_t gap = 0;        // how far past the record found before it the last one found lay
  auto look = [&](const uint8_t* k) {
    // The key after the one found last, as along a sound index: one comparison.
    if (from != keep.end()) {
      if (engine::CompareKeys(key, ReadRecord(*from), k) == 0) {
        before.assign(k, k + keySize);
        ++from;
        gap = 1;
        return;
      }
    }
    // `from` is past the key found last: a key not above it is looked for from the start.
    const bool ascending = !before.empty() && engine::CompareKeys(key, before.data(), k) < 0;
    // As far past it as that one was past the one before (the first keys of full blocks, as the
    // .PX names them): one comparison more. The kept records' keys are all different.
    if (ascending && gap > 1 && static_cast<size_t>(keep.end() - from) >= gap) {
      const auto guess = from + static_cast<std::ptrdiff_t>(gap - 1);
      if (engine::CompareKeys(key, ReadRecord(*guess), k) == 0) {
        before.assign(k, k + keySize);
        from = guess + 1;
        return;
      }
    }
    const auto after = from;  // past the record found last
    if (!ascending) from = keep.begin();
    before.assign(k, k + keySize);
    auto to = from;
    for (size_t step = 1; to != keep.end() && less(*to, k); step *= 2) {
      from = to + 1;
      to = static_cast<size_t>(keep.end() - from) > step ? from + static_cast<std::ptrdiff_t>(step)
                                                         : keep.end();
    }
    auto it = std::lower_bound(from, to, k, less);
    from = it;
    if (it != keep.end() && engine::CompareKeys(key, ReadRecord(*it), k) == 0) {
      gap = ascending ? static_cast<size_t>(it - after) + 1 : 0;
      ++from;
      return;
    }
    NoteLostKey(lost, more, k, keySize);
  };
  const engine::Family& fam = t.family();
  engine::NullReporter none;
  if (!fam.px.empty()) {
    engine::TableFile px;
    if (engine::TableFile::Open(fam.folder + fam.px, px, true).ok() &&
        px.header().recordSize == keySize + engine::kIndexEntryTail) {
      const engine::IndexTree tree = engine::ReadIndexTree(px, none);
      // Where the records kept are the chain's own, in chain order, the first key of each chain
      // block (the open's leaf list) is a kept record's: a key of the .PX that is one of them is
      // found without a record read. They ascend as the kept keys do; any other key is looked for.
      const engine::EntryList& firsts = t.chainLeaves();
      const bool chainKept = tree.readable && firsts.keySize() == keySize && KeptAreTheChain();
      size_t first = 0;
      if (tree.readable)
        for (size_t i = 0; i < tree.leaves().size(); ++i) {
          const uint8_t* k = tree.leaves().key(i);
          if (chainKept) {
            while (first < firsts.size() && engine::CompareKeys(key, firsts.key(first), k) < 0)
              ++first;
            if (first < firsts.size() && engine::CompareKeys(key, firsts.key(first), k) == 0)
              continue;
          }
          look(k);
        }
    }
  }
  for (const auto& sec : fam.secondaries) {
    engine::TableFile x;
    if (!engine::TableFile::Open(fam.folder + sec.x, x, true).ok()) continue;
    std::vector<engine::FieldDesc> xf;
    const auto def = MaintainedIndexOf(t, x, xf);
    if (!def) continue;
    // An index that names each kept record's key once names no key lost: its keys' sum is theirs,
    // taken on the walk along its chain (beside Classify's, or here).
    const bool summed = keptKeySum_ && keySize > 0;
    const XKeyWalks::Walk* walked = xKeyWalks_ ? xKeyWalks_->Of(x) : nullptr;
    const XKeys keys =
        walked ? walked->keys : WalkXKeys(x, xf[def->fields.size()].offset, keySize, summed);
    const std::vector<uint16_t>& chain = keys.chain;
    if (summed && keys.count == keep.size() && keys.sum == *keptKeySum_) continue;
    // An X file names the keys in the order of its own index: they are looked for a chunk at a
    // time (8 MiB of keys and their places), each chunk put in key order first, so that the walk
    // over the kept records goes forward instead of all over the table for every key.
    const size_t perChunk =
        std::max<size_t>(1, (size_t{8} << 20) / (keySize + sizeof(const uint8_t*)));
    engine::Bytes chunk;
    std::vector<const uint8_t*> order;
    // A key of a few bytes compared as bytes sorts as the number they spell, big-endian: such keys
    // are sorted as numbers, side by side in one array, and each looked for once.
    const bool asNumbers = key.plainBytes == keySize && keySize <= 8;
    std::vector<uint64_t> numbers;
    engine::Bytes one(keySize);
    auto lookChunk = [&] {
      if (asNumbers) {
        numbers.clear();
        for (size_t at = 0; at < chunk.size(); at += keySize) {
          uint64_t v = 0;
          for (uint32_t i = 0; i < keySize; ++i) v = v << 8 | chunk[at + i];
          numbers.push_back(v);
        }
        engine::SortSmallNumbers(numbers, keySize);
        numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
        for (const uint64_t v : numbers) {
          for (uint32_t i = 0; i < keySize; ++i)
            one[i] = static_cast<uint8_t>(v >> (8 * (keySize - 1 - i)));
          look(one.data());
        }
        chunk.clear();
        return;
      }
      order.clear();
      for (size_t at = 0; at < chunk.size(); at += keySize) order.push_back(chunk.data() + at);
      std::sort(order.begin(), order.end(), [&](const uint8_t* a, const uint8_t* b) {
        return engine::CompareKeys(key, a, b) < 0;
      });
      for (const uint8_t* k : order) look(k);
      chunk.clear();
    };
    for (uint16_t b : chain)
      for (const auto& r : engine::PeekRecords(x, b)) {
        const engine::XRecordRef ref = engine::DecodeXRecord(xf, *def, true, r.bytes);
        if (ref.key.size() != keySize || keySize == 0) continue;
        chunk.insert(chunk.end(), ref.key.begin(), ref.key.end());
        if (chunk.size() / keySize >= perChunk) lookChunk();
      }
    if (!chunk.empty()) lookChunk();
  }
  for (const auto& k : lost) out_.lostKeys.push_back(engine::KeyTextOfKey(t, k.data()));
  out_.lostKeyCount = lost.size() + more;
  if (out_.lostKeyCount)
    out_.notes.push_back(
        std::to_string(out_.lostKeyCount) + (out_.lostKeyCount == 1 ? " key" : " keys") +
        " that the old indexes name did not come back into the table (listed as lostkey)");
}

// The new family, read back before anything is replaced: laid from the records where they lie, its
// .DB written beside the table block by block, the blobs read as their records are laid.
engine::Status Rebuilder::BuildAndCheck() {
  // The records kept go to the writer: nothing needs them after it.
  RecordClasses& classes = *classified_;
  const uint64_t kept = out_.counts.recovered;
  staged_ = engine::TemporaryName(folder_, family_.table);
  const engine::FileAttributes like = engine::FileAttributes::Of(req_.table);
  engine::StreamedDb db;
  db.path = staged_;
  db.like = &like;
  db.read = [this](const uint8_t* r) { return ReadRecord(r); };
  db.readRun = [this](const uint8_t* first, uint32_t size, size_t& count) {
    if (sorted_.Holds(first)) {
      count = 1;
      return sorted_.Reread(first);
    }
    return table_->file().RereadRun(first, size, count);
  };
  // Classify put the kept records of a keyed table in the order of the design's key (ByKey).
  db.keyOrdered = table_->keyed();
  // Once the .DB is written the records are read no more: the X files' and the check's pages
  // take their place.
  db.release = [this] {
    table_->file().ReleaseResident();
    sorted_.ReleaseResident();
  };
  engine::FileAttributes mbLike;
  if (std::any_of(design_.fields.begin(), design_.fields.end(),
                  [](const auto& f) { return engine::IsBlobType(f.type); })) {
    db.blob = [this](const uint8_t* rec, size_t field, engine::BlobData& out) {
      std::vector<std::string> lost;
      out = engine::BlobForWriting(*table_, field, ReadRecord(rec), &lost);
      NoteLostBlobs(lost, rec);
      return engine::Status::OK();
    };
    // The new .MB is written as the blobs are read, never held; it keeps the old one's owner and
    // mode.
    const std::string mbName = design_.mbName.empty() ? engine::Stem(family_.table) + "." +
                                                            engine::Ext(family_.table, "MB")
                                                      : design_.mbName;
    stagedMb_ = db.mbPath = engine::TemporaryName(folder_, mbName);
    if (!family_.mb.empty()) mbLike = engine::FileAttributes::Of(folder_ + family_.mb);
    if (mbLike.valid) db.mbLike = &mbLike;
  }
  const engine::Status built =
      engine::StreamFamilyFromImages(family_.table, design_, std::move(classes.keep), db, image_);
  if (!built.ok()) {
    staged_.clear();  // the writer removed them
    stagedMb_.clear();
    return built.Reworded("the new table could not be built: " + built.message());
  }

  // Read back by positioned reads (no room in the addresses is needed), on the workers where
  // there are any: its chain whole, every block's count a count, and as many records as were kept.
  engine::TableFile check;
  const engine::Status read = engine::TableFile::OpenForPeeks(staged_, check);
  if (!read.ok()) return engine::Status::Corruption("the new table did not read back whole");
  // On the same walk, the records put back whose bytes are all zero, as verify will see them (a
  // table of one blank record is one of zero bytes: none).
  const uint32_t rs = check.header().recordSize;
  uint64_t& blank = out_.counts.blank;
  engine::NullReporter none;
  uint64_t records = 0;
  bool counted = true;
  // A block's records as the workers examined it, or as its header counts them where the walk
  // read it itself; and of them, those of zero bytes.
  auto count = [&](uint16_t b, const engine::ReadAhead::Block* a) {
    const std::optional<uint32_t> n =
        a ? (a->examined->countValid ? std::optional<uint32_t>(a->examined->records) : std::nullopt)
          : engine::RecordsInBlock(engine::BlockHeader::Decode(check.peek(b).data()).addDataSize,
                                   rs, engine::BlockCapacity(check.blockSize(), rs));
    records += n.value_or(0);
    counted = counted && n.has_value();
    if (kept < 2 || !n || *n == 0) return;
    const engine::BlockRecordRange in =
        a ? engine::BlockRecordRange(b, a->bytes + engine::kBlockHeaderSize, *n, rs)
          : engine::PeekRecords(check, b);
    for (const auto& r : in)
      if ((rs < 8 || engine::LoadWord(r.bytes) == 0) && engine::IsBlank(r.bytes, rs)) ++blank;
  };
  const std::unique_ptr<engine::ReadAhead> ahead =
      engine::ReadAhead::Start(check, 0, engine::AcceptingJudge());
  const engine::ChainWalk walk = engine::WalkChainAhead(check, ahead.get(), none, count);
  if (walk.blocks.size() != check.header().nextBlock || check.header().numRecords != kept ||
      records != kept || !counted)
    return engine::Status::Corruption("the new table did not read back whole");
  return engine::Status::OK();
}

std::string SidePartName(const std::string& name, uint64_t part) {
  if (part <= 1) return name;
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? name + std::to_string(part)
                                  : name.substr(0, dot) + std::to_string(part) + name.substr(dot);
}

namespace {
std::atomic<uint32_t> gSideBlocks{engine::kMaxBlocks};
}  // namespace

void SetSideTableBlockLimit(uint32_t blocks) { gSideBlocks = blocks; }

SideLayout LayOutSideTable(uint64_t records, uint32_t recordSize, uint8_t blockKiB,
                           uint8_t version) {
  // The sizes tried, smallest first: the table's own, then 4 KiB, which every level allows, and
  // 16 and 32 KiB, which level 7 (version 12) allows.
  std::vector<uint8_t> sizes{blockKiB};
  for (uint8_t k : {uint8_t{4}, uint8_t{16}, uint8_t{32}})
    if (k > blockKiB && (k <= 4 || version >= 12)) sizes.push_back(k);
  SideLayout out{blockKiB, 0};
  for (uint8_t k : sizes) {
    if (recordSize + engine::kBlockHeaderSize > k * 1024u) continue;
    const uint64_t most = uint64_t{engine::BlockCapacity(k * 1024u, recordSize)} * gSideBlocks;
    out = {k, most};
    if (records <= most) break;
  }
  return out;
}

// A side table of records set aside, in as many parts as its layout asks, each beside its
// companion (WhyTableName; in parts of its own where it needs them): `records` where they lie,
// `why` the reason for the i-th given its bytes. With `rawRefs` the blob references are kept as
// they stand and the table's .MB is copied beside each part; else each record's blobs are read
// and written into the part's own .MB.
engine::Status Rebuilder::WriteSetAside(
    const std::string& name, std::vector<const uint8_t*> records, bool rawRefs,
    const std::function<std::string(size_t, const uint8_t*)>& why) {
  if (records.empty()) return engine::Status::OK();
  const std::string folder = req_.recovery.io("");
  const engine::FileAttributes like = engine::FileAttributes::Of(req_.table);
  const uint32_t rs = table_->header().recordSize;
  const SideLayout data = LayOutSideTable(records.size(), rs, design_.blockKiB, design_.version);
  const bool keyed = table_->keyed();
  std::vector<SideColumn> columns{{"Row", engine::FieldType::Long, 4},
                                  {"Block", engine::FieldType::Long, 4},
                                  {"Slot", engine::FieldType::Long, 4},
                                  {"Why", engine::FieldType::Alpha, 255}};
  if (keyed) columns.push_back({"Key", engine::FieldType::Alpha, 255});
  const uint16_t codePage = engine::IsSupportedCodePage(design_.codePage) ? design_.codePage : 1252;
  const bool blobs = std::any_of(design_.fields.begin(), design_.fields.end(),
                                 [](const auto& f) { return engine::IsBlobType(f.type); });
  // More than one file of the format holds: the user is told where the rest went.
  auto continued = [&](const std::string& first, uint64_t parts, const char* what) {
    if (parts > 1)
      out_.notes.push_back(first + " holds " + what + " than one file of the table's format can: " +
                           (parts == 2 ? "they continue in " + SidePartName(first, 2)
                                       : "they continue in " + SidePartName(first, 2) + " to " +
                                             SidePartName(first, parts)));
  };
  continued(name, (records.size() + data.perFile - 1) / data.perFile, "more records set aside");
  for (size_t part = 1, from = 0; from < records.size(); ++part, from += data.perFile) {
    const size_t to = static_cast<size_t>(std::min<uint64_t>(records.size(), from + data.perFile));
    const std::string partName = SidePartName(name, part);
    // The records, read again where they lie as the part is written.
    engine::TableDesign d;
    d.fields = design_.fields;
    d.version = design_.version;
    d.blockKiB = data.blockKiB;
    d.codePage = design_.codePage;
    d.sortOrderName = design_.sortOrderName;
    d.sortOrderId = design_.sortOrderId;
    d.tableStamp = design_.tableStamp;
    if (engine::native::Exists(req_.recovery.io(partName)))
      RemoveFamily(req_.recovery.io(partName));
    engine::StreamedDb db;
    db.path = engine::TemporaryName(folder, partName);
    db.like = &like;
    db.read = [this](const uint8_t* r) { return ReadRecord(r); };
    db.rawBlobRefs = rawRefs;
    if (blobs && !rawRefs) {
      db.blob = [this](const uint8_t* rec, size_t field, engine::BlobData& out) {
        std::vector<std::string> lost;
        out = engine::BlobForWriting(*table_, field, ReadRecord(rec), &lost);
        NoteLostBlobs(lost, rec);
        return engine::Status::OK();
      };
      db.mbPath = engine::TemporaryName(folder, Stem(partName) + "." + engine::Ext(partName, "MB"));
    }
    std::vector<const uint8_t*> these(records.begin() + static_cast<std::ptrdiff_t>(from),
                                      records.begin() + static_cast<std::ptrdiff_t>(to));
    engine::FamilyImage image;
    engine::Status s = engine::StreamFamilyFromImages(partName, d, std::move(these), db, image);
    if (s.ok()) s = engine::WriteNewFamily(folder, image, &like);
    if (s.ok() && rawRefs && blobs && !table_->family().mb.empty())
      s = CopyFile(table_->family().folder + table_->family().mb,
                   folder + Stem(partName) + "." + ExtensionOf(table_->family().mb));
    if (!s.ok()) return s.Reworded(partName + " could not be written: " + s.message());
    // Beside it, row for row, where each record was found and why it is there.
    const std::string whyName = WhyTableName(partName);
    uint64_t whyParts = 1;
    const engine::Status w = WriteSideTableBy(
        req_.recovery.io(whyName), columns, to - from,
        [&](uint64_t row, std::vector<engine::Value>& values) {
          const uint8_t* r = records[from + static_cast<size_t>(row)];
          const uint8_t* bytes = ReadRecord(r);
          const SetAside a = Origin(r, bytes, why(from + static_cast<size_t>(row), bytes));
          auto number = [](int64_t v) {
            return v < 0 ? engine::Value::Blank()
                         : engine::Value::Int(std::min<int64_t>(v, INT32_MAX));
          };
          values = {number(static_cast<int64_t>(row + 1)), number(a.block), number(a.slot),
                    engine::Value::Text(a.why)};
          if (keyed) values.push_back(engine::Value::Text(a.key));
        },
        codePage, &like, &whyParts);
    if (!w.ok()) return w.Reworded(whyName + " could not be written: " + w.message());
    continued(whyName, whyParts, "more rows");
    for (uint64_t whyPart = 1; whyPart <= whyParts; ++whyPart)
      out_.sideTables.push_back({partName, SidePartName(whyName, whyPart)});
  }
  return engine::Status::OK();
}

// What is set aside is safe before the table changes: each side table written as its records are
// read again where they lie, whatever their number.
engine::Status Rebuilder::SideTables() {
  RecordClasses& classes = *classified_;
  const engine::Table& t = *table_;
  if (engine::Status s = WriteSetAside(
          req_.keyViolName, std::move(classes.keyviol), false,
          [](size_t, const uint8_t*) {
            return std::string("its key repeats that of a record put back into the table");
          });
      !s.ok())
    return s;
  // Records with a value that is no value, then the images of unreadable blocks.
  const size_t invalid = classes.invalid.size();
  std::vector<const uint8_t*> problems = std::move(classes.invalid);
  problems.insert(problems.end(), salvaged_->unreadableImages.begin(),
                  salvaged_->unreadableImages.end());
  if (engine::Status s = WriteSetAside(req_.problemName, std::move(problems), true,
                                       [&](size_t i, const uint8_t* bytes) {
                                         if (i >= invalid)
                                           return std::string("its block cannot be read");
                                         for (size_t fi = 0; fi < t.fields().size(); ++fi)
                                           if (auto bad = engine::ValidateField(
                                                   t.fields()[fi], bytes + t.fields()[fi].offset))
                                             return "field " + t.FieldNameUtf8(fi) + ": " + *bad;
                                         return std::string("a value that is no value");
                                       });
      !s.ok())
    return s;
  return WriteSetAside(kDeletedName, salvaged_->deleted, true, [&](size_t i, const uint8_t*) {
    static const char* const kFrom[] = {
        "in a block on the free list", "past the records its block counts",
        "past the records counted in the block the file ends inside"};
    const auto from =
        i < salvaged_->deletedFrom.size() ? salvaged_->deletedFrom[i] : DeletedFrom::kSlack;
    return std::string(kFrom[static_cast<int>(from)]);
  });
}

// The report, in the error table.
engine::Status Rebuilder::Report() {
  const RebuildCounts& counts = out_.counts;
  auto row = [](const std::string& kind, int64_t count, const std::string& msg) {
    return std::vector<engine::Value>{engine::Value::Text(kind), engine::Value::Int(count),
                                      engine::Value::Blank(), engine::Value::Text(msg)};
  };
  auto n = [](uint64_t v) { return static_cast<int64_t>(std::min<uint64_t>(v, INT32_MAX)); };
  // Where records of a kind went: named only where the side table was written.
  auto In = [](uint64_t count, const std::string& table) {
    return count ? ", in " + table : std::string();
  };
  const uint64_t invalid = counts.problems - counts.unreadableImages;
  const std::string& kv = req_.keyViolName;
  const std::string& pr = req_.problemName;
  // What the header counted, against what came back.
  const uint64_t counted = out_.headerRecords;
  std::vector<std::vector<engine::Value>> rows{
      row("header", n(counted),
          out_.countContradicted() ? "records the header counted; the whole chain holds " +
                                         std::to_string(counts.onChain) + ": the count was wrong"
          : counts.recovered < counted
              ? std::to_string(counts.recovered) + " of the " +
                    engine::Count(counted, "record", "records") + " the header counted came back"
              : "records the header counted"),
      row("chain", n(counts.onChain), "records on the chain"),
      row("orphans", n(counts.inOrphans), "records in blocks that were off the chain"),
      row("recovered", n(counts.recovered), "records put back into the table"),
      row("keyviol", n(counts.keyViolations),
          "records with a repeated key" + In(counts.keyViolations, kv)),
      row("problem", n(invalid), "records with invalid values" + In(invalid, pr)),
      row("unreadable", n(counts.unreadableBlocks),
          counts.unreadableImages
              ? "unreadable blocks; their " +
                    engine::Count(counts.unreadableImages, "record image", "record images") +
                    (counts.unreadableImages == 1 ? " is in " : " are in ") + pr
              : std::string("unreadable blocks")),
      row("deleted", n(counts.deleted),
          "deleted records found in free blocks and slack" + In(counts.deleted, kDeletedName)),
      row("lostblobs", n(counts.lostBlobs),
          "blobs that could not be read (the record keeps its leader)"),
      row("check", n(counts.onChain + counts.inOrphans),
          "chain + orphans = recovered + keyviol + problem: " +
              std::to_string(counts.onChain + counts.inOrphans) + " = " +
              std::to_string(counts.recovered) + " + " + std::to_string(counts.keyViolations) +
              " + " + std::to_string(invalid)),
      row("backup", n(out_.backup.size()),
          "files of the original kept as " + req_.backupName + " ...")};
  if (const auto& how = out_.structure) {
    rows.push_back(row("structure", 0,
                       "structure reconstructed from " + engine::StructureOriginText(*how) +
                           "; the header said: " + how->damage));
    for (const auto& e : how->evidence) rows.push_back(row("structure", 0, e));
  }
  for (const auto& note : out_.notes) rows.push_back(row("note", 0, note));
  // What to enter again: every key the old indexes name that did not come back.
  if (out_.lostKeyCount) {
    rows.push_back(row("lostkeys", n(out_.lostKeyCount),
                       "keys the old indexes name that did not come back into the table"));
    for (const auto& k : out_.lostKeys) rows.push_back(row("lostkey", 0, k));
  }
  const std::vector<SideColumn> columns{{"Kind", engine::FieldType::Alpha, 16},
                                        {"Count", engine::FieldType::Long, 4},
                                        {"Block", engine::FieldType::Long, 4},
                                        {"Message", engine::FieldType::Alpha, 255}};
  const engine::FileAttributes tableAttrs = engine::FileAttributes::Of(req_.table);
  const uint16_t codePage = engine::IsSupportedCodePage(design_.codePage) ? design_.codePage : 1252;
  if (engine::Status s =
          WriteSideTable(req_.recovery.io(req_.reportName), columns, rows, codePage, &tableAttrs);
      !s.ok())
    return s.Reworded(req_.reportName + " could not be written: " + s.message());
  return engine::Status::OK();
}

engine::Status Rebuilder::SecureBackup(bool link) {
  while (!deferred_.empty()) {
    const auto [member, name] = deferred_.front();
    const std::string from = family_.folder + member, to = req_.recovery.io(name);
    if (link && engine::Files().Link(from, to).ok()) {
      linked_.push_back({member, name});
    } else if (engine::Status s = CopyFile(from, to, false); !s.ok()) {
      return s.Reworded("the backup could not be written: " + s.message());
    }
    backupNames_.push_back(name);
    deferred_.erase(deferred_.begin());
  }
  const engine::FileAttributes like = engine::FileAttributes::Of(req_.table);
  return FinishBackup(req_.recovery, backupNames_, family_.table, &like,
                      digests_ ? &digests_->Take() : nullptr);
}

void Rebuilder::UnlinkBackup() {
  for (const auto& [member, name] : linked_)
    (void)ReplaceByCopy(family_.folder + member, req_.recovery.io(name));
  if (!linked_.empty()) (void)engine::Files().SyncFolder(req_.recovery.io(""));
  linked_.clear();
}

// The new family in place of the old; the companions (.VAL, .TV, .FAM) stay as they are.
engine::Status Rebuilder::Install() {
  // Nothing is replaced before the backup is on the disk.
  if (engine::Status s = SecureBackup(true); !s.ok()) {
    UnlinkBackup();
    return s;
  }
  const std::vector<std::string> obsolete = Rewritten();
  // Nothing reads the old family any more: its mappings go before the renames (Windows refuses to
  // replace or remove a file that is mapped), and with them every pointer into them.
  classified_.reset();
  salvaged_.reset();
  sorted_ = engine::SortedRecordFile();
  table_.reset();
  staged_.clear();  // the replacement's from here: it renames the files, or drops them on failure
  stagedMb_.clear();
  bool committed = false;
  if (engine::Status s = engine::ReplaceFamily(req_.table, image_, obsolete, lock_, &committed);
      !s.ok()) {
    // Until the journal stands nothing changed. After it, the work is finished here when it can
    // be: the outcome told is the one on disk.
    if (!committed) UnlinkBackup();  // the family stands as it was: its files are no backup's
    const engine::Status finished = engine::RecoverReplacement(req_.table, &lock_);
    if (committed && finished.ok() && !engine::native::Exists(engine::JournalPath(req_.table))) {
      linked_.clear();
      out_.notes.push_back("a step of the replacement failed (" + s.message() +
                           "); it was done again and the new family stands");
      return engine::Status::OK();
    }
    out_.changed = committed;
    return s;
  }
  linked_.clear();  // the old files have no other name now than the backup's
  return engine::Status::OK();
}

}  // namespace engine

// TURebuildTable: the damaged original kept byte for byte in the recovery folder, every record
// that can be saved put back, the rest set aside, the new family put in place crash-safely.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "engine/blocks.h"
#include "engine/codepage.h"
#include "engine/collation.h"
#include "engine/engine.h"
#include "engine/fileio.h"
#include "engine/fsys.h"
#include "engine/lock.h"
#include "engine/replace.h"
#include "engine/rewrite.h"
#include "engine/table.h"
#include "rtl/heap.h"
#include "rtl/path.h"
#include "tutil/descriptor.h"
#include "tutil/tutil.h"
#include "tutil/tutil_internal.h"

namespace tutil {
namespace {

constexpr uint8_t kPhaseRebuild = 8;

std::string Ext(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? "" : name.substr(dot + 1);
}
std::string Stem(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// The descriptor as the fill left it, read back and checked against the table.
struct DescribedStructure {
  std::vector<engine::FieldDesc> fields;
  uint16_t keyFields = 0;
  struct Index {
    uint8_t kind = 0, fileType = 0, flags = 0;
    bool maintained = false, composite = false;
    std::vector<uint16_t> fields;
    std::vector<bool> descending;
    std::string name, dataFile, treeFile;
  };
  std::vector<Index> indexes;
  std::map<std::string, std::pair<uint32_t, std::string>> options;
};

std::string TextAt(const uint8_t* p, size_t width) {
  size_t n = 0;
  while (n < width && p[n]) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

engine::Status ReadDescriptor(const uint8_t* desc, const std::string& path, DescribedStructure& out) {
  using engine::Status;
  if (std::strncmp(reinterpret_cast<const char*>(desc + tbldesc::kTableName), path.c_str(), 255) != 0 ||
      desc[tbldesc::kTableName + std::min<size_t>(path.size(), 255)] != 0)
    return Status::InvalidArgument("the descriptor names another table");
  if (strcasecmp(TextAt(desc + tbldesc::kDriverType, tbldesc::kDriverTypeSize).c_str(), "PARADOX") != 0)
    return Status::InvalidArgument("the descriptor names another driver");
  const uint16_t nf = engine::GetLE16(desc + tbldesc::kFieldCount);
  const uint16_t ni = engine::GetLE16(desc + tbldesc::kIndexCount);
  const uint16_t no = engine::GetLE16(desc + tbldesc::kOptParamCount);
  auto block = [&](uint32_t member, uint64_t count, uint32_t size) -> const uint8_t* {
    const auto span = rtl::ResolveBlock(engine::GetLE32(desc + member));
    if (count == 0) return reinterpret_cast<const uint8_t*>(span.data());
    if (span.size() < count * size) return nullptr;
    return reinterpret_cast<const uint8_t*>(span.data());
  };
  const uint8_t* fb = block(tbldesc::kFieldArray, nf, kFieldDescSize);
  const uint8_t* ib = block(tbldesc::kIndexArray, ni, kIndexDescSize);
  const uint8_t* ob = block(tbldesc::kOptParamArray, no, kOptParamDescSize);
  const uint8_t* db = block(tbldesc::kOptDataArray, no, kOptDataSize);
  if (nf == 0 || !fb || (ni && !ib) || (no && (!ob || !db)))
    return Status::InvalidArgument("a descriptor block is missing or smaller than its count says");
  for (uint16_t i = 0; i < nf; ++i) {
    const uint8_t* p = fb + i * kFieldDescSize;
    engine::FieldDesc f;
    f.name = TextAt(p + fielddesc::kName, fielddesc::kNameSize);
    f.type = static_cast<engine::FieldType>(p[fielddesc::kType]);
    f.sizeByte = p[fielddesc::kSizeByte];
    f.id = engine::GetLE16(p + fielddesc::kId);
    if (engine::GetLE16(p + fielddesc::kPosition) != i + 1) return Status::InvalidArgument("field descriptors out of order");
    if (p[fielddesc::kKey]) {
      if (out.keyFields != i) return Status::InvalidArgument("key fields must lead");
      ++out.keyFields;
    }
    out.fields.push_back(f);
  }
  if (Status s = engine::CompleteFields(out.fields); !s.ok()) return s;
  for (uint16_t i = 0; i < ni; ++i) {
    const uint8_t* p = ib + i * kIndexDescSize;
    DescribedStructure::Index x;
    x.kind = p[indexdesc::kKind];
    x.fileType = p[indexdesc::kFileType];
    const uint16_t n = engine::GetLE16(p + indexdesc::kFieldCount);
    if (n == 0 || n > indexdesc::kMaxFields) return Status::InvalidArgument("an index descriptor has no fields");
    for (uint16_t k = 0; k < n; ++k) {
      const uint16_t pos = engine::GetLE16(p + indexdesc::kFields + 2 * k);
      if (pos == 0 || pos > nf) return Status::InvalidArgument("an index names a field the table lacks");
      x.fields.push_back(static_cast<uint16_t>(pos - 1));
      x.descending.push_back(p[indexdesc::kDescending + k] != 0);
    }
    x.maintained = p[indexdesc::kMaintained];
    x.composite = p[indexdesc::kComposite];
    x.flags = p[indexdesc::kFlags];
    x.name = TextAt(p + indexdesc::kName, indexdesc::kNameSize);
    x.dataFile = TextAt(p + indexdesc::kDataFile, indexdesc::kNameSize);
    x.treeFile = TextAt(p + indexdesc::kTreeFile, indexdesc::kNameSize);
    auto plainOrEmpty = [](const std::string& n) { return n.empty() || IsPlainSideTableName(n.c_str()); };
    if (!plainOrEmpty(x.dataFile) || !plainOrEmpty(x.treeFile) || (x.kind == 2 && x.dataFile.empty()))
      return Status::InvalidArgument("an index file name has a folder part");
    if (x.kind != 1 && x.kind != 2) return Status::InvalidArgument("an index descriptor of unknown kind");
    out.indexes.push_back(std::move(x));
  }
  for (uint16_t i = 0; i < no; ++i)
    out.options[TextAt(ob + i * kOptParamDescSize + fielddesc::kName, fielddesc::kNameSize)] = {
        engine::GetLE32(db + i * kOptDataSize + optiondata::kValue),
        TextAt(db + i * kOptDataSize + optiondata::kText, optiondata::kTextSize)};
  return Status::OK();
}

// The structure to write: the source's (with its headers as templates), as the descriptor says.
engine::Status MergeDesign(const engine::Table& t, const DescribedStructure& d, engine::TableDesign& design) {
  design = engine::DesignFromTable(t);
  if (d.fields.size() != t.fields().size()) return engine::Status::InvalidArgument("the descriptor's fields do not match the table");
  for (size_t i = 0; i < d.fields.size(); ++i) {
    const auto& a = d.fields[i];
    const auto& b = t.fields()[i];
    if (a.type != b.type || a.size != b.size || a.id != b.id)
      return engine::Status::InvalidArgument("field " + std::to_string(i + 1) + " of the descriptor differs from the table");
  }
  design.fields = d.fields;
  design.keyFields = d.keyFields;
  if (design.keyFields != t.keyFieldCount()) return engine::Status::InvalidArgument("the descriptor's key differs from the table");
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
    return engine::Status::InvalidArgument("the descriptor's level or block size differs from the table");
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

struct Salvage {
  std::vector<const uint8_t*> candidates;  // chain records, then records of orphaned blocks
  std::vector<const uint8_t*> unreadableImages;
  std::vector<const uint8_t*> deleted;
  uint64_t onChain = 0, inOrphans = 0, unreadableBlocks = 0;
  std::vector<std::string> notes;
};

Salvage Scan(const engine::Table& t) {
  Salvage s;
  engine::NullReporter none;
  const engine::DeepScan scan = engine::ScanAllBlocks(t.file(), none);
  auto images = [&](uint16_t block, std::vector<const uint8_t*>& into) {
    const auto found = engine::BlockImages(t.file(), block);
    into.insert(into.end(), found.begin(), found.end());
    return found.size();
  };
  // Which slots of a block whose own header was wiped were live is lost with the header: every
  // record image is a candidate, checked like the rest (valid ones back, the others to the problem
  // table).
  auto wiped = [&](uint16_t block, uint64_t& counter, const char* where) {
    const size_t n = images(block, s.candidates);
    counter += n;
    s.notes.push_back("block " + std::to_string(block) + where + " lost its block header; its " + std::to_string(n) +
                      " record images are taken slot by slot");
  };
  auto slack = [&](uint16_t block) {
    for (const auto& r : engine::BlockSlack(t.file(), block)) s.deleted.push_back(r.bytes);
  };
  for (uint16_t b : t.chain().blocks) {
    const auto& sb = scan.blocks[b - 1];
    if (sb.cls == engine::BlockClass::Unreadable) {
      ++s.unreadableBlocks;
      images(b, s.unreadableImages);
      s.notes.push_back("block " + std::to_string(b) + " on the chain cannot be read; its record images go to the problem table");
      continue;
    }
    if (engine::BlockHeaderWiped(t.file(), b)) {
      wiped(b, s.onChain, "");
      continue;
    }
    for (const auto& r : engine::BlockRecords(t.file(), b)) s.candidates.push_back(r.bytes);
    s.onChain += sb.records;
    slack(b);
  }
  std::set<uint16_t> onChain(t.chain().blocks.begin(), t.chain().blocks.end());
  for (const auto& sb : scan.blocks) {
    if (onChain.count(sb.number)) continue;
    switch (sb.cls) {
      case engine::BlockClass::Orphan:
        if (engine::BlockHeaderWiped(t.file(), sb.number)) {
          wiped(sb.number, s.inOrphans, " was off the chain and");
          break;
        }
        for (const auto& r : engine::BlockRecords(t.file(), sb.number)) s.candidates.push_back(r.bytes);
        s.inOrphans += sb.records;
        s.notes.push_back("block " + std::to_string(sb.number) + " was off the chain; its " + std::to_string(sb.records) +
                          " records are put back");
        slack(sb.number);
        break;
      case engine::BlockClass::Free:
        // A free block's contents are deleted records, all of them.
        images(sb.number, s.deleted);
        break;
      case engine::BlockClass::Empty:
        slack(sb.number);
        break;
      case engine::BlockClass::Unreadable: {
        const engine::ByteView b = t.file().block(sb.number);
        if (engine::IsBlank(b.data(), b.size())) break;  // a zeroed block off the chain holds nothing
        ++s.unreadableBlocks;
        images(sb.number, s.unreadableImages);
        s.notes.push_back("block " + std::to_string(sb.number) + " cannot be read; its record images go to the problem table");
        break;
      }
      case engine::BlockClass::Chain:
        break;
    }
  }
  // A last block cut short: its whole record images are still worth keeping.
  const uint32_t rs = t.header().recordSize;
  const uint64_t tail = t.file().bytes().size() - t.header().headerSize -
                        uint64_t{t.file().physicalBlocks()} * t.file().blockSize();
  if (t.file().bytes().size() > t.header().headerSize && tail > engine::kBlockHeaderSize) {
    ++s.unreadableBlocks;
    const uint8_t* base = t.file().bytes().data() + t.file().bytes().size() - tail;
    for (uint64_t off = engine::kBlockHeaderSize; off + rs <= tail; off += rs)
      if (!engine::IsBlank(base + off, rs)) s.unreadableImages.push_back(base + off);
    s.notes.push_back("the file ends inside a block; its whole record images go to the problem table");
  }
  return s;
}

// A copy that keeps the original's owner, group, mode and times: a backup is never open to
// more people than the file it keeps.
engine::Status CopyFile(const std::string& from, const std::string& to) {
  engine::Bytes b;
  if (engine::Status s = engine::ReadWholeFile(from, b); !s.ok()) return s;
  const engine::FileAttributes like = engine::FileAttributes::Of(from);
  (void)engine::Files().Remove(to);
  if (engine::Status s = engine::Files().WriteNewFile(to, b, &like, true); !s.ok()) return s;
  engine::Bytes back;
  if (engine::Status s = engine::ReadWholeFile(to, back); !s.ok()) return s;
  if (back != b) return engine::Status::IOError(to + ": the copy differs from its original");
  return engine::Status::OK();
}

// A side table of the table's own fields (unkeyed), records as given; blobs of records with a
// blob list are written into its own .MB, raw references keep the original's blob file beside it.
engine::Status WriteRecordTable(const engine::Table& t, const engine::TableDesign& design, const std::string& path,
                                std::vector<engine::WriteRecord> recs, bool rawRefs) {
  engine::TableDesign s;
  s.fields = design.fields;
  s.keyFields = 0;
  s.version = design.version;
  s.blockKiB = design.blockKiB;
  s.codePage = design.codePage;
  s.sortOrderName = design.sortOrderName;
  s.sortOrderId = design.sortOrderId;
  s.tableStamp = design.tableStamp;
  if (::access(path.c_str(), F_OK) == 0) RemoveFamily(path);
  const engine::FileAttributes like = engine::FileAttributes::Of(t.path());
  if (engine::Status st = engine::CreateTable(path, s, std::move(recs), &like); !st.ok()) return st;
  if (rawRefs && !t.family().mb.empty()) {
    const std::string mb = rtl::ExtractFilePath(path) + Stem(rtl::ExtractFileName(path)) + "." + Ext(t.family().mb);
    return CopyFile(t.family().folder + t.family().mb, mb);
  }
  return engine::Status::OK();
}

// Writable as the user means it: the file system lets us, and the file's mode has a write bit
// (root may write a file its owner marked read-only; a repair must not).
bool Writable(const std::string& path) {
  struct stat st {};
  return ::access(path.c_str(), W_OK) == 0 && ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0222) != 0;
}

Result Refuse(SessionReport* rep, Result code, const std::string& path, const std::string& why) {
  if (rep) rep->message = why;
  return engine::Fail(code, {"Table: " + path, why});
}

}  // namespace

Result TURebuildTable(SessionHandle h, const char* tableName, const char* driverType, const char* backupName,
                      const char* keyViolName, const char* problemName, uint8_t* desc) {
  if (!IsOpenSession(h)) return engine::Fail(engine::err::kInvalidHandle, {"Session handle: " + std::to_string(h)});
  if (!tableName || !desc) return engine::Fail(engine::err::kInvalidParameter);
  if (!driverType || strcasecmp(driverType, "PARADOX") != 0) return engine::Fail(engine::err::kInvalidParameter, {"Driver"});
  if (!IsPlainSideTableName(backupName) || !IsPlainSideTableName(keyViolName) || !IsPlainSideTableName(problemName))
    return engine::Fail(engine::err::kInvalidParameter, {"Side-table names must be plain file names"});
  const std::string path = tableName;
  SessionReport* rep = SessionFor(h, path);
  engine::ProgressReporter progress(kPhaseRebuild, "rebuild");
  progress.Update(0, 100);

  // 1. Refusals: nothing changes.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Refuse(rep, engine::err::kTableNotFound, path, "the table does not exist");
  const std::string folder = rtl::ExtractFilePath(path);
  if (!Writable(folder.empty() ? "." : folder))
    return Refuse(rep, engine::err::kReadOnly, path, "the table's folder cannot be written");
  const engine::Family fam = engine::FindFamily(path);
  for (const auto& f : fam.AllFiles()) {
    if (!Writable(folder + f))
      return Refuse(rep, engine::err::kReadOnly, path, f + " is read-only");
    // The .DB's lock is the family lock, taken (with its wait) below; a lock on another member is
    // another program's.
    if (f != fam.table && engine::LockedByAnotherProcess(folder + f))
      return Refuse(rep, engine::err::kTableLocked, path, "another process holds a lock on " + f);
  }
  // From here to the end the family is ours alone (engine/lock.h); an interrupted replacement of
  // an earlier rebuild is finished first, so the family reads whole.
  engine::FamilyLock lock;
  if (engine::Status s = lock.Acquire(path, engine::FamilyLock::Mode::kExclusive); !s.ok())
    return Refuse(rep, s.IsLocked() ? engine::err::kTableLocked : engine::err::kIOError, path, s.message());
  if (engine::Status s = engine::RecoverReplacement(path, &lock); !s.ok())
    return Refuse(rep, engine::err::kIOError, path, s.message());
  std::unique_ptr<engine::Table> t;
  if (engine::Status s = engine::Table::Open(path, StructureOptions(h, path), t); !s.ok())
    return Refuse(rep, s.IsNotATable() ? engine::err::kNotATable : engine::err::kStructureDamaged, path, s.message());
  if (t->header().isEncrypted()) return Refuse(rep, engine::err::kPasswordRequired, path, "the table is encrypted");
  DescribedStructure described;
  if (engine::Status s = ReadDescriptor(desc, path, described); !s.ok())
    return Refuse(rep, engine::err::kInvalidDescriptor, path, s.message());
  engine::TableDesign design;
  if (engine::Status s = MergeDesign(*t, described, design); !s.ok())
    return Refuse(rep, engine::err::kInvalidDescriptor, path, s.message());
  progress.Update(5, 100);

  // 2. The backup, byte for byte.
  std::string recovery;
  if (engine::Status s = RecoveryFolder(h, path, recovery); !s.ok()) return Refuse(rep, engine::err::kSideTable, path, s.message());
  const std::string backupStem = Stem(backupName);
  std::vector<std::string> backedUp;
  for (const auto& f : fam.AllFiles()) {
    const std::string to = recovery + (f == fam.table ? std::string(backupName) : backupStem + "." + Ext(f));
    if (engine::Status s = CopyFile(folder + f, to); !s.ok()) {
      for (const auto& b : backedUp) (void)engine::Files().Remove(b);
      return Refuse(rep, s.IsNoSpace() ? engine::err::kDiskFull : engine::err::kIOError, path,
                    "the backup could not be written: " + s.message());
    }
    backedUp.push_back(to);
  }
  progress.Update(20, 100);

  // 3.-5. Records: found, checked, ordered.
  Salvage salvage = Scan(*t);
  RebuildCounts counts;
  counts.onChain = salvage.onChain;
  counts.inOrphans = salvage.inOrphans;
  counts.unreadableBlocks = salvage.unreadableBlocks;
  counts.unreadableImages = salvage.unreadableImages.size();
  std::vector<engine::WriteRecord> keep, keyviol, problems, deleted;
  std::vector<std::string> notes = salvage.notes;
  for (const uint8_t* rec : salvage.candidates) {
    bool valid = true;
    for (const auto& f : t->fields())
      if (engine::ValidateField(f, rec + f.offset)) valid = false;
    if (!valid) {
      problems.push_back({engine::Bytes(rec, rec + t->header().recordSize), {}});
      continue;
    }
    std::vector<std::string> lost;
    keep.push_back(engine::RecordForWriting(*t, rec, &lost));
    counts.lostBlobs += lost.size();
    for (const auto& l : lost) notes.push_back("a blob is lost, the record keeps its leader: " + l);
  }
  for (const uint8_t* img : salvage.unreadableImages) problems.push_back({engine::Bytes(img, img + t->header().recordSize), {}});
  for (const uint8_t* img : salvage.deleted) deleted.push_back({engine::Bytes(img, img + t->header().recordSize), {}});
  if (t->keyed()) {
    const engine::KeyLayout key = engine::PrimaryKeyLayout(design.fields, design.keyFields, design.sortOrderName, design.codePage);
    std::stable_sort(keep.begin(), keep.end(), [&](const engine::WriteRecord& a, const engine::WriteRecord& b) {
      return engine::CompareKeys(key, a.bytes.data(), b.bytes.data()) < 0;
    });
    std::vector<engine::WriteRecord> unique;
    for (auto& r : keep) {
      if (!unique.empty() && engine::CompareKeys(key, unique.back().bytes.data(), r.bytes.data()) == 0) keyviol.push_back(std::move(r));
      else unique.push_back(std::move(r));
    }
    keep = std::move(unique);
  }
  counts.recovered = keep.size();
  counts.keyViolations = keyviol.size();
  counts.problems = problems.size();
  counts.deleted = deleted.size();
  progress.Update(50, 100);

  // 6. The new family, checked in memory before anything is replaced.
  engine::FamilyImage image;
  if (engine::Status s = engine::BuildFamily(fam.table, design, keep, image); !s.ok())
    return Refuse(rep, engine::err::kTableDamaged, path, "the new table could not be built: " + s.message());
  {
    engine::TableFile check;
    engine::NullReporter none;
    if (!engine::TableFile::FromBytes(*image.Find(fam.table), fam.table, check).ok() ||
        engine::WalkChain(check, none).blocks.size() != check.header().nextBlock ||
        check.header().numRecords != keep.size())
      return Refuse(rep, engine::err::kTableDamaged, path, "the new table did not read back whole");
  }
  progress.Update(65, 100);

  // Side tables first: what is set aside is safe before the table changes.
  auto sideFail = [&](const std::string& what, const engine::Status& s) {
    return Refuse(rep, engine::err::kSideTable, path, what + " could not be written: " + s.message());
  };
  if (!keyviol.empty())
    if (engine::Status s = WriteRecordTable(*t, design, recovery + keyViolName, keyviol, false); !s.ok()) return sideFail(keyViolName, s);
  if (!problems.empty())
    if (engine::Status s = WriteRecordTable(*t, design, recovery + problemName, problems, true); !s.ok()) return sideFail(problemName, s);
  if (!deleted.empty())
    if (engine::Status s = WriteRecordTable(*t, design, recovery + "DELETED.DB", deleted, true); !s.ok()) return sideFail("DELETED.DB", s);
  // 7. The report, in the descriptor's error table.
  const std::string errTable = TextAt(desc + tbldesc::kErrTable, tbldesc::kErrTableSize);
  const std::string reportName = IsPlainSideTableName(errTable.c_str()) ? errTable : "Rebuild.DB";
  auto row = [](const std::string& kind, int64_t count, const std::string& msg) {
    return std::vector<engine::Value>{engine::Value::Text(kind), engine::Value::Int(count), engine::Value::Blank(),
                                      engine::Value::Text(msg)};
  };
  const uint64_t invalid = counts.problems - counts.unreadableImages;
  std::vector<std::vector<engine::Value>> rows{
      row("chain", static_cast<int64_t>(counts.onChain), "records on the chain"),
      row("orphans", static_cast<int64_t>(counts.inOrphans), "records in blocks that were off the chain"),
      row("recovered", static_cast<int64_t>(counts.recovered), "records put back into the table"),
      row("keyviol", static_cast<int64_t>(counts.keyViolations), std::string("records with a repeated key, in ") + keyViolName),
      row("problem", static_cast<int64_t>(invalid), std::string("records with invalid values, in ") + problemName),
      row("unreadable", static_cast<int64_t>(counts.unreadableBlocks),
          "unreadable blocks; their " + std::to_string(counts.unreadableImages) + " record images are in " + problemName),
      row("deleted", static_cast<int64_t>(counts.deleted), "deleted records found in free blocks and slack, in DELETED.DB"),
      row("lostblobs", static_cast<int64_t>(counts.lostBlobs), "blobs that could not be read (the record keeps its leader)"),
      row("check", static_cast<int64_t>(counts.onChain + counts.inOrphans),
          "chain + orphans = recovered + keyviol + problem: " + std::to_string(counts.onChain + counts.inOrphans) + " = " +
              std::to_string(counts.recovered) + " + " + std::to_string(counts.keyViolations) + " + " + std::to_string(invalid)),
      row("backup", static_cast<int64_t>(backedUp.size()), std::string("files of the original kept as ") + backupName + " ...")};
  // What the header counted, against what came back.
  const uint64_t counted = t->header().numRecords;
  rows.insert(rows.begin(), row("header", static_cast<int64_t>(std::min<uint64_t>(counted, INT32_MAX)),
                                counts.recovered < counted
                                    ? std::to_string(counts.recovered) + " of the " + std::to_string(counted) +
                                          " records the header counted came back"
                                    : "records the header counted"));
  if (const auto& how = t->reconstruction()) {
    rows.push_back(row("structure", 0, "structure reconstructed from " + engine::StructureOriginText(*how) +
                                           "; the header said: " + how->damage));
    for (const auto& e : how->evidence) rows.push_back(row("structure", 0, e));
  }
  for (const auto& n : notes) rows.push_back(row("note", 0, n));
  const std::vector<SideColumn> columns{{"Kind", engine::FieldType::Alpha, 16}, {"Count", engine::FieldType::Long, 4},
                                        {"Block", engine::FieldType::Long, 4}, {"Message", engine::FieldType::Alpha, 255}};
  const engine::FileAttributes tableAttrs = engine::FileAttributes::Of(path);
  const uint16_t reportCodePage = engine::IsSupportedCodePage(design.codePage) ? design.codePage : 1252;
  if (engine::Status s = WriteSideTable(recovery + reportName, columns, rows, reportCodePage, &tableAttrs); !s.ok())
    return sideFail(reportName, s);
  progress.Update(80, 100);

  // The new family in place of the old; the companions (.VAL, .TV, .FAM) stay as they are.
  const std::vector<std::string> obsolete = fam.RewrittenFiles(t->keyed());
  if (engine::Status s = engine::ReplaceFamily(path, image, obsolete, lock); !s.ok()) {
    // Until the journal stands nothing changed; after it, the next open finishes the work.
    (void)engine::RecoverReplacement(path, &lock);
    return Refuse(rep, s.IsNoSpace() ? engine::err::kDiskFull : engine::err::kIOError, path, s.message());
  }
  progress.Finish();
  if (rep) {
    rep->rebuilt = true;
    rep->counts = counts;
    rep->message.clear();
  }
  return engine::err::kOk;
}

}  // namespace tutil

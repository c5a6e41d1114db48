#include "engine/table.h"

#include <algorithm>

#include "engine/base/ascii.h"
#include "engine/format/codepage.h"
#include "engine/format/collation.h"
#include "engine/storage/fileio.h"
#include "engine/storage/native.h"
#include "engine/table/read_ahead.h"
#include "rtl/findfile.h"
#include "rtl/path.h"

namespace engine {
namespace {
bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }
}  // namespace

std::vector<std::string> Family::AllFiles() const {
  std::vector<std::string> out{table};
  for (const auto* s : {&px, &mb, &val, &tv, &fam})
    if (!s->empty()) out.push_back(*s);
  for (const auto& sec : secondaries) {
    out.push_back(sec.x);
    if (!sec.y.empty()) out.push_back(sec.y);
  }
  out.insert(out.end(), others.begin(), others.end());
  return out;
}

std::vector<std::string> Family::RewrittenFiles(bool keyed) const {
  std::vector<std::string> out;
  for (const auto& f : AllFiles()) {
    if (f == val || f == tv || f == fam || (!keyed && f == px)) continue;
    if (std::find(others.begin(), others.end(), f) != others.end()) continue;
    out.push_back(f);
  }
  return out;
}

Family FindFamily(const std::string& tablePath) {
  Family fam;
  fam.folder = rtl::ExtractFilePath(tablePath);
  fam.table = rtl::ExtractFileName(tablePath);
  const size_t dot = fam.table.rfind('.');
  const std::string stem =
      AsciiUpper(dot == std::string::npos ? fam.table : fam.table.substr(0, dot));
  std::vector<std::string> names;
  (void)native::ListFolder(fam.folder, names);
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return rtl::NtfsLess(a, b); });
  std::vector<std::string> xs, ys;
  for (const auto& n : names) {
    if (n == fam.table) continue;
    const size_t nd = n.rfind('.');
    if (nd == std::string::npos || AsciiUpper(n.substr(0, nd)) != stem) continue;
    const std::string ext = AsciiUpper(n.substr(nd + 1));
    if (ext == "PX")
      fam.px = n;
    else if (ext == "MB")
      fam.mb = n;
    else if (ext == "VAL")
      fam.val = n;
    else if (ext == "TV")
      fam.tv = n;
    else if (ext == "FAM")
      fam.fam = n;
    else if (ext.size() == 3 && ext[0] == 'X' &&
             ((ext[1] == 'G' && IsHexDigit(ext[2])) || (IsHexDigit(ext[1]) && IsHexDigit(ext[2]))))
      xs.push_back(n);
    else if (ext.size() == 3 && ext[0] == 'Y' &&
             ((ext[1] == 'G' && IsHexDigit(ext[2])) || (IsHexDigit(ext[1]) && IsHexDigit(ext[2]))))
      ys.push_back(n);
    else if (ext == "DB" || ext == "LCK" || ext == "DBE" || ext == "BAC")
      continue;  // other tables, locks
    else
      fam.others.push_back(n);
  }
  for (const auto& x : xs) {
    Family::Secondary s{x, {}};
    const std::string want = "Y" + AsciiUpper(x.substr(x.rfind('.') + 2));
    for (auto it = ys.begin(); it != ys.end(); ++it) {
      if (AsciiUpper(it->substr(it->rfind('.') + 1)) == want) {
        s.y = *it;
        ys.erase(it);
        break;
      }
    }
    fam.secondaries.push_back(s);
  }
  fam.others.insert(fam.others.end(), ys.begin(), ys.end());
  return fam;
}

Status Table::DecodeFields(const TableHeader& h, std::vector<FieldDesc>& out) {
  out.clear();
  uint32_t offset = 0;
  for (size_t i = 0; i < h.fieldInfo.size(); ++i) {
    const auto& fi = h.fieldInfo[i];
    if (!IsKnownFieldType(fi.type))
      return Status::Corruption("field " + std::to_string(i + 1) + " has unknown type code " +
                                std::to_string(fi.type));
    const uint16_t size = StoredFieldSize(fi.type, fi.size);
    if (size == 0)
      return Status::Corruption("field " + std::to_string(i + 1) + " of type " +
                                std::string(FieldTypeLetter(static_cast<FieldType>(fi.type))) +
                                " cannot have size " + std::to_string(fi.size));
    FieldDesc f;
    f.type = static_cast<FieldType>(fi.type);
    f.sizeByte = fi.size;
    f.size = size;
    f.offset = offset;
    f.name = i < h.fieldNames.size() ? h.fieldNames[i] : "";
    f.id = i < h.fieldNumbers.size() ? h.fieldNumbers[i] : static_cast<uint16_t>(i + 1);
    offset += size;
    out.push_back(std::move(f));
  }
  if (offset != h.recordSize)
    return Status::Corruption("record size " + std::to_string(h.recordSize) +
                              " does not match the fields (" + std::to_string(offset) + " bytes)");
  return Status::OK();
}

namespace {
// What is wrong with a header, without the words that call the file no table at all.
std::string HeaderDamage(const Status& s) {
  static const std::string kNone = "not a Paradox table (";
  const std::string& m = s.message();
  if (s.IsNotATable() && m.rfind(kNone, 0) == 0 && m.size() > kNone.size() && m.back() == ')')
    return m.substr(kNone.size(), m.size() - kNone.size() - 1);
  return m;
}
}  // namespace

Status Table::Open(const std::string& path, const OpenOptions& opts, std::unique_ptr<Table>& out) {
  auto t = std::unique_ptr<Table>(new Table);
  t->path_ = path;
  Status s = TableFile::Open(path, t->file_, opts.mapped);
  if (s.IsNotFound() || s.IsIOError() || s.IsNoSpace()) return s;
  if (s.ok()) s = t->CheckStructure();
  if (!s.ok()) {
    // A file plainly of another format is never taken for a damaged table.
    if (!opts.salvage || t->file_.bytes().empty() ||
        ForeignFormat(
            t->file_.bytes().first(std::min(t->file_.bytes().size(), kForeignSignatureSize)),
            t->file_.size()))
      return s;
    // A sound header of another family member (.PX, .Xnn, ...) is that file's, not a damaged
    // table's.
    const uint8_t type = t->file_.bytes().size() > 4 ? t->file_.bytes()[4] : 0;
    if (!s.IsNotATable() && type >= 1 && type <= kMaxFileType && type != 2) return s;
    // The structure is looked for in the file's bytes as one span: a file mapped in pieces (too big
    // for the address space of a 32-bit process) has none.
    if (!t->file_.wholeBytes())
      return Status::Corruption(s.message() +
                                "; the file is too big for this program to look for its structure "
                                "(the 64-bit program can)");
    TableHeader h;
    Reconstruction how;
    // Where nothing says the file is a table (no family member beside it, no data blocks), it is
    // refused as one that is none; a header of zeros is told how to go on all the same.
    const std::string damage = HeaderDamage(s);
    if (Status r = opts.salvage->Reconstruct(path, t->file_.bytes(), damage, h, how); !r.ok()) {
      if (!r.IsNotATable() || !s.IsNotATable())
        return Status::Corruption("the header cannot describe the table (" + damage + "); " +
                                  r.message());
      const ByteView head =
          t->file_.bytes().first(std::min<size_t>(t->file_.bytes().size(), kFixedHeaderSize));
      return IsBlank(head.data(), head.size()) ? Status::NotATable(s.message() + "; " + r.message())
                                               : s;
    }
    t->file_.UseHeader(std::move(h));
    if (Status again = t->CheckStructure(); !again.ok()) return again;
    t->reconstruction_ = std::move(how);
  }
  // A header that is a structure a repair guessed stays a guess: a structure borrowed from a donor
  // that fits takes its place, else it reads as that guess.
  if (!t->reconstruction_ && !opts.guesses.empty()) {
    const uint64_t print = StructureFingerprint(t->file_.header());
    for (const GuessedStructure& g : opts.guesses) {
      if (g.fingerprint != print) continue;
      const std::string why = "its structure is the one the repair in " + g.folder +
                              " guessed, which nobody has settled";
      TableHeader h;
      Reconstruction how;
      if (opts.salvage && t->file_.wholeBytes() &&
          opts.salvage->Borrow(path, t->file_.bytes(), why, h, how).ok()) {
        t->file_.UseHeader(std::move(h));
        if (Status again = t->CheckStructure(); !again.ok()) return again;
      } else {
        how = g.how;
        how.damage = why;
      }
      t->reconstruction_ = std::move(how);
      break;
    }
  }
  // The fields decode; where their names and ids do not hold together, those from the family.
  if (opts.salvage) {
    TableHeader h = t->file_.header();
    Reconstruction names;
    if (opts.salvage->RepairNames(path, h, names)) {
      t->file_.UseHeader(std::move(h));
      if (Status again = t->CheckStructure(); !again.ok()) return again;
      if (t->reconstruction_) {
        t->reconstruction_->evidence.insert(t->reconstruction_->evidence.end(),
                                            names.evidence.begin(), names.evidence.end());
        t->reconstruction_->complete = t->reconstruction_->complete && names.complete;
      } else {
        t->reconstruction_ = std::move(names);
      }
    }
  }
  const auto& h = t->file_.header();
  t->codePage_ = opts.codePage ? opts.codePage : (h.hasExtension && h.codePage ? h.codePage : 437);
  t->family_ = FindFamily(path);
  // Every member is a file of its own: a link or a pipe in its place is refused, not followed.
  for (const auto& f : t->family_.AllFiles())
    if (f != t->family_.table)
      if (Status member = CheckRegularFile(t->family_.folder + f);
          !member.ok() && !member.IsNotFound())
        return member;
  // A password-protected table's blocks are encrypted whole, links and all: there is no chain to
  // walk (its structure, in the header, is not encrypted).
  if (h.isEncrypted()) {
    out = std::move(t);
    return Status::OK();
  }
  CollectingReporter rep;
  // One walk examines each chain block, counts the records and takes each block's first key, as
  // passes of their own would.
  const bool keyed = t->keyed();
  t->chainLeaves_ = EmptyLeafList(t->file_, t->keySize());
  // The chain holds at most the blocks the file holds (16 bytes each): one allocation.
  t->chainBlocks_.reserve(t->file_.physicalBlocks());
  // Read ahead by workers, the walk takes each block's header, examination and first key from
  // what they made of it, and reads only the blocks they could not give it.
  if (opts.judgeAhead && opts.eachChainBlock && !h.isEncrypted())
    t->ahead_ =
        ReadAhead::Start(t->file_, keyed ? t->chainLeaves_.keySize() : 0, opts.judgeAhead(*t));
  t->chain_ =
      WalkChainAhead(t->file_, t->ahead_.get(), rep, [&](uint16_t b, const ReadAhead::Block* a) {
        t->chainBlocks_.push_back(a ? *a->examined : ExamineBlock(t->file_, b));
        const uint32_t n = t->chainBlocks_.back().records;
        t->recordCount_ += n;
        if (keyed && a && n)
          t->chainLeaves_.Append(a->firstKey, b, static_cast<uint16_t>(n));
        else if (keyed && !a)
          AppendLeaf(t->chainLeaves_, t->file_, b, n);
        if (opts.eachChainBlock) opts.eachChainBlock(*t, b);
      });
  t->openFindings_ = std::move(rep.findings);
  out = std::move(t);
  return Status::OK();
}

const std::vector<RecordPos>& Table::records() const {
  if (!records_) {
    records_.emplace();
    records_->reserve(recordCount());
    for (uint16_t b : chain_.blocks) {
      auto recs = BlockRecords(file_, b);
      records_->insert(records_->end(), recs.begin(), recs.end());
    }
  }
  return *records_;
}

uint64_t Table::recordCount() const { return recordCount_; }

DeepScan Table::Scan(Reporter& rep) const {
  return ScanAllBlocks(file_, rep, &chain_, &chainBlocks_, ahead_ ? &ahead_->examined() : nullptr);
}

void Table::EachRecord(const std::function<bool(const RecordPos&, uint64_t)>& visit) const {
  uint64_t n = 0;
  for (uint16_t b : chain_.blocks)
    for (const RecordPos& rec : PeekRecords(file_, b))
      if (!visit(rec, n++)) return;
}

Status Table::CheckStructure() {
  const auto& h = file_.header();
  if (h.fileType != static_cast<uint8_t>(FileType::KeyedDb) &&
      h.fileType != static_cast<uint8_t>(FileType::UnkeyedDb))
    return Status::Corruption("file type " + std::to_string(h.fileType) +
                              " is an index file, not a table");
  if (Status s = DecodeFields(h, fields_); !s.ok()) return s;
  if (keyed() && (h.primaryKeyFields == 0 || h.primaryKeyFields > h.numFields))
    return Status::Corruption("key of " + std::to_string(h.primaryKeyFields) +
                              " fields in a table of " + std::to_string(h.numFields));
  return Status::OK();
}

uint32_t Table::keySize() const {
  uint32_t n = 0;
  for (uint16_t i = 0; i < keyFieldCount() && i < fields_.size(); ++i) n += fields_[i].size;
  return n;
}

std::string Table::Utf8(const std::string& raw, size_t* undecodable) const {
  return ToUtf8(raw, codePage_, undecodable);
}

const BlobFile* Table::blobFile() const {
  if (!blobTried_) {
    blobTried_ = true;
    if (family_.mb.empty()) {
      blobStatus_ = Status::NotFound("the table has no blob file");
    } else {
      auto mb = std::make_unique<BlobFile>();
      blobStatus_ = BlobFile::Open(family_.folder + family_.mb, *mb);
      if (blobStatus_.ok()) blob_ = std::move(mb);
    }
  }
  return blob_.get();
}

Status Table::blobFileStatus() const {
  blobFile();
  return blobStatus_;
}

Status Table::ReadBlob(const FieldDesc& f, const Value& v, Bytes& out) const {
  out.clear();
  if (v.kind != Value::Kind::Blob) return Status::OK();
  const uint32_t leader = f.size - kBlobReferenceSize;
  if (v.blob.inLeader()) {
    if (v.blob.length > leader)
      return Status::Corruption("inline blob of " + std::to_string(v.blob.length) +
                                " bytes in a leader of " + std::to_string(leader));
    out.assign(v.s.begin(), v.s.begin() + v.blob.length);
    return Status::OK();
  }
  const BlobFile* mb = blobFile();
  if (!mb) return Status::NotFound("blob file missing: " + blobStatus_.message());
  return mb->Read(v.blob, out);
}

Status OpenLocked(const std::string& path, FamilyLock::Mode mode, const OpenOptions& options,
                  LockedTable& out) {
  out.table.reset();
  if (Status s = out.lock.Acquire(path, mode); !s.ok() && !s.IsNotFound()) return s;
  return Table::Open(path, options, out.table);
}

Status ReadFixedHeader(const std::string& path, TableHeader& out) {
  Bytes bytes;
  uint64_t size = 0;
  if (Status s = ReadFileHead(path, kFixedHeaderSize, bytes, size); !s.ok()) return s;
  if (bytes.size() < kFixedHeaderSize)
    return Status::Corruption("the file is shorter than a header (" + std::to_string(size) +
                              " bytes)");
  out = TableHeader{};
  out.fileType = bytes[hdr::fileType];
  out.recordSize = GetLE16(&bytes[hdr::recordSize]);
  out.headerSize = GetLE16(&bytes[hdr::headerSize]);
  out.numRecords = GetLE32(&bytes[hdr::numRecords]);
  out.numFields = GetLE16(&bytes[hdr::numFields]);
  return Status::OK();
}

Status ReadIndexFileHeader(const std::string& path, TableHeader& out) {
  TableFile f;
  if (Status s = TableFile::Open(path, f, true); !s.ok()) return s;
  out = f.header();
  return Status::OK();
}

Status CountBlobBlocks(const std::string& path, size_t& blocks) {
  BlobFile mb;
  if (Status s = BlobFile::Open(path, mb); !s.ok()) return s;
  blocks = mb.blocks().size();
  return Status::OK();
}

std::vector<SecondaryDef> SecondaryIndexesOf(const Table& t) {
  std::vector<SecondaryDef> out;
  const Family& fam = t.family();
  for (const auto& sec : fam.secondaries) {
    TableFile x;
    if (!TableFile::Open(fam.folder + sec.x, x, true).ok()) continue;
    if (auto def = ReadSecondaryDef(x.header(), t.header())) {
      def->xFile = sec.x;
      def->yFile = sec.y;
      out.push_back(std::move(*def));
    }
  }
  return out;
}

std::vector<bool> FirstOfEachKey(
    const Table& t, const std::function<void(uint64_t record, uint64_t earlier)>& repeated) {
  std::vector<bool> first(t.recordCount(), true);
  if (!t.keyed() || first.empty()) return first;
  const KeyLayout key =
      PrimaryKeyLayout(t.fields(), t.keyFieldCount(), t.header().sortOrderName, t.codePage());
  // Along a chain in key order equal keys stand together, as a stable sort would put them.
  std::vector<uint64_t> inOrder;
  Bytes before(t.header().recordSize);
  bool ordered = true;
  t.EachRecord([&](const RecordPos& rec, uint64_t n) {
    if (n >= first.size()) first.resize(n + 1, true);
    if (n > 0) {
      const int c = CompareKeys(key, before.data(), rec.bytes);
      if (c > 0) return ordered = false;
      if (c == 0) inOrder.push_back(n);
    }
    std::copy(rec.bytes, rec.bytes + before.size(), before.begin());
    return true;
  });
  if (ordered) {
    for (const uint64_t n : inOrder) {
      first[n] = false;
      repeated(n, n - 1);
    }
    return first;
  }
  const std::vector<RecordPos>& records = t.records();
  // In key order (stable: the first of equal keys on the chain keeps its place), equal keys stand
  // together.
  std::vector<uint32_t> order(records.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return CompareKeys(key, records[a].bytes, records[b].bytes) < 0;
  });
  for (size_t i = 1; i < order.size(); ++i)
    if (CompareKeys(key, records[order[i - 1]].bytes, records[order[i]].bytes) == 0) {
      first[order[i]] = false;
      repeated(order[i], order[i - 1]);
    }
  return first;
}

}  // namespace engine

#include "engine/check/verify.h"

#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "engine/format/blob.h"
#include "engine/format/codepage.h"
#include "engine/format/codepage_guess.h"
#include "engine/format/blocks.h"
#include "engine/storage/native.h"
#include "engine/format/collation.h"
#include "engine/format/index.h"
#include "engine/check/secondary_check.h"
#include "engine/format/secondary.h"
#include "engine/storage/fileio.h"
#include "engine/storage/replace.h"
#include "engine/table.h"
#include "rtl/path.h"

namespace engine {
namespace {
using engine::Finding;
using engine::Severity;

constexpr uint8_t kPhaseHeader = 0, kPhaseIndexes = 1, kPhaseData = 2;

constexpr uint64_t kMaxValidityFile = 1 << 20;

std::string ValueText(const engine::Table& t, const engine::Value& v) {
  using K = engine::Value::Kind;
  char buf[64];
  switch (v.kind) {
    case K::Blank: return "(blank)";
    case K::Text: return t.Utf8(v.s);
    case K::Int: return std::to_string(v.i);
    case K::Logical: return v.i ? "true" : "false";
    case K::Double: std::snprintf(buf, sizeof buf, "%.15g", v.d); return buf;
    case K::Date: {
      int64_t y = 0;
      unsigned m = 0, d = 0;
      engine::CivilFromDays(v.i, y, m, d);
      std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
      return buf;
    }
    case K::Time:
      std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(v.i / 3600000),
                    static_cast<long long>(v.i / 60000 % 60),
                    static_cast<long long>(v.i / 1000 % 60));
      return buf;
    case K::Timestamp: std::snprintf(buf, sizeof buf, "%.0f ms", v.d); return buf;
    case K::Bcd: return v.s;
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

// The alphanumeric values of the chain's first records, up to 64 KiB of them with non-ASCII
// bytes: enough to tell the text's code page, read in a bounded time. Fed record by record by a
// walk along the chain (copied: the walk's blocks are read over).
class TextSampler {
 public:
  explicit TextSampler(const engine::Table& t) : t_(t) {}
  bool full() const { return bytes_ >= kMostBytes; }
  void Add(const uint8_t* record) {
    for (const auto& f : t_.fields()) {
      if (f.type != engine::FieldType::Alpha) continue;
      const auto* p = reinterpret_cast<const char*>(record + f.offset);
      const void* nul = std::memchr(p, 0, f.size);
      const std::string_view v(
          p, nul ? static_cast<size_t>(static_cast<const char*>(nul) - p) : f.size);
      if (engine::IsAscii(v)) continue;
      const size_t n = v.size();
      kept_.emplace_back(v);
      bytes_ += n;
    }
  }
  engine::CodePageGuess Guess() const {
    const std::vector<std::string_view> samples(kept_.begin(), kept_.end());
    return engine::GuessTextCodePage(samples, t_.codePage());
  }

 private:
  static constexpr size_t kMostBytes = size_t{64} << 10;
  const engine::Table& t_;
  std::vector<std::string> kept_;
  size_t bytes_ = 0;
};

class Checker {
 public:
  Checker(const std::string& path, Verification& out, Progress& progress)
      : path_(path), out_(out), progress_(progress) {}

  static Finding Make(engine::FindingKind kind, std::string file, std::string message,
                      int64_t block = -1, int64_t offset = -1, std::string expected = {},
                      std::string found = {}) {
    Finding f = engine::Found(kind, std::move(file), std::move(message));
    f.block = block;
    f.offset = offset;
    f.expected = std::move(expected);
    f.found = std::move(found);
    return f;
  }
  template <class... Args>
  void Add(engine::FindingKind kind, std::string file, std::string message, Args&&... rest) {
    Add(Make(kind, std::move(file), std::move(message), std::forward<Args>(rest)...));
  }
  // A finding whose severity depends on what was found (the catalogue's line says how).
  template <class... Args>
  void Add(engine::FindingKind kind, Severity as, std::string file, std::string message,
           Args&&... rest) {
    Finding f = Make(kind, std::move(file), std::move(message), std::forward<Args>(rest)...);
    f.severity = as;
    Add(f);
  }
  void Add(const Finding& f) { out_.findings.push_back(f); }
  void Take(const engine::CollectingReporter& rep, Severity atLeast = Severity::Info) {
    for (auto f : rep.findings) {
      if (f.severity < atLeast) f.severity = atLeast;
      Add(f);
    }
  }

  // `open`: how opening the table went, `t` the table when it opened.
  engine::Status Run(engine::Status open, std::unique_ptr<engine::Table> t);

 private:
  void CheckHeader(const engine::Table& t);
  void CheckPrimaryIndex(const engine::Table& t);
  void CheckSecondaries(const engine::Table& t);
  void CheckData(const engine::Table& t, TextSampler& text);
  void CheckCompanions(const engine::Table& t);
  // An index file whose blocks are not the ones its header counts (one grown or cut short, say a
  // file made sparse to claim gigabytes): only what the header counts is read.
  void CheckFileSize(const engine::TableFile& f, engine::FindingKind kind) {
    if (f.physicalBlocks() != f.header().fileBlocks)
      Add(kind, f.name(),
          "the file holds " + engine::Count(f.physicalBlocks(), "block", "blocks") +
              ", its header counts " + std::to_string(f.header().fileBlocks),
          -1, engine::hdr::fileBlocks, std::to_string(f.header().fileBlocks),
          std::to_string(f.physicalBlocks()));
  }

  const std::string& path_;
  Verification& out_;
  Progress& progress_;
  std::string tableFile_;
};

engine::Status Checker::Run(engine::Status open, std::unique_ptr<engine::Table> t) {
  engine::ProgressReporter header(progress_, kPhaseHeader, "header");
  tableFile_ = engine::FindFamily(path_).table;
  // Missing, unreadable or foreign: verification cannot run.
  if (!open.ok() && !open.IsCorruption()) return open;
  // A journal beside the table: a write that was cut off, which verification (writing nothing)
  // leaves for the next repair or opening of the table to finish.
  // One that this program did not write is left alone, and the table is not repaired while it lies
  // there.
  const engine::Status journals = engine::InspectJournals(path_);
  if (!journals.ok()) {
    Add(engine::FindingKind::kFamilyForeignJournal, tableFile_,
        journals.message() + "; the table is not repaired while it lies there");
  } else {
    for (const std::string& journal : {engine::JournalPath(path_), engine::RedoPath(path_)})
      if (engine::native::Exists(journal))
        Add(engine::FindingKind::kFamilyInterrupted, rtl::ExtractFileName(journal),
            "a write of the table was cut off; the next repair (or opening of the table) finishes "
            "or undoes it");
  }
  if (!open.ok()) {
    // A header that passes the gate but whose structure does not hold together.
    Add(engine::FindingKind::kStructureUnreadable, tableFile_, open.message());
    engine::Bytes bytes;
    uint64_t size = 0;
    if (engine::ReadFileHead(path_, engine::kFixedHeaderSize, bytes, size).ok() &&
        bytes.size() >= engine::kFixedHeaderSize)
      out_.headerRecords = engine::GetLE32(&bytes[engine::hdr::numRecords]);
    header.Finish();
    engine::ProgressReporter(progress_, kPhaseIndexes, "indexes").Finish();
    engine::ProgressReporter(progress_, kPhaseData, "data").Finish();
    return engine::Status::OK();
  }
  if (t->header().isEncrypted()) return engine::Status::Encrypted("the table is encrypted");
  out_.headerRecords = t->header().numRecords;
  out_.codePage = t->codePage();
  if (const auto& how = t->reconstruction()) {
    // Borrowed from the header itself, a table of the same structure or a validity file that
    // lists every field: a rebuild restores the header whole. Guessed: names (and perhaps some
    // types) are lost.
    Add(engine::FindingKind::kStructureReconstructed,
        how->guessed() ? Severity::Data : Severity::Derived, tableFile_,
        "the header cannot describe the table (" + how->damage +
            "); its structure was reconstructed from " + engine::StructureOriginText(*how));
    for (const auto& e : how->evidence) Add(engine::FindingKind::kStructureEvidence, tableFile_, e);
    if (!how->uncertainFields.empty()) {
      std::string list;
      for (uint16_t i : how->uncertainFields) {
        const auto& f = t->fields()[i];
        list += (list.empty() ? "" : ", ") + t->FieldNameUtf8(i) + " (" +
                std::string(engine::FieldTypeLetter(f.type)) +
                (f.type == engine::FieldType::Alpha || f.type == engine::FieldType::Bytes
                     ? std::to_string(f.sizeByte)
                     : "") +
                ")";
      }
      Add(engine::FindingKind::kStructureUncertain, tableFile_,
          std::to_string(how->uncertainFields.size()) +
              (how->uncertainFields.size() == 1 ? " field's type is" : " fields' types are") +
              " a reading of the data, not what the table said: " + list);
    }
  }
  CheckHeader(*t);
  header.Finish();
  engine::ProgressReporter indexes(progress_, kPhaseIndexes, "indexes");
  CheckPrimaryIndex(*t);
  indexes.Update(1, 2);
  CheckSecondaries(*t);
  indexes.Finish();
  TextSampler text(*t);  // fed by the data's walk
  CheckData(*t, text);
  CheckCompanions(*t);
  // Text in another code page than the header names reads as nonsense until it is told.
  if (const engine::CodePageGuess g = text.Guess(); g.codePage)
    Add(engine::FindingKind::kTextCodePage, tableFile_,
        "the text does not read as code page " + engine::CodePageLabel(t->codePage()) +
            ", which the header names (" + std::to_string(static_cast<int>(g.namedShare * 100)) +
            " % of its non-ASCII bytes stand in words), but as " +
            engine::CodePageLabel(g.codePage) + " (" +
            std::to_string(static_cast<int>(g.guessShare * 100)) + " %); export --encoding " +
            std::to_string(g.codePage) + " decodes it");
  return engine::Status::OK();
}

void Checker::CheckHeader(const engine::Table& t) {
  const auto& h = t.header();
  const auto& f = t.file();
  const std::string& n = tableFile_;
  const uint64_t size = f.bytes().size();
  if ((size - h.headerSize) % h.blockSize() != 0)
    Add(engine::FindingKind::kHeaderFileSize, n,
        "the file ends inside a block: " + std::to_string((size - h.headerSize) % h.blockSize()) +
            " bytes after the last whole block");
  if (h.fileBlocks != f.physicalBlocks())
    Add(engine::FindingKind::kHeaderFileBlocks, n,
        "the header counts " + engine::Count(h.fileBlocks, "block", "blocks") + " in the file", -1,
        engine::hdr::fileBlocks, std::to_string(f.physicalBlocks()), std::to_string(h.fileBlocks));
  if (h.maxBlocks != h.fileBlocks)
    Add(engine::FindingKind::kHeaderMaxBlocks, n, "maxBlocks differs from fileBlocks", -1,
        engine::hdr::maxBlocks, std::to_string(h.fileBlocks), std::to_string(h.maxBlocks));
  if (h.headerBytesUsed != h.ComputeHeaderBytesUsed())
    Add(engine::FindingKind::kHeaderBytesUsed, n,
        "the 0x51 word does not end the header's contents", -1, engine::hdr::headerBytesUsed,
        std::to_string(h.ComputeHeaderBytesUsed()), std::to_string(h.headerBytesUsed));
  std::set<uint16_t> ids;
  uint16_t maxId = 0;
  for (uint16_t id : h.fieldNumbers) {
    if (!ids.insert(id).second)
      Add(engine::FindingKind::kHeaderFieldIds, n,
          "field id " + std::to_string(id) + " is used twice");
    maxId = std::max(maxId, id);
  }
  if (h.hasExtension) {
    // A field id of 65535 leaves no next id: the counter at the top is all a table can say.
    if (h.hiFieldID <= maxId && !(maxId == 0xFFFF && h.hiFieldID == 0xFFFF))
      Add(engine::FindingKind::kHeaderNextFieldId, n, "next field id is not above every field id",
          -1, engine::hdr::hiFieldID, "> " + std::to_string(maxId), std::to_string(h.hiFieldID));
    if (h.fileVerID2 != 0x0100 + h.fileVersion || h.fileVerID3 != h.fileVerID2)
      Add(engine::FindingKind::kHeaderVersionWords, n,
          "the version words at 0x58/0x5A do not match the version byte");
    if (h.encryption1 != engine::kEncryptionConstant)
      Add(engine::FindingKind::kHeaderEncryptionWord, n,
          "0x25 does not hold the constant of level 5 and above");
  }
  if (h.modifiedFlags1 || h.modifiedFlags2)
    Add(engine::FindingKind::kHeaderRebuildFlag, n, "the header is marked as needing a rebuild");
}

void Checker::CheckPrimaryIndex(const engine::Table& t) {
  const auto& fam = t.family();
  if (!t.keyed()) {
    if (!fam.px.empty())
      Add(engine::FindingKind::kIndexUnexpected, fam.px,
          "a primary index lies beside an unkeyed table; it is not used");
    return;
  }
  if (fam.px.empty()) {
    Add(engine::FindingKind::kIndexMissing, tableFile_,
        "the keyed table has no primary index (.PX)");
    return;
  }
  engine::TableFile px;
  if (engine::Status s = engine::TableFile::Open(fam.folder + fam.px, px, true);
      !s.ok() || !px.header().isIndexLayout()) {
    Add(engine::FindingKind::kIndexUnreadable, fam.px,
        s.ok() ? "the file is not a primary index" : s.message());
    return;
  }
  CheckFileSize(px, engine::FindingKind::kIndexFileSize);
  if (px.header().recordSize != t.keySize() + engine::kIndexEntryTail) {
    Add(engine::FindingKind::kIndexOutOfDate, fam.px, "index entries do not fit the table's key",
        -1, engine::hdr::recordSize, std::to_string(t.keySize() + engine::kIndexEntryTail),
        std::to_string(px.header().recordSize));
    return;
  }
  engine::CollectingReporter rep;
  const engine::IndexTree tree = engine::ReadIndexTree(px, rep);
  Take(rep, Severity::Derived);
  if (tree.readable)
    engine::CheckLeavesAgainstData(tree, t.chainLeaves(), t.recordCount(), fam.px,
                                   Severity::Derived, rep);
  else
    Add(engine::FindingKind::kIndexOutOfDate, fam.px, "the index tree cannot be walked");
  Take(rep, Severity::Derived);
}

void Checker::CheckSecondaries(const engine::Table& t) {
  const auto& fam = t.family();
  for (const auto& sec : fam.secondaries) {
    engine::TableFile x;
    if (engine::Status s = engine::TableFile::Open(fam.folder + sec.x, x, true); !s.ok()) {
      Add(engine::FindingKind::kSecondaryUnreadable, sec.x, s.message());
      continue;
    }
    CheckFileSize(x, engine::FindingKind::kSecondaryFileSize);
    const auto def = engine::ReadSecondaryDef(x.header(), t.header());
    if (!def) {
      Add(engine::FindingKind::kSecondaryUnreadable, sec.x,
          "the index definition does not fit the table");
      continue;
    }
    const Severity sev = def->maintained() ? Severity::Derived : Severity::Info;
    engine::CollectingReporter rep;
    engine::CheckSecondaryAgainstTable(t, x, *def, sev, rep);
    if (sec.y.empty()) {
      Add(engine::FindingKind::kSecondaryTreeMissing, sev, sec.x, "the index has no tree file");
    } else {
      engine::TableFile y;
      if (engine::Status s = engine::TableFile::Open(fam.folder + sec.y, y, true); !s.ok()) {
        Add(engine::FindingKind::kSecondaryTreeUnreadable, sev, sec.y, s.message());
      } else {
        CheckFileSize(y, engine::FindingKind::kSecondaryFileSize);
        engine::CollectingReporter yrep;
        const auto tree = engine::ReadIndexTree(y, yrep);
        engine::NullReporter none;
        const auto xchain = engine::WalkChain(x, none);
        // The tree's key is every X field but the last; an X whose fields do not add up was
        // reported above and gives no key to compare leaves with.
        std::vector<engine::FieldDesc> xf;
        const bool xfields = engine::Table::DecodeFields(x.header(), xf).ok() && xf.size() >= 2;
        const uint32_t xkey = xfields ? xf.back().offset : 0;
        if (tree.readable && xfields)
          engine::CheckLeavesAgainstData(tree, engine::ExpectedLeafList(x, xchain.blocks, xkey),
                                         x.header().numRecords, sec.y, sev, yrep);
        for (auto f : yrep.findings) {
          f.severity = sev;
          rep.Report(f);
        }
      }
    }
    Take(rep);
  }
  for (const auto& other : fam.others)
    Add(engine::FindingKind::kFamilyLeftover, other,
        "a file of the same name is not part of the table");
}

void Checker::CheckData(const engine::Table& t, TextSampler& text) {
  engine::ProgressReporter progress(progress_, kPhaseData, "data");
  const auto& h = t.header();
  const std::string& n = tableFile_;
  for (const auto& f : t.openFindings()) Add(f);  // the chain walk
  engine::CollectingReporter scanRep;
  const engine::DeepScan scan = t.Scan(scanRep);
  for (const auto& f : scanRep.findings)
    if (f.code.rfind("chain.", 0) != 0) Add(f);  // the chain was reported already
  const auto& chain = t.chain().blocks;
  if (!chain.empty() && t.chain().complete && chain.back() != h.lastBlock)
    Add(engine::FindingKind::kChainLastBlock, n,
        "the chain ends at another block than the header's lastBlock", -1, engine::hdr::lastBlock,
        std::to_string(chain.back()), std::to_string(h.lastBlock));
  if (chain.size() != h.nextBlock)
    Add(engine::FindingKind::kCountBlocks, n,
        "the header counts " + engine::Count(h.nextBlock, "block", "blocks") +
            " in use, the chain has " + std::to_string(chain.size()),
        -1, engine::hdr::nextBlock, std::to_string(chain.size()), std::to_string(h.nextBlock));
  uint64_t orphanRecords = 0;
  std::vector<bool> listed(scan.blocks.size() + 1, false);  // on the chain or the free list
  for (uint16_t b : scan.freeList) listed[b] = true;
  for (uint16_t b : chain) listed[b] = true;
  for (const auto& b : scan.blocks) {
    if (b.cls == engine::BlockClass::Orphan) {
      orphanRecords += b.records;
      Add(engine::FindingKind::kBlockOrphan, n,
          "block " + std::to_string(b.number) + " is neither on the chain nor free and holds " +
              engine::Count(b.records, "record", "records"),
          b.number, static_cast<int64_t>(t.file().blockOffset(b.number)));
    } else if ((b.cls == engine::BlockClass::Empty || b.cls == engine::BlockClass::Unreadable) &&
               !listed[b.number]) {
      Add(engine::FindingKind::kBlockLost, n,
          "block " + std::to_string(b.number) + " is neither on the chain nor free", b.number,
          static_cast<int64_t>(t.file().blockOffset(b.number)));
    }
  }
  // Blocks whose own header was wiped: their slots are counted as the rebuild will take them.
  uint64_t wipedExtra = 0;
  for (const auto& b : scan.blocks) {
    if (!b.headerWiped) continue;
    const uint64_t images = engine::BlockImages(t.file(), b.number).size();
    wipedExtra += images > b.records ? images - b.records : 0;
    Add(engine::FindingKind::kBlockHeaderWiped, n,
        "block " + std::to_string(b.number) + " lost its block header (6 zero bytes); it holds " +
            engine::Count(images, "record image", "record images") +
            ", which a rebuild takes slot by slot",
        b.number, static_cast<int64_t>(t.file().blockOffset(b.number)));
  }
  const uint64_t onChain = t.recordCount();
  out_.foundRecords = onChain + orphanRecords + wipedExtra;
  if (onChain != h.numRecords)
    Add(engine::FindingKind::kCountRecords, n,
        "the header counts " + engine::Count(h.numRecords, "record", "records") +
            ", the chain holds " + std::to_string(onChain),
        -1, engine::hdr::numRecords, std::to_string(onChain), std::to_string(h.numRecords));
  if (!engine::Collation::For(h.sortOrderName, t.codePage()).known())
    Add(engine::FindingKind::kSortUnknown, n,
        "the sort order '" + h.sortOrderName +
            "' is not one this engine knows; keys are compared by their bytes");
  // One walk along the chain checks the keys (ascending; equal keys are violations) and the
  // values. What it finds about keys is put ahead of what follows, as a walk of their own would.
  const size_t keysAt = out_.findings.size();
  std::vector<Finding> keyFindings;
  const bool keyed = t.keyed();
  const engine::KeyLayout key =
      keyed ? engine::PrimaryKeyLayout(t.fields(), t.keyFieldCount(), h.sortOrderName, t.codePage())
            : engine::KeyLayout{};
  size_t disorder = 0, duplicates = 0;
  // The record before; at a block's end its key is copied out, since that block's bytes are read
  // over (peeked) and may be gone by the next block's records.
  const uint8_t* previous = nullptr;
  engine::Bytes previousKey;
  // A record named for a person: its place on the chain, and its key where it has one.
  auto record = [&](uint64_t i, const uint8_t* bytes) {
    std::string name = "record " + std::to_string(i + 1);
    if (keyed) name += " (" + KeyTextOfKey(t, bytes) + ")";
    return name;
  };
  const uint32_t keyBytes = std::min<uint32_t>(t.keySize(), h.recordSize);
  auto checkKey = [&](uint64_t i, const engine::RecordPos& rec) {
    const uint8_t* ahead = previous;
    previous = rec.bytes;
    if (!ahead) return;
    const int c = engine::CompareKeys(key, ahead, rec.bytes);
    if (c > 0 && ++disorder <= 3)
      keyFindings.push_back(
          Make(engine::FindingKind::kKeysOrder, n,
               record(i, rec.bytes) + " on the chain sorts before the one ahead of it", rec.block));
    if (c == 0 && ++duplicates <= 3)
      keyFindings.push_back(Make(engine::FindingKind::kKeysDuplicate, n,
                                 record(i, rec.bytes) + " on the chain repeats the key ahead of it",
                                 rec.block));
  };
  // Field values and blob references.
  bool hasBlobs = false;
  for (const auto& f : t.fields()) hasBlobs = hasBlobs || engine::IsBlobType(f.type);
  const engine::BlobFile* mb = hasBlobs ? t.blobFile() : nullptr;
  if (hasBlobs && !t.family().mb.empty() && !mb)
    Add(engine::FindingKind::kBlobFileDamaged, t.family().mb, t.blobFileStatus().message());
  if (mb) {
    engine::CollectingReporter rep;
    engine::CheckBlobFile(*mb, rep);
    Take(rep);
  }
  size_t invalid = 0, badBlobs = 0, missingMb = 0;
  std::set<std::pair<uint32_t, uint32_t>> slots;
  // The records are read block by block along the chain, each block's bytes read over (peeked):
  // nothing of them is kept but the key of the record before.
  uint64_t r = 0;
  struct Checked {
    size_t field;
    bool blob;
  };
  std::vector<Checked> checked;  // the fields whose bytes can be no value, or refer to a blob
  for (size_t i = 0; i < t.fields().size(); ++i)
    if (engine::FieldCanBeInvalid(t.fields()[i].type))
      checked.push_back({i, engine::IsBlobType(t.fields()[i].type)});
  for (uint16_t block : chain) {
    for (const auto& rec : engine::PeekRecords(t.file(), block)) {
      if (keyed) checkKey(r, rec);
      if (!text.full()) text.Add(rec.bytes);
      for (const Checked& c : checked) {
        const size_t i = c.field;
        const auto& f = t.fields()[i];
        if (!c.blob && engine::FieldValid(f, rec.bytes + f.offset)) continue;
        if (auto why = engine::ValidateField(f, rec.bytes + f.offset)) {
          if (++invalid <= 5)
            Add(engine::FindingKind::kValueInvalid, n,
                record(r, rec.bytes) + ", field " + t.FieldNameUtf8(i) + ": " + *why, rec.block,
                static_cast<int64_t>(t.file().blockOffset(rec.block) + engine::kBlockHeaderSize +
                                     rec.slot * h.recordSize + f.offset));
          continue;
        }
        if (!c.blob) continue;
        const engine::Value v = t.value(rec, i);
        if (v.blank() || v.blob.inLeader()) continue;
        if (!mb) {
          if (++missingMb == 1)
            Add(engine::FindingKind::kBlobFileMissing, n,
                "records refer to blobs, but the blob file is missing or unreadable");
          continue;
        }
        engine::Bytes data;
        engine::Status s = mb->Read(v.blob, data);
        if (s.ok() && v.blob.index() != 0xFF &&
            !slots.insert({v.blob.blockOffset(), v.blob.index()}).second)
          s = engine::Status::Corruption("two records share one blob slot");
        if (!s.ok() && ++badBlobs <= 5)
          Add(engine::FindingKind::kBlobReference, t.family().mb.empty() ? n : t.family().mb,
              record(r, rec.bytes) + ", field " + t.FieldNameUtf8(i) + ": " + s.message(),
              rec.block);
      }
      ++r;
    }
    if (keyed && previous && previous != previousKey.data()) {
      previousKey.assign(previous, previous + keyBytes);
      previous = previousKey.data();
    }
    progress.Update(r, onChain);
  }
  if (disorder > 3)
    keyFindings.push_back(Make(engine::FindingKind::kKeysOrder, n,
                               std::to_string(disorder - 3) + " more records out of key order"));
  if (duplicates > 3)
    keyFindings.push_back(Make(engine::FindingKind::kKeysDuplicate, n,
                               std::to_string(duplicates - 3) + " more repeated keys"));
  out_.findings.insert(out_.findings.begin() + static_cast<std::ptrdiff_t>(keysAt),
                       keyFindings.begin(), keyFindings.end());
  if (invalid > 5)
    Add(engine::FindingKind::kValueInvalid, n,
        std::to_string(invalid - 5) + " more invalid values");
  if (badBlobs > 5)
    Add(engine::FindingKind::kBlobReference, n,
        std::to_string(badBlobs - 5) + " more broken blob references");
  progress.Finish();
}

void Checker::CheckCompanions(const engine::Table& t) {
  const auto& fam = t.family();
  if (fam.val.empty() || !t.header().hasExtension) return;
  engine::Bytes val;
  uint64_t size = 0;
  if (!engine::ReadFileHead(fam.folder + fam.val, 16, val, size).ok() || val.size() < 7) {
    Add(engine::FindingKind::kValUnreadable, fam.val, "the validity file cannot be read");
    return;
  }
  // 64 checks and 255 fields take a few kilobytes: a file of megabytes is no validity file.
  if (size > kMaxValidityFile)
    Add(engine::FindingKind::kValSize, fam.val,
        "the validity file is " + std::to_string(size) +
            " bytes, more than any validity file holds; it is not read");
  const uint32_t stamp = engine::GetLE32(&val[3]);
  if (stamp != t.header().tableStamp)
    Add(engine::FindingKind::kValStamp, fam.val,
        "the validity file belongs to another generation of the table", -1, 3,
        std::to_string(t.header().tableStamp), std::to_string(stamp));
}

}  // namespace

std::string KeyTextOfKey(const engine::Table& t, const uint8_t* key) {
  std::string out;
  for (uint16_t i = 0; i < t.keyFieldCount() && i < t.fields().size(); ++i) {
    const auto& f = t.fields()[i];
    out += (i ? ", " : "") + t.FieldNameUtf8(i) + " " +
           ValueText(t, engine::DecodeField(f, key + f.offset));
  }
  return out;
}

std::string KeyText(const engine::Table& t, const uint8_t* record) {
  return t.keyed() ? KeyTextOfKey(t, record) : "";
}

engine::CodePageGuess GuessCodePageOf(const engine::Table& t) {
  TextSampler text(t);
  for (uint16_t block : t.chain().blocks) {
    for (const auto& rec : engine::PeekRecords(t.file(), block)) {
      text.Add(rec.bytes);
      if (text.full()) return text.Guess();
    }
  }
  return text.Guess();
}

namespace {
engine::Status VerifyOpened(const std::string& tablePath, Verification& out, engine::Status opened,
                            std::unique_ptr<engine::Table> t, Progress& progress) {
  out = Verification{};
  Checker c(tablePath, out, progress);
  engine::Status s = c.Run(std::move(opened), std::move(t));
  if (!s.ok()) return s;
  uint32_t status = kClean;
  for (const auto& f : out.findings)
    status = std::max<uint32_t>(status, static_cast<uint32_t>(f.severity));
  out.status = status;
  return engine::Status::OK();
}
}  // namespace

engine::Status VerifyFamily(const std::string& tablePath, Verification& out,
                            const engine::OpenOptions& open, Progress& progress) {
  std::unique_ptr<engine::Table> t;
  engine::Status opened = engine::Table::Open(tablePath, open, t);
  return VerifyOpened(tablePath, out, std::move(opened), std::move(t), progress);
}

engine::Status VerifyUnderLock(const std::string& tablePath, Verification& out,
                               const engine::OpenOptions& open, Progress& progress) {
  // Read under the shared lock: no writer is half way through while we look.
  engine::LockedTable locked;
  engine::Status opened =
      engine::OpenLocked(tablePath, engine::FamilyLock::Mode::kShared, open, locked);
  if (!opened.ok() && !locked.lock.held() && !opened.IsNotFound())
    return opened;  // the lock's failure
  return VerifyOpened(tablePath, out, std::move(opened), std::move(locked.table), progress);
}

}  // namespace engine

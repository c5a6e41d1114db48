#include "engine/check/verify.h"

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "engine/check/rules.h"
#include "engine/check/secondary_check.h"
#include "engine/format/blob.h"
#include "engine/format/blocks.h"
#include "engine/format/codepage.h"
#include "engine/format/codepage_guess.h"
#include "engine/format/collation.h"
#include "engine/format/index.h"
#include "engine/format/secondary.h"
#include "engine/storage/fileio.h"
#include "engine/storage/native.h"
#include "engine/storage/replace.h"
#include "engine/table.h"
#include "engine/table/read_ahead.h"
#include "rtl/path.h"

namespace engine {
namespace {
using engine::Finding;
using engine::Severity;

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
      const uint8_t* p = record + f.offset;
      if (const engine::AlphaShape alpha = engine::ShapeOfAlpha(p, f.size); !alpha.ascii)
        Keep(p, alpha.length);
    }
  }
  // One alpha value of `n` bytes (up to its NUL) that is not all ASCII.
  void Keep(const uint8_t* p, size_t n) {
    kept_.emplace_back(reinterpret_cast<const char*>(p), n);
    bytes_ += n;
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

// What the record check asks of each record by itself, made once from the table: the key's
// layout, and the fields whose bytes can be no value or refer to a blob. The walk holds it, and so
// does each worker that judges blocks ahead of the walk (a copy of its own, apart from the walk's
// changing fields).
struct RecordRules {
  struct Checked {
    engine::FieldDesc field;
    size_t index;  // among the table's fields
    bool blob;
  };
  explicit RecordRules(const engine::Table& t)
      : keyed(t.keyed()), recordSize(t.header().recordSize) {
    if (keyed)
      key = engine::PrimaryKeyLayout(t.fields(), t.keyFieldCount(), t.header().sortOrderName,
                                     t.codePage());
    for (size_t i = 0; i < t.fields().size(); ++i) {
      const auto& f = t.fields()[i];
      if (engine::FieldCanBeInvalid(f.type)) checked.push_back({f, i, engine::IsBlobType(f.type)});
    }
  }
  bool keyed;
  engine::KeyLayout key;
  std::vector<Checked> checked;
  uint32_t recordSize = 0;
};

// The one judgement of a block's records, for the walk and for the workers ahead of it alike: each
// key against the one before it (`previous`: the key before the block's first record, or null),
// each value at first sight. The sink hears of each record as it comes (Begin), of each key out of
// place (KeyOutOfPlace: c > 0 sorts before the one ahead, c == 0 repeats it), of each alpha value
// that is not all ASCII (Text) and of each value found wanting (Wanting: invalid bytes, or a blob
// reference to follow). Returns the block's last record, or `previous` for a block of none.
template <class Sink>
const uint8_t* JudgeRecords(const RecordRules& rules, const engine::BlockRecordRange& records,
                            const uint8_t* previous, Sink& sink) {
  for (const engine::RecordPos& rec : records) {
    sink.Begin(rec, engine::IsBlank(rec.bytes, rules.recordSize));
    if (rules.keyed) {
      if (previous)
        if (const int c = engine::CompareKeys(rules.key, previous, rec.bytes); c >= 0)
          sink.KeyOutOfPlace(rec, previous, c);
      previous = rec.bytes;
    }
    for (const RecordRules::Checked& c : rules.checked) {
      const uint8_t* p = rec.bytes + c.field.offset;
      if (c.field.type == engine::FieldType::Alpha) {
        const engine::AlphaShape alpha = engine::ShapeOfAlpha(p, c.field.size);
        if (!alpha.ascii) sink.Text(p, alpha.length);
        if (alpha.valid) continue;
      } else if (c.field.type == engine::FieldType::Logical) {
        if (engine::LogicalValid(p)) continue;
      } else if (c.blob) {
        if (engine::IsBlank(p, c.field.size)) continue;  // no blob, and no bytes to be wrong
      } else if (engine::FieldValid(c.field, p)) {
        continue;
      }
      sink.Wanting(rec, c);
    }
  }
  return previous;
}

// A worker's verdict on a block (kBlockWanting, kBlockText: verify.h).
constexpr uint8_t kWanting = engine::kBlockWanting, kText = engine::kBlockText;
struct Verdict {
  uint8_t bits = 0;
  void Begin(const engine::RecordPos&, bool zero) {
    if (zero) bits |= kWanting;  // a record of zero bytes, perhaps zeroed on disk
  }
  void KeyOutOfPlace(const engine::RecordPos&, const uint8_t*, int) { bits |= kWanting; }
  void Text(const uint8_t*, size_t) { bits |= kText; }
  void Wanting(const engine::RecordPos&, const RecordRules::Checked&) { bits |= kWanting; }
};

// One walk along the chain checks the records: their keys (ascending; equal keys are
// violations), their values and their blob references. It is fed block by block by the open's own
// walk (OpenOptions::eachChainBlock), while each block's bytes are at hand, so the table is read
// once; nothing of a block is kept but the key of its last record. Where the open reads the table
// ahead on other processors (OpenOptions::judgeAhead), the workers judge each block's records
// with the same rules, and the walk looks at the records only of a block they found something in:
// of any other it holds the first key against the key before and counts the records.
class RecordCheck {
 public:
  RecordCheck(Progress& progress, std::string tableFile)
      : progress_(progress, engine::Phase::kData), n_(std::move(tableFile)) {}

  engine::OpenOptions Feeding(engine::OpenOptions open) {
    open.eachChainBlock = [this](const engine::Table& t, uint16_t block) { Block(t, block); };
    if (open.judgeAhead) return open;  // the caller's own (a test's that judges wrongly)
    open.judgeAhead = [](const engine::Table& t) -> engine::BlockJudge {
      // A table with secondary indexes has its side of them taken on a thread of its own, which
      // reads the table's blocks as the workers would: the two reading the same pages at once
      // slowed each other more than the workers saved (verify of the 1.8 M-record table with an
      // index on names 51 to 65 ms).
      if (!t.family().secondaries.empty()) return nullptr;
      return engine::RecordJudge(t);
    };
    return open;
  }
  // For a table whose chain had no block to feed.
  void Start(const engine::Table& t) {
    if (!t_) Begin(t);
  }
  TextSampler& text() { return *text_; }
  // The table's side of its secondary indexes, taken on the same walk.
  const engine::SecondaryTableSide& secondaries() const { return secondaries_; }
  // What the validity file says and what breaks its rules: what of the file is not read, the
  // rules that are not checked, then the records that break each rule (the first few of each by
  // name, then how many more); and how many records break one.
  void RuleFindings(std::vector<Finding>& out, uint64_t& breaking) const {
    if (!t_) return;
    for (const auto& why : valUnread_)
      out.push_back(engine::Found(engine::FindingKind::kValUnread, {t_->family().val}, why));
    for (const auto& why : unchecked_)
      out.push_back(engine::Found(engine::FindingKind::kRuleUnchecked, {t_->family().val}, why));
    for (size_t i = 0; valRules_ && i < valRules_->rules().size(); ++i) {
      const Broken& b = broken_[i];
      out.insert(out.end(), b.first.begin(), b.first.end());
      if (b.count > b.first.size())
        out.push_back(engine::Found(
            KindOf(i), {n_}, engine::Form{1},
            engine::Count(b.count - b.first.size(), "more record breaks", "more records break"),
            valRules_->Describe(i), b.count));
    }
    breaking = breaking_;
  }
  // What was found, in the order a report gives it: the keys' findings (with how many more there
  // were), then the values' and blobs' (`blobFile` between the two: what the blob file as a whole
  // says of itself).
  void Finish(std::vector<Finding>& out, const std::vector<Finding>& blobFile) {
    if (disorder_ > 3)
      keys_.push_back(
          engine::Found(engine::FindingKind::kKeysOrder, {n_}, engine::Form{1}, disorder_ - 3));
    if (duplicates_ > 3)
      keys_.push_back(engine::Found(engine::FindingKind::kKeysDuplicate, {n_}, engine::Form{1},
                                    duplicates_ - 3));
    if (unknownOrder_)
      keys_.push_back(engine::Found(engine::FindingKind::kSortUnknown, {n_}, engine::Form{1},
                                    engine::Count(unknownOrder_, "record", "records"),
                                    rules_->key.sortOrderName));
    out.insert(out.end(), keys_.begin(), keys_.end());
    out.insert(out.end(), blobFile.begin(), blobFile.end());
    out.insert(out.end(), values_.begin(), values_.end());
    if (invalid_ > 5)
      out.push_back(engine::Found(engine::FindingKind::kValueInvalid, {n_}, invalid_ - 5));
    if (badBlobs_ > 5)
      out.push_back(engine::Found(engine::FindingKind::kBlobReference, {n_}, badBlobs_ - 5));
    out.insert(out.end(), suspects_.begin(), suspects_.end());
    if (suspect_ > 5)
      out.push_back(engine::Found(engine::FindingKind::kRecordSuspect, {n_}, suspect_ - 5));
    progress_.Finish();
  }
  // Records zeroed on disk, or beside such a record with the bytes towards it zero.
  uint64_t zeroed() const { return suspect_; }

  // What JudgeRecords tells the walk (the sink of its own judgement): each record as it comes
  // (`zero`: all its bytes are), a record of zero bytes and its neighbours whose bytes towards it
  // are zero too named as suspect.
  void Begin(const engine::RecordPos& rec, bool zero) {
    sampling_ = !text_->full();
    if (!broken_.empty()) CheckRules(rec);
    // A table of one blank record is one of zero bytes: nothing tells it from a zeroed one.
    const bool zeroed = zero && t_->recordCount() > 1;
    const uint64_t r = r_ + rec.slot;
    bool named = false;
    if (zeroed) {
      named = Suspect(rec, r, "is all zero bytes: it was zeroed on disk, most likely");
      if (before_ && !beforeZeroed_ && !beforeNamed_ && LastFieldBlank(before_))
        Suspect({rec.block, static_cast<uint16_t>(rec.slot - 1), before_}, r - 1,
                "lies before a record of zero bytes, and its last field is zero too");
    } else if (beforeZeroed_ && FirstFieldBlank(rec.bytes)) {
      named = Suspect(rec, r, "lies after a record of zero bytes, and its first field is zero too");
    }
    before_ = rec.bytes;
    beforeZeroed_ = zeroed;
    beforeNamed_ = named;
  }
  void Text(const uint8_t* p, size_t n) {
    if (sampling_) text_->Keep(p, n);
  }
  // A key that sorts before the one ahead of it (`ahead`: c > 0) or repeats it (c == 0).
  void KeyOutOfPlace(const engine::RecordPos& rec, const uint8_t* ahead, int c) {
    if (c > 0 && engine::MayStandInAnUnknownOrder(rules_->key, rec.bytes, ahead)) {
      ++unknownOrder_;  // the table's own order, which the engine does not know
      return;
    }
    if (c > 0 && ++disorder_ <= 3)
      keys_.push_back(engine::Found(engine::FindingKind::kKeysOrder, {n_, rec.block}, Record(rec)));
    if (c == 0 && ++duplicates_ <= 3)
      keys_.push_back(
          engine::Found(engine::FindingKind::kKeysDuplicate, {n_, rec.block}, Record(rec)));
  }
  void Wanting(const engine::RecordPos& rec, const RecordRules::Checked& c) { Examine(rec, c); }

 private:
  void Begin(const engine::Table& t) {
    t_ = &t;
    BeginRules(t);
    text_.emplace(t);
    secondaries_.Begin(t);
    rules_.emplace(t);
    keyBytes_ = std::min<uint32_t>(t.keySize(), t.header().recordSize);
  }

  // The validity file's rules, read before the first record is walked. A file that cannot be
  // read at all is reported with the table's companions (CheckCompanions).
  void BeginRules(const engine::Table& t) {
    engine::ValidityFile val;
    if (t.family().val.empty() || !t.header().hasExtension ||
        !engine::ReadTableValidity(t, val).ok())
      return;
    valUnread_ = val.unread;
    valRules_ = std::make_unique<engine::RuleCheck>(t, val, unchecked_);
    broken_.resize(valRules_->rules().size());
  }
  engine::FindingKind KindOf(size_t rule) const {
    switch (valRules_->rules()[rule].kind) {
      case engine::TableRule::Kind::kRequired: return engine::FindingKind::kRuleRequired;
      case engine::TableRule::Kind::kRange: return engine::FindingKind::kRuleRange;
      default: return engine::FindingKind::kRuleMaster;
    }
  }
  void CheckRules(const engine::RecordPos& rec) {
    bool breaks = false;
    for (size_t i = 0; i < broken_.size(); ++i) {
      if (!valRules_->Breaks(i, rec.bytes)) continue;
      breaks = true;
      Broken& b = broken_[i];
      if (++b.count > kRuleBreaksNamed) continue;
      const engine::TableRule& r = valRules_->rules()[i];
      const std::string holds = valRules_->Holds(i, rec.bytes);
      const engine::Place at{n_, rec.block};
      switch (r.kind) {
        case engine::TableRule::Kind::kRequired:
          b.first.push_back(engine::Found(KindOf(i), at, Record(rec), t_->FieldNameUtf8(r.field)));
          break;
        case engine::TableRule::Kind::kRange:
          b.first.push_back(engine::Found(KindOf(i), at, engine::Form{0}, Record(rec), holds,
                                          valRules_->Describe(i)));
          break;
        case engine::TableRule::Kind::kMaster:
          b.first.push_back(engine::Found(KindOf(i), at, Record(rec), holds, t_->Utf8(r.masterFile),
                                          t_->Utf8(r.link.name)));
          break;
      }
    }
    breaking_ += breaks;
  }

  void Block(const engine::Table& t, uint16_t block) {
    if (t.header().isEncrypted()) return;  // its bytes are no records (verification refuses it)
    if (!t_) Begin(t);
    secondaries_.Block(t, block);
    const engine::ReadAhead::Block* ahead = t.ahead() ? t.ahead()->Current(block) : nullptr;
    const uint32_t rs = t.header().recordSize;
    if (ahead && Judged(*ahead)) {
      // Nothing to look at but the keys at the block's ends.
      if (const uint32_t n = ahead->examined->records; n != 0) {
        if (rules_->keyed) {
          previousKey_.assign(ahead->lastKey, ahead->lastKey + keyBytes_);
          previous_ = previousKey_.data();
        }
        r_ += n;
      }
    } else {
      const engine::BlockRecordRange records =
          ahead ? engine::BlockRecordRange(
                      block,
                      ahead->examined->records ? ahead->bytes + engine::kBlockHeaderSize : nullptr,
                      ahead->examined->records, rs)
                : engine::PeekRecords(t.file(), block);
      // The record before in this block, and whether it was of zero bytes (a run of zeros on
      // disk).
      before_ = nullptr;
      beforeZeroed_ = beforeNamed_ = false;
      previous_ = JudgeRecords(*rules_, records, previous_, *this);
      r_ += records.size();
      // The block's bytes are read over (peeked) by the next blocks: the last key is copied out.
      if (rules_->keyed && previous_ && previous_ != previousKey_.data()) {
        previousKey_.assign(previous_, previous_ + keyBytes_);
        previous_ = previousKey_.data();
      }
    }
    progress_.Update(r_, t.header().numRecords);
  }

  // Whether the workers' verdict on a block leaves the walk nothing to look at: no record of it
  // found wanting, no text to sample in it while the sample is not full, no rule of the validity
  // file to hold its records to, and its first key after the one before.
  bool Judged(const engine::ReadAhead::Block& b) const {
    if ((b.verdict & kWanting) || ((b.verdict & kText) && !text_->full())) return false;
    if (!broken_.empty()) return false;  // the validity file's rules, checked record by record
    return !rules_->keyed || b.examined->records == 0 || !previous_ ||
           engine::CompareKeys(rules_->key, previous_, b.firstKey) < 0;
  }

  // A record named for a person: its place on the chain (the records of the blocks before, and its
  // slot among the block's live records), and its key where it has one.
  std::string Record(const engine::RecordPos& rec) const {
    return Record(rec.bytes, r_ + rec.slot);
  }
  std::string Record(const uint8_t* bytes, uint64_t r) const {
    std::string name = "record " + std::to_string(r + 1);
    if (rules_->keyed) name += " (" + KeyTextOfKey(*t_, bytes) + ")";
    return name;
  }

  // A record that may not be what the table held, the `r`th of the walk: counted, the first five
  // named. True (it is counted).
  bool Suspect(const engine::RecordPos& rec, uint64_t r, const char* why) {
    if (++suspect_ <= 5)
      suspects_.push_back(engine::Found(
          engine::FindingKind::kRecordSuspect,
          {n_, rec.block,
           static_cast<int64_t>(t_->file().blockOffset(rec.block) + engine::kBlockHeaderSize +
                                uint64_t{rec.slot} * t_->header().recordSize)},
          Record(rec.bytes, r), why));
    return true;
  }
  bool FirstFieldBlank(const uint8_t* bytes) const {
    const auto& f = t_->fields().front();
    return engine::IsBlank(bytes + f.offset, f.size);
  }
  bool LastFieldBlank(const uint8_t* bytes) const {
    const auto& f = t_->fields().back();
    return engine::IsBlank(bytes + f.offset, f.size);
  }

  // A value found wanting at first sight: invalid bytes, or a blob reference to follow.
  void Examine(const engine::RecordPos& rec, const RecordRules::Checked& c) {
    const engine::Table& t = *t_;
    const size_t i = c.index;
    const auto& f = t.fields()[i];
    if (auto why = engine::ValidateField(f, rec.bytes + f.offset)) {
      if (++invalid_ <= 5)
        values_.push_back(engine::Found(
            engine::FindingKind::kValueInvalid,
            {n_, rec.block,
             static_cast<int64_t>(t.file().blockOffset(rec.block) + engine::kBlockHeaderSize +
                                  rec.slot * t.header().recordSize + f.offset)},
            Record(rec), t.FieldNameUtf8(i), *why));
      return;
    }
    if (!c.blob) return;
    const engine::Value v = t.value(rec, i);
    if (v.blank() || v.blob.inLeader()) return;
    const engine::BlobFile* mb = t.blobFile();
    if (!mb) {
      if (++missingMb_ == 1)
        values_.push_back(engine::Found(engine::FindingKind::kBlobFileMissing, {n_}));
      return;
    }
    engine::Bytes data;
    engine::Status s = mb->Read(v.blob, data);
    if (s.ok() && v.blob.index() != 0xFF &&
        !slots_.insert({v.blob.blockOffset(), v.blob.index()}).second)
      s = engine::Status::Corruption("two records share one blob slot");
    if (!s.ok() && ++badBlobs_ <= 5)
      values_.push_back(engine::Found(engine::FindingKind::kBlobReference,
                                      {t.family().mb.empty() ? n_ : t.family().mb, rec.block},
                                      Record(rec), t.FieldNameUtf8(i), s.message()));
  }

  engine::ProgressReporter progress_;
  const std::string n_;
  const engine::Table* t_ = nullptr;
  std::optional<TextSampler> text_;
  engine::SecondaryTableSide secondaries_;
  std::optional<RecordRules> rules_;
  uint32_t keyBytes_ = 0;
  uint64_t r_ = 0;         // records walked, up to the block at hand
  bool sampling_ = false;  // the text sample takes the record at hand
  // The record before: in the block at hand, or its key copied out.
  const uint8_t* previous_ = nullptr;
  engine::Bytes previousKey_;
  size_t disorder_ = 0, duplicates_ = 0, invalid_ = 0, badBlobs_ = 0, missingMb_ = 0;
  size_t unknownOrder_ = 0;  // neighbours out of byte order where an unknown order may place them
  uint64_t suspect_ = 0;
  const uint8_t* before_ = nullptr;  // the record before in the block at hand
  bool beforeZeroed_ = false, beforeNamed_ = false;
  std::set<std::pair<uint32_t, uint32_t>> slots_;  // the blob slots referred to so far
  std::vector<Finding> keys_, values_, suspects_;
  // The rules of the validity file, and beside each what broke it.
  static constexpr size_t kRuleBreaksNamed = 5;
  struct Broken {
    uint64_t count = 0;
    std::vector<Finding> first;  // the first kRuleBreaksNamed
  };
  std::vector<std::string> valUnread_, unchecked_;
  std::unique_ptr<engine::RuleCheck> valRules_;  // the validity file's
  std::vector<Broken> broken_;
  uint64_t breaking_ = 0;  // records that break at least one rule
};

class Checker {
 public:
  Checker(const std::string& path, Verification& out, Progress& progress)
      : path_(path), out_(out), progress_(progress) {}

  void Add(const Finding& f) { out_.findings.push_back(f); }
  // The findings `rep` collected, taken out of it (so that a reporter taken again gives only what
  // it collected since).
  void Take(engine::CollectingReporter& rep) {
    for (const auto& f : rep.findings) Add(f);
    rep.findings.clear();
  }

  // `open`: how opening the table went, `t` the table when it opened, `records` what the open's
  // walk found of its records.
  engine::Status Run(engine::Status open, std::unique_ptr<engine::Table> t, RecordCheck& records);

 private:
  void CheckHeader(const engine::Table& t);
  engine::Status CheckEncrypted(const engine::Table& t, engine::ProgressReporter& header);
  void CheckPrimaryIndex(const engine::Table& t);
  void CheckSecondaries(const engine::Table& t, const engine::SecondaryTableSide& side);
  void CheckData(const engine::Table& t, RecordCheck& records);
  void CheckCompanions(const engine::Table& t, const RecordCheck& records);
  // An index file whose blocks are not the ones its header counts (one grown or cut short, say a
  // file made sparse to claim gigabytes): only what the header counts is read.
  void CheckFileSize(const engine::TableFile& f, engine::FindingKind kind) {
    if (f.physicalBlocks() != f.header().fileBlocks)
      Add(engine::Found(kind, {f.name(), -1, engine::hdr::fileBlocks},
                        engine::Count(f.physicalBlocks(), "block", "blocks"), f.header().fileBlocks)
              .Expected(std::to_string(f.header().fileBlocks), std::to_string(f.physicalBlocks())));
  }

  const std::string& path_;
  Verification& out_;
  Progress& progress_;
  std::string tableFile_;
  uint64_t otherValues_ = 0;  // the most entries of one index with other values than their record
};

engine::Status Checker::Run(engine::Status open, std::unique_ptr<engine::Table> t,
                            RecordCheck& records) {
  engine::ProgressReporter header(progress_, engine::Phase::kHeader);
  tableFile_ = engine::FindFamily(path_).table;
  // Missing, unreadable or foreign: verification cannot run.
  if (!open.ok() && !open.IsCorruption()) return open;
  // A journal beside the table: a write that was cut off, which verification (writing nothing)
  // leaves for the next repair or opening of the table to finish.
  // One that this program did not write is left alone, and the table is not repaired while it lies
  // there.
  const engine::Status journals = engine::InspectJournals(path_);
  if (!journals.ok()) {
    Add(engine::Found(engine::FindingKind::kFamilyForeignJournal, {tableFile_},
                      journals.message()));
  } else {
    for (const std::string& journal : {engine::JournalPath(path_), engine::RedoPath(path_)})
      if (engine::native::Exists(journal))
        Add(engine::Found(engine::FindingKind::kFamilyInterrupted,
                          {rtl::ExtractFileName(journal)}));
  }
  if (!open.ok()) {
    // A header that passes the gate but whose structure does not hold together.
    Add(engine::Found(engine::FindingKind::kStructureUnreadable, {tableFile_}, open.message()));
    engine::Bytes bytes;
    uint64_t size = 0;
    if (engine::ReadFileHead(path_, engine::kFixedHeaderSize, bytes, size).ok() &&
        bytes.size() >= engine::kFixedHeaderSize)
      out_.headerRecords = engine::GetLE32(&bytes[engine::hdr::numRecords]);
    header.Finish();
    engine::ProgressReporter(progress_, engine::Phase::kIndexes).Finish();
    engine::ProgressReporter(progress_, engine::Phase::kData).Finish();
    return engine::Status::OK();
  }
  out_.headerRecords = t->header().numRecords;
  out_.codePage = t->codePage();
  if (t->header().isEncrypted()) return CheckEncrypted(*t, header);
  if (const auto& how = t->reconstruction()) {
    // Borrowed from the header itself, a table of the same structure or a validity file that
    // lists every field: a rebuild restores the header whole. Guessed: names (and perhaps some
    // types) are lost.
    const Finding found = engine::Found(engine::FindingKind::kStructureReconstructed, {tableFile_},
                                        how->damage, engine::StructureOriginText(*how));
    Add(how->guessed() ? engine::OfGuessedStructure(found) : found);
    for (const auto& e : how->evidence)
      Add(engine::Found(engine::FindingKind::kStructureEvidence, {tableFile_}, e));
    if (!how->uncertainFields.empty()) {
      std::string list;
      for (uint16_t i : how->uncertainFields) {
        const auto& f = t->fields()[i];
        list += (list.empty() ? "" : ", ") + t->FieldNameUtf8(i) + " (" +
                std::string(engine::FieldTypeLetter(f.type)) +
                (f.type == engine::FieldType::Alpha || f.type == engine::FieldType::RawBytes
                     ? std::to_string(f.sizeByte)
                     : "") +
                ")";
      }
      Add(engine::Found(
          engine::FindingKind::kStructureUncertain, {tableFile_},
          engine::Count(how->uncertainFields.size(), "field's type is", "fields' types are"),
          list));
    }
  }
  CheckHeader(*t);
  header.Finish();
  engine::ProgressReporter indexes(progress_, engine::Phase::kIndexes);
  CheckPrimaryIndex(*t);
  indexes.Update(1, 2);
  records.Start(*t);  // a table whose chain fed no block
  CheckSecondaries(*t, records.secondaries());
  indexes.Finish();
  CheckData(*t, records);
  CheckCompanions(*t, records);
  // Text in another code page than the header names reads as nonsense until it is told.
  if (const engine::CodePageGuess g = records.text().Guess(); g.codePage)
    Add(engine::Found(engine::FindingKind::kTextCodePage, {tableFile_},
                      engine::CodePageLabel(t->codePage()), static_cast<int>(g.namedShare * 100),
                      engine::CodePageLabel(g.codePage), static_cast<int>(g.guessShare * 100),
                      g.codePage));
  return engine::Status::OK();
}

// A password-protected table: its header and the headers of its family's index files are read as
// any table's; its blocks, and its index files' blocks, are encrypted and not looked at.
engine::Status Checker::CheckEncrypted(const engine::Table& t, engine::ProgressReporter& header) {
  out_.encrypted = true;
  CheckHeader(t);
  const auto& fam = t.family();
  auto index = [&](const std::string& name, engine::FindingKind kind, bool wanted) {
    engine::TableFile f;
    const engine::Status s = engine::TableFile::Open(fam.folder + name, f, true);
    if (!s.ok() || !wanted)
      Add(s.ok() ? engine::Found(kind, {name}) : engine::Found(kind, {name}, s.message()));
    else
      CheckFileSize(f, kind == engine::FindingKind::kIndexUnreadable
                           ? engine::FindingKind::kIndexFileSize
                           : engine::FindingKind::kSecondaryFileSize);
  };
  if (t.keyed() && fam.px.empty())
    Add(engine::Found(engine::FindingKind::kIndexMissing, {tableFile_}));
  if (!fam.px.empty()) {
    engine::Bytes head;
    uint64_t size = 0;
    const bool isIndex =
        engine::ReadFileHead(fam.folder + fam.px, engine::kFixedHeaderSize, head, size).ok() &&
        head.size() > engine::hdr::fileType &&
        head[engine::hdr::fileType] == static_cast<uint8_t>(engine::FileType::PrimaryIndex);
    index(fam.px, engine::FindingKind::kIndexUnreadable, isIndex);
  }
  for (const auto& sec : fam.secondaries) {
    index(sec.x, engine::FindingKind::kSecondaryUnreadable, true);
    if (!sec.y.empty()) index(sec.y, engine::FindingKind::kSecondaryTreeUnreadable, true);
  }
  Add(engine::Found(engine::FindingKind::kTableEncrypted, {tableFile_},
                    engine::kRemoveThePassword));
  header.Finish();
  engine::ProgressReporter(progress_, engine::Phase::kIndexes).Finish();
  engine::ProgressReporter(progress_, engine::Phase::kData).Finish();
  return engine::Status::OK();
}

void Checker::CheckHeader(const engine::Table& t) {
  const auto& h = t.header();
  const auto& f = t.file();
  const std::string& n = tableFile_;
  const uint64_t size = f.size();
  if ((size - h.headerSize) % h.blockSize() != 0)
    Add(engine::Found(engine::FindingKind::kHeaderFileSize, {n},
                      (size - h.headerSize) % h.blockSize()));
  if (h.fileBlocks != f.physicalBlocks())
    Add(engine::Found(engine::FindingKind::kHeaderFileBlocks, {n, -1, engine::hdr::fileBlocks},
                      engine::Count(h.fileBlocks, "block", "blocks"))
            .Expected(std::to_string(f.physicalBlocks()), std::to_string(h.fileBlocks)));
  if (h.maxBlocks != h.fileBlocks)
    Add(engine::Found(engine::FindingKind::kHeaderMaxBlocks, {n, -1, engine::hdr::maxBlocks})
            .Expected(std::to_string(h.fileBlocks), std::to_string(h.maxBlocks)));
  if (h.headerBytesUsed != h.ComputeHeaderBytesUsed())
    Add(engine::Found(engine::FindingKind::kHeaderBytesUsed, {n, -1, engine::hdr::headerBytesUsed})
            .Expected(std::to_string(h.ComputeHeaderBytesUsed()),
                      std::to_string(h.headerBytesUsed)));
  std::set<uint16_t> ids;
  uint16_t maxId = 0;
  for (uint16_t id : h.fieldNumbers) {
    if (!ids.insert(id).second) Add(engine::Found(engine::FindingKind::kHeaderFieldIds, {n}, id));
    maxId = std::max(maxId, id);
  }
  if (h.hasExtension) {
    // A field id of 65535 leaves no next id: the counter at the top is all a table can say.
    if (h.hiFieldID <= maxId && !(maxId == 0xFFFF && h.hiFieldID == 0xFFFF))
      Add(engine::Found(engine::FindingKind::kHeaderNextFieldId, {n, -1, engine::hdr::hiFieldID})
              .Expected("> " + std::to_string(maxId), std::to_string(h.hiFieldID)));
    if (h.fileVerID2 != 0x0100 + h.fileVersion || h.fileVerID3 != h.fileVerID2)
      Add(engine::Found(engine::FindingKind::kHeaderVersionWords, {n}));
    if (h.encryption1 != engine::kEncryptionConstant)
      Add(engine::Found(engine::FindingKind::kHeaderEncryptionWord, {n}));
  }
  if (h.modifiedFlags1 || h.modifiedFlags2)
    Add(engine::Found(engine::FindingKind::kHeaderRebuildFlag, {n}));
}

void Checker::CheckPrimaryIndex(const engine::Table& t) {
  const auto& fam = t.family();
  if (!t.keyed()) {
    if (!fam.px.empty()) Add(engine::Found(engine::FindingKind::kIndexUnexpected, {fam.px}));
    return;
  }
  if (fam.px.empty()) {
    Add(engine::Found(engine::FindingKind::kIndexMissing, {tableFile_}));
    return;
  }
  engine::TableFile px;
  if (engine::Status s = engine::TableFile::Open(fam.folder + fam.px, px, true);
      !s.ok() || !px.header().isIndexLayout()) {
    Add(s.ok() ? engine::Found(engine::FindingKind::kIndexUnreadable, {fam.px}, engine::Form{2})
               : engine::Found(engine::FindingKind::kIndexUnreadable, {fam.px}, s.message()));
    return;
  }
  CheckFileSize(px, engine::FindingKind::kIndexFileSize);
  if (px.header().recordSize != t.keySize() + engine::kIndexEntryTail) {
    Add(engine::Found(engine::FindingKind::kIndexOutOfDate, {fam.px, -1, engine::hdr::recordSize},
                      engine::Form{4})
            .Expected(std::to_string(t.keySize() + engine::kIndexEntryTail),
                      std::to_string(px.header().recordSize)));
    return;
  }
  engine::CollectingReporter rep;
  const engine::IndexTree tree = engine::ReadIndexTree(px, rep);
  Take(rep);
  if (tree.readable)
    engine::CheckLeavesAgainstData(tree, t.chainLeaves(), t.recordCount(), fam.px,
                                   engine::Upkeep::kKept, rep);
  else
    Add(engine::Found(engine::FindingKind::kIndexOutOfDate, {fam.px}, engine::Form{5}));
  Take(rep);
}

void Checker::CheckSecondaries(const engine::Table& t, const engine::SecondaryTableSide& side) {
  const auto& fam = t.family();
  for (const auto& sec : fam.secondaries) {
    engine::TableFile x;
    if (engine::Status s = engine::TableFile::Open(fam.folder + sec.x, x, true); !s.ok()) {
      Add(engine::Found(engine::FindingKind::kSecondaryUnreadable, {sec.x}, s.message()));
      continue;
    }
    CheckFileSize(x, engine::FindingKind::kSecondaryFileSize);
    const auto def = engine::ReadSecondaryDef(x.header(), t.header());
    if (!def) {
      Add(engine::Found(engine::FindingKind::kSecondaryUnreadable, {sec.x}, engine::Form{2}));
      continue;
    }
    const engine::Upkeep upkeep =
        def->maintained() ? engine::Upkeep::kKept : engine::Upkeep::kNotKept;
    engine::CollectingReporter rep;
    std::optional<engine::EntryList> leaves;  // taken on the check's walk of the X chain
    size_t otherValues = 0;
    engine::CheckSecondaryAgainstTable(t, x, *def, upkeep, rep, &leaves, &side, &otherValues);
    // An entry of a maintained index with other values than its record: the record may be the one
    // that was damaged, and a rebuild (which makes the index from the records) cannot tell.
    if (def->maintained() && otherValues) {
      Add(engine::Found(engine::FindingKind::kRecordSuspect, {tableFile_}, engine::Form{2},
                        engine::Count(otherValues, "record holds", "records hold"), sec.x));
      otherValues_ = std::max<uint64_t>(otherValues_, otherValues);
    }
    if (sec.y.empty()) {
      Add(engine::OfIndex(engine::Found(engine::FindingKind::kSecondaryTreeMissing, {sec.x}),
                          upkeep));
    } else {
      engine::TableFile y;
      if (engine::Status s = engine::TableFile::Open(fam.folder + sec.y, y, true); !s.ok()) {
        Add(engine::OfIndex(
            engine::Found(engine::FindingKind::kSecondaryTreeUnreadable, {sec.y}, s.message()),
            upkeep));
      } else {
        CheckFileSize(y, engine::FindingKind::kSecondaryFileSize);
        engine::CollectingReporter yrep;
        const auto tree = engine::ReadIndexTree(y, yrep);
        // The tree's key is every X field but the last; an X whose fields do not add up was
        // reported above and gives no key to compare leaves with. Where they do not fit the table
        // the check made no walk, and the chain is walked here.
        if (!leaves) {
          std::vector<engine::FieldDesc> xf;
          if (engine::Table::DecodeFields(x.header(), xf).ok() && xf.size() >= 2) {
            engine::NullReporter none;
            leaves =
                engine::ExpectedLeafList(x, engine::WalkChain(x, none).blocks, xf.back().offset);
          }
        }
        if (tree.readable && leaves)
          engine::CheckLeavesAgainstData(tree, *leaves, x.header().numRecords, sec.y, upkeep, yrep);
        for (const auto& f : yrep.findings) rep.Report(engine::OfIndex(f, upkeep));
      }
    }
    Take(rep);
  }
  for (const auto& other : fam.others)
    Add(engine::Found(engine::FindingKind::kFamilyLeftover, {other}));
}

void Checker::CheckData(const engine::Table& t, RecordCheck& records) {
  const auto& h = t.header();
  const std::string& n = tableFile_;
  for (const auto& f : t.openFindings()) Add(f);  // the chain walk
  engine::CollectingReporter scanRep;
  const engine::DeepScan scan = t.Scan(scanRep);
  for (const auto& f : scanRep.findings)
    if (!engine::OfChain(f.kind)) Add(f);  // the chain was reported already
  const auto& chain = t.chain().blocks;
  if (!chain.empty() && t.chain().complete && chain.back() != h.lastBlock)
    Add(engine::Found(engine::FindingKind::kChainLastBlock, {n, -1, engine::hdr::lastBlock})
            .Expected(std::to_string(chain.back()), std::to_string(h.lastBlock)));
  if (chain.size() != h.nextBlock)
    Add(engine::Found(engine::FindingKind::kCountBlocks, {n, -1, engine::hdr::nextBlock},
                      engine::Count(h.nextBlock, "block", "blocks"), chain.size())
            .Expected(std::to_string(chain.size()), std::to_string(h.nextBlock)));
  uint64_t orphanRecords = 0;
  std::vector<bool> listed(scan.blocks.size() + 1, false);  // on the chain or the free list
  for (uint16_t b : scan.freeList) listed[b] = true;
  for (uint16_t b : chain) listed[b] = true;
  // Lost blocks one after the other are one finding: a file padded or made sparse to the format's
  // last block holds tens of thousands of them.
  uint32_t lostFrom = 0, lostTo = 0;
  auto sayLost = [&] {
    if (lostFrom == 0) return;
    const engine::Place at{n, lostFrom, static_cast<int64_t>(t.file().blockOffset(lostFrom))};
    Add(lostFrom == lostTo ? engine::Found(engine::FindingKind::kBlockLost, at, lostFrom)
                           : engine::Found(engine::FindingKind::kBlockLost, at, lostFrom, lostTo,
                                           lostTo - lostFrom + 1));
    lostFrom = lostTo = 0;
  };
  for (const auto& b : scan.blocks) {
    const bool lost =
        (b.cls == engine::BlockClass::Empty || b.cls == engine::BlockClass::Unreadable) &&
        !listed[b.number];
    if (!lost || (lostFrom != 0 && b.number != lostTo + 1)) sayLost();
    if (lost) {
      if (lostFrom == 0) lostFrom = b.number;
      lostTo = b.number;
    } else if (b.cls == engine::BlockClass::Orphan) {
      orphanRecords += b.records;
      Add(engine::Found(engine::FindingKind::kBlockOrphan,
                        {n, b.number, static_cast<int64_t>(t.file().blockOffset(b.number))},
                        b.number, engine::Count(b.records, "record", "records")));
    }
  }
  sayLost();
  // Blocks whose own header was wiped: their slots are counted as the rebuild will take them.
  uint64_t wipedExtra = 0;
  for (const auto& b : scan.blocks) {
    if (!b.headerWiped) continue;
    const uint64_t images = engine::BlockImages(t.file(), b.number).size();
    wipedExtra += images > b.records ? images - b.records : 0;
    Add(engine::Found(engine::FindingKind::kBlockHeaderWiped,
                      {n, b.number, static_cast<int64_t>(t.file().blockOffset(b.number))}, b.number,
                      engine::Count(images, "record image", "record images")));
  }
  const uint64_t onChain = t.recordCount();
  out_.foundRecords = onChain + orphanRecords + wipedExtra;
  if (onChain != h.numRecords)
    Add(engine::Found(engine::FindingKind::kCountRecords, {n, -1, engine::hdr::numRecords},
                      engine::Count(h.numRecords, "record", "records"), onChain)
            .Expected(std::to_string(onChain), std::to_string(h.numRecords)));
  if (!engine::Collation::For(h.sortOrderName, t.codePage()).known())
    Add(engine::Found(engine::FindingKind::kSortUnknown, {n}, h.sortOrderName));
  // What the blob file as a whole says of itself; its records' references were checked by the walk.
  std::vector<Finding> blobFile;
  bool hasBlobs = false;
  for (const auto& f : t.fields()) hasBlobs = hasBlobs || engine::IsBlobType(f.type);
  const engine::BlobFile* mb = hasBlobs ? t.blobFile() : nullptr;
  if (hasBlobs && !t.family().mb.empty() && !mb)
    blobFile.push_back(engine::Found(engine::FindingKind::kBlobFileDamaged, {t.family().mb},
                                     t.blobFileStatus().message()));
  if (mb) {
    engine::CollectingReporter rep;
    engine::CheckBlobFile(*mb, rep);
    blobFile.insert(blobFile.end(), rep.findings.begin(), rep.findings.end());
  }
  records.Finish(out_.findings, blobFile);
  out_.suspectRecords = std::max(records.zeroed(), otherValues_);
}

void Checker::CheckCompanions(const engine::Table& t, const RecordCheck& records) {
  const auto& fam = t.family();
  if (fam.val.empty() || !t.header().hasExtension) return;
  engine::Bytes val;
  uint64_t size = 0;
  if (!engine::ReadFileHead(fam.folder + fam.val, 16, val, size).ok() || val.size() < 7) {
    Add(engine::Found(engine::FindingKind::kValUnreadable, {fam.val}));
    return;
  }
  // 64 checks and 255 fields take a few kilobytes: a file of megabytes is no validity file.
  if (size > kMaxValidityFile) Add(engine::Found(engine::FindingKind::kValSize, {fam.val}, size));
  const uint32_t stamp = engine::GetLE32(&val[3]);
  if (stamp != t.header().tableStamp)
    Add(engine::Found(engine::FindingKind::kValStamp, {fam.val, -1, 3})
            .Expected(std::to_string(t.header().tableStamp), std::to_string(stamp)));
  records.RuleFindings(out_.findings, out_.ruleBreaks);
}

}  // namespace

BlockJudge RecordJudge(const Table& t) {
  if (t.header().isEncrypted()) return nullptr;  // its bytes are no records
  return [rules = RecordRules(t)](const BlockRecordRange& records) {
    Verdict v;
    JudgeRecords(rules, records, nullptr, v);
    return v.bits;
  };
}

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
                            std::unique_ptr<engine::Table> t, RecordCheck& records,
                            Progress& progress) {
  out = Verification{};
  Checker c(tablePath, out, progress);
  engine::Status s = c.Run(std::move(opened), std::move(t), records);
  if (!s.ok()) return s;
  uint32_t status = kClean;
  for (const auto& f : out.findings)
    status = std::max<uint32_t>(status, static_cast<uint32_t>(f.severity));
  out.status = status;
  if (out.encrypted) return engine::Status::PasswordProtected();
  return engine::Status::OK();
}
}  // namespace

engine::Status VerifyFamily(const std::string& tablePath, Verification& out,
                            const engine::OpenOptions& open, Progress& progress) {
  RecordCheck records(progress, engine::FindFamily(tablePath).table);
  std::unique_ptr<engine::Table> t;
  engine::Status opened = engine::Table::Open(tablePath, records.Feeding(open), t);
  return VerifyOpened(tablePath, out, std::move(opened), std::move(t), records, progress);
}

engine::Status VerifyUnderLock(const std::string& tablePath, Verification& out,
                               const engine::OpenOptions& open, Progress& progress) {
  // Read under the shared lock: no writer is half way through while we look.
  RecordCheck records(progress, engine::FindFamily(tablePath).table);
  engine::LockedTable locked;
  engine::Status opened = engine::OpenLocked(tablePath, engine::FamilyLock::Mode::kShared,
                                             records.Feeding(open), locked);
  if (!opened.ok() && !locked.lock.held() && !opened.IsNotFound())
    return opened;  // the lock's failure
  return VerifyOpened(tablePath, out, std::move(opened), std::move(locked.table), records,
                      progress);
}

}  // namespace engine

// Opening a table read-only: its family, its structure and its records in default order
// (key order for keyed tables, which is chain order; chain order for unkeyed ones).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/findings.h"
#include "engine/base/status.h"
#include "engine/format/blob.h"
#include "engine/format/blocks.h"
#include "engine/format/field.h"
#include "engine/format/index.h"
#include "engine/format/secondary.h"
#include "engine/storage/lock.h"
#include "engine/table/reconstruction.h"

namespace engine {

// The files of one table found beside it (same stem, without regard to case).
struct Family {
  std::string folder;                // with its trailing separator
  std::string table;                 // file name of the .DB
  std::string px, mb, val, tv, fam;  // "" when absent
  struct Secondary {
    std::string x, y;  // y may be "" (missing tree)
  };
  std::vector<Secondary> secondaries;  // in name order
  std::vector<std::string> others;     // Y files without X, unknown extensions of the same stem
  // Every member file, the table first.
  std::vector<std::string> AllFiles() const;
  // The members a rewrite of the table replaces: all but the companions (.VAL, .TV, .FAM),
  // files that are not ours, and a leftover .PX beside an unkeyed table.
  std::vector<std::string> RewrittenFiles(bool keyed) const;
};
Family FindFamily(const std::string& tablePath);

class Table;
class ReadAhead;

// What a worker reading the table ahead of the open's walk makes of a block's live records, judged
// as if the block were on the chain: a verdict byte, 0 where the block asks nothing more of the
// walk than its records counted and its keys held against its neighbours'.
using BlockJudge = std::function<uint8_t(const BlockRecordRange& records)>;

struct OpenOptions {
  int codePage = 0;  // 0: the header's; otherwise decode text with this one
  // A table whose header cannot describe it is opened with a structure the salvage reconstructs
  // (engine::Salvage, salvage/structure.h: borrowed from its donors where one fits), and names
  // that do not hold together are repaired; without it, such a table fails.
  std::shared_ptr<const StructureSalvage> salvage;
  // The .DB mapped rather than read (engine/fileio.h), for a reader that holds the family's lock
  // while it reads; a table object kept between locks (TTable) reads its copy.
  bool mapped = false;
  // Called with each block of the chain as the open's walk comes to it, while its bytes are at
  // hand (TableFile::peek gives them without reading the file again): a reader that looks at every
  // record does so here, not in a walk of its own that reads the table a second time. The table
  // is whole but for what the walk is still counting (its chain and record count).
  std::function<void(const Table&, uint16_t block)> eachChainBlock;
  // With eachChainBlock, on a machine of more than one processor: the .DB read ahead of the walk
  // by workers on the others (engine/read_ahead.h), each block examined there and judged by the
  // judge this makes of the table (empty: none); eachChainBlock finds what they made of its block
  // in Table::ahead() while it is called, and the walk reads no block the workers read whole.
  std::function<BlockJudge(const Table&)> judgeAhead;
  // The structures repairs guessed for this table that nobody settled (engine/repair/recovery.h,
  // UnsettledGuesses): a header of one of them reads as the guess it is (reconstruction()),
  // unless the salvage can borrow a structure that fits from a donor or a backup, which then takes
  // its place.
  std::vector<GuessedStructure> guesses;
};

class Table {
 public:
  // Corruption when the .DB is not a table or its structure cannot be read; NotFound when it
  // does not exist. Family members are opened lazily by their users.
  static Status Open(const std::string& path, const OpenOptions& opts, std::unique_ptr<Table>& out);
  // Decodes the field list of a header; Corruption naming the first impossible field.
  static Status DecodeFields(const TableHeader& h, std::vector<FieldDesc>& out);

  const std::string& path() const { return path_; }
  const TableFile& file() const { return file_; }
  const TableHeader& header() const { return file_.header(); }
  const std::vector<FieldDesc>& fields() const { return fields_; }
  const Family& family() const { return family_; }
  bool keyed() const { return header().fileType == static_cast<uint8_t>(FileType::KeyedDb); }
  uint16_t keyFieldCount() const { return keyed() ? header().primaryKeyFields : 0; }
  uint32_t keySize() const;
  int codePage() const { return codePage_; }
  // The chain walk; records() are the live records along it, listed on first use (a reader that
  // walks the chain block by block, BlockRecords, needs no list). recordCount() counts them
  // without listing them.
  const ChainWalk& chain() const { return chain_; }
  const std::vector<RecordPos>& records() const;
  uint64_t recordCount() const;
  // Calls `visit(record, number)` for the live records along the chain, numbered from 0, a block
  // at a time read by peek (PeekRecords) and none kept, so that a walk over every record holds
  // about a block of the table; stops where `visit` returns false.
  void EachRecord(const std::function<bool(const RecordPos&, uint64_t)>& visit) const;
  // The leaf entries of a primary index that the chain calls for (ExpectedLeafList), taken
  // during the open's walk; empty for an unkeyed table.
  const EntryList& chainLeaves() const { return chainLeaves_; }
  // ExamineBlock of each chain block, in chain order, made during the open's walk.
  const std::vector<ScannedBlock>& chainBlocks() const { return chainBlocks_; }
  // Every block of the file classified (ScanAllBlocks), the chain's from the open's walk, the
  // others as the read ahead examined them where it did.
  DeepScan Scan(Reporter& rep) const;
  // What the read ahead of the open's walk made of the blocks (OpenOptions::judgeAhead); null
  // where there was none. Its workers are stopped once the open returns.
  const ReadAhead* ahead() const { return ahead_.get(); }
  // Findings of opening (the chain walk).
  const std::vector<Finding>& openFindings() const { return openFindings_; }
  // How the structure was reconstructed; nothing when the table's own header describes it.
  const std::optional<Reconstruction>& reconstruction() const { return reconstruction_; }

  Value value(const RecordPos& r, size_t field) const {
    return DecodeField(fields_[field], r.bytes + fields_[field].offset);
  }
  std::string Utf8(const std::string& raw, size_t* undecodable = nullptr) const;
  std::string FieldNameUtf8(size_t field) const { return Utf8(fields_[field].name); }

  // The blob file, opened on first use; null when the table has none or it cannot be read.
  const BlobFile* blobFile() const;
  Status blobFileStatus() const;
  // A blob value's bytes: from the leader when inline, else from the .MB.
  Status ReadBlob(const FieldDesc& f, const Value& v, Bytes& out) const;

 private:
  // The header's file type, fields and key hold together.
  Status CheckStructure();

  std::string path_;
  TableFile file_;
  std::vector<FieldDesc> fields_;
  Family family_;
  int codePage_ = 0;
  ChainWalk chain_;
  mutable std::optional<std::vector<RecordPos>> records_;
  uint64_t recordCount_ = 0;  // counted during the open's walk
  EntryList chainLeaves_;
  std::vector<ScannedBlock> chainBlocks_;
  std::vector<Finding> openFindings_;
  std::optional<Reconstruction> reconstruction_;
  std::shared_ptr<ReadAhead> ahead_;  // after file_, which it reads
  mutable bool blobTried_ = false;
  mutable std::unique_ptr<BlobFile> blob_;
  mutable Status blobStatus_;
};

// A table opened under its family's lock, which it holds until it is dropped (or the lock is
// released): how the layers above open a table to read it.
struct LockedTable {
  FamilyLock lock;
  std::unique_ptr<Table> table;
};
// Takes the family's lock in `mode`, then opens the table under it. A lock that cannot be taken
// fails the call with the lock's own status (Locked: another process held it for the whole
// wait), except for a table that is not there, which the open names. Whether the lock was taken,
// and so which of the two steps failed, is out.lock.held().
Status OpenLocked(const std::string& path, FamilyLock::Mode mode, const OpenOptions& options,
                  LockedTable& out);

// The fixed part of the header of a file whose header cannot describe its table, as its bytes
// say it (the counts, the field count and the file type, nothing checked): what can still be told
// of it. NotFound, or IOError, when the file cannot be read; Corruption when it is shorter.
Status ReadFixedHeader(const std::string& path, TableHeader& out);
// What describe shows of a family's other files: the header of an index file (a .PX, X or Y
// file), read and decoded as a table's is, and how many blocks a blob file walks.
Status ReadIndexFileHeader(const std::string& path, TableHeader& out);
Status CountBlobBlocks(const std::string& path, size_t& blocks);
// The definitions of the table's secondary indexes whose X files can be read and fit it, each
// with its X and Y file's name: what the library's descriptor and the database exports make their
// indexes of.
std::vector<SecondaryDef> SecondaryIndexesOf(const Table& t);
// For each record of the chain in its order, whether it is the first of its key (every record of
// an unkeyed table): the records a primary key can hold. `repeated` is told each record that is
// not, with the earlier record whose key it repeats.
std::vector<bool> FirstOfEachKey(
    const Table& t, const std::function<void(uint64_t record, uint64_t earlier)>& repeated);

}  // namespace engine

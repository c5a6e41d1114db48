// Data blocks of .DB and .X files (and the blocks of .PX/.Y files, which share the header).
//
// Block n (n >= 1) starts at headerSize + (n - 1) * blockSize and begins with 6 bytes:
//   0 u16 next block on the chain (0 = last)
//   2 u16 previous block (0 = first)
//   4 i16 addDataSize: offset of the last record from byte 6; 0 = one record, -recordSize = empty
// Records follow from byte 6, packed. Bytes after the last record are slack: old images that
// deletes and moves left behind, never counted as records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/coding.h"
#include "engine/base/findings.h"
#include "engine/base/status.h"
#include "engine/base/worker.h"
#include "engine/format/header.h"
#include "engine/storage/fileio.h"

namespace engine {

struct BlockHeader {
  uint16_t next = 0;
  uint16_t prev = 0;
  int16_t addDataSize = 0;
  static BlockHeader Decode(const uint8_t* p) {
    return {GetLE16(p), GetLE16(p + 2), static_cast<int16_t>(GetLE16(p + 4))};
  }
  void Encode(uint8_t* p) const {
    PutLE16(p, next);
    PutLE16(p + 2, prev);
    PutLE16(p + 4, static_cast<uint16_t>(addDataSize));
  }
};

// Records a block holds according to addDataSize, or nothing when the value is impossible
// (not a multiple of the record size, below -recordSize, or past the block's capacity).
std::optional<uint32_t> RecordsInBlock(int16_t addDataSize, uint32_t recordSize, uint32_t capacity);
inline uint32_t BlockCapacity(uint32_t blockSize, uint32_t recordSize) {
  return recordSize ? (blockSize - kBlockHeaderSize) / recordSize : 0;
}

// One family file with its decoded header: read into memory, or mapped (engine/fileio.h) for a
// reader that holds the family's lock while it reads; mapped in pieces where it does not fit one
// stretch of the address space (a 32-bit process), which every reader by block, record and
// offset reads as it reads a file mapped whole.
class TableFile {
 public:
  // Reads (or maps) the file and decodes its header; Corruption when it is no table file.
  static Status Open(const std::string& path, TableFile& out, bool mapped = false);
  // The file open for peek() only: its header decoded, its blocks read by positioned reads as
  // peek reads them, nothing mapped or held; block() hands out nothing. For a walk over a file
  // beside one that takes the address space (the check of a table just written in a 32-bit
  // process).
  static Status OpenForPeeks(const std::string& path, TableFile& out);
  // The same from bytes already read (tests, the writer's self-check).
  static Status FromBytes(Bytes bytes, std::string name, TableFile& out);
  // The same over bytes held elsewhere, which must outlive `out` (a family built in memory,
  // read back before it is written).
  static Status Over(ByteView bytes, std::string name, TableFile& out);

  const TableHeader& header() const { return header_; }
  // A header reconstructed for these bytes (engine/structure.h) in place of the one they hold.
  void UseHeader(TableHeader h) {
    header_ = std::move(h);
    CountBlocks();
  }
  // The whole file, unless it is mapped in pieces or open for peeks (wholeBytes() false): then its
  // first piece, or its first bytes, which hold the header. Readers of the rest go by block, peek,
  // size() and OffsetOf().
  ByteView bytes() const { return bytes_.view(); }
  bool wholeBytes() const { return bytes_.whole(); }
  uint64_t size() const { return bytes_.size(); }
  // `n` bytes at `offset` of the file (n <= FileBytes::kPieceOverlap), not counted as read;
  // nullptr outside the file.
  const uint8_t* At(uint64_t offset, size_t n) const { return bytes_.At(offset, n); }
  // Where in the file the byte at `p` (handed out by this file) lies; -1 for any other byte.
  int64_t OffsetOf(const uint8_t* p) const { return bytes_.OffsetOf(p); }
  // The file as it was when it was read (zero for bytes that came from elsewhere).
  const FileIdentity& identity() const { return identity_; }
  const std::string& name() const { return name_; }
  uint32_t blockSize() const { return header_.blockSize(); }
  // Blocks physically present after the header (whole blocks only).
  uint32_t physicalBlocks() const { return physicalBlocks_; }
  // A block's bytes; empty when the block is outside the file. The pages a mapping holds resident
  // are given back once the distinct blocks handed out since the last time pass the resident
  // budget: walks over the blocks keep about that much of the file in memory whatever its size
  // (what was handed out earlier stays valid; it is read from the file again when touched).
  ByteView block(uint32_t n) const;
  static constexpr uint64_t kDefaultResidentBudget = 24u << 20;
  // Counts the block that holds `at` (bytes handed out earlier, such as a record) as handed out
  // again: a walk over records held by pointer stays within the budget as a walk by block does.
  void Touch(const uint8_t* at) const;
  // Block n's bytes for a walk that looks at each block and keeps nothing of it: read with
  // positioned reads a run of neighbouring blocks at a time (kPeekRunBytes) into buffers of the
  // file's own, so no page of a mapping is made resident. The bytes stay valid until blocks of
  // kPeekRuns other runs have been peeked since (the block of the record before stays readable
  // beside this one). Where the blocks asked for lie too far apart for a run to serve several, the
  // mapping's own bytes are handed out instead. A file in memory hands out its bytes. Reads from
  // the page cache as fast as `cat` does where a mapping would fault in every 4 KiB piece the
  // cache holds the file in.
  ByteView peek(uint32_t n) const;
  // The bytes at `at` (a pointer into the mapping handed out earlier, such as a record's) read as
  // peek reads its block: valid as peek's are, so that a record is read twice running at most by
  // positioned reads instead of by faulting the mapping's pages in again. Bytes outside the
  // mapping (a file in memory, a buffer of somebody else's) come back as they are.
  const uint8_t* Reread(const uint8_t* at) const {
    PeekRuns& p = peeks_;
    // The block of the record before, most often, its bytes where they were handed out then.
    if (at >= p.rereadFrom && at < p.rereadTo &&
        (!p.rereadRun || p.rereadRun->first == p.rereadRunFirst)) {
      if (p.rereadRun) {
        ++p.served;
        p.rereadRun->used = ++p.clock;
      }
      return p.rereadBytes + (at - p.rereadFrom);
    }
    return RereadBlock(at);
  }
  // Reread of `n` pieces of `size` bytes from `at`, neighbours in the mapping (records of one
  // block): their bytes, one after the other, with `n` lowered to those of at's block.
  const uint8_t* RereadRun(const uint8_t* at, size_t size, size_t& n) const {
    const uint8_t* bytes = Reread(at);
    if (bytes == at) return bytes;  // in place: no block was read
    const PeekRuns& p = peeks_;
    n = at >= p.rereadFrom && at < p.rereadTo
            ? std::max<size_t>(1, std::min<size_t>(n, static_cast<size_t>(p.rereadTo - at) / size))
            : 1;
    return bytes;
  }
  // Blocks first..first+count-1 read into `out` (count * blockSize() bytes) by positioned reads,
  // nothing of this object's touched: a worker beside the walks may call it. What lies past the
  // file's end reads as zeros, and the call says false.
  bool ReadBlocks(uint32_t first, uint32_t count, uint8_t* out) const {
    return bytes_.ReadAt(blockOffset(first), size_t{count} * header_.blockSize(), out);
  }
  static constexpr size_t kPeekRunBytes = 256u << 10;
  static constexpr size_t kPeekRuns = 4;
  // Gives back every resident page of a mapping now (a reader done with the file for a while).
  void ReleaseResident() const;
  // The budget of every mapped file from now on (tests make it small).
  static void SetResidentBudget(uint64_t bytes);
  bool mapped() const { return bytes_.mapped(); }
  // The file shrank while it was mapped (its lost end reads as zeros).
  bool truncated() const { return bytes_.truncated() || peeks_.shortRead; }
  uint64_t blockOffset(uint32_t n) const {
    return header_.headerSize + uint64_t{n - 1} * header_.blockSize();
  }

 private:
  // The file's bytes and name in place of what this held; decodes the header.
  Status Take(FileBytes bytes, std::string name, FileIdentity identity);
  // The block of the mapping that holds `at`; 0 when `at` lies in no block of a mapping.
  uint32_t MappedBlockOf(const uint8_t* at) const;
  // Reread of a record in a block other than the one read again last.
  const uint8_t* RereadBlock(const uint8_t* at) const;
  // Block n counted as resident, the pages given back first when that would pass the budget.
  void Account(uint32_t n) const;
  void CountBlocks();

  // The run buffers of peek(); a copy of the file starts with none.
  struct PeekRuns {
    struct Run {
      uint32_t first = 0;  // the run's first block; 0 for a buffer not filled
      uint32_t count = 0;  // and how many blocks it holds
      uint64_t used = 0;   // when it was last asked for
      Bytes bytes;
    };
    std::vector<Run> runs;  // at most kPeekRuns, their room reserved once (`last` stays valid)
    Run* last = nullptr;    // the run that served the last peek
    // The block Reread found last, by where it lies in the mapping, and where its bytes were
    // handed out: in the run `rereadRun` while that still starts at `rereadRunFirst` (not read
    // over with other blocks since), or in the mapping (no run).
    const uint8_t* rereadFrom = nullptr;
    const uint8_t* rereadTo = nullptr;
    const uint8_t* rereadBytes = nullptr;
    Run* rereadRun = nullptr;
    uint32_t rereadRunFirst = 0;
    uint64_t clock = 0;
    uint32_t loads = 0, served = 0;  // since the last look at how well runs serve
    uint32_t directUntil = 0;        // peeks left that take the mapping's bytes
    bool shortRead = false;          // the file gave fewer bytes than it holds
    PeekRuns() = default;
    PeekRuns(const PeekRuns&) {}
    PeekRuns& operator=(const PeekRuns&) {
      Reset();
      return *this;
    }
    // The buffers dropped (the blocks may be cut elsewhere now).
    void Forget() {
      runs.clear();
      last = nullptr;
      rereadFrom = rereadTo = rereadBytes = nullptr;
      rereadRun = nullptr;
      rereadRunFirst = 0;
    }
    void Reset() {
      Forget();
      clock = 0;
      loads = served = directUntil = 0;
      shortRead = false;
    }
  };

  FileBytes bytes_;
  mutable PeekRuns peeks_;
  uint32_t physicalBlocks_ = 0;
  // The block Touch counted last (a walk over records touches each block many times running).
  mutable const uint8_t* touchedFrom_ = nullptr;
  mutable const uint8_t* touchedTo_ = nullptr;
  mutable std::vector<bool> resident_;  // blocks handed out since the last release, by number
  mutable uint64_t residentBytes_ = 0;
  TableHeader header_;
  std::string name_;
  FileIdentity identity_;
};

// The place of a finding about a block of a family file: the block and its offset (block <= 0:
// about the file as a whole).
Place BlockPlace(const TableFile& f, int64_t block);

struct ScannedBlock;

struct ChainWalk {
  std::vector<uint16_t> blocks;  // in chain order
  bool complete = false;         // ended at a block whose next is 0, with nothing wrong
  bool stopped = false;          // ended by its caller's stop, before the chain did
};

// Follows the chain from firstBlock: prev links checked, a visited set against loops, bounds
// from the file's real size. A loop, a link past the end or to block 0 ends the walk and is
// reported.
// `visit` is called with each block as it is added to the chain, while its bytes are at hand
// (a reader that wants something of every chain block takes it here, not in a walk of its own).
// `header`, when given, tells each block's header where it was read already (a read ahead of the
// walk); else it is peeked.
ChainWalk WalkChain(const TableFile& f, Reporter& rep,
                    const std::function<void(uint16_t block)>& visit = nullptr,
                    const std::function<BlockHeader(uint16_t block)>& header = nullptr);
// The same walk for a caller that may stop it (a walk on a thread of its own): `stop` is looked at
// before each block, and once it is set the walk ends there (stopped).
ChainWalk WalkChain(const TableFile& f, Reporter& rep, const WalkStop* stop,
                    const std::function<void(uint16_t block)>& visit);
// Follows the free list from 0x4D, with the same protection. `examined`, when given, holds blocks
// examined already (index = block number - 1; number 0 where one was not), whose link is taken
// from there.
std::vector<uint16_t> WalkFreeList(const TableFile& f, Reporter& rep,
                                   const std::vector<ScannedBlock>* examined = nullptr);

struct RecordPos {
  uint16_t block = 0;
  uint16_t slot = 0;
  const uint8_t* bytes = nullptr;
};

enum class BlockClass : uint8_t { Chain, Free, Orphan, Empty, Unreadable };
const char* BlockClassName(BlockClass c);

struct ScannedBlock {
  uint16_t number = 0;
  BlockClass cls = BlockClass::Unreadable;
  BlockHeader hdr;
  uint32_t records = 0;       // live records by addDataSize (0 when unreadable), BlockRecordCount
  uint32_t slackRecords = 0;  // whole non-zero record images after the last live one
  bool headerWiped = false;   // BlockHeaderWiped
  bool countValid = false;    // addDataSize is a record count
  bool zeroed = false;  // all zero bytes, and not the one block of a table of one blank record
};

// What block n's bytes say of it (all but its class, which needs its place on the chain or the
// free list).
ScannedBlock ExamineBlock(const TableFile& f, uint32_t n);
// The same of block n's bytes read elsewhere (`b`, a whole block; a worker's copy), nothing of `f`
// but its header looked at.
ScannedBlock ExamineBlockBytes(const TableFile& f, uint32_t n, ByteView b);

// Every block of the file in file order, classified, with what each holds.
struct DeepScan {
  ChainWalk chain;
  std::vector<uint16_t> freeList;
  std::vector<ScannedBlock> blocks;  // index = block number - 1
};
// With `chain`, the walk of the chain already made (Table::chain()) is taken, not made again,
// and what the walk reports is not reported a second time. With `examined` too (ExamineBlock of
// each chain block, in chain order: Table::chainBlocks()), the chain's blocks are not read again,
// nor, with `ahead` (every block by number, as WalkFreeList takes them), those examined there.
DeepScan ScanAllBlocks(const TableFile& f, Reporter& rep, const ChainWalk* chain = nullptr,
                       const std::vector<ScannedBlock>* examined = nullptr,
                       const std::vector<ScannedBlock>* ahead = nullptr);

// A block of zero bytes is damage, with one exception that the bytes cannot tell apart: the one
// block of a table of one record whose fields are all blank (first and last block, 0 links, an
// addDataSize of 0 for one record). It counts as that record when the header says so: the table's
// only block is this one and it counts one record (docs/format-notes.md).
bool ZeroedBlockHoldsBlankRecord(const TableFile& f, uint32_t block);

// A block whose 6-byte header is zero while it holds records, unless it is the one block of the
// table and holds one record image only (a table of one record, whatever its header counts: a
// wrong count is a wrong count): the header was wiped (a crash, a bad copy), and addDataSize says
// nothing about how many of its slots are live. Its records are taken slot by slot.
bool BlockHeaderWiped(const TableFile& f, uint32_t block);

// The live records of one block in slot order, as positions over the block's bytes (no list is
// made: a walk over every block of a big table asks for them).
class BlockRecordRange {
 public:
  using iterator = ByIndexIterator<BlockRecordRange, RecordPos>;
  BlockRecordRange(uint16_t block, const uint8_t* first, uint32_t count, uint32_t recordSize)
      : block_(block), first_(first), count_(count), recordSize_(recordSize) {}
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  RecordPos operator[](size_t i) const {
    return {block_, static_cast<uint16_t>(i), first_ + i * recordSize_};
  }
  RecordPos front() const { return (*this)[0]; }
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, count_}; }

 private:
  uint16_t block_;
  const uint8_t* first_;
  uint32_t count_;
  uint32_t recordSize_;
};

// Records of one block in slot order (live ones only); empty when addDataSize is impossible.
BlockRecordRange BlockRecords(const TableFile& f, uint16_t block);
// The same over the block's peeked bytes (TableFile::peek): for a walk that keeps no record.
BlockRecordRange PeekRecords(const TableFile& f, uint16_t block);
// The live records of an examined block, as its examination counted them, each named by its place
// in the file's bytes without the block being read again: for a walk that keeps records by
// pointer and reads them later (TableFile::Reread).
BlockRecordRange PlacedRecords(const TableFile& f, const ScannedBlock& sb);
// How many BlockRecords gives.
uint32_t BlockRecordCount(const TableFile& f, uint16_t block);
// The non-zero record images after the last live record of a block (looked for in its peeked
// bytes, named by their place in the file's bytes).
std::vector<RecordPos> BlockSlack(const TableFile& f, uint16_t block);
// Every non-zero record image of a block, live or not, in slot order (what can be salvaged of a
// block whose header cannot be trusted).
std::vector<const uint8_t*> BlockImages(const TableFile& f, uint16_t block);

}  // namespace engine

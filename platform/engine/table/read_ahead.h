// The .DB of a table read ahead of the open's walk along its chain, on the processors beside it.
//
// Workers read the file once, in pieces of neighbouring blocks in file order (512 KiB), each piece
// into the next slot of a small ring. A worker examines every block of its piece as the walk would
// (ExamineBlockBytes), judges its records as if the block were on the chain (the BlockJudge its
// caller gave, a copy for each worker: one verdict byte a block), and copies out each block's first
// and last key beside the piece. The walk then takes a chain block from the ring without touching
// its bytes: its header and examination from the workers' compact arrays, its keys from the slot;
// only a block the judge found something in is read again, from the slot.
//
// A slot goes from the walk to a worker and back by itself, under a lock and a condition of its
// own, and to the walk only once its piece is in it. The walk lets a piece go when it asks for a
// block of a later one. A block whose piece was let go or lies further ahead than the ring reaches
// (a chain out of file order), or whose piece could not be read whole (a file cut short), is not
// taken from the ring: the walk reads it itself, as it does without a read ahead.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/table.h"

namespace engine {

// How the reading ahead is cut: the default, or what a test sets to drive it through every
// hand-over on a small table and on a machine of one processor.
struct ReadAheadShape {
  size_t pieceBytes = size_t{512} << 10;  // a piece: this many bytes of blocks, at least one block
  int workers = -1;    // -1: one a processor this process may run on (at most kMostWorkers),
                       // and none on one processor or for a file of a few pieces; 0: none
  unsigned slots = 0;  // 0: twice the workers
};
inline constexpr unsigned kMostWorkers = 8;
void SetReadAheadShape(const ReadAheadShape& shape);

class ReadAhead {
 public:
  // What the workers made of one block, while its piece is held for the walk.
  struct Block {
    const ScannedBlock* examined = nullptr;
    uint8_t verdict = 0;
    const uint8_t* bytes = nullptr;     // the whole block, in its piece's slot
    const uint8_t* firstKey = nullptr;  // the key bytes of its first live record (none: null)
    const uint8_t* lastKey = nullptr;   // and of its last
  };
  // Nothing where no worker is to be had (one processor, a small file, no thread to start) or
  // `judge` is empty. `keyBytes`: how much of each block's first and last record to keep (0: none).
  static std::unique_ptr<ReadAhead> Start(const TableFile& f, uint32_t keyBytes, BlockJudge judge);
  // Whether Start may give workers at all (more than one processor, or a cut that asks for them):
  // where not, a caller need not prepare for what they would make.
  static bool Possible();
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Block n from the ring, waited for while a worker reads its piece; null where the walk is to
  // read it itself. Lets go of the pieces before n's.
  const Block* Take(uint32_t n);
  // What Take gave last, while it is block n; else null.
  const Block* Current(uint32_t n) const { return n != 0 && n == current_ ? &block_ : nullptr; }
  // The workers stopped (what they are reading finished) and the ring let go; what they examined
  // and judged stays.
  void Stop();

  // After Stop: every block a worker examined, by number (index = number - 1; number 0 where none
  // did), and its verdict (kNotJudged where none judged it).
  const std::vector<ScannedBlock>& examined() const { return examined_; }
  static constexpr uint8_t kNotJudged = 0xFF;
  uint8_t verdict(uint32_t n) const {
    return n != 0 && n <= examined_.size() && examined_[n - 1].number == n ? verdicts_[n - 1]
                                                                           : kNotJudged;
  }

 private:
  struct Slot {
    std::mutex m;
    std::condition_variable changed;
    uint32_t piece = 0;   // the piece it holds, or is to hold next
    bool ready = false;   // the piece is in it
    bool failed = false;  // and could not be read whole
    Bytes bytes;          // the piece's blocks
    Bytes keys;           // each block's first and last key, one after the other
  };

  ReadAhead(const TableFile& f, uint32_t keyBytes, uint32_t perPiece, uint32_t slots);
  void Work(BlockJudge judge);
  // Reads piece p into `s`, examines and judges its blocks.
  void Fill(Slot& s, uint32_t p, const BlockJudge& judge);
  Slot& SlotOf(uint32_t piece) { return *slots_[piece % slots_.size()]; }
  // The walk is done with piece p: its slot waits for the piece a ring further on.
  void Release(uint32_t p);

  const TableFile& f_;
  const uint32_t keyBytes_;
  const uint32_t perPiece_;  // blocks in a piece
  const uint32_t pieces_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<ScannedBlock> examined_;
  std::vector<uint8_t> verdicts_;
  std::vector<std::thread> workers_;
  alignas(64) std::atomic<uint32_t> next_{0};  // the next piece a worker takes
  std::atomic<bool> stop_{false};
  // The walk's own, on a line of their own.
  alignas(64) uint32_t released_ = 0;  // every piece before it is let go
  uint32_t furthest_ = 0;              // the piece after the furthest the walk took
  uint64_t missed_ = 0;  // blocks the walk asked for in a row that the ring did not reach
  uint32_t current_ = 0;
  Block block_;
  bool stopped_ = false;
};

// WalkChain of `f` with the blocks `ahead` holds (null: none) taken from it: `visit` is called
// with each chain block and what the workers made of it (null where the walk read the block
// itself), and the workers are stopped once the walk ends.
ChainWalk WalkChainAhead(const TableFile& f, ReadAhead* ahead, Reporter& rep,
                         const std::function<void(uint16_t, const ReadAhead::Block*)>& visit);
// A judge that finds nothing in any block: for a walk that wants the workers' reading and
// examination only.
inline BlockJudge AcceptingJudge() {
  return [](const BlockRecordRange&) { return uint8_t{0}; };
}

}  // namespace engine

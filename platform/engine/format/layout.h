// How the builders lay out a file of the family: the header defaults they start from, the name
// area, the extension's case, the blocks of a data-layout file linked 1..n and filled to capacity.
// Shared by the .DB, X, .PX and Y builders (writer, secondary, index).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/base/coding.h"
#include "engine/base/status.h"
#include "engine/format/blocks.h"
#include "engine/format/header.h"

namespace engine {

// The extension `upper` (such as "PX") in the case of the table file's own extension.
std::string Ext(const std::string& tableFile, const std::string& upper);
// The table file's name without its extension.
std::string Stem(const std::string& tableFile);
uint32_t RoundUp(uint32_t v, uint32_t unit);
// The table name area of a header: the name, zero-padded.
Bytes NameArea(const std::string& name, uint8_t version);
// A header with the common defaults of a data-layout or index-layout file.
TableHeader BaseHeader(uint8_t fileType, uint8_t version, uint8_t blockKiB,
                       const std::optional<TableHeader>& tmpl);
// The chain fields of a header for `blocks` blocks linked 1..n.
void SetChain(TableHeader& h, size_t blocks, uint32_t records);
// The 0x51 word and the header size for a data-layout header.
void FinishDataHeader(TableHeader& h, uint16_t wantHeaderSize);
// The block size of an index file: `want` when two entries fit it, else the smallest that holds
// three.
uint8_t IndexBlockKiB(uint32_t entrySize, uint8_t want);

// A record's bytes, whether given whole or as an image where it lies.
inline const uint8_t* RecordBytes(const uint8_t* image) { return image; }

// What EachBlock does to a record once it is copied into its block: nothing.
struct KeepCopy {
  Status operator()(uint8_t*, const uint8_t*) const { return Status::OK(); }
};
// How EachBlock reads records that stand one after the other where they lie: one at a time, by
// `view`. Another reader of runs is called as `readRun(first, count)` and gives the bytes of
// `count` records from `first` (each recordSize bytes after the one before), lowering `count` to
// those it read at once.
struct OneAtATime {};

// Finishes block b (0-based) of `blocks` linked 1..blocks whose first `count` records stand in
// place: its header (next, previous, the size of its records less one) and zeros after them.
inline void SealBlock(uint8_t* block, uint32_t blockSize, size_t b, size_t blocks, uint32_t count,
                      uint32_t recordSize) {
  BlockHeader bh{static_cast<uint16_t>(b + 1 < blocks ? b + 2 : 0), static_cast<uint16_t>(b),
                 static_cast<int16_t>((count - 1) * recordSize)};
  bh.Encode(block);
  std::fill(block + kBlockHeaderSize + size_t{count} * recordSize, block + blockSize, uint8_t{0});
}

// Lays records into blocks linked 1..n, filled to capacity, and hands each block to `take` (its
// bytes and record count) as soon as it is laid. Each record is copied from where `view` says its
// bytes are read (given the record's own bytes); `fix` gets each copy and its source (the record
// as given) once it stands in the block (the blobs placed, for one).
template <class Record, class View, class Take, class Fix = KeepCopy, class ReadRun = OneAtATime>
Status EachBlock(const std::vector<Record>& recs, uint32_t recordSize, uint32_t blockSize,
                 View view, Take take, Fix fix = {}, ReadRun readRun = {}) {
  const uint32_t cap = BlockCapacity(blockSize, recordSize);
  const size_t n = recs.size();
  const size_t blocks = (n + cap - 1) / cap;
  Bytes block(blockSize, 0);
  for (size_t b = 0; b < blocks; ++b) {
    const size_t first = b * cap, count = std::min<size_t>(cap, n - first);
    uint8_t* at = block.data() + kBlockHeaderSize;
    for (size_t i = 0; i < count;) {
      const uint8_t* r = RecordBytes(recs[first + i]);
      size_t run = 1;
      if constexpr (std::is_same_v<ReadRun, OneAtATime>) {
        std::memcpy(at, view(r), recordSize);
      } else {
        // The records that follow this one where it lies, as along a sound chain: copied at once.
        while (i + run < count && RecordBytes(recs[first + i + run]) == r + run * recordSize) ++run;
        const uint8_t* bytes = readRun(r, run);
        std::memcpy(at, bytes, run * recordSize);
      }
      for (size_t j = 0; j < run; ++j, at += recordSize)
        if (Status s = fix(at, r + j * recordSize); !s.ok()) return s;
      i += run;
    }
    SealBlock(block.data(), blockSize, b, blocks, static_cast<uint32_t>(count), recordSize);
    if (Status s = take(ByteView(block.data(), block.size()), static_cast<uint16_t>(count));
        !s.ok())
      return s;
  }
  return Status::OK();
}

// Per block of a data-layout file: its first record and its record count.
using BlockRecordsList = std::vector<std::pair<const uint8_t*, uint16_t>>;
// Per block, its first record and record count, in blocks laid one after the other from `first`.
BlockRecordsList PerBlock(const uint8_t* first, uint32_t blockSize,
                          const std::vector<uint16_t>& counts);
// The same over the blocks of a file read back, counts[i] for block i + 1: block by block, since
// a file mapped in pieces is no one span.
BlockRecordsList PerBlock(const TableFile& f, const std::vector<uint16_t>& counts);

// The blocks of the records in order, in memory.
struct LaidBlocks {
  Bytes blocks;
  BlockRecordsList perBlock;
};
LaidBlocks LayBlocks(const std::vector<const uint8_t*>& recs, uint32_t recordSize,
                     uint32_t blockSize);

}  // namespace engine

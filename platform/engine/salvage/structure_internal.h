// The pieces the reconstruction of a table's structure (structure.h) is made of, shared by its
// files: where the blocks of the file lie and how they chain (blocks_and_chain.cpp), what the
// family's other files say (FamilyHints, structure.cpp) and the header read from its own
// redundancy (redundancy.cpp). The fields from the records' bytes are field_inference.h's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/coding.h"
#include "engine/format/blob.h"
#include "engine/format/blocks.h"
#include "engine/format/header.h"
#include "engine/format/validity.h"
#include "engine/salvage/structure_family.h"

namespace engine::salvage {

// The largest header a table of 255 fields needs.
inline constexpr uint32_t kMaxHeaderSearch = 16 * 1024;
// The most records a measure of the data reads.
inline constexpr size_t kSampleRecords = 2000;
// The block sizes (KiB) a geometry is looked for under.
inline constexpr uint8_t kBlockKiBs[] = {1, 2, 3, 4, 8, 16, 32};

inline std::string Num(uint64_t v) { return std::to_string(v); }

// ---- Where the blocks lie, and their chain ------------------------------------------------------

// Where the blocks of a file lie, whatever its header says.
struct Geometry {
  uint32_t headerSize = 0, blockSize = 0, blocks = 0;
};

Geometry GeometryFor(uint64_t size, uint32_t headerSize, uint32_t blockSize);

struct View {
  ByteView bytes;
  Geometry g;
  const uint8_t* block(uint32_t n) const {
    return n >= 1 && n <= g.blocks ? bytes.data() + g.headerSize + uint64_t{n - 1} * g.blockSize
                                   : nullptr;
  }
  BlockHeader header(uint32_t n) const { return BlockHeader::Decode(block(n)); }
  uint32_t capacity(uint32_t rs) const { return BlockCapacity(g.blockSize, rs); }
};

// The header and block size under which the most blocks link to each other; `preferred` wins a
// tie. Where no blocks link (a table of one block), the geometry under which every block looks
// like a data block (`dataBlocks`), the preferred one, else the one of the fewest blocks.
// headerSize / blockSize of 0 leave that one free.
Geometry FindGeometry(ByteView bytes, std::optional<Geometry> preferred, uint32_t fixedBlockSize,
                      uint32_t fixedHeaderSize, uint32_t& links, bool* dataBlocks = nullptr);

std::vector<uint16_t> ChainFrom(const View& v, uint32_t first);

// The longest chain that starts at a block with no previous block.
std::vector<uint16_t> LongestChain(const View& v);

// The blocks off the chain, when their first words link them into one list: the free list.
uint16_t FreeListHead(const View& v, const std::vector<uint16_t>& chain);

// Live records of the chain blocks whose addDataSize fits the record size, in chain order.
std::vector<const uint8_t*> ChainRecords(const View& v, const std::vector<uint16_t>& chain,
                                         uint32_t rs, size_t limit = SIZE_MAX);

std::vector<const uint8_t*> Sample(const std::vector<const uint8_t*>& all, size_t n);

// Whether a record size fits every chain block's addDataSize.
uint32_t BlocksFitting(const View& v, const std::vector<uint16_t>& chain, uint32_t rs);

// The record size the blocks' addDataSize values say: an empty block says it outright; otherwise
// of the sizes that divide every value and fit every block, the one whose records line up best. A
// multiple of the real size lines up as well and a fraction of it does not, so the smallest of
// those that line up (within a margin) is taken. Where every size gives many records, lining up is
// the records' columns' entropy (within 5 % of the least); where the largest gives few (a table of
// a block or two), that measure favours the largest, and it is how alike the records are
// (RecordLikeness; at least half the most alike's).
uint32_t InferRecordSize(const View& v, const std::vector<uint16_t>& chain, std::string& evidence);

// ---- What the family says -----------------------------------------------------------------------

struct FamilyHints {
  bool hasPx = false, hasMb = false;
  std::optional<TableHeader> px;
  std::vector<IndexFile> xs;  // the data-layout secondary index files, with their first records
  std::optional<ValidityFields> val;
  std::string valName;
  std::unique_ptr<BlobFile> mb;  // the .MB, when it opens
  uint8_t version = 0;
  uint8_t blockKiB = 0;  // the index files' block size
  uint16_t codePage = 0;
  std::string sortOrderName;
  uint8_t sortOrderId = 0;
  uint32_t tableStamp = 0;
};

// How many leading fields of an X file are the indexed ones: all but the record reference that
// follows them (the table's key fields and Blk Num, or Tup No, Blk Num and Tup Offset).
inline size_t IndexedFieldCount(const TableHeader& x, const FamilyHints& fam) {
  const size_t tail = fam.px ? size_t{fam.px->numFields} + 1 : 3;
  return x.numFields > tail ? x.numFields - tail : 0;
}

// ---- 1. The header's redundancy ----------------------------------------------------------------

// The first source of ReconstructStructure (structure.h): the structure the header's own bytes
// still give where they agree with each other (the record size the sum of the field sizes, the
// field count lined up with the field entries, names and ids, the block and header sizes with the
// file's), with what was taken in `ev`; false, with `why`, where they do not.
bool FromRedundancy(ByteView bytes, const FamilyHints& fam, TableHeader& out,
                    std::vector<std::string>& ev, std::string& why);

}  // namespace engine::salvage

// The salvage's one choice of records: what a rebuild takes back from a table as it stands, and
// what else the file holds, in the order the rebuild takes them. The rebuild (rebuilder.cpp) and
// export --salvage (EachSalvagedRecord, engine/repair/repair.h) both walk it.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/format/blocks.h"
#include "engine/table.h"

namespace engine {

// Where a deleted record image was found.
enum class DeletedFrom : uint8_t { kFreeBlock, kSlack, kPastCount };

// Walks the blocks of `t` (as `scan` classed them), the chain's first, telling `v`:
//   Placed(sb, onChain)      the live records of a sound block, as its examination counted them
//   Wiped(block, onChain)    a block whose own header was wiped: which slots were live is lost
//                            with it, and every record image is taken
//   Unreadable(block, onChain)  a block that cannot be read (its images go to the problem table)
//   Slack(block)             its record images past the live ones are deleted remnants
//   Free(block)              a block on the free list: its images are deleted records, all of them
//   TailRecord(rec, remnant) a whole record image of a last block the file ends inside: taken
//                            back, or a remnant past the count of the block's own header
//   TailEnd(block, bytes, back, remnants)  after the last of them
// Returns whether the chain is whole: it ends where a chain ends, every block of the file is on it,
// free or empty, each readable, and the file ends with its last block.
template <class V>
bool WalkSalvage(const Table& t, const DeepScan& scan, V& v) {
  bool whole = t.chain().complete;
  for (uint16_t b : t.chain().blocks) {
    const ScannedBlock& sb = scan.blocks[b - 1];
    if (sb.cls == BlockClass::Unreadable) {
      whole = false;
      v.Unreadable(b, true);
    } else if (sb.headerWiped) {
      whole = false;
      v.Wiped(b, true);
    } else {
      v.Placed(sb, true);
      if (sb.slackRecords) v.Slack(b);
    }
  }
  std::vector<bool> onChain(scan.blocks.size() + 1, false);
  for (uint16_t b : t.chain().blocks) onChain[b] = true;
  for (const ScannedBlock& sb : scan.blocks) {
    if (onChain[sb.number]) continue;
    if (sb.headerWiped) whole = false;
    switch (sb.cls) {
      case BlockClass::Orphan:
        whole = whole && sb.records == 0;
        if (sb.headerWiped) {
          v.Wiped(sb.number, false);
          break;
        }
        v.Placed(sb, false);
        v.Slack(sb.number);
        break;
      case BlockClass::Free: v.Free(sb.number); break;
      case BlockClass::Empty: v.Slack(sb.number); break;
      case BlockClass::Unreadable: {
        const ByteView bytes = t.file().block(sb.number);
        if (IsBlank(bytes.data(), bytes.size()))
          break;  // a zeroed block off the chain holds nothing
        whole = false;
        v.Unreadable(sb.number, false);
        break;
      }
      case BlockClass::Chain: break;
    }
  }
  // A last block cut short: the records that lie whole in what is left of it, as far as its own
  // header counts them, go back like any others (checked like any others); images past that count
  // are deleted remnants. Where its header cannot count them, every whole image is a candidate.
  const TableFile& f = t.file();
  const uint32_t rs = t.header().recordSize;
  const uint64_t tail =
      f.size() - t.header().headerSize - uint64_t{f.physicalBlocks()} * f.blockSize();
  // Only a block cut short is a tail: bytes past the last block the format can number (a file
  // padded or made sparse to gigabytes) hold nothing of the table, and are not read.
  if (f.size() > t.header().headerSize && tail > kBlockHeaderSize && tail < f.blockSize() &&
      rs > 0) {
    whole = false;
    const uint8_t* base = f.At(f.size() - tail, tail);
    const BlockHeader bh = BlockHeader::Decode(base);
    const auto live = RecordsInBlock(bh.addDataSize, rs, BlockCapacity(f.blockSize(), rs));
    const bool counted = live && !IsBlank(base, kBlockHeaderSize);
    const uint16_t block = static_cast<uint16_t>(f.physicalBlocks() + 1);
    uint64_t back = 0, remnants = 0;
    for (uint64_t off = kBlockHeaderSize, i = 0; off + rs <= tail; off += rs, ++i) {
      if (IsBlank(base + off, rs)) continue;
      const bool remnant = counted && i >= *live;
      v.TailRecord(RecordPos{block, static_cast<uint16_t>(i), base + off}, remnant);
      ++(remnant ? remnants : back);
    }
    v.TailEnd(block, tail, back, remnants);
  }
  return whole;
}

}  // namespace engine

/*
 * Builds the pieces from which a new file of the family is put together: names, header and record
 * blocks. BaseHeader gives the starting header, SetChain fills in its block chain, and
 * FinishDataHeader sizes it, which needs the field list, sort order name and index name to be in
 * place already. LayBlocks runs EachBlock over the records, gathers the blocks in one buffer and
 * has PerBlock index it. The functions share no state, and the header passes from step to step by
 * reference.
 */
#include "engine/format/layout.h"

#include <algorithm>
#include <cstring>

#include "engine/base/ascii.h"
#include "engine/format/format.h"

namespace engine {

std::string Ext(const std::string& tableFile, const std::string& upper) {
  const size_t dot = tableFile.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : tableFile.substr(dot + 1);
  // No capital letter in the extension counts as lower case, so "db" and "db1" give "px" but "Db"
  // gives "PX"; a name without an extension keeps `upper` as given.
  bool lower = !ext.empty();
  for (char c : ext) lower = lower && !(c >= 'A' && c <= 'Z');
  std::string e = upper;
  return lower ? AsciiLower(std::move(e)) : e;
}

std::string Stem(const std::string& tableFile) {
  const size_t dot = tableFile.rfind('.');
  return dot == std::string::npos ? tableFile : tableFile.substr(0, dot);
}

uint32_t RoundUp(uint32_t v, uint32_t unit) { return (v + unit - 1) / unit * unit; }

Bytes NameArea(const std::string& name, uint8_t version) {
  Bytes a(TableNameAreaSize(version), 0);
  // One byte is held back so that a name too long for the area is cut and still ends in a zero.
  std::memcpy(a.data(), name.data(), std::min(name.size(), a.size() - 1));
  return a;
}

TableHeader BaseHeader(uint8_t fileType, uint8_t version, uint8_t blockKiB,
                       const std::optional<TableHeader>& tmpl) {
  TableHeader h;
  if (tmpl) {
    h = *tmpl;  // keep what we do not compute (counters, stamps, flags)
  }
  h.fileType = fileType;
  h.fileVersion = version;
  h.maxTableSize = blockKiB;
  // A template's pointers and encryption data describe the file it was read from, so they are
  // cleared rather than carried over.
  h.ptr16 = h.ptr1A = h.ptr30 = h.ptr34 = h.cryptInfoStart = h.cryptInfoEnd = 0;
  h.tableNamePtr = 0;
  h.modifiedFlags1 = h.modifiedFlags2 = 0;
  h.indexUpdateRequired = 0;
  h.firstFreeBlock = 0;
  h.writeProtected = 0;
  h.hasExtension = HasHeaderExtension(fileType, version);
  const bool data = IsDataLayout(fileType);
  h.unknown3E = data ? 0x0F1F : 0;
  h.unknown56 = data ? 0x20 : 0;
  h.encryption1 = (data && version >= 5) ? kEncryptionConstant : 0;
  if (h.hasExtension) {
    h.fileVerID2 = h.fileVerID3 = static_cast<uint16_t>(0x0100 + version);
    h.encryption2 = 0;
  }
  h.cryptInfo.clear();
  h.auxPasswords = 0;
  return h;
}

// With no blocks, first and last are both 0. The count is stored in 16 bits, so callers must keep
// it at 65535 or less.
void SetChain(TableHeader& h, size_t blocks, uint32_t records) {
  h.numRecords = records;
  h.fileBlocks = h.maxBlocks = h.nextBlock = static_cast<uint16_t>(blocks);
  h.firstBlock = blocks ? 1 : 0;
  h.lastBlock = static_cast<uint16_t>(blocks);
}

void FinishDataHeader(TableHeader& h, uint16_t wantHeaderSize) {
  h.headerBytesUsed = static_cast<uint16_t>(h.ComputeHeaderBytesUsed());
  if (h.hasExtension) {
    // Bytes 6C..6F: 01 01, then a word that follows the 0x51 value (seen: 0x51 - 97).
    h.unknown6C =
        0x0101u | (static_cast<uint32_t>(static_cast<uint16_t>(h.headerBytesUsed - 97)) << 16);
    // A value kept from a template stays; only a zero is filled in.
    if (h.hiFieldIDinfo == 0) h.hiFieldIDinfo = static_cast<uint16_t>(h.headerBytesUsed - 100);
  }
  // Sized for worst-case names: 2 info + 4 pointer + 26 name + 2 id bytes per field.
  const uint32_t worst = (h.hasExtension ? kExtendedHeaderEnd : kFixedHeaderSize) + 4 +
                         TableNameAreaSize(h.fileVersion) +
                         34 * static_cast<uint32_t>(h.fieldInfo.size()) +
                         static_cast<uint32_t>(h.sortOrderName.size()) + 1 +
                         (h.hasIndexName ? static_cast<uint32_t>(h.indexName.size()) + 1 : 0);
  uint32_t size = wantHeaderSize ? wantHeaderSize : RoundUp(worst, kHeaderUnit);
  // A wanted size too small for the bytes in use gives way to the next whole unit.
  if (size < h.headerBytesUsed) size = RoundUp(h.headerBytesUsed, kHeaderUnit);
  h.headerSize = static_cast<uint16_t>(size);
}

uint8_t IndexBlockKiB(uint32_t entrySize, uint8_t want) {
  if (want && BlockCapacity(want * 1024u, entrySize) >= 2) return want;
  for (uint8_t kib : {2, 4, 8, 16, 32})
    if (BlockCapacity(kib * 1024u, entrySize) >= 3) return kib;
  // Returned even when fewer than three entries fit.
  return 32;
}

BlockRecordsList PerBlock(const uint8_t* first, uint32_t blockSize,
                          const std::vector<uint16_t>& counts) {
  BlockRecordsList out;
  for (size_t b = 0; b < counts.size(); ++b)
    out.push_back({first + b * blockSize + kBlockHeaderSize, counts[b]});
  return out;
}

BlockRecordsList PerBlock(const TableFile& f, const std::vector<uint16_t>& counts) {
  BlockRecordsList out;
  out.reserve(counts.size());
  for (size_t b = 0; b < counts.size(); ++b)
    out.push_back(
        {f.At(f.blockOffset(static_cast<uint32_t>(b + 1)), f.blockSize()) + kBlockHeaderSize,
         counts[b]});
  return out;
}

LaidBlocks LayBlocks(const std::vector<const uint8_t*>& recs, uint32_t recordSize,
                     uint32_t blockSize) {
  LaidBlocks out;
  std::vector<uint16_t> counts;
  (void)EachBlock(
      recs, recordSize, blockSize, [](const uint8_t* r) { return r; },
      [&](ByteView block, uint16_t count) {
        // EachBlock reuses one buffer for every block, so the bytes are copied out here.
        out.blocks.insert(out.blocks.end(), block.begin(), block.end());
        counts.push_back(count);
        return Status::OK();
      });
  // Taken only once all blocks are in, since a growing buffer may move and leave earlier pointers
  // dangling.
  out.perBlock = PerBlock(out.blocks.data(), blockSize, counts);
  return out;
}

}  // namespace engine

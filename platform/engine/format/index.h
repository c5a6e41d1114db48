// Index trees: the primary index .PX over a keyed .DB, and the .Ynn/.YGn tree over an X file.
//
// An index file has the block layout of a data file; its "records" are entries of
//   key bytes (encoded as in the record) + block (2-byte sortable int) + count + unused (0),
// so recordSize = key size + 6. Level-1 (leaf) entries name a data block and its record count,
// with the key of the block's first record; upper entries name a child block of the same file,
// with the child's first key and the sum of its counts. The root is at 0x1E, the depth at 0x20.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/findings.h"
#include "engine/format/blocks.h"

namespace engine {

// The largest count an index entry holds: an upper entry whose children count more records holds
// this value.
inline constexpr uint32_t kMaxIndexCount = 0xFFFF;

struct IndexEntry {
  Bytes key;
  uint16_t block = 0;
  uint16_t count = 0;
  uint16_t unused = 0;
  bool operator==(const IndexEntry&) const = default;
};

// Index entries held compactly: the keys one after another, each entry's block, count and unused
// word beside them (no allocation per entry: the index of a big table has one per data block).
// Entries are handed out as IndexEntry values.
class EntryList {
 public:
  using iterator = ByIndexIterator<EntryList, IndexEntry>;
  explicit EntryList(uint32_t keySize = 0) : keySize_(keySize) {}
  uint32_t keySize() const { return keySize_; }
  size_t size() const { return blocks_.size(); }
  bool empty() const { return blocks_.empty(); }
  void reserve(size_t n);
  void Append(const uint8_t* key, uint16_t block, uint16_t count, uint16_t unused = 0);
  // An entry from its stored bytes (the key, then block, count and unused word).
  void AppendStored(const uint8_t* entry);
  void AppendAll(const EntryList& other);
  const uint8_t* key(size_t i) const { return keys_.data() + i * keySize_; }
  uint16_t block(size_t i) const { return blocks_[i]; }
  uint16_t count(size_t i) const { return counts_[i]; }
  uint16_t unused(size_t i) const { return unused_[i]; }
  // Whether entry i here is entry j of `o` (key, block, count and unused word).
  bool Same(size_t i, const EntryList& o, size_t j) const;
  // Whether entry i's key is entry j's of `o`.
  bool SameKey(size_t i, const EntryList& o, size_t j) const;
  IndexEntry operator[](size_t i) const;
  IndexEntry front() const { return (*this)[0]; }
  IndexEntry back() const { return (*this)[size() - 1]; }
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }
  bool operator==(const EntryList&) const = default;

 private:
  uint32_t keySize_;
  Bytes keys_;
  std::vector<uint16_t> blocks_;
  std::vector<uint16_t> counts_;
  std::vector<uint16_t> unused_;
};

struct IndexTree {
  uint32_t keySize = 0;
  uint32_t levels = 0;
  // levelEntries[0] = the leaves in tree order; the last = the root's entries.
  std::vector<EntryList> levelEntries;
  uint64_t totalEntries = 0;
  bool readable = false;  // the walk reached every level without a structural fault
  const EntryList& leaves() const { return levelEntries.front(); }
};

// Walks the tree from its root through every level, checking upper entries against their
// children (first key, count sum), depth and the header's entry count. Structural faults
// are reported; readable tells whether the leaves can be trusted.
IndexTree ReadIndexTree(const TableFile& idx, Reporter& rep);

// The leaf entries a data file's chain calls for: one per chain block, with its first record's
// key (the first keySize bytes) and its record count.
std::vector<IndexEntry> ExpectedLeaves(const TableFile& data, const std::vector<uint16_t>& chain,
                                       uint32_t keySize);

// The same held compactly, for a comparison over a big table.
EntryList ExpectedLeafList(const TableFile& data, const std::vector<uint16_t>& chain,
                           uint32_t keySize);
// The same made block by block (a walk that reads the blocks for more than this): the empty list
// for a data file's keys, and the leaf entry of one block that holds `records` records.
EntryList EmptyLeafList(const TableFile& data, uint32_t keySize);
void AppendLeaf(EntryList& leaves, const TableFile& data, uint16_t block, uint32_t records);

// Compares an index's leaves with what the data calls for, and the total of the leaf counts
// with the data's record count: the findings that together mean "index out of date", of an index
// the table keeps up to date or not (`upkeep`: OfIndex). Returns true when they agree.
bool CheckLeavesAgainstData(const IndexTree& tree, const EntryList& expected, uint64_t dataRecords,
                            const std::string& indexFile, Upkeep upkeep, Reporter& rep);

// Entry coding.
IndexEntry DecodeIndexEntry(const uint8_t* p, uint32_t keySize);
void EncodeIndexEntry(const IndexEntry& e, uint8_t* p);

// Builds an index file (.PX, .Ynn, .YGn) over the given leaf entries (key, data block, count):
// the leaves packed into index blocks, parents made from each child's first key and count sum
// (held at 65535) until one block remains; the root is block 1, then each level below in order.
// `keyFields` are the fieldInfo entries of the key.
Bytes BuildIndexFile(const std::vector<IndexEntry>& leaves, const std::vector<FieldInfo>& keyFields,
                     uint8_t fileType, uint8_t version, uint8_t blockKiB,
                     const std::string& nameArea, const std::optional<TableHeader>& tmpl,
                     uint8_t sortOrderId);

}  // namespace engine

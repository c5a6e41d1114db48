// Edits of a keyed file and its index tree in place, block by block: the record moves of a post
// (engine/update.h) on the tree that format/index.h reads and builds. Each file of the family is
// read as the edit needs its blocks, through one descriptor held while it is edited; what changed
// is handed back as regions to write (engine/storage/replace.h writes them under a journal).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/base/status.h"
#include "engine/format/blocks.h"
#include "engine/format/collation.h"
#include "engine/format/header.h"
#include "engine/format/index.h"
#include "engine/storage/replace.h"

namespace engine {

// A file of the family, read block by block as an edit needs them, with the blocks and the header
// that changed.
class FileInPlace {
 public:
  FileInPlace() = default;
  FileInPlace(const FileInPlace&) = delete;
  FileInPlace& operator=(const FileInPlace&) = delete;
  ~FileInPlace();

  // Opens the file and reads its header: Corruption when the header does not decode or the size
  // is not the header's blocks, IOError when it cannot be read.
  Status Load(const std::string& folder, const std::string& file);
  // The first read of a block that failed since Load (OK when none): nothing may be written then.
  const Status& status() const { return read_; }

  uint32_t bs() const { return h.blockSize(); }
  bool Valid(uint32_t n) const { return n >= 1 && n <= h.fileBlocks; }
  // Block n as the edit holds it (read on first use; zeros past the end of the file on disk).
  uint8_t* Block(uint32_t n);
  BlockHeader Hdr(uint32_t n) { return BlockHeader::Decode(Block(n)); }
  void SetHdr(uint32_t n, const BlockHeader& b);
  void Touch(uint32_t n) { dirty_.insert(static_cast<uint16_t>(n)); }
  // A new block: the free list's head, or one more at the end of the file. NotSupported when
  // the file holds the most blocks it can.
  Status Alloc(uint16_t& n);
  // A new block (Alloc) at the end of the chain, linked after block `after` (0 for an empty
  // chain) and holding no record of `recordSize` bytes yet; the header's first and last blocks
  // and its count of blocks in use follow.
  Status AppendBlock(uint16_t after, uint32_t recordSize, uint16_t& n);
  // The header and the blocks that changed, as writes.
  void Regions(std::vector<RegionWrite>& out);

  TableHeader h;
  bool headerDirty = false;

 private:
  std::string name_, path_;
  int fd_ = -1;
  uint16_t blocksOnDisk_ = 0;
  std::map<uint16_t, Bytes> blocks_;
  std::set<uint16_t> dirty_;
  Status read_;
};

// A keyed data file (.DB or X) with its index tree (.PX or Y). Each edit fails with Corruption
// when the tree does not lead where it should, NotSupported when the change would need a shape
// the edit does not make (a block left empty); nothing is written by the edit itself.
class FileWithTree {
 public:
  FileWithTree(FileInPlace& data, FileInPlace& index, KeyLayout key);
  // Whether the files have a shape the edits work on (the key's size, the levels, the blocks'
  // capacities, every read so far).
  Status Fits() const;

  // The data block the index leads to for a key.
  Status Locate(const uint8_t* key, uint16_t& block);
  // Removes the record with this key from data block `block`.
  Status Delete(const uint8_t* key, uint16_t block);
  // Inserts a record in key order (its key is not in the file: the caller checked); `landed` is
  // the data block that holds it afterwards.
  Status Insert(const Bytes& rec, uint16_t& landed);

 private:
  using Path = std::vector<std::pair<uint16_t, uint32_t>>;  // (index block, entry), root first

  uint8_t* Rec(uint16_t b, uint32_t i);
  uint32_t Count(uint16_t b);
  void SetCount(uint16_t b, uint32_t n);
  uint32_t Entries(uint16_t xb);
  uint8_t* EntryAt(uint16_t xb, uint32_t i);
  IndexEntry Entry(uint16_t xb, uint32_t i);
  void PutEntry(uint16_t xb, uint32_t i, const IndexEntry& e);
  uint16_t LeafBlock(const Path& p) { return Entry(p.back().first, p.back().second).block; }
  Status FindPath(const uint8_t* key, Path& p);
  void AddLeafCount(const Path& p, int delta);
  void SetLeafCount(const Path& p, uint16_t count);
  void SetFirstKey(const Path& p, const uint8_t* key);
  Status FixCounts(const uint8_t* key);
  Status NewIndexBlock(uint16_t& nb);
  void SetEntries(uint16_t xb, const std::vector<IndexEntry>& es);
  Status InsertEntryAfter(const Path& p, size_t level, const IndexEntry& e,
                          std::vector<Bytes>& touched);

  FileInPlace& d_;
  FileInPlace& x_;
  KeyLayout key_;
  uint32_t ks_ = 0, rs_ = 0, dcap_ = 0, xcap_ = 0;
};

}  // namespace engine

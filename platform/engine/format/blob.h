// The blob file .MB: a run of blocks, each a multiple of 4 KiB, no chain.
//
// Every block starts with u8 type, u16 size in 4 KiB units:
//   type 0  header (the first block): 0x03 u16 modification count, 0x0B u16 0x1000,
//           0x0D u16 0x1000, 0x10 u8 0x10, 0x11 u16 0x40, 0x13 u16 0x0800
//   type 2  one large blob: 0x03 u32 length, 0x07 u16 modnr, data from 0x09
//   type 3  up to 64 small blobs: 12-byte header, then 64 slot entries of 5 bytes at 12 + 5i:
//           u8 data offset / 16 (0 = free), u8 chunks of 16 bytes, u16 modnr,
//           u8 length mod 16 (1..16; 0 = deleted); length = (chunks - 1) * 16 + last byte
//   type 4  free space
// A record's reference (field.h, BlobRef) names the block's file offset with the slot in the
// low byte (0xFF = a type 2 block), the blob's length and its modification number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/coding.h"
#include "engine/base/findings.h"
#include "engine/base/status.h"
#include "engine/format/field.h"
#include "engine/storage/fileio.h"
#include "engine/storage/fsys.h"

namespace engine {

inline constexpr uint32_t kBlobBlockUnit = 4096;
inline constexpr uint32_t kSubAllocHeader = 12;
inline constexpr uint32_t kSubAllocSlots = 64;
inline constexpr uint32_t kSubAllocSlotSize = 5;
inline constexpr uint32_t kSubAllocDataStart = 0x150;  // 12 + 64 * 5, rounded up to 16
inline constexpr uint32_t kLargeBlobHeader = 9;
inline constexpr uint32_t kSubAllocThreshold = 0x800;  // larger blobs get a block of their own

enum class BlobBlockType : uint8_t { Header = 0, Large = 2, SubAlloc = 3, Free = 4 };

struct BlobBlock {
  uint32_t offset = 0;
  uint8_t type = 0;
  uint32_t size = 0;  // bytes
};

// A blob file read through positioned reads: the walk reads the blocks' headers, a blob is read
// when asked for, and nothing of the file is held beyond the blob asked for, whatever its size.
class BlobFile {
 public:
  static Status Open(const std::string& path, BlobFile& out);
  static Status FromBytes(Bytes bytes, std::string name, BlobFile& out);

  // Walks the blocks from the start to the end of the file, reporting blocks that do not fit.
  const std::vector<BlobBlock>& blocks() const { return blocks_; }
  const std::string& name() const { return name_; }
  uint64_t size() const { return file_.size(); }

  // Resolves a record's reference. Corruption (with the reason) when the reference does not
  // lead to a blob of the same length and modification number. With `limit`, only the blob's
  // first `limit` bytes are read (its length is checked all the same).
  Status Read(const BlobRef& ref, Bytes& out, size_t limit = SIZE_MAX) const;

 private:
  static Status Take(FileReader file, std::string name, BlobFile& out);
  // A block's first bytes checked against a reference: where its blob lies and how long it is.
  Status Check(const BlobRef& ref, const uint8_t* head, uint64_t& at, uint32_t& length) const;
  FileReader file_;
  std::string name_;
  std::vector<BlobBlock> blocks_;
  std::vector<std::string> walkProblems_;
  friend void CheckBlobFile(const BlobFile& mb, Reporter& rep);
};

// The walk's findings (blocks of an unknown type or running past the end).
void CheckBlobFile(const BlobFile& mb, Reporter& rep);

// What a record's blob field holds for the writer.
struct BlobData {
  bool present = false;
  Bytes bytes;
  uint16_t modNr = 1;
};

// Places blobs as the writer builds a family: inline in the leader when they fit, else in the .MB
// being built, in sub-allocated blocks up to 2 KiB and in blocks of their own above. The .MB is
// built in memory, or written to a file as the blobs come (`Streamed`): then only the open
// sub-allocated block is held, and a blob only while it is placed, whatever the file's size.
class BlobPlacer {
 public:
  BlobPlacer();
  // The .MB written through `out` (empty so far): its header goes first.
  static Status Streamed(FileSystem::Appender& out, BlobPlacer& placer);
  bool used() const { return used_; }
  // The .MB built in memory.
  const Bytes& bytes() const { return mb_; }
  // Fills the field's leader and reference.
  Status Place(const FieldDesc& f, const BlobData& blob, uint8_t* field);
  // A streamed .MB: writes the open sub-allocated block where it belongs. Nothing in memory.
  Status Finish();

 private:
  // The .MB's length so far, and bytes appended to it.
  uint64_t length() const { return out_ ? out_->size() : mb_.size(); }
  Status Append(const uint8_t* bytes, size_t n);
  Status AppendZeros(size_t n);
  Status NewSubBlock();
  uint8_t* SubBlock() { return out_ ? sub_.data() : &mb_[subBlock_]; }
  Bytes mb_;
  FileSystem::Appender* out_ = nullptr;
  Bytes sub_;  // streamed: the open sub-allocated block
  bool used_ = false;
  uint64_t subBlock_ = 0;
  int nextSlot_ = -1;
  uint32_t nextChunk_ = 0;
};

}  // namespace engine

/*
 * Reads blobs out of a .MB file and builds such a file for a writer. On the reading side, opening
 * a file walks its block headers once and keeps the damage found, which CheckBlobFile reports
 * later; Read then turns a record's reference into bytes, with Check comparing the reference to
 * the block's header before the blob is handed out. On the writing side, Place puts a blob into
 * the record field, into a shared block or into a block of its own, and fills in the reference.
 * The same placing code serves a file in memory and a streamed one, since Append, AppendZeros and
 * SubBlock hide the difference. A streamed file needs a last call to Finish after the last Place.
 */
#include "engine/format/blob.h"

#include <algorithm>
#include <cstring>

#include "engine/storage/fileio.h"
#include "rtl/path.h"

namespace engine {

Status BlobFile::Open(const std::string& path, BlobFile& out) {
  FileReader file;
  if (Status s = FileReader::Open(path, file); !s.ok()) return s;
  return Take(std::move(file), rtl::ExtractFileName(path), out);
}

Status BlobFile::FromBytes(Bytes bytes, std::string name, BlobFile& out) {
  return Take(FileReader::FromBytes(std::move(bytes)), std::move(name), out);
}

// Both ways of opening end here. Only a bad first block or a failed read makes this fail; a block
// that does not fit ends the walk but still returns OK, so blobs in a damaged file can still be
// read by reference.
Status BlobFile::Take(FileReader file, std::string name, BlobFile& out) {
  out = BlobFile{};
  out.file_ = std::move(file);
  out.name_ = std::move(name);
  const uint64_t size = out.file_.size();
  // The headers are read through a window: one read for a run of small blocks, a few bytes for
  // each block after a large one (whose bytes the walk does not need).
  constexpr size_t kWindow = 64 * 1024;
  Bytes window(kWindow);
  uint64_t windowAt = 0;
  size_t windowLength = 0;
  // Starts at one unit so that the first read fills the whole window.
  uint64_t previous = kBlobBlockUnit;
  auto header = [&](uint64_t pos, uint8_t(&h)[3]) -> Status {
    // Reads again only when the three header bytes are not all in the window. In a run of 4 KiB
    // blocks, one 64 KiB read serves 16 headers.
    if (pos < windowAt || pos + 3 > windowAt + windowLength) {
      const size_t want = previous <= kBlobBlockUnit ? kWindow : 16;
      windowAt = pos;
      if (Status s = out.file_.ReadAt(pos, want, window.data(), windowLength); !s.ok()) return s;
      if (windowLength < 3) return Status::Corruption("the file ends inside a block header");
    }
    std::memcpy(h, window.data() + (pos - windowAt), 3);
    return Status::OK();
  };
  uint8_t h[3];
  if (size < kBlobBlockUnit || !header(0, h).ok() || h[0] != 0 || GetLE16(&h[1]) != 1)
    return Status::Corruption(out.name_ + ": no blob file header");
  uint64_t pos = 0;
  while (pos + 3 <= size) {
    if (Status s = header(pos, h); !s.ok()) {
      // A failed read ends the opening, while a file that merely ends early leaves the loop and is
      // noted below as bytes after the last block.
      if (s.IsIOError()) return s.Reworded(out.name_ + ": " + s.message());
      break;
    }
    const uint8_t type = h[0];
    const uint64_t blockSize = uint64_t{GetLE16(&h[1])} * kBlobBlockUnit;
    // The next block is found only by adding this one's size, so after a size of zero or one past
    // the end there is no position to go on from. A zero size would also keep the loop at the same
    // place for ever.
    if (blockSize == 0 || !InBounds(pos, blockSize, size) ||
        (type != 0 && type != 2 && type != 3 && type != 4)) {
      out.walkProblems_.push_back("block at offset " + std::to_string(pos) + " (type " +
                                  std::to_string(type) + ", " + std::to_string(blockSize) +
                                  " bytes) does not fit; the walk stops there");
      break;
    }
    out.blocks_.push_back({static_cast<uint32_t>(pos), type, static_cast<uint32_t>(blockSize)});
    pos += blockSize;
    previous = blockSize;
  }
  // Catches a tail too short for a header, for example 2 bytes after the last block. When the walk
  // already stopped at a bad block, that problem covers the rest and is not reported twice.
  if (pos < size && out.walkProblems_.empty())
    out.walkProblems_.push_back(std::to_string(size - pos) + " bytes after the last block");
  return Status::OK();
}

void CheckBlobFile(const BlobFile& mb, Reporter& rep) {
  for (const auto& p : mb.walkProblems_)
    rep.Report(Found(FindingKind::kBlobFileDamaged, {mb.name()}, p));
}

// The checks of a block's header against the reference, `h` the block's first bytes (a large
// blob's 9, a sub-allocated block's first 4 KiB). `at`/`length`: where the blob lies, how long.
Status BlobFile::Check(const BlobRef& ref, const uint8_t* h, uint64_t& at, uint32_t& length) const {
  const uint64_t off = ref.blockOffset();
  const uint8_t type = h[0];
  const uint64_t blockSize = uint64_t{GetLE16(&h[1])} * kBlobBlockUnit;
  if (blockSize == 0 || !InBounds(off, blockSize, file_.size()))
    return Status::Corruption("blob block at " + std::to_string(off) +
                              " runs past the end of the file");
  // Slot 0xFF cannot be a real slot, as these end at 63, so it marks a blob with a block of its
  // own.
  if (ref.index() == 0xFF) {
    if (type != static_cast<uint8_t>(BlobBlockType::Large))
      return Status::Corruption("blob block at " + std::to_string(off) + " is of type " +
                                std::to_string(type) + ", not a large blob");
    length = GetLE32(&h[3]);
    const uint16_t modNr = GetLE16(&h[7]);
    if (length != ref.length)
      return Status::Corruption("large blob at " + std::to_string(off) + " holds " +
                                std::to_string(length) + " bytes, the record says " +
                                std::to_string(ref.length));
    if (modNr != ref.modNr)
      return Status::Corruption("large blob at " + std::to_string(off) +
                                " has modification number " + std::to_string(modNr) +
                                ", the record says " + std::to_string(ref.modNr));
    // The blob shares the block with its 9-byte header, so in a block of 4096 bytes it can be at
    // most 4087 long.
    if (!InBounds(kLargeBlobHeader, length, blockSize))
      return Status::Corruption("large blob at " + std::to_string(off) +
                                " is longer than its block");
    at = off + kLargeBlobHeader;
    return Status::OK();
  }
  if (type != static_cast<uint8_t>(BlobBlockType::SubAlloc))
    return Status::Corruption("blob block at " + std::to_string(off) + " is of type " +
                              std::to_string(type) + ", not a sub-allocated block");
  if (ref.index() >= kSubAllocSlots)
    return Status::Corruption("slot " + std::to_string(ref.index()) +
                              " is past the 64 slots of a block");
  const uint8_t* slot = &h[kSubAllocHeader + kSubAllocSlotSize * ref.index()];
  const uint64_t dataOff = uint64_t{slot[0]} * 16;
  const uint64_t chunks = slot[1];
  const uint16_t modNr = GetLE16(slot + 2);
  const uint32_t last = slot[4];
  // A zero offset means the slot is free; a slot with an offset but no valid length is a deleted
  // blob. The order of the two tests decides which reason is given.
  if (dataOff == 0) return Status::Corruption("slot " + std::to_string(ref.index()) + " is free");
  if (last == 0 || last > 16 || chunks == 0)
    return Status::Corruption("slot " + std::to_string(ref.index()) + " holds a deleted blob");
  // All chunks but the last are full. With 3 chunks and a last count of 1, the blob is 2 * 16 + 1
  // = 33 bytes long.
  const uint64_t stored = (chunks - 1) * 16 + last;
  if (stored != ref.length)
    return Status::Corruption("slot " + std::to_string(ref.index()) + " holds " +
                              std::to_string(stored) + " bytes, the record says " +
                              std::to_string(ref.length));
  // The length alone cannot tell this blob from another of equal length in the same slot, so the
  // modification number has to match as well.
  if (modNr != ref.modNr)
    return Status::Corruption("slot " + std::to_string(ref.index()) + " has modification number " +
                              std::to_string(modNr) + ", the record says " +
                              std::to_string(ref.modNr));
  // The data may not overlap the slot table and must end within the block's own size, which can be
  // more than the 4 KiB that Read has loaded.
  if (dataOff < kSubAllocDataStart || !InBounds(dataOff, chunks * 16, blockSize))
    return Status::Corruption("slot " + std::to_string(ref.index()) +
                              " data lies outside its block");
  at = off + dataOff;
  length = static_cast<uint32_t>(stored);
  return Status::OK();
}

Status BlobFile::Read(const BlobRef& ref, Bytes& out, size_t limit) const {
  out.clear();
  // Every sum below is taken in 64 bits: an offset just below 4 GiB must not wrap past the checks.
  const uint64_t off = ref.blockOffset();
  // Offset 0 is the file's header block, so it cannot hold a blob. Blocks start at multiples of 4
  // KiB, and anything else is refused before a byte is read.
  if (off == 0 || off % kBlobBlockUnit != 0 || !InBounds(off, kBlobBlockUnit, file_.size()))
    return Status::Corruption("blob reference names offset " + std::to_string(off) +
                              ", not a block of the blob file");
  // Leaves no partial blob in the output. An I/O error is passed on unchanged, and other failures
  // become corruption of this blob.
  auto shortRead = [&](const Status& s) {
    out.clear();
    return s.IsIOError() ? s
                         : Status::Corruption("the blob at " + std::to_string(off) +
                                              " runs past the end of the file");
  };
  uint64_t at = 0;
  uint32_t length = 0;
  if (ref.index() == 0xFF) {
    // The header and the blob's first 64 KiB in one read (most blobs are no longer), the rest once
    // the header vouched for the length: a reference that lies costs no more than that read.
    const size_t want = std::min<size_t>(ref.length, limit);
    constexpr size_t kFirst = 64 * 1024;
    // For a blob of 100000 bytes this reads 65536 bytes, header included, and the second read
    // fetches the remaining 34473.
    out.resize(std::min<size_t>(kLargeBlobHeader + want, kFirst));
    size_t first = 0;
    if (Status s = file_.ReadAt(off, out.size(), out.data(), first); !s.ok()) return shortRead(s);
    // Check looks at all 9 header bytes, so they must have been read first.
    if (first < kLargeBlobHeader) return shortRead(Status::Corruption(""));
    if (Status s = Check(ref, out.data(), at, length); !s.ok()) {
      out.clear();
      return s;
    }
    // Tested after Check, so that a reference with a wrong length is reported as that and not as a
    // short file.
    if (first < out.size()) return shortRead(Status::Corruption(""));
    out.resize(kLargeBlobHeader + want);
    if (out.size() > first)
      if (Status s = file_.ReadExactly(off + first, out.size() - first, out.data() + first);
          !s.ok())
        return shortRead(s);
    out.erase(out.begin(), out.begin() + kLargeBlobHeader);
    return Status::OK();
  }
  // A sub-allocated block's slot table and its blobs in one read.
  uint8_t block[kBlobBlockUnit];
  if (Status s = file_.ReadExactly(off, sizeof block, block); !s.ok()) return shortRead(s);
  if (Status s = Check(ref, block, at, length); !s.ok()) return s;
  out.resize(std::min<size_t>(length, limit));
  // Reached with a limit of 0, since Check does not accept a stored length of zero. The reference
  // has still been verified.
  if (out.empty()) return Status::OK();
  const uint64_t inBlock = at - off;
  // The blob usually lies in the 4 KiB already read; only in a larger block can it reach beyond
  // them, and then it is read from the file.
  if (inBlock + out.size() <= sizeof block) {
    std::memcpy(out.data(), block + inBlock, out.size());
    return Status::OK();
  }
  if (Status s = file_.ReadExactly(at, out.size(), out.data()); !s.ok()) return shortRead(s);
  return Status::OK();
}

namespace {
// Bytes 05..0A and 0x29..0x2A, the same in every real .MB (docs/format-notes.md).
constexpr uint8_t kMbHeader05[] = {0x82, 0x73, 0x02, 0x00, 0x29, 0x00};
constexpr uint8_t kMbHeader29[] = {0xA1, 0x02};
}  // namespace

// The header block is there from the start, so no blob block can have offset 0, and subBlock_ can
// use 0 for no open block.
BlobPlacer::BlobPlacer() {
  mb_.assign(kBlobBlockUnit, 0);
  mb_[0] = 0;
  PutLE16(&mb_[1], 1);
  PutLE16(&mb_[3], 1);  // modification count
  std::memcpy(&mb_[5], kMbHeader05, sizeof kMbHeader05);
  PutLE16(&mb_[0x0B], 0x1000);
  PutLE16(&mb_[0x0D], 0x1000);
  mb_[0x10] = 0x10;
  PutLE16(&mb_[0x11], 0x40);
  PutLE16(&mb_[0x13], 0x0800);
  std::memcpy(&mb_[0x29], kMbHeader29, sizeof kMbHeader29);
}

// The placer keeps a pointer to the appender, which must outlive its use. That pointer is set
// last, so a failed header write leaves a placer that builds in memory. Once streaming, bytes() is
// empty.
Status BlobPlacer::Streamed(FileSystem::Appender& out, BlobPlacer& placer) {
  placer = BlobPlacer();
  if (out.size() != 0) return Status::InvalidArgument("a blob file is streamed from its start");
  if (Status s = out.Append(placer.mb_); !s.ok()) return s;
  placer.mb_.clear();
  placer.mb_.shrink_to_fit();
  placer.out_ = &out;
  return Status::OK();
}

Status BlobPlacer::Append(const uint8_t* bytes, size_t n) {
  if (out_) return out_->Append(ByteView(bytes, n));
  mb_.insert(mb_.end(), bytes, bytes + n);
  return Status::OK();
}

Status BlobPlacer::AppendZeros(size_t n) {
  if (!out_) {
    mb_.resize(mb_.size() + n, 0);
    return Status::OK();
  }
  static const uint8_t kZeros[kBlobBlockUnit] = {};
  while (n > 0) {
    const size_t k = std::min<size_t>(n, sizeof kZeros);
    if (Status s = out_->Append(ByteView(kZeros, k)); !s.ok()) return s;
    n -= k;
  }
  return Status::OK();
}

// The field must be at least kBlobReferenceSize long, as the leader is what remains of it and the
// subtraction is unsigned.
Status BlobPlacer::Place(const FieldDesc& f, const BlobData& blob, uint8_t* field) {
  const uint32_t leader = f.size - kBlobReferenceSize;
  std::memset(field, 0, f.size);
  if (!blob.present || blob.bytes.empty()) return Status::OK();  // blank
  const uint32_t len = static_cast<uint32_t>(blob.bytes.size());
  if (blob.bytes.size() > 0xFFFFFFF0ull) return Status::InvalidArgument("blob too large");
  // The leader gets the blob's first bytes even when the blob goes to the .MB, where it is stored
  // whole. With a leader of 10, a blob of 30 bytes has 10 in the field and all 30 in its block.
  std::memcpy(field, blob.bytes.data(), std::min(leader, len));
  BlobRef ref;
  ref.length = len;
  if (len <= leader) {  // inline
    ref.Encode(field + leader);
    return Status::OK();
  }
  // Inline and blank blobs return before this, so used() tells whether a record refers to the .MB.
  used_ = true;
  ref.modNr = blob.modNr;
  if (len > kSubAllocThreshold) {
    const uint32_t units = (kLargeBlobHeader + len + kBlobBlockUnit - 1) / kBlobBlockUnit;
    if (units > 0xFFFF) return Status::InvalidArgument("blob too large for one block");
    // Blocks are appended in whole units, so the end of the file is a multiple of 4 KiB and the
    // low byte of the offset is free for the slot.
    const uint64_t off = length();
    if (off + uint64_t{units} * kBlobBlockUnit > 0xFFFFFF00ull)
      return Status::InvalidArgument("blob file too large");
    uint8_t head[kLargeBlobHeader];
    head[0] = static_cast<uint8_t>(BlobBlockType::Large);
    PutLE16(&head[1], static_cast<uint16_t>(units));
    PutLE32(&head[3], len);
    PutLE16(&head[7], blob.modNr);
    if (Status s = Append(head, sizeof head); !s.ok()) return s;
    if (Status s = Append(blob.bytes.data(), len); !s.ok()) return s;
    // The padding keeps the next block on a 4 KiB boundary. A blob of 5000 bytes takes 2 units,
    // and 8192 - 9 - 5000 = 3183 zeros follow it.
    if (Status s = AppendZeros(uint64_t{units} * kBlobBlockUnit - kLargeBlobHeader - len); !s.ok())
      return s;
    ref.offset = static_cast<uint32_t>(off) | 0xFF;
  } else {
    const uint32_t chunks = (len + 15) / 16;
    // A new block is opened when there is none, when its 64 slots are used up, or when the blob
    // does not fit. With nextChunk_ at 3072, a blob of 1100 bytes needs 69 chunks and would end at
    // 4176, past 4096. The space left in the old block is not used again.
    if (subBlock_ == 0 || nextSlot_ < 0 || nextChunk_ + chunks * 16 > kBlobBlockUnit)
      if (Status s = NewSubBlock(); !s.ok()) return s;
    // Fetched only after NewSubBlock, which can change the open block and can move the bytes of a
    // file built in memory.
    uint8_t* blk = SubBlock();
    uint8_t* slot = blk + kSubAllocHeader + kSubAllocSlotSize * static_cast<uint32_t>(nextSlot_);
    // Offsets are multiples of 16 below 4096, so the quotient fits a byte: a block's first blob
    // lies at 336 and is stored as 21.
    slot[0] = static_cast<uint8_t>(nextChunk_ / 16);
    slot[1] = static_cast<uint8_t>(chunks);
    PutLE16(slot + 2, blob.modNr);
    // Gives 1 to 16 and never 0, which would mark the blob deleted: 33 bytes give 1, 32 bytes give
    // 16.
    slot[4] = static_cast<uint8_t>((len - 1) % 16 + 1);
    std::memcpy(blk + nextChunk_, blob.bytes.data(), len);
    ref.offset = static_cast<uint32_t>(subBlock_) | static_cast<uint32_t>(nextSlot_);
    nextChunk_ += chunks * 16;
    --nextSlot_;
  }
  ref.Encode(field + leader);
  return Status::OK();
}

Status BlobPlacer::NewSubBlock() {
  // The full block must be written before subBlock_ and sub_ are set for the new one, or its blobs
  // would be lost from a streamed file.
  if (Status s = Finish(); !s.ok()) return s;
  subBlock_ = length();
  if (subBlock_ + kBlobBlockUnit > 0xFFFFFF00ull)
    return Status::InvalidArgument("blob file too large");
  // The block's place is taken now; a streamed one is written there when it is full (Finish).
  if (Status s = AppendZeros(kBlobBlockUnit); !s.ok()) return s;
  if (out_) sub_.assign(kBlobBlockUnit, 0);
  uint8_t* blk = SubBlock();
  blk[0] = static_cast<uint8_t>(BlobBlockType::SubAlloc);
  PutLE16(&blk[1], 1);
  nextSlot_ = kSubAllocSlots - 1;  // slots are used from 63 down
  nextChunk_ = kSubAllocDataStart;
  return Status::OK();
}

// Until this runs, a streamed file holds zeros or an earlier state where the open block belongs.
// The block stays open, so blobs may still be placed afterwards, but then this has to be called
// again.
Status BlobPlacer::Finish() {
  if (!out_ || subBlock_ == 0 || sub_.empty()) return Status::OK();
  return out_->Overwrite(subBlock_, sub_);
}

}  // namespace engine

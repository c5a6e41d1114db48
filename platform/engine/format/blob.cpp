#include "engine/format/blob.h"

#include <algorithm>
#include <cstring>

#include "engine/storage/fileio.h"
#include "rtl/path.h"

namespace engine {

Status BlobFile::Open(const std::string& path, BlobFile& out, bool mapped) {
  FileBytes file;
  if (mapped) {
    if (Status s = FileBytes::Map(path, file); !s.ok()) return s;
  } else {
    Bytes bytes;
    if (Status s = ReadWholeFile(path, bytes); !s.ok()) return s;
    file = FileBytes(std::move(bytes));
  }
  const Status s = Take(std::move(file), rtl::ExtractFileName(path), out);
  out.bytes_.ReleaseResident();  // the walk's pages: blobs are read one at a time from here
  return s;
}

Status BlobFile::FromBytes(Bytes bytes, std::string name, BlobFile& out) {
  return Take(FileBytes(std::move(bytes)), std::move(name), out);
}

Status BlobFile::Take(FileBytes bytes, std::string name, BlobFile& out) {
  out = BlobFile{};
  out.bytes_ = std::move(bytes);
  out.name_ = std::move(name);
  const ByteView b = out.bytes_.view();
  if (b.size() < kBlobBlockUnit || b[0] != 0 || GetLE16(&b[1]) != 1)
    return Status::Corruption(out.name_ + ": no blob file header");
  size_t pos = 0;
  while (pos + 3 <= b.size()) {
    const uint8_t type = b[pos];
    const uint64_t size = uint64_t{GetLE16(&b[pos + 1])} * kBlobBlockUnit;
    if (size == 0 || !InBounds(pos, size, b.size()) || (type != 0 && type != 2 && type != 3 && type != 4)) {
      out.walkProblems_.push_back("block at offset " + std::to_string(pos) + " (type " + std::to_string(type) +
                                  ", " + std::to_string(size) + " bytes) does not fit; the walk stops there");
      break;
    }
    out.blocks_.push_back({static_cast<uint32_t>(pos), type, static_cast<uint32_t>(size)});
    pos += size;
  }
  if (pos < b.size() && out.walkProblems_.empty())
    out.walkProblems_.push_back(std::to_string(b.size() - pos) + " bytes after the last block");
  return Status::OK();
}

void CheckBlobFile(const BlobFile& mb, Reporter& rep) {
  for (const auto& p : mb.walkProblems_) {
    Finding f;
    f.code = "blob.file_damaged";
    f.severity = Severity::Data;
    f.file = mb.name();
    f.message = p;
    rep.Report(f);
  }
}

Status BlobFile::Locate(const BlobRef& ref, ByteView& out) const {
  // Every sum below is taken in 64 bits: an offset just below 4 GiB must not wrap past the checks.
  const uint64_t off = ref.blockOffset();
  const ByteView b = bytes_.view();
  if (off == 0 || off % kBlobBlockUnit != 0 || !InBounds(off, kBlobBlockUnit, b.size()))
    return Status::Corruption("blob reference names offset " + std::to_string(off) + ", not a block of the blob file");
  const uint8_t type = b[off];
  const uint64_t blockSize = uint64_t{GetLE16(&b[off + 1])} * kBlobBlockUnit;
  if (blockSize == 0 || !InBounds(off, blockSize, b.size()))
    return Status::Corruption("blob block at " + std::to_string(off) + " runs past the end of the file");
  if (ref.index() == 0xFF) {
    if (type != static_cast<uint8_t>(BlobBlockType::Large))
      return Status::Corruption("blob block at " + std::to_string(off) + " is of type " + std::to_string(type) +
                                ", not a large blob");
    const uint32_t length = GetLE32(&b[off + 3]);
    const uint16_t modNr = GetLE16(&b[off + 7]);
    if (length != ref.length)
      return Status::Corruption("large blob at " + std::to_string(off) + " holds " + std::to_string(length) +
                                " bytes, the record says " + std::to_string(ref.length));
    if (modNr != ref.modNr)
      return Status::Corruption("large blob at " + std::to_string(off) + " has modification number " +
                                std::to_string(modNr) + ", the record says " + std::to_string(ref.modNr));
    if (!InBounds(kLargeBlobHeader, length, blockSize))
      return Status::Corruption("large blob at " + std::to_string(off) + " is longer than its block");
    out = b.subspan(off + kLargeBlobHeader, length);
    return Status::OK();
  }
  if (type != static_cast<uint8_t>(BlobBlockType::SubAlloc))
    return Status::Corruption("blob block at " + std::to_string(off) + " is of type " + std::to_string(type) +
                              ", not a sub-allocated block");
  if (ref.index() >= kSubAllocSlots)
    return Status::Corruption("slot " + std::to_string(ref.index()) + " is past the 64 slots of a block");
  const uint8_t* slot = &b[off + kSubAllocHeader + kSubAllocSlotSize * ref.index()];
  const uint64_t dataOff = uint64_t{slot[0]} * 16;
  const uint64_t chunks = slot[1];
  const uint16_t modNr = GetLE16(slot + 2);
  const uint32_t last = slot[4];
  if (dataOff == 0) return Status::Corruption("slot " + std::to_string(ref.index()) + " is free");
  if (last == 0 || last > 16 || chunks == 0)
    return Status::Corruption("slot " + std::to_string(ref.index()) + " holds a deleted blob");
  const uint64_t length = (chunks - 1) * 16 + last;
  if (length != ref.length)
    return Status::Corruption("slot " + std::to_string(ref.index()) + " holds " + std::to_string(length) +
                              " bytes, the record says " + std::to_string(ref.length));
  if (modNr != ref.modNr)
    return Status::Corruption("slot " + std::to_string(ref.index()) + " has modification number " +
                              std::to_string(modNr) + ", the record says " + std::to_string(ref.modNr));
  if (dataOff < kSubAllocDataStart || !InBounds(dataOff, chunks * 16, blockSize))
    return Status::Corruption("slot " + std::to_string(ref.index()) + " data lies outside its block");
  out = b.subspan(off + dataOff, length);
  return Status::OK();
}

Status BlobFile::Read(const BlobRef& ref, Bytes& out) const {
  ByteView data;
  if (Status s = Locate(ref, data); !s.ok()) return s;
  out.assign(data.begin(), data.end());
  return Status::OK();
}

namespace {
constexpr uint8_t kDefaultMbHeader[] = {0x00, 0x82, 0x73, 0x02, 0x00, 0x29};  // bytes 05..0A seen in every .MB
}  // namespace

BlobPlacer::BlobPlacer() {
  mb_.assign(kBlobBlockUnit, 0);
  mb_[0] = 0;
  PutLE16(&mb_[1], 1);
  PutLE16(&mb_[3], 1);  // modification count
  std::memcpy(&mb_[5], kDefaultMbHeader, sizeof kDefaultMbHeader);
  PutLE16(&mb_[0x0B], 0x1000);
  PutLE16(&mb_[0x0D], 0x1000);
  mb_[0x10] = 0x10;
  PutLE16(&mb_[0x11], 0x40);
  PutLE16(&mb_[0x13], 0x0800);
}

Status BlobPlacer::Place(const FieldDesc& f, const BlobData& blob, uint8_t* field) {
  const uint32_t leader = f.size - kBlobReferenceSize;
  std::memset(field, 0, f.size);
  if (!blob.present || blob.bytes.empty()) return Status::OK();  // blank
  const uint32_t len = static_cast<uint32_t>(blob.bytes.size());
  if (blob.bytes.size() > 0xFFFFFFF0ull) return Status::InvalidArgument("blob too large");
  std::memcpy(field, blob.bytes.data(), std::min(leader, len));
  BlobRef ref;
  ref.length = len;
  if (len <= leader) {  // inline
    ref.Encode(field + leader);
    return Status::OK();
  }
  used_ = true;
  ref.modNr = blob.modNr;
  if (len > kSubAllocThreshold) {
    const uint32_t units = (kLargeBlobHeader + len + kBlobBlockUnit - 1) / kBlobBlockUnit;
    if (units > 0xFFFF) return Status::InvalidArgument("blob too large for one block");
    const size_t off = mb_.size();
    if (off + uint64_t{units} * kBlobBlockUnit > 0xFFFFFF00ull) return Status::InvalidArgument("blob file too large");
    mb_.resize(off + uint64_t{units} * kBlobBlockUnit, 0);
    mb_[off] = static_cast<uint8_t>(BlobBlockType::Large);
    PutLE16(&mb_[off + 1], static_cast<uint16_t>(units));
    PutLE32(&mb_[off + 3], len);
    PutLE16(&mb_[off + 7], blob.modNr);
    std::memcpy(&mb_[off + kLargeBlobHeader], blob.bytes.data(), len);
    ref.offset = static_cast<uint32_t>(off) | 0xFF;
  } else {
    const uint32_t chunks = (len + 15) / 16;
    if (subBlock_ == 0 || nextSlot_ < 0 || nextChunk_ + chunks * 16 > kBlobBlockUnit) NewSubBlock();
    uint8_t* blk = &mb_[subBlock_];
    uint8_t* slot = blk + kSubAllocHeader + kSubAllocSlotSize * static_cast<uint32_t>(nextSlot_);
    slot[0] = static_cast<uint8_t>(nextChunk_ / 16);
    slot[1] = static_cast<uint8_t>(chunks);
    PutLE16(slot + 2, blob.modNr);
    slot[4] = static_cast<uint8_t>((len - 1) % 16 + 1);
    std::memcpy(blk + nextChunk_, blob.bytes.data(), len);
    ref.offset = static_cast<uint32_t>(subBlock_) | static_cast<uint32_t>(nextSlot_);
    nextChunk_ += chunks * 16;
    --nextSlot_;
  }
  ref.Encode(field + leader);
  return Status::OK();
}

void BlobPlacer::NewSubBlock() {
  subBlock_ = mb_.size();
  mb_.resize(subBlock_ + kBlobBlockUnit, 0);
  mb_[subBlock_] = static_cast<uint8_t>(BlobBlockType::SubAlloc);
  PutLE16(&mb_[subBlock_ + 1], 1);
  nextSlot_ = kSubAllocSlots - 1;  // slots are used from 63 down
  nextChunk_ = kSubAllocDataStart;
}

}  // namespace engine

#include "engine/format/blob.h"

#include "engine/storage/fileio.h"
#include "rtl/path.h"

namespace engine {

Status BlobFile::Open(const std::string& path, BlobFile& out) {
  Bytes bytes;
  if (Status s = ReadWholeFile(path, bytes); !s.ok()) return s;
  return FromBytes(std::move(bytes), rtl::ExtractFileName(path), out);
}

Status BlobFile::FromBytes(Bytes bytes, std::string name, BlobFile& out) {
  out = BlobFile{};
  out.bytes_ = std::move(bytes);
  out.name_ = std::move(name);
  const Bytes& b = out.bytes_;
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

Status BlobFile::Read(const BlobRef& ref, Bytes& out) const {
  // Every sum below is taken in 64 bits: an offset just below 4 GiB must not wrap past the checks.
  const uint64_t off = ref.blockOffset();
  const Bytes& b = bytes_;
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
    out.assign(b.begin() + off + kLargeBlobHeader, b.begin() + off + kLargeBlobHeader + length);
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
  out.assign(b.begin() + off + dataOff, b.begin() + off + dataOff + length);
  return Status::OK();
}

}  // namespace engine

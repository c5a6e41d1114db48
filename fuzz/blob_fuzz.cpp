// Fuzz target: any bytes as a blob file (.MB): the walk over its blocks, and references read
// from the input's last bytes and aimed at every block and slot the walk found.
#include <cstddef>
#include <cstdint>

#include "engine/format/blob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  engine::BlobFile mb;
  if (!engine::BlobFile::FromBytes(engine::Bytes(data, data + size), "F.MB", mb).ok()) return 0;
  engine::NullReporter none;
  engine::CheckBlobFile(mb, none);
  engine::Bytes out;
  if (size >= 10) (void)mb.Read(engine::BlobRef::Decode(data + size - 10), out);
  // Each block as a large blob and through a few of its slots, with the length and modification
  // number the block itself claims, so that reads get past the first checks.
  for (const auto& b : mb.blocks()) {
    if (b.offset + 12 > size) break;
    engine::BlobRef ref;
    ref.offset = b.offset | 0xFF;
    ref.length = engine::GetLE32(data + b.offset + 3);
    ref.modNr = engine::GetLE16(data + b.offset + 7);
    (void)mb.Read(ref, out);
    for (uint32_t slot : {0u, 1u, 63u}) {
      const uint64_t at = uint64_t{b.offset} + 12 + 5 * slot;
      if (at + 5 > size) break;
      ref.offset = b.offset | slot;
      ref.length = (data[at + 1] ? (data[at + 1] - 1u) * 16 : 0) + data[at + 4];
      ref.modNr = engine::GetLE16(data + at + 2);
      (void)mb.Read(ref, out);
    }
  }
  return 0;
}

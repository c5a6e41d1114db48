// Fuzz target: any bytes as a table file, an index file and a blob file. Nothing may crash,
// hang, or read outside what the bytes hold.
#include <cstddef>
#include <cstdint>

#include "engine/blob.h"
#include "engine/blocks.h"
#include "engine/index.h"
#include "engine/table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  engine::Bytes bytes(data, data + size);
  engine::TableFile f;
  if (engine::TableFile::FromBytes(bytes, "F.DB", f).ok()) {
    engine::NullReporter none;
    const engine::DeepScan scan = engine::ScanAllBlocks(f, none);
    std::vector<engine::FieldDesc> fields;
    if (f.header().isDataLayout() && engine::Table::DecodeFields(f.header(), fields).ok()) {
      for (uint16_t b : scan.chain.blocks)
        for (const auto& r : engine::BlockRecords(f, b))
          for (const auto& fd : fields) {
            (void)engine::ValidateField(fd, r.bytes + fd.offset);
            (void)engine::DecodeField(fd, r.bytes + fd.offset);
          }
      uint32_t ks = 0;
      for (uint16_t i = 0; i < f.header().primaryKeyFields && i < fields.size(); ++i) ks += fields[i].size;
      (void)engine::ExpectedLeaves(f, scan.chain.blocks, std::min<uint32_t>(ks, f.header().recordSize));
    }
    if (f.header().isIndexLayout()) (void)engine::ReadIndexTree(f, none);
    (void)f.header().Encode();
  }
  engine::BlobFile mb;
  if (engine::BlobFile::FromBytes(bytes, "F.MB", mb).ok() && size >= 10) {
    engine::Bytes out;
    (void)mb.Read(engine::BlobRef::Decode(data + size - 10), out);
  }
  return 0;
}

// Fuzz target: any bytes as a table file: the header, the chain and free list, the deep scan of
// every block, and every field of every record decoded and validated. Nothing may crash, hang,
// or read outside what the bytes hold.
#include <cstddef>
#include <cstdint>

#include "engine/format/blocks.h"
#include "engine/format/index.h"
#include "engine/table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  engine::TableFile f;
  if (!engine::TableFile::FromBytes(engine::Bytes(data, data + size), "F.DB", f).ok()) return 0;
  engine::NullReporter none;
  const engine::DeepScan scan = engine::ScanAllBlocks(f, none);
  std::vector<engine::FieldDesc> fields;
  if (f.header().isDataLayout() && engine::Table::DecodeFields(f.header(), fields).ok()) {
    for (const auto& b : scan.blocks) {
      for (const auto& r : engine::BlockRecords(f, b.number))
        for (const auto& fd : fields) {
          (void)engine::ValidateField(fd, r.bytes + fd.offset);
          (void)engine::DecodeField(fd, r.bytes + fd.offset);
        }
      (void)engine::BlockSlack(f, b.number);
    }
    uint32_t ks = 0;
    for (uint16_t i = 0; i < f.header().primaryKeyFields && i < fields.size(); ++i)
      ks += fields[i].size;
    (void)engine::ExpectedLeaves(f, scan.chain.blocks,
                                 std::min<uint32_t>(ks, f.header().recordSize));
  }
  (void)f.header().Encode();
  return 0;
}

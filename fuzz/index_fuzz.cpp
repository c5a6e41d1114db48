// Fuzz target: the index readers on a packed family (fuzz_support.h): the .PX tree against the
// table's chain, and each secondary index (.XG0 records against the table, the .YG0 tree
// against the .XG0), as verification reads them.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/check/secondary_check.h"
#include "engine/format/index.h"
#include "engine/format/secondary.h"
#include "engine/table.h"
#include "fuzz_support.h"

namespace {
// Compares an index tree with the leaf list worked out from its data file's own block chain. It
// serves both pairs, .PX with the table and .YG0 with .XG0; findings are discarded, since only
// surviving the input counts.
void TreeAgainst(const engine::TableFile& idx, const engine::TableFile& data, uint32_t keySize,
                 uint64_t records) {
  engine::NullReporter none;
  const engine::IndexTree tree = engine::ReadIndexTree(idx, none);
  // The two sizes can come from different files of the input and need not agree; a key longer than
  // the record could not be taken from it.
  if (!tree.readable || keySize > data.header().recordSize) return;
  const auto chain = engine::WalkChain(data, none);
  (void)engine::CheckLeavesAgainstData(tree, engine::ExpectedLeafList(data, chain.blocks, keySize),
                                       records, "F", engine::Upkeep::kKept, none);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const pxfuzz::Pack pack = pxfuzz::Unpack(data, size);
  const std::string table = pxfuzz::LayOut(pack);
  std::unique_ptr<engine::Table> t;
  // Input that is no table is an ordinary outcome, so it returns 0.
  if (!engine::Table::Open(table, {}, t).ok()) return 0;
  const auto& fam = t->family();
  engine::NullReporter none;
  if (!fam.px.empty()) {
    engine::TableFile px;
    if (engine::TableFile::Open(fam.folder + fam.px, px).ok() && px.header().isIndexLayout())
      TreeAgainst(px, t->file(), t->keySize(), t->records().size());
  }
  for (const auto& sec : fam.secondaries) {
    engine::TableFile x;
    // A secondary that fails to open or has no usable definition is skipped, and the rest still
    // run.
    if (!engine::TableFile::Open(fam.folder + sec.x, x).ok()) continue;
    const auto def = engine::ReadSecondaryDef(x.header(), t->header());
    if (!def) continue;
    (void)engine::CheckSecondaryAgainstTable(*t, x, *def, engine::Upkeep::kKept, none);
    std::vector<engine::FieldDesc> xf;
    engine::TableFile y;
    // The last field's offset serves as the key size, so the key is everything before it: fields
    // of 4, 8 and 2 bytes give 12. A single field would give 0, hence at least two.
    if (!sec.y.empty() && engine::Table::DecodeFields(x.header(), xf).ok() && xf.size() >= 2 &&
        engine::TableFile::Open(fam.folder + sec.y, y).ok() && y.header().isIndexLayout())
      TreeAgainst(y, x, xf.back().offset, x.header().numRecords);
  }
  return 0;
}

// Side tables: real unkeyed tables of ours in a recovery folder, such as the verification's
// findings (VERIFY.DB), the rebuild's report (Rebuild.DB) and the companions of the records it set
// aside (KEYVIOLWHY.DB, ...).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/base/status.h"
#include "engine/format/field.h"
#include "engine/repair/repair.h"
#include "engine/storage/fsys.h"

namespace engine {

// A side table: a real unkeyed table of the given columns. An earlier side table of the same name
// in that folder is replaced.
struct SideColumn {
  std::string name;
  engine::FieldType type;
  uint8_t size;
};
// `like`: the attributes the files take (the described table's).
engine::Status WriteSideTable(const std::string& path, const std::vector<SideColumn>& columns,
                              const std::vector<std::vector<engine::Value>>& rows,
                              uint16_t codePage, const engine::FileAttributes* like = nullptr);
// The same of `count` rows, each made by `row` as it is written (into `values`, one a column),
// so that a side table of any size is written in the memory of a block: in blocks of 4 KiB, or
// larger where 65,535 of those do not hold the rows, and where not even the largest do, in parts
// (LayOutSideTable, SidePartName: KEYVIOLWHY2.DB, ...), `row` counting on across them; `parts`
// says how many were written.
engine::Status WriteSideTableBy(
    const std::string& path, const std::vector<SideColumn>& columns, uint64_t count,
    const std::function<void(uint64_t row, std::vector<engine::Value>& values)>& row,
    uint16_t codePage, const engine::FileAttributes* like = nullptr, uint64_t* parts = nullptr);
// UTF-8 text in a code page, characters without a form there as '?', cut to maxBytes.
std::string TextInCodePage(const std::string& utf8, int codePage, size_t maxBytes);
// Removes a family written by us (the .DB and the files of the same stem).
void RemoveFamily(const std::string& tablePath);

}  // namespace engine

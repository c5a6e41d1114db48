// Shared pieces of the library's sources.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engine/format/field.h"
#include "engine/base/status.h"
#include "engine/storage/fsys.h"
#include "engine/table.h"
#include "tutil/rebuilder.h"
#include "tutil/tutil.h"

namespace tutil {

// A file name's extension (after its last dot, "" for none) and the rest before it.
inline std::string Ext(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? "" : name.substr(dot + 1);
}
inline std::string Stem(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// `to` made a copy of `from` of its own (owner, group, mode and times kept, compared with it): the
// copy is written beside `to` and renamed over it, so `to` is never missing. For a backup file
// that is still another name of a live member.
engine::Status ReplaceByCopy(const std::string& from, const std::string& to);

bool IsOpenSession(SessionHandle h);
// Records an engine error for a failed status (engine::ResultOf, with `fallback`).
Result FailFromStatus(Result fallback, const engine::Status& s, const std::string& table);

// The recovery folder a session made for a table (empty for none yet), and keeping one it made
// (held until the session ends). A session's verification and rebuild of a table write into the
// same folder.
RecoveryFolder SessionRecoveryFolder(SessionHandle h, const std::string& tablePath);
bool KeepSessionRecoveryFolder(SessionHandle h, const std::string& tablePath,
                               const RecoveryFolder& folder);
// The summary of the session's last rebuild of a table (TUGetRebuildSummary).
bool KeepSessionRebuildSummary(SessionHandle h, const std::string& tablePath,
                               const std::vector<uint8_t>& summary);
bool SessionRebuildSummary(SessionHandle h, const std::string& tablePath,
                           std::vector<uint8_t>& summary);
// The session's recovery folder for a table (NewRecoveryFolder on first use).
engine::Status SessionRecovery(SessionHandle h, const std::string& tablePath,
                               RecoveryFolder& folder);

// A side table: a real unkeyed table of the given columns in the recovery folder. An earlier
// side table of the same name in that folder is replaced.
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
// so that a side table of any size is written in the memory of a block; in blocks of `blockKiB`
// (0: 4 KiB, or larger where 65,535 of those do not hold the rows: LayOutSideTable) and, where not
// even the largest do, in parts named by their number (KEYVIOLWHY2.DB, ...), the rows numbered on.
engine::Status WriteSideTableBy(
    const std::string& path, const std::vector<SideColumn>& columns, uint64_t count,
    const std::function<void(uint64_t row, std::vector<engine::Value>& values)>& row,
    uint16_t codePage, const engine::FileAttributes* like = nullptr, uint64_t* parts = nullptr);
// UTF-8 text in a code page, characters without a form there as '?', cut to maxBytes.
std::string TextInCodePage(const std::string& utf8, int codePage, size_t maxBytes);
// Removes a family written by us (the .DB and the files of the same stem).
void RemoveFamily(const std::string& tablePath);
// A plain file name (no folder part), as the side-table names must be.
bool IsPlainSideTableName(const char* name);

}  // namespace tutil

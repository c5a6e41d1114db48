// Shared pieces of the library's sources.
#pragma once

#include <string>
#include <vector>

#include "engine/field.h"
#include "engine/fsys.h"
#include "engine/status.h"
#include "engine/table.h"
#include "tutil/report.h"
#include "tutil/tutil.h"

namespace tutil {

bool IsOpenSession(SessionHandle h);
// How the library opens a table for verification, description and rebuild: a damaged structure
// is reconstructed (engine/structure.h), borrowing first from the table's backups in its
// RECOVERY folder (newest first), then from the table the session was given as a donor.
engine::OpenOptions StructureOptions(SessionHandle h, const std::string& tablePath);
// The session's report for a table, created on first use; nullptr for a handle that is not open.
SessionReport* SessionFor(SessionHandle h, const std::string& tablePath);
// Records an engine error for a failed status: NotFound -> table not found, NotATable -> not a
// table, Corruption -> structure damaged, IOError -> I/O error, else the fallback.
Result FailFromStatus(Result fallback, const engine::Status& s, const std::string& table);

// The session's recovery folder for a table, <folder>/RECOVERY/<file name>/<YYYYMMDD-HHMMSS>[-N]/,
// created on first use (with its trailing separator). The folders take the table's owner and
// group, and its permission bits (with search where it may be read): what lies in them (copies
// of records) is open to the table's users and to nobody else.

engine::Status RecoveryFolder(SessionHandle h, const std::string& tablePath, std::string& folder);

// A side table: a real unkeyed table of the given columns in the recovery folder. An earlier
// side table of the same name in that folder is replaced.
struct SideColumn {
  std::string name;
  engine::FieldType type;
  uint8_t size;
};
// `like`: the attributes the files take (the described table's).
engine::Status WriteSideTable(const std::string& path, const std::vector<SideColumn>& columns,
                              const std::vector<std::vector<engine::Value>>& rows, uint16_t codePage,
                              const engine::FileAttributes* like = nullptr);
// UTF-8 text in a code page, characters without a form there as '?', cut to maxBytes.
std::string TextInCodePage(const std::string& utf8, int codePage, size_t maxBytes);
// Removes a family written by us (the .DB and the files of the same stem).
void RemoveFamily(const std::string& tablePath);
// A plain file name (no folder part), as the side-table names must be.
bool IsPlainSideTableName(const char* name);

}  // namespace tutil

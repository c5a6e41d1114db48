// The lock and control files that programs sharing a data folder leave in it: the net file
// (PDOXUSRS.NET, PARADOX.NET: who uses the data), the directory locks (PDOXUSRS.LCK, PARADOX.LCK),
// per-table lock files (<table>.LCK) and the read-only marker (PARADOX.DRO). What their bytes
// tell, as far as the files of ../shared/corpus/locks show it (docs/format-notes.md, "Lock
// files": what was observed and what is guessed).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/coding.h"

namespace engine {

enum class LockFileKind {
  kNetFile,
  kDirectoryLock,
  kOldDirectoryLock,
  kTableLock,
  kReadOnlyMarker
};

// The kind of a file by its name (any case), or false for a file that is none of them.
bool LockFileKindOf(const std::string& name, LockFileKind& kind);
const char* LockFileKindName(LockFileKind kind);  // "net file", "directory lock", ...

struct LockFileInfo {
  LockFileKind kind = LockFileKind::kTableLock;
  uint64_t size = 0;
  bool understood = false;  // the layout is one we know; else only the size is told
  uint32_t netFileId = 0;   // a net file's number, and the one a PDOXUSRS.LCK names (0: none)
  std::string netFolder;    // PDOXUSRS.LCK: the folder of its net file, as written there
  struct User {
    std::string name;  // UTF-8
    int number = 0;
  };
  std::vector<User> users;         // a net file's
  std::vector<std::string> names;  // PDOXUSRS.LCK: the names of its lock table (UTF-8)
};

// What the bytes of a lock or control file tell (`name` gives its kind).
LockFileInfo ReadLockFile(LockFileKind kind, ByteView bytes);

}  // namespace engine

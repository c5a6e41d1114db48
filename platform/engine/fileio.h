// Reading whole family files.
#pragma once

#include <cstdint>
#include <string>

#include "engine/coding.h"
#include "engine/status.h"

namespace engine {

// Which file a path named when it was read: another inode, size or modification time means
// that the file was replaced or written since.
struct FileIdentity {
  uint64_t device = 0, inode = 0, size = 0;
  int64_t mtimeSec = 0, mtimeNsec = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The whole file; NotFound when it does not exist, IOError when it cannot be read.
Status ReadWholeFile(const std::string& path, Bytes& out, FileIdentity* identity = nullptr);

}  // namespace engine

// Fuzz target: any bytes as a lock or control file of a data folder: the first byte picks the
// kind (net file, directory lock, ...), the rest are the file.
#include <cstddef>
#include <cstdint>

#include "engine/format/lockfiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto kind = static_cast<engine::LockFileKind>(data[0] % 5);
  const engine::LockFileInfo info =
      engine::ReadLockFile(kind, engine::ByteView(data + 1, size - 1));
  // What is read stays within the file.
  if (info.size != size - 1 || info.users.size() > size || info.names.size() > size)
    __builtin_trap();
  return 0;
}

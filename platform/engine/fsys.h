// The engine's file layer: every byte the engine writes goes through here, so that tests can
// put a failing layer in its place (a full disk, a write that fails after N bytes).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/coding.h"
#include "engine/status.h"

namespace engine {

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Writes a new file (created exclusively, mode 0644), flushed to disk before it returns.
  virtual Status WriteNewFile(const std::string& path, ByteView bytes);
  // Overwrites bytes of an existing file at an offset (growing it when needed), flushed.
  virtual Status WriteAt(const std::string& path, uint64_t offset, ByteView bytes);
  // Several regions of one file, flushed once.
  virtual Status WriteAtMany(const std::string& path, const std::vector<std::pair<uint64_t, ByteView>>& regions);
  virtual Status Rename(const std::string& from, const std::string& to);
  virtual Status Remove(const std::string& path);
  // Flushes a folder's entries (after renames).
  virtual Status SyncFolder(const std::string& folder);
};

FileSystem& Files();
// Installs another layer (tests); nullptr restores the real one.
void SetFileSystem(std::shared_ptr<FileSystem> fs);

// A layer that fails once `budget` bytes have been written, or after `opsBeforeFailure`
// writes and renames, with ENOSPC-like errors. Removing always works, as on a full disk.
class FaultyFileSystem : public FileSystem {
 public:
  int64_t byteBudget = -1;        // -1: unlimited
  int64_t opsBeforeFailure = -1;  // -1: unlimited
  int64_t ops = 0;
  Status WriteNewFile(const std::string& path, ByteView bytes) override;
  Status WriteAt(const std::string& path, uint64_t offset, ByteView bytes) override;
  Status WriteAtMany(const std::string& path, const std::vector<std::pair<uint64_t, ByteView>>& regions) override;
  Status Rename(const std::string& from, const std::string& to) override;
  Status Remove(const std::string& path) override;

 private:
  bool Tick();
};

}  // namespace engine

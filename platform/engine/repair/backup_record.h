// The record a recovery folder keeps of what it holds (MANIFEST.txt): the table whose backup it is
// and each backup file with its size and SHA-256. It is written once the backup is whole, in the
// held folder, and a restore checks it before it puts anything back: a folder renamed to another
// table's name, or a backup file swapped, linked or gone, is refused. Layout, one line each:
//   pxrepair backup record 1
//   table <length>:<the table's file name>
//   file <length>:<backup file name> <size> <64 hexadecimal digits>   (one per backup file)
//   end
// Names are written with their length first, so that any byte may appear in them.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/base/status.h"
#include "engine/storage/fsys.h"
#include "engine/storage/pinned.h"

namespace engine {

inline constexpr char kBackupRecord[] = "MANIFEST.txt";

struct BackupRecord {
  std::string table;  // the table's file name
  struct File {
    std::string name;
    uint64_t size = 0;
    std::string sha256;  // 64 hexadecimal digits
  };
  std::vector<File> files;
};

// A file's size and SHA-256 (64 hexadecimal digits), by its name in the backup.
using BackupDigestMap = std::map<std::string, std::pair<uint64_t, std::string>>;

// The SHA-256 of each of `names` in `folder` (read through the descriptor each is checked with,
// unless `known` has it already) and the record of them, flushed; an earlier record of ours there
// is replaced.
Status WriteBackupRecord(const PinnedFolder& folder, const std::string& table,
                         const std::vector<std::string>& names, const FileAttributes* like,
                         const BackupDigestMap* known = nullptr);

// The SHA-256s of a backup's files taken from the members they keep while the repair goes on, on
// threads of their own where the machine has more than one processor (hashing is the slowest
// part of reading a file: 535 MB of blobs take a third of a second). Each backup file is its
// member byte for byte (a copy compared with it, or the member itself once linked), and the
// members do not change under the family's exclusive lock.
class BackupDigests {
 public:
  BackupDigests() = default;
  ~BackupDigests();
  BackupDigests(const BackupDigests&) = delete;
  BackupDigests& operator=(const BackupDigests&) = delete;
  // `files`: (name in the backup, member's name in `folder`).
  void Start(std::shared_ptr<const PinnedFolder> folder,
             std::vector<std::pair<std::string, std::string>> files);
  // What was taken, once every thread is done; a member that could not be read is left out (the
  // record then takes the backup file itself).
  const BackupDigestMap& Take();

 private:
  void Work();
  std::shared_ptr<const PinnedFolder> folder_;
  std::vector<std::pair<std::string, std::string>> files_;
  std::vector<std::pair<uint64_t, std::string>> taken_;  // by file, "" where none was
  std::atomic<size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> workers_;
  BackupDigestMap map_;
  bool done_ = false;
};

// Whether `folder` holds the backup its record names for `table`: every file the record names,
// a regular file with one name, of its size and (with `hashes`) its SHA-256, and no other backup
// file (`backupFiles`, the Backup.* that stand there). NotFound when there is no record (a folder
// an earlier version made); Untrusted, saying what differs, otherwise.
Status CheckBackupRecord(const PinnedFolder& folder, const std::string& table,
                         const std::vector<std::string>& backupFiles, bool hashes);

}  // namespace engine

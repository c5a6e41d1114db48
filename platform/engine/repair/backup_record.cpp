// The record of a recovery folder's backup (backup_record.h).
#include "engine/repair/backup_record.h"

#include <algorithm>
#include <memory>
#include <sstream>
#include <system_error>

#include "engine/base/worker.h"
#include "engine/storage/length_fields.h"
#include "engine/storage/sha256.h"
#include "rtl/path.h"

namespace engine {

namespace {
constexpr char kMagic[] = "pxrepair backup record 1";
constexpr uint64_t kMostRecordBytes = uint64_t{1} << 20;  // a few lines for each backup file

// The file's SHA-256, read through the descriptor it was opened with, and its size; IOError
// when `stop` is set meanwhile.
Status Sha256Of(const HeldFile& file, std::string& hex, uint64_t& size,
                const std::atomic<bool>* stop = nullptr) {
  constexpr size_t kChunk = size_t{1} << 20;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kChunk]);
  Sha256 h;
  size = 0;
  for (;;) {
    if (stop && stop->load(std::memory_order_relaxed))
      return Status::IOError(file.path() + ": not read to its end");
    size_t got = 0;
    if (Status s = file.ReadAt(size, kChunk, buffer.get(), got); !s.ok()) return s;
    if (got == 0) break;
    h.Update(buffer.get(), got);
    size += got;
  }
  hex = Sha256::Hex(h.Finish());
  return Status::OK();
}

bool Decode(const std::string& text, BackupRecord& out) {
  std::istringstream in(text);
  std::string magic;
  if (!std::getline(in, magic) || magic != kMagic) return false;
  std::string tag;
  while (in >> tag) {
    if (tag == "end") return true;
    in.get();
    if (tag == "table") {
      if (!ReadLengthField(in, out.table)) return false;
    } else if (tag == "file") {
      BackupRecord::File f;
      if (!ReadLengthField(in, f.name) || !(in >> f.size >> f.sha256) || f.sha256.size() != 64)
        return false;
      out.files.push_back(std::move(f));
    } else {
      return false;
    }
  }
  return false;
}
}  // namespace

Status WriteBackupRecord(const PinnedFolder& folder, const std::string& table,
                         const std::vector<std::string>& names, const FileAttributes* like,
                         const BackupDigestMap* known) {
  std::string text = std::string(kMagic) + "\ntable " + LengthField(table) + "\n";
  for (const auto& n : names) {
    HeldFile file;
    if (Status s = folder.OpenFile(n, PinnedFolder::Access::kRead, file); !s.ok()) return s;
    std::string hex;
    uint64_t size = 0;
    const auto taken = known ? known->find(n) : BackupDigestMap::const_iterator{};
    if (known && taken != known->end() && taken->second.first == file.entry().identity.size) {
      size = taken->second.first;
      hex = taken->second.second;
    } else if (Status s = Sha256Of(file, hex, size); !s.ok()) {
      return s;
    }
    text += "file " + LengthField(n) + " " + std::to_string(size) + " " + hex + "\n";
  }
  text += "end\n";
  Entry stale;
  if (Status s = folder.Look(kBackupRecord, stale); !s.ok()) return s;
  if (stale.exists())
    if (Status s = folder.RemoveFile(kBackupRecord, stale.identity); !s.ok()) return s;
  HeldFile record;
  Status s = folder.MakeFile(kBackupRecord, like, record);
  if (s.ok())
    s = record.WriteAt(0, ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (s.ok()) s = record.Sync();
  if (s.ok()) s = record.Close();
  if (!s.ok() && record.entry().exists())
    (void)folder.RemoveFile(kBackupRecord, record.entry().identity);
  return s;
}

Status CheckBackupRecord(const PinnedFolder& folder, const std::string& table,
                         const std::vector<std::string>& backupFiles, bool hashes) {
  const std::string where = folder.path() + kBackupRecord;
  HeldFile file;
  if (Status s = folder.OpenFile(kBackupRecord, PinnedFolder::Access::kRead, file); !s.ok())
    return s.IsNotFound() ? s : Status::Untrusted(s.message());
  Bytes bytes;
  if (Status s = file.ReadAll(bytes, kMostRecordBytes); !s.ok())
    return Status::Untrusted(s.message());
  BackupRecord record;
  if (!Decode(std::string(bytes.begin(), bytes.end()), record))
    return Status::Untrusted(where + " cannot be read as the record of a backup");
  if (!rtl::SameFileName(record.table, table))
    return Status::Untrusted(folder.path() + " keeps a backup of " + record.table + ", not of " +
                             table);
  for (const auto& b : backupFiles) {
    const bool named = std::any_of(record.files.begin(), record.files.end(),
                                   [&](const BackupRecord::File& f) { return f.name == b; });
    if (!named)
      return Status::Untrusted(folder.path() + b + " is no file of the backup its record names");
  }
  for (const auto& f : record.files) {
    HeldFile held;
    const Status s = folder.OpenFile(f.name, PinnedFolder::Access::kRead, held);
    if (!s.ok())
      return Status::Untrusted(s.IsNotFound()
                                   ? folder.path() + f.name + ", a file of the backup, is gone"
                                   : s.message());
    if (held.entry().links != 1)
      return Status::Untrusted(held.path() + " has other names (hard links)");
    std::string hex;
    uint64_t size = held.entry().identity.size;
    if (hashes)
      if (Status h = Sha256Of(held, hex, size); !h.ok()) return h;
    if (size != f.size || (hashes && hex != f.sha256))
      return Status::Untrusted(held.path() + " is not the file the backup's record names (its " +
                               (size != f.size ? "size" : "SHA-256") + " differs)");
  }
  return Status::OK();
}

BackupDigests::~BackupDigests() {
  stop_ = true;
  for (auto& w : workers_) w.join();
}

void BackupDigests::Start(std::shared_ptr<const PinnedFolder> folder,
                          std::vector<std::pair<std::string, std::string>> files) {
  folder_ = std::move(folder);
  files_ = std::move(files);
  taken_.assign(files_.size(), {});
  if (!MoreThanOneProcessor()) return;  // taken where they are needed
  const size_t threads = std::min<size_t>(files_.size(), Processors() - 1);
  try {
    for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
  } catch (const std::system_error&) {
  }
}

void BackupDigests::Work() {
  for (size_t i; (i = next_.fetch_add(1)) < files_.size();) {
    HeldFile member;
    std::string hex;
    uint64_t size = 0;
    if (folder_->OpenFile(files_[i].second, PinnedFolder::Access::kRead, member).ok() &&
        Sha256Of(member, hex, size, &stop_).ok())
      taken_[i] = {size, hex};
  }
}

const BackupDigestMap& BackupDigests::Take() {
  if (done_) return map_;
  for (auto& w : workers_) w.join();
  workers_.clear();
  for (size_t i = 0; i < files_.size(); ++i)
    if (!taken_[i].second.empty()) map_[files_[i].first] = taken_[i];
  done_ = true;
  return map_;
}

}  // namespace engine

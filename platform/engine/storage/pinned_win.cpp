// Pinned folders over the Windows API (pinned.h): each folder opened without sharing deletion (so
// that it cannot be renamed or removed while held), reparse points refused; a hold is a file
// ".hold" in the folder that its holder keeps open alone and that goes when it is closed.
#include "engine/storage/pinned.h"

#include <windows.h>

#include <cerrno>

#include "rtl/wide.h"

namespace engine {

namespace {
// Builds full paths and relies on its open handles to keep them true: while a parent is pinned its
// folder cannot be renamed, so parent path plus name still means the same child. OpenPath starts a
// chain and Open adds one checked child; handle_ carries the pin, fd_ the handle of the hold file.
// The pin also stops our own deletions, so a folder's handle must be closed before the folder is
// removed, an order that RemoveClaimed and Remove both keep.
constexpr DWORD kShareNoDelete = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr char kHoldFile[] = ".hold";

Status LastError(const std::string& what) {
  // Read before the message is built, since other calls may replace the last error.
  const DWORD e = GetLastError();
  if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND)
    return Status::NotFound(what + ": no such folder");
  return Status::IOError(what + ": system error " + std::to_string(e));
}

HANDLE OpenFolder(const std::string& path) {
  // Listing access matters: a handle with attribute access alone takes no part in sharing checks
  // and would pin nothing. A link or a plain file opens here too, so Open looks at the attributes
  // afterwards.
  return CreateFileW(rtl::Wide(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                     kShareNoDelete, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Removes everything under `path` (a folder held by its parent's handle), a reparse point as
// itself.
Status Empty(const std::string& path) {
  // `path` must end in a separator, as "*" and the entry names are appended directly.
  WIN32_FIND_DATAW data;
  const HANDLE h = FindFirstFileExW(rtl::Wide(path + "*").c_str(), FindExInfoBasic, &data,
                                    FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE)
    return GetLastError() == ERROR_FILE_NOT_FOUND ? Status::OK() : LastError(path);
  // The entries are collected and the search closed before anything is deleted, since an open
  // search handle would keep its folder from being removed.
  std::vector<std::pair<std::string, DWORD>> entries;
  do {
    const std::string n = rtl::Utf8(data.cFileName);
    if (n != "." && n != "..") entries.emplace_back(n, data.dwFileAttributes);
  } while (FindNextFileW(h, &data));
  FindClose(h);
  for (const auto& [n, attributes] : entries) {
    const std::string p = path + n;
    const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // A link to a folder is not entered: its entries belong to the target and must survive.
    if (folder && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      if (Status s = Empty(p + "\\"); !s.ok()) return s;
    }
    // Windows refuses to delete an entry that is marked read-only.
    if (attributes & FILE_ATTRIBUTE_READONLY)
      SetFileAttributesW(rtl::Wide(p).c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    // A link goes by its kind: RemoveDirectoryW for one to a folder, DeleteFileW for one to a
    // file. Neither touches the target.
    const BOOL ok =
        folder ? RemoveDirectoryW(rtl::Wide(p).c_str()) : DeleteFileW(rtl::Wide(p).c_str());
    if (!ok) return LastError(p);
  }
  return Status::OK();
}
}  // namespace

PinnedFolder::~PinnedFolder() {
  // Closing this handle also deletes the hold file, which was opened with delete-on-close. Without
  // held_ there is no such handle in fd_.
  if (held_ && fd_ != -1) CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd_)));
  if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
}

Status PinnedFolder::OpenPath(const std::string& path, std::unique_ptr<PinnedFolder>& out) {
  const std::string p = path.empty() ? "." : path;
  // No FILE_FLAG_OPEN_REPARSE_POINT: a link given by the caller is followed, while Open refuses
  // one.
  const HANDLE h =
      CreateFileW(rtl::Wide(p).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, kShareNoDelete,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError(p);
  out.reset(new PinnedFolder);
  out->handle_ = h;
  // "C:\data" becomes "C:\data\", and an empty path stays empty, so names remain relative to the
  // current folder.
  out->path_ = path.empty() || path.back() == '\\' || path.back() == '/' ? path : path + "\\";
  return Status::OK();
}

// The attributes and the last flag have no effect here; a new folder takes its permissions from
// its parent.
Status PinnedFolder::Open(const PinnedFolder& parent, const std::string& name, bool create,
                          bool exclusive, const FileAttributes*, std::unique_ptr<PinnedFolder>& out,
                          bool) {
  const std::string path = parent.path_ + name;
  // The colon is refused as well, since it would name a drive or a file's stream.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\:") != std::string::npos)
    return Status::InvalidArgument(path + ": not a folder name");
  if (create) {
    if (!CreateDirectoryW(rtl::Wide(path).c_str(), nullptr)) {
      // Also the answer when a plain file has the name; the attribute check below refuses that.
      if (GetLastError() != ERROR_ALREADY_EXISTS) return LastError(path);
      if (exclusive) return Status::InvalidArgument(path + " exists");
    }
  }
  // Opened before it is checked: with the handle open the entry cannot be exchanged, so what the
  // checks find stays true.
  const HANDLE h = OpenFolder(path);
  if (h == INVALID_HANDLE_VALUE) return LastError(path);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) {
    // Taken before CloseHandle, which may change the last error.
    const Status s = LastError(path);
    CloseHandle(h);
    return s;
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    CloseHandle(h);
    return Status::NotATable(path + " is a link (a reparse point), and links are not followed");
  }
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(h);
    return Status::NotATable(path + " is not a folder");
  }
  out.reset(new PinnedFolder);
  out->handle_ = h;
  out->path_ = path + "\\";
  return Status::OK();
}

std::string PinnedFolder::ioPath() const { return path_; }

Status PinnedFolder::Hold() {
  if (held_) return Status::OK();
  // Share mode 0 keeps out every other open of the file, and that is the signal Unused looks for.
  // The system closes the handles of a process that dies, so its hold goes with it.
  const HANDLE h =
      CreateFileW(rtl::Wide(path_ + kHoldFile).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // Held already (by another handle of this process, or by another process): in use either way.
    if (GetLastError() == ERROR_SHARING_VIOLATION) return Status::OK();
    return LastError(path_ + kHoldFile);
  }
  // Windows handles have only 32 significant bits, so an int keeps them; the destructor widens the
  // value back.
  fd_ = static_cast<int>(reinterpret_cast<intptr_t>(h));
  held_ = true;
  return Status::OK();
}

bool PinnedFolder::Unused() {
  // Only a probe, closed at once: true leaves no claim on the folder. A hold of this object itself
  // also causes the sharing violation and gives false.
  const HANDLE h = CreateFileW(rtl::Wide(path_ + kHoldFile).c_str(), GENERIC_READ, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return true;
  }
  return GetLastError() != ERROR_SHARING_VIOLATION;
}

bool PinnedFolder::List(std::vector<std::string>& names) const {
  WIN32_FIND_DATAW data;
  const HANDLE h = FindFirstFileExW(rtl::Wide(path_ + "*").c_str(), FindExInfoBasic, &data,
                                    FindExSearchNameMatch, nullptr, 0);
  // Finding no entry is an empty list and a success; other failures give false.
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  do {
    // While the folder is held, ".hold" is among the names.
    const std::string n = rtl::Utf8(data.cFileName);
    if (n != "." && n != "..") names.push_back(n);
  } while (FindNextFileW(h, &data));
  FindClose(h);
  return true;
}

Status PinnedFolder::RemoveClaimed(std::unique_ptr<PinnedFolder>& child,
                                   const std::string& name) const {
  // The child's own handle does not share deletion, so Remove would fail while it is open.
  child.reset();
  return Remove(name);
}

Status PinnedFolder::Remove(const std::string& name) const {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\:") != std::string::npos)
    return Status::InvalidArgument(path_ + name + ": not a name");
  const std::string p = path_ + name;
  const DWORD attributes = GetFileAttributesW(rtl::Wide(p).c_str());
  // Something already gone counts as removed, so a repeated call succeeds.
  if (attributes == INVALID_FILE_ATTRIBUTES) return Status::OK();
  const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (folder && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    // Held while it is emptied: nothing can be put in its place meanwhile.
    const HANDLE h = OpenFolder(p);
    if (h == INVALID_HANDLE_VALUE) return LastError(p);
    const Status s = Empty(p + "\\");
    // Must come before RemoveDirectoryW below, which this handle would block.
    CloseHandle(h);
    if (!s.ok()) return s;
  }
  const BOOL ok =
      folder ? RemoveDirectoryW(rtl::Wide(p).c_str()) : DeleteFileW(rtl::Wide(p).c_str());
  return ok ? Status::OK() : LastError(p);
}

}  // namespace engine

// Pinned folders over the Windows API (pinned.h): each folder opened without sharing deletion (so
// that it cannot be renamed or removed while held), reparse points refused; a hold is a file
// ".hold" in the folder that its holder keeps open alone and that goes when it is closed.
#include "engine/storage/pinned.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <vector>

#include "engine/storage/native.h"
#include "rtl/wide.h"

namespace engine {

namespace {
// Leaves out FILE_SHARE_DELETE on purpose: while a handle opened with this mode lives, the system
// refuses to rename or delete the folder, and that refusal is what pinning rests on. Reading and
// writing stay shared, so several handles can pin one folder at a time.
constexpr DWORD kShareNoDelete = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr char kHoldFile[] = ".hold";

// Must run directly after the failing call, before any other Windows call can overwrite the
// thread's last error. This one words a missing name as a folder; SystemError does the same for
// files and tells more causes apart.
Status LastError(const std::string& what) {
  const DWORD e = GetLastError();
  if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND)
    return Status::NotFound(what + ": no such folder");
  return Status::IOError(what + ": system error " + std::to_string(e));
}

HANDLE OpenFolder(const std::string& path) {
  // Windows gives a handle to a folder only with FILE_FLAG_BACKUP_SEMANTICS.
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than its target, so that Open can see
  // the link and refuse it.
  return CreateFileW(rtl::Wide(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                     kShareNoDelete, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Files, unlike pinned folders, are opened with deletion shared. Without it, RemoveFile and
// MoveTo, which ask for DELETE access on a second handle, would meet a sharing violation while a
// HeldFile has the same file open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Callers join the name to path_ by plain concatenation, so it must not be able to lead out of the
// folder. A colon would name a drive or an alternate data stream, as in "a:b".
bool PlainName(const std::string& name) {
  // The explicit length 4 keeps the NUL in the set; a plain literal would end before it. A name
  // such as "a", NUL, "b" has to be refused because c_str() would hand the system only "a".
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\\:\0", 4)) == std::string::npos;
}

// Reads the thread's last error, so a caller that has to close a handle builds the status first or
// saves the code and restores it, as MoveTo does.
Status SystemError(const std::string& what) {
  const DWORD e = GetLastError();
  if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND)
    return Status::NotFound(what + ": no such file");
  if (e == ERROR_DISK_FULL || e == ERROR_HANDLE_DISK_FULL)
    return Status::NoSpace(what + ": no space left on the device");
  // Busy and denied files become errno values so that callers can tell them from a plain I/O
  // error.
  if (e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION)
    return Status::FromSystemError(what, EBUSY);
  if (e == ERROR_ACCESS_DENIED) return Status::FromSystemError(what, EACCES);
  return Status::IOError(what + ": system error " + std::to_string(e));
}

// Splits a count of 100 ns ticks into whole seconds and a remainder that is never negative, also
// for times before the zero point.
int64_t Seconds(const FILETIME& ft, int64_t& nsec) {
  const int64_t t =
      (static_cast<int64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) - 116444736000000000LL;
  // Adding 10000000 before the second remainder lifts a negative result. With t = 15000000 this
  // gives 500000000 ns and 1 second; with t = -1 it gives 999999900 ns, and the next line yields
  // -1 second, so the two still add up to the same instant.
  nsec = ((t % 10000000) + 10000000) % 10000000 * 100;
  return (t - nsec / 100) / 10000000;
}

// What the handle is: a file on a disk, a folder, a reparse point, or anything else.
bool Fill(HANDLE h, Entry& out) {
  BY_HANDLE_FILE_INFORMATION info{};
  // On failure the entry is left untouched and the last error stands for the caller to report.
  if (!GetFileInformationByHandle(h, &info)) return false;
  const DWORD a = info.dwFileAttributes;
  // The reparse test comes first because a link to a folder carries the directory attribute too;
  // in the other order it would pass for a real folder.
  out.kind = (a & FILE_ATTRIBUTE_REPARSE_POINT) ? Entry::Kind::kLink
             : (a & FILE_ATTRIBUTE_DIRECTORY)   ? Entry::Kind::kFolder
             : GetFileType(h) != FILE_TYPE_DISK ? Entry::Kind::kOther
                                                : Entry::Kind::kRegular;
  int64_t nsec = 0;
  const int64_t sec = Seconds(info.ftLastWriteTime, nsec);
  // Volume serial number and file index together tell one file from another. The 64-bit values
  // come in halves: a size with high 1 and low 5 is 4294967301 bytes. The cast before the shift is
  // needed, since a 32-bit value cannot be shifted by 32.
  out.identity = {info.dwVolumeSerialNumber,
                  static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow,
                  static_cast<uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow, sec, nsec};
  out.links = info.nNumberOfLinks;
  // Only the read-only attribute is turned into a mode here; access control lists play no part.
  out.mode = (a & FILE_ATTRIBUTE_READONLY) ? 0444 : 0644;
  return true;
}

// The name itself, a reparse point not followed.
HANDLE OpenName(const std::string& path, DWORD access, DWORD creation = OPEN_EXISTING) {
  return CreateFileW(
      rtl::Wide(path).c_str(), access, kShareAll, nullptr, creation,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Renames the file the handle holds (which must have been opened with DELETE access) to `to`;
// where the system takes no rename by handle, by its name in the held folder.
bool RenameHeld(HANDLE h, const std::string& from, const std::string& to, bool replace) {
  const std::wstring target = rtl::Wide(to);
  // FILE_RENAME_INFO ends in an array of one character, so adding the target's characters leaves
  // room for the closing NUL as well.
  std::vector<uint8_t> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  info->RootDirectory = nullptr;
  // Counted in bytes without the NUL: a target of 5 characters gives 10.
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::copy(target.begin(), target.end(), info->FileName);
  info->FileName[target.size()] = L'\0';
  if (h && SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(buffer.size())))
    return true;
  // Read at once, since it decides whether the move by name may be tried at all.
  const DWORD e = GetLastError();
  // A real refusal, such as a target that exists, ends here with the last error kept for the
  // caller. Only codes that mean the call itself is not supported lead on to the move by name,
  // which does not depend on the handle.
  if (h && e != ERROR_INVALID_PARAMETER && e != ERROR_NOT_SUPPORTED &&
      e != ERROR_CALL_NOT_IMPLEMENTED && e != ERROR_INVALID_FUNCTION)
    return false;
  return MoveFileExW(rtl::Wide(from).c_str(), target.c_str(),
                     (replace ? MOVEFILE_REPLACE_EXISTING : 0) | MOVEFILE_WRITE_THROUGH) != 0;
}

// Marks the file the handle holds to go when the last handle closes.
bool DeleteHeld(HANDLE h) {
  FILE_DISPOSITION_INFO d{};
  d.DeleteFile = TRUE;
  if (SetFileInformationByHandle(h, FileDispositionInfo, &d, sizeof d)) return true;
  if (GetLastError() != ERROR_ACCESS_DENIED) return false;
  // A read-only file: the attribute goes first.
  FILE_BASIC_INFO basic{};
  // The whole record is read first and written back with one attribute changed, so the file's
  // times stay as they were. The write needs FILE_WRITE_ATTRIBUTES on the handle, which is why
  // RemoveFile asks for it.
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return false;
  basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  // Zero in this field tells the system to leave the attributes alone. A file whose sole attribute
  // was read-only would therefore stay read-only without this line.
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  return SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic) &&
         SetFileInformationByHandle(h, FileDispositionInfo, &d, sizeof d);
}

// Removes everything under `path` (a folder held by its parent's handle), a reparse point as
// itself.
Status Empty(const std::string& path) {
  // The path must end in a separator, because "*" and the entry names are appended directly: "d\"
  // is searched as "d\*".
  WIN32_FIND_DATAW data;
  const HANDLE h = FindFirstFileExW(rtl::Wide(path + "*").c_str(), FindExInfoBasic, &data,
                                    FindExSearchNameMatch, nullptr, 0);
  // No match at all means there is nothing to remove, which counts as success.
  if (h == INVALID_HANDLE_VALUE)
    return GetLastError() == ERROR_FILE_NOT_FOUND ? Status::OK() : LastError(path);
  // Names are gathered first and removed after FindClose, so the listing neither runs over a
  // changing folder nor keeps it open during the removals.
  std::vector<std::pair<std::string, DWORD>> entries;
  do {
    const std::string n = rtl::Utf8(data.cFileName);
    if (n != "." && n != "..") entries.emplace_back(n, data.dwFileAttributes);
  } while (FindNextFileW(h, &data));
  FindClose(h);
  for (const auto& [n, attributes] : entries) {
    const std::string p = path + n;
    const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // A link to a folder is not entered; RemoveDirectoryW below takes away the link and leaves its
    // target's contents alone.
    if (folder && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      if (Status s = Empty(p + "\\"); !s.ok()) return s;
    }
    // DeleteFileW refuses a read-only file, so the attribute is cleared beforehand.
    if (attributes & FILE_ATTRIBUTE_READONLY)
      SetFileAttributesW(rtl::Wide(p).c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    const BOOL ok =
        folder ? RemoveDirectoryW(rtl::Wide(p).c_str()) : DeleteFileW(rtl::Wide(p).c_str());
    // The first failure ends the walk; what was removed before it stays removed.
    if (!ok) return LastError(p);
  }
  return Status::OK();
}
}  // namespace

PinnedFolder::~PinnedFolder() {
  // Undoes the narrowing done in Hold: the int is widened with its sign to a handle again. Closing
  // it also removes the hold file, which was opened to be deleted on close.
  if (held_ && fd_ != -1) CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd_)));
  if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
}

// Starting point for a chain of pins. Links in this path are followed, whereas Open refuses a link
// for each child folder.
Status PinnedFolder::OpenPath(const std::string& path, std::unique_ptr<PinnedFolder>& out) {
  const std::string p = path.empty() ? "." : path;
  const HANDLE h =
      CreateFileW(rtl::Wide(p).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, kShareNoDelete,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError(p);
  out.reset(new PinnedFolder);
  out->handle_ = h;
  // path_ is either empty or ends in a separator, and the other methods rely on that when they
  // append names. "data" becomes "data\", "data/" stays as it is, and an empty path stays empty so
  // that names resolve in the current directory.
  out->path_ = path.empty() || path.back() == '\\' || path.back() == '/' ? path : path + "\\";
  return Status::OK();
}

Status PinnedFolder::Open(const PinnedFolder& parent, const std::string& name, const OpenHow& how,
                          std::unique_ptr<PinnedFolder>& out) {
  const std::string path = parent.path_ + name;
  // Only a single path component is taken, so each level is opened and checked in its own call.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\:") != std::string::npos)
    return Status::InvalidArgument(path + ": not a folder name");
  if (how.create) {
    if (!CreateDirectoryW(rtl::Wide(path).c_str(), nullptr)) {
      // A name that is already there is accepted unless the caller wants exclusive creation. It
      // may still be a file or a link; the checks on the handle below sort that out.
      if (GetLastError() != ERROR_ALREADY_EXISTS) return LastError(path);
      if (how.exclusive) return Status::InvalidArgument(path + " exists");
    }
  }
  const HANDLE h = OpenFolder(path);
  if (h == INVALID_HANDLE_VALUE) return LastError(path);
  BY_HANDLE_FILE_INFORMATION info{};
  // The attributes are asked of the open handle, not of the path, so what is checked is the very
  // object that will be held.
  if (!GetFileInformationByHandle(h, &info)) {
    // The status is built before CloseHandle, which may change the last error.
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
  // Share mode 0 makes any second open for reading or writing fail, which is how Unused detects a
  // hold. OPEN_ALWAYS takes over a file left lying there. Since the system closes handles when a
  // process ends, the hold does not outlive a crash.
  const HANDLE h =
      CreateFileW(rtl::Wide(path_ + kHoldFile).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // Held already (by another handle of this process, or by another process): in use either way.
    if (GetLastError() == ERROR_SHARING_VIOLATION) return Status::OK();
    return LastError(path_ + kHoldFile);
  }
  // Windows handles carry only 32 significant bits, even in 64-bit programs, so the value fits an
  // int and can be restored by sign extension.
  fd_ = static_cast<int>(reinterpret_cast<intptr_t>(h));
  held_ = true;
  return Status::OK();
}

// Tries to open the hold file alone and closes it again at once. Only a sharing violation counts
// as in use; a missing file means unused. A hold taken through this same object counts as well.
bool PinnedFolder::Unused() {
  const HANDLE h = CreateFileW(rtl::Wide(path_ + kHoldFile).c_str(), GENERIC_READ, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return true;
  }
  return GetLastError() != ERROR_SHARING_VIOLATION;
}

Status PinnedFolder::Self(Entry& out) const {
  out = Entry{};
  if (!Fill(static_cast<HANDLE>(handle_), out)) return SystemError(path_);
  return Status::OK();
}

Status PinnedFolder::Look(const std::string& name, Entry& out) const {
  out = Entry{};
  if (!PlainName(name)) return Status::InvalidArgument(path_ + name + ": not a file name");
  const HANDLE h = OpenName(path_ + name, FILE_READ_ATTRIBUTES);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    // A missing name is not an error: the status is OK and the entry stays in its default state,
    // so callers must ask exists() before they use it.
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return Status::OK();
    return SystemError(path_ + name);
  }
  const bool ok = Fill(h, out);
  CloseHandle(h);
  return ok ? Status::OK() : SystemError(path_ + name);
}

namespace {
// A C runtime descriptor over the handle, as native::Open gives (the handle closed when none can
// be had).
int DescriptorOf(HANDLE h, bool writable) {
  // On success the descriptor owns the handle, and closing the descriptor closes both. Binary mode
  // keeps the runtime from translating line ends.
  const int fd =
      _open_osfhandle(reinterpret_cast<intptr_t>(h), writable ? _O_BINARY : _O_RDONLY | _O_BINARY);
  if (fd < 0) CloseHandle(h);
  return fd;
}
}  // namespace

// Looks at the name, opens it, then compares the two identities, so that a file swapped in between
// the steps is noticed.
Status PinnedFolder::OpenFile(const std::string& name, Access access, HeldFile& out) const {
  out = HeldFile{};
  const std::string path = path_ + name;
  Entry looked;
  if (Status s = Look(name, looked); !s.ok()) return s;
  if (!looked.exists()) return Status::NotFound(path + ": no such file");
  if (looked.kind == Entry::Kind::kLink)
    return Status::NotATable(path + " is a link (a reparse point), and links are not followed");
  if (!looked.regular())
    return Status::NotATable(path + " is not a regular file (" + EntryKindName(looked.kind) + ")");
  const DWORD rw = GENERIC_READ | (access == Access::kReadWrite ? GENERIC_WRITE : 0);
  // DELETE access is wanted so that PutInPlace can later rename through this handle. Where the
  // file's permissions deny it, the next line settles for plain reading or writing.
  HANDLE h = OpenName(path, rw | DELETE);
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) h = OpenName(path, rw);
  if (h == INVALID_HANDLE_VALUE) return SystemError(path);
  Entry held;
  // Checked on the opened handle, which from here on stays with this one file whatever happens to
  // the name.
  if (!Fill(h, held) || !held.regular() || !SameFile(held.identity, looked.identity)) {
    CloseHandle(h);
    return Status::Untrusted(path + " was replaced by another file while it was opened");
  }
  const int fd = DescriptorOf(h, access == Access::kReadWrite);
  if (fd < 0) return Status::FromSystemError(path, EMFILE);
  out = HeldFile(fd, h, name, path, held);
  return Status::OK();
}

Status PinnedFolder::MakeFile(const std::string& name, const FileAttributes* like,
                              HeldFile& out) const {
  out = HeldFile{};
  const std::string path = path_ + name;
  if (!PlainName(name)) return Status::InvalidArgument(path + ": not a file name");
  // CREATE_NEW tests for the name and creates the file in one step, so an existing file is never
  // opened or truncated here.
  const HANDLE h = CreateFileW(rtl::Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                               kShareAll, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS)
      return Status::Untrusted(
          path +
          " exists already: a file this program did not make stands where it writes a "
          "new one");
    return SystemError(path);
  }
  Entry made;
  if (!Fill(h, made)) {
    // The message is taken first because DeleteHeld makes further system calls; then the new file
    // is removed so that no empty one stays behind.
    const Status s = SystemError(path);
    DeleteHeld(h);
    CloseHandle(h);
    return s;
  }
  const int fd = DescriptorOf(h, true);
  if (fd < 0) return Status::FromSystemError(path, EMFILE);
  out = HeldFile(fd, h, name, path, made);
  // The mask keeps the permission bits and drops set-user-ID and set-group-ID: 04755 becomes 0755.
  if (like && like->valid)
    TakeOverAttributes(out.fd_, *like, like->mode & 07777 & ~uint32_t{06000});
  return Status::OK();
}

Status PinnedFolder::PutInPlace(HeldFile& file, const std::string& name, bool replace) const {
  const std::string path = path_ + name;
  if (!PlainName(name)) return Status::InvalidArgument(path + ": not a file name");
  // Comes before the rename, so a failure here leaves the file under its old name.
  if (Status s = Files().Step(IoPoint::kRename, file.path_); !s.ok()) return s;
  if (!RenameHeld(static_cast<HANDLE>(file.handle_), file.path_, path, replace)) {
    const DWORD e = GetLastError();
    if (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS)
      return Status::InvalidArgument(path + " exists already");
    return SystemError(file.path_ + " -> " + path);
  }
  // Updated as soon as the rename has succeeded and before the check, so the object names the new
  // place even when an error is returned below.
  file.name_ = name;
  file.path_ = path;
  Entry now;
  // Looks the new name up again and compares it with the identity noted when the file was opened
  // or made.
  if (Status s = Look(name, now); !s.ok()) return s;
  if (!now.exists() || !SameFile(now.identity, file.entry_.identity))
    return Status::Untrusted(path + " is not the file that was written: another process changed " +
                             path_ + " while it was put in place");
  return Status::OK();
}

Status PinnedFolder::RemoveFile(const std::string& name, const FileIdentity& checked) const {
  const std::string path = path_ + name;
  if (!PlainName(name)) return Status::InvalidArgument(path + ": not a file name");
  const HANDLE h = OpenName(path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    // Already gone is the wanted result, so it counts as success.
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return Status::OK();
    return SystemError(path);
  }
  Entry now;
  // The identity is compared on the handle that will do the deleting, so a file put under this
  // name after the check is not touched.
  if (!Fill(h, now) || now.kind == Entry::Kind::kFolder || !SameFile(now.identity, checked)) {
    CloseHandle(h);
    return Status::Untrusted(path +
                             " is no longer the file that was looked at; it was left as it is");
  }
  const bool ok = DeleteHeld(h);
  const Status s = ok ? Status::OK() : SystemError(path);
  CloseHandle(h);
  return s;
}

Status PinnedFolder::MoveTo(const std::string& name, const FileIdentity& checked,
                            const PinnedFolder& to, const std::string& toName) const {
  const std::string from = path_ + name, target = to.path_ + toName;
  if (!PlainName(toName)) return Status::InvalidArgument(target + ": not a file name");
  // Renaming by handle requires DELETE access. Unlike in RemoveFile, a missing source is an error
  // here.
  const HANDLE h = OpenName(from, DELETE | FILE_READ_ATTRIBUTES);
  if (h == INVALID_HANDLE_VALUE) return SystemError(from);
  Entry now;
  if (!Fill(h, now) || !SameFile(now.identity, checked)) {
    CloseHandle(h);
    return Status::Untrusted(from + " is no longer the file that was looked at; not moved");
  }
  if (Status s = Files().Step(IoPoint::kRename, from); !s.ok()) {
    CloseHandle(h);
    return s;
  }
  // Never replaces: an existing target makes the move fail.
  const bool ok = RenameHeld(h, from, target, false);
  const DWORD e = GetLastError();
  CloseHandle(h);
  if (!ok) {
    if (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS)
      return Status::InvalidArgument(target + " exists already");
    // CloseHandle may have changed the last error, so the saved code is put back for SystemError
    // to read.
    SetLastError(e);
    return SystemError(from + " -> " + target);
  }
  return Status::OK();
}

Status PinnedFolder::LinkTo(const HeldFile& file, const PinnedFolder& to,
                            const std::string& toName) const {
  const std::string target = to.path_ + toName;
  if (!PlainName(toName)) return Status::InvalidArgument(target + ": not a file name");
  if (Status s = Files().Step(IoPoint::kLink, target); !s.ok()) return s;
  // Hard links are made by name, not by handle, so the source could have been swapped just before;
  // hence the comparison afterwards.
  if (!CreateHardLinkW(rtl::Wide(target).c_str(), rtl::Wide(path_ + file.name_).c_str(), nullptr))
    return Status::IOError(file.path_ + " -> " + target + ": no hard link (system error " +
                           std::to_string(GetLastError()) + ")");
  Entry now;
  if (Status s = to.Look(toName, now); !s.ok()) return s;
  // On a mismatch the fresh link is removed again, by the identity just seen, so that RemoveFile's
  // own check lets it through.
  if (!SameFile(now.identity, file.entry_.identity)) {
    (void)to.RemoveFile(toName, now.identity);
    return Status::Untrusted(file.path_ + " was replaced by another process while it was linked");
  }
  return Status::OK();
}

Status PinnedFolder::Sync() const {
  // Renames are written through: nothing to flush, only the step to announce.
  return Files().Step(IoPoint::kSyncFolder, path_);
}

// Appends to names without clearing it. Files, folders and links are all listed, and so is the
// hold file while it exists.
bool PinnedFolder::List(std::vector<std::string>& names) const {
  WIN32_FIND_DATAW data;
  const HANDLE h = FindFirstFileExW(rtl::Wide(path_ + "*").c_str(), FindExInfoBasic, &data,
                                    FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  do {
    const std::string n = rtl::Utf8(data.cFileName);
    if (n != "." && n != "..") names.push_back(n);
  } while (FindNextFileW(h, &data));
  FindClose(h);
  return true;
}

Status PinnedFolder::RemoveClaimed(std::unique_ptr<PinnedFolder>& child,
                                   const std::string& name) const {
  // The child's handle does not share deletion, so it has to be closed before Remove can take the
  // folder away. Closing it also ends a hold the child had.
  child.reset();
  return Remove(name);
}

Status PinnedFolder::Remove(const std::string& name) const {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\:") != std::string::npos)
    return Status::InvalidArgument(path_ + name + ": not a name");
  const std::string p = path_ + name;
  const DWORD attributes = GetFileAttributesW(rtl::Wide(p).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return Status::OK();
  const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (folder && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    // Held while it is emptied: nothing can be put in its place meanwhile.
    const HANDLE h = OpenFolder(p);
    if (h == INVALID_HANDLE_VALUE) return LastError(p);
    const Status s = Empty(p + "\\");
    // The pin must go before RemoveDirectoryW, which it would block. Should something be added to
    // the folder in between, that call fails on a folder that is not empty and the error is
    // returned.
    CloseHandle(h);
    if (!s.ok()) return s;
  }
  const BOOL ok =
      folder ? RemoveDirectoryW(rtl::Wide(p).c_str()) : DeleteFileW(rtl::Wide(p).c_str());
  return ok ? Status::OK() : LastError(p);
}

}  // namespace engine

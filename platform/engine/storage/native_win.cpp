// The native layer over the Windows API: wide-character calls, files shared for reading, writing
// and deleting (as POSIX files are), C runtime descriptors over the system's handles, and the
// system's errors told in errno's terms.
#include "engine/storage/native.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "engine/base/status.h"
#include "engine/storage/native_calls.h"
#include "rtl/wide.h"

namespace engine::native {

namespace {

// Does the native layer's work through the Windows API and tells each failure as an errno value,
// so that callers test one set of numbers on both systems. ErrnoOf translates, with EIO for codes
// it does not list; Failed applies it to the last error and must run before another API call
// replaces that. FailedAs and Of then make the Status. Descriptors are the C runtime's, wrapped
// round system handles, and HandleOf gets the handle back for each call. What has no counterpart
// here does nothing or gives a fixed answer.
int ErrnoOf(DWORD e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_DRIVE: return ENOENT;
    // A server or share that cannot be reached is no typing error.
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_NETNAME_DELETED:
    case ERROR_REM_NOT_LIST:
    case ERROR_BAD_NET_RESP:
    case ERROR_UNEXP_NET_ERR:
    case ERROR_NETWORK_UNREACHABLE:
    case ERROR_HOST_UNREACHABLE:
    case ERROR_NO_NET_OR_BAD_PATH: return ENETUNREACH;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD: return EACCES;
    // EBUSY is the number on which FamilyLock::Acquire keeps trying, so a file another program
    // denies us is waited for like a lock.
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE: return EBUSY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED: return ENOSYS;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_INVALID_PARAMETER: return EINVAL;
    default: return EIO;
  }
}

// Fails with the system's last error, told in errno's terms (and noted, for its words).
int Failed() {
  const DWORD e = GetLastError();
  errno = ErrnoOf(e);
  // Notes the Windows code beside its errno, because many codes share one number.
  NoteWindowsError(e, errno);
  return -1;
}

// The share of a UNC path (\\server\share\..., or with forward slashes), "" for any other path.
std::wstring ShareOf(const std::string& path) {
  auto separator = [](char c) { return c == '\\' || c == '/'; };
  // Five characters are the least a share can have: two separators, a one-letter server, a
  // separator and a one-letter share. A '?' or '.' in third place begins a device path, not a
  // server's name.
  if (path.size() < 5 || !separator(path[0]) || !separator(path[1]) || path[2] == '?' ||
      path[2] == '.')
    return {};
  const size_t server = path.find_first_of("\\/", 2);
  if (server == std::string::npos || server == 2) return {};
  const size_t share = path.find_first_of("\\/", server + 1);
  // Cut after the share's name, or the whole path when nothing follows: //srv/data/x/y has its
  // separators at 5 and 10, so the first ten characters, //srv/data, are kept.
  std::string root = path.substr(0, share == std::string::npos ? path.size() : share);
  for (auto& c : root)
    if (c == '/') c = '\\';
  return rtl::Wide(root + "\\");
}

// A failed open of a path on a share: where the share itself cannot be reached (the server is
// off, the share gone, the network down), that is what failed, whatever the error said (some
// systems answer "path not found").
int FailedAt(const std::string& path) {
  Failed();
  // Only "not found" is in doubt; other errors already say what failed.
  if (errno != ENOENT) return -1;
  const std::wstring share = ShareOf(path);
  // If the share's root answers, the file really is missing and ENOENT stands. This probe may
  // change the system's last error, which Failed has already read.
  if (share.empty() || GetFileAttributesW(share.c_str()) != INVALID_FILE_ATTRIBUTES) return -1;
  errno = ENETUNREACH;
  NoteWindowsError(ERROR_BAD_NETPATH, errno);
  return -1;
}

// A failed call's Status, of the system's last error (a failure already told in errno: Of(path)).
Status FailedAs(const std::string& what) {
  Failed();
  return Status::FromSystemError(what, errno);
}
Status Of(const std::string& what) { return Status::FromSystemError(what, errno); }
// What a call on a descriptor acted on, in its Status's words.
constexpr char kOpenFile[] = "the open file";

// The descriptor still owns the handle: it is closed through Close, not with CloseHandle.
HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// 100 ns since 1601 -> seconds and nanoseconds since 1970.
void FromFileTime(const FILETIME& ft, int64_t& sec, int64_t& nsec) {
  const int64_t t =
      (static_cast<int64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) - 116444736000000000LL;
  sec = t / 10000000;
  nsec = (t % 10000000) * 100;
  // Division rounds towards zero, so times before 1970 need a borrow: t = -1 gives 0 s and -100
  // ns, turned into -1 s and 999999900 ns.
  if (nsec < 0) {
    nsec += 1000000000;
    --sec;
  }
}

FILETIME ToFileTime(int64_t sec, int64_t nsec) {
  // The reverse of FromFileTime, in steps of 100 ns: 1 s and 250 ns become 10000002 steps before
  // the shift to 1601, and the odd 50 ns are lost.
  const int64_t t = sec * 10000000 + nsec / 100 + 116444736000000000LL;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(t);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(t) >> 32);
  return ft;
}

// Returns 0, or -1 with errno set by Failed. The owner and group fields of `out` are left as they
// were.
int Fill(HANDLE h, Stat& out) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return Failed();
  out.folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // Any reparse point counts as a link, and is then not regular either.
  out.link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  out.regular = !out.folder && !out.link;
  // The read-only attribute means nothing on a folder.
  out.writable = out.folder || (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0;
  out.device = info.dwVolumeSerialNumber;
  // Together with the volume's serial number this tells whether two opens reached the same file,
  // which the family lock compares.
  out.inode = static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
  out.size = static_cast<uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
  out.links = info.nNumberOfLinks;
  // Made up from the read-only attribute alone; the file's access list is not consulted.
  out.mode = out.writable ? 0644 : 0444;
  FromFileTime(info.ftLastAccessTime, out.atimeSec, out.atimeNsec);
  FromFileTime(info.ftLastWriteTime, out.mtimeSec, out.mtimeNsec);
  return 0;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// A count must fit the API's 32-bit DWORD and the `long` we return, which has 32 bits on Windows.
// A request for 3 GiB moves at most 1 GiB, and the caller asks again for the rest.
constexpr DWORD kChunk = 1u << 30;  // the most one call moves

}  // namespace

// The permission bits are POSIX's: a file made here takes the rights its folder passes on.
int OpenDescriptor(const std::string& path, int flags, uint32_t /*mode*/) {
  DWORD access = 0;
  if (flags & kRead) access |= GENERIC_READ;
  if (flags & kWrite) access |= GENERIC_WRITE;
  DWORD creation = OPEN_EXISTING;
  // CREATE_NEW fails if the file exists; OPEN_ALWAYS opens it or makes it. kExclusive without
  // kCreate changes nothing here.
  if (flags & kCreate) creation = (flags & kExclusive) ? CREATE_NEW : OPEN_ALWAYS;
  DWORD attributes = FILE_ATTRIBUTE_NORMAL;
  // CreateFileW does not open a folder without this flag.
  if (flags & kFolder) attributes |= FILE_FLAG_BACKUP_SEMANTICS;
  // Unlike O_NOFOLLOW, this does not fail on a link but opens the link itself; a caller has to see
  // from StatOf that it is not a regular file.
  if (flags & kNoFollow) attributes |= FILE_FLAG_OPEN_REPARSE_POINT;
  if (flags & kSequential) attributes |= FILE_FLAG_SEQUENTIAL_SCAN;
  const HANDLE h = CreateFileW(rtl::Wide(path).c_str(), access, kShareAll, nullptr, creation,
                               attributes, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FailedAt(path);
  // Binary mode keeps the C runtime from translating line ends. On success the descriptor owns the
  // handle, and Close closes both.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h),
                                 (flags & kWrite) ? _O_BINARY : _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    // No descriptor took the handle over, so it is still ours to close.
    CloseHandle(h);
    errno = EMFILE;
    return -1;
  }
  return fd;
}

// _close and _dup report through errno itself, so the system's last error is not asked.
Status Close(int fd) { return _close(fd) == 0 ? Status::OK() : Of(kOpenFile); }
Status Duplicate(int fd, int& copy) {
  copy = _dup(fd);
  return copy >= 0 ? Status::OK() : Of(kOpenFile);
}

long ReadSome(int fd, void* buffer, size_t n) {
  DWORD got = 0;
  if (!ReadFile(HandleOf(fd), buffer, static_cast<DWORD>(std::min<size_t>(n, kChunk)), &got,
                nullptr)) {
    // The end of the file is no failure: it reads as 0 bytes, as on POSIX.
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    return Failed();
  }
  return static_cast<long>(got);
}

long WriteSome(int fd, const void* data, size_t n) {
  DWORD put = 0;
  if (!WriteFile(HandleOf(fd), data, static_cast<DWORD>(std::min<size_t>(n, kChunk)), &put,
                 nullptr))
    return Failed();
  return static_cast<long>(put);
}

long ReadSomeAt(int fd, void* buffer, size_t n, uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  // The offset travels in two halves: 5 GiB, 0x140000000, becomes Offset 0x40000000 and OffsetHigh
  // 1.
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  // The handle is a synchronous one, so the call still waits. Unlike pread it also moves the file
  // position, so a ReadSome afterwards would go on from there.
  if (!ReadFile(HandleOf(fd), buffer, static_cast<DWORD>(std::min<size_t>(n, kChunk)), &got, &at)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    return Failed();
  }
  return static_cast<long>(got);
}

long WriteSomeAt(int fd, const void* data, size_t n, uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD put = 0;
  // As with ReadSomeAt, the file position moves along; a count below n leaves the rest to the
  // caller.
  if (!WriteFile(HandleOf(fd), data, static_cast<DWORD>(std::min<size_t>(n, kChunk)), &put, &at))
    return Failed();
  return static_cast<long>(put);
}

// Flushing needs a handle with write access; a descriptor opened only for reading fails here.
Status Sync(int fd) { return FlushFileBuffers(HandleOf(fd)) ? Status::OK() : FailedAs(kOpenFile); }

Status Truncate(int fd, uint64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  // Sets the end without moving the file position. Shrinking a file that is mapped is refused,
  // which ErrnoOf tells as EBUSY.
  return SetFileInformationByHandle(HandleOf(fd), FileEndOfFileInfo, &end, sizeof end)
             ? Status::OK()
             : FailedAs(kOpenFile);
}

void StartWriteback(int, uint64_t, uint64_t) {}  // the system writes behind on its own

Status StatOf(int fd, Stat& out) {
  return Fill(HandleOf(fd), out) == 0 ? Status::OK() : Of(kOpenFile);
}

Status StatOf(const std::string& path, Stat& out, bool follow) {
  // The first flag lets folders be opened too; the second describes a link itself instead of what
  // it leads to.
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  const HANDLE h =
      CreateFileW(rtl::Wide(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    FailedAt(path);
    // FailedAt has already settled errno, perhaps as ENETUNREACH; FailedAs would ask the system
    // again and lose that.
    return Of(path);
  }
  const int r = Fill(h, out);
  // Kept because closing the handle comes before the Status is made.
  const int e = errno;
  CloseHandle(h);
  return r == 0 ? Status::OK() : Status::FromSystemError(path, e);
}

std::string LinkTarget(const std::string& path) {
  // The final path of what a link leads to.
  const HANDLE h = CreateFileW(rtl::Wide(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  // A dangling link gives "" here, where the POSIX version gives the link's text.
  if (h == INVALID_HANDLE_VALUE) return {};
  wchar_t buf[4096];
  const DWORD n = GetFinalPathNameByHandleW(h, buf, 4096, FILE_NAME_NORMALIZED);
  CloseHandle(h);
  // On success n leaves out the terminating zero; when the buffer is too small it is the size
  // needed, so 4096 or more means nothing usable was written.
  if (n == 0 || n >= 4096) return {};
  std::wstring w(buf, n);
  if (w.rfind(L"\\\\?\\", 0) == 0) w = w.substr(4);
  return rtl::Utf8(w);
}

bool Exists(const std::string& path) {
  // Looks at the name itself, so a dangling link exists by this answer, unlike on POSIX.
  return GetFileAttributesW(rtl::Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Judges by the read-only attribute alone; a file whose access rights refuse us still gives true,
// and the open then fails.
bool MayWrite(const std::string& path) {
  const DWORD a = GetFileAttributesW(rtl::Wide(path).c_str());
  if (a == INVALID_FILE_ATTRIBUTES) {
    Failed();
    return false;
  }
  if ((a & FILE_ATTRIBUTE_DIRECTORY) || !(a & FILE_ATTRIBUTE_READONLY)) return true;
  // No call failed here, so errno is set by hand for a caller that reports why.
  errno = EACCES;
  return false;
}

Status Remove(const std::string& path) {
  return DeleteFileW(rtl::Wide(path).c_str()) ? Status::OK() : FailedAs(path);
}

Status Rename(const std::string& from, const std::string& to) {
  // Write-through returns only once the move is on the disk, which matters because SyncFolder does
  // nothing here. Without the copy flag, a file's move to another volume fails.
  return MoveFileExW(rtl::Wide(from).c_str(), rtl::Wide(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
             ? Status::OK()
             : FailedAs(from + " -> " + to);
}

Status RenameNoReplace(const std::string& from, const std::string& to) {
  // Without the replace flag an existing target makes the call fail, told as EEXIST.
  return MoveFileExW(rtl::Wide(from).c_str(), rtl::Wide(to).c_str(), MOVEFILE_WRITE_THROUGH)
             ? Status::OK()
             : FailedAs(from + " -> " + to);
}

Status Link(const std::string& from, const std::string& to) {
  // The API takes the new name first, the existing file second.
  return CreateHardLinkW(rtl::Wide(to).c_str(), rtl::Wide(from).c_str(), nullptr)
             ? Status::OK()
             : FailedAs(from + " -> " + to);
}

Status MakeFolder(const std::string& path, uint32_t) {
  return CreateDirectoryW(rtl::Wide(path).c_str(), nullptr) ? Status::OK() : FailedAs(path);
}

Status MakeUniqueFolder(const std::string& base, const std::string& prefix, std::string& folder) {
  folder.clear();
  static std::atomic<unsigned> counter{0};
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // The counter sets apart calls made within one clock tick. The value need not be unique:
    // MakeFolder fails on a name that is taken, and that decides.
    uint64_t v = (static_cast<uint64_t>(GetCurrentProcessId()) << 20) ^ GetTickCount64() ^
                 (uint64_t{counter++} * 7919);
    std::string name = prefix;
    // Six base-36 digits, lowest first: v = 37 gives 'b', 'b' and then four times 'a'.
    for (int i = 0; i < 6; ++i, v /= 36) name += kLetters[v % 36];
    const std::string path = base + "\\" + name;
    const Status made = MakeFolder(path, 0700);
    if (made.ok()) folder = path;
    // Only a taken name is worth another try; a missing base or a refusal would fail the same way
    // a thousand times.
    if (made.ok() || made.systemError() != EEXIST) return made;
  }
  return Status::FromSystemError(base, EEXIST);
}

Status RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(rtl::Wide(path)), ec);
  return !ec ? Status::OK() : Status::FromSystemError(path, ec.default_error_condition().value());
}

Status ListFolder(const std::string& path, std::vector<std::string>& names) {
  const std::string pattern = (path.empty() ? std::string(".") : path) + "\\*";
  WIN32_FIND_DATAW data;
  const HANDLE h = FindFirstFileExW(rtl::Wide(pattern).c_str(), FindExInfoBasic, &data,
                                    FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) {
    // A drive's root lists no "." or "..", so an empty one matches nothing; a folder that is
    // missing gives another error.
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return Status::OK();  // no entries at all
    return FailedAs(path);
  }
  do {
    const std::string n = rtl::Utf8(data.cFileName);
    if (n != "." && n != "..") names.push_back(n);
  } while (FindNextFileW(h, &data));
  FindClose(h);
  return Status::OK();
}

// Reports success without flushing; Rename and RenameNoReplace ask for write-through themselves.
Status SyncFolder(const std::string&) { return Status::OK(); }

// Owner, group and mode bits are POSIX's; Fill reads no owner here that could be handed on.
void TakeOver(int, uint32_t, uint32_t, uint32_t) {}

void SetTimes(int fd, int64_t atimeSec, int64_t atimeNsec, int64_t mtimeSec, int64_t mtimeNsec) {
  const FILETIME a = ToFileTime(atimeSec, atimeNsec), m = ToFileTime(mtimeSec, mtimeNsec);
  // The null leaves the creation time as it is. A failure is ignored, as on POSIX.
  SetFileTime(HandleOf(fd), nullptr, &a, &m);
}

long CopySome(int, int, size_t, uint64_t) {
  // There is no range copy here, so the caller has to copy by reading and writing.
  errno = ENOSYS;
  return -1;
}

int ProcessId() { return static_cast<int>(GetCurrentProcessId()); }
uint32_t UserId() { return 0; }

bool ProcessRuns(long pid) {
  const HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!p)
    return GetLastError() != ERROR_INVALID_PARAMETER;  // no such process; otherwise not ours to ask
  DWORD code = 0;
  // A process that has ended can still be opened while someone holds a handle to it, so its exit
  // code decides. If that cannot be had, the process counts as running.
  const bool runs = !GetExitCodeProcess(p, &code) || code == STILL_ACTIVE;
  CloseHandle(p);
  return runs;
}

std::string TemporaryFolderBase() {
  if (const wchar_t* env = _wgetenv(L"TMPDIR"); env && *env) return rtl::Utf8(env);
  wchar_t buffer[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
  // A result above MAX_PATH is the size needed, not a length written. Separators at the end are
  // then cut, but not below three characters, so that "C:\" stays a root.
  if (n == 0 || n > MAX_PATH) return ".";
  while (n > 3 && (buffer[n - 1] == L'\\' || buffer[n - 1] == L'/')) --n;
  return rtl::Utf8(std::wstring_view(buffer, n));
}

// The temporary folder of a Windows user is that user's own.
bool IsFolderOwnedByUs(const Stat& st) { return st.folder; }

// ---- mappings ----

size_t MappingGranularity() {
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  // An offset for Map must be a multiple of this, which is larger than a page, usually 64 KiB.
  return si.dwAllocationGranularity;
}

bool Mapping::Map(int fd, size_t length, uint64_t offset) {
  if (length == 0) return false;
  // The zero sizes make the section as long as the file is now; an empty file cannot be mapped and
  // gives false.
  HANDLE section = CreateFileMappingW(HandleOf(fd), nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (!section) return false;
  // Only the part asked for is mapped. A view reaching past the section's end fails here, where
  // mmap would succeed and fault later.
  void* base = MapViewOfFile(section, FILE_MAP_READ, static_cast<DWORD>(offset >> 32),
                             static_cast<DWORD>(offset), length);
  if (!base) {
    CloseHandle(section);
    return false;
  }
  base_ = base;
  length_ = length;
  // Kept so that the destructor can close it after unmapping the view.
  section_ = section;
  return true;
}

Mapping::~Mapping() {
  if (!base_) return;
  UnmapViewOfFile(base_);
  CloseHandle(static_cast<HANDLE>(section_));
}

// Unlocking pages that are not locked takes them out of the working set.
void Mapping::Release() const {
  // The call reports failure for pages that were not locked, which is the normal case here, so its
  // result is not looked at.
  if (base_) VirtualUnlock(base_, length_);
}

// Windows refuses to shrink a file that is mapped.
bool Mapping::Truncated() const { return false; }

}  // namespace engine::native

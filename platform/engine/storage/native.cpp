// The calls of native.h that give a descriptor or a count, the same over both systems' calls
// (native_calls.h): a failure's Status keeps the number the system left in errno.
#include "engine/storage/native.h"

#include <cerrno>

#include "engine/storage/native_calls.h"

namespace engine::native {

Status Open(const std::string& path, int flags, int& fd, uint32_t mode) {
  fd = OpenDescriptor(path, flags, mode);
  return fd >= 0 ? Status::OK() : Status::FromSystemError(path, errno);
}

namespace {
constexpr char kOpenFile[] = "the open file";

// The Status of a call that moved `r` bytes (-1: failed, errno saying why).
Status Moved(long r, size_t& done) {
  done = r > 0 ? static_cast<size_t>(r) : 0;
  return r >= 0 ? Status::OK() : Status::FromSystemError(kOpenFile, errno);
}
}  // namespace

Status Read(int fd, void* buffer, size_t n, size_t& done) {
  return Moved(ReadSome(fd, buffer, n), done);
}
Status Write(int fd, const void* data, size_t n, size_t& done) {
  return Moved(WriteSome(fd, data, n), done);
}
Status ReadAt(int fd, void* buffer, size_t n, uint64_t offset, size_t& done) {
  return Moved(ReadSomeAt(fd, buffer, n, offset), done);
}
Status WriteAt(int fd, const void* data, size_t n, uint64_t offset, size_t& done) {
  return Moved(WriteSomeAt(fd, data, n, offset), done);
}
Status CopyRange(int in, int out, size_t n, uint64_t offset, size_t& done) {
  return Moved(CopySome(in, out, n, offset), done);
}

}  // namespace engine::native

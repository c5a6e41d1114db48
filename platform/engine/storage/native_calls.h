// The system's calls that give a descriptor or a count, as native_posix.cpp and native_win.cpp
// make them: -1 on failure, with the reason in errno (in POSIX's terms on both). native.cpp gives
// them to the rest of the engine as the Status of native.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace engine::native {

int OpenDescriptor(const std::string& path, int flags, uint32_t mode);
long ReadSome(int fd, void* buffer, size_t n);
long WriteSome(int fd, const void* data, size_t n);
long ReadSomeAt(int fd, void* buffer, size_t n, uint64_t offset);
long WriteSomeAt(int fd, const void* data, size_t n, uint64_t offset);
long CopySome(int in, int out, size_t n, uint64_t offset);

}  // namespace engine::native

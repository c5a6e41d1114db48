// What the family lock needs of the system (lock_posix.cpp, lock_win.cpp): the protocol itself
// is lock.cpp's, the same on both.
#pragma once

#include <string>

#include "engine/storage/lock.h"

namespace engine::locking {

enum class Try { kLocked, kBusy, kError };

// Locks an open file in the mode, without waiting; on kError, `error` says why.
Try LockFd(int fd, FamilyLock::Mode mode, std::string& error);

}  // namespace engine::locking

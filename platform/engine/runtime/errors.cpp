/*
 * Translates storage statuses into engine result codes, gives codes their message text and keeps
 * the details of the latest failure. A failing call returns through Fail, which stores the code
 * with its detail lines and hands the same code back; LastError reads that record later. The
 * record is one for the whole process, shared by its threads under a mutex.
 */
#include "engine/runtime/errors.h"

#include <mutex>

#include "engine/base/status.h"

namespace engine {

Result ResultOf(const Status& s, Result fallback) {
  switch (s.code()) {
    case Status::Code::kNotFound: return err::kTableNotFound;
    case Status::Code::kNotATable: return err::kNotATable;
    case Status::Code::kCorruption: return err::kStructureDamaged;
    case Status::Code::kIOError: return err::kIOError;
    case Status::Code::kNoSpace: return err::kDiskFull;
    case Status::Code::kLocked: return err::kTableLocked;
    case Status::Code::kConflict: return err::kRecordChanged;
    case Status::Code::kKeyViolation: return err::kKeyViolation;
    case Status::Code::kEncrypted: return err::kPasswordRequired;
    case Status::Code::kReadOnly: return err::kReadOnly;
    case Status::Code::kUntrusted: return err::kCannotOpenTable;
    // These codes have no result of their own, so the caller's fallback stands. That includes kOk:
    // a successful status gives the fallback, not err::kOk, so test for success first.
    case Status::Code::kOk:
    case Status::Code::kOutOfRange:
    case Status::Code::kInvalidArgument:
    case Status::Code::kNotSupported: break;
  }
  return fallback;
}

// The texts are string literals, so the pointer stays valid and must not be freed. An unlisted
// code gives nullptr, to be checked before building a std::string from it.
const char* ErrorText(Result code) {
  switch (code) {
    case err::kOk: return "Operation succeeded.";
    case err::kTableNotFound: return "Table does not exist.";
    case err::kNotATable: return "not a Paradox table";
    case err::kTableDamaged: return "Table is damaged.";
    case err::kIndexOutOfDate: return "Index is out of date.";
    case err::kKeyViolation: return "Key violation.";
    case err::kTableLocked: return "Table is locked by another process.";
    case err::kReadOnly: return "Table or folder is read-only.";
    case err::kPasswordRequired:
      return "Table is password-protected; remove the password in the program that owns the "
             "table, and this program can read it.";
    case err::kDiskFull: return "Not enough disk space.";
    case err::kIOError: return "File input or output failed.";
    case err::kCannotOpenTable: return "Cannot open table.";
    case err::kTableExists: return "Table already exists.";
    case err::kStructureDamaged: return "Table structure cannot be read.";
    case err::kNoCurrentRecord: return "No current record.";
    case err::kFieldRange: return "Value is out of range for the field.";
    case err::kRecordChanged: return "Record was changed or deleted by another user.";
    case err::kInvalidHandle: return "Invalid session handle.";
    case err::kInvalidParameter: return "Invalid parameter.";
    case err::kNotStarted: return "Database engine is not started.";
    case err::kNoTempDir: return "Cannot create the engine's temporary directory.";
    case err::kInvalidDescriptor: return "Table descriptor is invalid.";
    case err::kOutOfMemory: return "Not enough memory.";
    case err::kTooManySessions: return "Too many utility sessions.";
    case err::kSideTable: return "Cannot write a side table.";
    case err::kInterrupted: return "Operation was interrupted.";
    default: return nullptr;
  }
}

namespace {
// Distinct from the gMutex of engine.cpp, whose functions call Fail while holding theirs. Code
// under this lock must not call back into them, or the two could deadlock.
std::mutex gMutex;
ErrorContext gLast;
}  // namespace

// Replaces the previous code and entries together. Success does not reset them, so an old failure
// remains until the next Fail or ClearLastError.
Result Fail(Result code, std::vector<std::string> entries) {
  std::lock_guard lock(gMutex);
  gLast.code = code;
  gLast.entries = std::move(entries);
  return code;
}

ErrorContext LastError() {
  std::lock_guard lock(gMutex);
  // Returned as a copy made under the lock, so a later Fail cannot change what the caller holds.
  return gLast;
}

void ClearLastError() {
  std::lock_guard lock(gMutex);
  gLast = {};
}

}  // namespace engine

// The one status type of the engine's internals. It keeps a foreign file (NotATable) apart from
// bad bytes in a table (Corruption), from failing I/O (IOError) and from requests outside what a
// file holds (OutOfRange).
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace engine {

// The system's words for a failed call's error number (errno's, or the Windows error mapped to
// one): strerror's on POSIX; on Windows the system's own message, in its user's language, for
// the Windows error the number came from (base/system_error.cpp). An unreachable network path
// (ENETUNREACH) says so.
std::string SystemErrorText(int e);
#ifdef _WIN32
// The native layer notes the Windows error each failed call gave, with the number it mapped it
// to, so that the words are of that very error.
void NoteWindowsError(unsigned long windowsError, int e);
// The system's message for a Windows error, in UTF-8, on one line, without its full stop.
std::string WindowsErrorText(unsigned long windowsError);
#endif

class [[nodiscard]] Status {
 public:
  enum class Code {
    kOk,
    kNotATable,
    kCorruption,
    kIOError,
    kNoSpace,
    kOutOfRange,
    kNotFound,
    kInvalidArgument,
    kNotSupported,
    kLocked,
    kConflict,
    kKeyViolation,
    kEncrypted,
    kReadOnly,
    kUntrusted
  };

  Status() = default;
  static Status OK() { return {}; }
  // The file is no table family member at all (it failed the sanity gate).
  static Status NotATable(std::string m) { return {Code::kNotATable, std::move(m)}; }
  static Status Corruption(std::string m) { return {Code::kCorruption, std::move(m)}; }
  static Status IOError(std::string m) { return {Code::kIOError, std::move(m)}; }
  // A call of the system that failed with the error number `e` (errno, or the Windows error
  // mapped to one), while doing `what`: a full device or quota is NoSpace, anything else an
  // IOError that keeps the number, so that a refused access or a read-only medium is told from a
  // failing disk by the number (systemError()), never by the message's words.
  static Status FromSystemError(const std::string& what, int e) {
#ifdef EDQUOT
    if (e == EDQUOT) e = ENOSPC;
#endif
    Status s(
        e == ENOSPC ? Code::kNoSpace : Code::kIOError,
        e == ENOSPC ? what + ": no space left on the device" : what + ": " + SystemErrorText(e));
    s.systemError_ = e;
    return s;
  }
  // Failing I/O because the device (or the user's quota) is full.
  static Status NoSpace(std::string m) { return {Code::kNoSpace, std::move(m)}; }
  // Another process holds the family's lock.
  static Status Locked(std::string m) { return {Code::kLocked, std::move(m)}; }
  // The family changed on disk since it was read (another process wrote it).
  static Status Conflict(std::string m) { return {Code::kConflict, std::move(m)}; }
  // A keyed record whose key another record of the table has.
  static Status KeyViolation(std::string m) { return {Code::kKeyViolation, std::move(m)}; }
  static Status OutOfRange(std::string m) { return {Code::kOutOfRange, std::move(m)}; }
  static Status NotFound(std::string m) { return {Code::kNotFound, std::move(m)}; }
  static Status InvalidArgument(std::string m) { return {Code::kInvalidArgument, std::move(m)}; }
  static Status NotSupported(std::string m) { return {Code::kNotSupported, std::move(m)}; }
  // The table's records are encrypted (a password would be needed to read them).
  static Status Encrypted(std::string m) { return {Code::kEncrypted, std::move(m)}; }
  // A password-protected table, with what a user can do about it (kRemoveThePassword).
  static Status PasswordProtected();

  // A file or folder that must be written is read-only (to us, or by its mode).
  static Status ReadOnly(std::string m) { return {Code::kReadOnly, std::move(m)}; }
  // A file in the table's folder that this program would have to act on but did not make (a
  // journal that names files outside the family, a temporary file of another user): left alone.
  static Status Untrusted(std::string m) { return {Code::kUntrusted, std::move(m)}; }
  // The same kind of failure, told in other words.
  Status Reworded(std::string m) const {
    Status s(code_, std::move(m));
    s.systemError_ = systemError_;
    return s;
  }
  // The same failure as an IOError, for a caller that reports every failure of a step as one:
  // a status that is already one, or a full device (NoSpace), is kept as it is; any other becomes
  // an IOError in the same words. The system's error number goes with it either way.
  Status AsIOError() const {
    if (IsIOError() || IsNoSpace()) return *this;
    Status s(Code::kIOError, message_);
    s.systemError_ = systemError_;
    return s;
  }

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  const std::string& message() const { return message_; }
  // The system's error number of a failed call (FromSystemError), else 0.
  int systemError() const { return systemError_; }
  // Each test matches one kind: a foreign file is not corruption, a full disk is not a plain
  // I/O error.
  bool IsCorruption() const { return code_ == Code::kCorruption; }
  bool IsNotATable() const { return code_ == Code::kNotATable; }
  bool IsIOError() const { return code_ == Code::kIOError; }
  bool IsNoSpace() const { return code_ == Code::kNoSpace; }
  bool IsLocked() const { return code_ == Code::kLocked; }
  bool IsConflict() const { return code_ == Code::kConflict; }
  bool IsKeyViolation() const { return code_ == Code::kKeyViolation; }
  bool IsNotFound() const { return code_ == Code::kNotFound; }
  bool IsOutOfRange() const { return code_ == Code::kOutOfRange; }
  bool IsEncrypted() const { return code_ == Code::kEncrypted; }
  bool IsReadOnly() const { return code_ == Code::kReadOnly; }
  bool IsUntrusted() const { return code_ == Code::kUntrusted; }

 private:
  Status(Code c, std::string m) : code_(c), message_(std::move(m)) {}
  Code code_ = Code::kOk;
  int systemError_ = 0;
  std::string message_;
};

// What a user can do about a password-protected table, whose data this program cannot read.
inline constexpr char kRemoveThePassword[] =
    "remove the password in the program that owns the table, and this program can read it";
inline Status Status::PasswordProtected() {
  return Encrypted(
      std::string("the table is password-protected, and its data cannot be read without the "
                  "password: ") +
      kRemoveThePassword);
}

}  // namespace engine

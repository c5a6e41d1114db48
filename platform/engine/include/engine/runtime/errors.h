// Engine results: 16-bit codes (0 = success) with our own English texts, and the error context
// of the last failed call (the code plus entries such as the table's path), from which the
// data-access layer builds its messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace engine {

using Result = uint16_t;

namespace err {
inline constexpr Result kOk = 0;
// 0x21xx: tables and files
inline constexpr Result kTableNotFound = 0x2101;
inline constexpr Result kNotATable = 0x2102;
inline constexpr Result kTableDamaged = 0x2103;
inline constexpr Result kIndexOutOfDate = 0x2104;
inline constexpr Result kKeyViolation = 0x2105;
inline constexpr Result kTableLocked = 0x2106;
inline constexpr Result kReadOnly = 0x2107;
inline constexpr Result kPasswordRequired = 0x2108;
inline constexpr Result kDiskFull = 0x2109;
inline constexpr Result kIOError = 0x210A;
inline constexpr Result kCannotOpenTable = 0x210B;
inline constexpr Result kTableExists = 0x210C;
inline constexpr Result kStructureDamaged = 0x210D;
inline constexpr Result kNoCurrentRecord = 0x210E;
inline constexpr Result kFieldRange = 0x210F;
inline constexpr Result kRecordChanged = 0x2110;
// 0x22xx: calls and sessions
inline constexpr Result kInvalidHandle = 0x2201;
inline constexpr Result kInvalidParameter = 0x2202;
inline constexpr Result kNotStarted = 0x2203;
inline constexpr Result kNoTempDir = 0x2204;
inline constexpr Result kInvalidDescriptor = 0x2205;
inline constexpr Result kOutOfMemory = 0x2206;
inline constexpr Result kTooManySessions = 0x2207;
inline constexpr Result kSideTable = 0x2208;
inline constexpr Result kInterrupted = 0x2209;
}  // namespace err

class Status;
// The one conversion of an engine status to a result: NotFound -> table not found, NotATable ->
// not a table, Corruption -> structure damaged, IOError -> I/O error, NoSpace -> disk full,
// Locked -> table locked, Conflict -> record changed, Encrypted -> password required, ReadOnly ->
// read-only, Untrusted -> cannot open table (a file in its folder this program did not make is in
// the way); the other kinds (and OK, which is no failure to convert) give `fallback`.
Result ResultOf(const Status& s, Result fallback);

// Our text for a code, or nullptr when the engine has none.
const char* ErrorText(Result code);

struct ErrorContext {
  Result code = err::kOk;
  std::vector<std::string> entries;  // e.g. "Table: /data/ORDERS.DB"
};

// Records the context of a failed call and returns its code.
Result Fail(Result code, std::vector<std::string> entries = {});
// The context of the last failed call (kOk and no entries after ClearLastError).
ErrorContext LastError();
void ClearLastError();

}  // namespace engine

// The table utility library: utility sessions, verification, description and rebuild of
// tables. C-style calls returning 16-bit engine results (0 = success); the engine's error
// context names what failed.
//
// Cursor-properties record (TUFillCURProps), 427 bytes, little-endian, our own layout:
//     0  261  table path, NUL-terminated
//   261   32  driver type "PARADOX", NUL-padded
//   293    2  field count                 295    2  record size
//   297    2  key fields                  299    4  records (header count)
//   303    1  file version byte           304    1  block size in KiB
//   305    2  code page                   307    2  secondary indexes
//   309    2  blocks in file              311    1  keyed (0/1)
//   312    1  encrypted (0/1)             313    4  table stamp (0x60)
//   317   32  sort-order name, NUL-terminated
//   349   78  zero
#pragma once

#include <cstdint>

#include "engine/runtime/errors.h"

namespace tutil {

using Result = engine::Result;
using SessionHandle = uint16_t;

inline constexpr uint32_t kCurPropsSize = 427;
namespace curprops {
inline constexpr uint32_t kTableName = 0, kTableNameSize = 261;
inline constexpr uint32_t kDriver = 261, kDriverSize = 32;
inline constexpr uint32_t kFields = 293, kRecordSize = 295, kKeyFields = 297, kRecords = 299;
inline constexpr uint32_t kVersion = 303, kBlockKiB = 304, kCodePage = 305, kSecondaries = 307;
inline constexpr uint32_t kFileBlocks = 309, kKeyed = 311, kEncrypted = 312, kStamp = 313;
inline constexpr uint32_t kSortOrder = 317, kSortOrderSize = 32;
}  // namespace curprops

// The table descriptor: 682 bytes, packed, little-endian; its array members are 32-bit heap
// block references (rtl/heap.h), each block count x element size bytes.
inline constexpr uint32_t kTblDescSize = 682;
namespace tbldesc {
inline constexpr uint32_t kTableName = 0, kTableNameSize = 261;  // path, at most 255 + NUL
inline constexpr uint32_t kDriverType = 261, kDriverTypeSize = 32;
inline constexpr uint32_t kErrTable = 293, kErrTableSize = 261;
inline constexpr uint32_t kUserName = 554, kPassword = 586;  // 554..621 stay zero here
inline constexpr uint32_t kFieldCount = 622, kFieldOps = 624, kFieldArray = 628;
inline constexpr uint32_t kIndexCount = 632, kIndexOps = 634, kIndexArray = 638;
inline constexpr uint32_t kSecCount = 642, kSecOps = 644, kSecArray = 648;
inline constexpr uint32_t kValCount = 652, kValOps = 654, kValArray = 658;
inline constexpr uint32_t kRintCount = 662, kRintOps = 664, kRintArray = 668;
inline constexpr uint32_t kOptParamCount = 672, kOptParamArray = 674;
inline constexpr uint32_t kOptDataArray = 678;
}  // namespace tbldesc
// Element sizes of the seven arrays, in the order of the counts.
inline constexpr uint32_t kFieldDescSize = 62;
inline constexpr uint32_t kIndexDescSize = 893;
inline constexpr uint32_t kSecDescSize = 1064;
inline constexpr uint32_t kValCheckDescSize = 1219;
inline constexpr uint32_t kRintDescSize = 373;
inline constexpr uint32_t kOptParamDescSize = 62;  // optional parameters are field descriptors
inline constexpr uint32_t kOptDataSize = 128;
// The seven kinds in the order of the counts: the count member (none for option data), the
// array member and the element size.
struct DescriptorKind {
  int countMember;  // -1: the kind has no count member
  uint32_t arrayMember;
  uint32_t elementSize;
};
inline constexpr DescriptorKind kDescriptorKinds[7] = {
    {tbldesc::kFieldCount, tbldesc::kFieldArray, kFieldDescSize},
    {tbldesc::kIndexCount, tbldesc::kIndexArray, kIndexDescSize},
    {tbldesc::kSecCount, tbldesc::kSecArray, kSecDescSize},
    {tbldesc::kValCount, tbldesc::kValArray, kValCheckDescSize},
    {tbldesc::kRintCount, tbldesc::kRintArray, kRintDescSize},
    {tbldesc::kOptParamCount, tbldesc::kOptParamArray, kOptParamDescSize},
    {-1, tbldesc::kOptDataArray, kOptDataSize},
};

// What the session's last rebuild of a table did: a call of our own beside the library's, from
// which the window tells a repair that lost nothing from one that did (the repair's outcome,
// engine/repair/repair.h, decides it: kLosses). 300 bytes, little-endian:
//     0    4  records the header counted        4    4  records put back into the table
//     8    4  key violations set aside         12    4  problem records set aside
//    16    4  deleted remnants kept            20    4  blobs lost (the record keeps its leader)
//    24    4  keys the old indexes name that did not come back
//    28    1  structure partly guessed (0/1)   29    1  fields whose types are uncertain (<= 255)
//    30    2  indexes that could not be rebuilt
//    32  261  the recovery folder (backup and side tables), NUL-terminated
//   293    1  what was lost (losses::, 0 for nothing)
//   294    2  records put back that are suspect (at most 65535)
//   296    4  records the file held (where the whole chain contradicts the header's count)
inline constexpr uint32_t kRebuildSummarySize = 300;
namespace summary {
inline constexpr uint32_t kCounted = 0, kRecovered = 4, kKeyViolations = 8, kProblems = 12,
                          kDeleted = 16, kLostBlobs = 20;
inline constexpr uint32_t kLostKeys = 24, kGuessed = 28, kUncertain = 29, kDroppedIndexes = 30;
inline constexpr uint32_t kFolder = 32, kFolderSize = 261;
inline constexpr uint32_t kLosses = 293, kSuspect = 294, kHeld = 296;
}  // namespace summary
// The bits of summary::kLosses.
namespace losses {
inline constexpr uint8_t kRecords = 1;      // records did not come back, or were set aside
inline constexpr uint8_t kBlobs = 2;        // blobs lost
inline constexpr uint8_t kIndexes = 4;      // indexes not rebuilt
inline constexpr uint8_t kStructure = 8;    // the structure is partly guessed
inline constexpr uint8_t kSuspect = 16;     // records put back may not be as they were
inline constexpr uint8_t kWrongCount = 32;  // the header's count was wrong (no loss: see kHeld)
inline constexpr uint8_t kLost = kRecords | kBlobs | kIndexes | kStructure | kSuspect;
}  // namespace losses

// A new session handle, distinct from every open one; the engine must be running.
Result TUInit(SessionHandle* hSession);
// Ends a session; non-zero for a handle that is not open.
Result TUExit(SessionHandle hSession);
// Fills the 427-byte cursor-properties record from the table's header.
Result TUFillCURProps(SessionHandle hSession, const char* tableName, void* curProps);

// Verifies a table; writes the findings into the side table errTable and the verdict into
// *status (0 clean, 1 derived structures wrong, 2 data damaged, 3 structure unreadable).
inline constexpr uint32_t kVerifiedUnreadable = 3;
Result TUVerifyTable(SessionHandle hSession, const char* tableName, const char* driverType,
                     const char* errTableName, const char* password, uint32_t options,
                     uint32_t* status);
// The seven structure counts of a table.
Result TUGetCRTblDescCount(SessionHandle hSession, const char* tableName, uint16_t* fields,
                           uint16_t* indexes, uint16_t* securityRecords, uint16_t* validityChecks,
                           uint16_t* refIntegrity, uint16_t* optionalParams, uint16_t* optionData);
// Fills the 682-byte table descriptor and the blocks it names.
Result TUFillCRTblDesc(SessionHandle hSession, uint8_t* tblDesc, const char* tableName,
                       const char* password);
// Rebuilds the table from the descriptor.
Result TURebuildTable(SessionHandle hSession, const char* tableName, const char* driverType,
                      const char* backupTableName, const char* keyViolName,
                      const char* problemTableName, uint8_t* tblDesc);
// The summary of the session's last successful rebuild of the table (kRebuildSummarySize bytes);
// kTableNotFound when the session rebuilt no such table.
Result TUGetRebuildSummary(SessionHandle hSession, const char* tableName, void* summary);

}  // namespace tutil

// The header of every table family file (.DB, .PX, .Xnn/.Ynn, .XGn/.YGn).
//
// Layout (little-endian; see the format note, sections 2 to 4):
//   0x00 u16 recordSize        0x02 u16 headerSize       0x04 u8  fileType
//   0x05 u8  maxTableSize(KiB) 0x06 u32 numRecords       0x0A u16 nextBlock (chain length)
//   0x0C u16 fileBlocks        0x0E u16 firstBlock       0x10 u16 lastBlock
//   0x12 u16 unknown12         0x14 u8  modifiedFlags1   0x15 u8  indexFieldNumber
//   0x16 u32 ptr16 (RAM)       0x1A u32 ptr1A (RAM)      0x1E u16 indexRoot
//   0x20 u8  numIndexLevels    0x21 u16 numFields        0x23 u16 primaryKeyFields
//   0x25 u32 encryption1       0x29 u8  sortOrder        0x2A u8  modifiedFlags2
//   0x2B u8  unknown2B         0x2C u8  unknown2C        0x2D u8  changeCount1
//   0x2E u8  changeCount2      0x2F u8  unknown2F        0x30 u32 ptr30 (RAM)
//   0x34 u32 ptr34 (RAM)       0x38 u8  writeProtected   0x39 u8  fileVersion (V)
//   0x3A u16 maxBlocks         0x3C u8  unknown3C        0x3D u8  auxPasswords
//   0x3E u16 unknown3E (0x0F1F in data files)            0x40 u32 cryptInfoStart (RAM)
//   0x44 u32 cryptInfoEnd (RAM) 0x48 u8 unknown48        0x49 u32 autoInc
//   0x4D u16 firstFreeBlock    0x4F u8  indexUpdateRequired 0x50 u8 unknown50
//   0x51 u16 headerBytesUsed   0x53 u8, 0x54 u8 unknown  0x55 u8  flags55 (RI / index flags)
//   0x56 u8  unknown56 (0x20 in data files)              0x57 u8  unknown57
// Data-layout files with V >= 5 continue:
//   0x58 u16 fileVerID2        0x5A u16 fileVerID3       0x5C u32 encryption2
//   0x60 u32 tableStamp        0x64 u16 hiFieldID        0x66 u16 hiFieldIDinfo
//   0x68 u16 unknown68         0x6A u16 codePage         0x6C 4 bytes unknown6C
//   0x70 u16 changeCount4      0x72 6 bytes unknown72
// Then, from 0x78 (or 0x58): fieldInfo[nf] (type u8, size u8); tableNamePtr u32;
// data files only: fieldNamePtr[nf] u32; tableName area (79 bytes, 261 at V 12);
// data files only: field names (NUL-terminated), cryptInfo (encrypted tables), fieldNumbers[nf]
// i16, the sort-order name, and for .XGn the index name. Zero bytes up to headerSize.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/coding.h"
#include "engine/base/status.h"
#include "engine/format/format.h"

namespace engine {

struct FieldInfo {
  uint8_t type = 0;
  uint8_t size = 0;
  bool operator==(const FieldInfo&) const = default;
};

// clang-format off: one field a line, as the header lays them out.
#define PX_HEADER_FIXED_FIELDS(X)       \
  X(uint16_t, recordSize, 0x00)         \
  X(uint16_t, headerSize, 0x02)         \
  X(uint8_t, fileType, 0x04)            \
  X(uint8_t, maxTableSize, 0x05)        \
  X(uint32_t, numRecords, 0x06)         \
  X(uint16_t, nextBlock, 0x0A)          \
  X(uint16_t, fileBlocks, 0x0C)         \
  X(uint16_t, firstBlock, 0x0E)         \
  X(uint16_t, lastBlock, 0x10)          \
  X(uint16_t, unknown12, 0x12)          \
  X(uint8_t, modifiedFlags1, 0x14)      \
  X(uint8_t, indexFieldNumber, 0x15)    \
  X(uint32_t, ptr16, 0x16)              \
  X(uint32_t, ptr1A, 0x1A)              \
  X(uint16_t, indexRoot, 0x1E)          \
  X(uint8_t, numIndexLevels, 0x20)      \
  X(uint16_t, numFields, 0x21)          \
  X(uint16_t, primaryKeyFields, 0x23)   \
  X(uint32_t, encryption1, 0x25)        \
  X(uint8_t, sortOrder, 0x29)           \
  X(uint8_t, modifiedFlags2, 0x2A)      \
  X(uint8_t, unknown2B, 0x2B)           \
  X(uint8_t, unknown2C, 0x2C)           \
  X(uint8_t, changeCount1, 0x2D)        \
  X(uint8_t, changeCount2, 0x2E)        \
  X(uint8_t, unknown2F, 0x2F)           \
  X(uint32_t, ptr30, 0x30)              \
  X(uint32_t, ptr34, 0x34)              \
  X(uint8_t, writeProtected, 0x38)      \
  X(uint8_t, fileVersion, 0x39)         \
  X(uint16_t, maxBlocks, 0x3A)          \
  X(uint8_t, unknown3C, 0x3C)           \
  X(uint8_t, auxPasswords, 0x3D)        \
  X(uint16_t, unknown3E, 0x3E)          \
  X(uint32_t, cryptInfoStart, 0x40)     \
  X(uint32_t, cryptInfoEnd, 0x44)       \
  X(uint8_t, unknown48, 0x48)           \
  X(uint32_t, autoInc, 0x49)            \
  X(uint16_t, firstFreeBlock, 0x4D)     \
  X(uint8_t, indexUpdateRequired, 0x4F) \
  X(uint8_t, unknown50, 0x50)           \
  X(uint16_t, headerBytesUsed, 0x51)    \
  X(uint8_t, unknown53, 0x53)           \
  X(uint8_t, unknown54, 0x54)           \
  X(uint8_t, flags55, 0x55)             \
  X(uint8_t, unknown56, 0x56)           \
  X(uint8_t, unknown57, 0x57)

#define PX_HEADER_EXTENSION_FIELDS(X) \
  X(uint16_t, fileVerID2, 0x58)       \
  X(uint16_t, fileVerID3, 0x5A)       \
  X(uint32_t, encryption2, 0x5C)      \
  X(uint32_t, tableStamp, 0x60)       \
  X(uint16_t, hiFieldID, 0x64)        \
  X(uint16_t, hiFieldIDinfo, 0x66)    \
  X(uint16_t, unknown68, 0x68)        \
  X(uint16_t, codePage, 0x6A)         \
  X(uint32_t, unknown6C, 0x6C)        \
  X(uint16_t, changeCount4, 0x70)     \
  X(uint16_t, unknown72, 0x72)        \
  X(uint32_t, unknown74, 0x74)
// clang-format on

// Where each field of the header stands, by its name: hdr::fileType is 0x04, hdr::codePage 0x6A.
namespace hdr {
#define PX_HEADER_OFFSET(type, name, off) inline constexpr uint32_t name = off;
PX_HEADER_FIXED_FIELDS(PX_HEADER_OFFSET)
PX_HEADER_EXTENSION_FIELDS(PX_HEADER_OFFSET)
#undef PX_HEADER_OFFSET
}  // namespace hdr

struct TableHeader {
#define PX_DECLARE(type, name, off) type name = 0;
  PX_HEADER_FIXED_FIELDS(PX_DECLARE)
  PX_HEADER_EXTENSION_FIELDS(PX_DECLARE)
#undef PX_DECLARE

  bool hasExtension = false;  // 0x58..0x77 present (data-layout file, V >= 5)
  std::vector<FieldInfo> fieldInfo;
  uint32_t tableNamePtr = 0;
  std::vector<uint32_t> fieldNamePtrs;  // data-layout files only
  Bytes tableNameArea;                  // 79 or 261 bytes as stored
  std::vector<std::string> fieldNames;  // raw bytes, in the table's code page
  Bytes cryptInfo;                      // encrypted tables only
  std::vector<uint16_t> fieldNumbers;   // ids as stored (bit 15 = descending in X files)
  std::string sortOrderName;
  std::string indexName;  // .XGn only
  bool hasIndexName = false;

  uint32_t blockSize() const { return uint32_t{maxTableSize} * 1024; }
  bool isDataLayout() const { return IsDataLayout(fileType); }
  bool isIndexLayout() const { return IsIndexLayout(fileType); }
  bool isEncrypted() const;
  // The table's name as stored in the name area (up to the first NUL).
  std::string tableName() const;
  // Offset just past the last meaningful byte, computed from the variable part.
  uint32_t ComputeHeaderBytesUsed() const;

  // Decodes a header from the first bytes of a file. `fileSize` bounds what the numbers may
  // claim. Corruption when the bytes cannot be a header of this kind.
  static Status Decode(ByteView bytes, uint64_t fileSize, TableHeader& out);
  // headerSize bytes: the fixed part, the variable part, zeros up to headerSize.
  Bytes Encode() const;
};

// What a file plainly is when it is no Paradox file at all, by the bytes other formats begin
// with: "an empty file", "an OLE compound file" (Windows' thumbnail cache Thumbs.db, office
// documents), "an SQLite database", "an Access database"; nullptr for anything else (a Paradox
// file, damaged or not, or a file of a kind not told here).
const char* ForeignFormat(ByteView firstBytes, uint64_t fileSize);
// Bytes ForeignFormat looks at.
inline constexpr size_t kForeignSignatureSize = 20;

// The sanity gate: is this file a table family member at all? Checks only what every real file
// has (header size unit, file type, block size, version, file size); Corruption with a message
// naming the first failed check otherwise (NotATable naming the format, for a file that is
// plainly of another format).
Status CheckSanity(ByteView firstBytes, uint64_t fileSize);

// What a header says of its table's structure (type, record size, the fields' types, sizes, names
// and ids, the key, code page, sort order and table stamp) as one number that is the same from run
// to run: two headers of one structure have the same fingerprint.
uint64_t StructureFingerprint(const TableHeader& h);

}  // namespace engine

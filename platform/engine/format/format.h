// Constants of the table file family: file kinds, field types, sizes and limits.
#pragma once

#include <cstdint>
#include <string_view>

namespace engine {

// Header byte 0x04.
enum class FileType : uint8_t {
  KeyedDb = 0,       // .DB with a primary key
  PrimaryIndex = 1,  // .PX
  UnkeyedDb = 2,     // .DB without a key
  XNonMaintained = 3,
  YTree = 4,  // .Ynn
  XMaintained = 5,
  XgNonMaintained = 6,
  YgTree = 7,  // .YGn
  XgMaintained = 8,
};
inline constexpr uint8_t kMaxFileType = 8;

// Files laid out like a .DB (data blocks of records, field names, sort order).
inline bool IsDataLayout(uint8_t t) {
  return t == 0 || t == 2 || t == 3 || t == 5 || t == 6 || t == 8;
}
// Files laid out like a .PX (index blocks of key + 3 shorts).
inline bool IsIndexLayout(uint8_t t) { return t == 1 || t == 4 || t == 7; }
inline bool IsSecondaryData(uint8_t t) { return t == 3 || t == 5 || t == 6 || t == 8; }
inline bool IsComposite(uint8_t t) { return t == 6 || t == 8; }
inline bool IsMaintained(uint8_t t) { return t == 5 || t == 8; }

// fieldInfo type byte.
enum class FieldType : uint8_t {
  Alpha = 0x01,
  Date = 0x02,
  Short = 0x03,
  Long = 0x04,
  Money = 0x05,
  Number = 0x06,
  Logical = 0x09,
  Memo = 0x0C,
  Blob = 0x0D,
  FmtMemo = 0x0E,
  Ole = 0x0F,
  Graphic = 0x10,
  Time = 0x14,
  Timestamp = 0x15,
  AutoInc = 0x16,
  Bcd = 0x17,
  RawBytes = 0x18,  // "bytes": a fixed run of raw bytes
};

bool IsKnownFieldType(uint8_t code);
bool IsBlobType(FieldType t);
// The one-letter name used by the interactive product ("A", "N", "+", "#", ...).
std::string_view FieldTypeLetter(FieldType t);
std::string_view FieldTypeName(FieldType t);
// Bytes a field takes in the record, from its type and fieldInfo size byte; 0 when the pair is
// impossible (unknown type, wrong fixed size, alpha of size 0, blob leader above 240, ...).
uint16_t StoredFieldSize(uint8_t type, uint8_t sizeByte);

// Geometry.
inline constexpr uint32_t kHeaderUnit = 0x800;        // headerSize is a multiple of this
inline constexpr uint32_t kBlockHeaderSize = 6;       // next u16, prev u16, addDataSize i16
inline constexpr uint32_t kFixedHeaderSize = 0x58;    // common part of every header
inline constexpr uint32_t kExtendedHeaderEnd = 0x78;  // end of the V >= 5 data-file extension
inline constexpr uint32_t kIndexEntryTail = 6;        // block, count, unused: three shorts
inline constexpr uint32_t kBlobReferenceSize = 10;    // offset u32, length u32, modnr u16
inline constexpr uint32_t kBcdSize = 17;
inline constexpr uint32_t kMaxBlobLeader = 240;
inline constexpr uint32_t kMaxFieldNameLength = 25;  // documented; the reader allows more
inline constexpr uint32_t kMaxBlocks = 65535;
inline constexpr uint32_t kEncryptionConstant = 0xFF00FF00;

inline bool IsValidBlockSizeKiB(uint8_t kib) {
  return kib == 1 || kib == 2 || kib == 3 || kib == 4 || kib == 8 || kib == 16 || kib == 32;
}
// Table name area in the header: 79 bytes below level 12, 261 at level 12.
inline uint32_t TableNameAreaSize(uint8_t version) { return version >= 12 ? 261 : 79; }
// The V >= 5 extension (0x58..0x77) exists in data-layout files only.
inline bool HasHeaderExtension(uint8_t fileType, uint8_t version) {
  return IsDataLayout(fileType) && version >= 5;
}

// Logical values.
inline constexpr uint8_t kLogicalFalse = 0x80;
inline constexpr uint8_t kLogicalTrue = 0x81;
inline constexpr int64_t kMsPerDay = 86'400'000;
// Days where 0001-01-01 = 1; the valid entry range is 100-01-01 .. 9999-12-31.
inline constexpr int64_t kMinDate = 36160;
inline constexpr int64_t kMaxDate = 3652059;

}  // namespace engine

#include "engine/format/format.h"

namespace engine {

// The codes have gaps (07, 08, 0A, 0B, 11 to 13), so a range check would let unknown types
// through.
bool IsKnownFieldType(uint8_t code) {
  switch (code) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x06:
    case 0x09:
    case 0x0C:
    case 0x0D:
    case 0x0E:
    case 0x0F:
    case 0x10:
    case 0x14:
    case 0x15:
    case 0x16:
    case 0x17:
    case 0x18: return true;
    default: return false;
  }
}

bool IsBlobType(FieldType t) {
  return t == FieldType::Memo || t == FieldType::Blob || t == FieldType::FmtMemo ||
         t == FieldType::Ole || t == FieldType::Graphic;
}

std::string_view FieldTypeLetter(FieldType t) {
  switch (t) {
    case FieldType::Alpha: return "A";
    case FieldType::Date: return "D";
    case FieldType::Short: return "S";
    case FieldType::Long: return "I";
    case FieldType::Money: return "$";
    case FieldType::Number: return "N";
    case FieldType::Logical: return "L";
    case FieldType::Memo: return "M";
    case FieldType::Blob: return "B";
    case FieldType::FmtMemo: return "F";
    case FieldType::Ole: return "O";
    case FieldType::Graphic: return "G";
    case FieldType::Time: return "T";
    case FieldType::Timestamp: return "@";
    case FieldType::AutoInc: return "+";
    case FieldType::Bcd: return "#";
    case FieldType::RawBytes: return "Y";
  }
  return "?";
}

std::string_view FieldTypeName(FieldType t) {
  switch (t) {
    case FieldType::Alpha: return "alpha";
    case FieldType::Date: return "date";
    case FieldType::Short: return "short";
    case FieldType::Long: return "long";
    case FieldType::Money: return "money";
    case FieldType::Number: return "number";
    case FieldType::Logical: return "logical";
    case FieldType::Memo: return "memo";
    case FieldType::Blob: return "blob";
    case FieldType::FmtMemo: return "formatted memo";
    case FieldType::Ole: return "ole";
    case FieldType::Graphic: return "graphic";
    case FieldType::Time: return "time";
    case FieldType::Timestamp: return "timestamp";
    case FieldType::AutoInc: return "autoincrement";
    case FieldType::Bcd: return "bcd";
    case FieldType::RawBytes: return "bytes";
  }
  return "unknown";
}

uint16_t StoredFieldSize(uint8_t type, uint8_t size) {
  switch (static_cast<FieldType>(type)) {
    case FieldType::Alpha:
    case FieldType::RawBytes: return size;  // 0 is impossible and stays 0
    case FieldType::Date:
    case FieldType::Long:
    case FieldType::Time:
    case FieldType::AutoInc: return size == 4 ? 4 : 0;
    case FieldType::Short: return size == 2 ? 2 : 0;
    case FieldType::Money:
    case FieldType::Number:
    case FieldType::Timestamp: return size == 8 ? 8 : 0;
    case FieldType::Logical: return size == 1 ? 1 : 0;
    case FieldType::Memo:
      return (size >= kBlobReferenceSize + 1 && size <= kBlobReferenceSize + kMaxBlobLeader) ? size
                                                                                             : 0;
    case FieldType::Blob:
    case FieldType::FmtMemo:
    case FieldType::Ole:
    case FieldType::Graphic:
      return (size >= kBlobReferenceSize && size <= kBlobReferenceSize + kMaxBlobLeader) ? size : 0;
    case FieldType::Bcd: return size <= 32 ? kBcdSize : 0;
  }
  return 0;
}

}  // namespace engine

// The element records that TUFillCRTblDesc writes into the descriptor's blocks, and that
// TURebuildTable reads back. Our own layouts, little-endian, designed for what a rebuild needs.
//
// Field descriptor (62 bytes), one per field in field order; also used for the optional
// parameters:
//     0  u16  position (1-based)           2  32  name, NUL-terminated (table code page)
//    34  u8   type code (fieldInfo)       35  u8  size byte (fieldInfo)
//    36  u16  bytes in the record         38  u16 field id
//    40  u32  offset in the record        44  u8  1 = part of the primary key
//    45  17   zero
// Index descriptor (893 bytes), the primary index first (keyed tables), then each secondary:
//     0  u8   1 = primary, 2 = secondary   1  u8  file type (1, 3, 5, 6, 8)
//     2  u16  number of fields             4  16 x u16 field positions (1-based)
//    36  16 x u8 1 = descending           52  u8  1 = maintained
//    53  u8   1 = composite (.XGn)        54  u8  index flags (header byte 0x55)
//    55  261  index name                 316  261 index data file name (.PX, .Xnn, .XGn)
//   577  261  index tree file name (.Ynn, .YGn; "" for the primary)
//   838  55   zero
// Security (1064), validity-check (1219) and referential-integrity (373) descriptors: the library
// reads none of these from a table (no password support; the .VAL is opaque and copied whole),
// so their counts are 0.
// Optional parameters: field descriptors whose name is the parameter's; option data (128 bytes
// each, in the same order): u32 value at 0, then a NUL-terminated text at 4.
//   LEVEL (version byte), BLOCK SIZE (KiB), CODE PAGE, SORT ORDER (id byte; text = its name),
//   TABLE STAMP, AUTOINC, NEXT FIELD ID, HEADER SIZE, RI FLAGS (header byte 0x55)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/repair/repair.h"

namespace tutil {
namespace fielddesc {
inline constexpr uint32_t kPosition = 0, kName = 2, kNameSize = 32, kType = 34, kSizeByte = 35,
                          kStoredSize = 36, kId = 38, kOffset = 40, kKey = 44;
}
namespace indexdesc {
inline constexpr uint32_t kKind = 0, kFileType = 1, kFieldCount = 2, kFields = 4, kMaxFields = 16,
                          kDescending = 36, kMaintained = 52, kComposite = 53, kFlags = 54,
                          kName = 55, kDataFile = 316, kTreeFile = 577, kNameSize = 261;
}
namespace optiondata {
inline constexpr uint32_t kValue = 0, kText = 4, kTextSize = 124;
}

// A NUL-terminated text of a descriptor member at most `width` bytes wide.
inline std::string DescriptorText(const uint8_t* p, size_t width) {
  size_t n = 0;
  while (n < width && p[n]) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

// The optional parameters, in descriptor order.
inline const std::vector<std::string>& OptionalParameterNames() {
  static const std::vector<std::string> names{"LEVEL",         "BLOCK SIZE",  "CODE PAGE",
                                              "SORT ORDER",    "TABLE STAMP", "AUTOINC",
                                              "NEXT FIELD ID", "HEADER SIZE", "RI FLAGS"};
  return names;
}

// The structure a descriptor for the table at `path` asks a rebuild to write, or why it could not
// be read (InvalidArgument when it names another table or driver, when a block is smaller than
// its count, or when a field, index or name is impossible).
engine::StructureToWrite FromDescriptor(const uint8_t* desc, const std::string& path);

}  // namespace tutil

// A table descriptor (TBLDesc) made ready for TUFillCRTblDesc, as a caller of the library makes
// it: the table's path, the driver "PARADOX", the error table's name, and a heap block for each
// element array at the counts TUGetCRTblDescCount gave (tutil.h). The blocks are released with
// it, after the rebuild that reads them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "engine/base/coding.h"
#include "rtl/heap.h"
#include "tutil/tutil.h"

namespace tutil {

class DescriptorBlocks {
 public:
  DescriptorBlocks(const std::string& table, const uint16_t (&counts)[7],
                   const char* errTable = "Rebuild.DB") {
    std::strncpy(reinterpret_cast<char*>(bytes_ + tbldesc::kTableName), table.c_str(),
                 tbldesc::kTableNameSize - 6);
    std::strncpy(reinterpret_cast<char*>(bytes_ + tbldesc::kDriverType), "PARADOX",
                 tbldesc::kDriverTypeSize - 1);
    std::strncpy(reinterpret_cast<char*>(bytes_ + tbldesc::kErrTable), errTable,
                 tbldesc::kErrTableSize - 1);
    for (int i = 0; i < 7; ++i) {
      const DescriptorKind& k = kDescriptorKinds[i];
      if (k.countMember >= 0) engine::PutLE16(bytes_ + k.countMember, counts[i]);
      blocks_[i] = rtl::GetMem(uint64_t{counts[i]} * k.elementSize);
      engine::PutLE32(bytes_ + k.arrayMember, blocks_[i]);
    }
  }
  ~DescriptorBlocks() {
    for (rtl::BlockRef b : blocks_) rtl::FreeMem(b);
  }
  DescriptorBlocks(const DescriptorBlocks&) = delete;
  DescriptorBlocks& operator=(const DescriptorBlocks&) = delete;

  uint8_t* bytes() { return bytes_; }

 private:
  uint8_t bytes_[kTblDescSize] = {};
  rtl::BlockRef blocks_[7] = {};
};

}  // namespace tutil

// Secondary indexes against their table.
//
// The X file is a keyed table of its own; each X record is
//   keyed table:   [indexed fields] + [the table's key fields] + Blk Num (short: DB block)
//   unkeyed table: [indexed fields] + Tup No (long, 1-based) + Blk Num (short) + Tup Offset
//                  (short: byte offset of the record in the block's record area)
// and the Y file is the X file's primary index.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/format/index.h"
#include "engine/table.h"

namespace engine {

struct XRecordRef {
  Bytes indexed;   // the indexed fields' bytes
  Bytes key;       // the table's key fields (keyed tables)
  int64_t tupleNo = -1;   // unkeyed tables
  uint16_t block = 0;
  int64_t tupleOffset = -1;  // unkeyed tables
};

// Decodes one X record by the X file's fields (Table::DecodeFields of its header).
XRecordRef DecodeXRecord(const std::vector<FieldDesc>& xfields, const SecondaryDef& def, bool tableKeyed,
                         const uint8_t* rec);

// The X file's fields are the indexed fields followed by the record reference that fits the
// table (its key fields and Blk Num, or Tup No, Blk Num and Tup Offset), so DecodeXRecord may
// read them.
bool XFieldsFitTable(const std::vector<FieldDesc>& xfields, const SecondaryDef& def, const Table& table);

// One X record per table record, each pointing at the block (and, unkeyed, the place) that holds
// the record with the same fields. Returns true when the index agrees with the table.
bool CheckSecondaryAgainstTable(const Table& table, const TableFile& x, const SecondaryDef& def, Severity severity,
                                Reporter& rep);

}  // namespace engine

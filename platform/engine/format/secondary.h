// Secondary indexes against their table.
//
// The X file is a keyed table of its own; each X record is
//   keyed table:   [indexed fields] + [the table's key fields] + Blk Num (short: DB block)
//   unkeyed table: [indexed fields] + Tup No (long, 1-based) + Blk Num (short) + Tup Offset
//                  (short: byte offset of the record in the block's record area)
// and the Y file is the X file's primary index.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/format/codepage.h"
#include "engine/format/collation.h"
#include "engine/format/field.h"
#include "engine/format/header.h"
#include "engine/format/index.h"
#include "engine/storage/fsys.h"
#include "engine/storage/replace.h"

namespace engine {

// A secondary index definition read from an X file's header.
struct SecondaryDef {
  std::string xFile, yFile;
  uint8_t fileType = 0;
  std::vector<uint16_t> fields;  // DB field positions, 0-based, in index order
  std::vector<bool> descending;  // per indexed field
  std::string name;              // index name (.XGn); "" for .Xnn
  uint8_t flags55 = 0;
  bool maintained() const { return IsMaintained(fileType); }
  bool composite() const { return IsComposite(fileType); }
  // Its alpha fields held upper-cased and compared so (flags55).
  bool caseInsensitive() const { return IsCaseInsensitiveIndex(flags55); }
};
// Reads the definition from an X header; nothing when the header does not hold together with
// the table (indexed positions outside the table's fields).
std::optional<SecondaryDef> ReadSecondaryDef(const TableHeader& x, const TableHeader& db);

struct XRecordRef {
  Bytes indexed;         // the indexed fields' bytes
  Bytes key;             // the table's key fields (keyed tables)
  int64_t tupleNo = -1;  // unkeyed tables
  uint16_t block = 0;
  int64_t tupleOffset = -1;  // unkeyed tables
};

// Decodes one X record by the X file's fields (Table::DecodeFields of its header).
XRecordRef DecodeXRecord(const std::vector<FieldDesc>& xfields, const SecondaryDef& def,
                         bool tableKeyed, const uint8_t* rec);

// The X file's fields are the indexed fields followed by the record reference that fits the
// table of these `fields` (its key fields and Blk Num, or Tup No, Blk Num and Tup Offset), so
// DecodeXRecord may read them.
bool XFieldsFitTable(const std::vector<FieldDesc>& xfields, const SecondaryDef& def,
                     const std::vector<FieldDesc>& fields, bool keyed, uint16_t keyFields);

// ---- building ----

struct SecondaryDesign {
  std::vector<uint16_t> fields;  // table field positions, 0-based
  std::vector<bool> descending;
  bool composite = true;  // .XGn (else .Xnn)
  bool maintained = true;
  std::string indexName;     // .XGn only
  std::string xName, yName;  // file names; "" for the default (stem + .XG0/.X02 ...)
  uint8_t flags55 = 0;
  std::optional<TableHeader> xTemplate, yTemplate;
};

// The one layout of the X record of a table record: the writer lays X records by it, a post makes
// the X record of the record it writes by it, and verification compares X records with it.
class XRecordLayout {
 public:
  // `indexed`: the table field positions the index holds, in its order. A case-insensitive index
  // (flags55 bit 0x01) holds its alpha fields upper-cased in the code page, as the sort order's
  // language cases them (CasingOf).
  XRecordLayout(const std::vector<FieldDesc>& tableFields, uint16_t keyFields,
                const std::vector<uint16_t>& indexed, bool caseInsensitive, int codePage,
                const std::string& sortOrder);
  // The indexed fields of a table record as the index holds them, into `out` (whose room is used
  // again: a walk over every record asks for them).
  void Indexed(const uint8_t* rec, Bytes& out) const;
  // The X record of a table record in block `block`: the indexed fields, then the table's key
  // fields and the block (keyed table), or the tuple number (1-based), the block and the
  // record's offset in the block's record area (unkeyed); recordSize() bytes at `out`.
  void Fill(const uint8_t* rec, int64_t block, uint32_t tupleNo, uint16_t slot, uint8_t* out) const;
  uint32_t recordSize() const { return recordSize_; }

 private:
  uint32_t IndexedInto(const uint8_t* rec, uint8_t* out) const;
  std::vector<FieldDesc> indexed_;
  uint32_t indexedSize_ = 0, keySize_ = 0, tableRecordSize_ = 0, recordSize_ = 0;
  bool keyed_ = false;
  const CodePageText* text_ = nullptr;  // the folding of a case-insensitive index
};

// The X records of a secondary index over data blocks given as (first record, count), sorted in
// index order by the collation of the sort order, with the X file's fields. blockNumbers names
// each block (default 1, 2, ...). The records lie one after another in `laid` (in the table's
// order); `records` points at them in index order (a move keeps the pointers valid; a copy would
// not, so there is none).
// The X file's fields: their types and sizes, names, numbers, and the record size.
struct SecondaryFields {
  std::vector<FieldInfo> info;
  std::vector<std::string> names;
  std::vector<uint16_t> numbers;
  uint32_t recordSize = 0;
};
struct SecondaryLayout : SecondaryFields {
  Bytes laid;
  std::vector<const uint8_t*> records;
  SecondaryLayout() = default;
  SecondaryLayout(SecondaryLayout&&) = default;
  SecondaryLayout& operator=(SecondaryLayout&&) = default;
};
SecondaryLayout LaySecondary(const std::vector<FieldDesc>& fields, uint16_t keyFields,
                             const std::vector<FieldInfo>& info,
                             const std::vector<std::pair<const uint8_t*, uint16_t>>& perBlock,
                             uint32_t recordSize, const SecondaryDesign& sec, int codePage,
                             const std::string& sortOrder,
                             const std::vector<uint16_t>& blockNumbers = {});

// The X and Y files of one secondary index of a family being built (writer.h), over the new
// .DB's blocks as `perBlock` gives them, added to `out`. Files the design does not name are named
// after `tableFile` (stem, and the case of its extension); composite ones are numbered by
// `nextComposite`.
// With `stream`, the X file is written as its blocks are laid, to a temporary file beside its
// target (TemporaryName) listed in `out.staged`, and its records are sorted within the stream's
// budget; without, everything is built in memory. The Y file (an entry per X block) comes back in
// `out.files` either way.
struct SecondaryStream {
  std::string folder;  // the table's, with its trailing separator: the file and the sort's runs
  const FileAttributes* like =
      nullptr;  // the file's owner, group and mode (FileSystem::WriteNewFile)
  // Where given, the bytes of the table's block b (counted from 0 in the order `perBlock` gives
  // them, its header first) read in place of perBlock's, one block at a time in order, valid until
  // the next is asked for: a .DB read by positioned reads keeps no page of a mapping.
  std::function<const uint8_t*(size_t b)> block;
  // Bytes of X records sorted in memory at a time (runs of 8 MiB sort and merge faster than runs
  // of 16: docs/architecture.md).
  uint64_t memoryBudget = 8u << 20;
};
struct TableDesign;
Status BuildSecondaryFiles(const std::string& tableFile, const TableDesign& design,
                           const TableHeader& db, const SecondaryDesign& sec,
                           const std::vector<std::pair<const uint8_t*, uint16_t>>& perBlock,
                           int& nextComposite, FamilyImage& out,
                           const SecondaryStream* stream = nullptr);

}  // namespace engine

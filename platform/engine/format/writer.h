// Writing table families: a .DB with its .PX, its secondary indexes and its .MB, laid out as
// the engine that made the real tables lays out a freshly built table.
//
// Layout decisions (see docs/format-notes.md for what the real files showed):
//   * records in key order for keyed tables (append order otherwise), blocks filled to capacity,
//     the chain linked 1, 2, ... n in that order, no free blocks;
//   * the .PX regenerated from the data blocks: one leaf entry per block (its first key, the block,
//     its record count), packed into index blocks, parents built from each child's first key and
//     count sum until one block remains; the root is block 1, then each level below in order;
//   * secondary X records: indexed fields + key fields + Blk Num (keyed) or + Tup No, Blk Num,
//     Tup Offset (unkeyed), sorted; the Y tree over the X as for a .PX;
//   * blobs no longer than their leader inline; others in the .MB, in sub-allocated blocks up to
//     2 KiB and in blocks of their own above.
// Header fields that only count or point into memory are taken from a template header (the
// source table's when rebuilding), else given the defaults of the format notes. The pieces live
// beside their readers: the .PX and Y trees in index.h, the X files in secondary.h, the blob
// placer in blob.h, what they share in layout.h; this file lays the .DB and puts them together.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/status.h"
#include "engine/format/blob.h"
#include "engine/format/field.h"
#include "engine/format/header.h"
#include "engine/format/index.h"
#include "engine/format/layout.h"
#include "engine/format/secondary.h"
#include "engine/storage/fsys.h"
#include "engine/storage/replace.h"

namespace engine {

struct WriteRecord {
  Bytes bytes;                  // recordSize bytes, fields encoded (blob references are filled in)
  std::vector<BlobData> blobs;  // by field position; may be empty when the table has no blobs
};
// A record's bytes, whether given whole or as an image where it lies (BuildFamilyFromImages;
// layout.h has the image's).
inline const uint8_t* RecordBytes(const WriteRecord& r) { return r.bytes.data(); }

struct TableDesign {
  std::vector<FieldDesc> fields;  // name, type, sizeByte and id; size and offset are derived
  uint16_t keyFields = 0;
  uint8_t version = 12;
  uint8_t blockKiB = 2;
  uint16_t codePage = 1252;
  std::string sortOrderName = "ascii";
  uint8_t sortOrderId = 0;
  uint32_t tableStamp = 0;
  std::string tableName;    // the name area's text ("" = the file name)
  uint32_t autoInc = 0;     // raised to the largest autoincrement value present
  uint16_t hiFieldID = 0;   // 0: the largest id + 1
  uint16_t headerSize = 0;  // 0: sized for the worst-case names
  uint8_t pxBlockKiB = 0;   // 0: the smallest block that holds 3 entries
  std::optional<TableHeader> dbTemplate, pxTemplate;
  std::vector<SecondaryDesign> secondaries;
  uint8_t dbFlags55 = 0;  // 2 = takes part in referential integrity
  // The names of the .PX and the .MB as the family has them ("CD.db" beside "Cd.px"); "" (or a
  // name of another table's) for the table's stem and the extension in the case of the table's.
  std::string pxName, mbName;
};

// Fills size and offset of each field and checks the structure (types, sizes, key, limits).
Status CompleteFields(std::vector<FieldDesc>& fields);

// Builds every file of a family in memory. `tableFile` is the .DB's name (its extension's case
// decides that of the family's members the design does not name). Records of a keyed table are
// sorted; two with the same key are refused (InvalidArgument). A table with blob fields has its
// .MB, with no blob in it where every blob lies in its record (as its engine makes it).
Status BuildFamily(const std::string& tableFile, const TableDesign& design,
                   std::vector<WriteRecord> records, FamilyImage& out);
// The same from images of records that stay where they are while the family is built (a mapped
// table's), without a copy of each: only for a table without blob fields (InvalidArgument
// otherwise), since a blob comes with its record.
Status BuildFamilyFromImages(const std::string& tableFile, const TableDesign& design,
                             std::vector<const uint8_t*> records, FamilyImage& out);

// Where a build writes its .DB block by block as it lays them (through one buffer of the file
// layer), instead of holding the file in memory.
struct StreamedDb {
  std::string path;                      // the new file (created exclusively, flushed when done)
  const FileAttributes* like = nullptr;  // its owner, group and mode (FileSystem::WriteNewFile)
  // Where each record's bytes are read, given the record (a pointer that names it): the same bytes
  // read now, valid until two more records were read. A rebuild reads records that lie in a
  // mapped table by positioned reads (TableFile::Reread), so a build from a table of any size
  // keeps none of its pages. Without it the records are read where they are.
  std::function<const uint8_t*(const uint8_t*)> read;
  // With `read`, optionally: the bytes of `count` records that stand one after the other where
  // they lie from `first` (each `size` bytes after the one before), read now, `count` lowered to
  // those read at once (EachBlock's runs: a sound table's records are copied a block at a time).
  std::function<const uint8_t*(const uint8_t* first, uint32_t size, size_t& count)> readRun;
  // Called once the .DB is written, before the X files are built from it: the records given are
  // not read again (a mapped table may give its pages back).
  std::function<void()> release;
  // For a table with blob fields: the blob of a field of a record, read as the record is laid
  // (the writer places it into the .MB it builds beside).
  std::function<Status(const uint8_t* record, size_t field, BlobData& out)> blob;
  // Where that .MB is written as its blobs are placed (created exclusively, flushed when done;
  // its owner, group and mode those of `mbLike`, else of `like`), instead of in memory. Left out
  // of the family, and removed, when no blob needs it.
  std::string mbPath;
  const FileAttributes* mbLike = nullptr;
  // The X files of the secondary indexes are written beside it too (TemporaryName, listed in
  // out.staged), their records sorted this many bytes at a time, in runs beside it beyond that.
  uint64_t xSortBudget = 8u << 20;
  // The records come in the order of the design's key with no key twice (the caller put them so,
  // under the same key layout): the writer does not check that again.
  bool keyOrdered = false;
  // The records' blob references are written as they stand, no blob read or placed (a table set
  // beside a copy of the .MB they refer to: a rebuild's problem records); `blob` is not asked.
  bool rawBlobRefs = false;
};
// BuildFamilyFromImages with the .DB written to `db.path` (and the .MB to `db.mbPath`, when given,
// and the X files beside it) and listed in `out.staged`; the other files come back in
// `out.files`. A table with blob fields takes its blobs from `db.blob`. On failure the files are
// removed.
Status StreamFamilyFromImages(const std::string& tableFile, const TableDesign& design,
                              std::vector<const uint8_t*> records, const StreamedDb& db,
                              FamilyImage& out);

// An unkeyed table without blob fields of `count` records, written to `path` (created
// exclusively, flushed when done; owner, group and mode those of `like`) block by block as
// `fill` lays each record in turn (`row` from 0; `record` zeroed, recordSize bytes): a table of
// any size in the memory of a block and the file's buffer (the companions of a rebuild's side
// tables). InvalidArgument where the design is keyed, holds a blob field, or the records would
// pass 65,535 blocks; on failure the file is removed.
Status WriteTableBy(const std::string& path, const TableDesign& design, uint64_t count,
                    const std::function<Status(uint64_t row, uint8_t* record)>& fill,
                    const FileAttributes* like = nullptr);

// BuildFamily + WriteNewFamily.
Status CreateTable(const std::string& path, const TableDesign& design,
                   std::vector<WriteRecord> records, const FileAttributes* like = nullptr);

}  // namespace engine

// The builder of the secondary index files: X records laid and sorted, the X and Y files made
// (beside the reader, secondary.cpp).
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/base/worker.h"
#include "engine/format/collation.h"
#include "engine/format/layout.h"
#include "engine/format/record_sorter.h"
#include "engine/format/secondary.h"
#include "engine/format/writer.h"
#include "engine/storage/fsys.h"

namespace engine {

namespace {

// The X file's fields of a secondary index, and the order of its records.
struct SecondaryShape : SecondaryFields {
  // The sorter holds a reference to this, so the shape has to outlive it.
  KeyLayout key;
};

// Lists the X fields in record order (indexed fields, then the record reference), then derives
// offsets, record size and sort key from that list. The order has to match what
// XRecordLayout::Fill writes, or the keys would be compared at the wrong bytes.
SecondaryShape ShapeOfSecondary(const std::vector<FieldDesc>& fields, uint16_t keyFields,
                                const std::vector<FieldInfo>& info, const SecondaryDesign& sec,
                                int codePage, const std::string& sortOrder) {
  SecondaryShape out;
  for (size_t i = 0; i < sec.fields.size(); ++i) {
    const uint16_t fi = sec.fields[i];
    out.info.push_back(info[fi]);
    out.names.push_back(fields[fi].name);
    // A design with fewer directions than fields leaves the remaining fields ascending.
    const bool desc = i < sec.descending.size() && sec.descending[i];
    // The form ReadSecondaryDef takes apart again: field 2 (0-based), descending, is stored as
    // 0x8003.
    out.numbers.push_back(static_cast<uint16_t>((fi + 1) | (desc ? 0x8000 : 0)));
  }
  if (keyFields > 0) {
    for (uint16_t k = 0; k < keyFields; ++k) {
      out.info.push_back(info[k]);
      out.names.push_back(fields[k].name);
    }
    out.info.push_back({static_cast<uint8_t>(FieldType::Short), 2});
    out.names.push_back("Blk Num");
  } else {
    out.info.push_back({static_cast<uint8_t>(FieldType::Long), 4});
    out.names.push_back("Tup No");
    out.info.push_back({static_cast<uint8_t>(FieldType::Short), 2});
    out.names.push_back("Blk Num");
    out.info.push_back({static_cast<uint8_t>(FieldType::Short), 2});
    out.names.push_back("Tup Offset");
  }
  // The reference fields are numbered by their own place in the X record: an index on table field
  // 3 with two key fields gets 3, 2, 3, 4.
  while (out.numbers.size() < out.info.size())
    out.numbers.push_back(static_cast<uint16_t>(out.numbers.size() + 1));
  std::vector<FieldDesc> xfields;
  std::vector<bool> descending;
  for (size_t i = 0; i < out.info.size(); ++i) {
    FieldDesc f;
    f.type = static_cast<FieldType>(out.info[i].type);
    f.size = StoredFieldSize(out.info[i].type, out.info[i].size);
    // The record size so far is this field's offset, so it is taken before the field's own size is
    // added.
    f.offset = out.recordSize;
    out.recordSize += f.size;
    xfields.push_back(f);
    if (i < sec.fields.size()) descending.push_back((out.numbers[i] & 0x8000) != 0);
  }
  out.key = SecondaryKeyLayout(xfields, sec.fields.size(), descending, sortOrder, codePage);
  return out;
}

// Each X record of the table records, in the table's order, to `take`.
// With `block`, each block's records are read from the bytes it gives (SecondaryStream::block).
template <class Take>
Status EachXRecord(const XRecordLayout& layout,
                   const std::vector<std::pair<const uint8_t*, uint16_t>>& perBlock, uint32_t rs,
                   const std::vector<uint16_t>& blockNumbers, Take take,
                   const std::function<const uint8_t*(size_t)>& block = nullptr) {
  // One buffer serves the whole walk, so `take` has to copy what it wants to keep before it
  // returns.
  Bytes x(layout.recordSize(), 0);
  // Counts on across blocks, so that a tuple number is the record's place in the whole table, from
  // 1.
  uint32_t tupleNo = 0;
  for (size_t b = 0; b < perBlock.size(); ++b) {
    const int64_t blockNo = b < blockNumbers.size() ? blockNumbers[b] : static_cast<int64_t>(b + 1);
    const uint8_t* first = perBlock[b].first;
    // Empty blocks are not asked for, as they have no records to read.
    if (block && perBlock[b].second > 0) {
      first = block(b);
      if (!first)
        return Status::IOError("the new table's block " + std::to_string(b + 1) +
                               " could not be read");
      // The reader gives a block from its header on, whereas perBlock points straight at the first
      // record.
      first += kBlockHeaderSize;
    }
    for (uint16_t slot = 0; slot < perBlock[b].second; ++slot) {
      const uint8_t* rec = first + size_t{slot} * rs;
      layout.Fill(rec, blockNo, ++tupleNo, slot, x.data());
      if (Status s = take(x.data()); !s.ok()) return s;
    }
  }
  return Status::OK();
}

}  // namespace

SecondaryLayout LaySecondary(const std::vector<FieldDesc>& fields, uint16_t keyFields,
                             const std::vector<FieldInfo>& info,
                             const std::vector<std::pair<const uint8_t*, uint16_t>>& perBlock,
                             uint32_t rs, const SecondaryDesign& sec, int codePage,
                             const std::string& sortOrder,
                             const std::vector<uint16_t>& blockNumbers) {
  SecondaryShape shape = ShapeOfSecondary(fields, keyFields, info, sec, codePage, sortOrder);
  SecondaryLayout out;
  // Moves out the SecondaryFields part alone; shape.key stays whole for the sort below.
  static_cast<SecondaryFields&>(out) = std::move(shape);
  const XRecordLayout layout(fields, keyFields, sec.fields, IsCaseInsensitiveIndex(sec.flags55),
                             codePage, sortOrder);
  uint64_t total = 0;
  for (const auto& pb : perBlock) total += pb.second;
  // Sized in full before the walk: the pointers gathered in `records` would dangle if `laid` grew
  // afterwards.
  out.laid.resize(total * out.recordSize);
  uint8_t* to = out.laid.data();
  (void)EachXRecord(layout, perBlock, rs, blockNumbers, [&](const uint8_t* x) {
    std::memcpy(to, x, out.recordSize);
    out.records.push_back(to);
    to += out.recordSize;
    // This callback cannot fail and no block reader is passed, so the walk has no error to report
    // and its status is dropped.
    return Status::OK();
  });
  // Only the pointers are moved. Stable, so records with equal keys stay in the table's order, as
  // the sorter of BuildSecondaryFiles leaves them too.
  std::stable_sort(out.records.begin(), out.records.end(), [&](const uint8_t* a, const uint8_t* b) {
    return CompareKeys(shape.key, a, b) < 0;
  });
  return out;
}

// Works in a fixed order: sort all X records, make the header from their count, lay the blocks
// while collecting a Y entry for each, then build the Y file from those entries. A failure returns
// before the X file is added to `out`.
Status BuildSecondaryFiles(const std::string& tableFile, const TableDesign& design,
                           const TableHeader& db, const SecondaryDesign& sec,
                           const std::vector<std::pair<const uint8_t*, uint16_t>>& perBlock,
                           int& nextComposite, FamilyImage& out, const SecondaryStream* stream) {
  const std::string stem = Stem(tableFile);
  const SecondaryShape shape = ShapeOfSecondary(design.fields, design.keyFields, db.fieldInfo, sec,
                                                design.codePage, design.sortOrderName);
  const auto& xInfo = shape.info;
  const auto& xNames = shape.names;
  const auto& xNumbers = shape.numbers;
  const uint32_t xrs = shape.recordSize;
  const uint8_t xKiB = sec.xTemplate ? sec.xTemplate->maxTableSize : design.blockKiB;
  const uint32_t xbs = xKiB * 1024u;
  // A block must hold its header and at least one record; the block count below divides by the
  // records per block.
  if (xrs + kBlockHeaderSize > xbs)
    return Status::InvalidArgument("secondary index record too large");
  // The X records, sorted in index order: in memory, or beyond the stream's budget in sorted runs
  // beside the table that are merged as the blocks are laid.
  const XRecordLayout layout(design.fields, design.keyFields, sec.fields,
                             IsCaseInsensitiveIndex(sec.flags55), design.codePage,
                             design.sortOrderName);
  // Without a stream the budget is without practical limit, so the records are sorted in memory
  // and no run files are written.
  RecordSorter sorter(shape.key, xrs, stream ? stream->memoryBudget : UINT64_MAX,
                      stream ? stream->folder : std::string());
  uint64_t records = 0;
  for (const auto& pb : perBlock) records += pb.second;
  sorter.Reserve(records);
  // Beyond one run, on the processors where the table's blocks can be read by any of them: each
  // stretch of blocks (of 256 KiB) read, its X records made and sorted into runs by one.
  const unsigned workers = std::min(Processors(), 4u);
  // With 4 KiB blocks a stretch is 64 blocks. The inner max keeps the division from a zero block
  // size, the outer one gives a block larger than 256 KiB a stretch to itself.
  const size_t perStretch =
      std::max<size_t>(1, (size_t{256} << 10) / std::max<uint32_t>(db.blockSize(), 1));
  if (stream && stream->readBlocks && workers > 1 && records > sorter.perRun()) {
    std::vector<uint64_t> sizes, before;  // each stretch's records, and those ahead of it
    for (size_t b = 0; b < perBlock.size(); b += perStretch) {
      uint64_t n = 0;
      for (size_t k = b; k < std::min(perBlock.size(), b + perStretch); ++k)
        n += perBlock[k].second;
      // A running total: stretches of 10, 20 and 5 records have 0, 10 and 30 ahead of them.
      before.push_back(sizes.empty() ? 0 : before.back() + sizes.back());
      sizes.push_back(n);
    }
    if (Status s = sorter.AddParts(
            sizes, workers,
            [&](size_t part, const RecordSorter::Adder& add) -> Status {
              const size_t from = part * perStretch;
              // The last stretch may be shorter than the others.
              const size_t count = std::min(perBlock.size() - from, perStretch);
              // Buffers of this call's own, since stretches are handled on several threads at
              // once.
              Bytes blocks(count * db.blockSize()), x(layout.recordSize());
              if (!stream->readBlocks(from, count, blocks.data()))
                return Status::IOError("the new table's blocks " + std::to_string(from + 1) +
                                       " to " + std::to_string(from + count) +
                                       " could not be read");
              // Starts where the stretches ahead end, so tuple numbers come out as in one walk
              // over the table, whichever thread gets here first.
              uint32_t tupleNo = static_cast<uint32_t>(before[part]);
              for (size_t k = 0; k < count; ++k) {
                const uint8_t* first = blocks.data() + k * db.blockSize() + kBlockHeaderSize;
                for (uint16_t slot = 0; slot < perBlock[from + k].second; ++slot) {
                  // Blocks are numbered from 1 over the whole table, not within the stretch, to
                  // agree with what EachXRecord gives.
                  layout.Fill(first + size_t{slot} * db.recordSize,
                              static_cast<int64_t>(from + k + 1), ++tupleNo, slot, x.data());
                  if (Status added = add(x.data()); !added.ok()) return added;
                }
              }
              return Status::OK();
            });
        !s.ok())
      return s;
  } else if (Status s = EachXRecord(
                 layout, perBlock, db.recordSize, {},
                 [&](const uint8_t* x) { return sorter.Add(x); }, stream ? stream->block : nullptr);
             !s.ok()) {
    return s;
  }
  const uint32_t xcount = static_cast<uint32_t>(sorter.count());
  const uint32_t cap = BlockCapacity(xbs, xrs);
  // Rounded up: 101 records at 50 a block take 3 blocks, 100 take 2, none take 0. The number is
  // needed before a block is laid, because the header goes out first and SealBlock is given it for
  // each block.
  const uint32_t xblocks = (xcount + cap - 1) / cap;
  const uint8_t xType = sec.composite ? (sec.maintained ? 8 : 6) : (sec.maintained ? 5 : 3);
  TableHeader xh = BaseHeader(xType, design.version, xKiB, sec.xTemplate);
  xh.recordSize = static_cast<uint16_t>(xrs);
  xh.numFields = static_cast<uint16_t>(xInfo.size());
  // Every X field but the last is key; the Y file's fields and entry keys below follow the same
  // split.
  xh.primaryKeyFields = static_cast<uint16_t>(xInfo.size() - 1);
  // The design must name at least one field, as front() is taken here and for the default name.
  xh.indexFieldNumber = static_cast<uint8_t>(sec.fields.front() + 1);
  xh.indexRoot = 0;
  xh.numIndexLevels = 0;
  xh.sortOrder = design.sortOrderId;
  xh.flags55 = sec.flags55;
  xh.fieldInfo = xInfo;
  xh.fieldNames = xNames;
  xh.fieldNumbers = xNumbers;
  xh.fieldNamePtrs.assign(xInfo.size(), 0);
  xh.sortOrderName = design.sortOrderName;
  xh.hasIndexName = sec.composite;
  xh.indexName = sec.composite ? sec.indexName : "";
  std::string xName = sec.xName;
  if (xName.empty()) {
    char ext[16];
    // The composite counter moves on only when a name is made here: 0 gives XG0 and 10 gives XGA.
    // A single-field index is named by its field's 1-based position in hex, so field 15 (0-based)
    // gives X10.
    if (sec.composite)
      std::snprintf(ext, sizeof ext, "XG%X", nextComposite++);
    else
      std::snprintf(ext, sizeof ext, "X%02X", sec.fields.front() + 1);
    xName = stem + "." + Ext(tableFile, ext);
  }
  xh.tableNameArea = NameArea(xName, design.version);
  if (xh.hasExtension) {
    xh.codePage = design.codePage;
    // A template's header is not given the design's stamp.
    if (!sec.xTemplate) xh.tableStamp = design.tableStamp;
    xh.hiFieldID = static_cast<uint16_t>(xInfo.size() + 1);
  }
  if (!sec.xTemplate) {
    xh.unknown2C = 0xFF;
    xh.unknown12 = static_cast<uint16_t>(db.unknown12 + 2);
  }
  xh.autoInc = sec.xTemplate ? xh.autoInc : 0;
  SetChain(xh, xblocks, xcount);
  FinishDataHeader(xh, sec.xTemplate ? sec.xTemplate->headerSize : 0);
  // The blocks as the sorted records come, each handed to `put` once laid; the Y over X has an
  // entry for each: its first record's key (every X field but the last), block and count.
  const uint32_t yKeySize = xrs - StoredFieldSize(xInfo.back().type, xInfo.back().size);
  // Grows by one with each block laid, so its size is also the 0-based index of the block being
  // sealed.
  std::vector<IndexEntry> yleaves;
  // Can run once, since draining spends the sorter; the stream and in-memory branches below each
  // call it a single time.
  auto lay = [&](const std::function<Status(ByteView)>& put) {
    // The same buffer is filled for every block, so `put` must have written or copied the bytes by
    // the time it returns.
    Bytes block(xbs, 0);
    uint32_t n = 0;
    auto laid = [&]() {
      const uint32_t b = static_cast<uint32_t>(yleaves.size());
      SealBlock(block.data(), xbs, b, xblocks, n, xrs);
      IndexEntry e;
      // Records arrive sorted, so the block's first record carries its lowest key. It has to be
      // copied out now, before the next record overwrites the buffer.
      e.key.assign(block.data() + kBlockHeaderSize, block.data() + kBlockHeaderSize + yKeySize);
      e.block = static_cast<uint16_t>(b + 1);
      e.count = static_cast<uint16_t>(n);
      yleaves.push_back(std::move(e));
      n = 0;
      return put(ByteView(block));
    };
    Status s = sorter.Drain([&](const uint8_t* x) {
      std::memcpy(block.data() + kBlockHeaderSize + size_t{n} * xrs, x, xrs);
      // A block is sealed as soon as it is full, so n stays below cap when the next record is
      // copied in.
      return ++n == cap ? laid() : Status::OK();
    });
    // The last block, partly filled. After an exact fit, or with no records, n is 0 and no empty
    // block is laid.
    if (s.ok() && n) s = laid();
    // The header already promises xblocks blocks, so any other number laid would leave a file that
    // contradicts it.
    if (s.ok() && yleaves.size() != xblocks)
      s = Status::IOError("the secondary index's blocks did not come out whole");
    return s;
  };
  const Bytes head = xh.Encode();
  if (stream) {
    const std::string path = TemporaryName(stream->folder, xName);
    FileDigest digest;
    if (Status s = Files().WriteNewFileBy(
            path,
            [&](FileSystem::Appender& file) {
              // The header is complete before the sort is drained, so the file can be written
              // front to back without going back to it.
              if (Status a = file.Append(head); !a.ok()) return a;
              return lay([&](ByteView block) { return file.Append(block); });
            },
            stream->like, FileSystem::kAppendBuffer, &digest);
        !s.ok())
      return s;
    // Listed only once the file is written whole, under the final name and the temporary path.
    out.staged.emplace_back(xName, path);
    out.digests[path] = digest;
  } else {
    Bytes xbytes = head;
    // The product is widened to 64 bits so that it cannot wrap in 32; with the room taken at once,
    // the blocks are appended without regrowing.
    xbytes.reserve(head.size() + uint64_t{xblocks} * xbs);
    if (Status s = lay([&](ByteView block) {
          xbytes.insert(xbytes.end(), block.begin(), block.end());
          return Status::OK();
        });
        !s.ok())
      return s;
    out.files.emplace_back(xName, std::move(xbytes));
  }
  std::string yName = sec.yName;
  if (yName.empty()) {
    const std::string xext = xName.substr(xName.rfind('.') + 1);
    // The X extension with its first letter changed in the same case: XG0 gives YG0, x02 gives
    // y02.
    yName = stem + "." + (xext[0] == 'x' ? "y" : "Y") + xext.substr(1);
  }
  // The X fields without the last, matching the yKeySize bytes that `lay` put in each entry.
  std::vector<FieldInfo> yInfo(xInfo.begin(), xInfo.end() - 1);
  std::optional<TableHeader> yT = sec.yTemplate;
  // Without a template the Y header starts from a blank one carrying these two values, the second
  // counted on from the table's as the X file's is (+2 there, +3 here).
  if (!yT) {
    TableHeader t;
    t.unknown2C = 1;
    t.unknown12 = static_cast<uint16_t>(db.unknown12 + 3);
    yT = t;
  }
  uint32_t ykey = 0;
  for (const auto& fi : yInfo) ykey += StoredFieldSize(fi.type, fi.size);
  const uint8_t yKiB =
      IndexBlockKiB(ykey + kIndexEntryTail, sec.yTemplate ? sec.yTemplate->maxTableSize : 0);
  // Has to follow `lay`, which fills yleaves; with no X records the list is empty.
  Bytes ybytes = BuildIndexFile(yleaves, yInfo, sec.composite ? 7 : 4, design.version, yKiB, yName,
                                yT, design.sortOrderId);
  // Held in memory even with a stream, as it needs just one entry per X block.
  out.files.emplace_back(yName, std::move(ybytes));
  return Status::OK();
}

}  // namespace engine

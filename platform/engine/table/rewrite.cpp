/*
 * Gathers from an open table what a writer needs to write it again. DesignFromTable takes the
 * structure from the header and the family's index files; RecordForWriting copies one record's
 * image and has BlobForWriting fetch each blob field. None of them returns an error: an index that
 * cannot be read is left out, and a blob that cannot be read shrinks to its leader's bytes.
 */
#include "engine/table/rewrite.h"

#include <cstring>

namespace engine {

TableDesign DesignFromTable(const Table& t) {
  const TableHeader& h = t.header();
  TableDesign s;
  s.fields = t.fields();
  s.keyFields = t.keyFieldCount();
  s.version = h.fileVersion;
  s.blockKiB = h.maxTableSize;
  // Code page, tableStamp and hiFieldID are taken from the header only when it has the extension;
  // otherwise the table's own code page is used and the other two are 0.
  s.codePage = h.hasExtension ? h.codePage : static_cast<uint16_t>(t.codePage());
  s.sortOrderName = h.sortOrderName;
  s.sortOrderId = h.sortOrder;
  s.tableStamp = h.hasExtension ? h.tableStamp : 0;
  s.tableName = h.tableName();
  s.autoInc = h.autoInc;
  s.hiFieldID = h.hasExtension ? h.hiFieldID : 0;
  s.headerSize = h.headerSize;
  s.dbFlags55 = h.flags55;
  s.dbTemplate = h;
  const Family& fam = t.family();
  s.pxName = fam.px;
  s.mbName = fam.mb;
  if (t.keyed() && !fam.px.empty()) {
    TableFile px;
    if (TableFile::Open(fam.folder + fam.px, px, true).ok() && px.header().isIndexLayout())
      s.pxTemplate = px.header();
  }
  for (const auto& sec : fam.secondaries) {
    TableFile x;
    if (!TableFile::Open(fam.folder + sec.x, x, true).ok()) continue;
    const auto def = ReadSecondaryDef(x.header(), h);
    if (!def) continue;
    SecondaryDesign ss;
    ss.fields = def->fields;
    ss.descending = def->descending;
    ss.composite = def->composite();
    ss.maintained = def->maintained();
    ss.indexName = def->name;
    ss.flags55 = def->flags55;
    ss.xName = sec.x;
    ss.xTemplate = x.header();
    // Unlike an unreadable X file, an unusable Y file does not drop the index: its name stays and
    // only the template is left unset.
    if (!sec.y.empty()) {
      ss.yName = sec.y;
      TableFile y;
      if (TableFile::Open(fam.folder + sec.y, y, true).ok() && y.header().isIndexLayout())
        ss.yTemplate = y.header();
    }
    s.secondaries.push_back(std::move(ss));
  }
  return s;
}

BlobData BlobForWriting(const Table& t, size_t field, const uint8_t* record,
                        std::vector<std::string>* lost) {
  BlobData b;
  const FieldDesc& f = t.fields()[field];
  const Value v = DecodeField(f, record + f.offset);
  if (v.blank()) return b;
  Bytes data;
  const Status s = t.ReadBlob(f, v, data);
  b.present = true;
  b.modNr = v.blob.inLeader() || v.blob.modNr == 0 ? 1 : v.blob.modNr;
  if (s.ok()) {
    b.bytes = std::move(data);
  } else {
    // What the leader holds is all that is left.
    const size_t keep = std::min<size_t>(v.s.size(), v.blob.length);
    // The shorter of the two counts: 10 leader bytes of a 240-byte blob keep 10, while a length of
    // 4 keeps 4.
    b.bytes.assign(v.s.begin(), v.s.begin() + static_cast<long>(keep));
    if (lost) lost->push_back(std::string(t.FieldNameUtf8(field)) + ": " + s.message());
  }
  return b;
}

WriteRecord RecordForWriting(const Table& t, const uint8_t* bytes, std::vector<std::string>* lost) {
  WriteRecord r;
  r.bytes.assign(bytes, bytes + t.header().recordSize);
  bool anyBlob = false;
  for (const auto& f : t.fields()) anyBlob = anyBlob || IsBlobType(f.type);
  if (!anyBlob) return r;
  // One entry a field, so a blob's index is its field number; non-blob fields keep an empty entry.
  r.blobs.resize(t.fields().size());
  for (size_t i = 0; i < t.fields().size(); ++i)
    if (IsBlobType(t.fields()[i].type)) r.blobs[i] = BlobForWriting(t, i, bytes, lost);
  return r;
}

}  // namespace engine

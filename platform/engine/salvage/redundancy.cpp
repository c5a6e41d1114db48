// The structure a table's header still gives of itself, from its own redundancy: the first source
// of ReconstructStructure (structure.h).
#include <algorithm>
#include <optional>

#include "engine/format/field.h"
#include "engine/salvage/field_inference.h"
#include "engine/salvage/structure_internal.h"
#include "engine/table.h"

namespace engine::salvage {
namespace {

// The type the family's index files give the field at a position with this size, if any.
std::optional<FieldType> FamilyType(const FamilyHints& fam, size_t pos, uint16_t keyFields) {
  if (fam.px && pos < fam.px->fieldInfo.size() && (keyFields == 0 || pos < keyFields))
    if (IsKnownFieldType(fam.px->fieldInfo[pos].type))
      return static_cast<FieldType>(fam.px->fieldInfo[pos].type);
  for (const auto& file : fam.xs) {
    const TableHeader& x = file.header;
    const size_t m =
        std::min(IndexedFieldCount(x, fam), std::min(x.fieldNumbers.size(), x.fieldInfo.size()));
    for (size_t i = 0; i < m; ++i)
      if ((x.fieldNumbers[i] & 0x7FFF) == pos + 1 && IsKnownFieldType(x.fieldInfo[i].type))
        return static_cast<FieldType>(x.fieldInfo[i].type);
  }
  return std::nullopt;
}

}  // namespace

bool FromRedundancy(ByteView bytes, const FamilyHints& fam, TableHeader& out,
                    std::vector<std::string>& ev, std::string& why) {
  const uint64_t size = bytes.size();
  if (size < kExtendedHeaderEnd) {
    why = "the file is shorter than a header";
    return false;
  }
  Bytes hb(bytes.begin(), bytes.begin() + static_cast<long>(std::min<uint64_t>(size, 0xFFFF)));
  auto u16 = [&](size_t off) { return GetLE16(&hb[off]); };
  if (IsBlank(hb.data(), kFixedHeaderSize)) {
    why = "the header is blank";
    return false;
  }
  // The level: byte 0x39, repeated as 0x0100 + level at 0x58 and 0x5A in tables of level 5 and up.
  if (hb[hdr::fileVersion] < 3 || hb[hdr::fileVersion] > 12) {
    const uint16_t v2 = u16(hdr::fileVerID2);
    if (v2 != u16(hdr::fileVerID3) || (v2 >> 8) != 1 || (v2 & 0xFF) < 5 || (v2 & 0xFF) > 12) {
      why = "the version byte " + Num(hb[hdr::fileVersion]) +
            " is unknown and its copies at 0x58 disagree";
      return false;
    }
    ev.push_back("level " + Num(v2 & 0xFF) + " (the version byte said " +
                 Num(hb[hdr::fileVersion]) + "): from its copies at 0x58 and 0x5A");
    hb[hdr::fileVersion] = static_cast<uint8_t>(v2 & 0xFF);
  }
  if (hb[hdr::fileType] != 0 && hb[hdr::fileType] != 2) {
    const uint16_t nf = u16(hdr::numFields), pk = u16(hdr::primaryKeyFields);
    const bool keyed = (pk >= 1 && pk <= nf && pk <= 16) || fam.hasPx;
    ev.push_back(std::string(keyed ? "keyed" : "unkeyed") + " table (the file type byte said " +
                 Num(hb[hdr::fileType]) + "): from " +
                 (pk >= 1 && pk <= nf ? "the key field count at 0x23"
                  : fam.hasPx         ? "the .PX beside it"
                                      : "the key field count of 0"));
    hb[hdr::fileType] = keyed ? 0 : 2;
  }
  // Block size and header size: the file is the header and fileBlocks (= maxBlocks) blocks.
  const uint32_t fileBlocks =
      u16(hdr::fileBlocks) == u16(hdr::maxBlocks) || u16(hdr::maxBlocks) == 0 ? u16(hdr::fileBlocks)
                                                                              : 0;
  uint32_t H = u16(hdr::headerSize);
  const bool headerOk = H != 0 && H % kHeaderUnit == 0 && H <= size;
  if (!IsValidBlockSizeKiB(hb[hdr::maxTableSize])) {
    uint8_t found = 0;
    int matches = 0;
    if (headerOk && fileBlocks)
      for (uint8_t kib : kBlockKiBs)
        if (uint64_t{H} + uint64_t{fileBlocks} * kib * 1024 == size) {
          found = kib;
          ++matches;
        }
    std::string from =
        "the file's " + Num(fileBlocks) + " blocks after a header of " + Num(H) + " bytes";
    if (matches != 1 && headerOk) {
      uint32_t links = 0;
      const Geometry g = FindGeometry(bytes, std::nullopt, 0, H, links);
      found = links ? static_cast<uint8_t>(g.blockSize / 1024) : 0;
      from = "the " + Num(links) + " chain links that hold together at that size";
    }
    if (!found) {
      why = "the block size byte " + Num(hb[hdr::maxTableSize]) +
            " is impossible and neither the file size nor the chain gives one";
      return false;
    }
    ev.push_back("block size " + Num(found) + " KiB (the header said " +
                 Num(hb[hdr::maxTableSize]) + "): from " + from);
    hb[hdr::maxTableSize] = found;
  }
  const uint32_t B = hb[hdr::maxTableSize] * 1024u;
  if (!headerOk) {
    uint32_t found = 0;
    std::string from;
    if (fileBlocks && size > uint64_t{fileBlocks} * B) {
      const uint64_t rest = size - uint64_t{fileBlocks} * B;
      if (rest % kHeaderUnit == 0 && rest >= u16(hdr::headerBytesUsed) && rest <= 0xF800) {
        found = static_cast<uint32_t>(rest);
        from = "the file size less its " + Num(fileBlocks) + " blocks of " + Num(B) + " bytes";
      }
    }
    if (!found) {
      uint32_t links = 0;
      const Geometry g = FindGeometry(bytes, std::nullopt, B, 0, links);
      if (links && g.headerSize >= u16(hdr::headerBytesUsed)) {
        found = g.headerSize;
        from = "the " + Num(links) + " chain links that hold together after it";
      }
    }
    if (!found) {
      why = "the header size " + Num(H) +
            " is impossible and neither the block counts nor the chain gives one";
      return false;
    }
    ev.push_back("header size " + Num(found) + " (the header said " + Num(H) + "): from " + from);
    PutLE16(&hb[hdr::headerSize], static_cast<uint16_t>(found));
  }
  TableHeader h;
  Status s = TableHeader::Decode(hb, size, h);
  if (!s.ok()) {
    // The field count: the one count under which the field entries, names, ids and sort-order
    // name end where the 0x51 word says the header's contents end, with sizes adding up to the
    // record size.
    const uint16_t said = u16(hdr::numFields);
    std::vector<uint16_t> counts;
    for (uint16_t k = 1; k <= 255; ++k) {
      PutLE16(&hb[hdr::numFields], k);
      TableHeader c;
      std::vector<FieldDesc> fields;
      if (TableHeader::Decode(hb, size, c).ok() &&
          c.ComputeHeaderBytesUsed() == c.headerBytesUsed && Table::DecodeFields(c, fields).ok())
        counts.push_back(k);
    }
    if (counts.size() != 1) {
      why = s.message();
      return false;
    }
    PutLE16(&hb[hdr::numFields], counts[0]);
    ev.push_back("field count " + Num(counts[0]) + " (the header said " + Num(said) +
                 "): the field entries, names and ids of that many fields end where the 0x51 word "
                 "says, and their sizes add "
                 "up to the record size");
    if (!(s = TableHeader::Decode(hb, size, h)).ok()) {
      why = s.message();
      return false;
    }
  }
  std::vector<FieldDesc> fields;
  s = Table::DecodeFields(h, fields);
  if (!s.ok()) {
    std::vector<size_t> bad;
    uint32_t others = 0;
    for (size_t i = 0; i < h.fieldInfo.size(); ++i) {
      const auto& fi = h.fieldInfo[i];
      const uint16_t stored = IsKnownFieldType(fi.type) ? StoredFieldSize(fi.type, fi.size) : 0;
      if (!stored)
        bad.push_back(i);
      else
        others += stored;
    }
    if (bad.size() == 1) {
      // One field whose type byte is damaged: the types its size byte allows that make the sizes
      // add up to the record size; the family's index files, or else the data, decide between them.
      const size_t i = bad[0];
      const uint8_t sizeByte = h.fieldInfo[i].size;
      uint32_t offset = 0;
      for (size_t j = 0; j < i; ++j)
        offset += StoredFieldSize(h.fieldInfo[j].type, h.fieldInfo[j].size);
      std::vector<FieldType> types;
      for (uint8_t code = 1; code < 0x20; ++code) {
        if (!IsKnownFieldType(code) || code == h.fieldInfo[i].type) continue;
        const uint16_t stored = StoredFieldSize(code, sizeByte);
        if (stored && others + stored == h.recordSize)
          types.push_back(static_cast<FieldType>(code));
      }
      const std::string name = i < h.fieldNames.size() ? h.fieldNames[i] : "";
      std::optional<FieldType> pick;
      std::string from;
      if (auto indexed = FamilyType(fam, i, h.primaryKeyFields);
          indexed && std::find(types.begin(), types.end(), *indexed) != types.end()) {
        pick = *indexed;
        from = "the type the index files give the field";
      } else if (!types.empty()) {
        const View v{bytes, GeometryFor(size, h.headerSize, h.blockSize())};
        const auto chain = ChainFrom(v, h.firstBlock);
        const auto recs = Sample(ChainRecords(v, chain, h.recordSize), kSampleRecords);
        FieldInference scorer(recs, h.recordSize, fam.mb.get());
        double best = -1e300;
        for (FieldType t : types) {
          const double sc =
              scorer.ScoreAt(t, offset, StoredFieldSize(static_cast<uint8_t>(t), sizeByte));
          if (sc > best) {
            best = sc;
            pick = t;
          }
        }
        from = "the type whose encoding the field's values in " + Num(recs.size()) +
               " records fit best";
      }
      if (!pick) {
        why = s.message();
        return false;
      }
      ev.push_back("type of field " + Num(i + 1) + " \"" + name +
                   "\": " + std::string(FieldTypeName(*pick)) + " (the type byte said " +
                   Num(h.fieldInfo[i].type) + "): " + from);
      h.fieldInfo[i].type = static_cast<uint8_t>(*pick);
    } else if (bad.empty() && others != h.recordSize) {
      ev.push_back("record size " + Num(others) + " (the header said " + Num(h.recordSize) +
                   "): the sum of the field sizes");
      h.recordSize = static_cast<uint16_t>(others);
    }
    if (!(s = Table::DecodeFields(h, fields)).ok()) {
      why = s.message();
      return false;
    }
  }
  if (h.fileType == static_cast<uint8_t>(FileType::KeyedDb) &&
      (h.primaryKeyFields == 0 || h.primaryKeyFields > h.numFields)) {
    if (!fam.px || fam.px->numFields == 0 || fam.px->numFields > h.numFields) {
      why = "the key of " + Num(h.primaryKeyFields) + " fields is impossible and no .PX gives one";
      return false;
    }
    ev.push_back("key of " + Num(fam.px->numFields) + " fields (the header said " +
                 Num(h.primaryKeyFields) + "): from the .PX");
    h.primaryKeyFields = fam.px->numFields;
  }
  out = h;
  return true;
}

}  // namespace engine::salvage

#include "engine/format/header.h"

#include <cstring>
#include <string_view>

namespace engine {

Status CheckSanityDetail(ByteView b, uint64_t fileSize);
namespace {

// Lets one macro list serve fields of different widths: the member's type picks the read. Anything
// not one or two bytes wide is taken as four.
template <typename T>
T GetAt(const uint8_t* p) {
  if constexpr (sizeof(T) == 1)
    return p[0];
  else if constexpr (sizeof(T) == 2)
    return GetLE16(p);
  else
    return GetLE32(p);
}
template <typename T>
void PutAt(uint8_t* p, T v) {
  if constexpr (sizeof(T) == 1)
    p[0] = v;
  else if constexpr (sizeof(T) == 2)
    PutLE16(p, v);
  else
    PutLE32(p, v);
}

}  // namespace

// Needs hasExtension and the fixed fields set, so Decode calls it only after reading them. Where
// there is an extension its encryption2 alone decides, and encryption1 is not consulted.
bool TableHeader::isEncrypted() const {
  if (hasExtension) return encryption2 != 0;
  if (isDataLayout()) return encryption1 != 0 && encryption1 != kEncryptionConstant;
  return false;  // index files often carry no code even for encrypted tables
}

// The area has a fixed size and may hold bytes after the NUL; they stay in tableNameArea so that
// Encode writes them back.
std::string TableHeader::tableName() const {
  size_t n = 0;
  while (n < tableNameArea.size() && tableNameArea[n]) ++n;
  return std::string(tableNameArea.begin(), tableNameArea.begin() + static_cast<long>(n));
}

// Sums the parts as Encode lays them out. With 3 fields in a data layout, info, table name pointer
// and name pointers take 6 + 4 + 12 = 22 bytes after the fixed part or extension.
uint32_t TableHeader::ComputeHeaderBytesUsed() const {
  uint32_t p = hasExtension ? kExtendedHeaderEnd : kFixedHeaderSize;
  p += 2 * static_cast<uint32_t>(fieldInfo.size()) + 4;
  if (isDataLayout()) p += 4 * static_cast<uint32_t>(fieldInfo.size());
  p += TableNameAreaSize(fileVersion);
  if (!isDataLayout()) return p;
  for (const auto& n : fieldNames) p += static_cast<uint32_t>(n.size()) + 1;
  p += static_cast<uint32_t>(cryptInfo.size());
  p += 2 * static_cast<uint32_t>(fieldNumbers.size());
  p += static_cast<uint32_t>(sortOrderName.size()) + 1;
  if (hasIndexName) p += static_cast<uint32_t>(indexName.size()) + 1;
  return p;
}

const char* ForeignFormat(ByteView b, uint64_t fileSize) {
  if (fileSize == 0) return "an empty file";
  auto at = [&](size_t offset, std::string_view sig) {
    return b.size() >= offset + sig.size() &&
           std::memcmp(b.data() + offset, sig.data(), sig.size()) == 0;
  };
  if (at(0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) return "an OLE compound file";
  if (at(0, std::string_view("SQLite format 3\0", 16))) return "an SQLite database";
  if (at(0, std::string_view("\0\1\0\0", 4)) &&
      (at(4, "Standard Jet DB") || at(4, "Standard ACE DB")))
    return "an Access database";
  return nullptr;
}

Status CheckSanity(ByteView b, uint64_t fileSize) {
  if (const char* what = ForeignFormat(b, fileSize))
    return Status::NotATable(std::string("not a Paradox table: it is ") + what);
  const Status s = CheckSanityDetail(b, fileSize);
  if (s.ok()) return s;
  return Status::NotATable("not a Paradox table (" + s.message() + ")");
}

// b may be just the start of the file, so the declared header size is compared with fileSize, not
// with b.size(). The length check comes before the first byte is read.
Status CheckSanityDetail(ByteView b, uint64_t fileSize) {
  if (fileSize == 0) return Status::Corruption("file is empty");
  if (b.size() < kFixedHeaderSize)
    return Status::Corruption("file is " + std::to_string(b.size()) +
                              " bytes, shorter than a header");
  const uint16_t headerSize = GetLE16(&b[hdr::headerSize]);
  const uint8_t fileType = b[hdr::fileType];
  const uint8_t blockKiB = b[hdr::maxTableSize];
  const uint8_t version = b[hdr::fileVersion];
  if (headerSize == 0 || headerSize % kHeaderUnit != 0)
    return Status::Corruption("header size " + std::to_string(headerSize) +
                              " is not a multiple of 2048");
  if (fileType > kMaxFileType)
    return Status::Corruption("file type " + std::to_string(fileType) + " is unknown");
  if (!IsValidBlockSizeKiB(blockKiB))
    return Status::Corruption("block size " + std::to_string(blockKiB) +
                              " KiB is not a table block size");
  if (version < 3 || version > 12)
    return Status::Corruption("version byte " + std::to_string(version) + " is unknown");
  if (fileSize < headerSize)
    return Status::Corruption("file of " + std::to_string(fileSize) +
                              " bytes is shorter than its header (" + std::to_string(headerSize) +
                              ")");
  return Status::OK();
}

Status TableHeader::Decode(ByteView b, uint64_t fileSize, TableHeader& h) {
  h = TableHeader{};
  if (Status s = CheckSanity(b, fileSize); !s.ok()) return s;
#define PX_READ(type, name, off) h.name = GetAt<type>(&b[off]);
  PX_HEADER_FIXED_FIELDS(PX_READ)
  h.hasExtension = HasHeaderExtension(h.fileType, h.fileVersion);
  if (h.hasExtension) {
    if (b.size() < kExtendedHeaderEnd)
      return Status::Corruption("header shorter than its extension");
    PX_HEADER_EXTENSION_FIELDS(PX_READ)
  }
#undef PX_READ
  // Everything after this point must lie inside the declared header, which lies in the file.
  const size_t limit = std::min<size_t>(b.size(), h.headerSize);
  ByteView area = b.first(limit);
  Reader r(area, h.hasExtension ? kExtendedHeaderEnd : kFixedHeaderSize);
  const uint32_t nf = h.numFields;
  const uint32_t perField = h.isDataLayout() ? 2 + 4 + 2 + 2 : 2;  // info, name ptr, id, name >= 1
  if (nf == 0 && h.isDataLayout()) return Status::Corruption("field count is 0");
  if (static_cast<uint64_t>(nf) * perField > limit)
    return Status::Corruption("field count " + std::to_string(nf) +
                              " does not fit in a header of " + std::to_string(h.headerSize) +
                              " bytes");
  h.fieldInfo.resize(nf);
  for (auto& fi : h.fieldInfo)
    if (!r.U8(fi.type) || !r.U8(fi.size))
      return Status::Corruption("field info area runs past the header");
  if (!r.U32(h.tableNamePtr))
    return Status::Corruption("header ends before the table name pointer");
  if (h.isDataLayout()) {
    h.fieldNamePtrs.resize(nf);
    for (auto& p : h.fieldNamePtrs)
      if (!r.U32(p)) return Status::Corruption("field name pointers run past the header");
  }
  if (!r.Raw(TableNameAreaSize(h.fileVersion), h.tableNameArea))
    return Status::Corruption("header ends inside the table name area");
  if (!h.isDataLayout()) return Status::OK();

  h.fieldNames.resize(nf);
  for (uint32_t i = 0; i < nf; ++i)
    if (!r.CString(h.fieldNames[i], 255))
      return Status::Corruption("field name " + std::to_string(i + 1) +
                                " is not terminated inside the header");
  // The ids and the sort-order name, from where the reader stands.
  auto idsAndSortOrder = [&](Reader& at) {
    h.fieldNumbers.resize(nf);
    for (auto& id : h.fieldNumbers)
      if (!at.U16(id)) return Status::Corruption("field numbers run past the header");
    if (!at.CString(h.sortOrderName, 64))
      return Status::Corruption("sort-order name is not terminated");
    return Status::OK();
  };
  if (h.isEncrypted()) {
    // The documents put an area of encryption info here (256 bytes with auxiliary passwords, else
    // a byte a field); a real password-protected table has none (docs/format-notes.md). It is
    // read where the ids and the sort-order name end at the 0x51 word only with it.
    Reader without = r;
    if (!idsAndSortOrder(without).ok() || without.pos() != h.headerBytesUsed) {
      const size_t cryptSize = h.auxPasswords ? 256 : nf;
      if (!r.Raw(cryptSize, h.cryptInfo))
        return Status::Corruption("header ends inside the encryption info");
    }
  }
  if (Status s = idsAndSortOrder(r); !s.ok()) return s;
  if (IsComposite(h.fileType)) {
    // Where the index name is missing the 0x51 word ends at the sort-order name.
    if (r.pos() < h.headerBytesUsed) {
      if (!r.CString(h.indexName, 255)) return Status::Corruption("index name is not terminated");
      h.hasIndexName = true;
    }
  }
  return Status::OK();
}

// Writes the members as they stand: numFields, headerSize and the like are not recomputed, so a
// caller that changes the fields must set them first.
Bytes TableHeader::Encode() const {
  // At least as long as the extension reaches, so the fixed-offset writes stay inside the buffer
  // even when headerSize is smaller.
  Bytes out(std::max<size_t>(headerSize, kExtendedHeaderEnd), 0);
  uint8_t* b = out.data();
#define PX_WRITE(type, name, off) PutAt<type>(&b[off], name);
  PX_HEADER_FIXED_FIELDS(PX_WRITE)
  if (hasExtension) {
    PX_HEADER_EXTENSION_FIELDS(PX_WRITE)
  }
#undef PX_WRITE
  Bytes var;
  auto put8 = [&](uint8_t v) { var.push_back(v); };
  auto put16 = [&](uint16_t v) {
    put8(static_cast<uint8_t>(v));
    put8(static_cast<uint8_t>(v >> 8));
  };
  auto put32 = [&](uint32_t v) {
    put16(static_cast<uint16_t>(v));
    put16(static_cast<uint16_t>(v >> 16));
  };
  auto putStr = [&](const std::string& s) {
    var.insert(var.end(), s.begin(), s.end());
    put8(0);
  };
  for (const auto& fi : fieldInfo) {
    put8(fi.type);
    put8(fi.size);
  }
  put32(tableNamePtr);
  // One pointer per field is written even if fewer are held, with 0 for the rest, since Decode
  // expects exactly that many.
  if (isDataLayout())
    for (size_t i = 0; i < fieldInfo.size(); ++i)
      put32(i < fieldNamePtrs.size() ? fieldNamePtrs[i] : 0);
  Bytes nameArea = tableNameArea;
  nameArea.resize(TableNameAreaSize(fileVersion), 0);
  var.insert(var.end(), nameArea.begin(), nameArea.end());
  if (isDataLayout()) {
    for (const auto& n : fieldNames) putStr(n);
    var.insert(var.end(), cryptInfo.begin(), cryptInfo.end());
    for (uint16_t id : fieldNumbers) put16(id);
    putStr(sortOrderName);
    if (hasIndexName) putStr(indexName);
  }
  const size_t start = hasExtension ? kExtendedHeaderEnd : kFixedHeaderSize;
  // Contents that outgrow headerSize are not cut; the result gets longer. With headerSize 2048 and
  // parts ending at 2500 the caller receives 2500 bytes.
  if (out.size() < start + var.size()) out.resize(start + var.size(), 0);
  std::memcpy(out.data() + start, var.data(), var.size());
  if (out.size() < headerSize) out.resize(headerSize, 0);
  // Trims the extra room taken at the start, but only if the variable area ends within headerSize.
  if (out.size() > headerSize && headerSize >= start + var.size()) out.resize(headerSize);
  return out;
}

uint64_t StructureFingerprint(const TableHeader& h) {
  // FNV-1a over the parts, each followed by a separator, so that no two lists run together.
  uint64_t x = 1469598103934665603ull;
  auto bytes = [&](const void* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      x ^= static_cast<const uint8_t*>(p)[i];
      x *= 1099511628211ull;
    }
  };
  auto number = [&](uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      const uint8_t b = static_cast<uint8_t>(v >> (8 * i));
      bytes(&b, 1);
    }
  };
  auto text = [&](const std::string& s) {
    bytes(s.data(), s.size());
    number(s.size());
  };
  number(h.fileType);
  number(h.recordSize);
  number(h.numFields);
  number(h.primaryKeyFields);
  number(h.codePage);
  number(h.tableStamp);
  text(h.sortOrderName);
  for (const FieldInfo& f : h.fieldInfo) {
    number(f.type);
    number(f.size);
  }
  for (const std::string& n : h.fieldNames) text(n);
  for (uint16_t id : h.fieldNumbers) number(id);
  return x;
}

}  // namespace engine

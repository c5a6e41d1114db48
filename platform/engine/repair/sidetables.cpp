// The recovery folder and the side tables written into it.
#include "engine/repair/sidetables.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engine/format/codepage.h"
#include "engine/format/writer.h"
#include "engine/repair/rebuilder.h"
#include "engine/repair/recovery.h"
#include "engine/storage/native.h"
#include "engine/storage/pinned.h"
#include "engine/storage/replace.h"
#include "engine/table.h"
#include "rtl/path.h"

namespace engine {

engine::Status RecoveryFolder::Remove() {
  if (!folder || !parent) return engine::Status::OK();
  folder.reset();  // the hold goes first (Windows removes no folder that is open)
  const engine::Status s = parent->Remove(name);
  parent.reset();
  return s;
}

engine::Status RecoveryFolderAt(const std::string& path, RecoveryFolder& folder) {
  folder = RecoveryFolder{};
  std::string p = path;
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  std::unique_ptr<engine::PinnedFolder> parent, made;
  if (engine::Status s = engine::PinnedFolder::OpenPath(rtl::ExtractFilePath(p), parent); !s.ok())
    return s;
  const std::string name = rtl::ExtractFileName(p);
  if (engine::Status s = engine::PinnedFolder::Open(*parent, name, {.anyOwner = true}, made);
      !s.ok())
    return s;
  if (engine::Status s = made->Hold(); !s.ok()) return s;
  folder.path = made->path();
  folder.name = name;
  folder.folder = std::move(made);
  folder.parent = std::move(parent);
  return engine::Status::OK();
}

engine::Status NewRecoveryFolder(const std::string& tablePath, RecoveryFolder& folder) {
  folder = RecoveryFolder{};
  const engine::FileAttributes like = engine::FileAttributes::Of(tablePath);
  std::unique_ptr<engine::PinnedFolder> tableFolder, base, perTable;
  if (engine::Status s =
          engine::PinnedFolder::OpenPath(rtl::ExtractFilePath(tablePath), tableFolder);
      !s.ok())
    return s;
  // RECOVERY is shared by the tables of the folder, whoever owns them; what lies below it is the
  // table owner's.
  if (engine::Status s = engine::PinnedFolder::Open(
          *tableFolder, "RECOVERY", {.create = true, .like = &like, .anyOwner = true}, base);
      !s.ok())
    return s;
  if (engine::Status s = engine::PinnedFolder::Open(*base, rtl::ExtractFileName(tablePath),
                                                    {.create = true, .like = &like}, perTable);
      !s.ok())
    return s;
  const std::string stamp = RecoveryStampNow();
  // Within a second the new folder takes the number after the highest there, so that it sorts
  // after every folder before it even where a prune freed a lower one.
  int first = 1;
  std::vector<std::string> names;
  perTable->List(names);
  for (const auto& n : names)
    if (IsRecoveryStamp(n) && n.compare(0, 15, stamp) == 0)
      first = std::max(first, (n.size() > 16 ? std::atoi(n.c_str() + 16) : 1) + 1);
  for (int n = first; n < first + 10000; ++n) {
    const std::string name = stamp + (n == 1 ? "" : "-" + std::to_string(n));
    std::unique_ptr<engine::PinnedFolder> made;
    const engine::Status s = engine::PinnedFolder::Open(
        *perTable, name, {.create = true, .exclusive = true, .like = &like}, made);
    if (s.code() == engine::Status::Code::kInvalidArgument) continue;  // exists: the next name
    // A prune that found the folder between its making and its opening removed it: the next name.
    if (s.IsNotFound()) continue;
    if (!s.ok()) return s;
    if (engine::Status h = made->Hold(); !h.ok()) return h;
    // A prune that claimed the folder before the hold may have removed it: then the next name.
    engine::native::Stat mine, named;
    if (!engine::native::StatOf(made->ioPath(), mine).ok() ||
        !engine::native::StatOf(perTable->ioPath() + name, named, false).ok() ||
        mine.device != named.device || mine.inode != named.inode)
      continue;
    folder.path = made->path();
    folder.name = name;
    folder.folder = std::move(made);
    folder.parent = std::move(perTable);
    return engine::Status::OK();
  }
  return engine::Status::IOError(perTable->path() + ": no free recovery folder name");
}

std::string TextInCodePage(const std::string& utf8, int codePage, size_t maxBytes) {
  std::string out;
  if (!engine::FromUtf8(utf8, codePage, out)) {
    out.clear();
    // Character by character, '?' for what has no form in the code page.
    for (size_t i = 0; i < utf8.size();) {
      const unsigned char c = static_cast<unsigned char>(utf8[i]);
      const size_t len = c < 0x80         ? 1
                         : (c >> 5) == 6  ? 2
                         : (c >> 4) == 14 ? 3
                         : (c >> 3) == 30 ? 4
                                          : 1;
      std::string piece;
      if (engine::FromUtf8(utf8.substr(i, len), codePage, piece))
        out += piece;
      else
        out += '?';
      i += len;
    }
  }
  for (auto& ch : out)
    if (ch == '\0') ch = ' ';
  if (out.size() > maxBytes) out.resize(maxBytes);
  return out;
}

void RemoveFamily(const std::string& tablePath) {
  const engine::Family fam = engine::FindFamily(tablePath);
  for (const auto& f : fam.AllFiles()) (void)engine::native::Remove(fam.folder + f);
}

namespace {
engine::TableDesign SideDesign(const std::vector<SideColumn>& columns, uint16_t codePage) {
  engine::TableDesign design;
  design.codePage = codePage;
  design.version = 12;
  design.blockKiB = 4;
  design.tableStamp = static_cast<uint32_t>(std::time(nullptr));
  for (const auto& c : columns) {
    engine::FieldDesc f;
    f.name = c.name;
    f.type = c.type;
    f.sizeByte = c.size;
    design.fields.push_back(f);
  }
  return design;
}

// A row's values laid into a record of the side table's fields (text in its code page).
engine::Status EncodeRow(const engine::TableDesign& design, const std::vector<SideColumn>& columns,
                         const std::vector<engine::Value>& row, uint16_t codePage, uint8_t* out) {
  for (size_t i = 0; i < design.fields.size() && i < row.size(); ++i) {
    const engine::FieldDesc& f = design.fields[i];
    const engine::Value* v = &row[i];
    engine::Value text;
    if (v->kind == engine::Value::Kind::Text) {
      text = *v;
      text.s = TextInCodePage(v->s, codePage, f.size);
      v = &text;
    }
    if (!engine::EncodeField(f, *v, out + f.offset).ok())
      return engine::Status::InvalidArgument("a side-table value does not fit column " +
                                             columns[i].name);
  }
  return engine::Status::OK();
}
}  // namespace

engine::Status WriteSideTable(const std::string& path, const std::vector<SideColumn>& columns,
                              const std::vector<std::vector<engine::Value>>& rows,
                              uint16_t codePage, const engine::FileAttributes* like) {
  engine::TableDesign design = SideDesign(columns, codePage);
  if (auto s = engine::CompleteFields(design.fields); !s.ok()) return s;
  std::vector<engine::WriteRecord> recs;
  const uint32_t rs = design.fields.back().offset + design.fields.back().size;
  for (const auto& row : rows) {
    engine::WriteRecord r;
    r.bytes.assign(rs, 0);
    if (engine::Status s = EncodeRow(design, columns, row, codePage, r.bytes.data()); !s.ok())
      return s;
    recs.push_back(std::move(r));
  }
  if (engine::native::Exists(path)) RemoveFamily(path);
  return engine::CreateTable(path, design, std::move(recs), like);
}

engine::Status WriteSideTableBy(
    const std::string& path, const std::vector<SideColumn>& columns, uint64_t count,
    const std::function<void(uint64_t row, std::vector<engine::Value>& values)>& row,
    uint16_t codePage, const engine::FileAttributes* like, uint64_t* parts) {
  engine::TableDesign design = SideDesign(columns, codePage);
  if (auto s = engine::CompleteFields(design.fields); !s.ok()) return s;
  const uint32_t rs = design.fields.back().offset + design.fields.back().size;
  const SideLayout layout = LayOutSideTable(count, rs, design.blockKiB, design.version);
  design.blockKiB = layout.blockKiB;
  const std::string folder = rtl::ExtractFilePath(path), name = rtl::ExtractFileName(path);
  std::vector<engine::Value> values;
  for (uint64_t part = 1, from = 0; from < count || part == 1; ++part, from += layout.perFile) {
    const uint64_t n = std::min<uint64_t>(count - from, layout.perFile);
    const std::string partName = SidePartName(name, part);
    design.tableName = partName;  // not the name it is written under
    if (engine::native::Exists(folder + partName)) RemoveFamily(folder + partName);
    // Written beside its name, and given it whole.
    engine::FamilyImage image;
    image.staged.emplace_back(partName, engine::TemporaryName(folder, partName));
    if (engine::Status s = engine::WriteTableBy(
            image.staged.back().second, design, n,
            [&](uint64_t r, uint8_t* record) {
              row(from + r, values);
              return EncodeRow(design, columns, values, codePage, record);
            },
            like);
        !s.ok())
      return s;
    if (engine::Status s = engine::WriteNewFamily(folder, image, like); !s.ok()) return s;
    if (parts) *parts = part;
    if (n == count - from) break;
  }
  return engine::Status::OK();
}

engine::Status WriteVerificationTable(const std::string& path, const engine::Verification& v,
                                      const engine::FileAttributes* like) {
  std::vector<std::vector<engine::Value>> rows;
  for (const auto& f : v.findings) {
    std::string msg = f.message;
    if (!f.expected.empty() || !f.found.empty())
      msg += " (expected " + f.expected + ", found " + f.found + ")";
    // A place past what a long column holds (an offset in a file over 2 GiB) goes into the text.
    auto place = [&](int64_t n, const char* what) {
      if (n < 0) return engine::Value::Blank();
      if (n <= INT32_MAX) return engine::Value::Int(n);
      msg += std::string(" (") + what + " " + std::to_string(n) + ")";
      return engine::Value::Blank();
    };
    const engine::Value block = place(f.block, "block"), offset = place(f.offset, "offset");
    rows.push_back({engine::Value::Text(f.code),
                    engine::Value::Text(engine::SeverityName(f.severity)),
                    engine::Value::Text(f.file), block, offset, engine::Value::Text(msg)});
  }
  const std::vector<SideColumn> columns{
      {"Code", engine::FieldType::Alpha, 32},  {"Severity", engine::FieldType::Alpha, 8},
      {"File", engine::FieldType::Alpha, 128}, {"Block", engine::FieldType::Long, 4},
      {"Offset", engine::FieldType::Long, 4},  {"Message", engine::FieldType::Alpha, 255}};
  // In the table's code page: names and values quoted in the findings keep their letters.
  const uint16_t codePage =
      engine::IsSupportedCodePage(v.codePage) ? static_cast<uint16_t>(v.codePage) : 1252;
  return WriteSideTable(path, columns, rows, codePage, like);
}

}  // namespace engine

// The recovery folder and the side tables written into it.
#include <cerrno>
#include <cstring>
#include <ctime>

#include "engine/format/codepage.h"
#include "engine/format/writer.h"
#include "engine/storage/native.h"
#include "engine/table.h"
#include "rtl/path.h"
#include "tutil/rebuilder.h"
#include "tutil/tutil_internal.h"

namespace tutil {

namespace {
// A folder's mode for files of a table's mode: the same read and write bits, with search bits
// where there are read bits.
mode_t FolderMode(uint32_t fileMode) {
  // Only the permission bits are kept. Each read bit, shifted right by two, lands on the search
  // bit of the same class: 0640 has read bits 0440, which give 0110, so the folder gets 0750.
  const mode_t m = fileMode & 0777;
  return m | ((m & 0444) >> 2);
}

// Gives a folder we just made the table's owner, group and mode (no more open than the table);
// we must still be able to write into it.
void TakeOver(const std::string& path, const engine::FileAttributes& like) {
  const int fd = engine::native::Open(path, engine::native::kRead | engine::native::kFolder);
  // Best effort: a folder that cannot be opened keeps the mode it was made with, and the recovery
  // goes on.
  if (fd < 0) return;
  engine::TakeOverAttributes(fd, like, FolderMode(like.mode), 0700);
  engine::native::Close(fd);
}

engine::Status MakeDir(const std::string& path, const engine::FileAttributes& like) {
  // With attributes to copy, the folder starts closed to everyone but its owner, so it is not more
  // open than the table before TakeOver has run.
  if (engine::native::MakeFolder(path, like.valid ? 0700 : 0755) == 0) {
    if (like.valid) TakeOver(path, like);
    return engine::Status::OK();
  }
  // A folder left by an earlier recovery is used as it is, with its owner and mode untouched.
  if (errno == EEXIST) return engine::Status::OK();
  return engine::Status::IOError(path + ": " + std::strerror(errno));
}
}  // namespace

engine::Status RecoveryFolder(SessionHandle h, const std::string& tablePath, std::string& folder) {
  if (!IsOpenSession(h)) return engine::Status::InvalidArgument("no such session");
  folder = SessionRecoveryFolder(h, tablePath);
  // A folder the session already has is reused, which keeps the side tables of its calls on one
  // table together; a new one is made only on the first request.
  if (!folder.empty()) return engine::Status::OK();
  if (engine::Status s = NewRecoveryFolder(tablePath, folder); !s.ok()) return s;
  KeepSessionRecoveryFolder(h, tablePath, folder);
  return engine::Status::OK();
}

engine::Status NewRecoveryFolder(const std::string& tablePath, std::string& folder) {
  const engine::FileAttributes like = engine::FileAttributes::Of(tablePath);
  // Joined without a slash, so the folder part must come with its trailing separator.
  const std::string base = rtl::ExtractFilePath(tablePath) + "RECOVERY";
  if (auto s = MakeDir(base, like); !s.ok()) return s;
  const std::string perTable = base + "/" + rtl::ExtractFileName(tablePath);
  if (auto s = MakeDir(perTable, like); !s.ok()) return s;
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  // Local time from year down to second, so that names sort by age; its 15 characters and the NUL
  // fit the buffer.
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  // Making the folder is itself the test for a free name, so two runs in the same second cannot
  // end up sharing one. The first try is the bare stamp, then come "-2", "-3" and so on up to
  // "-9999"; an error other than an existing name ends the search at once.
  for (int n = 1; n < 10000; ++n) {
    const std::string candidate = perTable + "/" + stamp + (n == 1 ? "" : "-" + std::to_string(n));
    if (engine::native::MakeFolder(candidate, like.valid ? 0700 : 0755) == 0) {
      if (like.valid) TakeOver(candidate, like);
      // The trailing slash lets callers append a file name directly.
      folder = candidate + "/";
      return engine::Status::OK();
    }
    if (errno != EEXIST) return engine::Status::IOError(candidate + ": " + std::strerror(errno));
  }
  return engine::Status::IOError(perTable + ": no free recovery folder name");
}

std::string TextInCodePage(const std::string& utf8, int codePage, size_t maxBytes) {
  std::string out;
  // The whole text is tried first; the slower loop runs only when some part of it does not
  // convert.
  if (!engine::FromUtf8(utf8, codePage, out)) {
    out.clear();
    // Character by character, '?' for what has no form in the code page.
    for (size_t i = 0; i < utf8.size();) {
      const unsigned char c = static_cast<unsigned char>(utf8[i]);
      // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 14,
      // so three; 0xF0 >> 3 is 30, so four. A stray continuation byte counts as one, so the loop
      // always advances, and substr shortens a sequence cut off at the end.
      const size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
      std::string piece;
      if (engine::FromUtf8(utf8.substr(i, len), codePage, piece)) out += piece;
      else out += '?';
      i += len;
    }
  }
  // Fields are zero-filled, so a NUL inside the text could be taken for its end.
  for (auto& ch : out)
    if (ch == '\0') ch = ' ';
  // Cut after the conversion, because the limit counts code-page bytes: an accented letter of two
  // bytes in UTF-8 may need only one here.
  if (out.size() > maxBytes) out.resize(maxBytes);
  return out;
}

void RemoveFamily(const std::string& tablePath) {
  const engine::Family fam = engine::FindFamily(tablePath);
  // Results are not checked; a caller that needs the files gone must look for itself.
  for (const auto& f : fam.AllFiles()) engine::native::Remove(fam.folder + f);
}

engine::Status WriteSideTable(const std::string& path, const std::vector<SideColumn>& columns,
                              const std::vector<std::vector<engine::Value>>& rows, uint16_t codePage,
                              const engine::FileAttributes* like) {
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
  if (auto s = engine::CompleteFields(design.fields); !s.ok()) return s;
  std::vector<engine::WriteRecord> recs;
  // The record ends where its last field ends: fields of 2, 4 and 10 bytes put the last at offset
  // 6, giving 16. This reads offsets, so it must follow CompleteFields, and it needs at least one
  // column.
  const uint32_t rs = design.fields.back().offset + design.fields.back().size;
  for (const auto& row : rows) {
    engine::WriteRecord r;
    r.bytes.assign(rs, 0);
    // A row shorter than the columns leaves the remaining fields as zero bytes; values beyond the
    // last column are ignored.
    for (size_t i = 0; i < design.fields.size() && i < row.size(); ++i) {
      // A copy, since text is converted and cut to the field's size before encoding while the
      // caller's rows stay unchanged.
      engine::Value v = row[i];
      if (v.kind == engine::Value::Kind::Text) v.s = TextInCodePage(v.s, codePage, design.fields[i].size);
      if (!engine::EncodeField(design.fields[i], v, r.bytes.data() + design.fields[i].offset))
        return engine::Status::InvalidArgument("a side-table value does not fit column " + columns[i].name);
    }
    recs.push_back(std::move(r));
  }
  // Reached only when every row has been encoded, so a value that does not fit leaves an earlier
  // side table in place. The whole old family goes, so that none of its companion files is taken
  // for part of the new table.
  if (engine::native::Exists(path)) RemoveFamily(path);
  return engine::CreateTable(path, design, std::move(recs), like);
}

}  // namespace tutil

// TUVerifyTable: verification into VERIFY.DB.
#include <cstdint>
#include <cstring>
#include <strings.h>

#include "engine/format/codepage.h"
#include "engine/runtime/engine.h"
#include "engine/runtime/errors.h"
#include "engine/storage/lock.h"
#include "engine/storage/replace.h"
#include "rtl/path.h"
#include "tutil/rebuilder.h"
#include "tutil/tutil.h"
#include "tutil/tutil_internal.h"
#include "tutil/verify.h"

namespace tutil {

namespace {
// A side-table name is a plain file name: no folder, no way out of the recovery folder.
bool PlainName(const char* name) {
  if (!name || !*name) return false;
  const std::string n = name;
  return n.find('/') == std::string::npos && n.find('\\') == std::string::npos && n != "." &&
         n != "..";
}
}  // namespace

bool IsPlainSideTableName(const char* name) { return PlainName(name); }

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

Result TUVerifyTable(SessionHandle h, const char* tableName, const char* driverType,
                     const char* errTableName, const char* /*password*/, uint32_t /*options*/,
                     uint32_t* status) {
  if (!IsOpenSession(h))
    return engine::Fail(engine::err::kInvalidHandle, {"Session handle: " + std::to_string(h)});
  if (!tableName || !status) return engine::Fail(engine::err::kInvalidParameter);
  if (!driverType || strcasecmp(driverType, "PARADOX") != 0)
    return engine::Fail(engine::err::kInvalidParameter,
                        {std::string("Driver: ") + (driverType ? driverType : "")});
  if (!PlainName(errTableName))
    return engine::Fail(engine::err::kInvalidParameter,
                        {"The error table must be a plain file name"});
  const std::string path = tableName;
  // An earlier rebuild that was interrupted is finished first, so the family reads whole (a
  // journal this program did not write is left alone, and the verification says so).
  if (engine::Status s = engine::RecoverReplacement(path); !s.ok() && !s.IsUntrusted())
    return engine::Fail(engine::err::kIOError, {"Table: " + path, s.message()});
  engine::Verification v;
  // A file that could be examined is verified, whatever it turned out to be: one that is no table
  // or whose structure nothing can read has status 3, and a repair of every table goes on past
  // it. Only a verification that could not run is an error (missing, unreadable, locked).
  if (engine::Status s = engine::VerifyUnderLock(path, v, ReconstructingOptions(path, ""),
                                                 engine::CallbackProgress());
      !s.ok()) {
    if (!s.IsNotATable()) return FailFromStatus(engine::err::kCannotOpenTable, s, path);
    v = engine::Verification{};
    v.status = 3;
    v.findings.push_back(engine::Found(engine::FindingKind::kStructureUnreadable,
                                       rtl::ExtractFileName(path), s.message()));
  }
  RecoveryFolder folder;
  if (engine::Status s = SessionRecovery(h, path, folder); !s.ok())
    return engine::Fail(engine::err::kSideTable, {"Table: " + path, s.message()});
  const engine::FileAttributes like = engine::FileAttributes::Of(path);
  if (engine::Status s = WriteVerificationTable(folder.io(errTableName), v, &like); !s.ok())
    return engine::Fail(engine::err::kSideTable,
                        {"Side table: " + folder.path + errTableName, s.message()});
  *status = v.status;
  return engine::err::kOk;
}

}  // namespace tutil

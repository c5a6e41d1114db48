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
#include "engine/repair/sidetables.h"
#include "tutil/tutil.h"
#include "tutil/tutil_internal.h"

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
  if (engine::Status s = engine::WriteVerificationTable(folder.io(errTableName), v, &like); !s.ok())
    return engine::Fail(engine::err::kSideTable,
                        {"Side table: " + folder.path + errTableName, s.message()});
  *status = v.status;
  return engine::err::kOk;
}

}  // namespace tutil

// TUVerifyTable: the repair's first stage (engine/repair/repair.h), the findings into VERIFY.DB.
#include <strings.h>

#include <cstdint>
#include <cstring>

#include "engine/repair/repair.h"
#include "engine/runtime/engine.h"
#include "engine/runtime/errors.h"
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
  // The repair's first stage: an interrupted replacement finished (a journal this program did not
  // write is left alone, and the verification says so), the table verified, the findings written
  // into the session's recovery folder for the table (made now where there is none).
  engine::RepairOptions options;
  options.recovery = SessionRecoveryFolder(h, path);
  options.verifyName = errTableName;
  engine::RepairOutcome out;
  RecoveryFolder folder;
  engine::VerifyForRepair(path, options, engine::CallbackProgress(), out, folder, true);
  if (!out.verified) {
    if (!out.recovery.ok())
      return engine::Fail(engine::err::kIOError, {"Table: " + path, out.status.message()});
    return FailFromStatus(engine::err::kCannotOpenTable, out.status, path);
  }
  if (!folder.empty()) KeepSessionRecoveryFolder(h, path, folder);
  if (out.failed())
    return engine::Fail(engine::err::kSideTable, {"Table: " + path, out.status.message()});
  KeepSessionRepair(h, path, out);
  *status = out.verification.status;
  return engine::err::kOk;
}

}  // namespace tutil

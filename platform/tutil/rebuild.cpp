// TURebuildTable: the library's call for a rebuild (tutil/rebuilder.h), with its descriptor and
// side-table names checked and unpacked, and the report turned into a result.
#include <strings.h>

#include "tutil/descriptor.h"
#include "tutil/rebuilder.h"
#include "tutil/tutil.h"
#include "tutil/tutil_internal.h"

namespace tutil {

Result TURebuildTable(SessionHandle h, const char* tableName, const char* driverType, const char* backupName,
                      const char* keyViolName, const char* problemName, uint8_t* desc) {
  if (!IsOpenSession(h)) return engine::Fail(engine::err::kInvalidHandle, {"Session handle: " + std::to_string(h)});
  if (!tableName || !desc) return engine::Fail(engine::err::kInvalidParameter);
  if (!driverType || strcasecmp(driverType, "PARADOX") != 0) return engine::Fail(engine::err::kInvalidParameter, {"Driver"});
  if (!IsPlainSideTableName(backupName) || !IsPlainSideTableName(keyViolName) || !IsPlainSideTableName(problemName))
    return engine::Fail(engine::err::kInvalidParameter, {"Side-table names must be plain file names"});
  RebuildRequest req;
  req.table = tableName;
  req.backupName = backupName;
  req.keyViolName = keyViolName;
  req.problemName = problemName;
  const std::string errTable = DescriptorText(desc + tbldesc::kErrTable, tbldesc::kErrTableSize);
  if (IsPlainSideTableName(errTable.c_str())) req.reportName = errTable;
  req.open = ReconstructingOptions(req.table, "");
  // The folder the session's verification of the table wrote into; a new one (made once the
  // table passed the refusals) otherwise.
  req.recovery = SessionRecoveryFolder(h, req.table);
  req.descriptor = desc;
  RebuildReport report = Rebuilder(std::move(req)).Run();
  // The folder the rebuild used stays the session's; one it removed (nothing in it worth keeping)
  // is forgotten.
  KeepSessionRecoveryFolder(h, tableName, report.recovery);
  if (!report.rebuilt()) return engine::Fail(report.code, {"Table: " + std::string(tableName), report.status.message()});
  return engine::err::kOk;
}

}  // namespace tutil

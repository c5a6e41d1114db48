// TURebuildTable: the library's call for a rebuild (tutil/rebuilder.h), with its descriptor and
// side-table names checked and unpacked, and the report turned into a result.
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tutil/descriptor.h"
#include "tutil/rebuilder.h"
#include "tutil/tutil.h"
#include "tutil/tutil_internal.h"

namespace tutil {

namespace {
// Packs the report into a record of fixed size, so TUGetRebuildSummary can copy it without asking
// for a length.
std::vector<uint8_t> SummaryOf(const RebuildReport& r) {
  std::vector<uint8_t> s(kRebuildSummarySize, 0);
  auto put = [&](uint32_t at, uint64_t v) {
    // Held at the maximum, not wrapped: 5000000000 is stored as 4294967295, where a plain cast
    // would give 705032704.
    engine::PutLE32(&s[at], static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX)));
  };
  put(summary::kCounted, r.headerRecords);
  put(summary::kRecovered, r.counts.recovered);
  put(summary::kKeyViolations, r.counts.keyViolations);
  put(summary::kProblems, r.counts.problems);
  put(summary::kDeleted, r.counts.deleted);
  put(summary::kLostBlobs, r.counts.lostBlobs);
  put(summary::kLostKeys, r.lostKeyCount);
  // An empty structure gives 0 here and in the next member.
  s[summary::kGuessed] = r.structure && r.structure->guessed() ? 1 : 0;
  s[summary::kUncertain] = static_cast<uint8_t>(
      r.structure ? std::min<size_t>(r.structure->uncertainFields.size(), 255) : 0);
  engine::PutLE16(&s[summary::kDroppedIndexes],
                  static_cast<uint16_t>(std::min<size_t>(r.droppedIndexes.size(), 0xFFFF)));
  // One byte short of the member, so the zero fill leaves a NUL behind a path that is cut.
  std::memcpy(&s[summary::kFolder], r.recoveryFolder.data(),
              std::min<size_t>(r.recoveryFolder.size(), summary::kFolderSize - 1));
  return s;
}
}  // namespace

// Checks the arguments, runs a Rebuilder over them and then settles what the session remembers.
// The recovery folder is passed back to the session whatever the outcome, while the summary is
// stored only after a rebuild that succeeded.
Result TURebuildTable(SessionHandle h, const char* tableName, const char* driverType,
                      const char* backupName, const char* keyViolName, const char* problemName,
                      uint8_t* desc) {
  if (!IsOpenSession(h))
    return engine::Fail(engine::err::kInvalidHandle, {"Session handle: " + std::to_string(h)});
  if (!tableName || !desc) return engine::Fail(engine::err::kInvalidParameter);
  if (!driverType || strcasecmp(driverType, "PARADOX") != 0)
    return engine::Fail(engine::err::kInvalidParameter, {"Driver"});
  // The names are joined to the recovery folder, and a folder part would lead the files out of it.
  if (!IsPlainSideTableName(backupName) || !IsPlainSideTableName(keyViolName) ||
      !IsPlainSideTableName(problemName))
    return engine::Fail(engine::err::kInvalidParameter,
                        {"Side-table names must be plain file names"});
  RebuildRequest req;
  req.table = tableName;
  req.backupName = backupName;
  req.keyViolName = keyViolName;
  req.problemName = problemName;
  const std::string errTable = DescriptorText(desc + tbldesc::kErrTable, tbldesc::kErrTableSize);
  // An unusable name here is no error: the request keeps the report name it was made with.
  if (IsPlainSideTableName(errTable.c_str())) req.reportName = errTable;
  req.open = ReconstructingOptions(req.table, "");
  // The folder the session's verification of the table wrote into; a new one (made once the
  // table passed the refusals) otherwise.
  req.recovery = SessionRecoveryFolder(h, req.table);
  // A descriptor that does not fit raises no error yet: its status travels in the request, and the
  // rebuild's first phase returns it before the backup is begun.
  req.structure = FromDescriptor(desc, req.table);
  // The request is moved away here, so the lines below use tableName.
  RebuildReport report = Rebuilder(std::move(req)).Run();
  // The folder the rebuild used stays the session's; one it removed (nothing in it worth keeping)
  // is forgotten.
  KeepSessionRecoveryFolder(h, tableName, report.recovery);
  if (!report.rebuilt())
    return engine::Fail(report.code, {"Table: " + std::string(tableName), report.status.message()});
  KeepSessionRebuildSummary(h, tableName, SummaryOf(report));
  return engine::err::kOk;
}

// Copies out the summary that a successful TURebuildTable left in this session; the caller's
// buffer must hold kRebuildSummarySize bytes.
Result TUGetRebuildSummary(SessionHandle h, const char* tableName, void* out) {
  if (!IsOpenSession(h))
    return engine::Fail(engine::err::kInvalidHandle, {"Session handle: " + std::to_string(h)});
  if (!tableName || !out) return engine::Fail(engine::err::kInvalidParameter);
  std::vector<uint8_t> summary;
  if (!SessionRebuildSummary(h, tableName, summary))
    return engine::Fail(engine::err::kTableNotFound,
                        {"Table: " + std::string(tableName), "this session rebuilt no such table"});
  std::memcpy(out, summary.data(), kRebuildSummarySize);
  return engine::err::kOk;
}

}  // namespace tutil

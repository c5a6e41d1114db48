// TURebuildTable: the library's call for a rebuild (engine/repair/rebuilder.h), with its
// descriptor and side-table names checked and unpacked, and the report turned into a result.
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/repair/repair.h"
#include "engine/runtime/engine.h"
#include "rtl/heap.h"
#include "tutil/descriptor.h"
#include "tutil/tutil.h"
#include "tutil/tutil_internal.h"

namespace tutil {

namespace {

// Reads a descriptor for the table at `path` (FromDescriptor says what fails).
engine::Status ReadDescriptor(const uint8_t* desc, const std::string& path,
                              engine::DescribedStructure& out) {
  using engine::Status;
  // The comparison is exact, case included, and covers at most 255 bytes. For a shorter path
  // strncmp already compares the final NUL; for one of 255 bytes or more, the second test requires
  // the descriptor's name to end right there.
  if (std::strncmp(reinterpret_cast<const char*>(desc + tbldesc::kTableName), path.c_str(), 255) !=
          0 ||
      desc[tbldesc::kTableName + std::min<size_t>(path.size(), 255)] != 0)
    return Status::InvalidArgument("the descriptor names another table");
  if (strcasecmp(DescriptorText(desc + tbldesc::kDriverType, tbldesc::kDriverTypeSize).c_str(),
                 "PARADOX") != 0)
    return Status::InvalidArgument("the descriptor names another driver");
  const uint16_t nf = engine::GetLE16(desc + tbldesc::kFieldCount);
  const uint16_t ni = engine::GetLE16(desc + tbldesc::kIndexCount);
  const uint16_t no = engine::GetLE16(desc + tbldesc::kOptParamCount);
  // Returns null for a block too small for its count. With a count of 0 the pointer may be null as
  // well, which is why the test below looks at a pointer only when its count is not zero.
  auto block = [&](uint32_t member, uint64_t count, uint32_t size) -> const uint8_t* {
    const auto span = rtl::ResolveBlock(engine::GetLE32(desc + member));
    if (count == 0) return reinterpret_cast<const uint8_t*>(span.data());
    if (span.size() < count * size) return nullptr;
    return reinterpret_cast<const uint8_t*>(span.data());
  };
  const uint8_t* fb = block(tbldesc::kFieldArray, nf, kFieldDescSize);
  const uint8_t* ib = block(tbldesc::kIndexArray, ni, kIndexDescSize);
  const uint8_t* ob = block(tbldesc::kOptParamArray, no, kOptParamDescSize);
  const uint8_t* db = block(tbldesc::kOptDataArray, no, kOptDataSize);
  // A table needs at least one field, while indexes and options may be absent. The option data has
  // no count of its own here and is measured with the option count.
  if (nf == 0 || !fb || (ni && !ib) || (no && (!ob || !db)))
    return Status::InvalidArgument("a descriptor block is missing or smaller than its count says");
  for (uint16_t i = 0; i < nf; ++i) {
    const uint8_t* p = fb + i * kFieldDescSize;
    engine::FieldDesc f;
    f.name = DescriptorText(p + fielddesc::kName, fielddesc::kNameSize);
    f.type = static_cast<engine::FieldType>(p[fielddesc::kType]);
    f.sizeByte = p[fielddesc::kSizeByte];
    f.id = engine::GetLE16(p + fielddesc::kId);
    // Field numbers in the index records refer to positions, so record i must carry position i +
    // 1.
    if (engine::GetLE16(p + fielddesc::kPosition) != i + 1)
      return Status::InvalidArgument("field descriptors out of order");
    if (p[fielddesc::kKey]) {
      // keyFields counts the key fields met so far, so it equals i only while all earlier fields
      // were keys. For key, key, plain, key it is 2 at i = 3, and the descriptor is refused.
      if (out.keyFields != i) return Status::InvalidArgument("key fields must lead");
      ++out.keyFields;
    }
    out.fields.push_back(f);
  }
  // Name, type, size byte and id were taken from each record; its stored size and record offset
  // are not read.
  if (Status s = engine::CompleteFields(out.fields); !s.ok()) return s;
  for (uint16_t i = 0; i < ni; ++i) {
    const uint8_t* p = ib + i * kIndexDescSize;
    engine::DescribedStructure::Index x;
    x.kind = p[indexdesc::kKind];
    x.fileType = p[indexdesc::kFileType];
    const uint16_t n = engine::GetLE16(p + indexdesc::kFieldCount);
    // The upper bound matters for reading too: a 17th position would be taken from the descending
    // flags that follow the array.
    if (n == 0 || n > indexdesc::kMaxFields)
      return Status::InvalidArgument("an index descriptor has no fields");
    for (uint16_t k = 0; k < n; ++k) {
      const uint16_t pos = engine::GetLE16(p + indexdesc::kFields + 2 * k);
      // Positions are 1-based, so 0 is invalid and nf is the last valid one. The check has to
      // precede the subtraction, which would turn 0 into 65535.
      if (pos == 0 || pos > nf)
        return Status::InvalidArgument("an index names a field the table lacks");
      x.fields.push_back(static_cast<uint16_t>(pos - 1));
      x.descending.push_back(p[indexdesc::kDescending + k] != 0);
    }
    x.maintained = p[indexdesc::kMaintained];
    x.composite = p[indexdesc::kComposite];
    x.flags = p[indexdesc::kFlags];
    x.name = DescriptorText(p + indexdesc::kName, indexdesc::kNameSize);
    x.dataFile = DescriptorText(p + indexdesc::kDataFile, indexdesc::kNameSize);
    x.treeFile = DescriptorText(p + indexdesc::kTreeFile, indexdesc::kNameSize);
    // Index files are named without a folder. Either name may be empty for a primary index, but a
    // secondary must name its data file.
    auto plainOrEmpty = [](const std::string& file) {
      return file.empty() || IsPlainSideTableName(file.c_str());
    };
    if (!plainOrEmpty(x.dataFile) || !plainOrEmpty(x.treeFile) ||
        (x.kind == 2 && x.dataFile.empty()))
      return Status::InvalidArgument("an index file name has a folder part");
    if (x.kind != 1 && x.kind != 2)
      return Status::InvalidArgument("an index descriptor of unknown kind");
    out.indexes.push_back(std::move(x));
  }
  // Options are stored by name, not by place, so their order is free and a repeated name keeps its
  // last value.
  for (uint16_t i = 0; i < no; ++i)
    out.options[DescriptorText(ob + i * kOptParamDescSize + fielddesc::kName,
                               fielddesc::kNameSize)] = {
        engine::GetLE32(db + i * kOptDataSize + optiondata::kValue),
        DescriptorText(db + i * kOptDataSize + optiondata::kText, optiondata::kTextSize)};
  return Status::OK();
}

}  // namespace

// A failure is carried in out.read instead of being returned. The structure may then be partly
// filled, so read must be checked before structure is used.
engine::StructureToWrite FromDescriptor(const uint8_t* desc, const std::string& path) {
  engine::StructureToWrite out;
  out.read = ReadDescriptor(desc, path, out.structure);
  return out;
}

namespace {
// Packs the outcome into the fixed-size record that TUGetRebuildSummary later copies out. The
// buffer starts zeroed, so bytes not set below read as 0.
std::vector<uint8_t> SummaryOf(const engine::RepairOutcome& out) {
  const engine::RebuildReport& r = out.report;
  const engine::RepairLosses& l = out.losses;
  std::vector<uint8_t> s(kRebuildSummarySize, 0);
  // Saturates instead of wrapping: 5,000,000,000 is stored as 4,294,967,295, where a plain cast
  // would give 705,032,704.
  auto put = [&](uint32_t at, uint64_t v) {
    engine::PutLE32(&s[at], static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX)));
  };
  put(summary::kCounted, r.headerRecords);
  put(summary::kRecovered, r.counts.recovered);
  put(summary::kKeyViolations, r.counts.keyViolations);
  put(summary::kProblems, r.counts.problems);
  put(summary::kDeleted, r.counts.deleted);
  put(summary::kLostBlobs, r.counts.lostBlobs);
  put(summary::kLostKeys, r.lostKeyCount);
  s[summary::kGuessed] = l.structureGuessed ? 1 : 0;
  // One byte holds this count, so 300 uncertain fields are stored as 255; without a recovered
  // structure it is 0.
  s[summary::kUncertain] = static_cast<uint8_t>(
      r.structure ? std::min<size_t>(r.structure->uncertainFields.size(), 255) : 0);
  engine::PutLE16(&s[summary::kDroppedIndexes],
                  static_cast<uint16_t>(std::min<uint64_t>(l.droppedIndexes, 0xFFFF)));
  // Copying at most kFolderSize - 1 bytes leaves the last byte of the member zero, so a long
  // folder name is cut but still terminated.
  std::memcpy(&s[summary::kFolder], r.recoveryFolder.data(),
              std::min<size_t>(r.recoveryFolder.size(), summary::kFolderSize - 1));
  // What the outcome decided was lost, as it decided it.
  uint8_t lost = 0;
  // Each flag is its own bit, so several losses can be reported together, and 0 means that none of
  // these was found.
  if (l.records()) lost |= losses::kRecords;
  if (l.lostBlobs) lost |= losses::kBlobs;
  if (l.droppedIndexes) lost |= losses::kIndexes;
  if (l.structureGuessed) lost |= losses::kStructure;
  if (l.suspect) lost |= losses::kSuspect;
  if (l.wrongCount) lost |= losses::kWrongCount;
  s[summary::kLosses] = lost;
  engine::PutLE16(&s[summary::kSuspect],
                  static_cast<uint16_t>(std::min<uint64_t>(l.suspect, 0xFFFF)));
  put(summary::kHeld, r.counts.onChain + r.counts.inOrphans);
  return s;
}
}  // namespace

// Runs in a fixed order: check the arguments, fetch the session's state for this table, rebuild,
// then store the new state back. The argument checks come first, so a refused call changes nothing
// the session holds.
Result TURebuildTable(SessionHandle h, const char* tableName, const char* driverType,
                      const char* backupName, const char* keyViolName, const char* problemName,
                      uint8_t* desc) {
  if (!IsOpenSession(h))
    return engine::Fail(engine::err::kInvalidHandle, {"Session handle: " + std::to_string(h)});
  if (!tableName || !desc) return engine::Fail(engine::err::kInvalidParameter);
  if (!driverType || strcasecmp(driverType, "PARADOX") != 0)
    return engine::Fail(engine::err::kInvalidParameter, {"Driver"});
  if (!IsPlainSideTableName(backupName) || !IsPlainSideTableName(keyViolName) ||
      !IsPlainSideTableName(problemName))
    return engine::Fail(engine::err::kInvalidParameter,
                        {"Side-table names must be plain file names"});
  const std::string path = tableName;
  // The repair's second stage, continuing what the session's verification of the table began
  // (a rebuild without one goes on from nothing), into the folder that verification wrote into
  // (a new one, made once the table passed the refusals, otherwise).
  engine::RepairOutcome out;
  (void)SessionRepair(h, path, out);
  engine::RepairOptions options;
  options.recovery = SessionRecoveryFolder(h, path);
  options.backupName = backupName;
  options.keyViolName = keyViolName;
  options.problemName = problemName;
  const std::string errTable = DescriptorText(desc + tbldesc::kErrTable, tbldesc::kErrTableSize);
  // The error table's name comes from the descriptor and is optional: one that isn't plain is
  // ignored and reportName keeps its default, whereas a bad name among the three arguments refuses
  // the call.
  if (IsPlainSideTableName(errTable.c_str())) options.reportName = errTable;
  // A descriptor that can't be read doesn't end the call here; its status travels inside
  // options.structure to the rebuild.
  options.structure = FromDescriptor(desc, path);
  // A budget of 0 means none was set, and the default in options stands.
  if (const uint64_t budget = RebuildSortMemory()) options.sortMemory = budget;
  engine::RebuildForRepair(path, std::move(options), engine::CallbackProgress(), out);
  // The folder the rebuild used stays the session's; one it removed (nothing in it worth keeping)
  // is forgotten.
  KeepSessionRecoveryFolder(h, path, out.report.recovery);
  // Stored before success is tested, so the outcome of a failed rebuild also stays with the
  // session.
  KeepSessionRepair(h, path, out);
  if (!out.report.rebuilt()) {
    // The report's code is used only if the rebuild actually ran; if it stopped earlier, the
    // result is derived from the status instead.
    const engine::Result code = out.rebuildRan
                                    ? out.report.code
                                    : engine::ResultOf(out.status, engine::err::kCannotOpenTable);
    return engine::Fail(code, {"Table: " + path, out.status.message()});
  }
  // Reached only after a successful rebuild, so a failed one stores no summary of its own.
  KeepSessionRebuildSummary(h, path, SummaryOf(out));
  return engine::err::kOk;
}

// Copies out the summary that TURebuildTable stored for this table in the same session. The
// caller's buffer must have room for kRebuildSummarySize bytes, since no size is passed to check.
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

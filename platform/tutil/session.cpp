// Utility sessions and the cursor-properties record.
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "engine/runtime/engine.h"
#include "engine/table.h"
#include "rtl/path.h"
#include "tutil/tutil.h"
#include "tutil/tutil_internal.h"

namespace tutil {
namespace {
// Guards the handle set, the per-session maps and gNext; gSortMemory is atomic and stays outside
// it. Lookups copy their result out under the lock, so no caller holds a reference into a map that
// TUExit may erase. The mutex is not recursive: code that already holds it tests gOpen directly,
// because IsOpenSession would lock it again.
std::mutex gMutex;
std::set<SessionHandle> gOpen;
// The recovery folder each session made for a table (its verification and rebuild share it).
std::map<SessionHandle, std::map<std::string, RecoveryFolder>> gFolders;
// The inner key is the path exactly as the caller passed it, so two spellings of one table's path
// have separate entries.
std::map<SessionHandle, std::map<std::string, std::vector<uint8_t>>> gSummaries;
std::map<SessionHandle, std::map<std::string, engine::RepairOutcome>> gRepairs;
std::atomic<uint64_t> gSortMemory{0};
SessionHandle gNext = 1;
}  // namespace

RecoveryFolder SessionRecoveryFolder(SessionHandle h, const std::string& tablePath) {
  std::lock_guard lock(gMutex);
  // find, not operator[], so that asking about an unknown session or table adds no empty entry.
  auto it = gFolders.find(h);
  if (it == gFolders.end()) return {};
  auto jt = it->second.find(tablePath);
  return jt == it->second.end() ? RecoveryFolder() : jt->second;
}

bool KeepSessionRecoveryFolder(SessionHandle h, const std::string& tablePath,
                               const RecoveryFolder& folder) {
  std::lock_guard lock(gMutex);
  // Checked under the same lock as the store: a session that has ended gets no new entry, which a
  // later session given the same number would inherit.
  if (!gOpen.count(h)) return false;
  gFolders[h][tablePath] = folder;
  return true;
}

bool KeepSessionRepair(SessionHandle h, const std::string& tablePath,
                       const engine::RepairOutcome& outcome) {
  std::lock_guard lock(gMutex);
  if (!gOpen.count(h)) return false;
  // A later outcome for the same table replaces the earlier one.
  gRepairs[h][tablePath] = outcome;
  return true;
}

bool SessionRepair(SessionHandle h, const std::string& tablePath, engine::RepairOutcome& outcome) {
  std::lock_guard lock(gMutex);
  auto it = gRepairs.find(h);
  if (it == gRepairs.end()) return false;
  auto jt = it->second.find(tablePath);
  // On false, `outcome` keeps whatever the caller had in it.
  if (jt == it->second.end()) return false;
  outcome = jt->second;
  return true;
}

void SetRebuildSortMemory(uint64_t bytes) { gSortMemory = bytes; }
uint64_t RebuildSortMemory() { return gSortMemory; }

bool KeepSessionRebuildSummary(SessionHandle h, const std::string& tablePath,
                               const std::vector<uint8_t>& summary) {
  std::lock_guard lock(gMutex);
  if (!gOpen.count(h)) return false;
  gSummaries[h][tablePath] = summary;
  return true;
}

bool SessionRebuildSummary(SessionHandle h, const std::string& tablePath,
                           std::vector<uint8_t>& summary) {
  std::lock_guard lock(gMutex);
  auto it = gSummaries.find(h);
  if (it == gSummaries.end()) return false;
  auto jt = it->second.find(tablePath);
  if (jt == it->second.end()) return false;
  summary = jt->second;
  return true;
}

bool IsOpenSession(SessionHandle h) {
  std::lock_guard lock(gMutex);
  return gOpen.count(h) != 0;
}

Result TUInit(SessionHandle* hSession) {
  if (!hSession)
    return engine::Fail(engine::err::kInvalidParameter, {"Session handle address is null"});
  if (!engine::IsRunning()) return engine::Fail(engine::err::kNotStarted);
  std::lock_guard lock(gMutex);
  // Handles are 16 bits wide and 0 is never given out, so at most 65535 can be open. This limit is
  // also what lets the search below end: at least one number is free. After 65535 gNext wraps to
  // 0, which is skipped, and the search goes on from 1 past the handles still open.
  if (gOpen.size() >= 0xFFFF) return engine::Fail(engine::err::kTooManySessions);
  while (gNext == 0 || gOpen.count(gNext)) ++gNext;
  *hSession = gNext++;
  gOpen.insert(*hSession);
  return engine::err::kOk;
}

Result TUExit(SessionHandle hSession) {
  std::lock_guard lock(gMutex);
  // The erase is also the test: it removes nothing for a handle that is not open, and a second
  // TUExit of one handle fails here.
  if (gOpen.erase(hSession) == 0)
    return engine::Fail(engine::err::kInvalidHandle,
                        {"Session handle: " + std::to_string(hSession)});
  // What was kept for the session goes with it, since TUInit can give the same number out again
  // after gNext wraps.
  gFolders.erase(hSession);
  gSummaries.erase(hSession);
  gRepairs.erase(hSession);
  return engine::err::kOk;
}

Result TUFillCURProps(SessionHandle hSession, const char* tableName, void* curProps) {
  // The session lock is held only for this check, so opening a large or locked table does not hold
  // up other sessions.
  if (!IsOpenSession(hSession))
    return engine::Fail(engine::err::kInvalidHandle,
                        {"Session handle: " + std::to_string(hSession)});
  if (!tableName || !curProps) return engine::Fail(engine::err::kInvalidParameter);
  // Read under the shared lock, through the mapping: a table of gigabytes is not read into memory
  // for its header and counts.
  engine::OpenOptions open;
  open.mapped = true;
  engine::LockedTable locked;
  const engine::Status s =
      engine::OpenLocked(tableName, engine::FamilyLock::Mode::kShared, open, locked);
  if (!s.ok()) return FailFromStatus(engine::err::kCannotOpenTable, s, tableName);
  const std::unique_ptr<engine::Table>& t = locked.table;
  auto* out = static_cast<uint8_t*>(curProps);
  // Zeroing first supplies the NULs: each strncpy below copies at most one byte less than its
  // field, so a path of 300 bytes is cut to 260 and still ends in NUL. The unused tail of the
  // record stays zero too.
  std::memset(out, 0, kCurPropsSize);
  const auto& h = t->header();
  std::strncpy(reinterpret_cast<char*>(out + curprops::kTableName), tableName,
               curprops::kTableNameSize - 1);
  std::strncpy(reinterpret_cast<char*>(out + curprops::kDriver), "PARADOX",
               curprops::kDriverSize - 1);
  engine::PutLE16(out + curprops::kFields, h.numFields);
  engine::PutLE16(out + curprops::kRecordSize, h.recordSize);
  // Key fields, code page, secondaries and the keyed flag are asked of the opened table; the other
  // numbers are copied from its header as they stand, so the record count is the header's claim
  // and not a count of the blocks.
  engine::PutLE16(out + curprops::kKeyFields, t->keyFieldCount());
  engine::PutLE32(out + curprops::kRecords, h.numRecords);
  out[curprops::kVersion] = h.fileVersion;
  out[curprops::kBlockKiB] = h.maxTableSize;
  engine::PutLE16(out + curprops::kCodePage, static_cast<uint16_t>(t->codePage()));
  engine::PutLE16(out + curprops::kSecondaries,
                  static_cast<uint16_t>(t->family().secondaries.size()));
  engine::PutLE16(out + curprops::kFileBlocks, h.fileBlocks);
  out[curprops::kKeyed] = t->keyed() ? 1 : 0;
  out[curprops::kEncrypted] = h.isEncrypted() ? 1 : 0;
  engine::PutLE32(out + curprops::kStamp, h.tableStamp);
  std::strncpy(reinterpret_cast<char*>(out + curprops::kSortOrder), h.sortOrderName.c_str(),
               curprops::kSortOrderSize - 1);
  return engine::err::kOk;
}

Result FailFromStatus(Result fallback, const engine::Status& s, const std::string& table) {
  // `fallback` goes to ResultOf together with the status; the table and the status's own message
  // become the error context.
  return engine::Fail(engine::ResultOf(s, fallback), {"Table: " + table, s.message()});
}

}  // namespace tutil

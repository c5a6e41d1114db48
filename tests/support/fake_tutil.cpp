/*
 * Stands in for the tutil functions so that tests can check which calls were made and steer the
 * results. Each function first adds a record to `calls`, then gets its result from Answer, which
 * consults `script`. The record, the script and the set of open sessions are globals shared by all
 * calls, so a test should call Reset before it sets up its script. No table file is read or
 * written here.
 */
#include "support/fake_tutil.h"

#include <cstring>
#include <set>

#include "engine/base/coding.h"
#include "engine/runtime/errors.h"
#include "rtl/heap.h"

namespace faketutil {

std::vector<Call> calls;
Script script;
namespace {
std::set<uint16_t> open;
// Handles count up from 100, and Reset starts them over, so the handle text in recorded arguments
// is the same from test to test.
uint16_t next = 100;

std::string Str(const char* s) { return s ? std::string(s) : std::string("null"); }
// The hook `during` runs before `answer` is asked, and an empty answer falls back to `fixed`. That
// value was passed in before the hook ran, so a hook that changes script.verify during
// TUVerifyTable affects only later calls.
tutil::Result Answer(const std::string& call, const std::string& table, tutil::Result fixed) {
  if (script.during) script.during(call);
  if (script.answer)
    if (auto r = script.answer(call, table)) return *r;
  return fixed;
}
// Keeps a copy of the descriptor as it is at the time of the call, since the caller may change or
// free it afterwards. With a null descriptor both vectors stay empty.
void Snapshot(Call& c, const uint8_t* desc) {
  if (!desc) return;
  c.desc.assign(desc, desc + tutil::kTblDescSize);
  // Each member holds a 32-bit reference that ResolveBlock turns into a block; blockSizes follows
  // the order of this list.
  for (uint32_t member :
       {tutil::tbldesc::kFieldArray, tutil::tbldesc::kIndexArray, tutil::tbldesc::kSecArray,
        tutil::tbldesc::kValArray, tutil::tbldesc::kRintArray, tutil::tbldesc::kOptParamArray,
        tutil::tbldesc::kOptDataArray})
    c.blockSizes.push_back(rtl::ResolveBlock(engine::GetLE32(desc + member)).size());
}
}  // namespace

void Reset() {
  calls.clear();
  script = Script{};
  open.clear();
  next = 100;
}

std::vector<std::string> CallNames() {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.name);
  return out;
}

int OpenSessions() { return static_cast<int>(open.size()); }

}  // namespace faketutil

namespace tutil {
using namespace faketutil;

Result TUInit(SessionHandle* h) {
  calls.push_back({"TUInit", {h ? "set" : "null"}, {}, {}});
  const Result r = Answer("TUInit", "", script.init);
  // The handle is written and counted as open only on success.
  if (r == 0) {
    *h = next++;
    open.insert(*h);
  } else {
    engine::Fail(r, {"Scripted TUInit failure"});
  }
  return r;
}

Result TUExit(SessionHandle h) {
  calls.push_back({"TUExit", {std::to_string(h)}, {}, {}});
  const Result r = Answer("TUExit", "", script.exit);
  // A scripted failure leaves the session in the set, so OpenSessions still counts it.
  if (r == 0)
    open.erase(h);
  else
    engine::Fail(r, {"Scripted TUExit failure"});
  return r;
}

Result TUFillCURProps(SessionHandle h, const char* table, void* props) {
  calls.push_back(
      {"TUFillCURProps", {std::to_string(h), Str(table), props ? "set" : "null"}, {}, {}});
  return Answer("TUFillCURProps", Str(table), script.curProps);
}

Result TUVerifyTable(SessionHandle h, const char* table, const char* driver, const char* err,
                     const char* password, uint32_t options, uint32_t* status) {
  calls.push_back({"TUVerifyTable",
                   {std::to_string(h), Str(table), Str(driver), Str(err), password ? "set" : "null",
                    std::to_string(options), status ? "set" : "null"},
                   {},
                   {}});
  // Set before the result is known, so the caller gets the scripted status even when the call
  // fails.
  if (status) *status = script.verifyStatus;
  const Result r = Answer("TUVerifyTable", Str(table), script.verify);
  if (r) engine::Fail(r, {"Table: " + Str(table)});
  return r;
}

Result TUGetCRTblDescCount(SessionHandle h, const char* table, uint16_t* a, uint16_t* b,
                           uint16_t* c, uint16_t* d, uint16_t* e, uint16_t* f, uint16_t* g) {
  calls.push_back({"TUGetCRTblDescCount", {std::to_string(h), Str(table)}, {}, {}});
  // The counts are filled in whatever the result is; null pointers are skipped.
  uint16_t* out[7] = {a, b, c, d, e, f, g};
  for (int i = 0; i < 7; ++i)
    if (out[i]) *out[i] = script.counts[i];
  return Answer("TUGetCRTblDescCount", Str(table), script.count);
}

Result TUFillCRTblDesc(SessionHandle h, uint8_t* desc, const char* table, const char* password) {
  Call c{"TUFillCRTblDesc",
         {std::to_string(h), desc ? "set" : "null", Str(table), password ? "set" : "null"},
         {},
         {}};
  // Taken before Answer, so a hook that writes to the descriptor can't alter what was recorded.
  Snapshot(c, desc);
  calls.push_back(std::move(c));
  return Answer("TUFillCRTblDesc", Str(table), script.fill);
}

Result TURebuildTable(SessionHandle h, const char* table, const char* driver, const char* backup,
                      const char* keyviol, const char* problem, uint8_t* desc) {
  Call c{"TURebuildTable",
         {std::to_string(h), Str(table), Str(driver), Str(backup), Str(keyviol), Str(problem),
          desc ? "set" : "null"},
         {},
         {}};
  Snapshot(c, desc);
  calls.push_back(std::move(c));
  return Answer("TURebuildTable", Str(table), script.rebuild);
}

Result TUGetRebuildSummary(SessionHandle h, const char* table, void* summary) {
  calls.push_back(
      {"TUGetRebuildSummary", {std::to_string(h), Str(table), summary ? "set" : "null"}, {}, {}});
  const Result r = Answer("TUGetRebuildSummary", Str(table), script.summary);
  // Looked up by the path exactly as the caller passed it; another spelling of the same path gets
  // the common summaryBytes.
  const auto own = script.summaryOf.find(Str(table));
  const std::vector<uint8_t>& bytes =
      own == script.summaryOf.end() ? script.summaryBytes : own->second;
  // A fixed number of bytes is copied, so a scripted summary must hold at least
  // kRebuildSummarySize of them. On failure the caller's buffer is left untouched.
  if (r == 0 && summary) std::memcpy(summary, bytes.data(), kRebuildSummarySize);
  return r;
}

}  // namespace tutil

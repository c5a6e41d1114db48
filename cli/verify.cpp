// pxrepair verify and repair: the window's repair sequence (restart the session, verify, count,
// describe, rebuild), table by table, with progress on a terminal.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "cli/commands.h"
#include "cli/json.h"
#include "engine/coding.h"
#include "engine/engine.h"
#include "engine/errors.h"
#include "rtl/heap.h"
#include "tutil/report.h"
#include "tutil/tutil.h"

namespace cli {
namespace {

bool gTerminal = false;
uint8_t gCbInfo[engine::kProgressRecordSize];

uint32_t DrawProgress(uint32_t, uint32_t, void* info) {
  const auto* b = static_cast<const uint8_t*>(info);
  const unsigned pct = b[0] | (b[1] << 8);
  const char* name = reinterpret_cast<const char*>(b + 2);
  const int width = 30, filled = static_cast<int>(std::min(100u, pct) * width / 100);
  std::fprintf(stderr, "\r  %-8s [%.*s%*s] %3u%%", name, filled, "##############################", width - filled, "", pct);
  if (pct >= 100) std::fputc('\n', stderr);
  return 0;
}

std::string EngineMessage(engine::Result code) {
  const engine::ErrorContext ctx = engine::LastError();
  std::string msg = engine::ErrorText(code) ? engine::ErrorText(code) : "engine error " + std::to_string(code);
  if (ctx.code == code)
    for (const auto& e : ctx.entries) msg += " " + e;
  return msg;
}

struct Options {
  bool json = false;
  std::vector<std::string> tables;
};

bool Parse(const std::vector<std::string>& args, const char* cmd, Options& o) {
  for (const auto& a : args) {
    if (a == "--json") o.json = true;
    else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "pxrepair %s: unknown option '%s'\n", cmd, a.c_str());
      return false;
    } else o.tables.push_back(a);
  }
  if (o.tables.empty()) {
    std::fprintf(stderr, "usage: pxrepair %s [--json] TABLE...\n", cmd);
    return false;
  }
  return true;
}

// The session for one table, with the progress callback registered while it lives.
struct Session {
  tutil::SessionHandle h = 0;
  bool ok = false;
  Session() {
    ok = tutil::TUInit(&h) == 0;
    if (gTerminal) engine::RegisterCallback(0, engine::kCallbackProgress, 0, sizeof gCbInfo, gCbInfo, &DrawProgress);
  }
  ~Session() {
    engine::RegisterCallback(0, engine::kCallbackProgress, 0, sizeof gCbInfo, gCbInfo, nullptr);
    if (ok) (void)tutil::TUExit(h);
  }
};

std::string FindingsJson(const tutil::Verification& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.findings.size(); ++i) {
    const auto& f = v.findings[i];
    JsonObject o;
    o.Str("code", f.code).Str("severity", engine::SeverityName(f.severity)).Str("file", f.file);
    o.Raw("block", f.block >= 0 ? std::to_string(f.block) : "null").Raw("offset", f.offset >= 0 ? std::to_string(f.offset) : "null");
    o.Str("message", f.message);
    out += (i ? "," : "") + o.Close();
  }
  return out + "]";
}

const char* StatusText(uint32_t s) {
  switch (s) {
    case 0: return "clean";
    case 1: return "derived structures damaged (a rebuild restores everything)";
    case 2: return "data damaged (some records may not come back)";
    default: return "structure cannot be read";
  }
}

int Start() {
  if (engine::Start() != 0) {
    std::fprintf(stderr, "pxrepair: %s\n", EngineMessage(engine::err::kNoTempDir).c_str());
    return kExitUnreadable;
  }
  gTerminal = isatty(2) != 0;
  return kExitOk;
}

}  // namespace

int Verify(const std::vector<std::string>& args) {
  Options o;
  if (!Parse(args, "verify", o)) return kExitUsage;
  if (int rc = Start()) return rc;
  int worst = kExitOk;
  for (const auto& table : o.tables) {
    Session s;
    uint32_t status = 0;
    const engine::Result r = tutil::TUVerifyTable(s.h, table.c_str(), "PARADOX", "VERIFY.DB", nullptr, 0, &status);
    if (r != 0) {
      std::fprintf(stderr, "pxrepair verify: %s: %s\n", table.c_str(), EngineMessage(r).c_str());
      if (o.json) std::printf("%s\n", JsonObject().Str("table", table).Str("error", EngineMessage(r)).Close().c_str());
      worst = std::max(worst, kExitUnreadable);
      continue;
    }
    tutil::SessionReport rep;
    tutil::GetSessionReport(s.h, table, rep);
    const auto& v = rep.verification;
    if (o.json) {
      JsonObject rec;
      rec.Int("header", static_cast<int64_t>(v.headerRecords)).Int("found", static_cast<int64_t>(v.foundRecords));
      JsonObject out;
      out.Str("table", table).Int("status", status).Raw("records", rec.Close()).Raw("findings", FindingsJson(v));
      out.Str("recovery_folder", rep.recoveryFolder);
      std::printf("%s\n", out.Close().c_str());
    } else {
      std::printf("%s: %s\n", table.c_str(), StatusText(status));
      std::printf("  records: %llu in the header, %llu found\n", static_cast<unsigned long long>(v.headerRecords),
                  static_cast<unsigned long long>(v.foundRecords));
      for (const auto& f : v.findings)
        std::printf("  [%s] %s%s%s\n", engine::SeverityName(f.severity), f.file.empty() ? "" : f.file.c_str(),
                    f.file.empty() ? "" : ": ", f.message.c_str());
      std::printf("  findings written to %sVERIFY.DB\n", rep.recoveryFolder.c_str());
    }
    worst = std::max(worst, status == 0 ? kExitOk : kExitDamage);
  }
  return worst;
}

int Repair(const std::vector<std::string>& args) {
  Options o;
  if (!Parse(args, "repair", o)) return kExitUsage;
  if (int rc = Start()) return rc;
  int worst = kExitOk;
  for (const auto& table : o.tables) {
    Session s;
    uint32_t status = 0;
    std::string failure;
    engine::Result r = tutil::TUVerifyTable(s.h, table.c_str(), "PARADOX", "VERIFY.DB", nullptr, 0, &status);
    uint16_t counts[7] = {};
    if (r == 0) {
      r = tutil::TUGetCRTblDescCount(s.h, table.c_str(), &counts[0], &counts[1], &counts[2], &counts[3], &counts[4],
                                     &counts[5], &counts[6]);
    }
    uint8_t desc[tutil::kTblDescSize] = {};
    // The descriptor's blocks go whatever happens, an out-of-memory exception included.
    struct Blocks {
      rtl::BlockRef refs[7] = {};
      ~Blocks() {
        for (auto b : refs) rtl::FreeMem(b);
      }
    } held;
    rtl::BlockRef* blocks = held.refs;
    if (r == 0) {
      std::strncpy(reinterpret_cast<char*>(desc + tutil::tbldesc::kTableName), table.c_str(), 255);
      std::strncpy(reinterpret_cast<char*>(desc + tutil::tbldesc::kDriverType), "PARADOX", 32);
      std::strncpy(reinterpret_cast<char*>(desc + tutil::tbldesc::kErrTable), "Rebuild.DB", 261);
      for (int i = 0; i < 7; ++i) {
        const auto& k = tutil::kDescriptorKinds[i];
        if (k.countMember >= 0) engine::PutLE16(desc + k.countMember, counts[i]);
        blocks[i] = rtl::GetMem(uint64_t{counts[i]} * k.elementSize);
        engine::PutLE32(desc + k.arrayMember, blocks[i]);
      }
      r = tutil::TUFillCRTblDesc(s.h, desc, table.c_str(), nullptr);
      if (r != 0) failure = "the table's structure is damaged beyond description: " + EngineMessage(r);
    } else {
      failure = EngineMessage(r);
    }
    if (r == 0) {
      r = tutil::TURebuildTable(s.h, table.c_str(), "PARADOX", "Backup.Db", "KEYVIOL.DB", "PROBLEM.DB", desc);
      if (r != 0) failure = EngineMessage(r);
    }
    tutil::SessionReport rep;
    tutil::GetSessionReport(s.h, table, rep);
    const auto& c = rep.counts;
    const bool rebuilt = r == 0;
    const bool setAside = c.keyViolations || c.problems || c.unreadableBlocks || c.lostBlobs;
    if (o.json) {
      JsonObject counts;
      counts.Int("recovered", static_cast<int64_t>(c.recovered)).Int("keyviol", static_cast<int64_t>(c.keyViolations));
      counts.Int("problem", static_cast<int64_t>(c.problems)).Int("deleted", static_cast<int64_t>(c.deleted));
      counts.Int("unreadable_blocks", static_cast<int64_t>(c.unreadableBlocks));
      JsonObject out;
      out.Str("table", table).Str("result", rebuilt ? "rebuilt" : "failed").Str("recovery_folder", rep.recoveryFolder);
      out.Raw("counts", counts.Close()).Str("message", failure);
      std::printf("%s\n", out.Close().c_str());
    } else if (rebuilt) {
      std::printf("%s: rebuilt\n", table.c_str());
      std::printf("  records: %llu on the chain, %llu in orphaned blocks; %llu put back\n",
                  static_cast<unsigned long long>(c.onChain), static_cast<unsigned long long>(c.inOrphans),
                  static_cast<unsigned long long>(c.recovered));
      std::printf("  set aside: %llu key violations (KEYVIOL.DB), %llu problem records (PROBLEM.DB), %llu deleted "
                  "remnants (DELETED.DB); %llu unreadable blocks, %llu lost blobs\n",
                  static_cast<unsigned long long>(c.keyViolations), static_cast<unsigned long long>(c.problems),
                  static_cast<unsigned long long>(c.deleted), static_cast<unsigned long long>(c.unreadableBlocks),
                  static_cast<unsigned long long>(c.lostBlobs));
      std::printf("  backup and side tables in %s\n", rep.recoveryFolder.c_str());
    } else {
      std::printf("%s: not rebuilt; the table is unchanged\n", table.c_str());
      std::fprintf(stderr, "pxrepair repair: %s: %s\n", table.c_str(), failure.c_str());
    }
    worst = std::max(worst, !rebuilt ? kExitUnreadable : setAside ? kExitDamage : kExitOk);
  }
  return worst;
}

}  // namespace cli

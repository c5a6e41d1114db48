// pxrepair verify, repair and prune.
//   verify  reads a table under the family's shared lock and writes nothing, unless asked to put
//           VERIFY.DB into a folder (--report-dir);
//   repair  engine::RepairTable for each table (verified into VERIFY.DB, rebuilt where damaged), as
//           the window's repair makes it, with progress on a terminal, and its outcome said;
//   prune   removes all but the newest recovery folders of tables.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "cli/args.h"
#include "cli/commands.h"
#include "cli/json.h"
#include "engine/repair/recovery.h"
#include "engine/repair/repair.h"
#include "engine/runtime/engine.h"
#include "engine/runtime/errors.h"
#include "engine/salvage/salvage.h"
#include "engine/storage/fsys.h"
#include "engine/storage/native.h"
#include "engine/table.h"
#include "rtl/path.h"
#include "rtl/wide.h"

namespace cli {
namespace {

bool gTerminal = false;
uint8_t gCbInfo[engine::kProgressRecordSize];

uint32_t DrawProgress(uint32_t, uint32_t, void* info) {
  const auto* b = static_cast<const uint8_t*>(info);
  const unsigned pct = b[0] | (b[1] << 8);
  const char* name = reinterpret_cast<const char*>(b + 2);
  const int width = 30, filled = static_cast<int>(std::min(100u, pct) * width / 100);
  std::fprintf(stderr, "\r  %-8s [%.*s%*s] %3u%%", name, filled, "##############################",
               width - filled, "", pct);
  if (pct >= 100) std::fputc('\n', stderr);
  return 0;
}

// ---- findings ----

std::string FindingsJson(const engine::Verification& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.findings.size(); ++i) {
    const auto& f = v.findings[i];
    JsonObject o;
    o.Str("code", f.code).Str("severity", engine::SeverityName(f.severity)).Str("file", f.file);
    o.Raw("block", f.block >= 0 ? std::to_string(f.block) : "null")
        .Raw("offset", f.offset >= 0 ? std::to_string(f.offset) : "null");
    o.Str("message", f.message);
    out += (i ? "," : "") + o.Close();
  }
  return out + "]";
}

// Findings of one kind together: the count and the first few (all of them with -v).
void PrintFindings(const engine::Verification& v, int verbosity) {
  std::vector<std::string> order;
  std::map<std::string, std::vector<const engine::Finding*>> byCode;
  for (const auto& f : v.findings) {
    if (!byCode.count(f.code)) order.push_back(f.code);
    byCode[f.code].push_back(&f);
  }
  const size_t shown = verbosity >= 2 ? SIZE_MAX : 3;
  for (const auto& code : order) {
    const auto& list = byCode[code];
    std::printf("  [%s] %s%s\n", engine::SeverityName(list.front()->severity), code.c_str(),
                list.size() > 1 ? (" (" + std::to_string(list.size()) + ")").c_str() : "");
    for (size_t i = 0; i < list.size() && i < shown; ++i)
      std::printf("      %s%s%s\n", Printable(list[i]->file).c_str(),
                  list[i]->file.empty() ? "" : ": ", Printable(list[i]->message).c_str());
    if (list.size() > shown)
      std::printf("      ... and %zu more (-v lists them all)\n", list.size() - shown);
  }
}

const char* StatusText(uint32_t s) {
  switch (s) {
    case 0: return "clean";
    case 1: return "derived structures damaged (a rebuild restores everything)";
    case 2: return "data damaged (some records may not come back)";
    default: return "structure cannot be read";
  }
}

// The verdict on a table: its status's, or for a password-protected table what was checked.
std::string Verdict(const engine::Verification& v) {
  if (!v.encrypted) return StatusText(v.status);
  return std::string("password-protected: the header was checked") +
         (v.status == 0 ? " and is sound" : "") +
         "; the data cannot be checked without the password";
}

int StartEngine() {
  if (engine::Start() != 0) {
    std::fprintf(stderr, "pxrepair: %s\n", engine::ErrorText(engine::err::kNoTempDir));
    return kExitUnreadable;
  }
  gTerminal = isatty(2) != 0;
  return kExitOk;
}

// The session for one table, with the progress callback registered while it lives.
// Progress on a terminal while a repair runs.
struct Progress {
  bool shown = false;
  explicit Progress(bool show) : shown(show && gTerminal) {
    if (shown)
      engine::RegisterCallback(0, engine::kCallbackProgress, 0, sizeof gCbInfo, gCbInfo,
                               &DrawProgress);
  }
  ~Progress() {
    if (shown)
      engine::RegisterCallback(0, engine::kCallbackProgress, 0, sizeof gCbInfo, gCbInfo, nullptr);
  }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
};

// The tables the operands name. A folder that holds none says so (exit 2: nothing was done).
std::vector<std::string> Tables(const char* cmd, const std::vector<std::string>& operands,
                                int verbosity, bool json, int& worst) {
  std::vector<std::string> passed, empty;
  std::vector<ForeignFile> foreign;
  const auto tables = ExpandTables(operands, passed, &empty, &foreign);
  if (const std::string note = PassedOverNote(passed); !note.empty() && verbosity > 0)
    std::fprintf(stderr, "pxrepair %s: %s\n", cmd, Printable(note).c_str());
  if (const std::string note = ForeignNote(foreign); !note.empty() && verbosity > 0)
    std::fprintf(stderr, "pxrepair %s: %s\n", cmd, Printable(note).c_str());
  for (const auto& folder : empty) {
    PrintError(cmd, folder,
               {"not_found", foreign.empty() ? "the folder holds no table (no .db file)"
                                             : "the folder holds no table"},
               json);
    worst = std::max(worst, kExitUnreadable);
  }
  return tables;
}

constexpr char kVerifySynopsis[] =
    "usage: pxrepair verify [--json] [-q|-v] [--report-dir DIR] [--structure-from DONOR] "
    "[--count-rules] [--]\n"
    "                       TABLE|FOLDER...\n";
constexpr char kVerifyHelp[] =
    "Checks each table and its family (indexes, blob file) and says what is wrong. Writes "
    "nothing:\n"
    "the table is read under a shared lock, and no file or folder is made, unless --report-dir\n"
    "names a folder for VERIFY.DB (the findings as a table).\n"
    "  --json            one JSON object per table per line (JSON Lines)\n"
    "  --report-dir DIR  write DIR/VERIFY.DB (one table), or DIR/<table>/VERIFY.DB (several)\n"
    "  --structure-from DONOR\n"
    "                    a table whose structure (fields, key, code page, sort order) may be "
    "borrowed\n"
    "                    for a table whose header is damaged, when no backup of its own fits\n"
    "  --count-rules     records that break the table's own rules (its validity checks and\n"
    "                    referential integrity, the rule.* findings) count as damage for the exit "
    "code\n"
    "  -q, -v            only errors; every finding (otherwise the first three of each kind)\n"
    "A FOLDER means every table in it; .PX, .Xnn, .MB, .VAL, .TV, .FAM and RECOVERY are passed "
    "over,\n"
    "and so are files of other formats (empty files, Thumbs.db, SQLite databases), each named.\n"
    "Exit: 0 clean, 1 damage found (or, with --count-rules, records that break a rule), 2 could "
    "not\n"
    "verify (a password-protected table's data too), 64 usage; the highest over several tables.\n";

}  // namespace

namespace {
// A donor named with --structure-from must be a table whose structure can be read.
int CheckDonor(const char* command, const std::string& donor, bool json) {
  if (donor.empty()) return 0;
  engine::TableHeader h;
  if (engine::Status s = engine::ReadDonorHeader(donor, h); !s.ok()) {
    const Error e = FromStatus(s, donor);
    PrintError(command, donor, {e.kind, "cannot lend its structure: " + e.message}, json);
    return kExitUnreadable;
  }
  return 0;
}

// Whether DIR/VERIFY.DB may be written: nothing there, or an earlier report of ours alone (a
// table with the report's columns and no other file of its family). "" when it may, else why not.
std::string RefusedReport(const std::string& path, const std::string& table) {
  engine::native::Stat st;
  if (engine::native::StatOf(path, st, false) != 0) return RefusedOutput(path, table);
  if (!st.regular) return "it is no regular file";
  // Through the mapping: a file of gigabytes in its place is not read into memory to be refused.
  engine::OpenOptions open;
  open.mapped = true;
  std::unique_ptr<engine::Table> t;
  if (!engine::Table::Open(path, open, t).ok())
    return "a file that is no report of pxrepair stands there";
  const engine::Family& fam = t->family();
  static const char* const kColumns[] = {"Code", "Severity", "File", "Block", "Offset", "Message"};
  bool ours = t->fields().size() == 6 && !t->keyed() && fam.AllFiles().size() == 1;
  for (size_t i = 0; ours && i < 6; ++i) ours = t->fields()[i].name == kColumns[i];
  if (!ours) return "a table that is no report of pxrepair stands there";
  const engine::Family input = engine::FindFamily(table);
  if (engine::native::StatOf(input.folder + input.table, st, false) == 0) {
    engine::native::Stat r;
    if (engine::native::StatOf(path, r, false) == 0 && r.device == st.device && r.inode == st.inode)
      return "it is the table itself";
  }
  return "";
}

// The verification's finding of this code, or null.
const engine::Finding* FindingOf(const engine::Verification& v, const char* code) {
  for (const auto& f : v.findings)
    if (f.code == code) return &f;
  return nullptr;
}

// A structure reconstructed while RECOVERY/ is not trusted took nothing from the backups there:
// said, with what to do.
void SayUntrustedBackups(const char* command, const std::string& table,
                         const engine::Verification& v) {
  if (!FindingOf(v, "structure.reconstructed")) return;
  engine::RecoveryFolders folders;
  if (!engine::ListRecoveryFolders(table, folders, false).ok() || folders.untrusted.empty()) return;
  std::fprintf(stderr,
               "pxrepair %s: %s: note: %s, so its backups lent the table no structure; look at "
               "what it holds, then give it to root or the table's owner, or move it away.\n",
               command, Printable(table).c_str(), Printable(folders.untrusted).c_str());
}
}  // namespace

int Verify(const std::vector<std::string>& args) {
  bool json = false;
  int verbosity = 1;
  std::string reportDir;
  ArgParser p("verify", kVerifySynopsis, kVerifyHelp);
  p.Flag("json", 0, &json);
  p.Value("report-dir", 0, &reportDir);
  std::string donor;
  p.Value("structure-from", 0, &donor);
  bool countRules = false;
  p.Flag("count-rules", 0, &countRules);
  p.Verbosity(&verbosity);
  std::vector<std::string> operands;
  if (int rc = p.Parse(args, operands); rc >= 0) return rc;
  if (operands.empty()) return p.UsageError("no table named");
  if (int rc = CheckDonor("verify", donor, json)) return rc;
  int worst = kExitOk;
  const auto tables = Tables("verify", operands, verbosity, json, worst);
  for (const auto& table : tables) {
    engine::Verification v;
    // A password-protected table: its header's findings are shown, and the data is not verified.
    if (engine::Status s = engine::VerifyUnderLock(
            table, v, engine::ReconstructingOptions(table, donor), engine::CallbackProgress());
        !s.ok() && !(s.IsEncrypted() && v.encrypted)) {
      PrintError("verify", table, FromStatus(s, table), json);
      worst = std::max(worst, kExitUnreadable);
      continue;
    }
    SayUntrustedBackups("verify", table, v);
    std::string written;
    if (!reportDir.empty()) {
      std::string folder = reportDir;
      if (tables.size() > 1) folder += "/" + rtl::ExtractFileName(table);
      // The folder is held from here on: the report goes into it, whatever is renamed meanwhile.
      engine::OutputFolder into;
      if (engine::Status s = into.Open(folder); !s.ok()) {
        PrintError("verify", table,
                   {FromStatus(s, table).kind,
                    "the report cannot be written to " + folder + ": " + s.message()},
                   json);
        worst = std::max(worst, kExitUnreadable);
        continue;
      }
      written = into.path() + "VERIFY.DB";
      const std::string io = into.ioPath() + "VERIFY.DB";
      // Only an earlier report of ours is replaced: never a table or a file of the table's.
      if (const std::string why = RefusedReport(io, table); !why.empty()) {
        PrintError("verify", table,
                   {"io", "the report cannot be written to " + written + ": " + why}, json);
        worst = std::max(worst, kExitUnreadable);
        continue;
      }
      const engine::FileAttributes like = engine::FileAttributes::Of(table);
      if (engine::Status s = engine::WriteVerificationTable(io, v, &like); !s.ok()) {
        PrintError("verify", table,
                   {FromStatus(s, table).kind,
                    "the report cannot be written to " + written + ": " + s.message()},
                   json);
        worst = std::max(worst, kExitUnreadable);
        continue;
      }
    }
    if (json) {
      JsonObject rec;
      rec.Int("header", static_cast<int64_t>(v.headerRecords))
          .Int("found", static_cast<int64_t>(v.foundRecords));
      JsonObject out;
      out.Table(table)
          .Int("status", v.status)
          .Str("verdict", Verdict(v))
          .Raw("records", rec.Close());
      out.Int("rule_breaks", static_cast<int64_t>(v.ruleBreaks));
      if (v.encrypted) out.Raw("encrypted", "true");
      out.Raw("findings", FindingsJson(v));
      if (!written.empty()) out.Str("report", written);
      std::printf("%s\n", out.Close().c_str());
    } else if (verbosity > 0) {
      std::printf("%s: %s\n", Printable(table).c_str(), Verdict(v).c_str());
      if (v.encrypted)
        std::printf("  records: %llu in the header; its blocks are encrypted and were not read\n",
                    static_cast<unsigned long long>(v.headerRecords));
      else
        std::printf("  records: %llu in the header, %llu found\n",
                    static_cast<unsigned long long>(v.headerRecords),
                    static_cast<unsigned long long>(v.foundRecords));
      if (v.ruleBreaks)
        std::printf("  %s the table's own rules (never damage%s)\n",
                    Count(v.ruleBreaks, "record breaks", "records break").c_str(),
                    countRules ? ", but counted: --count-rules" : "; --count-rules counts them");
      PrintFindings(v, verbosity);
      if (!written.empty()) std::printf("  findings written to %s\n", Printable(written).c_str());
    }
    worst = std::max(worst, v.encrypted                                      ? kExitUnreadable
                            : v.status == 0 && !(countRules && v.ruleBreaks) ? kExitOk
                                                                             : kExitDamage);
  }
  return worst;
}

namespace {
constexpr char kRepairSynopsis[] =
    "usage: pxrepair repair [--json] [-q|-v] [--force] [--structure-from DONOR] [--] "
    "TABLE|FOLDER...\n";
constexpr char kRepairHelp[] =
    "Rebuilds each damaged table: the indexes regenerated, every record that can be saved put "
    "back,\n"
    "key violations and problem records set aside. Each repair leaves "
    "RECOVERY/<table>/<date-time>/\n"
    "beside the table: the family as it was (Backup.*), VERIFY.DB, Rebuild.DB and the side "
    "tables.\n"
    "A table that verifies clean is left untouched (no backup, no folder).\n"
    "  --force       rebuild a clean table as well\n"
    "  --structure-from DONOR\n"
    "                a table whose structure may be borrowed for a table whose header is damaged,\n"
    "                when no backup of its own fits (otherwise the structure is inferred from the "
    "data)\n"
    "  --json        one JSON object per table per line (JSON Lines)\n"
    "  -q, -v        only errors; more detail\n"
    "Exit: 0 rebuilt with nothing lost (or clean), 1 rebuilt with records set aside or fewer back "
    "than\n"
    "the header counts, blobs lost, an index not rebuilt or a structure guessed, 2 not rebuilt, 64 "
    "usage.\n";
}  // namespace

namespace {
// A repair that did not go through: on standard error, and with json as {"table", "result",
// "error"} ("interrupted", with the recovery folder, when the replacement had begun).
void PrintRepairFailure(const std::string& table, const engine::RepairOutcome& out, bool json) {
  const Error failure = FromStatus(out.status, table);
  const bool interrupted = out.result == engine::RepairOutcome::Result::kInterrupted;
  if (interrupted)
    std::fprintf(stderr,
                 "pxrepair repair: %s: the replacement was interrupted (%s); part of the new "
                 "family stands, and the next repair or opening of the table finishes it. The "
                 "backup is in %s.\n",
                 Printable(table).c_str(), Printable(failure.message).c_str(),
                 Printable(out.report.recoveryFolder).c_str());
  else
    std::fprintf(stderr, "pxrepair repair: %s: not rebuilt, the table is unchanged: %s.\n",
                 Printable(table).c_str(), Printable(failure.message).c_str());
  if (!json) return;
  JsonObject o;
  o.Table(table).Str("result", interrupted ? "interrupted" : "failed");
  if (interrupted) o.Str("recovery_folder", out.report.recoveryFolder);
  std::printf("%s\n", o.Raw("error", ErrorJson(failure)).Close().c_str());
}

// What a rebuild that went through did, as JSON and as text: the outcome's counts and losses.
void PrintRebuilt(const std::string& table, const engine::RepairOutcome& out, bool json,
                  int verbosity) {
  const engine::RebuildReport& rep = out.report;
  const engine::RebuildCounts& c = rep.counts;
  const engine::RepairLosses& l = out.losses;
  // The verification's words for a reconstructed structure (the rebuild reconstructed the same).
  const engine::Finding* how =
      rep.structure ? FindingOf(out.verification, "structure.reconstructed") : nullptr;
  const std::string structure = how ? how->message : std::string();
  const engine::Finding* uncertain =
      rep.structure ? FindingOf(out.verification, "structure.uncertain") : nullptr;
  const uint64_t held = c.onChain + c.inOrphans;
  if (json) {
    JsonObject counts;
    counts.Int("recovered", static_cast<int64_t>(c.recovered))
        .Int("keyviol", static_cast<int64_t>(c.keyViolations));
    counts.Int("problem", static_cast<int64_t>(c.problems))
        .Int("deleted", static_cast<int64_t>(c.deleted));
    counts.Int("unreadable_blocks", static_cast<int64_t>(c.unreadableBlocks))
        .Int("lost_blobs", static_cast<int64_t>(c.lostBlobs));
    counts.Int("header", static_cast<int64_t>(rep.headerRecords))
        .Int("held", static_cast<int64_t>(held));
    counts.Int("lost_keys", static_cast<int64_t>(rep.lostKeyCount))
        .Int("suspect", static_cast<int64_t>(l.suspect));
    JsonObject o;
    o.Table(table).Str("result", "rebuilt").Str("recovery_folder", rep.recoveryFolder);
    o.Raw("counts", counts.Close());
    if (l.wrongCount) o.Raw("count_wrong", "true");
    if (!structure.empty()) o.Str("structure", structure);
    if (l.structureGuessed) o.Raw("structure_guessed", "true");
    // What did not come back as it was, for a script to act on.
    std::string losses;
    auto loss = [&](bool is, const char* what) {
      if (is) losses += std::string(losses.empty() ? "" : ",") + JsonString(what);
    };
    loss(l.records(), "records");
    loss(l.lostBlobs > 0, "blobs");
    loss(l.droppedIndexes > 0, "indexes");
    loss(l.structureGuessed, "structure");
    loss(l.suspect > 0, "suspect");
    if (!losses.empty()) o.Raw("losses", "[" + losses + "]");
    if (!rep.lostKeys.empty()) {
      std::string keys = "[";
      for (size_t i = 0; i < rep.lostKeys.size() && i < 1000; ++i)
        keys += (i ? "," : "") + JsonString(rep.lostKeys[i]);
      o.Raw("lost_key_list", keys + "]");
    }
    if (!rep.droppedIndexes.empty()) {
      std::string list = "[";
      for (size_t i = 0; i < rep.droppedIndexes.size(); ++i)
        list += (i ? "," : "") + JsonString(rep.droppedIndexes[i]);
      o.Raw("indexes_not_rebuilt", list + "]");
    }
    if (uncertain) o.Str("uncertain_fields", uncertain->message);
    std::printf("%s\n", o.Close().c_str());
    return;
  }
  if (verbosity <= 0) return;
  std::printf("%s: rebuilt\n", Printable(table).c_str());
  if (!structure.empty()) std::printf("  %s\n", Printable(structure).c_str());
  if (l.structureGuessed)
    std::printf(
        "  the structure is partly guessed%s%s: check it against the owner's program before "
        "using the table\n",
        uncertain ? "; " : "", uncertain ? Printable(uncertain->message).c_str() : "");
  std::printf("  records: %llu on the chain, %llu in orphaned blocks; %llu put back\n",
              static_cast<unsigned long long>(c.onChain),
              static_cast<unsigned long long>(c.inOrphans),
              static_cast<unsigned long long>(c.recovered));
  std::vector<std::string> aside, lost;
  // Every file a kind of record was set aside in (a side table too big for one continues in more).
  auto in = [&](const char* kind) {
    std::vector<std::string> files;
    for (const auto& [side, why] : rep.sideTables)
      if (side.find(kind) != std::string::npos &&
          std::find(files.begin(), files.end(), side) == files.end())
        files.push_back(side);
    return files.empty() ? std::string() : " (" + Joined(files) + ")";
  };
  if (c.keyViolations)
    aside.push_back(Count(c.keyViolations, "key violation", "key violations") + in("KEYVIOL"));
  if (c.problems)
    aside.push_back(Count(c.problems, "problem record", "problem records") + in("PROBLEM"));
  if (c.deleted)
    aside.push_back(Count(c.deleted, "deleted remnant", "deleted remnants") + in("DELETED"));
  if (c.unreadableBlocks)
    lost.push_back(Count(c.unreadableBlocks, "unreadable block", "unreadable blocks"));
  if (c.lostBlobs) lost.push_back(Count(c.lostBlobs, "lost blob", "lost blobs"));
  if (aside.empty()) {
    std::printf("  nothing set aside\n");
  } else {
    std::vector<std::string> whys;
    for (const auto& [side, why] : rep.sideTables) whys.push_back(why);
    std::printf("  set aside: %s; where each was found and why in %s\n", Joined(aside).c_str(),
                Joined(whys).c_str());
  }
  if (!lost.empty()) std::printf("  %s\n", Joined(lost).c_str());
  if (l.wrongCount)
    std::printf(
        "  the header counted %llu records, but the whole chain holds %llu: the count was wrong, "
        "and %s\n",
        static_cast<unsigned long long>(rep.headerRecords),
        static_cast<unsigned long long>(c.onChain),
        l.missing ? "not all of them came back" : "every record it holds came back");
  if (l.missing && !l.wrongCount)
    std::printf("  %llu of the %llu records the header counted came back\n",
                static_cast<unsigned long long>(c.recovered),
                static_cast<unsigned long long>(l.expected));
  if (l.suspect)
    std::printf(
        "  %llu %s may not be as the table held %s (zeroed on disk, or other values than the old "
        "indexes name): see record.suspect in VERIFY.DB\n",
        static_cast<unsigned long long>(l.suspect), l.suspect == 1 ? "record" : "records",
        l.suspect == 1 ? "it" : "them");
  if (rep.lostKeyCount) {
    std::string few;
    for (size_t i = 0; rep.lostKeyCount <= 5 && i < rep.lostKeys.size(); ++i)
      few += (i ? "; " : ": ") + rep.lostKeys[i];
    std::printf(
        "  %llu %s that the old indexes name did not come back (the keys are in Rebuild.DB, as "
        "lostkey%s)\n",
        static_cast<unsigned long long>(rep.lostKeyCount),
        rep.lostKeyCount == 1 ? "record" : "records", Printable(few).c_str());
  }
  // What became of the indexes not made again (not rebuilt, or left as they were under a sort
  // order this program does not know), and of records put in byte order, as the report says.
  for (const auto& n : rep.notes)
    if (n.rfind("the index ", 0) == 0 || n.rfind("records of blocks off the chain", 0) == 0)
      std::printf("  %s\n", Printable(n).c_str());
  std::printf("  backup and side tables in %s\n", Printable(rep.recoveryFolder).c_str());
}
}  // namespace

int Repair(const std::vector<std::string>& args) {
  bool json = false, ifDamaged = false, force = false;
  int verbosity = 1;
  ArgParser p("repair", kRepairSynopsis, kRepairHelp);
  p.Flag("json", 0, &json);
  p.Flag("if-damaged", 0, &ifDamaged);  // what repair does anyway now; still taken
  p.Flag("force", 0, &force);
  std::string donor;
  p.Value("structure-from", 0, &donor);
  p.Verbosity(&verbosity);
  std::vector<std::string> operands;
  if (int rc = p.Parse(args, operands); rc >= 0) return rc;
  if (operands.empty()) return p.UsageError("no table named");
  if (int rc = CheckDonor("repair", donor, json)) return rc;
  if (int rc = StartEngine()) return rc;
  int worst = kExitOk;
  const auto tables = Tables("repair", operands, verbosity, json, worst);
  for (const auto& table : tables) {
    const Progress progress(verbosity > 0 && !json);
    engine::RepairOptions options;
    options.donor = donor;
    options.force = force;
    const engine::RepairOutcome out =
        engine::RepairTable(table, std::move(options), engine::CallbackProgress());
    SayUntrustedBackups("repair", table, out.verification);
    if (out.failed()) {
      PrintRepairFailure(table, out, json);
    } else if (out.result == engine::RepairOutcome::Result::kClean) {
      if (json)
        std::printf("%s\n", JsonObject().Table(table).Str("result", "clean").Close().c_str());
      else if (verbosity > 0)
        std::printf("%s: clean; left untouched\n", Printable(table).c_str());
    } else {
      PrintRebuilt(table, out, json, verbosity);
      // A backup kept where a restore will not take it back says so now, not at the restore.
      if (engine::RecoveryFolders folders;
          engine::ListRecoveryFolders(table, folders, false).ok() && !folders.untrusted.empty())
        std::fprintf(stderr,
                     "pxrepair repair: %s: note: %s, so a restore will not put this backup back "
                     "until it is given to root or the table's owner.\n",
                     Printable(table).c_str(), Printable(folders.untrusted).c_str());
    }
    worst = std::max(worst, out.failed()     ? kExitUnreadable
                            : out.lossless() ? kExitOk
                                             : kExitDamage);
  }
  return worst;
}

namespace {
constexpr char kPruneSynopsis[] =
    "usage: pxrepair prune [--keep N] [--dry-run] [--including-first] [--json] [-q] [--] "
    "TABLE|FOLDER...\n";
constexpr char kPruneHelp[] =
    "Removes all but the newest N (default 3) recovery folders of each table\n"
    "(RECOVERY/<table>/<date-time>/ beside it), says what it removed and how much space that "
    "freed.\n"
    "The oldest folder that keeps a backup of the table as it was found damaged stays, whatever "
    "N,\n"
    "unless --including-first is given. --dry-run says what would go and removes nothing. A "
    "folder\n"
    "a repair is using stays. Touches nothing outside RECOVERY/ and follows no link.\n";
}  // namespace

int Prune(const std::vector<std::string>& args) {
  bool json = false, dryRun = false, includingFirst = false;
  int verbosity = 1;
  std::string keepText = "3";
  ArgParser p("prune", kPruneSynopsis, kPruneHelp);
  p.Value("keep", 0, &keepText);
  p.Flag("dry-run", 0, &dryRun);
  p.Flag("including-first", 0, &includingFirst);
  p.Flag("json", 0, &json);
  p.Verbosity(&verbosity);
  std::vector<std::string> operands;
  if (int rc = p.Parse(args, operands); rc >= 0) return rc;
  if (operands.empty()) return p.UsageError("no table named");
  char* end = nullptr;
  const long keep = std::strtol(keepText.c_str(), &end, 10);
  if (keepText.empty() || *end || keep < 0 || keep > 100000)
    return p.UsageError("--keep needs a number of folders, 0 or more");
  int worst = kExitOk;
  for (const auto& table : Tables("prune", operands, verbosity, json, worst)) {
    // A repair of the table (which holds its lock) is never pruned under.
    engine::FamilyLock lock;
    if (engine::Status s = lock.Acquire(table, engine::FamilyLock::Mode::kExclusive);
        !s.ok() && !s.IsNotFound()) {
      PrintError("prune", table, FromStatus(s, table), json);
      worst = std::max(worst, kExitUnreadable);
      continue;
    }
    engine::RecoveryFolders folders;
    if (engine::Status s = engine::ListRecoveryFolders(table, folders); !s.ok()) {
      PrintError("prune", table, FromStatus(s, table), json);
      worst = std::max(worst, kExitUnreadable);
      continue;
    }
    const int first = includingFirst ? -1 : engine::FirstDamagedBackup(folders);
    const auto& entries = folders.entries;
    const size_t drop =
        entries.size() > static_cast<size_t>(keep) ? entries.size() - static_cast<size_t>(keep) : 0;
    uint64_t freed = 0;
    std::vector<std::string> removed, keptNotes;
    for (size_t i = 0; i < drop; ++i) {
      const auto& e = entries[i];
      if (static_cast<int>(i) == first) {
        keptNotes.push_back(e.path +
                            " kept: the oldest backup of the table as it was found damaged "
                            "(--including-first removes it)");
        continue;
      }
      // A folder that a repair (or a session of the window) holds is that repair's. The claim
      // that says it is not stands until the folder is gone (PinnedFolder::Unused).
      std::unique_ptr<engine::PinnedFolder> run;
      const engine::FileAttributes like = engine::FileAttributes::Of(table);
      if (!engine::PinnedFolder::Open(*folders.perTable, e.name, {.like = &like}, run).ok() ||
          !run->Unused()) {
        keptNotes.push_back(e.path + " kept: a repair is using it");
        continue;
      }
      if (!dryRun) {
        if (engine::Status s = folders.perTable->RemoveClaimed(run, e.name); !s.ok()) {
          std::fprintf(stderr, "pxrepair prune: %s: %s.\n", Printable(e.path).c_str(),
                       s.message().c_str());
          worst = std::max(worst, kExitUnreadable);
          continue;
        }
      }
      freed += e.bytes;
      removed.push_back(e.path);
    }
    const size_t kept = entries.size() - removed.size();
    if (json) {
      std::string list = "[";
      for (size_t i = 0; i < removed.size(); ++i) list += (i ? "," : "") + JsonString(removed[i]);
      JsonObject o;
      o.Table(table)
          .Raw("removed", list + "]")
          .Int("freed_bytes", static_cast<int64_t>(freed))
          .Int("kept", static_cast<int64_t>(kept));
      if (dryRun) o.Raw("dry_run", "true");
      std::printf("%s\n", o.Close().c_str());
    } else if (verbosity > 0) {
      for (const auto& r : removed)
        std::printf("%s %s\n", dryRun ? "would remove" : "removed", Printable(r).c_str());
      for (const auto& n : keptNotes) std::printf("%s\n", Printable(n).c_str());
      for (const auto& n : folders.passedOver)
        std::printf("passed over %s (not a recovery folder of a repair)\n", Printable(n).c_str());
      std::printf("%s: %zu recovery %s %s, %zu kept, %.1f MB %s\n", Printable(table).c_str(),
                  removed.size(), removed.size() == 1 ? "folder" : "folders",
                  dryRun ? "would be removed" : "removed", kept, freed / 1e6,
                  dryRun ? "would be freed" : "freed");
    }
  }
  return worst;
}

}  // namespace cli

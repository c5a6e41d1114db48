// pxrepair verify: reads a table under the family's shared lock and writes nothing, unless asked
// to put VERIFY.DB into a folder (--report-dir).
#include <algorithm>
#include <cstdio>
#include <map>

#include "cli/args.h"
#include "cli/commands.h"
#include "cli/json.h"
#include "cli/table_command.h"
#include "engine/repair/repair.h"
#include "engine/runtime/engine.h"
#include "engine/storage/native.h"
#include "engine/table.h"
#include "rtl/path.h"

namespace cli {
namespace {

// ---- findings ----

std::string FindingsJson(const engine::Verification& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.findings.size(); ++i) {
    const auto& f = v.findings[i];
    JsonObject o;
    o.Str("code", f.code).Str("severity", engine::SeverityName(f.severity)).Str("file", f.file);
    // A negative block or offset means the finding has no such place. It becomes null, so that 0
    // stays a real position.
    o.Raw("block", f.block >= 0 ? std::to_string(f.block) : "null")
        .Raw("offset", f.offset >= 0 ? std::to_string(f.offset) : "null");
    o.Str("message", f.message);
    out += (i ? "," : "") + o.Close();
  }
  return out + "]";
}

// Findings of one kind together: the count and the first few (all of them with -v).
void PrintFindings(const engine::Verification& v, int verbosity) {
  // The map sorts by code, so the order in which codes first appear is kept apart and the groups
  // are printed in that order.
  std::vector<std::string> order;
  std::map<std::string, std::vector<const engine::Finding*>> byCode;
  for (const auto& f : v.findings) {
    if (!byCode.count(f.code)) order.push_back(f.code);
    byCode[f.code].push_back(&f);
  }
  // With five findings of one code, verbosity 1 prints three and then "... and 2 more"; SIZE_MAX
  // lifts the limit, and the closing line is never reached.
  const size_t shown = verbosity >= 2 ? SIZE_MAX : 3;
  for (const auto& code : order) {
    const auto& list = byCode[code];
    // The heading takes the severity of the group's first finding. The count appears only from two
    // findings up.
    std::printf("  [%s] %s%s\n", engine::SeverityName(list.front()->severity), code.c_str(),
                list.size() > 1 ? (" (" + std::to_string(list.size()) + ")").c_str() : "");
    for (size_t i = 0; i < list.size() && i < shown; ++i)
      std::printf("      %s%s%s\n", Printable(list[i]->file).c_str(),
                  list[i]->file.empty() ? "" : ": ", Printable(list[i]->message).c_str());
    if (list.size() > shown)
      std::printf("      ... and %zu more (-v lists them all)\n", list.size() - shown);
  }
}

// Any status above 2 falls to the default, so an unfamiliar value reads as the worst case and not
// as clean.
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
  // The status alone would mislead for an encrypted table: 0 speaks for its header only, so
  // "clean" is never said of it. The same text serves the JSON and the plain output.
  if (!v.encrypted) return StatusText(v.status);
  return std::string("password-protected: the header was checked") +
         (v.status == 0 ? " and is sound" : "") +
         "; the data cannot be checked without the password";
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

// Whether DIR/VERIFY.DB may be written: nothing there, or an earlier report of ours alone (a
// table with the report's columns and no other file of its family). "" when it may, else why not.
std::string RefusedReport(const std::string& path, const std::string& table) {
  engine::native::Stat st;
  // When nothing can be found at the path there is no earlier report to recognise, and the general
  // rule for output files decides.
  if (!engine::native::StatOf(path, st, false).ok()) return RefusedOutput(path, table);
  if (!st.regular) return "it is no regular file";
  // Through the mapping: a file of gigabytes in its place is not read into memory to be refused.
  engine::OpenOptions open;
  open.mapped = true;
  std::unique_ptr<engine::Table> t;
  if (!engine::Table::Open(path, open, t).ok())
    return "a file that is no report of pxrepair stands there";
  const engine::Family& fam = t->family();
  // Names and order must stay those of the table WriteVerificationTable makes. If they drift
  // apart, a second run into the same folder is refused because its own earlier report is no
  // longer recognised.
  static const char* const kColumns[] = {"Code", "Severity", "File", "Block", "Offset", "Message"};
  // The one file allowed is the table itself: an index, blob or validity file beside it shows that
  // somebody uses it as a real table.
  bool ours = t->fields().size() == 6 && !t->keyed() && fam.AllFiles().size() == 1;
  // Testing ours first also guards the indexing: with fewer than six fields the loop body never
  // runs.
  for (size_t i = 0; ours && i < 6; ++i) ours = t->fields()[i].name == kColumns[i];
  if (!ours) return "a table that is no report of pxrepair stands there";
  // A report can itself be the table being verified, as with VERIFY.DB checked into its own
  // folder, and it would pass every test above. Device and inode are compared instead of paths
  // because one file can be reached by several spellings or links.
  const engine::Family input = engine::FindFamily(table);
  if (engine::native::StatOf(input.folder + input.table, st, false).ok()) {
    engine::native::Stat r;
    if (engine::native::StatOf(path, r, false).ok() && r.device == st.device && r.inode == st.inode)
      return "it is the table itself";
  }
  return "";
}

}  // namespace

// Handles each table on its own: verify, write the report if asked, print, then raise the exit
// code. A failure in the first two steps is said through Unreadable and the loop moves on, so one
// bad table does not hide the results of the others. With --json, a table whose report fails gets
// the error in place of its findings.
int Verify(const std::vector<std::string>& args) {
  TableCommand c("verify", kVerifySynopsis, kVerifyHelp);
  std::string reportDir;
  // Options are bound to locals and must all be added before Begin, which does the parsing and
  // fills them.
  c.options().Value("report-dir", 0, &reportDir);
  c.TakeDonor();
  bool countRules = false;
  c.options().Flag("count-rules", 0, &countRules);
  if (int rc = c.Begin(args); rc >= 0) return rc;
  const bool json = c.json();
  const int verbosity = c.verbosity();
  const auto& tables = c.tables();
  for (const auto& table : tables) {
    // Fresh for each table, so no finding or count carries over from the one before.
    engine::Verification v;
    // A password-protected table: its header's findings are shown, and the data is not verified.
    if (engine::Status s = engine::VerifyUnderLock(
            table, v, engine::ReconstructingOptions(table, c.donor()), engine::CallbackProgress());
        !s.ok() && !(s.IsEncrypted() && v.encrypted)) {
      c.Unreadable(table, FromStatus(s, table));
      continue;
    }
    SayUntrustedBackups("verify", table, v);
    std::string written;
    if (!reportDir.empty()) {
      std::string folder = reportDir;
      // Several tables need a folder each, since the next report would otherwise replace the last
      // as an earlier one of ours. The count is of tables found, not operands: one FOLDER holding
      // two tables gets two subfolders.
      if (tables.size() > 1) folder += "/" + rtl::ExtractFileName(table);
      // The folder is held from here on: the report goes into it, whatever is renamed meanwhile.
      engine::OutputFolder into;
      if (engine::Status s = into.Open(folder); !s.ok()) {
        // The status's kind is kept for whoever reads the JSON, while the message is rewritten to
        // tell that the report failed and not the table.
        c.Unreadable(table, {FromStatus(s, table).kind,
                             "the report cannot be written to " + folder + ": " + s.message()});
        continue;
      }
      // Two names for one file: written is the path shown to the user, io the one that goes
      // through the held folder. Checking and writing must both use io, or a rename in between
      // could send them to different places.
      written = into.path() + "VERIFY.DB";
      const std::string io = into.ioPath() + "VERIFY.DB";
      // Only an earlier report of ours is replaced: never a table or a file of the table's.
      if (const std::string why = RefusedReport(io, table); !why.empty()) {
        c.Unreadable(table, {"io", "the report cannot be written to " + written + ": " + why});
        continue;
      }
      const engine::FileAttributes like = engine::FileAttributes::Of(table);
      if (engine::Status s = engine::WriteVerificationTable(io, v, &like); !s.ok()) {
        c.Unreadable(table, {FromStatus(s, table).kind,
                             "the report cannot be written to " + written + ": " + s.message()});
        continue;
      }
    }
    // JSON is printed at any verbosity, so -q does not drop a table's line.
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
      // Written only when true, as "report" is only when a file was made; a reader has to take a
      // missing key as no.
      if (v.encrypted) out.Raw("encrypted", "true");
      out.Raw("findings", FindingsJson(v));
      if (!written.empty()) out.Str("report", written);
      std::printf("%s\n", out.Close().c_str());
    } else if (verbosity > 0) {
      std::printf("%s: %s\n", Printable(table).c_str(), Verdict(v).c_str());
      // No found count is shown here, since a number beside the header's would look like lost
      // records.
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
    // Encryption is tested first, so a sound header still gives 2. Otherwise, status 0 with three
    // rule breaks gives 0, or 1 with --count-rules, and every other status gives 1, even a
    // structure that cannot be read. AtLeast only raises: tables ending in 1, 2 and 0 return 2.
    c.AtLeast(v.encrypted                                      ? kExitUnreadable
              : v.status == 0 && !(countRules && v.ruleBreaks) ? kExitOk
                                                               : kExitDamage);
  }
  return c.worst();
}

}  // namespace cli

// pxrepair repair: engine::RepairTable for each table (verified into VERIFY.DB, rebuilt where
// damaged), as the window's repair makes it, with progress on a terminal, and its outcome said.
#include "engine/repair/repair.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "cli/args.h"
#include "cli/commands.h"
#include "cli/json.h"
#include "cli/table_command.h"
#include "engine/repair/recovery.h"
#include "engine/runtime/engine.h"
#include "engine/runtime/errors.h"

namespace cli {
namespace {

// Set by StartEngine and read by Progress. Until the engine has started it is false, and no bar is
// drawn.
bool gTerminal = false;
// The registration hands this buffer's address to the engine, and DrawProgress reads the record
// out of it. It is static so that it outlives each Progress.
uint8_t gCbInfo[engine::kProgressRecordSize];

// Draws one progress record over the last one: the carriage return goes back to the start of the
// line without beginning a new one.
uint32_t DrawProgress(uint32_t, uint32_t, void* info) {
  const auto* b = static_cast<const uint8_t*>(info);
  // The record starts with the percentage in two bytes, low byte first: 50, 0 is 50, and 44, 1 is
  // 300. The name follows from byte 2 and must end in a zero byte within the field width or before
  // the end of the record.
  const unsigned pct = b[0] | (b[1] << 8);
  const char* name = reinterpret_cast<const char*>(b + 2);
  // The cap keeps the bar within its 30 columns: 50 draws 15 marks and 15 blanks, 33 draws 9 marks
  // and 21 blanks. The printed number itself is not capped.
  const int width = 30, filled = static_cast<int>(std::min(100u, pct) * width / 100);
  std::fprintf(stderr, "\r  %-8s [%.*s%*s] %3u%%", name, filled, "##############################",
               width - filled, "", pct);
  // Ends the line at 100, so that what is written next does not land on the finished bar.
  if (pct >= 100) std::fputc('\n', stderr);
  return 0;
}

// Handed to TableCommand::Begin by Repair. It must have run before the first Progress is made,
// because it decides gTerminal.
int StartEngine() {
  if (engine::Start() != 0) {
    std::fprintf(stderr, "pxrepair: %s\n", engine::ErrorText(engine::err::kNoTempDir));
    return kExitUnreadable;
  }
  // Descriptor 2 is asked because the bar goes to standard error; it is still drawn when standard
  // output is sent to a file.
  gTerminal = isatty(2) != 0;
  return kExitOk;
}

// Progress on a terminal while a repair runs.
struct Progress {
  // Remembers whether this object registered the callback, so that the destructor undoes only what
  // the constructor did.
  bool shown = false;
  explicit Progress(bool show) : shown(show && gTerminal) {
    if (shown)
      engine::RegisterCallback(0, engine::kCallbackProgress, 0, sizeof gCbInfo, gCbInfo,
                               &DrawProgress);
  }
  // Registers a null function in the same place, which ends the drawing when the table's pass is
  // over, whichever way the scope is left.
  ~Progress() {
    if (shown)
      engine::RegisterCallback(0, engine::kCallbackProgress, 0, sizeof gCbInfo, gCbInfo, nullptr);
  }
  // A copy would take the callback away when it was destroyed, while the first object still
  // counted on it.
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
};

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

// A repair that did not go through: on standard error, and with json as {"table", "result",
// "error"} ("interrupted", with the recovery folder, when the replacement had begun).
void PrintRepairFailure(const std::string& table, const engine::RepairOutcome& out, bool json) {
  const Error failure = FromStatus(out.status, table);
  // The two kinds of failure need different words: after an interruption part of the new family
  // already stands, in the other case the table is as it was.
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
  // The line on standard error is printed in both modes; the JSON object comes in addition, on
  // standard output.
  if (!json) return;
  JsonObject o;
  o.Table(table).Str("result", interrupted ? "interrupted" : "failed");
  // The folder is named only after an interruption, when its backup is what the user may need.
  if (interrupted) o.Str("recovery_folder", out.report.recoveryFolder);
  std::printf("%s\n", o.Raw("error", ErrorJson(failure)).Close().c_str());
}

// What a rebuild that went through did, as JSON and as text: the outcome's counts and losses.
void PrintRebuilt(const std::string& table, const engine::RepairOutcome& out, bool json,
                  int verbosity) {
  // JSON and text are made from the same report, counts and losses. The findings are looked up
  // once, before the two forms part, so that both say the same about the structure.
  const engine::RebuildReport& rep = out.report;
  const engine::RebuildCounts& c = rep.counts;
  const engine::RepairLosses& l = out.losses;
  // The verification's words for a reconstructed structure (the rebuild reconstructed the same).
  const engine::Finding* how =
      rep.structure ? out.verification.Of(engine::FindingKind::kStructureReconstructed) : nullptr;
  // Stays empty when no structure was reconstructed or the verification has no finding for it;
  // both forms then leave the structure out.
  const std::string structure = how ? how->message : std::string();
  const engine::Finding* uncertain =
      rep.structure ? out.verification.Of(engine::FindingKind::kStructureUncertain) : nullptr;
  // Records found in both places, before they are sorted into recovered and set aside: 90 on the
  // chain and 5 in orphaned blocks make 95. The text form prints the two numbers separately.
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
    // This key and the optional ones below are written only when they apply, so a reader has to
    // take a missing key as false or empty.
    if (l.wrongCount) o.Raw("count_wrong", "true");
    if (!structure.empty()) o.Str("structure", structure);
    if (l.structureGuessed) o.Raw("structure_guessed", "true");
    // What did not come back as it was, for a script to act on.
    std::string losses;
    // Adds a quoted word when its condition holds, with a comma before each but the first. Lost
    // records and blobs give "records","blobs", which the brackets are put around later.
    auto loss = [&](bool is, const char* what) {
      if (is) losses += std::string(losses.empty() ? "" : ",") + JsonString(what);
    };
    loss(l.records(), "records");
    loss(l.lostBlobs > 0, "blobs");
    loss(l.droppedIndexes > 0, "indexes");
    loss(l.structureGuessed, "structure");
    loss(l.suspect > 0, "suspect");
    // With none of the five losses the key is absent; an empty array is never written.
    if (!losses.empty()) o.Raw("losses", "[" + losses + "]");
    if (!rep.lostKeys.empty()) {
      std::string keys = "[";
      // At most 1000 keys are listed to bound the line's length. lost_keys in counts still has the
      // full number.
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
  // Tested after the JSON branch, so -q does not silence the JSON object.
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
  // aside gathers the counts that come with the side tables holding the records; lost gathers the
  // blocks and blobs for which no file is named.
  std::vector<std::string> aside, lost;
  // Every file a kind of record was set aside in (a side table too big for one continues in more).
  auto in = [&](const char* kind) {
    // A side table matches when the kind occurs anywhere in its name. Each name is taken once,
    // even if the report lists it again, and order is kept. Without a match the result is empty,
    // so the count stands without brackets.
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
  // Only aside decides this line. Unreadable blocks and lost blobs can still follow after "nothing
  // set aside".
  if (aside.empty()) {
    std::printf("  nothing set aside\n");
  } else {
    std::vector<std::string> whys;
    // The second part of each pair names where the reasons are recorded; it is listed for each
    // side table, without dropping repeats as the lambda above does.
    for (const auto& [side, why] : rep.sideTables) whys.push_back(why);
    std::printf("  set aside: %s; where each was found and why in %s\n", Joined(aside).c_str(),
                Joined(whys).c_str());
  }
  if (!lost.empty()) std::printf("  %s\n", Joined(lost).c_str());
  // A wrong header count is no measure of loss, so the comparison is with the chain here and the
  // next message is held back. With 120 in the header and 100 on the chain, all 100 put back, it
  // says that every record came back.
  if (l.wrongCount)
    std::printf(
        "  the header counted %llu records, but the whole chain holds %llu: the count was wrong, "
        "and %s\n",
        static_cast<unsigned long long>(rep.headerRecords),
        static_cast<unsigned long long>(c.onChain),
        l.missing ? "not all of them came back" : "every record it holds came back");
  // Measured against l.expected, and only when the header count is not known to be wrong;
  // otherwise the two messages would contradict each other.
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
    // Up to 5 keys are written out, more are only counted. The first test does not change during
    // the loop, so above 5 it never starts. Two keys A and B give ": A; B". The size test is
    // needed as well, since the list is separate from the count.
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
  // Printed last for each rebuild in text form, since the lines above refer to files kept there.
  std::printf("  backup and side tables in %s\n", Printable(rep.recoveryFolder).c_str());
}
}  // namespace

// Each table is repaired and reported before the next is begun, so a failure leaves the results
// already printed standing and does not stop the rest.
int Repair(const std::vector<std::string>& args) {
  TableCommand c("repair", kRepairSynopsis, kRepairHelp);
  bool ifDamaged = false, force = false;
  c.options().Flag("if-damaged", 0, &ifDamaged);  // what repair does anyway now; still taken
  c.options().Flag("force", 0, &force);
  c.TakeDonor();
  // StartEngine is passed on, not called here. A result of 0 or more ends the command before any
  // table is touched.
  if (int rc = c.Begin(args, StartEngine); rc >= 0) return rc;
  const bool json = c.json();
  const int verbosity = c.verbosity();
  for (const auto& table : c.tables()) {
    // Lives for one pass of the loop, so the callback is in place before RepairTable runs and gone
    // before the next table. Neither --json nor -q shows a bar.
    const Progress progress(verbosity > 0 && !json);
    // Made anew for each table because it is moved into RepairTable; one shared object could not
    // be relied on for the second table.
    engine::RepairOptions options;
    options.donor = c.donor();
    options.force = force;
    const engine::RepairOutcome out =
        engine::RepairTable(table, std::move(options), engine::CallbackProgress());
    // Said before the outcome is looked at, so it applies to failed and clean tables too.
    SayUntrustedBackups("repair", table, out.verification);
    // Failure is tested first, then clean; what remains is a rebuild that went through, the only
    // case for which PrintRebuilt's wording holds.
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
    // A rebuild that went through can still count as damage, when something did not come back as
    // it was. The command's exit code is then the worst over the tables, not that of the last one.
    c.AtLeast(out.failed() ? kExitUnreadable : out.lossless() ? kExitOk : kExitDamage);
  }
  return c.worst();
}

}  // namespace cli

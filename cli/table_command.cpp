// The prologue of verify, repair and prune (cli/table_command.h).
#include "cli/table_command.h"

#include <algorithm>
#include <cstdio>

#include "cli/commands.h"
#include "engine/repair/recovery.h"
#include "engine/salvage/salvage.h"

namespace cli {

// The name is kept as a bare pointer, so the string must outlive the command; a literal does.
TableCommand::TableCommand(const char* name, const char* synopsis, const char* help)
    : name_(name), parser_(name, synopsis, help) {}

// Must come before Begin, which parses the arguments and looks at takesDonor_ to decide whether a
// donor is checked.
void TableCommand::TakeDonor() {
  takesDonor_ = true;
  parser_.Value("structure-from", 0, &donor_);
}

// Goes from the cheapest refusal to the dearest step: arguments, donor, the command's own check,
// and only then the search for tables. Every early return therefore leaves tables_ empty.
int TableCommand::Begin(const std::vector<std::string>& args, const std::function<int()>& check) {
  parser_.Flag("json", 0, &json_);
  parser_.Verbosity(&verbosity_);
  std::vector<std::string> operands;
  // 0 is an exit code here too, so only a negative result goes on.
  if (int rc = parser_.Parse(args, operands); rc >= 0) return rc;
  if (operands.empty()) return parser_.UsageError("no table named");
  // A donor named with --structure-from must be a table whose structure can be read.
  if (takesDonor_ && !donor_.empty()) {
    engine::TableHeader h;
    if (engine::Status s = engine::ReadDonorHeader(donor_, h); !s.ok()) {
      const Error e = FromStatus(s, donor_);
      PrintError(name_, donor_, {e.kind, "cannot lend its structure: " + e.message}, json_);
      return kExitUnreadable;
    }
  }
  // For check, unlike Parse, 0 means go on.
  if (check)
    if (int rc = check()) return rc;
  // The tables the operands name. A folder that holds none says so (exit 2: nothing was done).
  std::vector<std::string> passed, empty;
  std::vector<ForeignFile> foreign;
  tables_ = ExpandTables(operands, passed, &empty, &foreign);
  // Notes go to standard error, which keeps JSON on standard output whole; verbosity 0 silences
  // them.
  if (const std::string note = PassedOverNote(passed); !note.empty() && verbosity_ > 0)
    std::fprintf(stderr, "pxrepair %s: %s\n", name_, Printable(note).c_str());
  if (const std::string note = ForeignNote(foreign); !note.empty() && verbosity_ > 0)
    std::fprintf(stderr, "pxrepair %s: %s\n", name_, Printable(note).c_str());
  // An empty folder only raises the exit code: Begin still returns -1, so tables from the other
  // operands are processed and the command ends with 2 at least.
  for (const auto& folder : empty)
    Unreadable(folder, {"not_found", foreign.empty() ? "the folder holds no table (no .db file)"
                                                     : "the folder holds no table"});
  return -1;
}

// Only reports and raises the exit code; the caller has to skip the table itself.
void TableCommand::Unreadable(const std::string& table, const Error& e) {
  PrintError(name_, table, e, json_);
  AtLeast(kExitUnreadable);
}

void SayUntrustedBackups(const char* command, const std::string& table,
                         const engine::Verification& v) {
  if (!v.Has(engine::FindingKind::kStructureReconstructed)) return;
  engine::RecoveryFolders folders;
  // A failed listing just drops the note, which has no part in the exit code.
  if (!engine::ListRecoveryFolders(table, folders, false).ok() || folders.untrusted.empty()) return;
  std::fprintf(stderr,
               "pxrepair %s: %s: note: %s, so its backups lent the table no structure; look at "
               "what it holds, then give it to root or the table's owner, or move it away.\n",
               command, Printable(table).c_str(), Printable(folders.untrusted).c_str());
}

}  // namespace cli

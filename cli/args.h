// Arguments as people type them: long options as --name VALUE or --name=VALUE, short ones as
// -n VALUE, flags, "--" before operands that begin with a dash, --help for every command; and
// table operands expanded as the window lists tables.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/base/status.h"
#include "engine/storage/output.h"

namespace cli {

class ArgParser {
 public:
  // `synopsis`: the usage lines of the command; `help`: what follows them under --help.
  ArgParser(std::string command, std::string synopsis, std::string help);
  void Flag(const std::string& longName, char shortName, bool* out);
  void Value(const std::string& longName, char shortName, std::string* out);
  // A flag that counts: -q sets verbosity 0, -v sets 2 (default 1).
  void Verbosity(int* out);
  // -1: go on. Otherwise the exit code to end with: 0 after --help, 64 after a usage error (what
  // was wrong, then the usage, on standard error).
  int Parse(const std::vector<std::string>& args, std::vector<std::string>& operands);
  // Reports a usage error found after parsing (a bad value); returns 64.
  int UsageError(const std::string& what) const;

 private:
  struct Option {
    std::string longName;
    char shortName = 0;
    bool* flag = nullptr;
    std::string* value = nullptr;
  };
  std::string command_, synopsis_, help_;
  std::vector<Option> options_;
  int* verbosity_ = nullptr;
};

// What table operands name: a folder means every table in it (the files matching *.db, without
// regard to case, in the order the window lists them); a file is a table unless it is a family
// member that is no table (.PX, .Xnn, .Ynn, .XGn, .YGn, .MB, .VAL, .TV, .FAM) or a RECOVERY
// folder, which are passed over and named in `passedOver`. A folder named like a table (T.DB) is
// taken for the table it is not, and refused as such; a folder that holds no table goes to
// `empty` (when given). A file of a folder that is plainly of another format (an empty file,
// Windows' Thumbs.db, an SQLite database: engine::ForeignFormat) is passed over too, named in
// `foreign` (when given) with what it is; a file named as an operand is a table whatever it is.
struct ForeignFile {
  std::string path;
  std::string what;  // "an SQLite database"
};
std::vector<std::string> ExpandTables(const std::vector<std::string>& operands,
                                      std::vector<std::string>& passedOver,
                                      std::vector<std::string>* empty = nullptr,
                                      std::vector<ForeignFile>* foreign = nullptr);

// The one note about operands passed over, or "" when there were none.
std::string PassedOverNote(const std::vector<std::string>& passedOver);
// The one note about the files of folders that are no Paradox tables, or "" when there were none.
std::string ForeignNote(const std::vector<ForeignFile>& foreign);

// A reason without the path it is about ("T.DB: no such file" -> "no such file"), so that an
// error names its file once.
std::string WithoutPath(std::string message, const std::string& path);
// ---- errors: one sentence naming the table once, and a kind a script can act on ----
struct Error {
  std::string kind;  // not_found, not_a_table, permission, locked, encrypted, read_only, no_space,
                     // damaged, untrusted, io
  std::string message;  // one sentence, without the table's path
};
Error FromStatus(const engine::Status& s, const std::string& table);
std::string ErrorJson(const Error& e);
// The error on standard error, and with json its object ({"table", "error"}) on standard output.
void PrintError(const char* command, const std::string& table, const Error& e, bool json);

// Whether `target` may take an output (an export, a report) of the table at `table`: a new file,
// or a regular one that is no member of the table's family, no Paradox file (a table, an index, a
// blob file) and no file of another table's family; never a link, a folder, a pipe or a device.
// "" when it may, else why not.
std::string RefusedOutput(const std::string& target, const std::string& table);
// Whether the file begins as an SQLite database does (export --format sqlite writes such files, and
// users name them *.db).
bool IsSqliteDatabase(const std::string& path);

// A write of the table that was cut off (a repair, a restore or a post killed halfway) finished
// or undone first, so that the family reads whole; when that cannot be done (a journal this
// program did not write, a medium that takes no writes) it is said, and the command goes on.
void FinishInterruptedWrite(const char* command, const std::string& table);

// The tables an export of several tables takes (ExpandTables), with the operands passed over and
// the folders that hold no table said on standard error; empty, said, when there is none.
std::vector<std::string> TablesToExport(const std::vector<std::string>& operands);

// Opens the output `target` (engine/storage/output.h): "" when it may be written, else why not,
// without its path. An existing regular file is replaced, by a rename once the output is whole,
// only with `force`.
std::string OpenOutput(engine::OutputFile& file, const std::string& target, bool force);

// "1 record", "2 records": a count with its noun.
std::string Count(uint64_t n, const char* one, const char* many);
// "a, b and c".
std::string Joined(const std::vector<std::string>& parts);

// Text for a terminal: control characters (C0, DEL, C1) and bytes that are no UTF-8 as \xNN, so
// that a file name cannot move the cursor, clear the screen or end a line.
std::string Printable(std::string_view text);

}  // namespace cli

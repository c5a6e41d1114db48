// What verify, repair and prune do first, written once: their options read (each command's own,
// then --json and -q/-v, which all three take), a table named, a donor that can lend its structure
// (--structure-from, where the command takes it), and the tables the operands name found, with a
// folder that holds none said. Then each command goes through the tables, an error said for each
// one it cannot take (exit 2).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli/args.h"
#include "engine/check/verify.h"

namespace cli {

class TableCommand {
 public:
  TableCommand(const char* name, const char* synopsis, const char* help);
  TableCommand(const TableCommand&) = delete;
  TableCommand& operator=(const TableCommand&) = delete;

  // Where the command's own options are added, before Begin.
  ArgParser& options() { return parser_; }
  // Takes --structure-from DONOR (into donor), checked by Begin.
  void TakeDonor();

  // -1: go on with tables. Otherwise the exit code to end with (--help, a usage error, a donor
  // that cannot lend its structure, or what `check` returns: a value of the command's own that is
  // wrong, an engine that does not start).
  int Begin(const std::vector<std::string>& args, const std::function<int()>& check = {});

  // The table cannot be taken: said (with json as its object too); the exit code is 2 at least.
  void Unreadable(const std::string& table, const Error& e);
  // The exit code is at least `code`.
  void AtLeast(int code) { worst_ = code > worst_ ? code : worst_; }

  // The usage error of a value given (exit 64).
  int UsageError(const std::string& what) const { return parser_.UsageError(what); }

  const char* name() const { return name_; }
  bool json() const { return json_; }
  int verbosity() const { return verbosity_; }
  const std::string& donor() const { return donor_; }
  const std::vector<std::string>& tables() const { return tables_; }
  // The highest exit code so far.
  int worst() const { return worst_; }

 private:
  const char* name_;
  ArgParser parser_;
  bool json_ = false;
  bool takesDonor_ = false;
  int verbosity_ = 1;
  std::string donor_;
  std::vector<std::string> tables_;
  int worst_ = 0;
};

// A structure reconstructed while RECOVERY/ is not trusted took nothing from the backups there:
// said on standard error, with what to do (verify and repair).
void SayUntrustedBackups(const char* command, const std::string& table,
                         const engine::Verification& v);

}  // namespace cli

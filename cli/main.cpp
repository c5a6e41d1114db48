// pxrepair: verify, repair, describe and export Paradox tables from the command line, with the
// same engine and side tables as the window.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "engine/engine.h"

namespace {
void Usage(FILE* to) {
  std::fputs(
      "usage: pxrepair describe [--json] TABLE...\n"
      "       pxrepair export [--format csv|json|jsonl] [--encoding CP] [--output FILE] TABLE\n"
      "       pxrepair verify [--json] TABLE...\n"
      "       pxrepair repair [--json] TABLE...\n",
      to);
}
}  // namespace

int Run(int argc, char** argv);

int main(int argc, char** argv) {
  // The engine's private folder goes with every end of the program, an error's included.
  engine::StopOnExit stop;
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pxrepair: %s\n", e.what());
    return cli::kExitUnreadable;
  }
}

int Run(int argc, char** argv) {
  if (argc < 2) {
    Usage(stderr);
    return cli::kExitUsage;
  }
  const std::string cmd = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (cmd == "-h" || cmd == "--help" || cmd == "help") {
    Usage(stdout);
    return cli::kExitOk;
  }
  if (cmd == "describe") return cli::Describe(args);
  if (cmd == "export") return cli::Export(args);
  if (cmd == "verify") return cli::Verify(args);
  if (cmd == "repair") return cli::Repair(args);
  std::fprintf(stderr, "pxrepair: unknown command '%s'\n", cmd.c_str());
  Usage(stderr);
  return cli::kExitUsage;
}

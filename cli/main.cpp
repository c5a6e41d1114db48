// pxrepair: verify, repair, describe and export Paradox tables from the command line, with the
// same engine and side tables as the window.
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#endif

#include "cli/commands.h"
#include "engine/runtime/engine.h"
#include "rtl/wide.h"

namespace {
// Where the manual is: the man page, or the text beside the Windows program.
#ifdef _WIN32
#define PX_MANUAL_HINT "See MANUAL.txt in the program's folder."
#else
#define PX_MANUAL_HINT "See pxrepair(1)."
#endif

void Usage(FILE* to) {
  std::fputs(
      "usage: pxrepair verify [--json] [-q|-v] [--report-dir DIR] [--structure-from DONOR] "
      "[--count-rules] TABLE|FOLDER...\n"
      "       pxrepair repair [--json] [-q|-v] [--force] [--structure-from DONOR] TABLE|FOLDER...\n"
      "       pxrepair prune [--keep N] [--dry-run] [--including-first] [--json] TABLE|FOLDER...\n"
      "       pxrepair restore [--from STAMP] [--dry-run] [--list] [--json] TABLE\n"
      "       pxrepair accept-structure [--json] TABLE\n"
      "       pxrepair locks [--clear] [--json] FOLDER...\n"
      "       pxrepair describe [--json] TABLE...\n"
      "       pxrepair export [--format csv|json|jsonl] [--encoding CP] [--output FILE|-] "
      "[--salvage] TABLE\n"
      "       pxrepair export --format sqlite|sql|xlsx [--output FILE] [--force] [--report FILE] "
      "TABLE|FOLDER...\n"
      "       pxrepair --version | --help | COMMAND --help\n",
      to);
}
}  // namespace

int Run(int argc, char** argv);

int main(int argc, char** argv) {
#ifdef _WIN32
  // Our output is UTF-8 with LF line ends, the same bytes on both systems (exports above all).
  SetConsoleOutputCP(CP_UTF8);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  // The engine's private folder goes with every end of the program, an error's included.
  engine::StopOnExit stop;
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "pxrepair: there was not enough memory to go on\n");
    return cli::kExitUnreadable;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pxrepair: %s\n", e.what());
    return cli::kExitUnreadable;
  }
}

int Run(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("pxrepair: no command given\n", stderr);
    Usage(stderr);
    return cli::kExitUsage;
  }
  const std::vector<std::string> all = rtl::Utf8Arguments(argc, argv);
  const std::string cmd = all[1];
  const std::vector<std::string> args(all.begin() + 2, all.end());
  if (cmd == "-h" || cmd == "--help" || cmd == "help") {
    Usage(stdout);
    std::fputs(
        "\nVerifies, repairs, restores, describes and exports Paradox tables, and lists the lock "
        "files of\n"
        "their folders. " PX_MANUAL_HINT "\n",
        stdout);
    return cli::kExitOk;
  }
  if (cmd == "--version" || cmd == "-V") {
    std::printf("pxrepair %s\n", PX_VERSION);
    return cli::kExitOk;
  }
  if (cmd == "prune") return cli::Prune(args);
  if (cmd == "restore") return cli::Restore(args);
  if (cmd == "accept-structure") return cli::AcceptStructure(args);
  if (cmd == "locks") return cli::Locks(args);
  if (cmd == "describe") return cli::Describe(args);
  if (cmd == "export") return cli::Export(args);
  if (cmd == "verify") return cli::Verify(args);
  if (cmd == "repair") return cli::Repair(args);
  std::fprintf(stderr, "pxrepair: '%s' is not a command\n", cmd.c_str());
  Usage(stderr);
  return cli::kExitUsage;
}

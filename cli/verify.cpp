// pxrepair verify and repair: the window's repair sequence, table by table.
#include <cstdio>

#include "cli/commands.h"

namespace cli {

int Verify(const std::vector<std::string>&) {
  std::fprintf(stderr, "pxrepair verify: not available in this build\n");
  return kExitUnreadable;
}

int Repair(const std::vector<std::string>&) {
  std::fprintf(stderr, "pxrepair repair: not available in this build\n");
  return kExitUnreadable;
}

}  // namespace cli

// pxrepair export --format sqlite|sql (export_db.cpp).
#pragma once

#include <string>
#include <vector>

namespace cli {

struct DatabaseExport {
  std::vector<std::string> operands;  // tables and folders
  std::string output;  // the database file (sqlite), or the script ("" or "-": standard output)
  bool sqlite = true;  // else the script in PostgreSQL's dialect
  bool force = false;  // sqlite: an existing database file may be replaced
  int codePage = 0;    // 0: each table's own
  std::string report;  // where the report goes ("": beside the output; "-": standard error)
};

// Exit 0 every table whole, 1 some partial or left out, 2 none exported (or the target failed).
int ExportDatabase(const DatabaseExport& e);

}  // namespace cli

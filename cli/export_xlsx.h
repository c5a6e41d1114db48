// pxrepair export --format xlsx: tables into one spreadsheet workbook, a sheet for each table,
// its cells typed (numbers, money and BCD as numbers with their format, dates and times as date
// cells, logicals, text), the header row frozen.
#pragma once

#include <string>
#include <vector>

namespace cli {

struct WorkbookExport {
  std::vector<std::string> operands;  // tables and folders
  std::string output;                 // the workbook's file
  int codePage = 0;                   // 0: each table's own
  std::string blobDir;  // blobs as files there, their names in the cells; "": left out
  std::string report;   // where the report goes ("": beside the output)
  bool force = false;   // an existing workbook (and blob files) may be replaced
};

// Exit 0 every table whole, 1 something not whole (a table left out, a memo cut at the cell's
// limit, blobs left out: each in the report), 2 none exported or the workbook not written.
int ExportWorkbook(const WorkbookExport& e);

}  // namespace cli

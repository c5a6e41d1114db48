// The short report every export into a database or a workbook writes: per table, its rows, what
// was carried (the constraints, with the rows that break them) and what was not, and why. It goes
// beside what the export wrote, as <output>.report.txt (an earlier report of ours there is
// replaced, nothing else); for a script on standard output, to standard error; or where
// --report names.
#pragma once

#include <string>
#include <vector>

namespace cli {

struct ReportedTable {
  std::string path;                // the table's file
  std::string name;                // what the export made of it (the SQL table, the sheet)
  std::string outcome;             // "33 rows", "left out (said above)"
  std::vector<std::string> lines;  // the rest, one thing a line
};

class ExportReport {
 public:
  // `format`: what was written (sqlite, sql, xlsx); `output` the file ("" or "-": standard
  // output); `reportPath` where --report names ("": the default place).
  ExportReport(std::string format, std::string output, std::string reportPath);
  std::vector<ReportedTable> tables;
  // The report's place ("" for standard error).
  std::string Place() const;
  // Writes it; false, said on standard error, when it could not be (the export stands).
  bool Write(const std::string& anyTable) const;
  std::string Text() const;

 private:
  std::string format_, output_, reportPath_;
};

}  // namespace cli

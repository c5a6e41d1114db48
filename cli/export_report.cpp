#include "cli/export_report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/args.h"
#include "engine/base/coding.h"
#include "engine/storage/fileio.h"
#include "engine/storage/native.h"
#include "engine/storage/output.h"

namespace cli {
namespace {

// The first line of every report: what tells an earlier report of ours from any other file.
constexpr char kFirstLine[] = "pxrepair export report";

bool ToStandardOutput(const std::string& output) { return output.empty() || output == "-"; }

}  // namespace

ExportReport::ExportReport(std::string format, std::string output, std::string reportPath)
    : format_(std::move(format)), output_(std::move(output)), reportPath_(std::move(reportPath)) {}

std::string ExportReport::Place() const {
  if (!reportPath_.empty()) return reportPath_ == "-" ? "" : reportPath_;
  return ToStandardOutput(output_) ? "" : output_ + ".report.txt";
}

std::string ExportReport::Text() const {
  std::string out = std::string(kFirstLine) + "\n" + "format: " + format_ + "\n" +
                    "into: " + (ToStandardOutput(output_) ? "standard output" : output_) + "\n";
  for (const auto& t : tables) {
    out += "\n" + t.name + " (from " + t.path + "): " + t.outcome + "\n";
    for (const auto& line : t.lines) out += "  " + line + "\n";
  }
  return out;
}

bool ExportReport::Write(const std::string& anyTable) const {
  const std::string text = Text(), place = Place();
  if (place.empty()) {
    std::fputs(text.c_str(), stderr);
    return true;
  }
  auto failed = [&](const std::string& why) {
    std::fprintf(stderr, "pxrepair export: the report cannot be written to %s: %s.\n",
                 Printable(place).c_str(), why.c_str());
    return false;
  };
  if (const std::string why = RefusedOutput(place, anyTable); !why.empty()) return failed(why);
  // Only an earlier report replaced: another file of that name stays as it is.
  engine::native::Stat st;
  if (engine::native::StatOf(place, st, false).ok() && st.regular) {
    engine::Bytes head;
    uint64_t size = 0;
    const size_t n = sizeof kFirstLine - 1;
    if (!engine::ReadFileHead(place, n, head, size).ok() ||
        std::string(head.begin(), head.end()) != kFirstLine)
      return failed("a file that is no report of pxrepair stands there");
  }
  // Written beside and put in place by a rename (only over an earlier report of ours, above).
  engine::OutputFile file;
  if (const std::string why = OpenOutput(file, place, true); !why.empty()) return failed(why);
  engine::Status s =
      file.WriteAt(0, engine::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (s.ok()) s = file.Commit();
  if (!s.ok()) return failed(WithoutPath(s.message(), place));
  return true;
}

}  // namespace cli

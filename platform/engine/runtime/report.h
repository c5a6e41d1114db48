// Findings: what verification and scanning find wrong, reported one by one to a Reporter so
// that a check never stops at the first problem. The caller decides how strict to be.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace engine {

// "1 record", "2 records": a count with its noun, for messages.
inline std::string Count(uint64_t n, const char* one, const char* many) { return std::to_string(n) + " " + (n == 1 ? one : many); }


enum class Severity : uint8_t {
  Info = 0,     // a harmless leftover; nothing to repair
  Derived = 1,  // a derived structure (index, count, link) is wrong; a rebuild restores all
  Data = 2,     // data is damaged; some records may not come back
  Fatal = 3,    // the structure cannot be read
};
const char* SeverityName(Severity s);

struct Finding {
  std::string code;  // stable identifier, e.g. "chain.loop"
  Severity severity = Severity::Info;
  std::string file;  // file name within the family ("" = the table)
  int64_t block = -1;   // block number where known, else -1
  int64_t offset = -1;  // byte offset in the file where known, else -1
  std::string expected;
  std::string found;
  std::string message;
};

class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void Report(const Finding& f) = 0;
};

// Keeps every finding in order.
class CollectingReporter : public Reporter {
 public:
  void Report(const Finding& f) override { findings.push_back(f); }
  bool Has(const std::string& code) const {
    for (const auto& f : findings)
      if (f.code == code) return true;
    return false;
  }
  Severity Worst() const {
    Severity w = Severity::Info;
    for (const auto& f : findings)
      if (f.severity > w) w = f.severity;
    return w;
  }
  std::vector<Finding> findings;
};

// Discards everything.
class NullReporter : public Reporter {
 public:
  void Report(const Finding&) override {}
};

}  // namespace engine

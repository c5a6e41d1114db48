/*
 * Gives each Severity its lower-case word, and a question mark for a value outside the enum.
 */
#include "engine/runtime/report.h"

namespace engine {

const char* SeverityName(Severity s) {
  switch (s) {
    case Severity::Info: return "info";
    case Severity::Derived: return "derived";
    case Severity::Data: return "data";
    case Severity::Fatal: return "fatal";
  }
  return "?";
}

}  // namespace engine

#include "engine/base/findings.h"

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

const std::vector<CataloguedFinding>& FindingCatalogue() {
  static const std::vector<CataloguedFinding> all = {
#define PX_FINDING_ENTRY(kind, code, severity, form, manual) \
  {FindingKind::kind, code, Severity::severity, form, manual},
      PX_FINDINGS(PX_FINDING_ENTRY)
#undef PX_FINDING_ENTRY
  };
  return all;
}

const CataloguedFinding& Catalogued(FindingKind k) {
  return FindingCatalogue()[static_cast<size_t>(k)];
}

Finding Found(FindingKind k, std::string file, std::string message) {
  const CataloguedFinding& c = Catalogued(k);
  Finding f;
  f.kind = k;
  f.code = c.code;
  f.severity = c.severity;
  f.file = std::move(file);
  f.message = std::move(message);
  return f;
}

}  // namespace engine

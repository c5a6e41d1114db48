/*
 * Builds findings from a fixed catalogue that gives each kind its code, severity and message form.
 * Found looks the kind up, fills the form with the caller's values and copies in the place.
 * OfIndex and OfGuessedStructure then take a finished finding and replace only its severity.
 */
#include "engine/base/findings.h"

#include <string_view>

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
  // The kind's number is the index, so the enumerators must run from 0 in the order of the
  // catalogue's entries.
  return FindingCatalogue()[static_cast<size_t>(k)];
}

// Picks one alternative of the form and replaces its <...> marks with the values from left to
// right; the names inside the marks are not looked at. "block <n>" with the value 7 gives "block
// 7".
std::string FormText(FindingKind k, const std::vector<std::string>& values, int alternative) {
  const std::string_view form = Catalogued(k).form;
  // The alternatives, and how many values each takes.
  std::vector<std::string_view> alternatives;
  for (size_t from = 0;;) {
    const size_t bar = form.find(" | ", from);
    alternatives.push_back(form.substr(from, bar == std::string_view::npos ? bar : bar - from));
    if (bar == std::string_view::npos) break;
    from = bar + 3;
  }
  auto takes = [](std::string_view a) {
    size_t n = 0;
    for (size_t i = a.find('<'); i != std::string_view::npos; i = a.find('<', i + 1)) ++n;
    return n;
  };
  std::string_view chosen = alternatives.front();
  // A valid explicit choice wins. Otherwise the first alternative with as many marks as there are
  // values is used, and the first of all when none fits.
  if (alternative >= 0 && static_cast<size_t>(alternative) < alternatives.size())
    chosen = alternatives[static_cast<size_t>(alternative)];
  else
    for (const auto a : alternatives)
      if (takes(a) == values.size()) {
        chosen = a;
        break;
      }
  std::string text;
  size_t next = 0;
  for (size_t i = 0; i < chosen.size(); ++i) {
    const size_t close = chosen[i] == '<' ? chosen.find('>', i) : std::string_view::npos;
    // Once the values run out, further marks are copied as they stand; surplus values are ignored.
    if (close == std::string_view::npos || next == values.size()) {
      text += chosen[i];
      continue;
    }
    text += values[next++];
    i = close;
  }
  return text;
}

Finding Found(FindingKind k, Place at, std::vector<std::string> values, int alternative) {
  const CataloguedFinding& c = Catalogued(k);
  Finding f;
  f.kind = k;
  f.code = c.code;
  f.severity = c.severity;
  f.file = std::move(at.file);
  f.block = at.block;
  f.offset = at.offset;
  f.message = FormText(k, values, alternative);
  return f;
}

Finding OfIndex(Finding f, Upkeep upkeep) {
  // Damage to an index that is kept up counts as derived; for any other it is only information.
  f.severity = upkeep == Upkeep::kKept ? Severity::Derived : Severity::Info;
  return f;
}

Finding OfGuessedStructure(Finding f) {
  f.severity = Severity::Data;
  return f;
}

}  // namespace engine

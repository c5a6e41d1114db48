/*
 * Reads a table's validity file and turns each integrity rule's field positions into names.
 * ReadRules lists the table's own names once, then sends references and referencedBy through one
 * lambda, which gets the other side's names from that table's header by way of FieldNamesOf. Where
 * that table is absent or its header unreadable, the rule stays and only its names are lost.
 */
#include "cli/rules.h"

#include "engine/check/rules.h"
#include "engine/format/codepage.h"
#include "engine/format/header.h"
#include "engine/storage/fileio.h"

namespace cli {
namespace {

// The field names of the other table, from its header (nothing when it cannot be read).
std::vector<std::string> FieldNamesOf(const std::string& path) {
  engine::Bytes head;
  uint64_t size = 0;
  engine::TableHeader h;
  constexpr size_t kMostHeader = 0x10000;  // a header's size is a 16-bit number
  if (!engine::ReadFileHead(path, kMostHeader, head, size).ok() ||
      !engine::TableHeader::Decode(head, size, h).ok() || !h.isDataLayout())
    return {};
  std::vector<std::string> out;
  // A header without the extension carries no code page of its own, so its names are read as 437.
  for (const auto& raw : h.fieldNames)
    out.push_back(engine::ToUtf8(raw, h.hasExtension ? h.codePage : 437));
  return out;
}

// Positions count from 1: with names {"Id", "Name"}, 2 gives "Name", while 0 and 3 give "field 0"
// and "field 3".
std::vector<std::string> Named(const std::vector<uint16_t>& positions,
                               const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (uint16_t p : positions)
    out.push_back(p >= 1 && p <= names.size() ? names[p - 1] : "field " + std::to_string(p));
  return out;
}

}  // namespace

TableRules ReadRules(const engine::Table& t) {
  TableRules out;
  const engine::Family& fam = t.family();
  if (fam.val.empty()) return out;
  // Set before the read, so a file that fails to read is still present, with error saying why.
  out.present = true;
  if (engine::Status s = engine::ReadTableValidity(t, out.val); !s.ok()) {
    out.error = s.message();
    return out;
  }
  std::vector<std::string> own;
  for (size_t i = 0; i < t.fields().size(); ++i) own.push_back(t.FieldNameUtf8(i));
  auto links = [&](const std::vector<engine::IntegrityRule>& rules,
                   std::vector<TableRules::Link>& to) {
    for (const auto& r : rules) {
      TableRules::Link l;
      // Points into out.val, whose lists must not change from here on.
      l.rule = &r;
      l.otherFile = engine::RuleTableIn(fam, r);
      l.fields = Named(r.fields, own);
      l.otherFields =
          Named(r.otherFields, l.otherFile.empty() ? std::vector<std::string>{}
                                                   : FieldNamesOf(fam.folder + l.otherFile));
      to.push_back(std::move(l));
    }
  };
  links(out.val.references, out.references);
  links(out.val.referencedBy, out.referencedBy);
  return out;
}

}  // namespace cli

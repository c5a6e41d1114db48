// pxrepair describe: the structure and header facts of tables and of their family files.
#include <cstdio>
#include <memory>

#include "cli/args.h"
#include "cli/commands.h"
#include "cli/exporter.h"
#include "cli/json.h"
#include "cli/rules.h"
#include "engine/check/verify.h"
#include "engine/storage/lock.h"
#include "engine/table.h"

namespace cli {
namespace {

// The limits are tested in rising order, so each return covers the versions above the limit before
// it: 5 to 9 give "4.x", 10 and 11 give "5.x", and 12 or more falls through to "7.x".
std::string LevelName(uint8_t v) {
  if (v <= 3) return "3.0";
  if (v == 4) return "3.5";
  if (v <= 9) return "4.x";
  if (v <= 11) return "5.x";
  return "7.x";
}

// Serves the table's own header and those of its index files. Members that a layout lacks are left
// out rather than written as null, so a reader of the JSON must test for their presence.
std::string HeaderJson(const engine::TableHeader& h) {
  JsonObject o;
  o.Int("file_type", h.fileType)
      .Int("version", h.fileVersion)
      .Str("level", LevelName(h.fileVersion));
  o.Int("record_size", h.recordSize)
      .Int("header_size", h.headerSize)
      .Int("block_size", h.blockSize());
  o.Int("records", h.numRecords).Int("file_blocks", h.fileBlocks).Int("blocks_in_use", h.nextBlock);
  o.Int("first_block", h.firstBlock)
      .Int("last_block", h.lastBlock)
      .Int("first_free_block", h.firstFreeBlock);
  o.Int("fields", h.numFields)
      .Int("key_fields", h.primaryKeyFields)
      .Int("header_bytes_used", h.headerBytesUsed);
  o.Int("sort_order_id", h.sortOrder).Int("auto_increment", h.autoInc);
  if (h.isIndexLayout()) o.Int("index_root", h.indexRoot).Int("index_levels", h.numIndexLevels);
  if (h.hasExtension)
    o.Int("code_page", h.codePage)
        .Int("table_stamp", h.tableStamp)
        .Int("next_field_id", h.hiFieldID);
  if (h.isDataLayout()) o.Str("sort_order", h.sortOrderName);
  if (h.hasIndexName) o.Str("index_name", h.indexName);
  // Raw rather than Str, because a JSON boolean must stand without quotes.
  o.Raw("encrypted", h.isEncrypted() ? "true" : "false");
  return o.Close();
}

// The text twin of HeaderJson, under the same layout conditions. The indent opens each line: two
// spaces for the table, six for an index file listed under the family.
void HeaderText(const engine::TableHeader& h, const std::string& indent) {
  // The KiB figure is the header's maxTableSize as stored, while the JSON gives blockSize()
  // instead.
  std::printf("%stype %u, level %s (version %u), %u-byte records, %u KiB blocks, header %u bytes\n",
              indent.c_str(), h.fileType, LevelName(h.fileVersion).c_str(), h.fileVersion,
              h.recordSize, h.maxTableSize, h.headerSize);
  std::printf(
      "%srecords %u, blocks %u in file, %u on the chain (first %u, last %u), first free %u\n",
      indent.c_str(), h.numRecords, h.fileBlocks, h.nextBlock, h.firstBlock, h.lastBlock,
      h.firstFreeBlock);
  if (h.isIndexLayout())
    std::printf("%sindex root %u, levels %u\n", indent.c_str(), h.indexRoot, h.numIndexLevels);
  if (h.hasExtension)
    std::printf("%scode page %u, table stamp %u, next field id %u\n", indent.c_str(), h.codePage,
                h.tableStamp, h.hiFieldID);
  if (h.isDataLayout())
    std::printf("%ssort order %s\n", indent.c_str(), Printable(h.sortOrderName).c_str());
  if (h.hasIndexName)
    std::printf("%sindex name %s\n", indent.c_str(), Printable(h.indexName).c_str());
  if (h.isEncrypted())
    std::printf("%spassword-protected: its blocks are encrypted (%s)\n", indent.c_str(),
                engine::kRemoveThePassword);
}

// The comma goes before each item but the first, so an empty list gives [] and two items a and b
// give ["a","b"].
std::string JsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + JsonString(items[i]);
  return out + "]";
}

// The table's rules, as text (on standard output) or as the JSON object "rules".
std::string Rules(const engine::Table& t, const std::string& path, bool json) {
  const TableRules rules = ReadRules(t);
  // The empty string tells DescribeOne to leave the "rules" member out. Text mode returns it too,
  // having printed its lines on the way.
  if (!rules.present) return "";
  Exporter ex(t, path);
  // Indexes the table's fields without a range test, so the caller must first make sure that
  // c.field is below their count; the typed flag in the loop does that.
  auto value = [&](const engine::FieldCheck& c, const engine::Bytes& b) {
    return ex.RenderValue(engine::DecodeField(t.fields()[c.field], b.data()), 0, c.field);
  };
  // The three arrays are opened here and closed only where the final object is put together. Text
  // mode fills them as well and drops them.
  std::string checks = "[", references = "[", referencedBy = "[";
  if (!json) {
    std::printf("  rules (%s):\n", Printable(t.family().val).c_str());
    if (!rules.error.empty()) std::printf("    unreadable: %s\n", Printable(rules.error).c_str());
  }
  const auto& fl = rules.val.fields;
  for (size_t i = 0; i < rules.val.checks.size(); ++i) {
    const engine::FieldCheck& c = rules.val.checks[i];
    // The checks are numbered by the validity file's field list, which names the field.
    const std::string name =
        c.field < t.fields().size() ? t.FieldNameUtf8(c.field) : t.Utf8(fl->names[c.field]);
    // A check may name a field beyond those of the table. It then has a name from the validity
    // file but no type to decode its values with, so it is listed without them.
    const bool typed = c.field < t.fields().size();
    JsonObject o;
    o.Str("field", name).Raw("required", c.required ? "true" : "false");
    std::string text;
    const std::pair<const char*, const std::optional<engine::Bytes>*> parts[] = {
        {"min", &c.min}, {"max", &c.max}, {"default", &c.defaultValue}};
    for (const auto& [key, v] : parts) {
      if (!*v || !typed) continue;
      const Rendered r = value(c, **v);
      // A key that is absent means no such value is set, while null means the value is set and
      // blank. Text that needs no quotes goes in as it is.
      o.Raw(key, r.blank ? "null" : r.quoted ? JsonString(r.text) : r.text);
      text += std::string(text.empty() ? "" : ", ") + key + " " + (r.blank ? "(blank)" : r.text);
    }
    checks += (i ? "," : "") + o.Close();
    // The comma after "required" appears only when values follow: "Qty: required, min 1, max 10",
    // but "Qty: required" or "Qty: min 1" alone.
    if (!json)
      std::printf("    %s:%s%s%s\n", Printable(name).c_str(), c.required ? " required" : "",
                  c.required && !text.empty() ? "," : "",
                  text.empty() ? "" : (" " + Printable(text)).c_str());
  }
  // One routine for both directions. The word in other names the far table and also forms a key:
  // "master" gives "master" and "master_fields". With detail true this table holds the referring
  // fields and is printed on the left; with false the far table is.
  auto links = [&](const std::vector<TableRules::Link>& list, const char* other, std::string& out,
                   bool detail) {
    for (size_t i = 0; i < list.size(); ++i) {
      const TableRules::Link& l = list[i];
      const std::string name = t.Utf8(l.rule->name), table = t.Utf8(l.rule->table);
      JsonObject o;
      o.Str("name", name).Str(other, table).Raw("fields", JsonList(l.fields));
      o.Raw(std::string(other) + "_fields", JsonList(l.otherFields));
      o.Str("update", engine::UpdateRuleName(l.rule->update)).Str("index", t.Utf8(l.rule->index));
      o.Raw("in_folder", l.otherFile.empty() ? "false" : "true");
      out += (i ? "," : "") + o.Close();
      // "IDCliente refers to Clientes.db (CodCliente)", "Movimentos.DB (IDDiscos) refers to
      // CodDisco".
      const std::string others = table + " (" + Joined(l.otherFields) + ")";
      if (!json)
        std::printf("    %s: %s refers to %s; on update %s%s\n", Printable(name).c_str(),
                    Printable(detail ? Joined(l.fields) : others).c_str(),
                    Printable(detail ? others : Joined(l.fields)).c_str(),
                    engine::UpdateRuleName(l.rule->update),
                    l.otherFile.empty() ? " (that table is not in the folder)" : "");
    }
  };
  links(rules.references, "master", references, true);
  links(rules.referencedBy, "detail", referencedBy, false);
  for (const auto& why : rules.val.unread)
    if (!json) std::printf("    not read: %s\n", Printable(why).c_str());
  // "none" is printed only when there was no error and nothing was left unread, so that a file
  // read in part is not reported as having no rules.
  if (!json && rules.error.empty() && rules.empty() && rules.val.unread.empty())
    std::printf("    none (the file lists the fields only)\n");
  if (!json) return "";
  JsonObject o;
  o.Raw("checks", checks + "]").Raw("references", references + "]");
  o.Raw("referenced_by", referencedBy + "]").Raw("unread", JsonList(rules.val.unread));
  if (!rules.error.empty()) o.Str("error", rules.error);
  return o.Close();
}

// Once the table is open the result is kExitOk: an index, blob or validity file that cannot be
// read is reported in its place in the output and does not change the exit code.
int DescribeOne(const std::string& path, bool json) {
  // Comes before the shared lock and the open, so that what is described is the family as this
  // call leaves it.
  FinishInterruptedWrite("describe", path);
  engine::OpenOptions open;
  open.mapped = true;  // read under the lock: a file that claims gigabytes is not read whole
  engine::LockedTable locked;  // shared, while the family is read
  engine::Status s = engine::OpenLocked(path, engine::FamilyLock::Mode::kShared, open, locked);
  // A reference into locked, which owns the table and so must live as long as t is used. It is
  // dereferenced only after the status test.
  const std::unique_ptr<engine::Table>& t = locked.table;
  if (!s.ok()) {
    PrintError("describe", path, FromStatus(s, path), json);
    return kExitUnreadable;
  }
  const auto& fam = t->family();
  std::string fieldsJson = "[";
  for (size_t i = 0; i < t->fields().size(); ++i) {
    const auto& f = t->fields()[i];
    JsonObject o;
    o.Str("name", t->FieldNameUtf8(i))
        .Str("type", engine::FieldTypeLetter(f.type))
        .Int("size", f.sizeByte);
    // The key fields are the leading ones: with a key field count of 2, the fields at index 0 and
    // 1 are marked.
    o.Int("id", f.id).Raw("key", i < t->keyFieldCount() ? "true" : "false");
    fieldsJson += (i ? "," : "") + o.Close();
  }
  fieldsJson += "]";
  std::string familyJson = "[";
  bool firstMember = true;
  // Entries come from several places with no shared index, so firstMember decides the comma. The
  // details go under "header" whatever they are: header facts, an error or a note.
  auto member = [&](const std::string& name, const std::string& kind, const std::string& details) {
    JsonObject o;
    o.Str("file", name).Str("kind", kind);
    if (!details.empty()) o.Raw("header", details);
    familyJson += (firstMember ? "" : ",") + o.Close();
    firstMember = false;
  };
  // A password-protected table's structure is in its header, which is not encrypted; its records
  // are, and are not looked at.
  const bool encrypted = t->header().isEncrypted();
  const engine::CodePageGuess text =
      encrypted ? engine::CodePageGuess{} : engine::GuessCodePageOf(*t);
  if (!json) {
    std::printf("%s\n", Printable(path).c_str());
    HeaderText(t->header(), "  ");
    // Zero means there is no other code page to suggest. The JSON tests the same value before
    // adding "text_code_page".
    if (text.codePage)
      std::printf(
          "  the text reads as code page %s, not as the header's %d (export --encoding %d decodes "
          "it)\n",
          engine::CodePageLabel(text.codePage).c_str(), t->codePage(), text.codePage);
    std::printf("  fields:\n");
    for (size_t i = 0; i < t->fields().size(); ++i) {
      const auto& f = t->fields()[i];
      // Fields are numbered from 1 here. The temporary strings behind the c_str() calls live until
      // printf returns.
      std::printf("    %2zu %-26s %s%-4u id %u%s\n", i + 1, Printable(t->FieldNameUtf8(i)).c_str(),
                  std::string(engine::FieldTypeLetter(f.type)).c_str(), f.sizeByte, f.id,
                  i < t->keyFieldCount() ? "  key" : "");
    }
  }
  // In text mode this call prints the rules itself, so its place here puts them between the fields
  // and the family.
  const std::string rulesJson = Rules(*t, path, json);
  if (!json) std::printf("  family:\n");
  // A header that cannot be read becomes an error in this file's entry, and the listing goes on.
  // The header h is used only when the status is ok.
  auto indexFile = [&](const std::string& name, const std::string& kind) {
    engine::TableHeader h;
    const engine::Status st = engine::ReadIndexFileHeader(fam.folder + name, h);
    if (json) {
      member(name, kind, st.ok() ? HeaderJson(h) : JsonObject().Str("error", st.message()).Close());
    } else {
      std::printf("    %s (%s)\n", Printable(name).c_str(), kind.c_str());
      if (st.ok())
        HeaderText(h, "      ");
      else
        std::printf("      unreadable: %s\n", Printable(st.message()).c_str());
    }
  };
  if (!fam.px.empty()) indexFile(fam.px, "primary index");
  for (const auto& sec : fam.secondaries) {
    indexFile(sec.x, "secondary index data");
    if (!sec.y.empty()) indexFile(sec.y, "secondary index tree");
  }
  // An empty name means the table has no such file and adds nothing, so the calls below need no
  // test of their own.
  auto plain = [&](const std::string& name, const std::string& kind, const std::string& detail) {
    if (name.empty()) return;
    if (json)
      member(name, kind, detail.empty() ? "" : JsonObject().Str("note", detail).Close());
    else
      std::printf("    %s (%s)%s%s\n", Printable(name).c_str(), kind.c_str(),
                  detail.empty() ? "" : ": ", Printable(detail).c_str());
  };
  // Tested here although plain skips empty names, because the count would otherwise be asked of
  // the bare folder path. The note carries the block count, or the error message when counting
  // fails.
  if (!fam.mb.empty()) {
    size_t blocks = 0;
    const engine::Status st = engine::CountBlobBlocks(fam.folder + fam.mb, blocks);
    plain(fam.mb, "blob file", st.ok() ? engine::Count(blocks, "block", "blocks") : st.message());
  }
  plain(fam.val, "validity checks", "");
  plain(fam.tv, "view settings", "");
  plain(fam.fam, "family list", "");
  for (const auto& o : fam.others) plain(o, "other", "");
  familyJson += "]";
  // The object is printed in one go at the end, which keeps each table on a single line of JSON.
  if (json) {
    JsonObject o;
    o.Table(path)
        .Raw("header", HeaderJson(t->header()))
        .Str("sort_order", t->header().sortOrderName);
    o.Int("code_page", t->codePage()).Raw("keyed", t->keyed() ? "true" : "false");
    if (text.codePage) o.Int("text_code_page", text.codePage);
    o.Raw("fields", fieldsJson).Raw("family", familyJson);
    if (!rulesJson.empty()) o.Raw("rules", rulesJson);
    std::printf("%s\n", o.Close().c_str());
  }
  return kExitOk;
}

}  // namespace

int Describe(const std::vector<std::string>& args) {
  bool json = false;
  ArgParser p("describe", "usage: pxrepair describe [--json] [--] TABLE...\n",
              "The structure of each table (fields, key, level, block size, code page, sort order) "
              "and the\n"
              "header facts of every file of its family.\n"
              "  --json  one JSON object per table per line (JSON Lines)\n");
  p.Flag("json", 0, &json);
  std::vector<std::string> tables;
  // A result of zero or more is an exit code to return at once; a negative one means go on.
  if (int rc = p.Parse(args, tables); rc >= 0) return rc;
  if (tables.empty()) return p.UsageError("no table named");
  int rc = kExitOk;
  // A table that cannot be opened does not stop the rest. The larger code wins, so results of 0, 2
  // and 0 end as 2, which relies on the worse outcome having the higher number.
  for (const auto& t : tables) rc = std::max(rc, DescribeOne(t, json));
  return rc;
}

}  // namespace cli

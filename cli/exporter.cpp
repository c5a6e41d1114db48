#include "cli/exporter.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>

#include "cli/commands.h"
#include "cli/json.h"
#include "engine/format/codepage.h"
#include "engine/format/field.h"
#include "engine/repair/recovery.h"
#include "rtl/wide.h"

namespace cli {

Exporter::Exporter(const engine::Table& table, std::string name)
    : t_(table), tableName_(std::move(name)) {
  for (size_t i = 0; i < t_.fields().size(); ++i) fieldNames_.push_back(t_.FieldNameUtf8(i));
}

void Exporter::Problem(size_t record, const std::string& field, const std::string& what) {
  ++problems;
  std::fprintf(stderr, "pxrepair export: %s: record %zu, field %s: %s\n", tableName_.c_str(),
               record + 1, field.c_str(), what.c_str());
}

std::string Exporter::Text(std::string raw, size_t record, const std::string& field) {
  if (engine::IsAscii(raw)) return raw;  // the usual text: it is its own UTF-8, no copy made
  size_t bad = 0;
  std::string s = t_.Utf8(raw, &bad);
  if (bad) {
    undecodable += bad;
    Problem(record, field,
            std::to_string(bad) + " byte(s) do not decode in code page " +
                std::to_string(t_.codePage()) + "; written as U+FFFD");
  }
  return s;
}

std::string Exporter::Hex(const std::string& bytes) {
  static const char* k = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');  // written in place: one allocation
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = k[c >> 4];
    out[2 * i + 1] = k[c & 15];
  }
  return out;
}

// A blob's bytes as the chosen mode writes them: in the cell, or in a file of its own named by
// record and field (the cell then names the file).
std::string Exporter::BlobCell(const std::string& bytes, size_t record, size_t fi) {
  if (blobMode == BlobMode::kHex) return Hex(bytes);
  if (blobMode == BlobMode::kBase64) return Base64(bytes);
  const std::string name =
      "record" + std::to_string(record + 1) + "-field" + std::to_string(fi + 1) + ".bin";
  const std::string path = blobDir + "/" + name;
  FILE* f = rtl::OpenStream(path, "wb");
  bool ok = f && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (f && std::fclose(f) != 0) ok = false;
  if (!ok) {
    ++failedBlobFiles;
    std::fprintf(stderr, "pxrepair export: %s: %s\n", path.c_str(), std::strerror(errno));
  }
  return name;
}

std::string Exporter::BlobBytes(const engine::Value& v, size_t record, size_t fi) {
  engine::Bytes data;
  const engine::Status s = t_.ReadBlob(t_.fields()[fi], v, data);
  if (s.ok()) return std::string(data.begin(), data.end());
  Problem(record, fieldNames_[fi],
          "blob cannot be read (" + s.message() + "); written from its leader");
  return v.s.substr(0, std::min<size_t>(v.s.size(), v.blob.length));
}

namespace {
bool IsMemo(engine::FieldType t) {
  return t == engine::FieldType::Memo || t == engine::FieldType::FmtMemo;
}
}  // namespace

Rendered Exporter::Render(const engine::RecordPos& r, size_t record, size_t fi) {
  const std::string& fname = fieldNames_[fi];
  engine::Value v = t_.value(r, fi);
  Rendered out;
  if (v.blank()) {
    out.blank = true;
    return out;
  }
  using K = engine::Value::Kind;
  switch (v.kind) {
    case K::Text: out.text = Text(std::move(v.s), record, fname); break;
    case K::Int:
      out.text = std::to_string(v.i);
      out.quoted = false;
      break;
    case K::Double:
      // JSON has no NaN or infinity, and a spreadsheet reads them as text: both are no value.
      if (!std::isfinite(v.d)) {
        Problem(record, fname, "not a finite number; written as no value");
        out.blank = true;
        break;
      }
      out.text = ShortestDouble(v.d);
      out.quoted = false;
      break;
    case K::Logical:
      out.text = v.i ? "true" : "false";
      out.quoted = false;
      break;
    case K::Date: out.text = FormatDate(v.i); break;
    case K::Time: out.text = FormatTime(v.i); break;
    case K::Timestamp:
      if (!std::isfinite(v.d) || std::fabs(v.d) > 9.2e18) {
        Problem(record, fname, "not a point in time; written as no value");
        out.blank = true;
        break;
      }
      out.text = FormatTimestamp(v.d);
      break;
    case K::Bytes: out.text = blobMode == BlobMode::kHex ? Hex(v.s) : Base64(v.s); break;
    case K::Bcd: out.text = v.s; break;
    case K::Opaque:
      Problem(record, fname, "BCD bytes in a foreign layout; written as hexadecimal");
      out.text = "0x" + Hex(v.s);
      break;
    case K::Blob: {
      std::string bytes = BlobBytes(v, record, fi);
      if (IsMemo(t_.fields()[fi].type))
        out.text = Text(std::move(bytes), record, fname);
      else
        out.text = BlobCell(bytes, record, fi);
      break;
    }
    case K::Blank: out.blank = true; break;
  }
  return out;
}

Cell Exporter::Typed(const engine::RecordPos& r, size_t record, size_t fi) {
  const std::string& fname = fieldNames_[fi];
  engine::Value v = t_.value(r, fi);
  Cell c;
  if (v.blank()) return c;
  using K = engine::Value::Kind;
  using C = Cell::Kind;
  switch (v.kind) {
    case K::Text:
      c.kind = C::kText;
      c.s = Text(std::move(v.s), record, fname);
      break;
    case K::Int:
    case K::Logical:
      c.kind = C::kInteger;
      c.i = v.i;
      break;
    case K::Double:
      if (!std::isfinite(v.d)) {
        Problem(record, fname, "not a finite number; written as no value");
        break;
      }
      c.kind = C::kReal;
      c.d = v.d;
      break;
    case K::Date:
      c.kind = C::kText;
      c.s = FormatDate(v.i);
      break;
    case K::Time:
      c.kind = C::kText;
      c.s = FormatTime(v.i);
      break;
    case K::Timestamp:
      if (!std::isfinite(v.d) || std::fabs(v.d) > 9.2e18) {
        Problem(record, fname, "not a point in time; written as no value");
        break;
      }
      c.kind = C::kText;
      c.s = FormatTimestamp(v.d);
      break;
    case K::Bytes:
      c.kind = C::kBlob;
      c.s = std::move(v.s);
      break;
    case K::Bcd:
      c.kind = C::kText;
      c.s = std::move(v.s);
      break;  // the decimal digits as they are
    case K::Opaque:
      Problem(record, fname, "BCD bytes in a foreign layout; written as their bytes");
      c.kind = C::kBlob;
      c.s = std::move(v.s);
      break;
    case K::Blob: {
      std::string bytes = BlobBytes(v, record, fi);
      if (IsMemo(t_.fields()[fi].type)) {
        c.kind = C::kText;
        c.s = Text(std::move(bytes), record, fname);
      } else {
        c.kind = C::kBlob;
        c.s = std::move(bytes);
      }
      break;
    }
    case K::Blank: break;
  }
  return c;
}

namespace {
void SayRepeated(const std::string& tableName, uint64_t record, uint64_t earlier) {
  std::fprintf(stderr,
               "pxrepair export: %s: record %llu repeats the key of record %llu; it is left out (a "
               "primary key holds each key once)\n",
               tableName.c_str(), static_cast<unsigned long long>(record + 1),
               static_cast<unsigned long long>(earlier + 1));
}
}  // namespace

engine::OpenOptions ExportOpenOptions(const std::string& path, int codePage) {
  engine::OpenOptions o;
  o.codePage = codePage;
  o.mapped = true;
  o.guesses = engine::UnsettledGuesses(path);
  return o;
}

std::string GuessedStructureNote(const engine::Table& t) {
  const auto& how = t.reconstruction();
  if (!how || !how->guessed()) return "";
  return how->damage + " (" +
         engine::Count(how->uncertainFields.size(), "field's type is", "fields' types are") +
         " a reading of the data): values may not be what the table held; settle it with pxrepair "
         "repair --structure-from a sound copy, or pxrepair accept-structure";
}

std::vector<bool> FirstOfEachKey(const engine::Table& t, const std::string& tableName) {
  return engine::FirstOfEachKey(
      t, [&](uint64_t record, uint64_t earlier) { SayRepeated(tableName, record, earlier); });
}

}  // namespace cli

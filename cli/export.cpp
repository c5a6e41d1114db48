// pxrepair export: every record of a table in default order, as CSV, JSON or JSON lines.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "cli/commands.h"
#include "cli/json.h"
#include "engine/field.h"
#include "engine/lock.h"
#include "engine/table.h"

namespace cli {

std::string FormatDate(int64_t days) {
  int64_t y;
  unsigned m, d;
  engine::CivilFromDays(days, y, m, d);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
  return buf;
}

std::string FormatTime(int64_t ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld.%03lld", static_cast<long long>(ms / 3600000),
                static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60),
                static_cast<long long>(ms % 1000));
  return buf;
}

std::string FormatTimestamp(double ms) {
  const int64_t total = static_cast<int64_t>(std::llround(ms));
  const int64_t days = total / engine::kMsPerDay;
  return FormatDate(days) + "T" + FormatTime(total % engine::kMsPerDay);
}

std::string Base64(const std::string& bytes) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = (uint32_t{static_cast<uint8_t>(bytes[i])} << 16) | (uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    out += k[v >> 18];
    out += k[(v >> 12) & 63];
    out += k[(v >> 6) & 63];
    out += k[v & 63];
  }
  if (i < bytes.size()) {
    uint32_t v = uint32_t{static_cast<uint8_t>(bytes[i])} << 16;
    if (i + 1 < bytes.size()) v |= uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8;
    out += k[v >> 18];
    out += k[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? k[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

namespace {

enum class Format { Csv, Json, Jsonl };

// One value as text, with whether JSON must quote it; nothing for blank.
struct Rendered {
  bool blank = false;
  bool quoted = true;
  std::string text;
};

struct Exporter {
  const engine::Table& t;
  std::string tableName;
  size_t undecodable = 0;
  size_t problems = 0;

  void Problem(size_t record, const std::string& field, const std::string& what) {
    ++problems;
    std::fprintf(stderr, "pxrepair export: %s: record %zu, field %s: %s\n", tableName.c_str(), record + 1,
                 field.c_str(), what.c_str());
  }

  std::string Text(const std::string& raw, size_t record, const std::string& field) {
    size_t bad = 0;
    std::string s = t.Utf8(raw, &bad);
    if (bad) {
      undecodable += bad;
      Problem(record, field, std::to_string(bad) + " byte(s) do not decode in code page " +
                                 std::to_string(t.codePage()) + "; written as U+FFFD");
    }
    return s;
  }

  Rendered Render(size_t record, size_t fi) {
    const engine::RecordPos& r = t.records()[record];
    const engine::FieldDesc& f = t.fields()[fi];
    const std::string fname = t.FieldNameUtf8(fi);
    const engine::Value v = t.value(r, fi);
    Rendered out;
    if (v.blank()) {
      out.blank = true;
      return out;
    }
    using K = engine::Value::Kind;
    switch (v.kind) {
      case K::Text: out.text = Text(v.s, record, fname); break;
      case K::Int: out.text = std::to_string(v.i); out.quoted = false; break;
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
      case K::Logical: out.text = v.i ? "true" : "false"; out.quoted = false; break;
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
      case K::Bytes: out.text = Base64(v.s); break;
      case K::Bcd: out.text = v.s; break;
      case K::Opaque: {
        Problem(record, fname, "BCD bytes in a foreign layout; written as hexadecimal");
        char b[3];
        out.text = "0x";
        for (unsigned char c : v.s) {
          std::snprintf(b, sizeof b, "%02x", c);
          out.text += b;
        }
        break;
      }
      case K::Blob: {
        engine::Bytes data;
        const engine::Status s = t.ReadBlob(f, v, data);
        std::string bytes(data.begin(), data.end());
        if (!s.ok()) {
          Problem(record, fname, "blob cannot be read (" + s.message() + "); written from its leader");
          bytes = v.s.substr(0, std::min<size_t>(v.s.size(), v.blob.length));
        }
        if (f.type == engine::FieldType::Memo || f.type == engine::FieldType::FmtMemo) out.text = Text(bytes, record, fname);
        else out.text = Base64(bytes);
        break;
      }
      case K::Blank: out.blank = true; break;
    }
    return out;
  }
};

std::string CsvCell(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int Export(const std::vector<std::string>& args) {
  Format format = Format::Jsonl;
  int codePage = 0;
  std::string output, table;
  auto usage = [] {
    std::fprintf(stderr, "usage: pxrepair export [--format csv|json|jsonl] [--encoding CP] [--output FILE] TABLE\n");
    return kExitUsage;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::string v;
    if (a == "--format") {
      if (!value(v)) return usage();
      if (v == "csv") format = Format::Csv;
      else if (v == "json") format = Format::Json;
      else if (v == "jsonl") format = Format::Jsonl;
      else return usage();
    } else if (a == "--encoding") {
      if (!value(v)) return usage();
      std::string digits = v;
      if (digits.rfind("CP", 0) == 0 || digits.rfind("cp", 0) == 0) digits = digits.substr(2);
      try {
        codePage = std::stoi(digits);
      } catch (...) {
        codePage = 0;
      }
      if (codePage <= 0) {
        std::fprintf(stderr, "pxrepair export: '%s' is not a code page number\n", v.c_str());
        return kExitUsage;
      }
    } else if (a == "--output") {
      if (!value(output)) return usage();
    } else if (!a.empty() && a[0] == '-') {
      return usage();
    } else if (table.empty()) {
      table = a;
    } else {
      return usage();
    }
  }
  if (table.empty()) return usage();
  std::unique_ptr<engine::Table> t;
  engine::FamilyLock lock;  // shared, for the whole export: blobs are read as records are written
  engine::Status s = lock.Acquire(table, engine::FamilyLock::Mode::kShared);
  if (s.ok() || s.IsNotFound()) s = engine::Table::Open(table, engine::OpenOptions{codePage}, t);
  if (!s.ok()) {
    std::fprintf(stderr, "pxrepair export: %s: %s\n", table.c_str(), s.message().c_str());
    return kExitUnreadable;
  }
  for (const auto& f : t->openFindings())
    std::fprintf(stderr, "pxrepair export: %s: %s\n", table.c_str(), f.message.c_str());
  FILE* out = stdout;
  errno = 0;
  if (!output.empty()) {
    out = std::fopen(output.c_str(), "wb");
    if (!out) {
      std::fprintf(stderr, "pxrepair export: %s: %s\n", output.c_str(), std::strerror(errno));
      return kExitUnreadable;
    }
  }
  Exporter ex{*t, table};
  std::vector<std::string> names;
  for (size_t i = 0; i < t->fields().size(); ++i) names.push_back(ex.Text(t->fields()[i].name, 0, "name"));
  if (format == Format::Csv) {
    std::string line;
    for (size_t i = 0; i < names.size(); ++i) line += (i ? "," : "") + CsvCell(names[i]);
    std::fprintf(out, "%s\r\n", line.c_str());
  } else if (format == Format::Json) {
    std::fputs("[", out);
  }
  int err = 0;
  for (size_t r = 0; r < t->records().size() && !err; ++r) {
    if (std::ferror(out)) err = errno ? errno : EIO;  // stop at the first failed write
    std::string line;
    if (format == Format::Csv) {
      for (size_t i = 0; i < names.size(); ++i) {
        const Rendered v = ex.Render(r, i);
        line += (i ? "," : "") + (v.blank ? std::string() : CsvCell(v.text));
      }
      std::fprintf(out, "%s\r\n", line.c_str());
    } else {
      JsonObject o;
      for (size_t i = 0; i < names.size(); ++i) {
        const Rendered v = ex.Render(r, i);
        o.Raw(names[i], v.blank ? "null" : v.quoted ? JsonString(v.text) : v.text);
      }
      if (format == Format::Json) std::fprintf(out, "%s\n%s", r ? "," : "", o.Close().c_str());
      else std::fprintf(out, "%s\n", o.Close().c_str());
    }
  }
  if (format == Format::Json) std::fputs("\n]\n", out);
  // Every byte must have reached the file: a failed write, flush or close (a full disk) is an
  // export that did not finish.
  const std::string target = out == stdout ? std::string("standard output") : output;
  if (!err && std::fflush(out) != 0) err = errno ? errno : EIO;
  if (!err && std::ferror(out)) err = EIO;
  if (out != stdout) {
    if (std::fclose(out) != 0 && !err) err = errno ? errno : EIO;
  }
  if (err) {
    std::fprintf(stderr, "pxrepair export: %s: %s; the export is incomplete\n", target.c_str(), std::strerror(err));
    return kExitUnreadable;
  }
  return kExitOk;
}

}  // namespace cli

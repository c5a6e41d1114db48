/*
 * Turns a table's values, one at a time, into what an export writes. RenderValue gives text and
 * whether it is to be quoted; TypedValue gives a cell with its kind for outputs that have types.
 * Both pass text through Text and read blobs through BlobBytes, and for RenderValue BlobCell then
 * makes hexadecimal, base64 or a file. A value that cannot be carried as it is gets said on
 * standard error and counted, and the export goes on, so callers look at the counters when the
 * table is done. The functions at the end serve the opening of tables, the note on guessed
 * structures and repeated keys.
 */
#include "cli/exporter.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>

#include "cli/args.h"
#include "cli/commands.h"
#include "cli/json.h"
#include "engine/format/codepage.h"
#include "engine/format/field.h"
#include "engine/repair/recovery.h"

namespace cli {

// The table is kept by reference and must outlive the exporter. Field names are turned into UTF-8
// once here, as messages and values ask for them again and again.
Exporter::Exporter(const engine::Table& table, std::string name)
    : t_(table), tableName_(std::move(name)) {
  for (size_t i = 0; i < t_.fields().size(); ++i) fieldNames_.push_back(t_.FieldNameUtf8(i));
}

// `record` counts from 0 and is printed from 1. The count is of values and not of bytes, and
// callers take any count above zero as a table that is not whole.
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
    // Three bad bytes in one memo add 3 to undecodable but 1 to problems, with one message for the
    // value.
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
    // Without the unsigned type a byte from 80 up could be negative, and the shift would give an
    // index before the digits. AF becomes "af", the high half first.
    const auto c = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = k[c >> 4];
    out[2 * i + 1] = k[c & 15];
  }
  return out;
}

namespace {
bool StartsWith(const std::string& bytes, std::string_view head) {
  return bytes.size() >= head.size() && bytes.compare(0, head.size(), head) == 0;
}
}  // namespace

void Exporter::TakePictureOutOfItsPrefix(std::string& bytes) {
  // 01 00 00 01, then the picture's length (little-endian), then the picture (a BMP).
  constexpr size_t kPrefix = 8;
  // The head is given with its length because it holds zero bytes, at which a plain literal would
  // end.
  if (bytes.size() < kPrefix || !StartsWith(bytes, std::string_view("\x01\x00\x00\x01", 4))) return;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const uint32_t length =
      uint32_t{p[4]} | uint32_t{p[5]} << 8 | uint32_t{p[6]} << 16 | uint32_t{p[7]} << 24;
  // The prefix goes only when the length in it matches what follows exactly. Bytes 36 0C 00 00 say
  // 3126, so the blob must be 3134 bytes long; otherwise it is left as it is, since the same four
  // bytes may begin something else.
  if (length == bytes.size() - kPrefix) bytes.erase(0, kPrefix);
}

// Judged by the first bytes alone, whatever the field's type says. An empty blob or an unknown
// beginning gives "bin".
const char* Exporter::ExtensionOf(const std::string& bytes) {
  if (StartsWith(bytes, "BM")) return "bmp";
  if (StartsWith(bytes, "\xFF\xD8\xFF")) return "jpg";
  if (StartsWith(bytes, "GIF87a") || StartsWith(bytes, "GIF89a")) return "gif";
  if (StartsWith(bytes, "\x89PNG\r\n\x1A\n")) return "png";
  if (StartsWith(bytes, std::string_view("II*\0", 4)) ||
      StartsWith(bytes, std::string_view("MM\0*", 4)))
    return "tif";
  return "bin";
}

// A blob's bytes as the chosen mode writes them: in the cell, or in a file of its own named by
// record and field with the extension of what it holds (the cell then names the file).
std::string Exporter::BlobCell(const std::string& bytes, size_t record, size_t fi) {
  if (blobMode == BlobMode::kHex) return Hex(bytes);
  if (blobMode == BlobMode::kBase64) {
    // The base64 of a picture is soon more than a spreadsheet's cell holds: such a value is named
    // and left out, unless it was asked for.
    if (cellLimit && (bytes.size() + 2) / 3 * 4 > cellLimit) {
      ++leftOutOfCells;
      Problem(record, fieldNames_[fi],
              "a blob of " + std::to_string(bytes.size()) + " bytes, whose " +
                  std::to_string((bytes.size() + 2) / 3 * 4) +
                  " characters of base64 are more than a spreadsheet's cell holds; left out");
      return {};
    }
    return Base64(bytes);
  }
  // Record and field count from 1 in the name: the first record's third field holding a PNG is
  // record1-field3.png. This mode needs blobFolder to be set.
  const std::string name = "record" + std::to_string(record + 1) + "-field" +
                           std::to_string(fi + 1) + "." + ExtensionOf(bytes);
  // The folder may settle on another name when this one is taken, so the cell must get `written`
  // and not `name`.
  std::string written = name;
  const engine::Status s = blobFolder->Write(
      name, engine::ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
      replaceBlobs, written);
  if (!s.ok()) {
    ++failedBlobFiles;
    std::fprintf(stderr, "pxrepair export: %s\n", Printable(s.message()).c_str());
  } else if (written != name) {
    std::fprintf(stderr,
                 "pxrepair export: %s: %s is taken (--force replaces such a file); record %zu, "
                 "field %zu went to %s\n",
                 Printable(blobFolder->path()).c_str(), Printable(name).c_str(), record + 1, fi + 1,
                 Printable(written).c_str());
  }
  return written;
}

std::string Exporter::BlobBytes(const engine::Value& v, size_t record, size_t fi) {
  engine::Bytes data;
  const engine::Status s = t_.ReadBlob(t_.fields()[fi], v, data);
  if (s.ok()) {
    std::string bytes(data.begin(), data.end());
    // Done for Graphic fields only; in another kind of blob the same bytes may be part of the
    // content.
    if (t_.fields()[fi].type == engine::FieldType::Graphic) TakePictureOutOfItsPrefix(bytes);
    return bytes;
  }
  Problem(record, fieldNames_[fi],
          "blob cannot be read (" + s.message() + "); written from its leader");
  // The start of the blob that the record itself holds is still worth writing. It is cut to the
  // blob's own length, so that a blob of 5 bytes in a leader of 10 does not bring 5 bytes that are
  // not its own.
  return v.s.substr(0, std::min<size_t>(v.s.size(), v.blob.length));
}

namespace {
bool IsMemo(engine::FieldType t) {
  return t == engine::FieldType::Memo || t == engine::FieldType::FmtMemo;
}
}  // namespace

// The value is taken by copy so that its text can be moved on. A blank is told by out.blank and
// not by empty text, which lets the caller write the two differently.
Rendered Exporter::RenderValue(engine::Value v, size_t record, size_t fi) {
  const std::string& fname = fieldNames_[fi];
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
      // Numbers and logicals are marked as unquoted; the other kinds leave the mark as it was, so
      // dates and BCD digits are treated as text.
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
    case K::Date: out.text = engine::DateText(v.i); break;
    case K::Time: out.text = engine::TimeText(v.i); break;
    case K::Timestamp:
      // The limit keeps the milliseconds within what a 64-bit integer holds; beyond it no date can
      // be worked out.
      if (!std::isfinite(v.d) || std::fabs(v.d) > 9.2e18) {
        Problem(record, fname, "not a point in time; written as no value");
        out.blank = true;
        break;
      }
      out.text = engine::TimestampText(v.d);
      break;
    // Only real blobs become files: in the folder mode these bytes are written as base64 in the
    // cell.
    case K::RawBytes: out.text = blobMode == BlobMode::kHex ? Hex(v.s) : Base64(v.s); break;
    case K::Bcd: out.text = v.s; break;
    case K::Opaque:
      Problem(record, fname, "BCD bytes in a foreign layout; written as hexadecimal");
      out.text = "0x" + Hex(v.s);
      break;
    case K::Blob: {
      std::string bytes = BlobBytes(v, record, fi);
      // A memo is text in the table's code page and is decoded, so the blob mode and the cell
      // limit do not touch it.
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

// Follows RenderValue case by case, but blobs stay bytes whatever the blob mode, and no blob files
// are made. A case that leaves by an early break returns the cell as it began, which stands for no
// value.
Cell Exporter::TypedValue(engine::Value v, size_t record, size_t fi) {
  const std::string& fname = fieldNames_[fi];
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
    // A logical becomes the integer the table's value holds, not the words RenderValue writes.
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
      c.s = engine::DateText(v.i);
      break;
    case K::Time:
      c.kind = C::kText;
      c.s = engine::TimeText(v.i);
      break;
    case K::Timestamp:
      if (!std::isfinite(v.d) || std::fabs(v.d) > 9.2e18) {
        Problem(record, fname, "not a point in time; written as no value");
        break;
      }
      c.kind = C::kText;
      c.s = engine::TimestampText(v.d);
      break;
    case K::RawBytes:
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

// An empty answer means there is nothing to say, and callers test for that. The check for a
// missing reconstruction has to come first, as most of the note is read from it.
std::string GuessedStructureNote(const engine::Table& t) {
  const auto& how = t.reconstruction();
  if (!how || !how->guessed()) return "";
  return how->damage + " (" +
         engine::Count(how->uncertainFields.size(), "field's type is", "fields' types are") +
         " a reading of the data): values may not be what the table held; settle it with pxrepair "
         "repair --structure-from a sound copy, or pxrepair accept-structure";
}

std::vector<bool> FirstOfEachKey(const engine::Table& t, const std::string& tableName) {
  // The engine finds the repeats and this adds the message for each. A repeat does not count among
  // an Exporter's problems, so a caller has to take it from the answer.
  return engine::FirstOfEachKey(
      t, [&](uint64_t record, uint64_t earlier) { SayRepeated(tableName, record, earlier); });
}

}  // namespace cli

/*
 * Turns a list of tables into one workbook. ExportWorkbook checks and opens the outputs, sets up
 * the library's workbook and its cell formats, and gives every table a SheetWriter of its own. The
 * writer opens the table, streams its records cell by cell and gathers what did not come out whole
 * into the table's part of the report. Rows go down a sheet in order and are not revisited, as the
 * library's constant-memory mode needs. The sheet names in use and the formats are shared by all
 * writers. The workbook must be closed before its file is committed to the target.
 */
#include "cli/export_xlsx.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "cli/args.h"
#include "cli/commands.h"
#include "cli/export_report.h"
#include "cli/exporter.h"
#include "engine/base/ascii.h"
#include "engine/check/verify.h"
#include "engine/format/field.h"
#include "engine/runtime/engine.h"
#include "engine/storage/lock.h"
#include "engine/storage/output.h"
#include "engine/storage/replace.h"
#include "engine/table.h"
#include "rtl/path.h"
#include "rtl/wide.h"

#ifdef PX_HAVE_XLSX
#include <xlsxwriter.h>
#endif

namespace cli {

#ifndef PX_HAVE_XLSX
int ExportWorkbook(const WorkbookExport&) {
  std::fprintf(stderr,
               "pxrepair export: --format xlsx is not available in this build (it was built "
               "without libxlsxwriter); --format csv writes a table for a spreadsheet program.\n");
  return kExitUnreadable;
}
#else
namespace {

// A cell holds at most this many bytes of text (the format allows 32,767 characters; bytes are
// the count that never goes past it).
constexpr size_t kCellText = 32767;
// A sheet's rows, the header's among them; a table with more goes on in a sheet of its own.
constexpr uint32_t kSheetRows = LXW_ROW_MAX;
constexpr size_t kNamed = 5;  // records named in the report, of each thing that befell some

// kPartial covers both a sheet broken off by an error of the library and one that ran to its end
// with something cut, left out or missing. ExportWorkbook counts the outcomes and takes its exit
// code from them.
enum class Outcome { kWhole, kPartial, kSkipped };

// Text cut to at most `n` bytes, not inside a character of UTF-8.
std::string CutUtf8(const std::string& s, size_t n) {
  // This return also keeps s[n] below inside the string. The loop looks at the first byte that
  // would be cut off and steps back while it continues a character: for the bytes 61 C3 A9 and n =
  // 2, s[2] is A9, so n falls to 1 and only 61 is kept.
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// A sheet's name from the table's: at most 31 characters, none of []:*?/\, no apostrophe at
// either end, and unique without regard to case.
std::string SheetName(const std::string& stem, std::set<std::string>& used) {
  std::string base;
  // strchr also finds the terminating zero of its list, so a zero byte in the stem becomes an
  // underscore too.
  for (char c : stem) base += std::strchr("[]:*?/\\", c) ? '_' : c;
  while (!base.empty() && base.front() == '\'') base.erase(0, 1);
  while (!base.empty() && base.back() == '\'') base.pop_back();
  if (base.empty()) base = "Table";
  // The limit is in characters and the cut in bytes, so a name with characters beyond ASCII may
  // come out shorter than allowed but not longer.
  std::string name = CutUtf8(base, LXW_SHEETNAME_MAX);
  // Each try cuts `base` afresh, so suffixes do not pile up and the result stays within the limit.
  // A base of 40 bytes with the suffix " (2)" is cut to 27 bytes, and 27 + 4 is 31.
  for (int n = 2; used.count(engine::AsciiLower(name)); ++n) {
    const std::string suffix = " (" + std::to_string(n) + ")";
    name = CutUtf8(base, LXW_SHEETNAME_MAX - suffix.size()) + suffix;
  }
  // Names are kept in lower case for the comparison; the sheet itself gets the name as it was
  // spelled.
  used.insert(engine::AsciiLower(name));
  return name;
}

// A column's width in characters: its name's, or what its values take.
double ColumnWidth(const engine::FieldDesc& f, const std::string& name) {
  using F = engine::FieldType;
  double w = 12;
  switch (f.type) {
    case F::Alpha: w = std::min<double>(f.sizeByte + 1, 50); break;
    case F::Date: w = 11; break;
    case F::Time: w = 10; break;
    case F::Timestamp: w = 20; break;
    case F::Logical: w = 7; break;
    case F::Memo:
    case F::FmtMemo: w = 50; break;
    case F::Short: w = 7; break;
    default: break;
  }
  // The header has the last word over the type's width: a Short column is 7 wide, but under a name
  // of 14 bytes it becomes 16. The bounds keep a very short or very long name from making a column
  // unusable.
  return std::clamp<double>(std::max<double>(w, name.size() + 2), 6, 60);
}

// The workbook owns these formats and frees them when it is closed, so the pointers must not be
// used after workbook_close.
struct Formats {
  lxw_format *header, *integer, *money, *date, *time, *stamp;
  std::map<int, lxw_format*> decimals;  // BCD, by its number of decimals
  lxw_format* Decimals(lxw_workbook* wb, int d) {
    // A reference into the map: a number of decimals met for the first time gives a null entry,
    // filled here once, so that a format is made per number of decimals and not per cell.
    lxw_format*& f = decimals[d];
    if (!f) {
      f = workbook_add_format(wb);
      // 2 decimals give "0.00" and none give "0". The temporary string lives until the call
      // returns, and the library keeps a copy of its own.
      format_set_num_format(f, d ? ("0." + std::string(static_cast<size_t>(d), '0')).c_str() : "0");
    }
    return f;
  }
};

// What befell some values of one field, for the report: how many, and the first records.
struct Befell {
  uint64_t count = 0;
  std::vector<std::string> records;
  void Add(const std::string& record) {
    // The count goes on past the limit while the list stops growing, so a table with millions of
    // such values costs no more memory than one with a few.
    if (++count <= kNamed) records.push_back(record);
  }
  std::string Named() const {
    std::string out;
    for (const auto& r : records) out += (out.empty() ? "" : "; ") + r;
    // With 12 counted and 5 named, the text ends in "; and 7 more".
    if (count > records.size()) out += "; and " + std::to_string(count - records.size()) + " more";
    return out;
  }
};

// One table into its sheet (or sheets, past a sheet's rows).
class SheetWriter {
 public:
  // A writer is good for one Write: the headers, the number of sheets and the error are not reset
  // between tables. The workbook, formats and names are borrowed and must outlive it.
  SheetWriter(lxw_workbook* wb, Formats& formats, std::set<std::string>& names)
      : wb_(wb), formats_(formats), names_(names) {}

  // `blobs`: the folder each blob becomes a file in (`blobDir` names it), or none.
  Outcome Write(const std::string& path, int codePage, const std::string& blobDir,
                engine::OutputFolder* blobs, bool replaceBlobs, ReportedTable& report) {
    // Set before anything can fail, so that a table left out is still named in the report.
    report.path = path;
    engine::LockedTable locked;
    engine::Status s = engine::OpenLocked(path, engine::FamilyLock::Mode::kShared,
                                          ExportOpenOptions(path, codePage), locked);
    // A reference into `locked`, which has to stay in scope for as long as the table is read.
    const std::unique_ptr<engine::Table>& t = locked.table;
    if (s.ok() && t->header().isEncrypted())
      s = engine::Status::Encrypted("the table is encrypted");
    // The name is claimed even when the table is then left out, as the report wants one for it; a
    // later table of the same stem gets the next free number.
    report.name = SheetName(Stem(rtl::ExtractFileName(path)), names_);
    if (!s.ok()) {
      std::fprintf(stderr, "pxrepair export: %s: %s; left out.\n", Printable(path).c_str(),
                   WithoutPath(s.message(), path).c_str());
      report.outcome = "left out (" + WithoutPath(s.message(), path) + ")";
      return Outcome::kSkipped;
    }
    t_ = t.get();
    Exporter ex(*t, path);
    if (blobs) {
      // Without a folder the mode stays as it was, and Cell then writes a placeholder for blobs
      // other than memos before the exporter sees them.
      ex.blobMode = Exporter::BlobMode::kDir;
      ex.blobFolder = blobs;
      ex.replaceBlobs = replaceBlobs;
    }
    const size_t n = t->fields().size();
    cut_.assign(n, {});
    leftOut_.assign(n, {});
    asText_.assign(n, {});
    files_.assign(n, 0);
    // A field name that does not decode counts among the exporter's problems, so it makes the
    // table partial just as a bad value does. The headers must be complete before NewSheet, which
    // writes them on every sheet of the table.
    for (size_t i = 0; i < n; ++i) headers_.push_back(ex.Text(t->fields()[i].name, 0, "name"));
    NewSheet(report.name);
    uint64_t written = 0;
    t->EachRecord([&](const engine::RecordPos& rec, uint64_t r) {
      // row_ is the next row to write, counted from 0, so being equal to the limit means the sheet
      // is full. The test comes before the record is written: a table that fills a sheet exactly
      // does not get an empty one after it.
      if (row_ == kSheetRows) NewSheet(SheetName(report.name, names_));
      for (size_t i = 0; i < n; ++i) Cell(ex, rec, r, i, blobDir);
      // The row moves on even when all fields of the record are blank, so such a record still has
      // its row.
      ++row_;
      ++written;
      // The library's first error ends the walk, since nothing written after it would be of use.
      return failed_ == LXW_NO_ERROR;
    });
    // The sheet is already part of the workbook and cannot be taken back, so the table counts as
    // partial and not as skipped.
    if (failed_ != LXW_NO_ERROR) {
      std::fprintf(stderr, "pxrepair export: %s: the sheet could not be written (%s).\n",
                   Printable(path).c_str(), lxw_strerror(failed_));
      report.outcome = "not written whole (" + std::string(lxw_strerror(failed_)) + ")";
      return Outcome::kPartial;
    }
    // From here on `whole` is only ever cleared; each finding adds its line to the report without
    // hiding the others.
    bool whole = true;
    report.outcome = Count(written, "row", "rows");
    // A structure a repair guessed: the values may be read in other types than the table's.
    if (const std::string guess = GuessedStructureNote(*t); !guess.empty()) {
      whole = false;
      std::fprintf(stderr, "pxrepair export: %s: %s.\n", Printable(path).c_str(),
                   Printable(guess).c_str());
      report.lines.push_back(guess);
    }
    if (sheets_ > 1)
      report.outcome += ", on " + std::to_string(sheets_) + " sheets (a sheet holds " +
                        std::to_string(kSheetRows - 1) + ")";
    for (size_t i = 0; i < n; ++i) {
      const std::string& f = headers_[i];
      if (cut_[i].count) {
        whole = false;
        report.lines.push_back(Count(cut_[i].count, "memo", "memos") + " of " + f +
                               " longer than a cell holds (" + std::to_string(kCellText) +
                               " bytes of text), cut there: " + cut_[i].Named());
      }
      if (leftOut_[i].count) {
        whole = false;
        report.lines.push_back(
            Count(leftOut_[i].count, "blob", "blobs") + " of " + f +
            " left out (--blobs dir:DIR writes them as files): " + leftOut_[i].Named());
      }
      // Blobs kept as files and dates kept as text have lost nothing, so these two lines do not
      // make the table partial.
      if (files_[i])
        report.lines.push_back(Count(files_[i], "blob", "blobs") + " of " + f + " as files in " +
                               blobDir + ", the cells naming them");
      if (asText_[i].count)
        report.lines.push_back(Count(asText_[i].count, "value", "values") + " of " + f +
                               " as text, being no date a spreadsheet holds (from 1900 to 9999): " +
                               asText_[i].Named());
    }
    if (ex.problems) {
      whole = false;
      report.lines.push_back(Count(ex.problems, "value", "values") +
                             " did not come out whole (said on standard error)");
    }
    // A blob file that could not be written is not among ex.problems, so it has to be asked for
    // separately.
    if (ex.failedBlobFiles) whole = false;
    const uint64_t counted = t->header().numRecords;
    // Both are needed: a broken chain makes the table partial even when the number of records
    // happens to agree with the header.
    if (written < counted || !t->chain().complete) {
      whole = false;
      report.lines.push_back("exported " + std::to_string(written) + " of the " +
                             Count(counted, "record", "records") + " the header counts" +
                             (t->chain().complete ? "" : "; the block chain is broken") +
                             " (pxrepair repair may bring back more)");
    }
    return whole ? Outcome::kWhole : Outcome::kPartial;
  }

 private:
  // Only the last extension goes: "a.b.db" gives "a.b". A name that is nothing but an extension
  // gives an empty stem, for which SheetName has a name of its own.
  static std::string Stem(const std::string& file) {
    const size_t dot = file.rfind('.');
    return dot == std::string::npos ? file : file.substr(0, dot);
  }

  void NewSheet(const std::string& name) {
    ws_ = workbook_add_worksheet(wb_, name.c_str());
    ++sheets_;
    row_ = 0;
    // The library answers a name it refuses with null and no error code, so a code is set here for
    // the message and the report.
    if (!ws_) {
      failed_ = LXW_ERROR_SHEETNAME_ALREADY_USED;
      return;
    }
    for (size_t i = 0; i < headers_.size(); ++i) {
      const auto c = static_cast<lxw_col_t>(i);
      worksheet_set_column(ws_, c, c, ColumnWidth(t_->fields()[i], headers_[i]), nullptr);
      Note(worksheet_write_string(ws_, 0, c, CutUtf8(headers_[i], kCellText).c_str(),
                                  formats_.header));
    }
    worksheet_freeze_panes(ws_, 1, 0);
    // Row 0 holds the header, so the records start at row 1 on every sheet.
    row_ = 1;
  }

  // Keeps the first error, which is the cause; what fails after it mostly follows from it.
  void Note(lxw_error e) {
    if (e != LXW_NO_ERROR && failed_ == LXW_NO_ERROR) failed_ = e;
  }

  std::string Record(const engine::RecordPos& rec, uint64_t r) const {
    // Records are counted from 0 in the code and from 1 for people: r = 41 is "record 42", with
    // its key after it when the table has one.
    std::string name = "record " + std::to_string(r + 1);
    if (t_->keyed()) name += " (" + engine::KeyText(*t_, rec.bytes) + ")";
    return name;
  }

  // A date as the spreadsheet's date: nothing before 1900 or after 9999.
  static bool Civil(int64_t days, lxw_datetime& dt) {
    int64_t y = 0;
    unsigned m = 0, d = 0;
    engine::CivilFromDays(days, y, m, d);
    // Tested before `dt` is filled, so a refused date leaves it untouched. The caller then writes
    // the date as text: 1899-12-31 goes that way, 1900-01-01 is a date cell.
    if (y < 1900 || y > 9999) return false;
    dt.year = static_cast<int>(y);
    dt.month = static_cast<int>(m);
    dt.day = static_cast<int>(d);
    return true;
  }

  void Cell(Exporter& ex, const engine::RecordPos& rec, uint64_t r, size_t fi,
            const std::string& blobDir) {
    using F = engine::FieldType;
    using K = engine::Value::Kind;
    const engine::FieldDesc& f = t_->fields()[fi];
    const engine::Value v = t_->value(rec, fi);
    // Nothing is written for a blank, so the cell stays empty and cannot be taken for a zero or a
    // false.
    if (v.blank()) return;
    const lxw_row_t row = row_;
    const auto col = static_cast<lxw_col_t>(fi);
    auto text = [&](const std::string& s) {
      Note(worksheet_write_string(ws_, row, col, s.c_str(), nullptr));
    };
    switch (v.kind) {
      case K::Int:
        Note(worksheet_write_number(ws_, row, col, static_cast<double>(v.i), formats_.integer));
        return;
      case K::Logical: Note(worksheet_write_boolean(ws_, row, col, v.i != 0, nullptr)); return;
      case K::Double:
        // A number cell has no form for NaN or infinity, so the cell is left empty and the value
        // counts as a problem.
        if (!std::isfinite(v.d)) {
          ex.Problem(r, headers_[fi], "not a finite number; written as no value");
          return;
        }
        Note(worksheet_write_number(ws_, row, col, v.d,
                                    f.type == F::Money ? formats_.money : nullptr));
        return;
      case K::Bcd:
        // For a BCD field sizeByte is the number of decimals: with 2, the digits 12.5 become a
        // number shown as 12.50.
        Note(worksheet_write_number(ws_, row, col, std::strtod(v.s.c_str(), nullptr),
                                    formats_.Decimals(wb_, f.sizeByte)));
        return;
      case K::Date: {
        lxw_datetime dt{};
        if (!Civil(v.i, dt)) {
          asText_[fi].Add(Record(rec, r));
          return text(engine::DateText(v.i));
        }
        Note(worksheet_write_datetime(ws_, row, col, &dt, formats_.date));
        return;
      }
      case K::Time:
        // A spreadsheet holds a time as a fraction of a day: noon is 43,200,000 ms of 86,400,000,
        // which is 0.5.
        Note(worksheet_write_number(ws_, row, col, static_cast<double>(v.i) / engine::kMsPerDay,
                                    formats_.time));
        return;
      case K::Timestamp: {
        lxw_datetime dt{};
        const double ms = v.d;
        // The order matters: turning a double into int64_t is undefined when it is not finite or
        // does not fit, so both are ruled out before the cast. 9.2e18 lies just under the type's
        // largest value.
        if (!std::isfinite(ms) || std::fabs(ms) > 9.2e18 ||
            !Civil(static_cast<int64_t>(std::floor(ms / engine::kMsPerDay)), dt)) {
          asText_[fi].Add(Record(rec, r));
          if (std::isfinite(ms) && std::fabs(ms) <= 9.2e18) return text(engine::TimestampText(ms));
          ex.Problem(r, headers_[fi], "not a point in time; written as no value");
          return;
        }
        // What is left of the day after whole days are taken off. 45,296,789 ms gives hour 12,
        // minute 34 and 56.789 seconds; the seconds are a double, so the milliseconds are kept.
        const double inDay = ms - std::floor(ms / engine::kMsPerDay) * engine::kMsPerDay;
        dt.hour = static_cast<int>(inDay / 3600000);
        dt.min = static_cast<int>(std::fmod(inDay, 3600000) / 60000);
        dt.sec = std::fmod(inDay, 60000) / 1000;
        Note(worksheet_write_datetime(ws_, row, col, &dt, formats_.stamp));
        return;
      }
      case K::Blob:
        // Memos are text and go into the cell with or without a folder; other blobs need one. The
        // placeholder keeps such a cell apart from one whose field was blank.
        if (f.type != F::Memo && f.type != F::FmtMemo && blobDir.empty()) {
          leftOut_[fi].Add(Record(rec, r));
          return text("(left out)");
        }
        break;
      default: break;
    }
    // Text, memos and what the exporter renders (blob files' names, bytes, foreign BCD).
    std::string s = ex.RenderValue(v, r, fi).text;
    if (v.kind == K::Blob && f.type != F::Memo && f.type != F::FmtMemo) ++files_[fi];
    // Measured after the text became UTF-8, since one byte of the table's code page can take two
    // or more there.
    if (s.size() > kCellText) {
      cut_[fi].Add(Record(rec, r));
      s = CutUtf8(s, kCellText);
    }
    text(s);
  }

  lxw_workbook* wb_;
  Formats& formats_;
  std::set<std::string>& names_;
  const engine::Table* t_ = nullptr;
  lxw_worksheet* ws_ = nullptr;
  // The next free row of the current sheet, from 0; NewSheet puts it back below the header.
  lxw_row_t row_ = 0;
  int sheets_ = 0;
  lxw_error failed_ = LXW_NO_ERROR;
  std::vector<std::string> headers_;
  // These lists and files_ run beside the table's fields, one entry for each, and become the
  // report's lines at the end of Write.
  std::vector<Befell> cut_, leftOut_, asText_;
  std::vector<uint64_t> files_;
};

}  // namespace

int ExportWorkbook(const WorkbookExport& e) {
  const std::vector<std::string> tables = TablesToExport(e.operands);
  if (tables.empty()) return kExitUnreadable;
  if (e.output.empty() || e.output == "-") {
    std::fprintf(stderr,
                 "pxrepair export: --format xlsx writes a workbook file: name it with --output "
                 "FILE.\n");
    return kExitUsage;
  }
  // Every table is checked against the output before that is opened, so a refusal leaves nothing
  // begun.
  for (const auto& t : tables)
    if (const std::string why = RefusedOutput(e.output, t); !why.empty()) {
      std::fprintf(stderr, "pxrepair export: %s: not written there: %s.\n",
                   Printable(e.output).c_str(), why.c_str());
      return kExitUnreadable;
    }
  // The workbook is made beside its target (the library writes the file held for it, by the name
  // of the open file itself) and put in its place when it is whole.
  engine::OutputFile file;
  if (const std::string why = OpenOutput(file, e.output, e.force); !why.empty()) {
    std::fprintf(stderr, "pxrepair export: %s: not written there: %s.\n",
                 Printable(e.output).c_str(), Printable(why).c_str());
    return kExitUnreadable;
  }
  // Declared out here because the exporters keep a pointer to it; it is opened before the workbook
  // is made, so a bad folder ends the export early.
  engine::OutputFolder blobs;
  if (!e.blobDir.empty())
    if (engine::Status b = blobs.Open(e.blobDir); !b.ok()) {
      std::fprintf(stderr, "pxrepair export: %s: %s.\n", Printable(e.blobDir).c_str(),
                   Printable(WithoutPath(b.message(), e.blobDir)).c_str());
      return kExitUnreadable;
    }
  auto fail = [&](const std::string& why) {
    std::fprintf(stderr, "pxrepair export: %s: %s; nothing was written there.\n",
                 Printable(e.output).c_str(), Printable(why).c_str());
    return kExitUnreadable;  // the temporary file goes with `file`
  };
  // Each sheet's rows go to a file of the library's as they are written (constant memory), in the
  // system's temporary folder (on Windows the library finds it itself, and names it in the
  // system's code page as it opens it).
#ifdef _WIN32
  std::string tmpdir;
#else
  std::string tmpdir = engine::PrivateFolderBase();
#endif
  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  // An empty name becomes null, which lets the library choose its own folder for temporary files.
  options.tmpdir = tmpdir.empty() ? nullptr : tmpdir.data();
  options.use_zip64 = LXW_TRUE;  // a table of gigabytes makes a workbook past 4 GiB
  const std::string into = file.ioPath();
  lxw_workbook* wb = workbook_new_opt(into.c_str(), &options);
  if (!wb) return fail("the workbook cannot be made");
  Formats formats{};
  formats.header = workbook_add_format(wb);
  format_set_bold(formats.header);
  formats.integer = workbook_add_format(wb);
  format_set_num_format(formats.integer, "0");
  formats.money = workbook_add_format(wb);
  format_set_num_format(formats.money, "#,##0.00");
  formats.date = workbook_add_format(wb);
  format_set_num_format(formats.date, "yyyy-mm-dd");
  formats.time = workbook_add_format(wb);
  format_set_num_format(formats.time, "hh:mm:ss");
  formats.stamp = workbook_add_format(wb);
  format_set_num_format(formats.stamp, "yyyy-mm-dd hh:mm:ss");
  ExportReport report("xlsx", e.output, e.report);
  std::set<std::string> names;
  size_t whole = 0, partial = 0, skipped = 0;
  // A table that cannot be opened does not stop the rest; it is counted and told in the report.
  for (const auto& table : tables) {
    ReportedTable r;
    SheetWriter sheet(wb, formats, names);
    const Outcome o =
        sheet.Write(table, e.codePage, e.blobDir, e.blobDir.empty() ? nullptr : &blobs, e.force, r);
    (o == Outcome::kWhole ? whole : o == Outcome::kPartial ? partial : skipped)++;
    report.tables.push_back(std::move(r));
  }
  // A partial table is enough to keep the workbook. With none at all it is closed only to free
  // what the library holds, and the result of that does not matter.
  if (whole + partial == 0) {
    workbook_close(wb);
    return fail("no table could be exported");
  }
  // Closing is what puts the workbook's file together and writes it, and it frees `wb` and its
  // formats. Committing earlier would put an unfinished file in the target's place.
  if (const lxw_error closed = workbook_close(wb); closed != LXW_NO_ERROR)
    return fail(lxw_strerror(closed));
  if (engine::Status s = file.Commit(); !s.ok()) return fail(WithoutPath(s.message(), e.output));
  std::fprintf(stderr, "pxrepair export: %s into %s: %zu whole, %zu partial, %zu left out%s.\n",
               Count(tables.size(), "table", "tables").c_str(), Printable(e.output).c_str(), whole,
               partial, skipped, partial || skipped ? " (the report says what)" : "");
  // The report comes after the commit: if it cannot be written, the workbook stays and only the
  // exit code changes.
  const bool reported = report.Write(tables.front());
  return partial || skipped || !reported ? kExitDamage : kExitOk;
}
#endif

}  // namespace cli

// pxrepair export: every record of a table in default order, as CSV, JSON or JSON lines.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "cli/args.h"
#include "cli/commands.h"
#include "cli/export_db.h"
#include "cli/export_xlsx.h"
#include "cli/exporter.h"
#include "cli/json.h"
#include "engine/base/ascii.h"
#include "engine/format/codepage.h"
#include "engine/format/field.h"
#include "engine/repair/repair.h"
#include "engine/storage/lock.h"
#include "engine/storage/native.h"
#include "engine/storage/output.h"
#include "engine/table.h"
#include "rtl/path.h"
#include "rtl/wide.h"

namespace cli {

std::string Base64(const std::string& bytes) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Written in place into a text of its final size: a blob of megabytes costs one allocation.
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  const auto* in = reinterpret_cast<const uint8_t*>(bytes.data());
  char* o = out.data();
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3, o += 4) {
    const uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    o[0] = k[v >> 18];
    o[1] = k[(v >> 12) & 63];
    o[2] = k[(v >> 6) & 63];
    o[3] = k[v & 63];
  }
  if (i < bytes.size()) {  // one or two bytes left: two or three characters, then '='
    uint32_t v = uint32_t{in[i]} << 16;
    if (i + 1 < bytes.size()) v |= uint32_t{in[i + 1]} << 8;
    o[0] = k[v >> 18];
    o[1] = k[(v >> 12) & 63];
    if (i + 1 < bytes.size()) o[2] = k[(v >> 6) & 63];
  }
  return out;
}

namespace {

enum class Format { Csv, Json, Jsonl };

#ifdef _WIN32
constexpr bool kBomByDefault = true;
#else
constexpr bool kBomByDefault = false;
#endif

// Appends a cell: quoted, with its quotes doubled, when it holds the delimiter, a quote or a
// line break.
void AppendCsvCell(std::string& line, const std::string& s, char delimiter) {
  // Four scans of the system's fast search, not one a character at a time: a cell may be a blob
  // of megabytes in base64.
  const bool plain =
      !std::memchr(s.data(), delimiter, s.size()) && !std::memchr(s.data(), '"', s.size()) &&
      !std::memchr(s.data(), '\r', s.size()) && !std::memchr(s.data(), '\n', s.size());
  if (plain) {
    line += s;
    return;
  }
  line += '"';
  for (char c : s) {
    if (c == '"') line += '"';
    line += c;
  }
  line += '"';
}

}  // namespace

namespace {
constexpr char kExportSynopsis[] =
    "usage: pxrepair export [--format csv|json|jsonl] [--encoding CP] [--output FILE|-] "
    "[--force]\n"
    "                       [--salvage] [--delimiter C] [--no-header] [--bom|--no-bom] [--null "
    "TEXT]\n"
    "                       [--blobs base64|hex|dir:DIR] [--] TABLE\n"
    "       pxrepair export --format sqlite --output FILE [--force] [--encoding CP] [--] "
    "TABLE|FOLDER...\n"
    "       pxrepair export --format sql [--output FILE|-] [--force] [--encoding CP] [--] "
    "TABLE|FOLDER...\n"
    "       pxrepair export --format xlsx --output FILE [--force] [--blobs dir:DIR] [--encoding "
    "CP]\n"
    "                       [--] TABLE|FOLDER...\n";
constexpr char kExportHelp[] =
    "Writes every record of the table in default order (key order for keyed tables). The output "
    "is\n"
    "always UTF-8; text is decoded from the table's code page.\n"
    "  --format F      jsonl (one object per line, the default), json (one array), csv, sqlite "
    "(every\n"
    "                  table named, or of each folder, into one SQLite database) or sql (the same "
    "as a\n"
    "                  script in PostgreSQL's dialect); both with each primary key and secondary "
    "index\n"
    "                  and the tables' rules (their .VAL) as constraints; or xlsx (one workbook, a "
    "sheet\n"
    "                  for each table)\n"
    "  --encoding CP   the code page the table's text is in, when its header says another: a "
    "number\n"
    "                  or a name (1251, cp1251, windows-1251, ibm850)\n"
    "  -o, --output F  the file to write; - or nothing for standard output (not for sqlite)\n"
    "  --force         replace an output file that exists (otherwise it is refused), and blob "
    "files\n"
    "                  of dir:DIR that exist (otherwise a blob takes the next free name)\n"
    "  --report FILE   sqlite, sql, xlsx: where the report goes (what was carried, what not, "
    "and why);\n"
    "                  by default beside the output as FILE.report.txt (standard error for "
    "standard\n"
    "                  output); - for standard error\n"
    "  --salvage       also the records of blocks that are off the chain (never deleted remnants)\n"
    "  --blobs MODE    graphic and binary blobs as base64 (default) or hex in the cell, or "
    "dir:DIR, one\n"
    "                  file per blob in DIR named record<N>-field<M>.<type> (bmp, jpg, gif, png, "
    "tif,\n"
    "                  else bin), the cell naming the file. A picture is written as the picture "
    "file\n"
    "  CSV only: --delimiter C (default ,), --no-header, --bom or --no-bom (a byte-order mark for\n"
    "            spreadsheet programs; by default on Windows in a file), --null TEXT (what a "
    "field\n"
    "            with no value is written as; default nothing). Without --blobs, a blob whose\n"
    "            base64 is more than a spreadsheet's cell holds (32767 characters) is left out "
    "and\n"
    "            named. xlsx takes dir:DIR only, and leaves blobs out without it\n"
    "Exit: 0 every record written whole, 1 fewer records than the header counts, blocks passed "
    "over\n"
    "or values that did not come out whole (each said on standard error; with sqlite, sql and "
    "xlsx also\n"
    "a table left out, or a record whose key repeats; with xlsx a memo cut or blobs left out), 2\n"
    "nothing or not all written, 64 usage. NaN and\n"
    "infinities are null in JSON and empty in CSV (and count as not whole).\n";

// A code page named as people name it: 1251, cp1251, CP1251, windows-1251, ibm850, dos-866.
int ParseCodePage(std::string v) {
  v = engine::AsciiLower(std::move(v));
  for (const char* prefix :
       {"windows-", "windows", "cp-", "cp", "ibm-", "ibm", "dos-", "dos", "ms"})
    if (v.rfind(prefix, 0) == 0) {
      v = v.substr(std::strlen(prefix));
      break;
    }
  if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::atoi(v.c_str());
}
}  // namespace

int Export(const std::vector<std::string>& args) {
  Format format = Format::Jsonl;
  std::string formatText, encoding, output, delimiterText = ",", nullText, blobsText, report;
  bool salvage = false, noHeader = false, bom = false, noBom = false, force = false;
  ArgParser p("export", kExportSynopsis, kExportHelp);
  p.Value("format", 0, &formatText);
  p.Value("encoding", 0, &encoding);
  p.Value("output", 'o', &output);
  p.Flag("salvage", 0, &salvage);
  p.Value("delimiter", 0, &delimiterText);
  p.Flag("no-header", 0, &noHeader);
  p.Flag("bom", 0, &bom);
  p.Flag("no-bom", 0, &noBom);
  p.Value("null", 0, &nullText);
  p.Value("blobs", 0, &blobsText);
  p.Flag("force", 0, &force);
  p.Value("report", 0, &report);
  std::vector<std::string> operands;
  if (int rc = p.Parse(args, operands); rc >= 0) return rc;
  const bool workbook = formatText == "xlsx";
  const bool database = formatText == "sqlite" || formatText == "sql" || workbook;
  if (operands.empty()) return p.UsageError("no table named");
  if (operands.size() != 1 && !database)
    return p.UsageError("export takes one table (several go into --format sqlite or sql)");
  const std::string table = rtl::NativePath(operands.front());
  output = output == "-" ? output : rtl::NativePath(output);
  if (formatText == "csv")
    format = Format::Csv;
  else if (formatText == "json")
    format = Format::Json;
  else if (formatText == "jsonl" || formatText.empty())
    format = Format::Jsonl;
  else if (!database)
    return p.UsageError("'" + formatText +
                        "' is not a format (csv, json, jsonl, sqlite, sql or xlsx)");
  int codePage = 0;
  if (!encoding.empty() && (codePage = ParseCodePage(encoding)) == 0)
    return p.UsageError("'" + encoding +
                        "' is not a code page (a number or a name such as cp1251)");
  if (codePage && !engine::IsSupportedCodePage(codePage))
    return p.UsageError("code page " + std::to_string(codePage) +
                        " is not one this program decodes");
  if (workbook) {
    WorkbookExport e;
    e.operands = operands;
    e.output = output;
    e.codePage = codePage;
    e.report = report;
    e.force = force;
    if (blobsText.rfind("dir:", 0) == 0 && blobsText.size() > 4)
      e.blobDir = rtl::NativePath(blobsText.substr(4));
    else if (!blobsText.empty())
      return p.UsageError(
          "xlsx takes --blobs dir:DIR (the cells naming the files), or leaves "
          "blobs out");
    return ExportWorkbook(e);
  }
  if (database) {
    DatabaseExport e;
    e.operands = operands;
    e.output = output;
    e.sqlite = formatText == "sqlite";
    e.force = force;
    e.codePage = codePage;
    e.report = report;
    return ExportDatabase(e);
  }
  if (delimiterText.size() != 1 || delimiterText == "\"" || delimiterText == "\n" ||
      delimiterText == "\r")
    return p.UsageError("--delimiter takes one character other than a quote or a line break");
  if (bom && noBom) return p.UsageError("--bom and --no-bom say the opposite");
  Exporter::BlobMode blobMode = Exporter::BlobMode::kBase64;
  std::string blobDir;
  const bool blobsAsked = !blobsText.empty();
  if (!blobsAsked) blobsText = "base64";
  if (blobsText == "hex")
    blobMode = Exporter::BlobMode::kHex;
  else if (blobsText.rfind("dir:", 0) == 0 && blobsText.size() > 4) {
    blobMode = Exporter::BlobMode::kDir;
    blobDir = rtl::NativePath(blobsText.substr(4));
  } else if (blobsText != "base64") {
    return p.UsageError("'" + blobsText + "' is not a blob mode (base64, hex or dir:DIR)");
  }
  if (engine::native::Stat st; engine::native::StatOf(table, st).ok() && st.folder) {
    std::fprintf(stderr, "pxrepair export: %s: a folder; export takes one table (a .DB file).\n",
                 Printable(table).c_str());
    return kExitUnreadable;
  }
  FinishInterruptedWrite("export", table);
  engine::LockedTable
      locked;  // shared, for the whole export: blobs are read as records are written
  const engine::Status s = engine::OpenLocked(table, engine::FamilyLock::Mode::kShared,
                                              ExportOpenOptions(table, codePage), locked);
  const std::unique_ptr<engine::Table>& t = locked.table;
  if (!s.ok()) {
    std::fprintf(stderr, "pxrepair export: %s: %s.\n", Printable(table).c_str(),
                 Printable(WithoutPath(s.message(), table)).c_str());
    return kExitUnreadable;
  }
  // A password-protected table's blocks are encrypted: refused, as every command that reads
  // records refuses it.
  if (t->header().isEncrypted()) {
    std::fprintf(stderr, "pxrepair export: %s: %s.\n", Printable(table).c_str(),
                 engine::Status::PasswordProtected().message().c_str());
    return kExitUnreadable;
  }
  // Blob files go into a folder held from here on, each made new (a name taken is left alone).
  engine::OutputFolder blobFolder;
  if (blobMode == Exporter::BlobMode::kDir)
    if (engine::Status b = blobFolder.Open(blobDir); !b.ok()) {
      std::fprintf(stderr, "pxrepair export: %s: %s.\n", Printable(blobDir).c_str(),
                   Printable(WithoutPath(b.message(), blobDir)).c_str());
      return kExitUnreadable;
    }
  FILE* out = stdout;
  errno = 0;
  engine::OutputFile file;
  if (!output.empty() && output != "-") {
    // Never over a table or a file of its family, never into a link, a pipe or a device; written
    // beside and put in place when whole.
    std::string why = RefusedOutput(output, table);
    if (why.empty()) why = OpenOutput(file, output, force);
    if (!why.empty()) {
      std::fprintf(stderr, "pxrepair export: %s: not written there: %s.\n",
                   Printable(output).c_str(), Printable(why).c_str());
      return kExitUnreadable;
    }
    out = file.Stream();
    if (!out) {
      std::fprintf(stderr, "pxrepair export: %s: %s.\n", Printable(output).c_str(),
                   engine::SystemErrorText(errno ? errno : EIO).c_str());
      return kExitUnreadable;
    }
  }
  const char delimiter = delimiterText[0];
  Exporter ex{*t, table};
  ex.blobMode = blobMode;
  ex.blobFolder = blobMode == Exporter::BlobMode::kDir ? &blobFolder : nullptr;
  ex.replaceBlobs = force;
  if (format == Format::Csv && !blobsAsked) ex.cellLimit = Exporter::kSpreadsheetCell;
  // A CSV file is opened by a spreadsheet program, which on Windows reads text without a
  // byte-order mark in the system's code page: there the file has one unless --no-bom.
  const bool toFile = out != stdout;
  if (kBomByDefault && toFile && !noBom) bom = true;
  std::vector<std::string> names;
  for (size_t i = 0; i < t->fields().size(); ++i)
    names.push_back(ex.Text(t->fields()[i].name, 0, "name"));
  if (format == Format::Csv) {
    if (bom) std::fputs("\xEF\xBB\xBF", out);
    std::string line;
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) line += delimiter;
      AppendCsvCell(line, names[i], delimiter);
    }
    if (!noHeader) std::fprintf(out, "%s\r\n", line.c_str());
  } else if (format == Format::Json) {
    std::fputs("[", out);
  }
  int err = 0;
  uint64_t written = 0;
  // The records' text goes out 2 MiB at a time rather than a page at a time (the system takes
  // writes of that size best: engine/storage/fsys.cpp).
  constexpr size_t kPending = size_t{2} << 20;
  std::string pending;
  pending.reserve(kPending + 4096);
  auto flushPending = [&] {
    if (!pending.empty()) std::fwrite(pending.data(), 1, pending.size(), out);
    pending.clear();
  };
  auto writeRecord = [&](const engine::RecordPos& rec) {
    const uint64_t r = written++;
    if (std::ferror(out)) err = errno ? errno : EIO;  // stop at the first failed write
    if (format == Format::Csv) {
      for (size_t i = 0; i < names.size(); ++i) {
        const Rendered v = ex.Render(rec, r, i);
        if (i) pending += delimiter;
        AppendCsvCell(pending, v.blank ? nullText : v.text, delimiter);
      }
      pending += "\r\n";
    } else {
      JsonObject o;
      for (size_t i = 0; i < names.size(); ++i) {
        const Rendered v = ex.Render(rec, r, i);
        o.Raw(names[i], v.blank ? "null" : v.quoted ? JsonString(v.text) : v.text);
      }
      if (format == Format::Json) pending += r ? ",\n" : "\n";
      pending += o.Close();
      if (format == Format::Jsonl) pending += '\n';
    }
    if (pending.size() >= kPending) flushPending();
  };
  // The records to write: the chain's, and with --salvage those the repair would take back from
  // off the chain too, read block by block (a mapped table stays within its resident budget).
  const engine::OffChainRecords off =
      engine::EachSalvagedRecord(*t, salvage, [&](const engine::RecordPos& rec) {
        writeRecord(rec);
        return !err;
      });
  flushPending();
  if (format == Format::Json) std::fputs("\n]\n", out);
  // Every byte must have reached the file: a failed write, flush or close (a full disk) is an
  // export that did not finish.
  const std::string target = out == stdout ? std::string("standard output") : output;
  if (!err && std::fflush(out) != 0) err = errno ? errno : EIO;
  if (!err && std::ferror(out)) err = EIO;
  std::string failed = err ? engine::SystemErrorText(err) : "";
  bool changedThere = false;  // another process changed the output's name meanwhile
  if (out != stdout && !err)
    if (engine::Status c = file.Commit(); !c.ok()) {
      failed = WithoutPath(c.message(), output);
      changedThere = c.IsUntrusted();
    }
  if (!failed.empty()) {
    if (out == stdout)
      std::fprintf(stderr, "pxrepair export: %s: %s; the export is incomplete.\n", target.c_str(),
                   failed.c_str());
    else
      std::fprintf(stderr, "pxrepair export: %s: %s; nothing was written there%s.\n",
                   Printable(target).c_str(), Printable(failed).c_str(),
                   changedThere ? "" : " (what stood there is as it was)");
    return kExitUnreadable;
  }
  if (ex.failedBlobFiles) return kExitUnreadable;
  // An export that holds fewer records than the table counts says so.
  const uint64_t counted = t->header().numRecords;
  const bool passedOver = !salvage && off.blocks > 0;
  if (written < counted || passedOver || !t->chain().complete) {
    std::string why = "exported " + std::to_string(written) + " of the " +
                      engine::Count(counted, "record", "records") + " the header counts";
    if (passedOver)
      why += "; " + engine::Count(off.blocks, "block", "blocks") + " off the chain with " +
             engine::Count(off.records, "record", "records") +
             " were passed over (--salvage exports them)";
    else if (!t->chain().complete)
      why += "; the block chain is broken";
    std::fprintf(stderr, "pxrepair export: %s: %s.\n", Printable(table).c_str(), why.c_str());
    return kExitDamage;
  }
  // A structure a repair guessed: the values may be read in other types than the table's.
  if (const std::string guess = GuessedStructureNote(*t); !guess.empty()) {
    std::fprintf(stderr, "pxrepair export: %s: %s.\n", Printable(table).c_str(),
                 Printable(guess).c_str());
    return kExitDamage;
  }
  // A value that did not come out whole (a blob from its leader, a text that did not decode) is
  // an export with losses, each said above.
  if (ex.leftOutOfCells)
    std::fprintf(stderr,
                 "pxrepair export: %s: %s; --blobs dir:DIR writes each blob into a file of its "
                 "own (--blobs base64 keeps them in the cells).\n",
                 Printable(table).c_str(),
                 engine::Count(ex.leftOutOfCells, "blob was left out of its cell",
                               "blobs were left out of their cells")
                     .c_str());
  if (ex.problems) {
    std::fprintf(stderr, "pxrepair export: %s: %s did not come out whole (said above).\n",
                 Printable(table).c_str(), engine::Count(ex.problems, "value", "values").c_str());
    return kExitDamage;
  }
  return kExitOk;
}

}  // namespace cli

/*
 * Turns command-line arguments into options and a list of tables, judges where output may go, and
 * words errors for people and scripts. Options are registered first with pointers to the caller's
 * variables; parsing then writes through those pointers and collects the operands, which are
 * expanded into table paths. Failures from the engine become a kind and a message stripped of its
 * path, and text bound for standard error has control bytes escaped before it is printed. The
 * check of an output target only looks at files; opening the target is a separate call, and
 * neither calls the other.
 */
#include "cli/args.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/commands.h"
#include "cli/json.h"
#include "engine/base/ascii.h"
#include "engine/format/header.h"
#include "engine/storage/fileio.h"
#include "engine/storage/native.h"
#include "engine/storage/output.h"
#include "engine/storage/replace.h"
#include "engine/table.h"
#include "rtl/findfile.h"
#include "rtl/path.h"

namespace cli {

ArgParser::ArgParser(std::string command, std::string synopsis, std::string help)
    : command_(std::move(command)), synopsis_(std::move(synopsis)), help_(std::move(help)) {}

// Only the pointer is kept, so the variable must outlive Parse. A flag leaves the value pointer
// null and a value option leaves the flag pointer null, which is how Parse tells them apart. A
// short name of 0 means there is none.
void ArgParser::Flag(const std::string& longName, char shortName, bool* out) {
  options_.push_back({longName, shortName, out, nullptr});
}
void ArgParser::Value(const std::string& longName, char shortName, std::string* out) {
  options_.push_back({longName, shortName, nullptr, out});
}
// Until this is called, -q and -v get no special handling in Parse and are looked up among the
// registered options like any others.
void ArgParser::Verbosity(int* out) { verbosity_ = out; }

// The synopsis is printed with nothing after it, so its text has to bring its own final newline,
// or the "Try" line would run on from it.
int ArgParser::UsageError(const std::string& what) const {
  std::fprintf(stderr, "pxrepair %s: %s\n%s", command_.c_str(), what.c_str(), synopsis_.c_str());
  std::fprintf(stderr, "Try 'pxrepair %s --help' for more.\n", command_.c_str());
  return kExitUsage;
}

// Works from left to right and stores each option as it is met, so variables set before a usage
// error or --help keep their new values. When an option is given twice, the later one wins.
int ArgParser::Parse(const std::vector<std::string>& args, std::vector<std::string>& operands) {
  bool onlyOperands = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" and an empty argument count as operands. The empty test has to come before a[0]
    // is looked at.
    if (onlyOperands || a == "-" || a.empty() || a[0] != '-') {
      operands.push_back(a);
      continue;
    }
    if (a == "--") {
      onlyOperands = true;
      continue;
    }
    if (a == "--help" || a == "-h") {
      std::printf("%s\n%s", synopsis_.c_str(), help_.c_str());
      return kExitOk;
    }
    if (verbosity_ && (a == "-q" || a == "--quiet")) {
      *verbosity_ = 0;
      continue;
    }
    if (verbosity_ && (a == "-v" || a == "--verbose")) {
      *verbosity_ = 2;
      continue;
    }
    std::string name, inlineValue;
    // Kept apart from inlineValue because an inline value may be empty: "--name=" gives the option
    // an empty string and does not take the next argument.
    bool hasInline = false;
    const Option* opt = nullptr;
    if (a.rfind("--", 0) == 0) {
      const size_t eq = a.find('=');
      // For "--format=csv" the '=' is at 8, so the name is the 6 characters from position 2,
      // "format", and the value starts at 9.
      name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      if (eq != std::string::npos) {
        inlineValue = a.substr(eq + 1);
        hasInline = true;
      }
      for (const auto& o : options_)
        if (o.longName == name) opt = &o;
    } else if (a.size() >= 2) {
      // Short flags cannot be bundled: only a[1] is looked up and the rest is an inline value, so
      // "-nX" gives n the value "X", and the same form on a flag is a usage error.
      for (const auto& o : options_)
        if (o.shortName && o.shortName == a[1]) opt = &o;
      name = a.substr(1, 1);
      if (opt && a.size() > 2) {
        inlineValue = a.substr(2);
        hasInline = true;
      }
    }
    if (!opt) return UsageError("unknown option '" + a + "'");
    if (opt->flag) {
      if (hasInline) return UsageError("option '" + a + "' takes no value");
      *opt->flag = true;
      continue;
    }
    // Without an inline value the next argument is taken as it stands, even if it begins with a
    // dash, and ++i keeps the loop from reading it again.
    if (hasInline) {
      *opt->value = inlineValue;
    } else if (i + 1 < args.size()) {
      *opt->value = args[++i];
    } else {
      return UsageError("option '" + a + "' needs a value");
    }
  }
  return -1;
}

namespace {
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// A family member that holds no table of its own.
bool IsNonTableMember(const std::string& path) {
  // The extension is what follows the last dot, in upper case, so IsHex needs only A to F. "t.x0a"
  // becomes X0A and matches, as does XG3; "T.X1" is too short, and DB is not in the list.
  const std::string name = rtl::ExtractFileName(path);
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string ext = engine::AsciiUpper(name.substr(dot + 1));
  if (ext == "PX" || ext == "MB" || ext == "VAL" || ext == "TV" || ext == "FAM") return true;
  if (ext.size() == 3 && (ext[0] == 'X' || ext[0] == 'Y'))
    return (ext[1] == 'G' && IsHex(ext[2])) || (IsHex(ext[1]) && IsHex(ext[2]));
  return false;
}
}  // namespace

namespace {
// What a file of a folder plainly is when it is no Paradox file (nullptr: a table to look at).
const char* ForeignFileFormat(const std::string& path) {
  engine::Bytes head;
  uint64_t size = 0;
  // A file whose head cannot be read gives nullptr as well, so it stays in the list as a table
  // instead of being passed over.
  if (!engine::ReadFileHead(path, engine::kForeignSignatureSize, head, size).ok()) return nullptr;
  return engine::ForeignFormat(head, size);
}
}  // namespace

std::vector<std::string> ExpandTables(const std::vector<std::string>& operands,
                                      std::vector<std::string>& passedOver,
                                      std::vector<std::string>* empty,
                                      std::vector<ForeignFile>* foreign) {
  std::vector<std::string> out;
  for (const auto& typed : operands) {
    // One separator throughout each path the program makes from it and prints.
    const std::string op = rtl::NativePath(typed);
    engine::native::Stat st;
    std::string folder = op;
    // Trailing separators are dropped so that the last component has a name to compare and the
    // joined paths get one separator. At least one character stays, which keeps a root such as "/"
    // from becoming empty.
    while (folder.size() > 1 &&
           rtl::kPlatformSeparators.dirSeparators.find(folder.back()) != std::string_view::npos)
      folder.pop_back();
    const std::string last = engine::AsciiUpper(rtl::ExtractFileName(folder));
    const bool namedLikeTable = last.size() > 3 && last.compare(last.size() - 3, 3, ".DB") == 0;
    if (engine::native::StatOf(op, st).ok() && st.folder && !namedLikeTable) {
      if (engine::AsciiUpper(rtl::ExtractFileName(folder)) == "RECOVERY") {
        passedOver.push_back(op);
        continue;
      }
      rtl::SearchRec rec;
      const uint32_t mask =
          rtl::faReadOnly | rtl::faHidden | rtl::faSysFile | rtl::faVolumeID | rtl::faArchive;
      // Remembers the length before this folder, since earlier operands may already have added
      // tables. If the search adds none, the folder counts as empty, even when it held foreign
      // files.
      const size_t before = out.size();
      for (int r = rtl::FindFirst(folder + rtl::PathDelim + "*.db", mask, rec); r == 0;
           r = rtl::FindNext(rec)) {
        const std::string path = folder + rtl::PathDelim + rec.Name;
        // Heads are read only when the caller passes `foreign`; otherwise each match goes into the
        // list unexamined.
        if (const char* what = foreign ? ForeignFileFormat(path) : nullptr)
          foreign->push_back({path, what});
        else
          out.push_back(path);
      }
      rtl::FindClose(rec);
      if (out.size() == before && empty) empty->push_back(op);
      continue;
    }
    if (IsNonTableMember(op)) {
      passedOver.push_back(op);
      continue;
    }
    // Whether the path exists is not tested here: a file that StatOf cannot find is kept as a
    // table too.
    out.push_back(op);
  }
  return out;
}

namespace {
bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }
// An extension a file of a table's family has.
bool FamilyExtension(const std::string& ext) {
  // Unlike IsNonTableMember this counts DB as well, and it takes the extension alone, without its
  // dot.
  const std::string e = engine::AsciiUpper(ext);
  if (e == "DB" || e == "PX" || e == "MB" || e == "VAL" || e == "TV" || e == "FAM") return true;
  return e.size() == 3 && (e[0] == 'X' || e[0] == 'Y') &&
         ((e[1] == 'G' && IsHexDigit(e[2])) || (IsHexDigit(e[1]) && IsHexDigit(e[2])));
}
}  // namespace

// ---- errors: one sentence naming the table once, and a kind a script can act on ----

// A failure without a kind of its own: the system's error number says what kind it is.
std::string KindOfSystemError(int e) {
  switch (e) {
    case EACCES:
    case EPERM: return "permission";
    case EROFS: return "read_only";
    case ENOSPC: return "no_space";
    default: return "io";
  }
}

// Codes without a case of their own fall back to the system's error number, so a refused access
// becomes "permission" and an unlisted number "io".
Error FromStatus(const engine::Status& s, const std::string& table) {
  Error e;
  e.message = WithoutPath(s.message(), table);
  switch (s.code()) {
    case engine::Status::Code::kNotFound: e.kind = "not_found"; break;
    case engine::Status::Code::kNotATable: e.kind = "not_a_table"; break;
    case engine::Status::Code::kLocked: e.kind = "locked"; break;
    case engine::Status::Code::kEncrypted: e.kind = "encrypted"; break;
    case engine::Status::Code::kNoSpace: e.kind = "no_space"; break;
    case engine::Status::Code::kReadOnly: e.kind = "read_only"; break;
    case engine::Status::Code::kCorruption: e.kind = "damaged"; break;
    case engine::Status::Code::kUntrusted: e.kind = "untrusted"; break;
    default: e.kind = KindOfSystemError(s.systemError());
  }
  return e;
}

std::string ErrorJson(const Error& e) {
  return JsonObject().Str("kind", e.kind).Str("message", e.message).Close();
}

// The sentence and the JSON go to different streams, so a script reading standard output sees only
// the object. The full stop is added here, which fits messages whose own has been trimmed by
// WithoutPath.
void PrintError(const char* cmd, const std::string& table, const Error& e, bool json) {
  std::fprintf(stderr, "pxrepair %s: %s: %s.\n", cmd, Printable(table).c_str(),
               Printable(e.message).c_str());
  if (json)
    std::printf("%s\n", JsonObject().Table(table).Raw("error", ErrorJson(e)).Close().c_str());
}

bool IsSqliteDatabase(const std::string& path) {
  static constexpr char kMagic[] = "SQLite format 3";  // with its NUL: the file's first 16 bytes
  engine::Bytes head;
  uint64_t size = 0;
  return engine::ReadFileHead(path, sizeof kMagic, head, size).ok() &&
         head.size() == sizeof kMagic && std::memcmp(head.data(), kMagic, sizeof kMagic) == 0;
}

// The checks go from name to file type, to identity, to content. The name check comes first
// because it must also hold for a target that does not exist yet: "T.PX" is refused where "t.db"
// lies beside it.
std::string RefusedOutput(const std::string& target, const std::string& table) {
  // A name of another table's family, new or not: the file would become part of that table.
  const std::string name = rtl::ExtractFileName(target);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && FamilyExtension(name.substr(dot + 1))) {
    // The listing's status is dropped; with no names the loop finds no conflict and the later
    // checks still run. "." is used only for the listing, while `folder` stays empty so that
    // folder + n is a plain relative name.
    std::vector<std::string> names;
    (void)engine::native::ListFolder(
        rtl::ExtractFilePath(target).empty() ? "." : rtl::ExtractFilePath(target), names);
    const std::string folder = rtl::ExtractFilePath(target);
    for (const auto& n : names) {
      const size_t nd = n.rfind('.');
      // A .DB that is an SQLite database (an earlier export's, named as users name theirs) is no
      // table and has no family.
      if (nd != std::string::npos && engine::AsciiUpper(n.substr(nd + 1)) == "DB" &&
          engine::AsciiUpper(n.substr(0, nd)) == engine::AsciiUpper(name.substr(0, dot)) &&
          !IsSqliteDatabase(folder + n))
        return "it is a name of the table " + n + "'s family";
    }
  }
  engine::native::Stat st;
  if (!engine::native::StatOf(target, st, false).ok()) return "";  // a new file
  if (st.link) return "it is a symbolic link, and links are not followed";
  if (st.folder) return "it is a folder";
  if (!st.regular)
    return "it is no regular file (a pipe, a socket or a device), and an output is written only "
           "to a new file or in place of a regular one";
  // A file of the table being read.
  const engine::Family fam = engine::FindFamily(table);
  // Members are compared by device and inode rather than by name, so another spelling of the path
  // or a hard link to a member is recognised too.
  for (const auto& f : fam.AllFiles()) {
    engine::native::Stat m;
    if (engine::native::StatOf(fam.folder + f, m, false).ok() && m.device == st.device &&
        m.inode == st.inode)
      return "it is " + f + ", a file of the table being read";
  }
  // Any Paradox file, and any file of another table's family.
  engine::Bytes head;
  uint64_t size = 0;
  if (engine::ReadFileHead(target, engine::kFixedHeaderSize, head, size).ok() &&
      engine::CheckSanity(head, size).ok())
    return "it is a Paradox table or index file";
  return "";
}

// A failure is only printed and nothing is returned, so the caller cannot tell it from success.
void FinishInterruptedWrite(const char* command, const std::string& table) {
  if (const engine::Status s = engine::RecoverReplacement(table); !s.ok())
    std::fprintf(
        stderr, "pxrepair %s: %s: an interrupted write of the table was not finished: %s.\n",
        command, Printable(table).c_str(), Printable(WithoutPath(s.message(), table)).c_str());
}

std::vector<std::string> TablesToExport(const std::vector<std::string>& operands) {
  std::vector<std::string> passedOver, empty;
  const std::vector<std::string> tables = ExpandTables(operands, passedOver, &empty);
  if (const std::string note = PassedOverNote(passedOver); !note.empty())
    std::fprintf(stderr, "pxrepair export: %s\n", Printable(note).c_str());
  for (const auto& f : empty)
    std::fprintf(stderr, "pxrepair export: %s: the folder holds no table (no .db file).\n",
                 Printable(f).c_str());
  if (tables.empty()) std::fprintf(stderr, "pxrepair export: no table to export.\n");
  return tables;
}

// An invalid argument status is read as "exists already" and gets the hint about --force; other
// failures keep the engine's own wording, minus the path.
std::string OpenOutput(engine::OutputFile& file, const std::string& target, bool force) {
  const engine::Status s = file.Open(target, force);
  if (s.ok()) return "";
  if (s.code() == engine::Status::Code::kInvalidArgument)
    return "it exists already (--force replaces it)";
  return WithoutPath(s.message(), target);
}

// Valid UTF-8 is copied a whole sequence at a time, so accented names stay readable. An escape
// character comes out as \x1B and a line feed as \x0A.
std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  auto escape = [&](unsigned char c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02X", c);
    out += buf;
  };
  for (size_t i = 0; i < text.size();) {
    const size_t len = Utf8SequenceLength(p + i, text.size() - i);
    // A length of 0 marks a byte that starts no valid sequence, and it is escaped alone. The C1
    // controls U+0080 to U+009F are encoded as C2 80 to C2 9F, hence the test on the second byte;
    // both bytes are then escaped.
    if (len == 0 || (len == 1 && (p[i] < 0x20 || p[i] == 0x7F)) ||
        (len == 2 && p[i] == 0xC2 && p[i + 1] < 0xA0)) {
      const size_t n = len ? len : 1;
      for (size_t k = 0; k < n; ++k) escape(p[i + k]);
      i += n;
      continue;
    }
    out.append(text.data() + i, len);
    i += len;
  }
  return out;
}

// Also trims full stops and spaces from the end, since callers put the message inside a sentence
// of their own: "T.DB: no such file." becomes "no such file". An empty path skips the loop,
// because find would match it everywhere and the search might never advance.
std::string WithoutPath(std::string m, const std::string& path) {
  // The path as a whole (not the end of a longer one, such as RECOVERY/<table>), followed by a
  // colon or a space.
  for (size_t from = 0, at; !path.empty() && (at = m.find(path, from)) != std::string::npos;) {
    size_t end = at + path.size();
    const bool whole =
        (at == 0 || m[at - 1] == ' ') && (end == m.size() || m[end] == ':' || m[end] == ' ');
    if (!whole) {
      // Moves one character on, or the same rejected match would be found forever. After an erase
      // the search resumes at the same position, because the text behind it has moved up.
      from = at + 1;
      continue;
    }
    while (end < m.size() && (m[end] == ':' || m[end] == ' ')) ++end;
    m.erase(at, end - at);
    from = at;
  }
  while (!m.empty() && (m.back() == '.' || m.back() == ' ')) m.pop_back();
  return m;
}

// Gives the full count but at most five names, without their folders: seven files read "passed
// over 7 files", five names and then "...".
std::string PassedOverNote(const std::vector<std::string>& passedOver) {
  if (passedOver.empty()) return "";
  std::string names;
  for (size_t i = 0; i < passedOver.size() && i < 5; ++i)
    names += (i ? ", " : "") + rtl::ExtractFileName(passedOver[i]);
  if (passedOver.size() > 5) names += ", ...";
  return "passed over " + std::to_string(passedOver.size()) +
         (passedOver.size() == 1 ? " file" : " files") + " that " +
         (passedOver.size() == 1 ? "is" : "are") + " no table (" + names + ")";
}

std::string ForeignNote(const std::vector<ForeignFile>& foreign) {
  if (foreign.empty()) return "";
  std::vector<std::string> named;
  for (const auto& f : foreign) named.push_back(rtl::ExtractFileName(f.path) + " (" + f.what + ")");
  return "passed over " + Joined(named) +
         (foreign.size() == 1 ? ": not a Paradox table" : ": not Paradox tables");
}

// Only exactly 1 takes the singular, so zero gives "0 records".
std::string Count(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  // The first part is tested before the last, so a single part stands alone with no "and" before
  // it. An empty list gives "".
  for (size_t i = 0; i < parts.size(); ++i)
    out += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
  return out;
}

}  // namespace cli

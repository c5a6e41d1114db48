// Makes the man pages, or the plain-text manual, from their one source (docs/manual.txt):
//   mkman SOURCE OUT_FOLDER VERSION
//   mkman --text [--windows] SOURCE OUT_FILE VERSION
// The source holds pages as "= name section title", "== HEADING", paragraphs, literal lines
// indented by two spaces, and definitions ("term", then ": text" with further lines indented).
// Each page becomes OUT_FOLDER/man<section>/<name>.<section> in troff; with --text every page
// goes into one plain text (the manual beside the Windows program, MANUAL.txt), and with
// --windows its paths are written with backslashes and its references to other pages by name.
// A line "@findings" stands for the list of findings, made from the engine's catalogue of them.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/base/ascii.h"
#include "engine/base/findings.h"

namespace {

// Prepares a text for troff. Each character of the source is looked at once, so the backslashes
// added are not doubled again: "a\b" becomes "a\\b" and "-q" becomes "\-q".
std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  // A dot or an apostrophe at the start of a line would make troff read it as a request; the
  // zero-width \& keeps ".LCK" as text.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

// ---- the plain text ----

// The paths of the manual's own examples and folders (RECOVERY/..., DATA/..., DIR/...) with the
// platform's separator, and "name(1)" as the page's name.
std::string ForWindows(const std::string& line) {
  // Split at single spaces, so that an indent or a run of spaces comes back unchanged, as empty
  // words.
  std::string out;
  size_t i = 0;
  while (i < line.size()) {
    const size_t end = std::min(line.find(' ', i), line.size());
    std::string word = line.substr(i, end - i);
    // An opening bracket or quote may stand before the root, which must follow at once:
    // "(DATA/a/b" becomes "(DATA\a\b", while "and/or" keeps its slash.
    const size_t start = word.find_first_not_of("(\"");
    for (const char* root : {"RECOVERY/", "DATA/", "DIR/"})
      if (start != std::string::npos && word.compare(start, std::strlen(root), root) == 0)
        for (auto& c : word)
          if (c == '/') c = '\\';
    // The last three characters of each name, "(1)", are cut: "pxrepair(1)," becomes "pxrepair,".
    // The cut removes the match, so the search ends.
    for (const char* page : {"pxrepair(1)", "repairpx(1)"})
      for (size_t at; (at = word.find(page)) != std::string::npos;)
        word.erase(at + std::strlen(page) - 3, 3);
    out += word;
    if (end < line.size()) out += ' ';
    i = end + 1;
  }
  return out;
}

// Text wrapped at 96 columns after `indent` spaces.
std::string Wrapped(const std::string& text, size_t indent) {
  std::string out, line(indent, ' ');
  std::istringstream words(text);
  for (std::string w; words >> w;) {
    // Breaks before a word that would pass column 96, counting the space. An empty line is not
    // broken, so a word too long for any line stands whole on its own.
    if (line.size() > indent && line.size() + 1 + w.size() > 96) {
      out += line + "\n";
      line.assign(indent, ' ');
    }
    if (line.size() > indent) line += ' ';
    line += w;
  }
  return out + line + "\n";
}

int MakeText(const std::vector<std::string>& lines, const std::string& outFile,
             const std::string& version, bool windows) {
  // Binary, so that a line ends in a lone LF on Windows too.
  std::ofstream out(outFile, std::ios::binary);
  if (!out) {
    std::fprintf(stderr, "mkman: cannot write %s\n", outFile.c_str());
    return 1;
  }
  auto put = [&](const std::string& l) { out << (windows ? ForWindows(l) : l) << "\n"; };
  int pages = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.rfind("= ", 0) == 0) {
      std::istringstream head(l.substr(2));
      std::string name, section, title;
      head >> name >> section;
      std::getline(head, title);
      if (!title.empty() && title[0] == ' ') title.erase(0, 1);
      const std::string top = engine::AsciiUpper(name) + " - RepairPx " + version;
      // Two blank lines between pages, none before the first. `pages` also tells below whether a
      // page has begun: lines before the first header are dropped.
      if (pages++) out << "\n\n";
      put(top);
      put(std::string(top.size(), '='));
      continue;
    }
    if (!pages) continue;
    if (l == "@findings") {
      for (const engine::CataloguedFinding& f : engine::FindingCatalogue()) {
        out << "\n  " << f.code << " (" << engine::SeverityName(f.severity) << ")\n";
        out << Wrapped(f.manual, 6) << Wrapped(std::string("The message: ") + f.form, 6);
      }
    } else if (l.rfind("== ", 0) == 0) {
      out << "\n";
      put(l.substr(3));
    } else if (l.empty()) {
      out << "\n";
    } else if (l.rfind(": ", 0) == 0) {
      put("      " + l.substr(2));
    } else if (l.rfind("  ", 0) == 0) {
      // Literal lines and the further lines of a definition get the same six spaces as the
      // definition's first line, so no mode has to be kept here as main does for troff.
      put("      " + l.substr(2));
    } else if (i + 1 < lines.size() && lines[i + 1].rfind(": ", 0) == 0) {
      put("  " + l);
    } else {
      put("  " + l);
    }
  }
  if (pages == 0) {
    std::fprintf(stderr, "mkman: no page\n");
    return 1;
  }
  // Closing writes out what is still buffered, so a failed last write shows in the stream's state
  // tested next.
  out.close();
  return out ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool text = false, windows = false;
  // Options count only in front of the operands; each one known is taken off, so that the three
  // operands remain.
  while (!args.empty() && args.front().rfind("--", 0) == 0) {
    if (args.front() == "--text")
      text = true;
    else if (args.front() == "--windows")
      windows = true;
    else
      break;
    args.erase(args.begin());
  }
  if (args.size() != 3 || (windows && !text)) {
    std::fprintf(stderr,
                 "usage: mkman SOURCE OUT_FOLDER VERSION\n"
                 "       mkman --text [--windows] SOURCE OUT_FILE VERSION\n");
    return 64;
  }
  if (text) {
    std::ifstream in(args[0]);
    if (!in) {
      std::fprintf(stderr, "mkman: cannot read %s\n", args[0].c_str());
      return 1;
    }
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return MakeText(lines, args[1], args[2], windows);
  }
  // The rest of main reads argv[1] to argv[3], which now point at the operands left after the
  // options. The strings belong to `args`, so it must not change from here on.
  argv[1] = args[0].data();
  argv[2] = args[1].data();
  argv[3] = args[2].data();
  std::ifstream in(argv[1]);
  if (!in) {
    std::fprintf(stderr, "mkman: cannot read %s\n", argv[1]);
    return 1;
  }
  const std::filesystem::path out = argv[2];
  const std::string version = argv[3];
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::ofstream page;
  // What the last line opened: kLiteral means .nf is in force and still needs its .fi; kDefinition
  // makes an indented line go on with the definition instead of starting a literal block.
  enum class Mode { kText, kLiteral, kDefinition } mode = Mode::kText;
  int pages = 0;
  auto endLiteral = [&] {
    if (mode == Mode::kLiteral) page << ".fi\n";
    mode = Mode::kText;
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.rfind("= ", 0) == 0) {
      // Comes before the switch of files, so that .fi goes to the page whose block it closes.
      endLiteral();
      std::istringstream head(l.substr(2));
      std::string name, section, title;
      head >> name >> section;
      std::getline(head, title);
      if (!title.empty() && title[0] == ' ') title.erase(0, 1);
      std::filesystem::create_directories(out / ("man" + section));
      // An ofstream that is already open cannot be opened again, so the page before is closed
      // first.
      if (page.is_open()) page.close();
      page.open(out / ("man" + section) / (name + "." + section));
      page << ".\\\" Made by mkman from docs/manual.txt; edit that file.\n";
      page << ".TH " << engine::AsciiUpper(name) << " " << section << " \"\" \"RepairPx " << version
           << "\" \"" << title << "\"\n";
      ++pages;
      continue;
    }
    if (!page.is_open()) continue;
    if (l == "@findings") {
      endLiteral();
      for (const engine::CataloguedFinding& f : engine::FindingCatalogue())
        page << ".TP\n.B " << Escape(f.code) << " (" << engine::SeverityName(f.severity) << ")\n"
             << Escape(f.manual) << "\n.br\nThe message: \\fI" << Escape(f.form) << "\\fP\n";
    } else if (l.rfind("== ", 0) == 0) {
      endLiteral();
      page << ".SH " << Escape(l.substr(3)) << "\n";
    } else if (l.empty()) {
      endLiteral();
      page << ".PP\n";
    } else if (l.rfind(": ", 0) == 0) {
      endLiteral();
      page << Escape(l.substr(2)) << "\n";
      mode = Mode::kDefinition;
    } else if (l.rfind("  ", 0) == 0) {
      if (mode == Mode::kDefinition) {
        page << Escape(l.substr(2)) << "\n";
      } else {
        if (mode != Mode::kLiteral) page << ".nf\n";
        mode = Mode::kLiteral;
        page << Escape(l.substr(2)) << "\n";
      }
    } else if (i + 1 < lines.size() && lines[i + 1].rfind(": ", 0) == 0) {
      // A line is a term only because the next one starts with ": "; otherwise it falls to the
      // paragraph branch.
      endLiteral();
      page << ".TP\n.B " << Escape(l) << "\n";
    } else {
      endLiteral();
      page << Escape(l) << "\n";
    }
  }
  // The source can end inside a literal block, whose .fi then goes in here.
  endLiteral();
  if (pages == 0) {
    std::fprintf(stderr, "mkman: no page in %s\n", argv[1]);
    return 1;
  }
  return 0;
}

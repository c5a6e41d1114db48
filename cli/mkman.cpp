// Makes the man pages from their one source (docs/manual.txt):
//   mkman SOURCE OUT_FOLDER VERSION
// The source holds pages as "= name section title", "== HEADING", paragraphs, literal lines
// indented by two spaces, and definitions ("term", then ": text" with further lines indented).
// Each page becomes OUT_FOLDER/man<section>/<name>.<section> in troff. A line "@findings" stands
// for the list of findings, made from the engine's catalogue of them.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/base/findings.h"

namespace {

// Makes one line of text literal for troff: a backslash is doubled, a hyphen becomes \- and a
// leading dot or apostrophe, which troff would take for a request, gets \& in front. So ".a-b"
// becomes "\&.a\-b". The requests that main writes itself must not pass through here.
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
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: mkman SOURCE OUT_FOLDER VERSION\n");
    return 64;
  }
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
  enum class Mode { kText, kLiteral, kDefinition } mode = Mode::kText;
  int pages = 0;
  // Closes an open literal block with .fi and goes back to plain text. It ends a definition too,
  // since the mode is reset either way; outside a literal block it writes nothing.
  auto endLiteral = [&] {
    if (mode == Mode::kLiteral) page << ".fi\n";
    mode = Mode::kText;
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.rfind("= ", 0) == 0) {
      // Must come before the old page is closed, so that its .fi lands in that page and not in the
      // next.
      endLiteral();
      std::istringstream head(l.substr(2));
      std::string name, section, title;
      head >> name >> section;
      // The rest of the line is the title, still with the space that parted it from the section.
      std::getline(head, title);
      if (!title.empty() && title[0] == ' ') title.erase(0, 1);
      std::filesystem::create_directories(out / ("man" + section));
      // Opening a stream that is already open fails, so the page before is closed first.
      if (page.is_open()) page.close();
      page.open(out / ("man" + section) / (name + "." + section));
      page << ".\\\" Made by mkman from docs/manual.txt; edit that file.\n";
      page << ".TH " << Upper(name) << " " << section << " \"\" \"RepairPx " << version << "\" \""
           << title << "\"\n";
      ++pages;
      continue;
    }
    // Lines above the first page heading have no page to go to and are dropped.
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
      // Set after endLiteral, which resets the mode. Indented lines that follow now continue the
      // definition instead of opening a literal block.
      mode = Mode::kDefinition;
    } else if (l.rfind("  ", 0) == 0) {
      if (mode == Mode::kDefinition) {
        page << Escape(l.substr(2)) << "\n";
      } else {
        // Only the first line of a literal block writes .nf; the later ones find the mode already
        // set.
        if (mode != Mode::kLiteral) page << ".nf\n";
        mode = Mode::kLiteral;
        page << Escape(l.substr(2)) << "\n";
      }
    } else if (i + 1 < lines.size() && lines[i + 1].rfind(": ", 0) == 0) {
      // A line is a term only because the next one begins with ": ", hence the look ahead, which
      // is bounded for the last line.
      endLiteral();
      page << ".TP\n.B " << Escape(l) << "\n";
    } else {
      endLiteral();
      page << Escape(l) << "\n";
    }
  }
  endLiteral();
  if (pages == 0) {
    std::fprintf(stderr, "mkman: no page in %s\n", argv[1]);
    return 1;
  }
  return 0;
}

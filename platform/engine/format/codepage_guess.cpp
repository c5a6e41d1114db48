#include "engine/format/codepage_guess.h"

#include <cstdint>

#include "engine/format/codepage.h"

namespace engine {
namespace {

enum class Script : uint8_t {
  kNone,
  kLatin,
  kCyrillic,
  kGreek,
  kHebrew,
  kArabic,
  kCjk,
  kSymbol,
  kBad
};

// What a non-ASCII character is, for the plausibility of the word it stands in.
Script ScriptOf(uint32_t c) {
  if (c == 0xFFFD || (c >= 0x80 && c < 0xA0) || (c >= 0xE000 && c < 0xF900)) return Script::kBad;
  if ((c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7) || (c >= 0x1E00 && c < 0x1F00))
    return Script::kLatin;
  if (c >= 0x400 && c < 0x530) return Script::kCyrillic;
  if (c >= 0x370 && c < 0x400) return Script::kGreek;
  if (c >= 0x590 && c < 0x600) return Script::kHebrew;
  if (c >= 0x600 && c < 0x700) return Script::kArabic;
  if ((c >= 0x3000 && c < 0xA000) || (c >= 0xAC00 && c < 0xD7A4) || (c >= 0xF900 && c < 0xFB00) ||
      (c >= 0xFF00 && c < 0xFFF0))
    return Script::kCjk;
  return Script::kSymbol;  // signs, box drawing, superscripts, currency
}

bool AsciiLetter(uint32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool Separator(uint32_t c) { return c < 0x80 && !AsciiLetter(c); }

// A word (a run between ASCII spaces, digits and punctuation) with non-ASCII characters reads as a
// word when they are all of one script, with no sign or broken byte among letters, and where that
// script is Latin, when its accented letters do not outnumber its plain ones (no language writes
// "ÏðèâåòÕÅÈý").
struct Word {
  size_t ascii = 0, nonAsciiBytes = 0, letters = 0, symbols = 0;
  Script script = Script::kNone;
  bool mixed = false, bad = false;
  void Add(Script s, size_t bytes) {
    nonAsciiBytes += bytes;
    if (s == Script::kBad)
      bad = true;
    else if (s == Script::kSymbol)
      ++symbols;
    else {
      ++letters;
      if (script != Script::kNone && script != s) mixed = true;
      script = s;
    }
  }
  bool Plausible() const {
    if (bad || mixed) return false;
    if (letters == 0) return symbols <= 1;  // a sign standing alone: "№", "°", "±"
    if (symbols) return false;
    if (script == Script::kLatin) return letters <= (ascii > 0 ? ascii : 1);
    if (script == Script::kCjk) return true;
    return letters >= ascii;  // an alphabet of its own, with hardly a Latin letter in its words
  }
};

}  // namespace

TextFit FitOfText(const std::vector<std::string_view>& samples, int codePage) {
  TextFit fit;
  const CodePageText* cp = CodePageText::For(codePage);
  if (!cp) return fit;
  size_t good = 0;
  for (std::string_view s : samples) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    Word w;
    auto end = [&] {
      if (w.nonAsciiBytes) {
        fit.nonAscii += w.nonAsciiBytes;
        if (w.Plausible()) good += w.nonAsciiBytes;
      }
      w = Word{};
    };
    for (size_t i = 0; i < s.size();) {
      const CodePageText::Char c = cp->Next(p + i, s.size() - i);
      const size_t len = c.length ? c.length : 1;
      if (p[i] < 0x80 && len == 1) {
        if (Separator(c.code))
          end();
        else
          ++w.ascii;
      } else {
        w.Add(ScriptOf(c.code), len);
      }
      i += len;
    }
    end();
  }
  fit.share = fit.nonAscii ? static_cast<double>(good) / static_cast<double>(fit.nonAscii) : 1;
  return fit;
}

CodePageGuess GuessTextCodePage(const std::vector<std::string_view>& samples, int named) {
  CodePageGuess g;
  const TextFit own = FitOfText(samples, named);
  g.namedShare = own.share;
  g.nonAscii = own.nonAscii;
  if (own.nonAscii < 16 || own.share >= 0.6) return g;
  g.guessShare = 0;
  for (int cp : {936, 1252, 1251, 1255, 866, 437}) {  // a tie goes to the first
    if (cp == named || !IsSupportedCodePage(cp)) continue;
    const TextFit other = FitOfText(samples, cp);
    if (other.share >= 0.95 && other.share > g.guessShare) {
      g.codePage = cp;
      g.guessShare = other.share;
    }
  }
  return g;
}

std::string CodePageLabel(int codePage) {
  const char* what = nullptr;
  switch (codePage) {
    case 437: what = "DOS Latin US"; break;
    case 850: what = "DOS Latin 1"; break;
    case 866: what = "DOS Cyrillic"; break;
    case 932: what = "Japanese"; break;
    case 936: what = "Simplified Chinese"; break;
    case 949: what = "Korean"; break;
    case 950: what = "Traditional Chinese"; break;
    case 1250: what = "Central European"; break;
    case 1251: what = "Cyrillic"; break;
    case 1252: what = "Western European"; break;
    case 1253: what = "Greek"; break;
    case 1254: what = "Turkish"; break;
    case 1255: what = "Hebrew"; break;
    case 1256: what = "Arabic"; break;
    case 1257: what = "Baltic"; break;
    default: break;
  }
  return std::to_string(codePage) + (what ? std::string(" (") + what + ")" : "");
}

}  // namespace engine

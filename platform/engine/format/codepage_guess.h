// Which code page a table's text is in, where it is not the one its header names: text that reads
// as nonsense in the header's code page (accented letters in runs no language writes, symbols
// inside words, bytes that are no characters) and as words of one script in another.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace engine {

// How much of a text sample reads as words in a code page: the share (0 to 1) of its non-ASCII
// bytes that stand in plausible words, and how many non-ASCII bytes there were.
struct TextFit {
  double share = 1;
  size_t nonAscii = 0;
};
TextFit FitOfText(const std::vector<std::string_view>& samples, int codePage);

struct CodePageGuess {
  int codePage = 0;  // 0: the header's code page reads well (or there is too little text to tell)
  double namedShare = 1, guessShare = 1;
  size_t nonAscii = 0;
};

// Among the code pages tables are found written in (936, 1252, 1251, 1255, 866, 437), the one the
// samples read in when they do not read in `named`: at least 16 non-ASCII bytes, under 60 % of them
// in words in `named`, at least 95 % in the other.
CodePageGuess GuessTextCodePage(const std::vector<std::string_view>& samples, int named);

// The code page's name for people ("1251 (Cyrillic)").
std::string CodePageLabel(int codePage);

}  // namespace engine

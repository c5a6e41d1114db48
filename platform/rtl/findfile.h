// File search by wildcard and attribute mask, emulating the Windows search the window relies on:
// names match without regard to case, directories (0x10), hidden (0x02, a name starting with a
// dot), system (0x04) and volume-label (0x08) entries are passed over when the mask lacks their
// attribute, read-only (0x01) and archive (0x20) never exclude, and names come back in the order
// NTFS returns them (case-insensitive ordinal), so the list is the same on every run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace rtl {

inline constexpr uint32_t faReadOnly = 0x01;
inline constexpr uint32_t faHidden = 0x02;
inline constexpr uint32_t faSysFile = 0x04;
inline constexpr uint32_t faVolumeID = 0x08;
inline constexpr uint32_t faDirectory = 0x10;
inline constexpr uint32_t faArchive = 0x20;
// The attributes that exclude an entry unless the mask names them.
inline constexpr uint32_t faSpecial = faHidden | faSysFile | faVolumeID | faDirectory;

struct SearchRec {
  std::string Name;  // the entry's name, without its folder
  uint32_t Attr = 0;
  uint64_t Size = 0;
  struct State;
  std::shared_ptr<State> state;
};

// 0 when an entry was found (and written to rec), non-zero otherwise. A folder that does not
// exist or cannot be read gives no entries and no error.
int FindFirst(std::string_view pattern, uint32_t attr, SearchRec& rec);
int FindNext(SearchRec& rec);
void FindClose(SearchRec& rec);

// Wildcard match ('*' any run, '?' one character) without regard to ASCII case.
bool MatchesMask(std::string_view name, std::string_view mask);
// NTFS order: ordinal comparison of the upper-cased names.
bool NtfsLess(std::string_view a, std::string_view b);

// What a path names, followed through links as the file search follows them: nothing there (or
// nothing that can be reached: a share that does not answer), a folder, or a file.
enum class PathKind { kMissing, kFolder, kFile };
PathKind KindOf(std::string_view path);

}  // namespace rtl

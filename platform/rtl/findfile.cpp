/*
 * Reads a whole folder at the first call and then hands the results out one at a time. FindFirst
 * splits the pattern into folder and mask, collects and sorts the matching entries and delivers
 * the first; FindNext only steps through that stored list, so later changes on disk do not show.
 * List and position sit in a state that copies of a SearchRec share, so advancing one copy
 * advances the others.
 */
#include "rtl/findfile.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <vector>

#include "rtl/ascii.h"
#include "rtl/path.h"
#include "rtl/wide.h"

namespace rtl {

struct SearchRec::State {
  std::vector<SearchRec> entries;
  size_t next = 0;
};

namespace {
bool Match(std::string_view s, std::string_view m) {
  // Iterative match with one backtrack point for the last '*'.
  size_t si = 0, mi = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (mi < m.size() && (m[mi] == '?' || AsciiUpper(m[mi]) == AsciiUpper(s[si]))) {
      ++si;
      ++mi;
    } else if (mi < m.size() && m[mi] == '*') {
      star = mi++;
      mark = si;
    } else if (star != std::string_view::npos) {
      // Lets the last '*' take one more character and retries what follows it. With "abbc" against
      // "a*bc", 'b' fits at index 1 but 'c' fails at 2, so the retry starts at 2 and matches.
      mi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (mi < m.size() && m[mi] == '*') ++mi;
  return mi == m.size();
}

int Deliver(SearchRec& rec) {
  auto& st = *rec.state;
  if (st.next >= st.entries.size()) return 18;  // no more files
  // A stored entry has no state of its own, so copying it clears rec.state; this reference keeps
  // the list alive during the copy and is put back afterwards.
  auto keep = rec.state;
  rec = st.entries[st.next++];
  rec.state = std::move(keep);
  return 0;
}
}  // namespace

bool MatchesMask(std::string_view name, std::string_view mask) { return Match(name, mask); }

PathKind KindOf(std::string_view path) {
#ifdef _WIN32
  const DWORD a = GetFileAttributesW(Wide(std::string(path)).c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return PathKind::kMissing;
  return (a & FILE_ATTRIBUTE_DIRECTORY) ? PathKind::kFolder : PathKind::kFile;
#else
  struct stat st {};
  if (stat(std::string(path).c_str(), &st) != 0) return PathKind::kMissing;
  return S_ISDIR(st.st_mode) ? PathKind::kFolder : PathKind::kFile;
#endif
}

bool NtfsLess(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Unsigned, so that bytes from 0x80 up sort after ASCII. Upper-casing also decides the place
    // of '_' (0x5F): "ab" comes before "a_b" because 'B' is 0x42.
    const auto ca = static_cast<unsigned char>(AsciiUpper(a[i]));
    const auto cb = static_cast<unsigned char>(AsciiUpper(b[i]));
    if (ca != cb) return ca < cb;
  }
  return a.size() < b.size();
}

namespace {
#ifdef _WIN32
// The system's search over the folder, its attributes as the system keeps them; the mask is ours
// (the system's would also match the short 8.3 names).
bool ListEntries(const std::string& folder, const std::string& mask, uint32_t excluded,
                 std::vector<SearchRec>& out) {
  WIN32_FIND_DATAW data;
  const HANDLE h =
      FindFirstFileExW(Wide((folder.empty() ? std::string(".\\") : folder) + "*").c_str(),
                       FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return false;
  do {
    const std::string name = Utf8(data.cFileName);
    if (name == "." || name == ".." || !MatchesMask(name, mask)) continue;
    SearchRec entry;
    entry.Name = name;
    entry.Attr =
        data.dwFileAttributes & (faReadOnly | faHidden | faSysFile | faDirectory | faArchive);
    entry.Size = static_cast<uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
    if (entry.Attr & excluded) continue;
    out.push_back(std::move(entry));
  } while (FindNextFileW(h, &data));
  ::FindClose(h);
  return true;
}
#else
bool ListEntries(const std::string& folder, const std::string& mask, uint32_t excluded,
                 std::vector<SearchRec>& out) {
  DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return false;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!MatchesMask(name, mask)) continue;
    SearchRec entry;
    entry.Name = name;
    // Joined as it stands, so a folder that is not empty must end in its separator.
    const std::string full = folder + name;
    struct stat st {};
    // A link whose target is gone fails stat; lstat then describes the link itself, which is
    // listed as a file.
    if (stat(full.c_str(), &st) != 0 && lstat(full.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      entry.Attr |= faDirectory;
    else
      entry.Attr |= faArchive;
    if (name[0] == '.') entry.Attr |= faHidden;
    if (access(full.c_str(), W_OK) != 0) entry.Attr |= faReadOnly;
    entry.Size = static_cast<uint64_t>(st.st_size);
    if (entry.Attr & excluded) continue;
    out.push_back(std::move(entry));
  }
  closedir(dir);
  return true;
}
#endif
}  // namespace

int FindFirst(std::string_view pattern, uint32_t attr, SearchRec& rec) {
  const std::string folder = ExtractFilePath(pattern);
  const std::string mask = ExtractFileName(pattern);
  rec.state = std::make_shared<SearchRec::State>();
  // Turns the wanted attributes into the unwanted ones: attr 0x10 leaves 0x0E of 0x1E, so folders
  // come back beside plain files while hidden entries are dropped.
  if (!ListEntries(folder, mask, faSpecial & ~attr, rec.state->entries))
    return 2;  // file not found
  std::sort(rec.state->entries.begin(), rec.state->entries.end(),
            [](const SearchRec& a, const SearchRec& b) { return NtfsLess(a.Name, b.Name); });
  return Deliver(rec);
}

int FindNext(SearchRec& rec) {
  // After FindClose there is no state, and the search simply reports its end.
  if (!rec.state) return 18;
  return Deliver(rec);
}

void FindClose(SearchRec& rec) { rec.state.reset(); }

}  // namespace rtl

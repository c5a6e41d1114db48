// Names in the text files of ours that list files (a replacement's journal, a backup's record):
// each written with its length first ("<n>:<bytes>"), so that any byte may appear in a name.
#pragma once

#include <istream>
#include <string>

namespace engine {

inline std::string LengthField(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// False when what follows is no such field, or one longer than 4096 bytes.
inline bool ReadLengthField(std::istream& in, std::string& out) {
  size_t n = 0;
  char colon = 0;
  if (!(in >> n) || !in.get(colon) || colon != ':' || n > 4096) return false;
  out.resize(n);
  return static_cast<bool>(in.read(out.data(), static_cast<std::streamsize>(n)));
}

}  // namespace engine

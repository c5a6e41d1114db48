/*
 * Turns a fuzz input into a list of family members and back, and writes such a list out for code
 * that opens files by path. Unpack takes any bytes, PackBytes writes the form Unpack reads, and
 * LayOut clears its folder first so that one input's files do not linger into the next.
 */
#include "fuzz_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace pxfuzz {

const char* MemberName(uint8_t kind) {
  static const char* names[kMemberCount] = {"F.DB", "F.PX", "F.MB", "F.XG0", "F.YG0", "F.VAL"};
  return names[kind % kMemberCount];
}

Pack Unpack(const uint8_t* data, size_t size) {
  Pack out;
  size_t p = 0;
  while (p + 5 <= size && out.size() < 16) {
    // The modulo makes every byte a valid kind: 8 becomes 2, the .MB.
    const uint8_t kind = data[p] % kMemberCount;
    const uint32_t len = uint32_t{data[p + 1]} | (uint32_t{data[p + 2]} << 8) |
                         (uint32_t{data[p + 3]} << 16) | (uint32_t{data[p + 4]} << 24);
    p += 5;
    // A length beyond the input is cut to what remains, so p cannot pass size: length 100 with 7
    // bytes left takes 7.
    const size_t n = std::min<size_t>(len, size - p);
    out.emplace_back(kind, std::vector<uint8_t>(data + p, data + p + n));
    p += n;
  }
  return out;
}

std::vector<uint8_t> PackBytes(const Pack& pack) {
  std::vector<uint8_t> out;
  for (const auto& [kind, bytes] : pack) {
    out.push_back(kind);
    const uint32_t n = static_cast<uint32_t>(bytes.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

std::string LayOut(const Pack& pack) {
  namespace fs = std::filesystem;
  static const std::string folder = [] {
    const fs::path base =
        fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    return (base / ("pxfuzz-" + std::to_string(::getpid()))).string();
  }();
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder, ec);
  // Entries of the same kind share one path, so the last of them is the one that stays.
  for (const auto& [kind, bytes] : pack) {
    const std::string path = folder + "/" + MemberName(kind);
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
      if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
  }
  return folder + "/" + MemberName(kDb);
}

}  // namespace pxfuzz

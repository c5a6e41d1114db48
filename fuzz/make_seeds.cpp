// Makes the seed corpus of the fuzz targets from the project's own sample tables (the DATA
// folder the build makes):
//   make_seeds DATA_FOLDER OUT_FOLDER
// OUT/table: every .DB; OUT/blob: every .MB; OUT/index and OUT/family: each table's family
// packed (fuzz_support.h), the index seeds with the table and its indexes only.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace fs = std::filesystem;

namespace {
std::vector<uint8_t> Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void Write(const fs::path& p, const std::vector<uint8_t>& b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_seeds DATA_FOLDER OUT_FOLDER\n");
    return 64;
  }
  const fs::path data = argv[1], out = argv[2];
  for (const char* sub : {"table", "index", "blob", "family"}) fs::create_directories(out / sub);
  std::map<std::string, pxfuzz::Pack> families;
  const std::map<std::string, uint8_t> kinds{{".DB", pxfuzz::kDb}, {".PX", pxfuzz::kPx}, {".MB", pxfuzz::kMb},
                                             {".XG0", pxfuzz::kXg0}, {".YG0", pxfuzz::kYg0}, {".VAL", pxfuzz::kVal}};
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(data)) {
    const std::string ext = Upper(e.path().extension().string());
    auto it = kinds.find(ext);
    if (it == kinds.end()) continue;
    const auto bytes = Read(e.path());
    const std::string stem = e.path().stem().string();
    if (it->second == pxfuzz::kDb) Write(out / "table" / (stem + ".DB"), bytes);
    if (it->second == pxfuzz::kMb) Write(out / "blob" / (stem + ".MB"), bytes);
    families[stem].push_back({it->second, bytes});
    ++n;
  }
  for (auto& [stem, pack] : families) {
    std::sort(pack.begin(), pack.end());
    Write(out / "family" / (stem + ".pack"), pxfuzz::PackBytes(pack));
    pxfuzz::Pack indexes;
    for (const auto& m : pack)
      if (m.first != pxfuzz::kMb) indexes.push_back(m);
    if (indexes.size() > 1) Write(out / "index" / (stem + ".pack"), pxfuzz::PackBytes(indexes));
  }
  std::printf("make_seeds: %zu files of %zu families\n", n, families.size());
  return n ? 0 : 1;
}

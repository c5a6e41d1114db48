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

#include "engine/base/ascii.h"
#include "engine/format/validity.h"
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
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_seeds DATA_FOLDER OUT_FOLDER\n");
    return 64;
  }
  const fs::path data = argv[1], out = argv[2];
  for (const char* sub : {"table", "index", "blob", "family", "lock", "validity"})
    fs::create_directories(out / sub);
  std::map<std::string, pxfuzz::Pack> families;
  const std::map<std::string, uint8_t> kinds{{".DB", pxfuzz::kDb},   {".PX", pxfuzz::kPx},
                                             {".MB", pxfuzz::kMb},   {".XG0", pxfuzz::kXg0},
                                             {".YG0", pxfuzz::kYg0}, {".VAL", pxfuzz::kVal}};
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(data)) {
    const std::string ext = engine::AsciiUpper(e.path().extension().string());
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
  // Lock files: none among the samples, so the smallest of each layout the reader knows (the
  // kind's number first): a net file with one user, and a directory lock naming one table.
  fs::create_directories(out / "lock");
  std::vector<uint8_t> net(0x2F, 0);
  net[0] = 0;  // the net file's kind
  net[1] = 4, net[3] = 2, net[5] = 1;
  net[1 + 0x0E] = 'U', net[1 + 0x0F] = 'S', net[1 + 0x14 + 0x0C] = 1;
  Write(out / "lock" / "net", net);
  std::vector<uint8_t> dir(0x420, 0);
  dir[0] = 1;  // a directory lock
  dir[1] = 0x23, dir[4] = 0x02;
  dir[1 + 0x6E] = 'P', dir[1 + 0x6F] = ':';
  dir[1 + 0x406] = 2, dir[1 + 0x40C] = 'T';
  Write(out / "lock" / "dir", dir);
  // Validity files: none among the samples either, so two in the layout the reader knows: checks
  // of fields of several types, and referential integrity both ways.
  engine::ValidityFile val;
  val.version = 12;
  val.hiFieldID = 4;
  engine::ValidityFields fields;
  fields.version = 12;
  fields.keyFields = 1;
  fields.info = {{0x04, 4}, {0x01, 8}, {0x06, 8}};
  fields.ids = {1, 2, 3};
  fields.names = {"Id", "Name", "Score"};
  val.fields = fields;
  val.checks = {
      {0, true, engine::Bytes{0x80, 0, 0, 1}, engine::Bytes{0x80, 0, 0x27, 0x10}, std::nullopt},
      {1, false, std::nullopt, std::nullopt, engine::Bytes{'S', 'P', 0, 0, 0, 0, 0, 0}},
      {2, true, std::nullopt, std::nullopt, std::nullopt}};
  Write(out / "validity" / "checks.VAL", engine::EncodeValidityFile(val));
  val.checks.clear();
  val.references = {
      {"r_master", "C:\\DATA\\MASTER.DB", "Name", 2, {2}, {1}, engine::UpdateRule::kCascade}};
  val.referencedBy = {{"r_detail", "DETAIL.DB", "", 0, {1}, {1}, engine::UpdateRule::kProhibit}};
  Write(out / "validity" / "rules.VAL", engine::EncodeValidityFile(val));
  std::printf("make_seeds: %zu files of %zu families\n", n, families.size());
  return n ? 0 : 1;
}

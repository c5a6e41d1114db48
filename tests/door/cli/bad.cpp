// A command that writes its output round the storage layer's door: the build refuses it.
#include <cstdio>
#include <string>

void WriteReport(const std::string& path, const std::string& text) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  std::fwrite(text.data(), 1, text.size(), out);
  std::fclose(out);
}

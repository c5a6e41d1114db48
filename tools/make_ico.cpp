// Writes the program's application icon (the one the window shows in its caption bar) as a
// Windows icon file, for the programs' resources:  make_ico OUT.ico
// The file: an icon directory of one entry, then one 32 x 32 image of 32 bits a pixel (a bitmap
// header, the pixels bottom-up as B, G, R, A, then the transparency mask, a bit a pixel).
#include <cstdint>
#include <cstdio>
#include <vector>

#include "vcl/controls.h"

namespace {

void Put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

constexpr uint32_t kDirectorySize = 6;      // reserved, type (1: icon), count
constexpr uint32_t kEntrySize = 16;         // one image's size, colours, planes, bits, place
constexpr uint32_t kBitmapHeaderSize = 40;  // BITMAPINFOHEADER
constexpr uint32_t kMaskRowBytes = 32 / 8;  // 32 bits, already a multiple of 4 bytes

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_ico OUT.ico\n");
    return 64;
  }
  const vcl::TIcon icon = vcl::TIcon::Application();
  const auto w = static_cast<uint32_t>(icon.width), h = static_cast<uint32_t>(icon.height);
  const uint32_t pixels = w * h * 4, mask = h * kMaskRowBytes;
  const uint32_t image = kBitmapHeaderSize + pixels + mask;
  std::vector<uint8_t> out;
  Put16(out, 0);
  Put16(out, 1);
  Put16(out, 1);
  out.push_back(static_cast<uint8_t>(w));
  out.push_back(static_cast<uint8_t>(h));
  out.push_back(0);  // colours: more than a palette
  out.push_back(0);
  Put16(out, 1);   // planes
  Put16(out, 32);  // bits a pixel
  Put32(out, image);
  Put32(out, kDirectorySize + kEntrySize);
  Put32(out, kBitmapHeaderSize);
  Put32(out, w);
  Put32(out, h * 2);  // the pixels and the mask
  Put16(out, 1);
  Put16(out, 32);
  Put32(out, 0);  // no compression
  Put32(out, pixels + mask);
  for (int i = 0; i < 4; ++i) Put32(out, 0);
  for (uint32_t y = h; y-- > 0;)
    for (uint32_t x = 0; x < w; ++x) Put32(out, icon.argb[y * w + x]);  // 0xAARRGGBB: B G R A
  for (uint32_t y = h; y-- > 0;)
    for (uint32_t x = 0; x < w; x += 8) {
      uint8_t bits = 0;
      for (uint32_t b = 0; b < 8; ++b)
        if ((icon.argb[y * w + x + b] >> 24) == 0) bits |= static_cast<uint8_t>(0x80 >> b);
      out.push_back(bits);
    }
  std::FILE* f = std::fopen(argv[1], "wb");
  const bool ok = f && std::fwrite(out.data(), 1, out.size(), f) == out.size();
  return f && std::fclose(f) == 0 && ok ? 0 : 1;
}

// The program's two pictures, drawn by the program itself (both back ends).
#include <cmath>

#include "vcl/controls.h"

namespace vcl {

namespace {
// A small drawing on a 32 x 32 grid: a table sheet with a wrench, in the given palette.
TIcon Draw(bool rich) {
  TIcon icon;
  icon.argb.assign(32 * 32, 0x00000000);
  auto px = [&](int x, int y, uint32_t c) {
    if (x >= 0 && x < 32 && y >= 0 && y < 32) icon.argb[static_cast<size_t>(y * 32 + x)] = c;
  };
  const uint32_t sheet = 0xFFFFFFFF, line = rich ? 0xFF3A6EA5 : 0xFF000080, frame = 0xFF000000;
  const uint32_t header = rich ? 0xFF7FA7D6 : 0xFF0000FF, tool = rich ? 0xFFB0B0B0 : 0xFF808080;
  for (int y = 3; y < 27; ++y)
    for (int x = 2; x < 24; ++x) px(x, y, (x == 2 || x == 23 || y == 3 || y == 26) ? frame : sheet);
  for (int y = 4; y < 9; ++y)
    for (int x = 3; x < 23; ++x) px(x, y, header);
  for (int y = 12; y < 26; y += 4)
    for (int x = 3; x < 23; ++x) px(x, y, line);
  for (int x = 9; x < 26; x += 7)
    for (int y = 9; y < 26; ++y) px(x, y, line);
  // wrench: a diagonal handle and an open ring
  for (int i = 0; i < 14; ++i)
    for (int w = -1; w <= 1; ++w) px(16 + i + w, 30 - i, tool);
  for (int a = 0; a < 360; a += 6) {
    const double r = 4.5, rad = a * 3.14159265 / 180.0;
    if (a > 200 && a < 250) continue;
    px(27 + static_cast<int>(r * std::cos(rad)), 14 + static_cast<int>(r * std::sin(rad)), frame);
  }
  return icon;
}
}  // namespace

TIcon TIcon::Application() { return Draw(false); }
TIcon TIcon::Decoration() { return Draw(true); }

}  // namespace vcl

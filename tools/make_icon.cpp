// Writes the program's application icon (the one the window shows in its caption bar) as a PNG,
// for the desktop entry:  make_icon OUT.png
#include <QImage>
#include <cstdio>

#include "vcl/controls.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_icon OUT.png\n");
    return 64;
  }
  const vcl::TIcon icon = vcl::TIcon::Application();
  QImage image(icon.width, icon.height, QImage::Format_ARGB32);
  for (int y = 0; y < icon.height; ++y)
    for (int x = 0; x < icon.width; ++x)
      image.setPixel(x, y, icon.argb[static_cast<size_t>(y * icon.width + x)]);
  return image.save(argv[1], "PNG") ? 0 : 1;
}

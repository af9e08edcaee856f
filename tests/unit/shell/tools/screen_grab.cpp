// Screen tools for the tray screenshot test under Xvfb, where no screenshot program is installed.
//
//   screen_grab <out.png>
//       saves the whole X screen (root window) as a PNG.
//   screen_grab --has-color <in.png> <x> <y> <width> <height> <rrggbb>
//       exits 0 when a pixel of that rectangle of the image is close to the colour (each channel
//       within 40), 1 when none is; used to tell which status disc a menu row shows.
//   screen_grab --crop <in.png> <x> <y> <width> <height> <scale> <out.png>
//       saves that rectangle of the image, enlarged <scale> times without smoothing (a tray
//       icon is a few dozen pixels).
#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QRect>
#include <QScreen>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int hasColor(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s --has-color <in.png> <x> <y> <width> <height> <rrggbb>\n",
                 argv[0]);
    return 2;
  }
  QImage image;
  if (!image.load(QString::fromLocal8Bit(argv[2]))) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 2;
  }
  const int x0 = std::atoi(argv[3]), y0 = std::atoi(argv[4]);
  const int w = std::atoi(argv[5]), h = std::atoi(argv[6]);
  const QColor want(QString("#") + argv[7]);
  if (!want.isValid() || w <= 0 || h <= 0) {
    std::fprintf(stderr, "bad rectangle or colour\n");
    return 2;
  }
  constexpr int kTolerance = 40;
  for (int y = std::max(0, y0); y < std::min(image.height(), y0 + h); ++y) {
    for (int x = std::max(0, x0); x < std::min(image.width(), x0 + w); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (std::abs(c.red() - want.red()) <= kTolerance &&
          std::abs(c.green() - want.green()) <= kTolerance &&
          std::abs(c.blue() - want.blue()) <= kTolerance) {
        std::printf("found #%s at %d,%d\n", argv[7], x, y);
        return 0;
      }
    }
  }
  std::printf("no pixel near #%s in %dx%d at %d,%d\n", argv[7], w, h, x0, y0);
  return 1;
}

int crop(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr,
                 "usage: %s --crop <in.png> <x> <y> <width> <height> <scale> <out.png>\n",
                 argv[0]);
    return 2;
  }
  QImage image;
  if (!image.load(QString::fromLocal8Bit(argv[2]))) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 2;
  }
  const QRect rect(std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                   std::atoi(argv[6]));
  const int scale = std::atoi(argv[7]);
  if (rect.isEmpty() || scale < 1 || scale > 16) {
    std::fprintf(stderr, "bad rectangle or scale\n");
    return 2;
  }
  const QImage part = image.copy(rect);
  const QImage big = part.scaled(part.size() * scale, Qt::IgnoreAspectRatio, Qt::FastTransformation);
  if (!big.save(QString::fromLocal8Bit(argv[8]), "PNG")) {
    std::fprintf(stderr, "cannot save %s\n", argv[8]);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--has-color") == 0) return hasColor(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "--crop") == 0) return crop(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <out.png>\n", argv[0]);
    return 2;
  }
  QGuiApplication app(argc, argv);
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) {
    std::fprintf(stderr, "no screen\n");
    return 1;
  }
  const QPixmap shot = screen->grabWindow(0);
  if (shot.isNull() || !shot.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::fprintf(stderr, "cannot save %s\n", argv[1]);
    return 1;
  }
  return 0;
}

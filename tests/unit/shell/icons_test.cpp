#include "shell/icons.hpp"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

namespace shell {
namespace {

QImage load(ImageBytes bytes) {
  QImage img;
  img.loadFromData(bytes.data(), static_cast<int>(bytes.size()), "PNG");
  return img;
}

TEST(Icons, StatusDiscsHaveTheirColourInsideAndTransparencyOutside) {
  struct Case {
    const char* name;
    ImageBytes bytes;
    QRgb rgb;
  };
  const Case cases[] = {
      {"green", greenIconBinary(), qRgb(0x0b, 0xda, 0x51)},
      {"orange", orangeIconBinary(), qRgb(0xff, 0xa5, 0x00)},
      {"red", redIconBinary(), qRgb(0xdc, 0x14, 0x3c)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QImage img = load(c.bytes);
    ASSERT_FALSE(img.isNull());
    EXPECT_EQ(img.size(), QSize(256, 256));
    EXPECT_TRUE(img.hasAlphaChannel());
    for (QPoint p : {QPoint(128, 128), QPoint(128, 128 - 94), QPoint(128 + 94, 128)}) {
      QColor px = img.pixelColor(p);
      EXPECT_EQ(px.alpha(), 255);
      EXPECT_EQ(px.rgb(), QColor(c.rgb).rgb());
    }
    // Radius 96: just outside the disc and in the corners nothing is drawn.
    for (QPoint p : {QPoint(128, 128 - 98), QPoint(128 + 98, 128), QPoint(0, 0), QPoint(255, 255),
                     QPoint(40, 40)}) {
      EXPECT_EQ(img.pixelColor(p).alpha(), 0) << p.x() << "," << p.y();
    }
  }
}

TEST(Icons, LogoIsA128PixelImageWithContent) {
  QImage img = load(vexaIconBinary());
  ASSERT_FALSE(img.isNull());
  EXPECT_EQ(img.size(), QSize(128, 128));
  EXPECT_EQ(img.pixelColor(0, 0).alpha(), 0);
  EXPECT_EQ(img.pixelColor(64, 20).alpha(), 255);
}

}  // namespace
}  // namespace shell

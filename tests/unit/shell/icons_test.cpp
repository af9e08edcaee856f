#include "shell/icons.hpp"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <string>
#include <utility>
#include <vector>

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

// Each state has its own badge shape in the lower right corner, so the state reads without
// colour: a disc (running), an open ring (busy), a square (stopped), a triangle with a cut-out
// "!" (error). The badge is centred at (47, 47).
TEST(Icons, StateIconsDifferInShapeInEveryVariant) {
  struct Probe {
    QPoint at;
    bool opaque;
  };
  struct Case {
    TrayState state;
    std::vector<Probe> probes;
  };
  const std::vector<Case> cases = {
      // Disc of radius 13: filled centre, empty corner of its square.
      {TrayState::Running, {{{47, 47}, true}, {{57, 57}, false}}},
      // Ring: empty centre, stroke at radius 11 on the left.
      {TrayState::Busy, {{{47, 47}, false}, {{36, 47}, true}, {{57, 57}, false}}},
      // Square of side 22: filled centre and corner.
      {TrayState::Stopped, {{{47, 47}, true}, {{56, 56}, true}}},
      // Triangle: apex filled, upper corners of the box empty.
      {TrayState::Error, {{{47, 36}, true}, {{37, 37}, false}, {{57, 37}, false}}},
  };
  for (const auto& c : cases) {
    const TrayIconSet set = trayStateIcons(c.state);
    for (auto [name, bytes] : {std::pair{"light", set.light}, std::pair{"dark", set.dark},
                               std::pair{"mask", set.mask}}) {
      SCOPED_TRACE(std::string(ToString(c.state)) + " " + name);
      QImage img = load(bytes);
      ASSERT_FALSE(img.isNull());
      EXPECT_EQ(img.size(), QSize(64, 64));
      for (const auto& p : c.probes)
        EXPECT_EQ(img.pixelColor(p.at).alpha() > 128, p.opaque) << p.at.x() << "," << p.at.y();
    }
    // The template image is black wherever it is drawn, so the system can tint it.
    QImage mask = load(set.mask);
    for (int y = 0; y < 64; ++y) {
      for (int x = 0; x < 64; ++x) {
        if (mask.pixelColor(x, y).alpha() == 0) continue;
        ASSERT_EQ(mask.pixelColor(x, y).rgb() & 0xffffffu, 0u) << x << "," << y;
      }
    }
  }
  // The glyph is dark for light panels and light for dark ones (a point on the V's stroke).
  const TrayIconSet run = trayStateIcons(TrayState::Running);
  EXPECT_LT(load(run.light).pixelColor(18, 29).lightness(), 80);
  EXPECT_GT(load(run.dark).pixelColor(18, 29).lightness(), 200);
}

}  // namespace
}  // namespace shell

// Draws the tray's images and writes them, PNG-encoded, into a C++ source file:
//   vx_shell_icongen <output.cpp>
// and the application icon for the installed packages:
//   vx_shell_icongen --hicolor <dir>   <dir>/hicolor/<n>x<n>/apps/vexa-node.png in the sizes
//                                      panels and menus use, and scalable/apps/vexa-node.svg
//   vx_shell_icongen --iconset <dir>   <dir>/icon_<n>x<n>[@2x].png, the macOS icon set that
//                                      iconutil turns into vexa-node.icns
// The output only depends on this program, so builds are reproducible.
#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>
#include <string_view>

namespace {

QByteArray toPng(const QImage& img) {
  QByteArray bytes;
  QBuffer buf(&bytes);
  buf.open(QIODevice::WriteOnly);
  if (!img.save(&buf, "PNG")) return {};
  return bytes;
}

// A filled disc of radius 96 around the centre of a 256 x 256 image, transparent outside.
QImage statusDisc(QColor colour) {
  QImage img(256, 256, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(colour);
  p.drawEllipse(QPointF(128, 128), 96, 96);
  p.end();
  return img;
}

// The application logo: a rounded deep-blue tile with a white "V" whose point rests on a green
// node dot, the dot linked to two smaller nodes at the top of the strokes. Drawn on a 128-unit
// grid and scaled to the image size; logoSvg below is the same drawing, keep the two together.
QImage logo(int size = 128) {
  QImage img(size, size, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  if (size != 128) p.scale(size / 128.0, size / 128.0);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x1c, 0x2b, 0x4d));
  p.drawRoundedRect(QRectF(4, 4, 120, 120), 26, 26);

  QPen stroke(QColor(0xff, 0xff, 0xff), 13, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(stroke);
  p.setBrush(Qt::NoBrush);
  QPainterPath v;
  v.moveTo(32, 34);
  v.lineTo(64, 94);
  v.lineTo(96, 34);
  p.drawPath(v);

  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x0b, 0xda, 0x51));
  p.drawEllipse(QPointF(64, 94), 11, 11);
  p.setBrush(QColor(0x8f, 0xb8, 0xff));
  p.drawEllipse(QPointF(32, 34), 8, 8);
  p.drawEllipse(QPointF(96, 34), 8, 8);
  p.end();
  return img;
}

// The status-bar icon of one node state, 64 x 64: the logo's "V" as a line glyph with a badge in
// the lower right corner whose shape tells the state (a disc: running; an open ring: starting or
// stopping; a square: stopped; a triangle with "!": error), so the state reads without colour.
// Themes: "light" draws for light panels (dark glyph), "dark" for dark panels (light glyph),
// "mask" is a black-and-alpha template image that the system tints itself (macOS).
enum class Theme { Light, Dark, Mask };
enum class State { Running, Busy, Stopped, Error };

QImage stateIcon(State state, Theme theme) {
  QImage img(64, 64, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor glyph = theme == Theme::Light  ? QColor(0x1f, 0x29, 0x37)
                       : theme == Theme::Dark ? QColor(0xf3, 0xf4, 0xf6)
                                              : QColor(0, 0, 0);
  QPen stroke(glyph, 8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(stroke);
  p.setBrush(Qt::NoBrush);
  QPainterPath v;
  v.moveTo(9, 10);
  v.lineTo(27, 48);
  v.lineTo(45, 10);
  p.drawPath(v);

  // A clear margin around the badge keeps it apart from the glyph.
  const QPointF c(47, 47);
  p.setCompositionMode(QPainter::CompositionMode_Clear);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::black);
  p.drawEllipse(c, 17, 17);
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);

  const bool mask = theme == Theme::Mask;
  auto colour = [&](QColor c) { return mask ? QColor(0, 0, 0) : c; };
  switch (state) {
    case State::Running:
      p.setBrush(colour(QColor(0x0b, 0xda, 0x51)));
      p.drawEllipse(c, 13, 13);
      break;
    case State::Busy: {
      QPen ring(colour(QColor(0xff, 0xa5, 0x00)), 5, Qt::SolidLine, Qt::RoundCap);
      p.setPen(ring);
      p.setBrush(Qt::NoBrush);
      // Three quarters of a circle, open at the upper right.
      p.drawArc(QRectF(c.x() - 11, c.y() - 11, 22, 22), 90 * 16, 270 * 16);
      break;
    }
    case State::Stopped:
      p.setBrush(colour(theme == Theme::Dark ? QColor(0xd1, 0xd5, 0xdb) : QColor(0x6b, 0x72, 0x80)));
      p.drawRect(QRectF(c.x() - 11, c.y() - 11, 22, 22));
      break;
    case State::Error: {
      QPainterPath tri;
      tri.moveTo(c.x(), c.y() - 15);
      tri.lineTo(c.x() + 15, c.y() + 12);
      tri.lineTo(c.x() - 15, c.y() + 12);
      tri.closeSubpath();
      p.setBrush(colour(QColor(0xdc, 0x14, 0x3c)));
      p.drawPath(tri);
      // The "!" is white on colour, and cut out of the template image.
      if (mask) p.setCompositionMode(QPainter::CompositionMode_Clear);
      p.setBrush(QColor(0xff, 0xff, 0xff));
      p.drawRoundedRect(QRectF(c.x() - 2, c.y() - 7, 4, 11), 1.5, 1.5);
      p.drawEllipse(QPointF(c.x(), c.y() + 8), 2.2, 2.2);
      p.setCompositionMode(QPainter::CompositionMode_SourceOver);
      break;
    }
  }
  p.end();
  return img;
}

// The logo as SVG, for the scalable icon.
const char* const logoSvg = R"(<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" width="128" height="128" viewBox="0 0 128 128">
  <rect x="4" y="4" width="120" height="120" rx="26" ry="26" fill="#1c2b4d"/>
  <path d="M32 34 L64 94 L96 34" fill="none" stroke="#ffffff" stroke-width="13"
        stroke-linecap="round" stroke-linejoin="round"/>
  <circle cx="64" cy="94" r="11" fill="#0bda51"/>
  <circle cx="32" cy="34" r="8" fill="#8fb8ff"/>
  <circle cx="96" cy="34" r="8" fill="#8fb8ff"/>
</svg>
)";

bool writeFile(const std::filesystem::path& path, const QByteArray& bytes) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.constData(), bytes.size());
  if (!out.flush()) {
    std::fprintf(stderr, "icongen: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

bool writePng(const std::filesystem::path& path, int size) {
  const QByteArray png = toPng(logo(size));
  if (png.isEmpty()) {
    std::fprintf(stderr, "icongen: PNG encoding failed (%d px)\n", size);
    return false;
  }
  return writeFile(path, png);
}

// The sizes desktop panels, menus and launchers ask the hicolor theme for.
int writeHicolor(const std::filesystem::path& dir) {
  const std::filesystem::path theme = dir / "hicolor";
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
    const std::string folder = std::to_string(size) + "x" + std::to_string(size);
    if (!writePng(theme / folder / "apps" / "vexa-node.png", size)) return 1;
  }
  return writeFile(theme / "scalable" / "apps" / "vexa-node.svg", QByteArray(logoSvg)) ? 0 : 1;
}

// The names and sizes iconutil expects in an .iconset folder.
int writeIconset(const std::filesystem::path& dir) {
  for (int size : {16, 32, 128, 256, 512}) {
    const std::string base = "icon_" + std::to_string(size) + "x" + std::to_string(size);
    if (!writePng(dir / (base + ".png"), size)) return 1;
    if (!writePng(dir / (base + "@2x.png"), size * 2)) return 1;
  }
  return 0;
}

void writeArray(std::ofstream& out, const char* name, const QByteArray& bytes) {
  out << "extern const unsigned char " << name << "Data[] = {";
  for (qsizetype i = 0; i < bytes.size(); ++i) {
    if (i % 16 == 0) out << "\n   ";
    out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
  out << "\n};\nextern const std::size_t " << name << "Size = " << bytes.size() << ";\n\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--hicolor") return writeHicolor(argv[2]);
  if (argc == 3 && std::string_view(argv[1]) == "--iconset") return writeIconset(argv[2]);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output.cpp> | --hicolor <dir> | --iconset <dir>\n", argv[0]);
    return 2;
  }
  const QByteArray vexa = toPng(logo());
  const QByteArray green = toPng(statusDisc(QColor(0x0b, 0xda, 0x51)));
  const QByteArray orange = toPng(statusDisc(QColor(0xff, 0xa5, 0x00)));
  const QByteArray red = toPng(statusDisc(QColor(0xdc, 0x14, 0x3c)));
  struct Named {
    std::string name;
    QByteArray bytes;
  };
  std::vector<Named> states;
  const std::pair<const char*, State> stateNames[] = {{"Running", State::Running},
                                                      {"Busy", State::Busy},
                                                      {"Stopped", State::Stopped},
                                                      {"Error", State::Error}};
  const std::pair<const char*, Theme> themeNames[] = {
      {"Light", Theme::Light}, {"Dark", Theme::Dark}, {"Mask", Theme::Mask}};
  bool failed = false;
  for (const auto& [sn, st] : stateNames) {
    for (const auto& [tn, th] : themeNames) {
      states.push_back({std::string("tray") + sn + tn, toPng(stateIcon(st, th))});
      failed = failed || states.back().bytes.isEmpty();
    }
  }
  if (failed || vexa.isEmpty() || green.isEmpty() || orange.isEmpty() || red.isEmpty()) {
    std::fprintf(stderr, "icongen: PNG encoding failed\n");
    return 1;
  }
  const std::string tmp = std::string(argv[1]) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) {
      std::fprintf(stderr, "icongen: cannot write %s\n", tmp.c_str());
      return 1;
    }
    out << "// Generated by vx_shell_icongen; do not edit.\n#include <cstddef>\n\n"
           "namespace shell::icondata {\n\n";
    writeArray(out, "vexa", vexa);
    writeArray(out, "green", green);
    writeArray(out, "orange", orange);
    writeArray(out, "red", red);
    for (const auto& st : states) writeArray(out, st.name.c_str(), st.bytes);
    out << "}  // namespace shell::icondata\n";
    if (!out.flush()) {
      std::fprintf(stderr, "icongen: write failed\n");
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), argv[1]) != 0) {
    std::fprintf(stderr, "icongen: cannot rename %s\n", tmp.c_str());
    return 1;
  }
  return 0;
}

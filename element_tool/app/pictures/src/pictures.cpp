/*
 * Draws the tool's pictures with a QPainter instead of loading them from files. Canvas makes a
 * pixmap with the ratio's device pixels and sets that ratio, so every later drawing call works in
 * window pixels. Smooth turns on antialiasing, and Sky gives the one vertical gradient behind
 * every picture. SplashPicture draws the detailed handset and text that shrinks to fit its width.
 * LogoPicture and ProgramIcon both put DrawSmallHandset on a rounded Sky square, and the logo adds
 * a name sized with FittingFont.
 */
#include "dravik/app/pictures.h"

#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <QLinearGradient>
#include <QPainter>
#include <QRectF>
#include <QString>
#include <algorithm>

namespace dravik::app {

namespace {

const QString kFamily = QStringLiteral("DejaVu Sans");
const QString kProgramName = QStringLiteral("Corvel Tool v5.0");

QFont BoldFont(int pixels) {
  QFont font(kFamily);
  font.setBold(true);
  // The size is kept at 1 or more, so a size worked out from a very small area still gives a
  // usable font.
  font.setPixelSize(std::max(1, pixels));
  return font;
}

// The largest bold font, up to `pixels`, in which `text` fits `width`.
QFont FittingFont(const QString& text, int pixels, double width) {
  QFont font = BoldFont(pixels);
  // The font shrinks one pixel at a time. The loop stops at 6 pixels even if the text is still too
  // wide, so the font it returns can overflow `width`.
  while (pixels > 6 && QFontMetrics(font).horizontalAdvance(text) > width) {
    font = BoldFont(--pixels);
  }
  return font;
}

// A handset in three-quarter size of `area`: body, screen with a few lines
// of a reply, a keypad and the antenna stub.
void DrawHandset(QPainter& painter, const QRectF& area) {
  // Every position below is a fraction of `area`, so the drawing scales with whatever rectangle it
  // is given.
  const double w = area.width();
  const double h = area.height();
  const double x = area.x();
  const double y = area.y();

  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(40, 40, 48));
  // The antenna is drawn before the body, which starts at 0.08 h and covers the lower part of the
  // 0.12 h tall stub.
  painter.drawRoundedRect(QRectF(x + 0.68 * w, y, 0.12 * w, 0.12 * h), 0.04 * w, 0.04 * w);

  const QRectF body(x, y + 0.08 * h, w, 0.92 * h);
  QLinearGradient shade(body.topLeft(), body.topRight());
  shade.setColorAt(0.0, QColor(70, 74, 86));
  shade.setColorAt(0.5, QColor(110, 116, 130));
  shade.setColorAt(1.0, QColor(60, 64, 74));
  painter.setPen(QPen(QColor(20, 20, 26), 2.0));
  painter.setBrush(shade);
  painter.drawRoundedRect(body, 0.18 * w, 0.18 * w);

  const QRectF screen(x + 0.14 * w, body.y() + 0.10 * h, 0.72 * w, 0.34 * h);
  painter.setPen(QPen(QColor(25, 30, 30), 1.5));
  painter.setBrush(QColor(170, 215, 190));
  painter.drawRect(screen);
  painter.setPen(QColor(30, 70, 50));
  painter.setFont(BoldFont(static_cast<int>(screen.height() / 6)));
  const QString lines[] = {QStringLiteral("RDELEM"), QStringLiteral("ID 0032"),
                           QStringLiteral("00 A5 OK")};
  // The first line starts a fifth of the way down and each line takes a quarter of the height, so
  // the three lines end at 0.95 of the screen.
  double line = screen.y() + screen.height() / 5;
  for (const QString& text : lines) {
    painter.drawText(QRectF(screen.x() + 6, line, screen.width() - 12, screen.height() / 4),
                     Qt::AlignLeft | Qt::AlignVCenter, text);
    line += screen.height() / 4;
  }

  const double keyW = 0.18 * w;
  const double keyH = 0.07 * h;
  painter.setPen(Qt::NoPen);
  // Keys step 0.25 w across and 0.095 h down. The last column ends at 0.84 w, and the last row
  // ends 0.955 h below the area's top, inside the body.
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 3; ++column) {
      painter.setBrush(row == 0 && column != 1 ? QColor(90, 170, 110) : QColor(200, 204, 212));
      painter.drawRoundedRect(QRectF(x + 0.16 * w + column * 0.25 * w,
                                     body.y() + 0.52 * h + row * 0.095 * h, keyW, keyH),
                              3, 3);
    }
  }
}

// The tool's one background: a vertical gradient, so every row is one colour.
QLinearGradient Sky(double height) {
  QLinearGradient sky(0, 0, 0, height);
  sky.setColorAt(0.0, QColor(16, 36, 84));
  sky.setColorAt(1.0, QColor(58, 108, 176));
  return sky;
}

void Smooth(QPainter& painter) {
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
}

// A picture of `size` window pixels with `ratio` device pixels to each: a
// painter on it draws in window pixels.
QPixmap Canvas(QSize size, double ratio) {
  // QSize times a double rounds each side, so 559 x 391 at 1.5 gives 839 x 587. The contents are
  // left uninitialised, so each caller must cover every pixel.
  QPixmap picture(size * ratio);
  picture.setDevicePixelRatio(ratio);
  return picture;
}

// The logo's handset, in `h` pixels of height from `left`.
QRectF DrawSmallHandset(QPainter& painter, double left, double h, double maxWidth) {
  // For a 386 x 56 logo the phone is 42.56 tall and 21.28 wide, with its top at 6.72. The
  // painter's current pen is used, so callers set NoPen first.
  const double phoneH = h * 0.76;
  const double phoneW = std::min(phoneH * 0.5, maxWidth);
  const QRectF phone(left, (h - phoneH) / 2, phoneW, phoneH);
  painter.setBrush(QColor(200, 204, 212));
  painter.drawRoundedRect(phone, phoneW * 0.2, phoneW * 0.2);
  painter.setBrush(QColor(90, 170, 110));
  painter.drawRect(
      QRectF(phone.x() + phoneW * 0.18, phone.y() + phoneH * 0.14, phoneW * 0.64, phoneH * 0.4));
  // The rectangle is returned so that the caller can place text to the right of the phone.
  return phone;
}

}  // namespace

QPixmap SplashPicture(double ratio) {
  QPixmap picture = Canvas(QSize(kSplashWidth, kSplashHeight), ratio);
  const QRectF whole(0, 0, kSplashWidth, kSplashHeight);
  QPainter painter(&picture);
  Smooth(painter);
  // Nothing but the gradient reaches the button's strip.
  painter.fillRect(whole, Sky(kSplashHeight));

  const double contentBottom = kSplashHeight - kSplashButtonAreaHeight;
  // The handset ends at y 303 (40 + 263), well above the button strip, which starts at 327.
  DrawHandset(painter, QRectF(44, 40, 118, contentBottom - 64));

  const double textLeft = 200;
  // The text column is 331 pixels wide, from x 200 to 28 pixels short of the right edge.
  const double textWidth = kSplashWidth - textLeft - 28;
  painter.setPen(Qt::white);
  // The title starts at 34 pixels and shrinks until the name fits the 331-pixel column.
  painter.setFont(FittingFont(kProgramName, 34, textWidth));
  const QRectF titleBox(textLeft, 96, textWidth, 48);
  painter.drawText(titleBox, Qt::AlignLeft | Qt::AlignVCenter, kProgramName);

  painter.setPen(QPen(QColor(120, 200, 140), 3));
  painter.drawLine(QPointF(textLeft, 152), QPointF(textLeft + textWidth, 152));

  painter.setPen(QColor(225, 232, 245));
  QFont line(kFamily);
  line.setPixelSize(15);
  painter.setFont(line);
  painter.drawText(QRectF(textLeft, 166, textWidth, 70),
                   Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                   QStringLiteral("Reads and writes the SEEM elements, flex bits and files "
                                  "of a phone over USB."));
  return picture;
}

QPixmap LogoPicture(QSize size, double ratio) {
  // An empty size returns a null pixmap before Canvas or a painter is ever made.
  if (size.isEmpty()) return {};
  QPixmap picture = Canvas(size, ratio);
  // The pixmap is filled with transparency, so the corners outside the rounded rectangle stay
  // see-through.
  picture.fill(Qt::transparent);
  const double w = size.width();
  const double h = size.height();
  QPainter painter(&picture);
  Smooth(painter);
  painter.setPen(Qt::NoPen);
  painter.setBrush(Sky(h));
  painter.drawRoundedRect(QRectF(0, 0, w, h), std::min(w, h) * 0.2, std::min(w, h) * 0.2);

  // A small handset on the left, the name beside it.
  const QRectF phone = DrawSmallHandset(painter, h * 0.18, h, w * 0.3);

  // For 386 x 56 the text starts at 45.36. The font starts at 34 pixels and must fit 329.44, which
  // keeps a 0.2 h margin on the right.
  const double textLeft = phone.right() + h * 0.25;
  const QString name = QStringLiteral("CORVEL");
  painter.setPen(Qt::white);
  painter.setFont(FittingFont(name, static_cast<int>(h * 0.62), w - textLeft - h * 0.2));
  painter.drawText(QRectF(textLeft, 0, w - textLeft, h), Qt::AlignLeft | Qt::AlignVCenter, name);
  return picture;
}

QIcon ProgramIcon() {
  QIcon icon;
  // Each size is drawn separately at ratio 1, so small icons get their own drawing instead of a
  // scaled-down large one.
  for (const int side : {16, 24, 32, 48, 64, 128, 256}) {
    QPixmap picture(side, side);
    picture.fill(Qt::transparent);
    const double s = side;
    QPainter painter(&picture);
    Smooth(painter);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Sky(s));
    painter.drawRoundedRect(QRectF(0, 0, s, s), s * 0.2, s * 0.2);
    // The phone is 0.38 s wide, so a left edge of 0.31 s centres it; for 64 it runs from 19.84 to
    // 44.16.
    DrawSmallHandset(painter, (s - s * 0.38) / 2, s, s);
    // The painter is ended before the pixmap goes to the icon, so all painting is finished when
    // the icon takes it.
    painter.end();
    icon.addPixmap(picture);
  }
  return icon;
}

}  // namespace dravik::app

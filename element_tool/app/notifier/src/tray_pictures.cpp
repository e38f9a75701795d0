// The tray looks: one phone per icon id, told apart by body colour and by
// the mark on its screen, so that even the 16-pixel icon shows the state.
#include <QColor>
#include <QFont>
#include <QPainter>
#include <QPixmap>
#include <QPolygonF>
#include <QString>
#include <algorithm>
#include <array>

#include "dravik/app/qt_notifier.h"

namespace dravik::app {

namespace {

enum class Mark { None, Cross, Bolt, Arrows, Text };

struct Look {
  int iconId;
  QRgb body;
  Mark mark;
  const char* text;  // for Mark::Text; the bolt and arrows may carry a letter too
};

// The ids the link library's tray states use.
constexpr std::array kLooks{
    Look{119, qRgb(120, 40, 170), Mark::Text, "L"},   // LAN link connected
    Look{120, qRgb(190, 150, 230), Mark::Text, "L"},  // LAN link detected
    Look{121, qRgb(240, 140, 0), Mark::Bolt, ""},     // flash device
    Look{123, qRgb(150, 150, 150), Mark::Cross, ""},  // no device
    Look{125, qRgb(0, 160, 60), Mark::Text, "T"},     // test commands
    Look{127, qRgb(0, 150, 150), Mark::Text, "TD"},   // test commands and datalog
    Look{128, qRgb(30, 110, 230), Mark::Arrows, ""},  // phone and PC talking
    Look{129, qRgb(40, 60, 160), Mark::Text, "M"},    // modem
    Look{130, qRgb(140, 90, 40), Mark::Text, "D"},    // mass storage
    Look{135, qRgb(200, 30, 30), Mark::Text, "E"},    // TI ETM
    Look{137, qRgb(220, 80, 160), Mark::Text, "P"},   // MTP
    Look{138, qRgb(230, 90, 30), Mark::Bolt, "A"},    // AP flash
    Look{139, qRgb(180, 110, 0), Mark::Bolt, "B"},    // BP flash
    Look{140, qRgb(200, 180, 0), Mark::Arrows, ""},   // phone tray and PC talking
};

const Look* LookOf(int iconId) {
  for (const Look& look : kLooks) {
    if (look.iconId == iconId) return &look;
  }
  return nullptr;
}

void DrawBolt(QPainter& painter, const QRectF& area, const QColor& colour) {
  const double x = area.x();
  const double y = area.y();
  const double w = area.width();
  const double h = area.height();
  const QPolygonF bolt({QPointF(x + 0.60 * w, y), QPointF(x + 0.15 * w, y + 0.58 * h),
                        QPointF(x + 0.48 * w, y + 0.58 * h), QPointF(x + 0.38 * w, y + h),
                        QPointF(x + 0.85 * w, y + 0.40 * h), QPointF(x + 0.52 * w, y + 0.40 * h)});
  painter.setPen(Qt::NoPen);
  painter.setBrush(colour);
  painter.drawPolygon(bolt);
}

void DrawArrows(QPainter& painter, const QRectF& area, const QColor& colour, double stroke) {
  painter.setPen(QPen(colour, stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.setBrush(Qt::NoBrush);
  const double left = area.left() + 0.3 * area.width();
  const double right = area.left() + 0.7 * area.width();
  const double top = area.top() + 0.1 * area.height();
  const double bottom = area.bottom() - 0.1 * area.height();
  const double head = 0.22 * area.width();
  // Up on the left, down on the right.
  painter.drawLine(QPointF(left, bottom), QPointF(left, top));
  painter.drawLine(QPointF(left, top), QPointF(left - head, top + head));
  painter.drawLine(QPointF(left, top), QPointF(left + head, top + head));
  painter.drawLine(QPointF(right, top), QPointF(right, bottom));
  painter.drawLine(QPointF(right, bottom), QPointF(right - head, bottom - head));
  painter.drawLine(QPointF(right, bottom), QPointF(right + head, bottom - head));
}

void DrawText(QPainter& painter, const QRectF& area, const QColor& colour, const char* text) {
  const QString mark = QString::fromLatin1(text);
  if (mark.isEmpty()) return;
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setBold(true);
  font.setPixelSize(std::max(1, static_cast<int>(area.height() * (mark.size() > 1 ? 0.5 : 0.8))));
  painter.setFont(font);
  painter.setPen(colour);
  painter.drawText(area, Qt::AlignCenter, mark);
}

}  // namespace

QImage TrayImage(int iconId, int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  const Look* look = LookOf(iconId);
  const QColor body = look != nullptr ? QColor(look->body) : QColor(110, 110, 110);
  const double s = size;
  const double stroke = std::max(1.0, s / 16.0);

  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  // The handset.
  const QRectF handset(0.20 * s, 0.03 * s, 0.60 * s, 0.94 * s);
  painter.setPen(QPen(body.darker(170), stroke));
  painter.setBrush(body);
  painter.drawRoundedRect(handset, 0.12 * s, 0.12 * s);
  // Its screen, where the mark goes.
  const QRectF screen(0.27 * s, 0.12 * s, 0.46 * s, 0.56 * s);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(250, 250, 245));
  painter.drawRect(screen);
  // The key below the screen.
  painter.setBrush(body.lighter(160));
  painter.drawEllipse(QPointF(0.5 * s, 0.82 * s), 0.07 * s, 0.07 * s);

  if (look == nullptr) return image;
  const QColor ink = body.darker(200);
  switch (look->mark) {
    case Mark::Cross: {
      painter.setPen(QPen(QColor(210, 0, 0), 1.6 * stroke, Qt::SolidLine, Qt::RoundCap));
      const QRectF x = screen.adjusted(0.08 * s, 0.1 * s, -0.08 * s, -0.1 * s);
      painter.drawLine(x.topLeft(), x.bottomRight());
      painter.drawLine(x.topRight(), x.bottomLeft());
      break;
    }
    case Mark::Bolt:
      if (*look->text == '\0') {
        DrawBolt(painter, screen.adjusted(0.04 * s, 0.04 * s, -0.04 * s, -0.04 * s), ink);
      } else {
        // A lettered flash: the bolt on the left, its letter on the right.
        DrawBolt(painter, screen.adjusted(0.0, 0.06 * s, -0.22 * s, -0.06 * s), ink);
        DrawText(painter, screen.adjusted(0.2 * s, 0.12 * s, 0.0, -0.12 * s), ink, look->text);
      }
      break;
    case Mark::Arrows:
      DrawArrows(painter, screen, ink, 1.2 * stroke);
      break;
    case Mark::Text:
      DrawText(painter, screen, ink, look->text);
      break;
    case Mark::None:
      break;
  }
  return image;
}

QIcon TrayIconOf(int iconId) {
  QIcon icon;
  for (const int size : {16, 22, 24, 32, 48, 64}) {
    icon.addPixmap(QPixmap::fromImage(TrayImage(iconId, size)));
  }
  return icon;
}

}  // namespace dravik::app

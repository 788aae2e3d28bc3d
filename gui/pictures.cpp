/*
 * Draws fixed pictures in code with QPainter, so no image files are loaded. A picture number
 * selects either lettering on black or a hand, whose side and pose are two independent flags. Both
 * public functions keep no state and build a new result on each call.
 */
#include "pictures.h"

#include <QPainter>
#include <QPainterPath>

#include "workers.h"

namespace {

// A gloved hand seen from above, fingers up; mirrored for a left hand and
// tilted back with an arrow for the raised pose.
void draw_hand(QPainter& p, bool left, bool raised) {
  p.save();
  // With the origin in the palm, mirroring and tilting turn about the hand. Scaling comes before
  // rotating, so a left hand's tilt is mirrored too.
  p.translate(150, 190);
  if (left) p.scale(-1, 1);
  if (raised) p.rotate(-25);
  p.setPen(QPen(QColor(90, 90, 90), 2));
  p.setBrush(QColor(200, 200, 205));
  p.drawRoundedRect(QRectF(-45, -40, 90, 90), 25, 25);
  const double fx[4] = {-33, -12, 10, 31};
  const double fl[4] = {70, 85, 80, 62};
  // Each finger reaches 10 units into the palm, hiding the joint: the first spans y -110 to -30,
  // the palm starts at -40.
  for (int i = 0; i < 4; ++i) p.drawRoundedRect(QRectF(fx[i] - 9, -40 - fl[i], 18, fl[i] + 10), 9, 9);
  p.save();
  p.translate(45, 10);
  p.rotate(-40);
  p.drawRoundedRect(QRectF(-9, -60, 18, 65), 9, 9);
  p.restore();
  p.drawRect(QRectF(-35, 50, 70, 40));
  p.restore();
  p.setPen(QPen(QColor(60, 60, 60), 3));
  p.drawLine(20, 285, 280, 285);
  if (raised) {
    p.setPen(QPen(QColor(153, 50, 204), 4));
    QPainterPath arc;
    // Picture coordinates apply again here, so the left side is mirrored by hand as 300 - x: 230
    // becomes 70.
    arc.moveTo(left ? 70 : 230, 120);
    arc.quadTo(left ? 40 : 260, 70, left ? 90 : 210, 40);
    // Otherwise drawPath would fill the open curve with the hand's grey.
    p.setBrush(Qt::NoBrush);
    p.drawPath(arc);
    p.setBrush(QColor(153, 50, 204));
    const QPointF tip(left ? 90 : 210, 40);
    const QPointF pts[3] = {tip, QPointF(tip.x() + (left ? -16 : 16), tip.y() - 4),
                            QPointF(tip.x() + (left ? -6 : 6), tip.y() + 14)};
    p.drawPolygon(pts, 3);
  }
}

}  // namespace

QPixmap Glove_Picture(int picture) {
  QPixmap pm(300, 300);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  if (picture == kPictureIdle) {
    pm.fill(Qt::black);
    p.setPen(QColor(0, 200, 220));
    QFont f = p.font();
    f.setPointSize(28);
    f.setBold(true);
    p.setFont(f);
    p.drawText(QRect(0, 100, 300, 60), Qt::AlignCenter, "VORTA");
    f.setPointSize(14);
    p.setFont(f);
    p.drawText(QRect(0, 160, 300, 30), Qt::AlignCenter, "QX5");
    return pm;
  }
  pm.fill(QColor(245, 245, 240));
  // Any number that is not listed here draws a right hand lying flat.
  draw_hand(p, picture == kPictureHand1 || picture == kPictureHand2,
            picture == kPictureHand2 || picture == kPictureHand4);
  return pm;
}

QIcon Window_Icon() {
  QIcon icon;
  for (int size : {16, 32, 48, 256}) {
    QPixmap pm(size, size);
    pm.fill(Qt::black);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 200, 220));
    // Proportional to the size: at 16 pixels the circle starts at 3.2 and is 9.6 wide.
    p.drawEllipse(QRectF(size * 0.2, size * 0.2, size * 0.6, size * 0.6));
    icon.addPixmap(pm);
  }
  return icon;
}

/*
 * Paints the icon's shapes back to front on a transparent square, afresh for each size.
 */
#include "app/appicon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace corvisk {

QImage DrawAppIcon(int nSize) {
  QImage image(nSize, nSize, QImage::Format_ARGB32);
  // A new QImage holds uninitialised pixels.
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing, nSize > 16);
  // Shapes use a 32-unit grid: at nSize 16, s is 0.5 and the 28-unit body is 14 pixels wide.
  const double s = nSize / 32.0;
  p.scale(s, s);
  // Colours of the classic 16-colour palette.
  const QColor black(0, 0, 0), gray(128, 128, 128), silver(192, 192, 192), navy(0, 0, 128), blue(0, 0, 255),
      white(255, 255, 255), red(255, 0, 0);
  p.setPen(QPen(black, 1.5));
  p.setBrush(gray);
  p.drawRoundedRect(QRectF(2, 9, 28, 19), 3, 3);  // body
  p.setBrush(silver);
  p.drawRect(QRectF(10, 5, 12, 5));  // top
  p.setBrush(navy);
  p.drawEllipse(QPointF(16, 18.5), 7.5, 7.5);  // lens
  p.setBrush(blue);
  p.drawEllipse(QPointF(16, 18.5), 4.5, 4.5);
  // Without this the two small dots would get the black outline too.
  p.setPen(Qt::NoPen);
  p.setBrush(white);
  p.drawEllipse(QPointF(14.2, 16.6), 1.6, 1.6);  // glint
  p.setBrush(red);
  p.drawEllipse(QPointF(26, 13), 1.6, 1.6);  // recording light
  return image;
}

QIcon MakeAppIcon() {
  QIcon icon;
  // QPixmap needs the QGuiApplication to exist first; DrawAppIcon's QImage does not.
  icon.addPixmap(QPixmap::fromImage(DrawAppIcon(32)));
  icon.addPixmap(QPixmap::fromImage(DrawAppIcon(16)));
  return icon;
}

}  // namespace corvisk

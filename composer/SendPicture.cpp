/*
 * Draws the send button's picture on a 42-unit grid scaled to the requested size, so every
 * coordinate below is in those units. An envelope sits at the lower left, a dashed curve rises
 * from it, and a paper plane with two shaded faces flies at the upper right.
 */
#include "composer/SendPicture.h"

#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

namespace composer {

QPixmap SendPicture(int size)
{
    QPixmap pixmap(size, size);
    // A transparent fill lets the button's own background show around the shapes.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // For example, size 84 scales by 2, so the plane's nose at (39, 3) lands at (78, 6).
    p.scale(size / 42.0, size / 42.0);

    // The envelope, lower left.
    const QRectF envelope(3, 20, 24, 17);
    p.setPen(QPen(QColor(0x5a, 0x4a, 0x2a), 1.2));
    p.setBrush(QColor(0xf6, 0xe7, 0xc1));
    p.drawRect(envelope);
    p.drawPolyline(QPolygonF({envelope.topLeft(), QPointF(15, 30), envelope.topRight()}));

    // The trail of the plane.
    QPen trail(QColor(0x3d, 0x7e, 0xc9), 1.4, Qt::DashLine);
    p.setPen(trail);
    p.setBrush(Qt::NoBrush);
    QPainterPath path(QPointF(18, 22));
    path.cubicTo(QPointF(20, 14), QPointF(24, 13), QPointF(27, 15));
    p.drawPath(path);

    // The paper plane, upper right, flying up and to the right.
    const QPointF nose(39, 3);
    const QPointF wingLeft(22, 12);
    const QPointF fold(30, 17);
    const QPointF tail(32, 25);
    p.setPen(QPen(QColor(0x1f, 0x3f, 0x7a), 1.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(QColor(0xff, 0xff, 0xff));
    // The two faces share the edge from the nose to the fold: the upper face is white and the
    // lower one tinted.
    p.drawPolygon(QPolygonF({nose, wingLeft, fold}));
    p.setBrush(QColor(0xc8, 0xdc, 0xf4));
    p.drawPolygon(QPolygonF({nose, fold, tail}));
    // This short line from the fold marks the plane's crease.
    p.drawLine(fold, QPointF(28, 21));
    return pixmap;
}

} // namespace composer

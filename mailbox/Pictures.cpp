/*
 * Draws the mailbox's toolbar and About pictures in code, with QPainter on transparent pixmaps, so
 * no image files are needed. Each public picture hands a drawing function to render, which makes
 * the pixmap, turns on antialiasing and passes the painter in. The shared helpers (envelope,
 * quill, arrow, tray) use one palette and a round-capped ink pen. Every coordinate is a fixed
 * pixel inside the picture's size, so the rectangles and points given to the helpers decide the
 * layout. The About logo redraws the mail mark scaled up and shrinks its text until it fits.
 */
#include "mailbox/Pictures.h"

#include <QFont>
#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>

#include <algorithm>
#include <cmath>
#include <functional>

namespace mailbox {

namespace {

// One palette for every picture, so the toolbar reads as one set.
const QColor kInk(0x33, 0x42, 0x5b);       // outlines
const QColor kPaper(0xfd, 0xfb, 0xf4);     // envelope and paper
const QColor kFlap(0xe9, 0xe4, 0xd6);      // envelope flap shade
const QColor kQuill(0x6d, 0x4f, 0xa3);     // the quill's vane
const QColor kQuillLight(0xa8, 0x93, 0xd1);
const QColor kBlue(0x27, 0x74, 0xc9);      // reply, mail coming in
const QColor kGreen(0x2c, 0x95, 0x55);     // forward, mail going out
const QColor kRed(0xc8, 0x3c, 0x32);       // deleting
const QColor kRedLight(0xf4, 0xcd, 0xc8);
const QColor kAmber(0xe0, 0x9b, 0x32);     // trays and boxes
const QColor kAmberLight(0xf8, 0xdc, 0xa6);

// The transparent fill lets the button show through wherever nothing is painted; the painter
// exists only inside this call, so all painting happens before the pixmap is returned.
QPixmap render(int width, int height, const std::function<void(QPainter &)> &draw)
{
    QPixmap pixmap(width, height);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    draw(painter);
    return pixmap;
}

// Round caps and joins keep short strokes and sharp corners soft at these small sizes; the
// defaults give a 1.6 pixel line in the ink colour.
QPen inkPen(qreal width = 1.6, const QColor &color = kInk)
{
    return QPen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

void drawEnvelope(QPainter &p, const QRectF &r)
{
    p.setPen(inkPen());
    p.setBrush(kPaper);
    p.drawRoundedRect(r, 2, 2);
    // The closed flap: a shaded triangle down to the middle.
    QPainterPath flap;
    // The flap runs from the top corners, inset by 1 pixel, down to the middle at 58% of the
    // height; for the mail envelope QRectF(3, 14, 30, 21) that point is (18, 26.18). The path is
    // left open, and drawPath fills it as if it were closed.
    flap.moveTo(r.topLeft() + QPointF(1, 1));
    flap.lineTo(r.center().x(), r.top() + r.height() * 0.58);
    flap.lineTo(r.topRight() + QPointF(-1, 1));
    p.setBrush(kFlap);
    p.drawPath(flap);
    // The bottom folds.
    p.setPen(inkPen(1.0));
    // Each fold runs from a lower corner, inset 2 pixels, to a point 38% in from that side just
    // below the middle; for QRectF(3, 14, 30, 21) the left one goes from (5, 33) to (14.4, 25.5).
    p.drawLine(r.bottomLeft() + QPointF(2, -2), QPointF(r.left() + r.width() * 0.38, r.center().y() + 1));
    p.drawLine(r.bottomRight() + QPointF(-2, -2), QPointF(r.right() - r.width() * 0.38, r.center().y() + 1));
}

// A quill from its top (feather end) to its nib.
void drawQuill(QPainter &p, QPointF top, QPointF nib)
{
    // Everything is placed in the axis's own frame: unit runs from top to nib and normal is unit
    // turned a quarter, so the vane's width w, a fifth of the length, lies sideways at any slant.
    // For the mail picture, top (39, 3) and nib (22, 27) give axis (-17, 24), length about 29.4
    // and w about 5.9. Top and nib must differ, since a zero length would be divided by.
    const QPointF axis = nib - top;
    const qreal length = std::hypot(axis.x(), axis.y());
    const QPointF unit = axis / length;
    const QPointF normal(-unit.y(), unit.x());
    // The vane ends 72% of the way down, so the last stretch towards the nib is bare shaft.
    const QPointF vaneEnd = top + axis * 0.72;
    const qreal w = length * 0.2;

    QPainterPath vane;
    vane.moveTo(top);
    // The two curves go out on the normal side and back on the other; the first bulges by w and
    // the second by only 0.7 w to 0.8 w, which makes the feather lopsided.
    vane.cubicTo(top + normal * w + axis * 0.15, vaneEnd + normal * w * 0.5 - axis * 0.2, vaneEnd);
    vane.cubicTo(vaneEnd - normal * w * 0.7 - axis * 0.25, top - normal * w * 0.8 + axis * 0.2, top);
    // The gradient runs across the vane, light on the normal side and dark on the other.
    QLinearGradient shade(top + normal * w, top - normal * w);
    shade.setColorAt(0, kQuillLight);
    shade.setColorAt(1, kQuill);
    p.setPen(inkPen(1.2, kQuill.darker(150)));
    p.setBrush(shade);
    p.drawPath(vane);

    // The shaft and the nib.
    p.setPen(inkPen(1.4, kInk));
    // The shaft starts 10% down the axis, so it shows through the vane and carries on to the nib.
    p.drawLine(top + axis * 0.1, nib);
    // Barbs: a few notches in the vane.
    p.setPen(inkPen(0.9, kPaper));
    // Each notch is a paper-coloured stroke from a point on the axis out towards the wide side,
    // slanting back towards the top by 6% of the axis.
    for (qreal t : {0.28, 0.42, 0.56}) {
        const QPointF at = top + axis * t;
        p.drawLine(at, at + normal * w * 0.55 - axis * 0.06);
    }
}

// A thick arrow along path, with its head at the path's end.
void drawArrow(QPainter &p, const QPainterPath &path, const QColor &color, qreal width = 3.6)
{
    const QPointF tip = path.pointAtPercent(1.0);
    // angleAtPercent gives degrees counter-clockwise with y pointing up, so the sine is negated
    // for the screen, where y points down; dir is the path's direction at its end.
    const qreal angle = qDegreesToRadians(path.angleAtPercent(1.0));
    const QPointF dir(std::cos(angle), -std::sin(angle));
    const QPointF normal(-dir.y(), dir.x());
    const qreal head = width * 2.0;

    // Stop the shaft inside the head so the tip stays sharp.
    QPainterPath trimmed;
    const int steps = 24;
    // The shaft stops 0.6 of a head length short of the tip; for the reply arrow (width 3.6, head
    // 7.2) that is about 4.3 pixels before the end. The max keeps a zero-length path from dividing
    // by zero.
    const qreal stopAt = 1.0 - head * 0.6 / std::max<qreal>(path.length(), 1.0);
    trimmed.moveTo(path.pointAtPercent(0));
    // The trimmed shaft is rebuilt as 24 straight pieces sampled along the path.
    for (int i = 1; i <= steps; ++i)
        trimmed.lineTo(path.pointAtPercent(stopAt * i / steps));

    p.setBrush(Qt::NoBrush);
    // Two passes: a darker stroke 1.6 pixels wider makes an outline, then the colour is drawn over
    // it; the head is likewise drawn dark with that thick pen first and then filled plain.
    p.setPen(QPen(color.darker(140), width + 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(trimmed);
    // The tip is pushed 1.2 pixels past the path's end; the base corners sit one head length back
    // and 0.8 head to each side, so the head is 1.6 head lengths wide.
    QPolygonF headShape({tip + dir * 1.2, tip - dir * head + normal * head * 0.8,
                         tip - dir * head - normal * head * 0.8});
    p.setBrush(color.darker(140));
    p.drawPolygon(headShape);

    p.setPen(QPen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(trimmed);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawPolygon(headShape);
}

// An open tray seen from the front, as used for in- and outboxes.
void drawTray(QPainter &p, const QRectF &r)
{
    QPainterPath tray;
    // The outline starts top left, dips between 28% and 36% in from each side to 40% of the height
    // for the grip, then runs down the sides to bottom corners rounded by 2 pixels. For
    // receivedFolder's QRectF(4, 24, 36, 14) the dip floor runs from x 16.96 to 27.04 at y 29.6.
    tray.moveTo(r.left(), r.top());
    tray.lineTo(r.left() + r.width() * 0.28, r.top());
    tray.lineTo(r.left() + r.width() * 0.36, r.top() + r.height() * 0.4);
    tray.lineTo(r.right() - r.width() * 0.36, r.top() + r.height() * 0.4);
    tray.lineTo(r.right() - r.width() * 0.28, r.top());
    tray.lineTo(r.right(), r.top());
    tray.lineTo(r.right(), r.bottom() - 2);
    tray.quadTo(r.right(), r.bottom(), r.right() - 2, r.bottom());
    tray.lineTo(r.left() + 2, r.bottom());
    tray.quadTo(r.left(), r.bottom(), r.left(), r.bottom() - 2);
    tray.closeSubpath();
    QLinearGradient fill(r.topLeft(), r.bottomLeft());
    fill.setColorAt(0, kAmberLight);
    fill.setColorAt(1, kAmber);
    p.setPen(inkPen());
    p.setBrush(fill);
    p.drawPath(tray);
}

// Shared by mail() and the About logo so that both show the same mark; the quill is drawn second
// so it lies across the envelope, its nib at (22, 27) inside it.
void paintMail(QPainter &p)
{
    drawEnvelope(p, QRectF(3, 14, 30, 21));
    drawQuill(p, QPointF(39, 3), QPointF(22, 27));
}

} // namespace

QPixmap Pictures::mail()
{
    return render(42, 42, paintMail);
}

QPixmap Pictures::reply()
{
    return render(42, 42, [](QPainter &p) {
        // The envelope is set to the right, leaving room above and left for the arrow that curves
        // back to its head at (5, 12).
        drawEnvelope(p, QRectF(11, 17, 28, 20));
        QPainterPath back;
        back.moveTo(33, 13);
        back.cubicTo(30, 4, 14, 3, 5, 12);
        drawArrow(p, back, kBlue);
    });
}

QPixmap Pictures::forward()
{
    // The mirror of reply: envelope on the left, arrow curving right; the width of 44 leaves room
    // for the head near x 40.
    return render(44, 42, [](QPainter &p) {
        drawEnvelope(p, QRectF(3, 17, 28, 20));
        QPainterPath on;
        on.moveTo(9, 13);
        on.cubicTo(12, 4, 30, 3, 40, 12);
        drawArrow(p, on, kGreen);
    });
}

QPixmap Pictures::deleteMail()
{
    return render(42, 42, [](QPainter &p) {
        // Can body, narrowing towards the bottom.
        QPainterPath body;
        // The body is a trapezoid 22 pixels wide at the top and 17 at the bottom; the gradient
        // runs across it from left to right.
        body.moveTo(10, 13);
        body.lineTo(32, 13);
        body.lineTo(29.5, 38);
        body.lineTo(12.5, 38);
        body.closeSubpath();
        QLinearGradient fill(10, 0, 32, 0);
        fill.setColorAt(0, kRedLight);
        fill.setColorAt(1, kRedLight.darker(115));
        p.setPen(inkPen(1.6, kRed.darker(130)));
        p.setBrush(fill);
        p.drawPath(body);
        // Ribs.
        p.setPen(inkPen(1.3, kRed));
        // Each rib leans towards x 21 by 12% of its distance from it, following the narrowing
        // sides: the rib at 16 ends at 16.6, the one at 26 at 25.4.
        for (qreal x : {16.0, 21.0, 26.0})
            p.drawLine(QPointF(x, 17), QPointF(x + (21 - x) * 0.12, 34));
        // Lid and handle.
        p.setPen(inkPen(1.6, kRed.darker(130)));
        p.setBrush(kRed);
        p.drawRoundedRect(QRectF(7, 8.5, 28, 4.5), 1.5, 1.5);
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(16, 4.5, 10, 4), 1.5, 1.5);
    });
}

QPixmap Pictures::receivedFolder()
{
    return render(44, 42, [](QPainter &p) {
        // A letter dropping into the tray.
        drawEnvelope(p, QRectF(12, 13, 20, 14));
        drawTray(p, QRectF(4, 24, 36, 14));
        QPainterPath in;
        in.moveTo(22, 1);
        in.lineTo(22, 12);
        drawArrow(p, in, kBlue, 3.2);
    });
}

QPixmap Pictures::savedFolder()
{
    return render(42, 42, [](QPainter &p) {
        // An archive box with its lid and a label plate.
        QLinearGradient fill(0, 14, 0, 38);
        fill.setColorAt(0, kAmberLight);
        fill.setColorAt(1, kAmber);
        p.setPen(inkPen());
        p.setBrush(fill);
        // The box is drawn first and the wider lid over its top edge, then the label plate on the
        // front.
        p.drawRoundedRect(QRectF(7, 17, 28, 20), 2, 2);
        p.setBrush(kAmber);
        p.drawRoundedRect(QRectF(4.5, 10, 33, 7.5), 2, 2);
        p.setBrush(kPaper);
        p.drawRoundedRect(QRectF(15, 21, 12, 5.5), 1.5, 1.5);
        // Paper showing under the lid: the mail kept inside.
        p.setPen(inkPen(1.0));
        p.setBrush(kPaper);
        p.drawRect(QRectF(11, 6, 20, 4));
        p.drawLine(QPointF(14, 8), QPointF(28, 8));
    });
}

QPixmap Pictures::sendedFolder()
{
    return render(42, 42, [](QPainter &p) {
        // Here the envelope comes after the tray, so it lies on top of it, with the arrow rising
        // out to the upper right.
        drawTray(p, QRectF(3, 24, 36, 14));
        drawEnvelope(p, QRectF(5, 16, 18, 13));
        QPainterPath out;
        out.moveTo(27, 27);
        out.cubicTo(27, 16, 30, 9, 37, 3);
        drawArrow(p, out, kGreen, 3.2);
    });
}

QPixmap Pictures::aboutLogo()
{
    return render(190, 77, [](QPainter &p) {
        // The mark: envelope and quill, drawn larger.
        p.save();
        // Scaled by 1.55, the 42 pixel mark takes about 65 pixels from (6, 6), so the name starts
        // at x 72; save and restore keep the transform off the text drawn after.
        p.translate(6, 6);
        p.scale(1.55, 1.55);
        paintMail(p);
        p.restore();

        // The name fills the room right of the mark, whatever the font.
        QFont name(QStringLiteral("DejaVu Sans"));
        name.setBold(true);
        name.setLetterSpacing(QFont::PercentageSpacing, 96);
        // Pixel sizes are tried from 27 down and the first whose full name fits in 112 pixels is
        // kept; if none fits, the loop ends at size 13.
        for (int size = 27; size > 12; --size) {
            name.setPixelSize(size);
            if (QFontMetricsF(name).horizontalAdvance(QStringLiteral("Quillbox")) <= 112)
                break;
        }
        p.setFont(name);
        p.setPen(kInk);
        p.drawText(QRectF(72, 12, 118, 36), Qt::AlignLeft | Qt::AlignVCenter,
                   QStringLiteral("Quill"));
        // The second part starts at the measured advance of the first, so the two colours join
        // into one word.
        const qreal quillWidth = QFontMetricsF(name).horizontalAdvance(QStringLiteral("Quill"));
        p.setPen(kQuill);
        p.drawText(QRectF(72 + quillWidth, 12, 118, 36), Qt::AlignLeft | Qt::AlignVCenter,
                   QStringLiteral("box"));

        // An underline stroke like a quill's line, and the tagline.
        QPainterPath stroke;
        stroke.moveTo(73, 51);
        stroke.cubicTo(110, 47, 150, 49, 184, 46);
        p.setPen(QPen(kQuill, 2.2, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        p.drawPath(stroke);

        QFont tag(QStringLiteral("DejaVu Sans"));
        tag.setPixelSize(10);
        p.setFont(tag);
        p.setPen(kInk.lighter(150));
        p.drawText(QRectF(74, 54, 116, 14), Qt::AlignLeft | Qt::AlignVCenter,
                   QStringLiteral("desktop mail"));
    });
}

} // namespace mailbox

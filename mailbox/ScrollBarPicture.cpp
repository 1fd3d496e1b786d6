#include "ScrollBarPicture.h"

#include <QAbstractScrollArea>
#include <QPainter>
#include <QPixmap>
#include <QProxyStyle>
#include <QScrollBar>
#include <QStyleOptionSlider>

#include <algorithm>

namespace mailbox {

namespace {

// Draws a scroll bar from a picture of it, made again only when something
// it shows changes. Qt's raster paint engine hands a fill of many spans (a
// gradient or translucent area some 100 pixels tall, a long line: Fusion's
// groove, handle and outlines) to Qt's global thread pool in pieces and
// waits for them: on a busy machine those threads can wait tens of
// milliseconds for a core, and the window with them, while the list and
// the mail shown repaint their bars at every turn of a search. A picture is
// copied on the window's thread alone. Only for Fusion, whose bar is a
// function of its option: another style may animate it.
class KeptScrollBarStyle : public QProxyStyle
{
public:
    explicit KeptScrollBarStyle(QObject *parent) { setParent(parent); }

    void drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                            const QWidget *widget) const override
    {
        const auto *bar = qstyleoption_cast<const QStyleOptionSlider *>(option);
        if (control != CC_ScrollBar || !bar || baseStyle()->name() != QLatin1String("fusion")
            || painter->transform().type() > QTransform::TxTranslate) {
            QProxyStyle::drawComplexControl(control, option, painter, widget);
            return;
        }
        const Shown shown {bar->rect.size(),
                           int(bar->orientation),
                           painter->device()->devicePixelRatio(),
                           int(bar->state),
                           int(bar->activeSubControls),
                           int(bar->subControls),
                           bar->minimum,
                           bar->maximum,
                           bar->sliderPosition,
                           bar->sliderValue,
                           bar->pageStep,
                           bar->singleStep,
                           bar->upsideDown,
                           int(bar->direction),
                           bar->palette.cacheKey()};
        if (m_picture.isNull() || !(shown == m_shown)) {
            QPixmap picture(bar->rect.size() * shown.ratio);
            picture.setDevicePixelRatio(shown.ratio);
            // On the window's colour, as the bar is drawn straight onto it:
            // an opaque picture gives the same pixels (a translucent one,
            // laid over the window, would differ by rounding).
            picture.fill(bar->palette.color(QPalette::Window));
            QStyleOptionSlider at = *bar;
            at.rect.moveTo(0, 0);
            // A vertical bar in bands, drawn whole onto each: cut by a
            // band's edges, no fill or line is tall enough for the engine
            // to hand it in pieces to its pool threads. (A horizontal one
            // cut across its length would differ in the shading of its
            // outline, so it is drawn whole.)
            const bool vertical = bar->orientation == Qt::Vertical;
            const int band = vertical ? std::max(1, int(BandPixels / shown.ratio)) : at.rect.height();
            QPixmap piece(QSize(at.rect.width(), band) * shown.ratio);
            piece.setDevicePixelRatio(shown.ratio);
            QPainter onPicture(&picture);
            for (int y = 0; y < at.rect.height(); y += band) {
                piece.fill(bar->palette.color(QPalette::Window));
                QPainter onPiece(&piece);
                onPiece.translate(0, -y);
                QProxyStyle::drawComplexControl(control, &at, &onPiece, widget);
                onPiece.end();
                onPicture.drawPixmap(0, y, piece);
            }
            onPicture.end();
            m_picture = picture;
            m_shown = shown;
        }
        painter->drawPixmap(bar->rect.topLeft(), m_picture);
    }

private:
    // The height of a band in pixels of the device: Qt 6.4's raster engine
    // hands a batch of 96 spans or more (one a row of a fill) to its pool.
    static constexpr int BandPixels = 64;

    struct Shown
    {
        QSize size;
        int orientation = 0;
        qreal ratio = 1;
        int state = 0, active = 0, controls = 0;
        int minimum = 0, maximum = 0, position = 0, value = 0, pageStep = 0, singleStep = 0;
        bool upsideDown = false;
        int direction = 0;
        qint64 palette = 0;
        bool operator==(const Shown &) const = default;
    };
    mutable Shown m_shown;
    mutable QPixmap m_picture;
};

} // namespace

void DrawScrollBarFromPicture(QAbstractScrollArea *area)
{
    // Owned by the area, which made its bars before: they go first.
    area->verticalScrollBar()->setStyle(new KeptScrollBarStyle(area));
    area->horizontalScrollBar()->setStyle(new KeptScrollBarStyle(area));
}

} // namespace mailbox

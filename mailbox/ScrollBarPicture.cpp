#include "ScrollBarPicture.h"

#include <QAbstractScrollArea>
#include <QHeaderView>
#include <QPainter>
#include <QPixmap>
#include <QProxyStyle>
#include <QScrollBar>
#include <QStyleOptionSlider>

#include <algorithm>
#include <functional>

namespace mailbox {

namespace {

// Qt 6.4's raster engine hands a batch of some 96 spans or more to its pool
// threads in pieces and waits for them. A fill gives a span a row, a line
// (Fusion's outlines) a span a pixel. Bands of 64 device pixels were enough
// for Fusion's bars; 40 leave room for a batch that holds pieces of two
// lines.
constexpr int BandPixels = 40;

// A band's length in the device-independent pixels of a device.
int BandLength(qreal devicePixelRatio)
{
    return std::max(1, int(BandPixels / devicePixelRatio));
}

// Only Fusion draws a bar or a header section as a function of its option
// alone; another style may animate them.
bool DrawnByFusion(const QProxyStyle &style)
{
    return style.baseStyle()->name() == QLatin1String("fusion");
}

// Band by band across `along`, draws the whole of a picture the size of
// `into` afresh, clipped to the band, and copies the band into `into`.
// The clip only chooses which pixels are written: the shapes are rasterised
// as without it (the device is as large), so the pixels are one drawing's;
// but the engine clips each batch of spans before filling it, and no batch
// within a band is large enough to be handed to the pool. Afresh, because
// the style may set clips of its own and lay translucent colour twice.
void DrawInBands(QPixmap &into, Qt::Orientation along, const QColor &ground,
                 const std::function<void(QPainter &)> &draw)
{
    const qreal ratio = into.devicePixelRatio();
    const QSize size = into.deviceIndependentSize().toSize();
    const bool vertical = along == Qt::Vertical;
    const int band = BandLength(ratio);
    QPixmap piece(into.size());
    piece.setDevicePixelRatio(ratio);
    QPainter onInto(&into);
    onInto.setCompositionMode(QPainter::CompositionMode_Source);
    for (int at = 0; at < (vertical ? size.height() : size.width()); at += band) {
        const QRect part = vertical ? QRect(0, at, size.width(), band) : QRect(at, 0, band, size.height());
        piece.fill(ground);
        QPainter onPiece(&piece);
        onPiece.setClipRect(part);
        draw(onPiece);
        onPiece.end();
        onInto.drawPixmap(part, piece, QRectF(part.topLeft() * ratio, part.size() * ratio));
    }
}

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
        if (control != CC_ScrollBar || !bar || !DrawnByFusion(*this)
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
            QStyleOptionSlider at = *bar;
            at.rect.moveTo(0, 0);
            // On the window's colour, as the bar is drawn straight onto it:
            // an opaque picture gives the same pixels (a translucent one,
            // laid over the window, would differ by rounding).
            DrawInBands(picture, bar->orientation, bar->palette.color(QPalette::Window),
                        [&](QPainter &on) { QProxyStyle::drawComplexControl(control, &at, &on, widget); });
            m_picture = picture;
            m_shown = shown;
        }
        painter->drawPixmap(bar->rect.topLeft(), m_picture);
    }

private:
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

// Draws a horizontal header's sections as narrow sections side by side.
// Fusion draws a section into a picture of its own (kept in its cache by
// size), where a long outline would be handed to the pool as a batch of a
// span a pixel; its look does not change along its width but for the
// separator at its right end, drawn by the last piece only.
class NarrowHeaderSectionStyle : public QProxyStyle
{
public:
    explicit NarrowHeaderSectionStyle(QObject *parent) { setParent(parent); }

    void drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                     const QWidget *widget) const override
    {
        const auto *section = qstyleoption_cast<const QStyleOptionHeader *>(option);
        if (element != CE_HeaderSection || !section || section->orientation != Qt::Horizontal
            || !DrawnByFusion(*this)) {
            QProxyStyle::drawControl(element, option, painter, widget);
            return;
        }
        const int band = BandLength(painter->device()->devicePixelRatio());
        QStyleOptionHeaderV2 piece;
        if (const auto *v2 = qstyleoption_cast<const QStyleOptionHeaderV2 *>(option))
            piece = *v2;
        else
            static_cast<QStyleOptionHeader &>(piece) = *section;
        // The last piece is at least half a band wide, room for the
        // separator's two lines.
        const QRect whole = section->rect;
        for (int x = whole.left(), width = 0; x <= whole.right(); x += width) {
            const int rest = whole.right() - x + 1;
            const bool last = rest < band + band / 2;
            width = last ? rest : band;
            piece.rect = QRect(x, whole.top(), width, whole.height());
            piece.position = last ? section->position : QStyleOptionHeader::End;
            QProxyStyle::drawControl(element, &piece, painter, widget);
        }
    }
};

} // namespace

void DrawScrollBarFromPicture(QAbstractScrollArea *area)
{
    // Owned by the area, which made its bars before: they go first.
    area->verticalScrollBar()->setStyle(new KeptScrollBarStyle(area));
    area->horizontalScrollBar()->setStyle(new KeptScrollBarStyle(area));
}

void DrawHeaderSectionsNarrow(QHeaderView *header)
{
    header->setStyle(new NarrowHeaderSectionStyle(header));
}

} // namespace mailbox

#include "platform/AppSupport.h"

#include "platform/Platform.h"

#include <QEvent>
#include <QGuiApplication>
#include <QTimer>
#include <QWidget>
#include <QWindow>

namespace quill {

QtCommandLine::QtCommandLine(char *programName, const char *fallbackName)
    // A program started with an empty argument vector has no name of its own.
    : argv{programName ? programName : const_cast<char *>(fallbackName), nullptr}
{
}

namespace {

QString DesignFace()
{
    return QStringLiteral("ＭＳ Ｐゴシック");
}

// Moves a window once more when the window manager has given it its frame,
// then goes away. Qt learns the frame without telling the widget, so it
// looks after the window is shown: often at first, then less often. It
// reads and moves the client area of the window's handle: on a busy machine
// the widget's frame geometry was seen to keep a frame of nothing after the
// window manager had added one (the client area, not the frame, then stood
// at the place asked for), and a move that counts the frame in was not
// carried out. The frame may come seconds late; waiting for it never fights
// a user, who cannot drag a window that has no frame yet. Without a window
// manager no frame ever comes, and it gives up after a minute.
class FramePlacer : public QObject
{
public:
    FramePlacer(QWidget *window, const QPoint &outerTopLeft)
        : QObject(window), m_window(window), m_target(outerTopLeft)
    {
        setObjectName(QStringLiteral("quill-frame-placer"));
        m_timer.setInterval(50);
        connect(&m_timer, &QTimer::timeout, this, &FramePlacer::check);
        m_window->installEventFilter(this);
        if (m_window->isVisible())
            m_timer.start();
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_window && event->type() == QEvent::Show)
            m_timer.start();
        return false;
    }

private:
    void check()
    {
        QWindow *handle = m_window->windowHandle();
        // Qt forgets the frame for a moment after each move: the last frame
        // seen stands until another is seen.
        if (handle && !handle->frameMargins().isNull())
            m_frame = handle->frameMargins();
        const bool frameKnown = handle && !m_frame.isNull();
        const QPoint corner(m_frame.left(), m_frame.top());
        // A window manager may still place a newly mapped window after its
        // frame is known: done only once the window has stood where it
        // belongs for a few checks in a row.
        const bool inPlace = frameKnown && handle->geometry().topLeft() - corner == m_target;
        if (frameKnown && !inPlace)
            handle->setPosition(m_target + corner);
        m_inPlaceChecks = inPlace ? m_inPlaceChecks + 1 : 0;
        ++m_checks;
        if (m_inPlaceChecks >= SettledChecks || m_checks >= QuickChecks + SlowChecks)
            deleteLater();
        else if (m_checks == QuickChecks)
            m_timer.setInterval(250);
    }

    static constexpr int QuickChecks = 40;  // 2 s at 50 ms
    static constexpr int SlowChecks = 232;  // 58 s more at 250 ms
    static constexpr int SettledChecks = 4;
    QWidget *m_window;
    QPoint m_target;
    QMargins m_frame;
    QTimer m_timer;
    int m_checks = 0;
    int m_inPlaceChecks = 0;
};

} // namespace

bool PlatformPlacesWindows()
{
    const QString name = QGuiApplication::platformName();
    return name == QLatin1String("xcb") || name == QLatin1String("offscreen");
}

void PlaceWindow(QWidget *window, const QPoint &outerTopLeft)
{
    window->move(outerTopLeft);
    // The latest placement wins over one still waiting for the frame.
    const QString placerName = QStringLiteral("quill-frame-placer");
    for (QObject *earlier : window->findChildren<QObject *>(placerName, Qt::FindDirectChildrenOnly))
        delete earlier;
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        new FramePlacer(window, outerTopLeft);
}

QPoint OuterTopLeft(const QWidget *window)
{
    const QWindow *handle = window->windowHandle();
    return handle ? handle->framePosition() : window->pos();
}

void InstallJapaneseFonts()
{
    // No Debian font answers to the windows' face, and fontconfig's own
    // fallback has no Japanese glyphs: name the Japanese fonts outright.
    const QStringList japanese = {QStringLiteral("IPAPGothic"), QStringLiteral("Noto Sans CJK JP")};
    QFont::insertSubstitutions(DesignFace(), japanese);
    QFont::insertSubstitutions(QStringLiteral("MS PGothic"), japanese);
}

QFont DesignFont()
{
    QFont font(DesignFace());
    font.setPixelSize(12);
    return font;
}

void ShowErrorBox(QWidget *parent, const QString &appTitle, const QString &message)
{
    platform().messageBox(parent, ErrorBoxText(message), appTitle, MessageIcon::Error);
}

} // namespace quill

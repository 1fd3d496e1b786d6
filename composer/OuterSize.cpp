/*
 * Gives a top-level window a designed outer size, frame included. The constructor first sets the
 * client area to the whole outer size as a guess. The event filter then watches Show and Move
 * events until the platform reports frame margins, and shrinks the client area by those margins a
 * single time.
 */
#include "composer/OuterSize.h"

#include <QEvent>
#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

namespace composer {

OuterSize::OuterSize(QWidget *window, QSize outer)
    : QObject(window), m_window(window), m_outer(outer)
{
    m_window->resize(outer);
    m_window->installEventFilter(this);
}

bool OuterSize::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_window && !m_done
        && (event->type() == QEvent::Show || event->type() == QEvent::Move))
        apply();
    return QObject::eventFilter(watched, event);
}

void OuterSize::apply()
{
    QWindow *handle = m_window->windowHandle();
    if (!handle || !m_window->isVisible())
        return;
    const QMargins frame = handle->frameMargins();
    // Under X the frame may come later from the window manager, or never.
    if (frame.isNull() && QGuiApplication::platformName() == QLatin1String("xcb"))
        return;
    // The flag is set before the resize, so no later Show or Move applies the margins again. For
    // example, an outer size of 646 x 484 with margins of 4, 30, 4 and 4 gives a client area of
    // 638 x 450.
    m_done = true;
    m_window->resize(m_outer.width() - frame.left() - frame.right(),
                     m_outer.height() - frame.top() - frame.bottom());
}

} // namespace composer

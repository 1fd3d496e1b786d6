#pragma once

#include <QObject>
#include <QSize>

class QWidget;

namespace composer {

// Gives a top-level window its designed outer size (frame included) once
// the frame is known: at the first show, or at the first move after it
// when the window manager adds the frame later.
class OuterSize : public QObject
{
public:
    OuterSize(QWidget *window, QSize outer);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void apply();

    QWidget *m_window;
    QSize m_outer;
    bool m_done = false;
};

} // namespace composer

#pragma once

#include "mailstore/MailError.h"

#include <QFont>
#include <QPoint>
#include <QString>

class QWidget;

namespace quill {

// The command line a program hands to QApplication: its own name and
// nothing else. No program takes a Qt option, and the composer's arguments
// are the words of a subject that another account wrote; Qt must never
// read "-platform", "-stylesheet" or "-display" out of them. Keep it alive
// as long as the QApplication.
struct QtCommandLine
{
    explicit QtCommandLine(char *programName, const char *fallbackName);
    int argc = 1;
    char *argv[2];
};

// The windows' face "ＭＳ Ｐゴシック" (and "MS PGothic") mapped onto installed
// Japanese fonts: IPAPGothic first, then Noto Sans CJK JP. Call once after
// the QApplication exists.
void InstallJapaneseFonts();
// "ＭＳ Ｐゴシック", 12 pixels high: the font of every window.
QFont DesignFont();

// Whether the windowing system lets a program place its windows and report
// where they stand (X11; also the offscreen platform of the tests). Wayland
// does neither: positions are then neither restored nor saved.
bool PlatformPlacesWindows();

// Puts a top-level window's outer top-left corner (frame included) at
// outerTopLeft. Under X the window manager adds the frame only after the
// window is mapped, and Qt then places the client area where the frame was
// asked for; so the window is moved once more when its frame becomes known.
void PlaceWindow(QWidget *window, const QPoint &outerTopLeft);
// Where a top-level window's outer top-left corner stands now: from its
// window, whose frame is current, not from the widget's, which may not be.
QPoint OuterTopLeft(const QWidget *window);

// The application's error box: modal, error icon, OK, captioned with the
// application title, text ErrorBoxText(message).
void ShowErrorBox(QWidget *parent, const QString &appTitle, const QString &message);

// Runs one event handler; a MailError it raises ends it and is shown in the
// error box, and the program goes on with the next event. Returns whether
// the handler ran to its end.
template<typename Handler>
bool RunHandler(QWidget *parent, const QString &appTitle, Handler &&handler)
{
    try {
        handler();
        return true;
    } catch (const MailError &error) {
        ShowErrorBox(parent, appTitle, error.message());
        return false;
    }
}

} // namespace quill

/*
 * Gives the program's icon from the desktop theme, falling back to PNG copies built into the
 * program, and sets the desktop file name.
 */
#include "packaging/icons/ProgramIcon.h"

#include <QFile>
#include <QGuiApplication>

namespace quill {

namespace {

QIcon BuiltInIcon(const QString &name)
{
    QIcon icon;
    for (int size : {16, 32, 48, 64}) {
        // Only the sizes present in the resources are added; with none present, the fallback icon
        // is empty.
        const QString path = QStringLiteral(":/quill-icons/%1x%1/apps/%2.png").arg(size).arg(name);
        if (QFile::exists(path))
            icon.addFile(path, QSize(size, size));
    }
    return icon;
}

} // namespace

QIcon ProgramIcon(const QString &name)
{
    return QIcon::fromTheme(name, BuiltInIcon(name));
}

void SetDesktopEntry(const QString &name)
{
    QGuiApplication::setDesktopFileName(name);
    QGuiApplication::setWindowIcon(ProgramIcon(name));
}

} // namespace quill

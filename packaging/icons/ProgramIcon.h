#pragma once

#include <QIcon>
#include <QString>

namespace quill {

// The icon named `name` ("org.quillbox.QUB" and so on) from the desktop's
// icon theme, where the package installs it; where the theme lacks it (a
// build run from its own folder), the copy built into the program at 16, 32,
// 48 and 64 pixels.
QIcon ProgramIcon(const QString &name);

// Names the program after its desktop entry `name`: the desktop file name,
// by which Wayland desktops find the entry, and the windows' icon.
void SetDesktopEntry(const QString &name);

} // namespace quill

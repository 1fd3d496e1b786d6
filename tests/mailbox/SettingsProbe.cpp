// Reads the mailbox's settings in a process of its own and prints them, so
// that a test sees what a later run of the program would read.

#include "mailstore/Settings.h"

#include <QCoreApplication>
#include <QSettings>
#include <QTextStream>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    const QSettings raw(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Brindlewood"),
                        QStringLiteral("QUB"));
    quill::SettingsStore store;
    auto present = [&](const char *key) { return raw.contains(QLatin1String(key)); };
    auto line = [&](const char *key, const QString &value) {
        out << key << '=' << (present(key) ? value : QStringLiteral("<absent>")) << '\n';
    };
    line("Window/Left", QString::number(store.readInteger(QStringLiteral("Window"), QStringLiteral("Left"), -1)));
    line("Window/Top", QString::number(store.readInteger(QStringLiteral("Window"), QStringLiteral("Top"), -1)));
    line("ReceiveWave/WinBeep",
         store.readBool(QStringLiteral("ReceiveWave"), QStringLiteral("WinBeep"), false)
             ? QStringLiteral("true")
             : QStringLiteral("false"));
    line("ReceiveWave/FileName", store.readString(QStringLiteral("ReceiveWave"), QStringLiteral("FileName"), QString()));
    return 0;
}

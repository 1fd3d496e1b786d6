// Writes or prints the settings from a process of its own:
//   settings_writer window <rounds>   writes Window Left/Top = n, n+1
//   settings_writer wave <rounds>     writes ReceiveWave WinBeep/FileName
//   settings_writer dump              prints the values the programs read
// Every round opens the store afresh, as a closing program does.

#include "mailstore/MailError.h"
#include "mailstore/Settings.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2)
        return 2;
    const QString mode = args[1];
    const int rounds = args.size() > 2 ? args[2].toInt() : 0;
    const QString window = QStringLiteral("Window");
    const QString wave = QStringLiteral("ReceiveWave");
    try {
        if (mode == QLatin1String("dump")) {
            quill::SettingsStore store;
            std::printf("Left=%d\nTop=%d\nWinBeep=%d\nFileName=%s\n",
                        store.readInteger(window, QStringLiteral("Left"), 64),
                        store.readInteger(window, QStringLiteral("Top"), 64),
                        int(store.readBool(wave, QStringLiteral("WinBeep"), true)),
                        qPrintable(store.readString(wave, QStringLiteral("FileName"), QString())));
            return 0;
        }
        for (int n = 1; n <= rounds; ++n) {
            quill::SettingsStore store;
            if (mode == QLatin1String("window")) {
                store.writeInteger(window, QStringLiteral("Left"), n);
                store.writeInteger(window, QStringLiteral("Top"), n + 1);
            } else {
                store.writeBool(wave, QStringLiteral("WinBeep"), n % 2 == 0);
                store.writeString(wave, QStringLiteral("FileName"),
                                  QStringLiteral("/sounds/chime%1.wav").arg(n));
            }
        }
    } catch (const quill::MailError &e) {
        std::printf("error=%s\n", e.what());
        return 1;
    }
    return 0;
}

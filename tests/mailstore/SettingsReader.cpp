// Helper for the settings tests: opens the store in a process of its own and
// prints what one read or write gives, or the error's message.
//   mailstore_settings_reader string|int|bool|write SECTION NAME VALUE
//   mailstore_settings_reader open
#include "mailstore/MailError.h"
#include "mailstore/Settings.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments().mid(1);
    QString out;
    try {
        quill::SettingsStore store;
        const QString op = args.value(0);
        const QString section = args.value(1), name = args.value(2), value = args.value(3);
        if (op == QLatin1String("string"))
            out = store.readString(section, name, value);
        else if (op == QLatin1String("int"))
            out = QString::number(store.readInteger(section, name, value.toInt()));
        else if (op == QLatin1String("bool"))
            out = store.readBool(section, name, value == QLatin1String("1")) ? QStringLiteral("1")
                                                                             : QStringLiteral("0");
        else if (op == QLatin1String("write"))
            store.writeString(section, name, value);
        else if (op != QLatin1String("open"))
            return 2;
    } catch (const quill::MailError &e) {
        out = QStringLiteral("error: ") + e.message();
    }
    std::fputs(out.toUtf8().constData(), stdout);
    return 0;
}

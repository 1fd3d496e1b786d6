/*
 * Connects an ArrivalWatch to a DesktopNotifier. Each arrived batch is dropped while the switch is
 * off; otherwise the writer check is reset and Announce plays the sound and shows one notice.
 * Choosing the notice's action starts the mailbox program on that mail. Settings are read afresh
 * at each call.
 */
#include "watcher/Watcher.h"

#include "mailbox/MailList.h"
#include "mailstore/MailError.h"
#include "mailstore/Settings.h"
#include "platform/Platform.h"

#include <unistd.h>

namespace watcher {

bool WatchEnabled()
{
    try {
        quill::SettingsStore settings;
        // A missing key counts as on.
        return settings.readBool(QLatin1String(SettingsSection), QLatin1String(EnabledKey), true);
    } catch (const quill::MailError &) {
        return true; // a setting that cannot be read leaves its default
    }
}

void Announce(QList<quill::MailRow> rows, DesktopNotifier &notifier, quill::WriterCheck &writers)
{
    if (rows.isEmpty())
        return;
    quill::Platform &platform = quill::platform();
    // With unreadable settings these defaults give the plain beep.
    bool winBeep = true;
    QString fileName;
    try {
        quill::SettingsStore settings;
        winBeep = settings.readBool(QStringLiteral("ReceiveWave"), QStringLiteral("WinBeep"), true);
        fileName = settings.readString(QStringLiteral("ReceiveWave"), QStringLiteral("FileName"), QString());
    } catch (const quill::MailError &) {
        // The default sound, as the checker does.
    }
    // WinBeep takes precedence over a chosen file; with neither, nothing plays.
    if (winBeep)
        platform.beep();
    else if (!fileName.isEmpty())
        platform.playWave(fileName);

    for (quill::MailRow &row : rows) {
        // A row without a readable mail is replaced by the list's placeholder, formatted with the
        // platform's date formats.
        if (!row.readable || !row.mail)
            row = mailbox::PlaceholderRow(row, platform.dateTimeFormats());
    }
    // rows is not empty here, and its first row is the first in folder order.
    notifier.notify(rows, writers, rows.first().fileName().toByteArray());
}

Watcher::Watcher(quill::Fd received, QDBusConnection bus, const QString &programDir, QObject *parent)
    : QObject(parent)
    , m_watch(std::move(received))
    , m_notifier(std::move(bus))
    , m_writers(quill::platform(), ::geteuid())
{
    connect(&m_watch, &ArrivalWatch::arrived, this, [this](const QList<quill::MailRow> &rows) {
        // The switch is checked first, so while it is off the writer check is not reset either.
        if (!WatchEnabled())
            return;
        // Accounts added or renamed since the last arrival are seen.
        m_writers.forget();
        Announce(rows, m_notifier, m_writers);
    });
    connect(&m_notifier, &DesktopNotifier::openRequested, this, [programDir](const QByteArray &mailName) {
        // programDir is joined to "QUB" with no separator added, so it must end with one; it is
        // also the working directory.
        quill::platform().startProgram(programDir + QStringLiteral("QUB"), {mailName}, programDir);
    });
}

} // namespace watcher

#pragma once

#include "watcher/ArrivalWatch.h"
#include "watcher/DesktopNotifier.h"

#include "mailstore/Fd.h"
#include "mailstore/MailWriter.h"
#include "mailstore/SummaryCache.h"

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QString>

namespace watcher {

// The settings section of the watcher, and its off switch: "Notify" (on
// unless set to 0, as every yes-or-no setting is stored). Read afresh at every arrival, so that turning it
// off takes effect at once.
inline constexpr const char *SettingsSection = "Watch";
inline constexpr const char *EnabledKey = "Notify";
bool WatchEnabled();

// Announces mails that arrived together: the arrival sound she chose (as
// the checker plays it) and one desktop notice for all of them, whose
// action opens the mailbox on the first. The sound plays whether or not a
// notification server answers. Rows that cannot be read are told as the
// list shows them.
void Announce(QList<quill::MailRow> rows, DesktopNotifier &notifier, quill::WriterCheck &writers);

// The watcher of one session: her Received, opened and checked by the
// caller, watched for arrivals that are announced while the off switch is
// on; a notice's action starts the mailbox of programDir on the notice's
// first mail (a running mailbox is brought forward and shows it).
class Watcher : public QObject
{
    Q_OBJECT

public:
    Watcher(quill::Fd received, QDBusConnection bus, const QString &programDir, QObject *parent = nullptr);

    ArrivalWatch &arrivals() { return m_watch; }

private:
    ArrivalWatch m_watch;
    DesktopNotifier m_notifier;
    quill::WriterCheck m_writers;
};

} // namespace watcher

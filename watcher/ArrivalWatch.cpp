/*
 * Watches one folder for arriving mails and emits each batch as rows. A kernel event starts a 300
 * ms single-shot timer that runs check(). Where the watch needs polling, a repeating timer runs
 * check(true), and m_names holds the names seen at the last look so that only new names count.
 * check() collects event names that are mail files, adds the names a poll finds new, reads each
 * into a row in folder order, and emits them all in one arrived signal.
 */
#include "watcher/ArrivalWatch.h"

#include "mailstore/FolderWatch.h"
#include "mailstore/MailError.h"
#include "mailstore/MailFolderOrder.h"
#include "mailstore/MailStore.h"
#include "mailstore/MailWriter.h"

#include <QSocketNotifier>

namespace watcher {

ArrivalWatch::ArrivalWatch(quill::Fd folder, QObject *parent)
    : QObject(parent)
    , m_folder(std::move(folder))
    , m_watch(std::make_unique<quill::FolderWatch>(m_folder.get()))
{
    // A delivery names a mail only when it is whole: the pause gathers the
    // mails of one sending into one notice.
    m_gather.setSingleShot(true);
    m_gather.setInterval(300);
    connect(&m_gather, &QTimer::timeout, this, [this] { check(); });
    // A negative eventFd gives no kernel events, so only the poll, if any, can tell.
    if (m_watch->eventFd() >= 0) {
        m_events = std::make_unique<QSocketNotifier>(m_watch->eventFd(), QSocketNotifier::Read);
        connect(m_events.get(), &QSocketNotifier::activated, this, [this] {
            // The timer is never restarted while running, so a steady stream of events still gets
            // a check 300 ms after the first one.
            if (!m_gather.isActive())
                m_gather.start();
        });
    }
    if (m_watch->needsPoll()) {
        try {
            // These names are the baseline, so mails present at the start are never told.
            const QList<QByteArray> names = quill::MailFileNamesAt(m_folder.get());
            m_names = QSet<QByteArray>(names.cbegin(), names.cend());
        } catch (const quill::MailError &) {
            // Unreadable for now: the first poll that reads it tells nothing.
        }
        m_poll.setInterval(quill::FolderWatch::PollSeconds * 1000);
        connect(&m_poll, &QTimer::timeout, this, [this] { check(true); });
        m_poll.start();
    }
}

ArrivalWatch::~ArrivalWatch() = default;

void ArrivalWatch::check(bool poll)
{
    QList<QByteArray> arrivals;
    const quill::FolderEvents events = m_watch->takeEvents();
    for (const QByteArray &name : events.names) {
        // Where polled, a name already in m_names is skipped, and one told here is added so the
        // next poll does not tell it again.
        if (quill::IsMailFileAt(m_folder.get(), name) && (!m_poll.isActive() || !m_names.contains(name))) {
            arrivals.append(name);
            if (m_poll.isActive())
                m_names.insert(name);
        }
    }
    // The folder is listed only on a poll tick, and only when the watch reports a change since the
    // last poll.
    if (poll && m_watch->changedSincePoll()) {
        try {
            const QList<QByteArray> names = quill::MailFileNamesAt(m_folder.get());
            QSet<QByteArray> now(names.cbegin(), names.cend());
            for (const QByteArray &name : names) {
                if (!m_names.contains(name))
                    arrivals.append(name);
            }
            // Replacing the set drops names that have gone, so a name that leaves and comes back
            // is told again.
            m_names = std::move(now);
        } catch (const quill::MailError &) {
            // A volume away: the next poll looks again.
        }
    }
    if (arrivals.isEmpty())
        return;
    QList<quill::MailRow> rows;
    const quill::WriterPlace place = quill::WriterPlaceOf(m_folder.get());
    for (const QByteArray &name : std::as_const(arrivals))
        rows.insert(quill::MailFolderPlace(rows, name), quill::ReadMailRowAt(m_folder.get(), place, name));
    emit arrived(rows);
}

} // namespace watcher

#pragma once

#include "mailstore/Fd.h"
#include "mailstore/SummaryCache.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSet>
#include <QTimer>

#include <memory>

class QSocketNotifier;

namespace quill {
class FolderWatch;
}

namespace watcher {

// Tells of the mails that arrive in one open folder (her Received) while
// the watcher runs: the kernel's events on a local disk, and on a network
// volume also a poll of the folder's times. Mails already there at the
// start, or gone again, are never told; nor, on a local disk, those of a
// burst that overflows the kernel's queue (thousands at once), which the
// mailbox still lists.
class ArrivalWatch : public QObject
{
    Q_OBJECT

public:
    explicit ArrivalWatch(quill::Fd folder, QObject *parent = nullptr);
    ~ArrivalWatch() override;

    int folderFd() const { return m_folder.get(); }
    // Takes in at once what the watch saw (otherwise done a moment after the
    // kernel tells, or at the poll).
    void check(bool poll = false);

signals:
    // Mails that arrived together, as rows read from their files, in the
    // folder's order; a file that cannot be read has readable false.
    void arrived(const QList<quill::MailRow> &rows);

private:
    quill::Fd m_folder;
    std::unique_ptr<quill::FolderWatch> m_watch;
    std::unique_ptr<QSocketNotifier> m_events;
    QTimer m_gather;
    QTimer m_poll;
    // Only where the folder is polled: the names it held at the last look.
    QSet<QByteArray> m_names;
};

} // namespace watcher

#pragma once

#include "mailstore/ArrivalNotice.h"

#include <QByteArray>
#include <QDBusConnection>
#include <QHash>
#include <QObject>

namespace watcher {

// The desktop's notification service (org.freedesktop.Notifications on the
// session bus). Every call waits at most AnswerMs in all: a missing or
// stuck server costs the notice, never the watcher.
class DesktopNotifier : public QObject
{
    Q_OBJECT

public:
    explicit DesktopNotifier(QDBusConnection bus, QObject *parent = nullptr);

    static constexpr int AnswerMs = 1000;

    // Shows a notice whose action opens the mailbox on mailName. False when
    // no server took it in time.
    bool notify(const QList<quill::MailRow> &rows, quill::WriterCheck &writers, const QByteArray &mailName);

signals:
    // Its action was chosen on the notice of mailName.
    void openRequested(const QByteArray &mailName);

private slots:
    void actionInvoked(uint id, const QString &action);
    void closed(uint id, uint reason);

private:
    QDBusConnection m_bus;
    QHash<uint, QByteArray> m_mails; // notices shown, by id
};

} // namespace watcher

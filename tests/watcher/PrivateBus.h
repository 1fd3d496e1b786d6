#pragma once

// A private session bus and a notification server written for the tests,
// each a process of its own, stopped by its process id.

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace quill::test {

// A session bus of the test's own, stopped by its process id.
class PrivateBus
{
public:
    PrivateBus()
    {
        m_daemon.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1"),
                        QStringLiteral("--address=unix:tmpdir=/tmp")});
        if (m_daemon.waitForStarted(20000) && m_daemon.waitForReadyRead(20000))
            address = QString::fromLocal8Bit(m_daemon.readLine().trimmed());
    }
    ~PrivateBus()
    {
        QDBusConnection::disconnectFromBus(QStringLiteral("watcher-test"));
        m_daemon.terminate();
        m_daemon.waitForFinished(20000);
    }
    QDBusConnection connection() const
    {
        return QDBusConnection::connectToBus(address, QStringLiteral("watcher-test"));
    }

    QString address;

private:
    QProcess m_daemon;
};

// The notification server, in a process of its own (the watcher's calls
// block its thread), stopped by its process id.
class NotificationServer
{
public:
    NotificationServer(const QString &busAddress, const QString &modes)
    {
        m_process.start(QStringLiteral(NOTIFICATION_SERVER), {busAddress, modes});
        ready = m_process.waitForStarted(20000) && m_process.waitForReadyRead(20000)
            && m_process.readLine().trimmed() == "READY";
    }
    ~NotificationServer()
    {
        m_process.terminate();
        m_process.waitForFinished(20000);
    }
    // The notices recorded so far.
    QStringList notices()
    {
        m_process.waitForReadyRead(50);
        while (m_process.canReadLine()) {
            const QString line = QString::fromUtf8(m_process.readLine().trimmed());
            if (line.startsWith(QLatin1String("NOTIFY ")))
                m_notices.append(line.mid(7));
        }
        return m_notices;
    }

    bool ready = false;

private:
    QProcess m_process;
    QStringList m_notices;
};

} // namespace quill::test

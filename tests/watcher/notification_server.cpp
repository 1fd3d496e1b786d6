// A notification server for the watcher's tests: takes the name
// org.freedesktop.Notifications on the bus given as argument 1, and
// prints every notice it is given as one line on standard output:
// "NOTIFY <app>|<summary>|<body, line breaks as \n>|<actions, comma-separated>".
// Argument 2 says how it behaves: its capabilities, comma-separated
// ("body-markup", "actions"), plus "click" (it chooses the action of every
// notice at once) or "mute" (it never answers a call).
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include <cstdio>

class Server : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    Server(QDBusConnection bus, QStringList modes) : m_bus(std::move(bus)), m_modes(std::move(modes)) {}

public slots:
    QStringList GetCapabilities(const QDBusMessage &message)
    {
        if (m_modes.contains(QStringLiteral("mute")))
            message.setDelayedReply(true);
        QStringList capabilities = m_modes;
        capabilities.removeAll(QStringLiteral("click"));
        capabilities.removeAll(QStringLiteral("mute"));
        return capabilities;
    }
    uint Notify(const QString &app, uint, const QString &, const QString &summary, const QString &body,
                const QStringList &actions, const QVariantMap &, int, const QDBusMessage &message)
    {
        if (m_modes.contains(QStringLiteral("mute"))) {
            message.setDelayedReply(true);
            return 0;
        }
        QString shownBody = body;
        shownBody.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
        std::printf("NOTIFY %s|%s|%s|%s\n", qUtf8Printable(app), qUtf8Printable(summary),
                    qUtf8Printable(shownBody), qUtf8Printable(actions.join(QLatin1Char(','))));
        std::fflush(stdout);
        const uint id = ++m_lastId;
        if (m_modes.contains(QStringLiteral("click")) && !actions.isEmpty()) {
            QTimer::singleShot(100, this, [this, id, action = actions.first()] {
                QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                                 QStringLiteral("org.freedesktop.Notifications"),
                                                                 QStringLiteral("ActionInvoked"));
                signal << id << action;
                m_bus.send(signal);
            });
        }
        return id;
    }
    void CloseNotification(uint) {}
    QString GetServerInformation(QString &vendor, QString &version, QString &spec)
    {
        vendor = QStringLiteral("test");
        version = QStringLiteral("1");
        spec = QStringLiteral("1.2");
        return QStringLiteral("test-server");
    }

private:
    QDBusConnection m_bus;
    QStringList m_modes;
    uint m_lastId = 0;
};

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc < 3)
        return 2;
    QDBusConnection bus = QDBusConnection::connectToBus(QString::fromLocal8Bit(argv[1]), QStringLiteral("server"));
    Server server(bus, QString::fromLocal8Bit(argv[2]).split(QLatin1Char(','), Qt::SkipEmptyParts));
    if (!bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &server,
                            QDBusConnection::ExportAllSlots)
        || !bus.registerService(QStringLiteral("org.freedesktop.Notifications")))
        return 1;
    std::printf("READY\n");
    std::fflush(stdout);
    return app.exec();
}

#include "notification_server.moc"

/*
 * Sends arrival notices to the desktop notification service over D-Bus and remembers each shown
 * notice's id with its mail name until the server reports it closed. The constructor subscribes to
 * the server's ActionInvoked and NotificationClosed signals. An action on a remembered id whose
 * key is "default" becomes openRequested.
 */
#include "watcher/DesktopNotifier.h"

#include <QDBusMessage>
#include <QDBusReply>
#include <QDeadlineTimer>
#include <QStringList>
#include <QVariantMap>

namespace watcher {

namespace {

const QString Service = QStringLiteral("org.freedesktop.Notifications");
const QString Path = QStringLiteral("/org/freedesktop/Notifications");
const QString Interface = QStringLiteral("org.freedesktop.Notifications");
// "default" is the action key the notification spec uses for activating the notice itself.
const QString OpenAction = QStringLiteral("default");

} // namespace

DesktopNotifier::DesktopNotifier(QDBusConnection bus, QObject *parent)
    : QObject(parent)
    , m_bus(std::move(bus))
{
    m_bus.connect(Service, Path, Interface, QStringLiteral("ActionInvoked"), this,
                  SLOT(actionInvoked(uint, QString)));
    m_bus.connect(Service, Path, Interface, QStringLiteral("NotificationClosed"), this,
                  SLOT(closed(uint, uint)));
}

bool DesktopNotifier::notify(const QList<quill::MailRow> &rows, quill::WriterCheck &writers,
                             const QByteArray &mailName)
{
    if (!m_bus.isConnected())
        return false;
    // One deadline covers both calls: if GetCapabilities takes 700 ms, Notify gets the remaining
    // 300 ms.
    const QDeadlineTimer deadline(AnswerMs);
    const QDBusReply<QStringList> capabilities = m_bus.call(
        QDBusMessage::createMethodCall(Service, Path, Interface, QStringLiteral("GetCapabilities")),
        QDBus::Block, AnswerMs);
    if (!capabilities.isValid() || deadline.hasExpired())
        return false;
    // Text others wrote stays plain text: escaped where it would be read as
    // markup.
    const quill::ArrivalNotice notice =
        quill::NoticeFor(rows, writers, capabilities.value().contains(QStringLiteral("body-markup")));
    QStringList actions;
    if (capabilities.value().contains(QStringLiteral("actions")))
        actions = {OpenAction, QStringLiteral("メールボックスで開く")};
    QDBusMessage call = QDBusMessage::createMethodCall(Service, Path, Interface, QStringLiteral("Notify"));
    const QVariantMap hints{{QStringLiteral("category"), QStringLiteral("email.arrived")},
                            {QStringLiteral("desktop-entry"), QStringLiteral("org.quillbox.QUB")}};
    // Arguments in Notify's order: app name, replaces id 0 for a new notice, icon, summary, body,
    // actions, hints, and an expire timeout of -1 for the server's default.
    call << QStringLiteral("Quillbox") << uint(0) << QStringLiteral("org.quillbox.QUB") << notice.summary
         << notice.body << actions << hints << int(-1);
    // The timeout stays at least 1 ms, because -1 would mean the bus's default timeout rather than
    // a short wait.
    const QDBusReply<uint> id = m_bus.call(call, QDBus::Block, int(std::max<qint64>(1, deadline.remainingTime())));
    if (!id.isValid())
        return false;
    // Ids not in this map, such as notices of other programs, are ignored by actionInvoked.
    m_mails.insert(id.value(), mailName);
    return true;
}

void DesktopNotifier::actionInvoked(uint id, const QString &action)
{
    const auto found = m_mails.constFind(id);
    if (found != m_mails.cend() && action == OpenAction)
        emit openRequested(*found);
}

void DesktopNotifier::closed(uint id, uint)
{
    // Forgetting closed notices keeps the map to the notices still shown; the reason is not used.
    m_mails.remove(id);
}

} // namespace watcher

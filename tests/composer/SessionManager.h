#pragma once

// A session manager of the test's own (the X session management protocol
// through libSM), enough for one client: it registers it, asks it to save
// itself for a log-off and tells it to die, as a desktop's session manager
// does when she logs off. It listens on a local socket only.

#include <QByteArray>
#include <QList>
#include <QDeadlineTimer>
#include <QThread>

#include <X11/ICE/ICElib.h>
#include <X11/SM/SMlib.h>

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

// libICE's own switch for its transports: without it, it would also listen
// on TCP.
extern "C" int _IceTransNoListen(const char *protocol);

namespace {

class SessionManager
{
public:
    SessionManager()
    {
        for (const char *protocol : {"tcp", "inet", "inet6"})
            _IceTransNoListen(protocol);
        // A client gone is seen by IceProcessMessages; by default libICE
        // would end the whole test there.
        IceSetIOErrorHandler([](IceConn) {});
        char error[256] = {};
        if (!SmsInitialize("quillbox-test", "1.0", &SessionManager::newClient, this, &SessionManager::allowHost,
                           sizeof error, error))
            return;
        int count = 0;
        if (!IceListenForConnections(&count, &m_listeners, sizeof error, error) || count == 0)
            return;
        m_listenerCount = count;
        for (int i = 0; i < count; ++i)
            IceSetHostBasedAuthProc(m_listeners[i], &SessionManager::allowHost);
        char *ids = IceComposeNetworkIdList(count, m_listeners);
        address = QByteArray(ids);
        free(ids);
    }

    ~SessionManager()
    {
        if (m_client)
            SmsCleanUp(m_client);
        if (m_ice)
            IceCloseConnection(m_ice);
        if (!m_listeners)
            return;
        // The local socket's file, which libICE does not always remove.
        QList<QByteArray> sockets;
        for (int i = 0; i < m_listenerCount; ++i) {
            char *name = IceGetListenConnectionString(m_listeners[i]);
            const QByteArray text(name);
            free(name);
            const int path = text.indexOf(":/");
            if (text.startsWith("local/") && path > 0)
                sockets.append(text.mid(path + 1));
        }
        IceFreeListenObjs(m_listenerCount, m_listeners);
        for (const QByteArray &socket : sockets)
            ::unlink(socket.constData());
    }

    // What SESSION_MANAGER names for a client; empty when it could not listen.
    QByteArray address;

    // Serves the client until check() holds or the time is up.
    template <typename Check> bool serveUntil(Check check, int seconds = 60)
    {
        QDeadlineTimer deadline(seconds * 1000);
        while (!check()) {
            if (deadline.hasExpired())
                return false;
            serveOnce(100);
        }
        return true;
    }

    bool registered() const { return m_client && m_registered; }
    bool saveDone() const { return m_saveDone; }
    bool saveSucceeded() const { return m_saveSucceeded; }

    // A log-off: save your data and state, the session is shutting down;
    // she may be asked (interaction of any kind allowed).
    void saveForLogOff()
    {
        m_saveDone = false;
        SmsSaveYourself(m_client, SmSaveBoth, True, SmInteractStyleAny, False);
        IceFlush(m_ice);
    }

    void die()
    {
        SmsDie(m_client);
        IceFlush(m_ice);
    }

private:
    void serveOnce(int timeoutMs)
    {
        std::vector<pollfd> fds;
        for (int i = 0; i < m_listenerCount; ++i)
            fds.push_back({IceGetListenConnectionNumber(m_listeners[i]), POLLIN, 0});
        if (m_ice)
            fds.push_back({IceConnectionNumber(m_ice), POLLIN, 0});
        if (::poll(fds.data(), fds.size(), timeoutMs) <= 0)
            return;
        for (int i = 0; i < m_listenerCount; ++i) {
            if (!(fds[i].revents & POLLIN) || m_ice)
                continue;
            IceAcceptStatus status;
            IceConn connection = IceAcceptConnection(m_listeners[i], &status);
            if (!connection)
                continue;
            // The connection's own setup comes first.
            QDeadlineTimer deadline(30000);
            IceConnectStatus state;
            while ((state = IceConnectionStatus(connection)) == IceConnectPending && !deadline.hasExpired())
                IceProcessMessages(connection, nullptr, nullptr);
            if (state == IceConnectAccepted)
                m_ice = connection;
            else
                IceCloseConnection(connection);
        }
        if (m_ice && (fds.back().revents & (POLLIN | POLLHUP))
            && IceProcessMessages(m_ice, nullptr, nullptr) == IceProcessMessagesIOError) {
            if (m_client)
                SmsCleanUp(m_client);
            m_client = nullptr;
            IceCloseConnection(m_ice);
            m_ice = nullptr;
        }
    }

    // Lets in the local client that brings no key (libICE frees the name).
    static Bool allowHost(char *)
    {
        return True;
    }

    static Status newClient(SmsConn client, SmPointer data, unsigned long *mask, SmsCallbacks *callbacks,
                            char **failure)
    {
        auto *self = static_cast<SessionManager *>(data);
        if (self->m_client) {
            *failure = strdup("one client only");
            return 0;
        }
        self->m_client = client;
        *mask = SmsRegisterClientProcMask | SmsInteractRequestProcMask | SmsInteractDoneProcMask
            | SmsSaveYourselfRequestProcMask | SmsSaveYourselfP2RequestProcMask | SmsSaveYourselfDoneProcMask
            | SmsCloseConnectionProcMask | SmsSetPropertiesProcMask | SmsDeletePropertiesProcMask
            | SmsGetPropertiesProcMask;
        callbacks->register_client.callback = [](SmsConn conn, SmPointer manager, char *previous) -> Status {
            free(previous);
            char *id = SmsGenerateClientID(conn);
            const Status replied = SmsRegisterClientReply(conn, id);
            free(id);
            static_cast<SessionManager *>(manager)->m_registered = replied != 0;
            return replied;
        };
        callbacks->register_client.manager_data = self;
        callbacks->interact_request.callback = [](SmsConn conn, SmPointer, int) { SmsInteract(conn); };
        callbacks->interact_done.callback = [](SmsConn, SmPointer, Bool) {};
        callbacks->save_yourself_request.callback = [](SmsConn, SmPointer, int, Bool, int, Bool, Bool) {};
        callbacks->save_yourself_phase2_request.callback = [](SmsConn conn, SmPointer) {
            SmsSaveYourselfPhase2(conn);
        };
        callbacks->save_yourself_done.callback = [](SmsConn conn, SmPointer manager, Bool success) {
            auto *that = static_cast<SessionManager *>(manager);
            that->m_saveDone = true;
            that->m_saveSucceeded = success;
            SmsSaveComplete(conn);
        };
        callbacks->save_yourself_done.manager_data = self;
        callbacks->close_connection.callback = [](SmsConn, SmPointer, int count, char **reasons) {
            SmFreeReasons(count, reasons);
        };
        callbacks->set_properties.callback = [](SmsConn, SmPointer, int count, SmProp **properties) {
            for (int i = 0; i < count; ++i)
                SmFreeProperty(properties[i]);
            free(properties);
        };
        callbacks->delete_properties.callback = [](SmsConn, SmPointer, int count, char **names) {
            for (int i = 0; i < count; ++i)
                free(names[i]);
            free(names);
        };
        callbacks->get_properties.callback = [](SmsConn conn, SmPointer) { SmsReturnProperties(conn, 0, nullptr); };
        return 1;
    }

    IceListenObj *m_listeners = nullptr;
    int m_listenerCount = 0;
    IceConn m_ice = nullptr;
    SmsConn m_client = nullptr;
    bool m_registered = false;
    bool m_saveDone = false;
    bool m_saveSucceeded = false;
};

} // namespace

#include "platform/LinuxPlatform.h"

#include "mailstore/Accounts.h"
#include "mailstore/MailError.h"
#include "mailstore/MailName.h"
#include "platform/LinuxDetail.h"
#include "platform/SoundPlayer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLocalSocket>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quill {

namespace {

// How long either side of the activation socket waits for the other.
constexpr int ConnectTimeoutMs = 1000;
constexpr int AnswerTimeoutMs = 3000;
constexpr int RequestTimeoutMs = 2000;

QByteArray ExecutablePath()
{
    std::vector<char> buffer(PATH_MAX);
    for (;;) {
        const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0)
            return QByteArray();
        if (size_t(length) < buffer.size())
            return QByteArray(buffer.data(), length);
        buffer.resize(buffer.size() * 2);
    }
}

// Connects to the activation socket name inside the runtime folder; the
// connected descriptor, or invalid when nobody listens there.
Fd ConnectActivation(const detail::PrivateFolder &folder, const QByteArray &name,
                     int timeoutMs)
{
    sockaddr_un address;
    if (!detail::SocketAddressIn(folder.fd.get(), name, &address))
        return {};
    Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.valid())
        return {};
    if (::connect(socket.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS && errno != EAGAIN)
            return {};
        pollfd ready{socket.get(), POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        if (::poll(&ready, 1, timeoutMs) != 1
            || ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
            return {};
    }
    // The folder is the user's alone, so only her programs (or root) can
    // listen there; the peer is checked all the same.
    const std::optional<uid_t> peer = detail::PeerUid(socket.get());
    if (!peer || *peer != ::geteuid())
        return {};
    return socket;
}

// The server side of one activation connection: same user, one well-formed
// request within a short time, then the fixed answer.
void ServeActivation(QLocalSocket *socket, QObject *server,
                     const ActivationHandler &onActivate)
{
    QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    const std::optional<uid_t> peer = detail::PeerUid(socket->socketDescriptor());
    if (!peer || *peer != ::geteuid()) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    QTimer::singleShot(RequestTimeoutMs, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    auto received = std::make_shared<QByteArray>();
    static constexpr qsizetype limit =
        detail::ActivationRequestPrefix.size() + detail::MaxActivationToken + detail::MaxActivationMail + 2;
    auto readRequest = [socket, server, received, onActivate] {
        received->append(socket->read(limit - received->size()));
        if (const std::optional<detail::Activation> request = detail::ParseActivationRequest(*received)) {
            QObject::disconnect(socket, &QLocalSocket::readyRead, nullptr, nullptr);
            socket->write(detail::ActivationAnswer.data(), detail::ActivationAnswer.size());
            socket->disconnectFromServer();
            // Raising the window may run an event loop of its own: not from
            // inside the socket's signal, which may then be gone.
            if (onActivate) {
                QTimer::singleShot(0, server, [onActivate, asked = *request] {
                    onActivate(asked.token, asked.mail);
                });
            }
        } else if (!detail::ActivationRequestIncomplete(*received)) {
            QObject::disconnect(socket, &QLocalSocket::readyRead, nullptr, nullptr);
            socket->abort();
            socket->deleteLater();
        }
    };
    QObject::connect(socket, &QLocalSocket::readyRead, socket, readRequest);
    if (socket->bytesAvailable() > 0)
        readRequest();
}

// Accepts the connections of a listening socket and serves each.
class ActivationServer : public QObject
{
public:
    ActivationServer(Fd listening,
                     ActivationHandler onActivate)
        : m_listening(std::move(listening))
        , m_onActivate(std::move(onActivate))
        , m_notifier(m_listening.get(), QSocketNotifier::Read)
    {
        connect(&m_notifier, &QSocketNotifier::activated, this, &ActivationServer::acceptAll);
    }

private:
    void acceptAll()
    {
        for (;;) {
            const int fd = ::accept4(m_listening.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0)
                return;
            auto *socket = new QLocalSocket(this);
            if (!socket->setSocketDescriptor(fd)) {
                ::close(fd);
                delete socket;
                continue;
            }
            ServeActivation(socket, this, m_onActivate);
        }
    }

    Fd m_listening;
    ActivationHandler m_onActivate;
    QSocketNotifier m_notifier;
};

} // namespace

struct LinuxPlatform::Private
{
    // Servers are children of the application object when there is one, so
    // they go with it; the pointers then clear themselves.
    std::map<QString, QPointer<ActivationServer>> servers;
};

LinuxPlatform::LinuxPlatform()
    : d(new Private)
{
}

LinuxPlatform::~LinuxPlatform()
{
    for (auto &[title, server] : d->servers) {
        if (server && !server->parent())
            delete server.data();
    }
    delete d;
}

QString LinuxPlatform::programDir()
{
    const QByteArray path = ExecutablePath();
    const qsizetype slash = path.lastIndexOf('/');
    if (slash < 0)
        return QString();
    return QFile::decodeName(path.left(slash + 1));
}

QString LinuxPlatform::executableName()
{
    const QByteArray path = ExecutablePath();
    return QFile::decodeName(path.mid(path.lastIndexOf('/') + 1));
}

std::optional<QString> LinuxPlatform::logOnName()
{
    const std::optional<QByteArray> name = SystemAccountName(::geteuid());
    if (!name)
        return std::nullopt;
    return QString::fromLocal8Bit(*name);
}

QStringList LinuxPlatform::accountNames()
{
    return LoginAccountNames(ReadAccountDatabase(), ReadUidRange());
}

std::optional<QByteArray> LinuxPlatform::accountName(uid_t uid)
{
    return SystemAccountName(uid);
}

std::optional<uid_t> LinuxPlatform::accountUid(const QByteArray &name)
{
    return SystemAccountUid(name);
}

QDateTime LinuxPlatform::now()
{
    return QDateTime::currentDateTime();
}

DateTimeFormats LinuxPlatform::dateTimeFormats()
{
    // From the environment on every call, as setlocale would choose, rather
    // than Qt's system locale, which is read once at start.
    QString name = detail::EffectiveTimeLocale(qgetenv("LC_ALL"), qgetenv("LC_TIME"),
                                               qgetenv("LANG"));
    if (detail::IsNeutralLocale(name))
        return DateTimeFormats();
    for (const QChar mark : {u'.', u'@'}) { // code set and modifier
        const qsizetype cut = name.indexOf(mark);
        if (cut >= 0)
            name.truncate(cut);
    }
    return detail::FormatsFromLocale(QLocale(name));
}

QRect LinuxPlatform::screenGeometry()
{
    if (!qGuiApp)
        return QRect();
    const QScreen *screen = QGuiApplication::primaryScreen();
    return screen ? screen->geometry() : QRect();
}

void LinuxPlatform::messageBox(QWidget *parent, const QString &text, const QString &caption,
                               MessageIcon icon)
{
    QMessageBox::Icon shown = QMessageBox::NoIcon;
    switch (icon) {
    case MessageIcon::Error:
        shown = QMessageBox::Critical;
        break;
    case MessageIcon::Information:
        shown = QMessageBox::Information;
        break;
    case MessageIcon::None:
        break;
    }
    QMessageBox box(shown, caption, text, QMessageBox::Ok, parent);
    // Texts name files, subjects and senders that others wrote: never
    // markup, so that nothing in them is rendered or loaded.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

QString LinuxPlatform::openFileName(QWidget *parent, const QString &caption, const QString &filter,
                                    const QString &selected)
{
    // The file dialog may change the process's current directory: it is put
    // back afterwards, so that a choice of sound leaves no other trace.
    const int here = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const QString chosen = QFileDialog::getOpenFileName(parent, caption, selected, filter);
    if (here >= 0) {
        [[maybe_unused]] const int rc = ::fchdir(here);
        ::close(here);
    }
    return chosen;
}

bool LinuxPlatform::startProgram(const QString &program, const QList<QByteArray> &arguments,
                                 const QString &workingDirectory)
{
    return detail::StartDetached(QFile::encodeName(program), arguments,
                                 QFile::encodeName(workingDirectory));
}

Fd LinuxPlatform::openCacheFolder()
{
    return Fd(detail::OpenCacheFolder().fd.release());
}

Fd LinuxPlatform::openStateFolder()
{
    return Fd(detail::OpenStateFolder().fd.release());
}

void LinuxPlatform::beep()
{
    detail::PlayNewMailSound();
}

void LinuxPlatform::playWave(const QString &path)
{
    detail::PlaySoundFile(QFile::encodeName(path));
}

bool LinuxPlatform::instanceMarkerExists(const QString &name)
{
    const detail::PrivateFolder folder = detail::OpenRuntimeFolder();
    struct stat info;
    return IsPlainName(QFile::encodeName(name)) && folder.fd.valid()
        && ::fstatat(folder.fd.get(), QFile::encodeName(name).constData(), &info,
                     AT_SYMLINK_NOFOLLOW) == 0;
}

bool LinuxPlatform::addInstanceMarker(const QString &name)
{
    const detail::PrivateFolder folder = detail::OpenRuntimeFolder();
    if (!IsPlainName(QFile::encodeName(name)) || !folder.fd.valid())
        return false;
    const int fd = ::openat(folder.fd.get(), QFile::encodeName(name).constData(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    // Like adding a name that is already registered: the marker is there.
    return errno == EEXIST;
}

bool LinuxPlatform::activateRunningInstance(const QString &title, const QByteArray &mail)
{
    const detail::PrivateFolder folder = detail::OpenRuntimeFolder();
    Fd connected = ConnectActivation(folder, detail::ActivationSocketName(title), ConnectTimeoutMs);
    if (!connected.valid())
        return false;
    QLocalSocket socket;
    if (!socket.setSocketDescriptor(connected.get()))
        return false;
    connected.release();
    const QDeadlineTimer deadline(AnswerTimeoutMs);
    socket.write(detail::ActivationRequest(qgetenv("XDG_ACTIVATION_TOKEN"), mail));
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(int(deadline.remainingTime())))
            return false;
    }
    QByteArray answer;
    const qsizetype wanted = detail::ActivationAnswer.size();
    while (answer.size() < wanted) {
        if (socket.bytesAvailable() == 0
            && !socket.waitForReadyRead(int(deadline.remainingTime()))) {
            break;
        }
        answer += socket.read(wanted - answer.size());
    }
    socket.abort();
    return answer == detail::ActivationAnswer;
}

bool LinuxPlatform::listenForActivation(const QString &title,
                                        ActivationHandler onActivate)
{
    // A pathname socket in a folder only this user can write to: no other
    // account can take the name first, listen in her place or reach her
    // copy (a name in the abstract namespace is open to every account).
    const detail::PrivateFolder folder = detail::OpenRuntimeFolder();
    if (!folder.fd.valid())
        return true; // nowhere safe to answer: run without the hand-over
    const QByteArray name = detail::ActivationSocketName(title);
    sockaddr_un address;
    if (!detail::SocketAddressIn(folder.fd.get(), name, &address))
        return true;

    // Two starts at once must not both find the old socket stale and each
    // replace the other's: the check and the replacement go under a lock.
    Fd lock(::openat(folder.fd.get(), QByteArray(name + ".lock").constData(),
                     O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock.valid() || ::flock(lock.get(), LOCK_EX) != 0)
        return true;
    Fd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listening.valid())
        return true;
    const auto bindAddress = [&] {
        return ::bind(listening.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    };
    if (!bindAddress()) {
        if (errno != EADDRINUSE)
            return true;
        if (ConnectActivation(folder, name, ConnectTimeoutMs).valid())
            return false; // another copy answers
        // Left by a copy that ended without cleaning up: replace it.
        if (::unlinkat(folder.fd.get(), name.constData(), 0) != 0 || !bindAddress())
            return true;
    }
    if (::listen(listening.get(), 16) != 0)
        return true;

    auto server = std::make_unique<ActivationServer>(std::move(listening), std::move(onActivate));
    ActivationServer *answering = server.release();
    if (QCoreApplication *app = QCoreApplication::instance())
        answering->setParent(app);
    QPointer<ActivationServer> &slot = d->servers[title];
    if (slot && !slot->parent())
        delete slot.data();
    slot = answering;
    return true;
}

} // namespace quill

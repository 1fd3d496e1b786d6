// The arrival watcher QUB_Watch: started at log-on, it watches her Received
// for the session and announces every mail that arrives with the arrival
// sound and a desktop notice. One copy per user and desktop; it shows no
// window and waits without using the processor while nothing arrives.
#include "watcher/Watcher.h"

#include "mailstore/MailError.h"
#include "mailstore/MailStore.h"
#include "platform/AppSupport.h"
#include "platform/Platform.h"

#include <QApplication>

int main(int, char *argv[])
{
    quill::QtCommandLine qtCommandLine(argv[0], "QUB_Watch");
    QApplication app(qtCommandLine.argc, qtCommandLine.argv);
    QApplication::setApplicationName(QStringLiteral("QUB_Watch"));
    QApplication::setQuitOnLastWindowClosed(false);
    quill::Platform &platform = quill::platform();

    if (!watcher::WatchEnabled())
        return 0;
    // A second start has nothing to bring forward: it simply ends.
    if (quill::ClaimSingleInstance(platform, platform.executableName(), QStringLiteral("Quillbox Watch"),
                                   [](const QByteArray &, const QByteArray &) {})
        != quill::InstanceStart::Run)
        return 0;
    const std::optional<QString> user = platform.logOnName();
    if (!user || !quill::IsValidUserName(*user))
        return 0;
    const QString programDir = platform.programDir();
    quill::Fd received;
    try {
        received = quill::EnsureUserFolder(programDir, *user, quill::MailFolder::Received).fd;
    } catch (const quill::MailError &error) {
        qWarning("QUB_Watch: %s", qUtf8Printable(error.message()));
        return 1;
    }

    watcher::Watcher watch(std::move(received), QDBusConnection::sessionBus(), programDir);
    return app.exec();
}

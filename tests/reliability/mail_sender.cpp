// Sends mails the way the composer does, without its window, as fast as it
// can: mail_sender <programDir> <sender> <tag> <count> <recipient>...
// After each mail is delivered to everyone it appends "<tag> <n>" to
// <programDir>/sent-<tag>.log with one unbuffered write, so that a test
// that kills it knows which mails were reported sent. A failure prints the
// message the composer would show, and the system's error below it.

#include "MailTraffic.h"

#include "mailstore/Delivery.h"
#include "mailstore/MailError.h"
#include "mailstore/MailFile.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>

#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 6) {
        std::fprintf(stderr, "usage: mail_sender programDir sender tag count recipient...\n");
        return 2;
    }
    const QString programDir = args[1].endsWith(QLatin1Char('/')) ? args[1] : args[1] + QLatin1Char('/');
    const QString sender = args[2];
    const QByteArray tag = args[3].toUtf8();
    const int count = args[4].toInt();
    const QStringList recipients = args.mid(5);
    const QByteArray log = QFile::encodeName(programDir + QStringLiteral("sent-") + args[3]
                                             + QStringLiteral(".log"));
    const int logFd = ::open(log.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (logFd < 0)
        return 2;
    try {
        for (int n = 0; n < count; ++n) {
            const quill::ComposedMail mail = quill::ComposeMailFile(
                sender, recipients.join(QStringLiteral(" , ")).toLatin1(),
                "s " + tag + ' ' + QByteArray::number(n), reliability::TrafficBody(tag, n),
                [] { return QDateTime::currentDateTime(); }, quill::DateTimeFormats{});
            const quill::DeliveryFolders folders = quill::PrepareDelivery(programDir, sender, recipients);
            if (!folders.refusal.isEmpty())
                throw quill::MailError(folders.refusal);
            quill::DeliverCopies(folders, mail);
            const QByteArray line = tag + ' ' + QByteArray::number(n) + '\n';
            if (::write(logFd, line.constData(), size_t(line.size())) != line.size())
                return 2;
        }
    } catch (const quill::MailError &e) {
        // The message as the composer shows it, then the call's error on a
        // line of its own: a refusal is told from a race by it.
        std::fprintf(stderr, "%s\n", e.what());
        if (e.ioCode() != 0)
            std::fprintf(stderr, "errno %d: %s\n", e.ioCode(), std::strerror(e.ioCode()));
        return 1;
    }
    return 0;
}

// One account's programs on one "computer" of a shared tree.
// gluster_probe list <programDir> <user> Received|Saved|Sended
// The folder is opened as hers and listed as the mailbox and checker list
// it (rows with their header fields); then every listed file is read whole
// through a descriptor. One line per file: "OK <tag> <n> <sha1>" for a
// complete mail of the traffic helpers whose listed subject is its own,
// "BAD <name>" for anything else.
// gluster_probe send <programDir> <sender> <tag> <n> <recipient>
// Sends mail number n of tag as the composer does (the same mail as the
// traffic senders' n-th) and prints "sent" once it is delivered; unlike
// them it keeps no log on the volume, so that it can be tried while the
// volume is away.
// Exit 1 with the message on a MailError.

#include "MailTraffic.h"

#include "mailstore/Delivery.h"
#include "mailstore/Fd.h"
#include "mailstore/FileIo.h"
#include "mailstore/MailError.h"
#include "mailstore/MailFile.h"
#include "mailstore/MailStore.h"
#include "mailstore/SummaryCache.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>

#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const bool send = args.size() == 7 && args[1] == QLatin1String("send");
    if (!send && !(args.size() == 5 && args[1] == QLatin1String("list")))
        return 2;
    const QString programDir = args[2].endsWith(QLatin1Char('/')) ? args[2] : args[2] + QLatin1Char('/');
    try {
        if (send) {
            const QByteArray tag = args[4].toUtf8();
            const int n = args[5].toInt();
            const quill::ComposedMail mail = quill::ComposeMailFile(
                args[3], args[6].toLatin1(), "s " + tag + ' ' + QByteArray::number(n),
                reliability::TrafficBody(tag, n), [] { return QDateTime::currentDateTime(); },
                quill::DateTimeFormats{});
            const quill::DeliveryFolders folders = quill::PrepareDelivery(programDir, args[3], {args[6]});
            if (!folders.refusal.isEmpty())
                throw quill::MailError(folders.refusal);
            quill::DeliverCopies(folders, mail);
            std::printf("sent\n");
            return 0;
        }
        quill::MailFolder which = quill::MailFolder::Received;
        if (args[4] == QLatin1String("Saved"))
            which = quill::MailFolder::Saved;
        else if (args[4] == QLatin1String("Sended"))
            which = quill::MailFolder::Sended;
        const quill::Fd folder = quill::OpenUserFolder(programDir, args[3], which).fd;
        quill::SummaryCache cache;
        for (const quill::MailRow &row : cache.list(folder.get())) {
            const quill::Fd file(quill::OpenMailFileAt(folder.get(), row.fileName().toByteArray()));
            QByteArray bytes;
            char buffer[65536];
            ssize_t got = 0;
            while (file.valid() && (got = ::read(file.get(), buffer, sizeof buffer)) > 0)
                bytes.append(buffer, got);
            reliability::TrafficId id;
            const bool whole = file.valid() && got == 0 && reliability::ReadTraffic(bytes, id);
            if (!whole || row.subject().toByteArray() != QByteArray("s " + id.tag + ' ' + QByteArray::number(id.number))) {
                std::printf("BAD %s\n", row.fileName().constData());
                continue;
            }
            std::printf("OK %s %d %s\n", id.tag.constData(), id.number,
                        QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex().constData());
        }
    } catch (const quill::MailError &e) {
        std::printf("%s\n", e.what());
        return 1;
    }
    return 0;
}

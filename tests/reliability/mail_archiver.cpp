// Archives a user's Received into Saved with the mailbox's calls and order
// (list, streamed copy with CR LF, then delete), every mail counting as
// read: mail_archiver <programDir> <user>. Exit 1 with the message on a
// MailError.

#include "mailstore/FileIo.h"
#include "mailstore/MailError.h"
#include "mailstore/MailStore.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3)
        return 2;
    const QString programDir = args[1].endsWith(QLatin1Char('/')) ? args[1] : args[1] + QLatin1Char('/');
    try {
        const QString saved = quill::EnsureUserFolder(programDir, args[2], quill::MailFolder::Saved);
        const QString received = quill::MailFolderPath(programDir, args[2], quill::MailFolder::Received);
        for (const QString &name : quill::ListMailFolder(received)) {
            const QString from = received + QLatin1Char('/') + name;
            quill::CopyMailFileNormalized(from, name, saved, name);
            QFile::remove(from);
        }
    } catch (const quill::MailError &e) {
        std::fprintf(stdout, "%s\n", e.what());
        return 1;
    }
    return 0;
}

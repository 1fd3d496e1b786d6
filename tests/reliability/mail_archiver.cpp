// Archives a user's Received into Saved with the mailbox's calls (the
// folders opened as hers, each mail copied with CR LF, then removed), every
// mail counting as read: mail_archiver <programDir> <user>. Exit 1 with the
// message on a MailError or when a mail stayed.

#include "mailstore/Archive.h"
#include "mailstore/MailError.h"
#include "mailstore/MailStore.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3)
        return 2;
    const QString programDir = args[1].endsWith(QLatin1Char('/')) ? args[1] : args[1] + QLatin1Char('/');
    try {
        const quill::Fd saved = quill::EnsureUserFolder(programDir, args[2], quill::MailFolder::Saved).fd;
        const quill::Fd received = quill::OpenUserFolder(programDir, args[2], quill::MailFolder::Received).fd;
        quill::ArchiveResult result;
        quill::ArchiveMails(received.get(), saved.get(),
                            quill::SortedLikeMailFolder(quill::MailFileNamesAt(received.get())), result);
        // The close's message for what stayed, as the mailbox shows it.
        if (!result.kept.isEmpty()) {
            std::fprintf(stdout, "%s\n", quill::KeptMailsText(result.kept).toUtf8().constData());
            return 1;
        }
    } catch (const quill::MailError &e) {
        std::fprintf(stdout, "%s\n", e.what());
        return 1;
    }
    return 0;
}

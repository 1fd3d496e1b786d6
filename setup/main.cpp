// quillbox-setup [TREE]: gives every login account of the machine its own
// folders in the shared mail tree. Run by root: by the package when it is
// configured and by systemd whenever the account database changes.
#include "mailstore/Accounts.h"
#include "mailstore/MailError.h"
#include "setup/TreeSetup.h"

#include <QString>

#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void Print(std::FILE *stream, const QString &line)
{
    std::fprintf(stream, "quillbox-setup: %s\n", line.toLocal8Bit().constData());
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 2 || (argc == 2 && (argv[1][0] == '-' || argv[1][0] == '\0'))) {
        std::fprintf(stderr, "Usage: quillbox-setup [TREE]   (default: %s)\n", QUILL_MAIL_TREE);
        return 2;
    }
    if (::geteuid() != 0) {
        Print(stderr, QStringLiteral("only root may set up the mail tree: it gives every account "
                                     "its folders"));
        return 1;
    }
    ::umask(077); // every mode is set explicitly; nothing is ever open before that

    const QByteArray treePath = argc == 2 ? QByteArray(argv[1]) : QByteArray(QUILL_MAIL_TREE);
    QString why;
    const int treeFd = quill::OpenMailTree(treePath, &why);
    if (treeFd < 0) {
        Print(stderr, QStringLiteral("refusing the mail tree %1: %2")
                          .arg(QString::fromLocal8Bit(treePath), why));
        return 1;
    }

    QList<quill::AccountEntry> accounts;
    try {
        accounts = quill::LoginAccounts(quill::ReadAccountDatabase(), quill::ReadUidRange());
    } catch (const quill::MailError &error) {
        Print(stderr, error.message());
        return 1;
    }

    const quill::TreeSetupReport report = quill::SetUpMailTree(treeFd, treePath, accounts);
    ::close(treeFd);
    for (const QString &line : report.changes)
        Print(stdout, line);
    for (const QString &line : report.failures)
        Print(stderr, line);
    return report.failures.isEmpty() ? 0 : 1;
}

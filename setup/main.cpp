// quillbox-setup [TREE]: gives every login account of the machine its own
// folders in the shared mail tree. Run by root: by the package when it is
// configured and by systemd whenever the account database changes.
// quillbox-setup --prune [TREE]: removes the folders of the tree that hold
// nothing, never the tree itself; run by the package when it is removed.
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

int Usage()
{
    std::fprintf(stderr, "Usage: quillbox-setup [TREE]\n       quillbox-setup --prune [TREE]\n(default TREE: %s)\n",
                 QUILL_MAIL_TREE);
    return 2;
}

int Prune(int treeFd, const QByteArray &treePath)
{
    const quill::TreePruneReport report = quill::PruneMailTree(treeFd, treePath);
    for (const QString &line : report.left)
        Print(stdout, line);
    Print(stdout, QStringLiteral("removed %1 empty folders from %2; %3 files are kept in it")
                      .arg(report.removed)
                      .arg(QString::fromLocal8Bit(treePath))
                      .arg(report.kept));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const bool prune = argc >= 2 && std::strcmp(argv[1], "--prune") == 0;
    const int first = prune ? 2 : 1;
    if (argc > first + 1 || (argc == first + 1 && (argv[first][0] == '-' || argv[first][0] == '\0')))
        return Usage();
    if (::geteuid() != 0) {
        Print(stderr, QStringLiteral("only root may set up the mail tree: it gives every account "
                                     "its folders"));
        return 1;
    }
    ::umask(077); // every mode is set explicitly; nothing is ever open before that

    const QByteArray treePath = argc == first + 1 ? QByteArray(argv[first]) : QByteArray(QUILL_MAIL_TREE);
    QString why;
    const quill::Fd tree = quill::OpenMailTree(treePath, &why);
    if (!tree.valid()) {
        Print(stderr, QStringLiteral("refusing the mail tree %1: %2")
                          .arg(QString::fromLocal8Bit(treePath), why));
        return 1;
    }
    if (prune) {
        return Prune(tree.get(), treePath);
    }

    QList<quill::AccountEntry> accounts;
    try {
        accounts = quill::LoginAccounts(quill::ReadAccountDatabase(), quill::ReadUidRange());
    } catch (const quill::MailError &error) {
        Print(stderr, error.message());
        return 1;
    }

    const quill::TreeSetupReport report = quill::SetUpMailTree(tree.get(), treePath, accounts);
    for (const QString &line : report.changes)
        Print(stdout, line);
    for (const QString &line : report.failures)
        Print(stderr, line);
    return report.failures.isEmpty() ? 0 : 1;
}

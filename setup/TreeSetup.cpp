#include "setup/TreeSetup.h"

#include "mailstore/Acl.h"
#include "mailstore/Fd.h"
#include "mailstore/FileIo.h"

#include <QString>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quill {

namespace {

// How often a place is tried again when what was there changed under us.
constexpr int MaxAttempts = 16;

struct FolderRule
{
    const char *name; // nullptr: the user folder, named after the account
    mode_t mode;
    bool giveForeign;  // a folder of another account is given, not put aside
    bool receivedAcl;
};

constexpr FolderRule UserFolderRule{nullptr, 0711, true, false};
constexpr FolderRule FolderRules[] = {
    {"Received", 01733, true, true},
    {"Saved", 0700, false, false},
    {"Sended", 0700, false, false},
};

QString Text(const QByteArray &bytes)
{
    return QString::fromLocal8Bit(bytes);
}

QString ErrorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString ModeText(mode_t mode)
{
    return QStringLiteral("%1").arg(mode & 07777, 4, 8, QLatin1Char('0'));
}

bool IsPlainName(const QByteArray &name)
{
    return !name.isEmpty() && name != "." && name != ".." && !name.contains('/');
}

class Setup
{
public:
    Setup(TreeSetupReport &report) : m_report(report) {}

    void account(int treeFd, const QByteArray &treePath, const AccountEntry &account)
    {
        if (!IsPlainName(account.name)) {
            m_report.failures.append(QStringLiteral("account name \"%1\" cannot name a folder")
                                         .arg(Text(account.name)));
            return;
        }
        const QByteArray userPath = treePath + '/' + account.name;
        const Fd user = folder(treeFd, treePath, account.name, account, UserFolderRule);
        if (!user.valid())
            return;
        for (const FolderRule &rule : FolderRules)
            folder(user.get(), userPath, rule.name, account, rule);
    }

private:
    TreeSetupReport &m_report;
    bool m_saidNoAcls = false;

    void fail(const QByteArray &path, const QString &what)
    {
        m_report.failures.append(Text(path) + QStringLiteral(": ") + what);
    }

    // Renames whatever is at name to a hidden name beside it, never
    // replacing anything. False when it could not be moved.
    bool putAside(int parentFd, const QByteArray &parentPath, const QByteArray &name,
                  const QString &why)
    {
        struct stat st {};
        if (::fstatat(parentFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT; // gone already: the place is free
        const QByteArray base = '.' + name + "-foreign-" + QByteArray::number(qulonglong(st.st_ino));
        for (int n = 1; n < 1000; ++n) {
            const QByteArray aside = n == 1 ? base : base + '-' + QByteArray::number(n);
            const int error = RenameAsideAt(parentFd, name.constData(), aside.constData());
            if (error == 0) {
                m_report.changes.append(QStringLiteral("put aside %1/%2 (%3) as %4")
                                            .arg(Text(parentPath), Text(name), why, Text(aside)));
                return true;
            }
            if (error == ENOENT)
                return true;
            if (error != EEXIST) {
                fail(parentPath + '/' + name,
                     QStringLiteral("cannot put it aside: ") + ErrorText(error));
                return false;
            }
        }
        fail(parentPath + '/' + name, QStringLiteral("no free name to put it aside"));
        return false;
    }

    // Makes sure that name in parentFd is a folder of the account as rule
    // says, and returns it opened; an invalid descriptor (and a failure in
    // the report) when that could not be done.
    Fd folder(int parentFd, const QByteArray &parentPath, const QByteArray &name,
                   const AccountEntry &account, const FolderRule &rule)
    {
        const QByteArray path = parentPath + '/' + name;
        for (int attempt = 0; attempt < MaxAttempts; ++attempt) {
            Fd fd(::openat(parentFd, name.constData(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!fd.valid()) {
                const int error = errno;
                if (error == ENOENT) {
                    // Made private to root first: nobody can put anything
                    // into it before it is given to the account.
                    if (::mkdirat(parentFd, name.constData(), 0700) == 0)
                        m_report.changes.append(QStringLiteral("made ") + Text(path));
                    else if (errno != EEXIST)
                        return failed(path, QStringLiteral("cannot make it: ") + ErrorText(errno));
                    continue;
                }
                if (error == ELOOP || error == ENOTDIR) {
                    const QString what = error == ELOOP ? QStringLiteral("a link")
                                                        : QStringLiteral("not a folder");
                    if (!putAside(parentFd, parentPath, name, what))
                        return Fd();
                    continue;
                }
                return failed(path, QStringLiteral("cannot open it: ") + ErrorText(error));
            }

            struct stat st {};
            if (::fstat(fd.get(), &st) != 0)
                return failed(path, QStringLiteral("cannot examine it: ") + ErrorText(errno));

            // Root made it (this command, maybe stopped before it could give
            // it): it holds nothing of anyone else.
            const bool foreign = st.st_uid != account.uid && st.st_uid != 0;
            if (foreign && !rule.giveForeign) {
                if (!putAside(parentFd, parentPath, name,
                              QStringLiteral("a folder of uid %1").arg(st.st_uid)))
                    return Fd();
                continue;
            }
            if (!own(fd.get(), path, st, account, rule))
                return Fd();

            // What was set up must be what the name leads to; if it was
            // moved meanwhile, the place is looked at again.
            struct stat now {};
            if (::fstatat(parentFd, name.constData(), &now, AT_SYMLINK_NOFOLLOW) != 0
                || now.st_dev != st.st_dev || now.st_ino != st.st_ino)
                continue;
            return fd;
        }
        return failed(path, QStringLiteral("it kept changing while it was set up"));
    }

    Fd failed(const QByteArray &path, const QString &what)
    {
        fail(path, what);
        return Fd();
    }

    // Gives the opened folder to the account with the rule's mode and ACLs.
    bool own(int fd, const QByteArray &path, const struct stat &st, const AccountEntry &account,
             const FolderRule &rule)
    {
        if (st.st_uid != account.uid) {
            // Change the owner first: from then on the previous owner can
            // no longer change its mode or ACLs.
            if (::fchown(fd, account.uid, account.gid) != 0) {
                fail(path, QStringLiteral("cannot give it to %1: ").arg(Text(account.name))
                               + ErrorText(errno));
                return false;
            }
            if (!ClearExtendedAcls(fd, rule.mode)) {
                fail(path, QStringLiteral("cannot take its ACLs away: ") + ErrorText(errno));
                return false;
            }
            if (st.st_uid != 0)
                m_report.changes.append(QStringLiteral("gave %1 (uid %2) to %3")
                                            .arg(Text(path)).arg(st.st_uid).arg(Text(account.name)));
        } else if (st.st_gid != account.gid && ::fchown(fd, account.uid, account.gid) != 0) {
            fail(path, QStringLiteral("cannot give it the group of %1: ").arg(Text(account.name))
                           + ErrorText(errno));
            return false;
        }
        // Always: a chown takes the set-id bits away, and an ACL change
        // moves the group bits.
        if (::fchmod(fd, rule.mode) != 0) {
            fail(path, QStringLiteral("cannot set mode %1: ").arg(ModeText(rule.mode)) + ErrorText(errno));
            return false;
        }
        if (rule.receivedAcl && !HasReceivedDefaultAcl(fd)
            && !SetReceivedDefaultAcl(fd, account.uid)) {
            if (errno != EOPNOTSUPP) {
                fail(path, QStringLiteral("cannot set its default ACL: ") + ErrorText(errno));
                return false;
            }
            if (!m_saidNoAcls) {
                m_saidNoAcls = true;
                m_report.changes.append(
                    QStringLiteral("the file system of %1 has no ACLs: mail waiting in a Received "
                                   "stays readable by anyone who knows its name")
                        .arg(Text(path)));
            }
        }
        return true;
    }
};

} // namespace

int OpenMailTree(const QByteArray &path, QString *why)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *why = errno == ELOOP || errno == ENOTDIR ? QStringLiteral("it is a link or not a folder")
                                                  : ErrorText(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != 0) {
        *why = QStringLiteral("it is not owned by root");
        ::close(fd);
        return -1;
    }
    return fd;
}

TreeSetupReport SetUpMailTree(int treeFd, const QByteArray &treePath,
                              const QList<AccountEntry> &accounts)
{
    TreeSetupReport report;
    Setup setup(report);
    for (const AccountEntry &account : accounts)
        setup.account(treeFd, treePath, account);
    return report;
}

} // namespace quill

#include "setup/TreeSetup.h"

#include "mailstore/Acl.h"
#include "mailstore/Fd.h"
#include "mailstore/FolderModes.h"
#include "mailstore/MailName.h"
#include "mailstore/FolderReader.h"
#include "mailstore/MailWriter.h"
#include "mailstore/ShiftJis.h"
#include "mailstore/ShownText.h"
#include "setup/TreeWalk.h"

#include <QFile>
#include <QRandomGenerator>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quill {

using setup::IsMountBelow;
using setup::LookAt;
using setup::LookAtOpen;
using setup::OpenFolderBelow;

namespace {

// How often a place is tried again when what was there changed under us.
constexpr int MaxAttempts = 16;

// The mode a sender's mail gets in a Received with the default ACL (the
// group bits are the ACL's mask).
constexpr mode_t WaitingMailMode = 0640;

struct FolderRule
{
    const char *name; // nullptr: the user folder, named after the account
    mode_t mode;
    bool giveForeign;  // a folder of another account is given, not put aside
    bool receivedAcl;
};

constexpr FolderRule UserFolderRule{nullptr, OwnUserFolderMode, true, false};
constexpr FolderRule FolderRules[] = {
    {"Received", DropFolderMode, true, true},
    {"Saved", PrivateFolderMode, false, false},
    {"Sended", PrivateFolderMode, false, false},
    {"Trash", PrivateFolderMode, false, false},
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

bool SameFile(const struct statx &a, const struct statx &b)
{
    return a.stx_ino == b.stx_ino && a.stx_dev_major == b.stx_dev_major && a.stx_dev_minor == b.stx_dev_minor;
}

// Waits for any rename in the open folder that is already under way. The
// kernel checks a rename's right to move an entry once, under the folder's
// lock, so a rename its owner began before the entry became root's may
// still finish after. Renaming the name onto itself without replacing takes
// that lock and changes nothing.
void SettleRenames(int folderFd, const char *name)
{
    ::renameat2(folderFd, name, folderFd, name, RENAME_NOREPLACE);
}

// The names in an open folder, but "." and "..".
QList<QByteArray> NamesIn(int folderFd)
{
    QList<QByteArray> names;
    FolderReader folder(folderFd);
    while (const dirent *entry = folder.next())
        names.append(QByteArray(entry->d_name));
    return names;
}

class Setup
{
public:
    Setup(TreeSetupReport &report, int treeFd, const QByteArray &treePath)
        : m_report(report), m_treeFd(treeFd), m_treePath(treePath)
    {
    }

    // The tree's own owner and mode: root's, and sticky wherever others
    // may write. False when it cannot be made so.
    bool tree()
    {
        if (!LookAtOpen(m_treeFd, m_tree))
            return failed(m_treePath, QStringLiteral("cannot examine it: ") + ErrorText(errno));
        const mode_t mode = m_tree.stx_mode & 07777;
        // Without the sticky bit anyone who may write in the tree could
        // rename or remove another account's folder.
        const mode_t wanted = ((mode & 022) ? mode | S_ISVTX : mode) & ~S_ISUID;
        if (m_tree.stx_uid != 0) {
            // Nothing its previous owner granted stays either.
            if (::fchown(m_treeFd, 0, 0) != 0 || !ClearExtendedAcls(m_treeFd, wanted))
                return failed(m_treePath, QStringLiteral("cannot give it back to root: ") + ErrorText(errno));
            change(QStringLiteral("gave %1 (uid %2) back to root").arg(Text(m_treePath)).arg(m_tree.stx_uid));
        }
        if (wanted != mode) {
            if (::fchmod(m_treeFd, wanted) != 0)
                return failed(m_treePath, QStringLiteral("cannot set mode %1: ").arg(ModeText(wanted))
                                              + ErrorText(errno));
            change(QStringLiteral("set %1 to mode %2").arg(Text(m_treePath), ModeText(wanted)));
        }
        return true;
    }

    void account(const AccountEntry &account)
    {
        if (!IsPlainName(account.name)) {
            m_report.failures.append(QStringLiteral("account name \"%1\" cannot name a folder")
                                         .arg(Text(account.name)));
            return;
        }
        const QByteArray userPath = m_treePath + '/' + account.name;
        struct statx user {};
        const Fd userFd = folder(m_treeFd, m_tree, m_treePath, account.name, account.name, account,
                                 UserFolderRule, user);
        if (!userFd.valid())
            return;
        for (const FolderRule &rule : FolderRules) {
            struct statx st {};
            bool fresh = false;
            const Fd fd = folder(userFd.get(), user, userPath, rule.name, account.name + '.' + rule.name,
                                 account, rule, st, &fresh);
            if (fd.valid() && rule.receivedAcl && fresh)
                narrowWaitingMail(fd.get(), userPath + '/' + rule.name, account);
        }
    }

    // A folder or file named after an account in another spelling: the
    // programs of an older version took it for hers.
    void caseVariants(const QList<AccountEntry> &accounts)
    {
        for (const QByteArray &name : NamesIn(m_treeFd)) {
            if (name.startsWith('.'))
                continue;
            const QString shown = Text(name);
            bool exact = false;
            const AccountEntry *variant = nullptr;
            for (const AccountEntry &account : accounts) {
                exact = exact || account.name == name;
                if (QString::compare(shown, Text(account.name), Qt::CaseInsensitive) == 0)
                    variant = &account;
            }
            struct statx st {};
            if (exact || variant == nullptr || SystemAccountUid(name) || !LookAt(m_treeFd, name.constData(), st)
                || st.stx_uid == variant->uid)
                continue; // an account's own, or her own folder of an older version
            putAside(m_treeFd, m_treePath, name, name, QStringLiteral("another spelling of an account's name"));
        }
    }

private:
    TreeSetupReport &m_report;
    const int m_treeFd;
    const QByteArray m_treePath;
    struct statx m_tree {};
    Fd m_aside;
    QByteArray m_asideName;
    bool m_asideFailed = false;
    bool m_saidNoAcls = false;

    // Each line of the report is one line: a name another account chose
    // cannot make it tell of more than was done.
    void change(const QString &line) { m_report.changes.append(OneLine(line)); }

    bool failed(const QByteArray &path, const QString &what)
    {
        m_report.failures.append(OneLine(Text(path) + QStringLiteral(": ") + what));
        return false;
    }

    // Root's folder for what is put aside, found or made when first needed.
    // Only root can make a folder of root's in the tree, so any root-owned
    // folder under the name (or the name with a suffix, when someone took
    // the name itself) is this command's own; a fresh one gets a random
    // suffix nobody can have taken beforehand.
    int asideFd()
    {
        if (m_aside.valid() || m_asideFailed)
            return m_aside.get();
        const QByteArray prefix = QByteArray(AsideFolderName) + '-';
        QList<QByteArray> candidates{AsideFolderName};
        for (const QByteArray &name : NamesIn(m_treeFd))
            if (name.startsWith(prefix))
                candidates.append(name);
        if (::mkdirat(m_treeFd, AsideFolderName, 0700) != 0)
            candidates.append(prefix + QByteArray::number(QRandomGenerator::system()->generate64(), 16));
        for (const QByteArray &name : candidates) {
            struct statx st {};
            Fd fd = OpenFolderBelow(m_treeFd, m_tree, name.constData(), &st);
            if (!fd.valid() && errno == ENOENT && ::mkdirat(m_treeFd, name.constData(), 0700) == 0)
                fd = OpenFolderBelow(m_treeFd, m_tree, name.constData(), &st);
            if (!fd.valid() || st.stx_uid != 0)
                continue;
            if (!ClearExtendedAcls(fd.get(), 0700) || ::fchmod(fd.get(), 0700) != 0
                || ::fchown(fd.get(), 0, 0) != 0)
                continue;
            m_aside = std::move(fd);
            m_asideName = name;
            return m_aside.get();
        }
        m_asideFailed = true;
        failed(m_treePath + '/' + AsideFolderName, QStringLiteral("cannot make root's folder for what is put aside"));
        return -1;
    }

    // Moves whatever is at name into root's aside folder, as label and its
    // inode number, never replacing anything. False when it could not be
    // moved.
    bool putAside(int parentFd, const QByteArray &parentPath, const QByteArray &name, const QByteArray &label,
                  const QString &why)
    {
        const int place = asideFd();
        if (place < 0)
            return false;
        struct statx st {};
        if (!LookAt(parentFd, name.constData(), st))
            return errno == ENOENT; // gone already: the place is free
        const QByteArray base = label + '-' + QByteArray::number(qulonglong(st.stx_ino));
        // Only root adds names there: a taken one is an earlier run's.
        for (int n = 1; n < 1000; ++n) {
            const QByteArray aside = n == 1 ? base : base + '-' + QByteArray::number(n);
            int error = 0;
            if (::renameat2(parentFd, name.constData(), place, aside.constData(), RENAME_NOREPLACE) != 0) {
                error = errno;
                struct statx taken {};
                if ((error == EINVAL || error == ENOSYS) && !LookAt(place, aside.constData(), taken))
                    error = ::renameat(parentFd, name.constData(), place, aside.constData()) == 0 ? 0 : errno;
                else if (error == EINVAL || error == ENOSYS)
                    error = EEXIST;
            }
            if (error == 0) {
                change(QStringLiteral("put aside %1/%2 (%3) as %4/%5/%6")
                           .arg(Text(parentPath), Text(name), why, Text(m_treePath), Text(m_asideName), Text(aside)));
                return true;
            }
            if (error == ENOENT)
                return true;
            if (error != EEXIST)
                return failed(parentPath + '/' + name, QStringLiteral("cannot put it aside: ") + ErrorText(error));
        }
        return failed(parentPath + '/' + name, QStringLiteral("no free name to put it aside"));
    }

    // Makes sure that name in parentFd (seen as parent) is a folder of the
    // account as rule says, and returns it opened and seen (*fresh: it was
    // given to her or got its ACL now); an invalid descriptor (and a
    // failure in the report) when that could not be done.
    Fd folder(int parentFd, const struct statx &parent, const QByteArray &parentPath, const QByteArray &name,
              const QByteArray &label, const AccountEntry &account, const FolderRule &rule, struct statx &st,
              bool *fresh = nullptr)
    {
        const QByteArray path = parentPath + '/' + name;
        for (int attempt = 0; attempt < MaxAttempts; ++attempt) {
            Fd fd = OpenFolderBelow(parentFd, parent, name.constData(), &st);
            if (!fd.valid()) {
                const int error = errno;
                if (error == ENOENT) {
                    // Made private to root first: nobody can put anything
                    // into it before it is given to the account.
                    if (::mkdirat(parentFd, name.constData(), 0700) == 0)
                        change(QStringLiteral("made ") + Text(path));
                    else if (errno != EEXIST)
                        return failedFd(path, QStringLiteral("cannot make it: ") + ErrorText(errno));
                    continue;
                }
                if (error == ENOTDIR) {
                    struct statx what {};
                    const bool link = LookAt(parentFd, name.constData(), what) && S_ISLNK(what.stx_mode);
                    if (!putAside(parentFd, parentPath, name, label,
                                  link ? QStringLiteral("a link") : QStringLiteral("not a folder")))
                        return Fd();
                    continue;
                }
                if (error == EXDEV)
                    return failedFd(path, QStringLiteral("a mount point: refused, nothing in it touched"));
                return failedFd(path, QStringLiteral("cannot open it: ") + ErrorText(error));
            }

            // Root made it (this command, maybe stopped before it could give
            // it): it holds nothing of anyone else.
            const bool foreign = st.stx_uid != account.uid && st.stx_uid != 0;
            if (foreign && !rule.giveForeign) {
                if (!putAside(parentFd, parentPath, name, label,
                              QStringLiteral("a folder of uid %1").arg(st.stx_uid)))
                    return Fd();
                continue;
            }
            const Owned owned = own(parentFd, name, fd.get(), path, st, label, account, rule, fresh);
            if (owned == Owned::Failed)
                return Fd();
            if (owned == Owned::Moved)
                continue;

            // What was set up must be what the name leads to; if it was
            // moved meanwhile, the place is looked at again.
            struct statx now {};
            if (!LookAt(parentFd, name.constData(), now) || !SameFile(now, st))
                continue;
            return fd;
        }
        return failedFd(path, QStringLiteral("it kept changing while it was set up"));
    }

    Fd failedFd(const QByteArray &path, const QString &what)
    {
        failed(path, what);
        return Fd();
    }

    enum class Owned { Given, Moved, Failed };

    // Gives the opened folder, found as name in parentFd, to the account
    // with the rule's mode and ACLs. A folder that is not hers yet is made
    // root's first, so that its previous owner can no longer change its
    // mode or ACLs nor (the parent being sticky or hers) move it; then the
    // name must still lead to it: if its owner swapped it for another
    // meanwhile, what was made root's lies elsewhere, maybe outside the
    // tree, and is given back untouched (Moved: the name is treated
    // again). Only then is it cleared, set, emptied of anything but the
    // mail folders (a user folder), and given last.
    Owned own(int parentFd, const QByteArray &name, int fd, const QByteArray &path, const struct statx &st,
              const QByteArray &label, const AccountEntry &account, const FolderRule &rule, bool *fresh)
    {
        const bool hers = st.stx_uid == account.uid;
        if (!hers && st.stx_uid != 0) {
            if (::fchown(fd, 0, 0) != 0)
                return failedOwn(path, QStringLiteral("cannot make it root's: ") + ErrorText(errno));
            SettleRenames(parentFd, name.constData());
            struct statx now {};
            if (!LookAt(parentFd, name.constData(), now) || !SameFile(now, st)) {
                // Its owner and group back, as it was; a folder keeps its
                // set-group-ID bit through a change of owner.
                if (::fchown(fd, st.stx_uid, st.stx_gid) != 0)
                    return failedOwn(path, QStringLiteral("moved away while it was set up, and cannot be given "
                                                          "back to uid %1: ")
                                               .arg(st.stx_uid)
                                           + ErrorText(errno));
                return Owned::Moved;
            }
        }
        const bool wantsAcl = rule.receivedAcl && (!hers || !HasReceivedDefaultAcl(fd));
        if (!hers && !ClearExtendedAcls(fd, rule.mode))
            return failedOwn(path, QStringLiteral("cannot take its ACLs away: ") + ErrorText(errno));
        // Always: a mode of her own that is too wide is narrowed.
        if (::fchmod(fd, rule.mode) != 0)
            return failedOwn(path, QStringLiteral("cannot set mode %1: ").arg(ModeText(rule.mode)) + ErrorText(errno));
        if (!hers && st.stx_uid != 0 && rule.name == nullptr && !clearOut(fd, path, label))
            return Owned::Failed;
        bool aclSet = false;
        if (wantsAcl) {
            aclSet = SetReceivedDefaultAcl(fd, account.uid);
            if (!aclSet && errno != EOPNOTSUPP)
                return failedOwn(path, QStringLiteral("cannot set its default ACL: ") + ErrorText(errno));
            if (!aclSet && !m_saidNoAcls) {
                m_saidNoAcls = true;
                change(QStringLiteral("the file system of %1 has no ACLs: mail waiting in a Received "
                                      "stays readable by anyone who knows its name")
                           .arg(Text(path)));
            }
        }
        if ((!hers || st.stx_gid != account.gid) && ::fchown(fd, account.uid, account.gid) != 0)
            return failedOwn(path, QStringLiteral("cannot give it to %1: ").arg(Text(account.name)) + ErrorText(errno));
        if (!hers && st.stx_uid != 0)
            change(QStringLiteral("gave %1 (uid %2) to %3").arg(Text(path)).arg(st.stx_uid).arg(Text(account.name)));
        if (fresh)
            *fresh = aclSet;
        return Owned::Given;
    }

    Owned failedOwn(const QByteArray &path, const QString &what)
    {
        failed(path, what);
        return Owned::Failed;
    }

    // Moves every entry of a user folder another account made, but her three
    // mail folders, into root's aside place (root's by now, and closed to
    // others): nothing of its maker's stays in what becomes hers, and
    // nothing is deleted. The mail folders are looked at one by one next.
    bool clearOut(int fd, const QByteArray &path, const QByteArray &label)
    {
        for (const QByteArray &entry : NamesIn(fd)) {
            if (std::any_of(std::begin(FolderRules), std::end(FolderRules),
                            [&](const FolderRule &rule) { return entry == rule.name; }))
                continue;
            if (!putAside(fd, path, entry, label + '.' + entry, QStringLiteral("left by the folder's maker")))
                return false;
        }
        return true;
    }

    // Mail that waited in a Received before it was hers, or before it had
    // its ACL, gets the ACL and mode that mail delivered now gets. Only a
    // regular file with no other name, opened without following a link or
    // waiting on a FIFO: nothing else is touched. And only mail that is
    // hers to read: its owner is the sender its name and its From line
    // name, and it grants no other account anything. Anything else (a mail
    // moved in from another account's Received, one its writer shares with
    // a third) is left as it is and named in the report.
    void narrowWaitingMail(int receivedFd, const QByteArray &path, const AccountEntry &account)
    {
        int narrowed = 0;
        for (const QByteArray &name : NamesIn(receivedFd)) {
            struct statx seen {};
            if (!LookAt(receivedFd, name.constData(), seen) || !S_ISREG(seen.stx_mode)
                || (seen.stx_attributes & STATX_ATTR_MOUNT_ROOT))
                continue;
            const Fd file(::openat(receivedFd, name.constData(),
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            struct statx st {};
            if (!file.valid() || !LookAtOpen(file.get(), st) || !S_ISREG(st.stx_mode) || st.stx_nlink != 1
                || !SameFile(st, seen))
                continue;
            const QString notFor = notAddressedToHer(file.get(), name, st, account);
            if (!notFor.isEmpty()) {
                change(QStringLiteral("left %1/%2 as it was, not narrowed: %3").arg(Text(path), Text(name), notFor));
                continue;
            }
            if (!SetReceivedMailAcl(file.get(), account.uid) || ::fchmod(file.get(), WaitingMailMode) != 0) {
                if (errno == EOPNOTSUPP)
                    return;
                failed(path + '/' + name, QStringLiteral("cannot narrow it: ") + ErrorText(errno));
                continue;
            }
            ++narrowed;
        }
        if (narrowed > 0)
            change(QStringLiteral("narrowed %1 mails waiting in %2 to their sender and %3")
                       .arg(narrowed)
                       .arg(Text(path), Text(account.name)));
    }

    // Why the open mail file is not mail its sender wrote to the account,
    // or empty when it is.
    static QString notAddressedToHer(int fd, const QByteArray &name, const struct statx &st,
                                     const AccountEntry &account)
    {
        QString sender;
        if (!MailNameMoment(QFile::decodeName(name), &sender))
            return QStringLiteral("not a mail's name");
        char head[8192];
        ssize_t got;
        while ((got = ::pread(fd, head, sizeof head, 0)) < 0 && errno == EINTR) {
        }
        QByteArrayView line0(head, std::max<ssize_t>(got, 0));
        const qsizetype end = std::min(line0.indexOf('\n') < 0 ? line0.size() : line0.indexOf('\n'),
                                       line0.indexOf('\r') < 0 ? line0.size() : line0.indexOf('\r'));
        const QByteArray claimed = DecodeSjis(ClaimedSender(line0.first(end))).toLocal8Bit();
        const std::optional<uid_t> byName = SystemAccountUid(sender.toLocal8Bit());
        const std::optional<uid_t> byFrom = SystemAccountUid(claimed);
        if (byName != st.stx_uid || byFrom != st.stx_uid)
            return QStringLiteral("uid %1 wrote it, not the sender its name and From line give").arg(st.stx_uid);
        if (HasAclEntryBeyond(fd, account.uid))
            return QStringLiteral("it grants another account access");
        return {};
    }
};

// Removes, below the open folder dirFd (seen as self), every folder that
// ends up empty; true when dirFd itself holds nothing any more.
class Pruner
{
public:
    explicit Pruner(TreePruneReport &report) : m_report(report) {}

    bool prune(int dirFd, const struct statx &self, const QByteArray &path, int depth)
    {
        bool keeps = false;
        for (const QByteArray &name : NamesIn(dirFd))
            keeps = stays(dirFd, self, path, name, depth) || keeps;
        return !keeps;
    }

private:
    // The package's tree is three levels deep; a deeper chain is kept.
    static constexpr int MaxDepth = 32;
    TreePruneReport &m_report;

    // Prunes one entry of dirFd; true when something is left under its name.
    bool stays(int dirFd, const struct statx &self, const QByteArray &path, const QByteArray &name, int depth)
    {
        const QByteArray below = path + '/' + name;
        struct statx st {};
        if (!LookAt(dirFd, name.constData(), st))
            return errno != ENOENT;
        if (!S_ISDIR(st.stx_mode)) {
            ++m_report.kept;
            return true;
        }
        if (IsMountBelow(st, self)) {
            m_report.left.append(OneLine(Text(below) + QStringLiteral(": a mount point, not entered")));
            return true;
        }
        if (depth >= MaxDepth) {
            m_report.left.append(OneLine(Text(below) + QStringLiteral(": too deep, not entered")));
            return true;
        }
        struct statx opened {};
        const Fd sub = OpenFolderBelow(dirFd, self, name.constData(), &opened);
        if (!sub.valid() || !prune(sub.get(), opened, below, depth + 1))
            return true;
        // By its name in this folder: whatever stands there now, a link is
        // never removed through, and a folder only when empty.
        if (::unlinkat(dirFd, name.constData(), AT_REMOVEDIR) != 0)
            return true;
        ++m_report.removed;
        return false;
    }
};

} // namespace

Fd OpenMailTree(const QByteArray &path, QString *why)
{
    Fd fd(::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        *why = errno == ELOOP || errno == ENOTDIR ? QStringLiteral("it is a link or not a folder")
                                                  : ErrorText(errno);
    return fd;
}

TreeSetupReport SetUpMailTree(int treeFd, const QByteArray &treePath,
                              const QList<AccountEntry> &accounts)
{
    TreeSetupReport report;
    Setup setup(report, treeFd, treePath);
    if (!setup.tree())
        return report;
    setup.caseVariants(accounts);
    for (const AccountEntry &account : accounts)
        setup.account(account);
    return report;
}

TreePruneReport PruneMailTree(int treeFd, const QByteArray &treePath)
{
    TreePruneReport report;
    struct statx self {};
    if (LookAtOpen(treeFd, self))
        Pruner(report).prune(treeFd, self, treePath, 0);
    return report;
}

} // namespace quill

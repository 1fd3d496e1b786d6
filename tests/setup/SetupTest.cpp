// quillbox-setup, run as root on a temporary tree with real accounts:
// every account gets folders of its own, folders a sender made are given
// to their user with the mail in them (narrowed to her), foreign Saved
// folders, links and files in the way are put into root's own folder
// (never followed, never deleted), and a second run changes nothing. The
// attacks on root's own work: a name squatted before its account exists,
// a mount point in the tree, and the removal of empty folders raced with
// a link swapped in. Needs root (useradd, chown, mount); exits 77
// otherwise.
#include "mailstore/MailError.h"
#include "mailstore/MailStore.h"
#include "support/RealAccounts.h"

#include <QByteArray>
#include <QDir>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The recipient, the other account (the sender, or the attacker) and a
// third that reads what it can.
const QByteArray Hana = "qbsetup-hana";
const QByteArray Taro = "qbsetup-taro";
const QByteArray Jiro = "qbsetup-jiro";

using quill::test::Account;
using quill::test::AddAccount;
using quill::test::ExitCodeAs;
using quill::test::LookUpAccount;
using quill::test::RemoveAccount;

int Shell(const QByteArray &command)
{
    return std::system(command.constData());
}

// Whether the account can open the file for reading (0), else errno.
int OpenError(const Account &account, const QByteArray &path)
{
    return ExitCodeAs(account, [&] {
        const int fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        return fd >= 0 ? 0 : errno;
    });
}

struct stat Lstat(const QByteArray &path)
{
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0)
        st.st_mode = 0;
    return st;
}

std::string AclText(const QByteArray &path, acl_type_t type)
{
    acl_t acl = acl_get_file(path.constData(), type);
    if (!acl)
        return "<none>";
    char *text = acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS | TEXT_ABBREVIATE);
    std::string result = text ? text : "<unprintable>";
    acl_free(text);
    acl_free(acl);
    return result;
}

QByteArray Contents(const QByteArray &path)
{
    QFile file(QString::fromLocal8Bit(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Every entry below path, with its kind, mode, owner, link target, bytes
// and ACLs: what a second run must leave exactly as it is.
void Snapshot(const QByteArray &path, const QByteArray &label, QStringList &lines)
{
    const struct stat st = Lstat(path);
    QByteArray line = label + QByteArray(" mode=") + QByteArray::number(st.st_mode, 8) + " uid="
        + QByteArray::number(st.st_uid) + " gid=" + QByteArray::number(st.st_gid);
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        const ssize_t n = ::readlink(path.constData(), target, sizeof target);
        line += " -> " + QByteArray(target, n > 0 ? int(n) : 0);
    } else if (S_ISREG(st.st_mode)) {
        line += " bytes=" + Contents(path).toHex();
    }
    if (!S_ISLNK(st.st_mode))
        line += QByteArray(" acl=") + AclText(path, ACL_TYPE_ACCESS).c_str();
    if (S_ISDIR(st.st_mode))
        line += QByteArray(" default=") + AclText(path, ACL_TYPE_DEFAULT).c_str();
    lines.append(QString::fromLocal8Bit(line));
    if (!S_ISDIR(st.st_mode))
        return;
    QStringList names;
    if (DIR *dir = ::opendir(path.constData())) {
        while (const dirent *entry = ::readdir(dir)) {
            const QByteArray name = entry->d_name;
            if (name != "." && name != "..")
                names.append(QString::fromLocal8Bit(name));
        }
        ::closedir(dir);
    }
    names.sort();
    for (const QString &name : names)
        Snapshot(path + '/' + name.toLocal8Bit(), label + '/' + name.toLocal8Bit(), lines);
}

struct SetupRun
{
    int exitCode = -1;
    QByteArray output;
};

SetupRun RunSetup(const QStringList &arguments, const QStringList &asAccount = {})
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    QStringList argv = asAccount;
    argv << QStringLiteral(SETUP_PROGRAM) << arguments;
    process.start(argv.takeFirst(), argv);
    if (!process.waitForFinished(120000))
        return {};
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAll()};
}

struct Case;

class SetupTest : public ::testing::TestWithParam<Case>
{
public:
    static void SetUpTestSuite()
    {
        for (const QByteArray &name : {Hana, Taro, Jiro}) {
            RemoveAccount(name.constData()); // left by an earlier run that was killed
            ASSERT_TRUE(AddAccount(name.constData())) << "useradd " << name.constData();
        }
    }
    static void TearDownTestSuite()
    {
        for (const QByteArray &name : {Hana, Taro, Jiro})
            RemoveAccount(name.constData());
    }

    QTemporaryDir temp;
    QByteArray tree = temp.path().toLocal8Bit() + "/tree";
    // Root's private folder that planted links point at.
    QByteArray secret = temp.path().toLocal8Bit() + "/private";
    Account hana = LookUpAccount(Hana.constData());
    Account taro = LookUpAccount(Taro.constData());
    Account jiro = LookUpAccount(Jiro.constData());
    QByteArray aside = tree + "/.quillbox-aside";
    QByteArray hanaFolder = tree + '/' + Hana;
    QByteArray taroFolder = tree + '/' + Taro;
    QByteArray jiroFolder = tree + '/' + Jiro;

    void SetUp() override
    {
        ASSERT_NE(hana.uid, 0u);
        ASSERT_NE(taro.uid, 0u);
        ASSERT_NE(jiro.uid, 0u);
        // The accounts reach the tree, as they reach the package's.
        ASSERT_EQ(::chmod(temp.path().toLocal8Bit().constData(), 0755), 0);
        ASSERT_EQ(::mkdir(tree.constData(), 0755), 0);
        ASSERT_EQ(::chmod(tree.constData(), 01777), 0);
        ASSERT_EQ(::mkdir(secret.constData(), 0700), 0);
        write(secret + "/diary.txt", "root's own", {}, 0600);
    }

    static void makeFolder(const QByteArray &path, const Account &owner, mode_t mode)
    {
        ASSERT_EQ(::mkdir(path.constData(), 0700), 0) << path.constData();
        ASSERT_EQ(::chown(path.constData(), owner.uid, owner.gid), 0);
        ASSERT_EQ(::chmod(path.constData(), mode), 0);
    }
    static void write(const QByteArray &path, const QByteArray &bytes, const Account &owner,
                      mode_t mode)
    {
        QFile file(QString::fromLocal8Bit(path));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.constData();
        ASSERT_EQ(file.write(bytes), bytes.size());
        file.close();
        ASSERT_EQ(::chown(path.constData(), owner.uid, owner.gid), 0);
        ASSERT_EQ(::chmod(path.constData(), mode), 0);
    }
    static void setAcl(const QByteArray &path, acl_type_t type, const std::string &text)
    {
        acl_t acl = acl_from_text(text.c_str());
        ASSERT_NE(acl, nullptr) << text;
        EXPECT_EQ(acl_set_file(path.constData(), type, acl), 0) << text;
        acl_free(acl);
    }

    QStringList snapshot() const
    {
        QStringList lines;
        Snapshot(secret, "private", lines);
        // Only this test's accounts: others of the machine come and go.
        for (const QByteArray &path : entriesStarting(tree, "")) {
            const QByteArray name = path.mid(tree.size() + 1);
            if (name.contains("qbsetup-") || name.startsWith(".quillbox-aside"))
                Snapshot(path, name, lines);
        }
        return lines;
    }

    // Runs the setup on the tree twice: both succeed, the second changes
    // nothing of this test's accounts.
    void runTwice() const
    {
        const SetupRun first = RunSetup({QString::fromLocal8Bit(tree)});
        EXPECT_EQ(first.exitCode, 0) << first.output.constData();
        const QStringList afterFirst = snapshot();
        const SetupRun second = RunSetup({QString::fromLocal8Bit(tree)});
        EXPECT_EQ(second.exitCode, 0) << second.output.constData();
        EXPECT_EQ(snapshot(), afterFirst);
        EXPECT_FALSE(second.output.contains("qbsetup-"))
            << "the second run still changed something:\n" << second.output.constData();
    }

    // The entries of folder whose names start with prefix, sorted.
    static QList<QByteArray> entriesStarting(const QByteArray &folder, const QByteArray &prefix)
    {
        QList<QByteArray> found;
        for (const QString &name : QDir(QString::fromLocal8Bit(folder))
                                       .entryList(QDir::AllEntries | QDir::Hidden | QDir::System
                                                      | QDir::NoDotAndDotDot,
                                                  QDir::Name)) {
            if (name.toLocal8Bit().startsWith(prefix))
                found.append(folder + '/' + name.toLocal8Bit());
        }
        return found;
    }

    void expectFoldersOf(const QByteArray &folder, const Account &account) const
    {
        SCOPED_TRACE(folder.constData());
        struct Expected
        {
            QByteArray path;
            mode_t mode;
        } const folders[] = {{folder, 0711},
                             {folder + "/Received", 01733},
                             {folder + "/Saved", 0700},
                             {folder + "/Sended", 0700},
                             {folder + "/Trash", 0700}};
        for (const Expected &expected : folders) {
            const struct stat st = Lstat(expected.path);
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << expected.path.constData();
            EXPECT_EQ(st.st_mode & 07777, expected.mode) << expected.path.constData();
            EXPECT_EQ(st.st_uid, account.uid) << expected.path.constData();
            EXPECT_EQ(st.st_gid, account.gid) << expected.path.constData();
        }
        EXPECT_EQ(AclText(folder + "/Received", ACL_TYPE_DEFAULT),
                  "u::rw-,u:" + std::to_string(account.uid) + ":r--,g::---,m::r--,o::---");
        // Nothing a sender granted on the user folder survives.
        EXPECT_EQ(AclText(folder, ACL_TYPE_ACCESS), "u::rwx,g::--x,o::--x");
        EXPECT_EQ(AclText(folder, ACL_TYPE_DEFAULT), "");
    }

    // What was put aside from label's place (an account's name, or its
    // name, "." and a folder's), with what it held: in root's own folder,
    // root's and 0700.
    QStringList putAside(const QByteArray &label) const
    {
        QStringList found;
        const QRegularExpression named(QLatin1Char('^') + QRegularExpression::escape(QString::fromLocal8Bit(label))
                                       + QStringLiteral("-[0-9]+(-[0-9]+)?$"));
        for (const QByteArray &path : entriesStarting(aside, "")) {
            if (!named.match(QString::fromLocal8Bit(path.mid(aside.size() + 1))).hasMatch())
                continue;
            const struct stat place = Lstat(aside);
            EXPECT_TRUE(S_ISDIR(place.st_mode) && place.st_uid == 0 && (place.st_mode & 07777) == 0700);
            const struct stat st = Lstat(path);
            QByteArray what = S_ISLNK(st.st_mode) ? "link" : S_ISDIR(st.st_mode) ? "folder" : "file";
            what += " of " + QByteArray::number(st.st_uid);
            if (S_ISLNK(st.st_mode)) {
                char target[4096];
                const ssize_t n = ::readlink(path.constData(), target, sizeof target);
                what += " to " + QByteArray(target, n > 0 ? int(n) : 0);
            }
            found.append(QString::fromLocal8Bit(what));
        }
        return found;
    }
};

struct Case
{
    const char *name;
    // Plants what an earlier tree or another account left.
    std::function<void(SetupTest &)> prepare;
    // What must hold besides both accounts' folders.
    std::function<void(SetupTest &)> check;
};

void PrintTo(const Case &c, std::ostream *out)
{
    *out << c.name;
}

TEST_P(SetupTest, GivesEveryAccountItsFoldersAndAgainChangesNothing)
{
    const Case &c = GetParam();
    c.prepare(*this);
    if (HasFatalFailure())
        return;
    const QStringList secretBefore = [&] {
        QStringList lines;
        Snapshot(secret, "private", lines);
        return lines;
    }();

    runTwice();

    expectFoldersOf(hanaFolder, hana);
    expectFoldersOf(taroFolder, taro);
    QStringList secretAfter;
    Snapshot(secret, "private", secretAfter);
    EXPECT_EQ(secretAfter, secretBefore) << "a planted link was followed";
    c.check(*this);
}

const Case Cases[] = {
    {"FreshTree",
     [](SetupTest &) {},
     [](SetupTest &t) {
         // Mail a sender creates 0644 is for the recipient alone.
         const QByteArray mail = t.hanaFolder + "/Received/[2001115-93745]x.TXT";
         const int fd = ::open(mail.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
         ASSERT_GE(fd, 0);
         ::close(fd);
         EXPECT_EQ(AclText(mail, ACL_TYPE_ACCESS),
                   "u::rw-,u:" + std::to_string(t.hana.uid) + ":r--,g::---,m::r--,o::---");
     }},
    {"SenderMadeFoldersAreGivenWithTheirMailNarrowed",
     [](SetupTest &t) {
         // As a composer makes them for a user who never started a program,
         // with ACLs the sender added for himself; the mail waits 0644.
         SetupTest::makeFolder(t.hanaFolder, t.taro, 0777);
         SetupTest::makeFolder(t.hanaFolder + "/Received", t.taro, 0777);
         SetupTest::write(t.hanaFolder + "/Received/[2001115-93745]" + Taro + ".TXT", "From : " + Taro + "\r\nwaiting",
                          t.taro, 0644);
         // Not mail of hers to narrow: a file with a second name, a FIFO
         // (never waited on), a link to root's file.
         SetupTest::write(t.hanaFolder + "/Received/[2001115-93746]taro.TXT", "linked", t.taro, 0644);
         ASSERT_EQ(::link(QByteArray(t.hanaFolder + "/Received/[2001115-93746]taro.TXT").constData(),
                          QByteArray(t.hanaFolder + "/second-name").constData()), 0);
         const QByteArray fifo = t.hanaFolder + "/Received/[2001115-93747]taro.TXT";
         ASSERT_EQ(::mkfifo(fifo.constData(), 0644), 0);
         ASSERT_EQ(::chown(fifo.constData(), t.taro.uid, t.taro.gid), 0);
         ASSERT_EQ(::symlink(QByteArray(t.secret + "/diary.txt").constData(),
                             QByteArray(t.hanaFolder + "/Received/[1]taro.TXT").constData()), 0);
         const std::string grant = "u::rwx,u:" + std::to_string(t.taro.uid) + ":rwx,g::rwx,m::rwx,o::rwx";
         SetupTest::setAcl(t.hanaFolder, ACL_TYPE_ACCESS, grant);
         SetupTest::setAcl(t.hanaFolder, ACL_TYPE_DEFAULT, grant);
         SetupTest::setAcl(t.hanaFolder + "/Received", ACL_TYPE_ACCESS, grant);
         SetupTest::setAcl(t.hanaFolder + "/Received", ACL_TYPE_DEFAULT, grant);
     },
     [](SetupTest &t) {
         const QByteArray mail = t.hanaFolder + "/Received/[2001115-93745]" + Taro + ".TXT";
         EXPECT_EQ(Contents(mail), "From : " + Taro + "\r\nwaiting");
         EXPECT_EQ(Lstat(mail).st_uid, t.taro.uid);
         EXPECT_EQ(AclText(t.hanaFolder + "/Received", ACL_TYPE_ACCESS), "u::rwx,g::-wx,o::-wx");
         EXPECT_TRUE(t.putAside(Hana + ".Received").isEmpty());
         // The waiting mail: as mail delivered now, for its sender and her.
         EXPECT_EQ(AclText(mail, ACL_TYPE_ACCESS),
                   "u::rw-,u:" + std::to_string(t.hana.uid) + ":r--,g::---,m::r--,o::---");
         EXPECT_EQ(Lstat(mail).st_mode & 07777, 0640u);
         EXPECT_EQ(OpenError(t.jiro, mail), EACCES);
         EXPECT_EQ(OpenError(t.hana, mail), 0);
         EXPECT_EQ(OpenError(t.taro, mail), 0);
         // Nothing else was touched.
         const QByteArray linked = t.hanaFolder + "/Received/[2001115-93746]taro.TXT";
         EXPECT_EQ(Lstat(linked).st_mode & 07777, 0644u);
         EXPECT_EQ(AclText(linked, ACL_TYPE_ACCESS), "u::rw-,g::r--,o::r--");
         EXPECT_EQ(Lstat(t.hanaFolder + "/Received/[2001115-93747]taro.TXT").st_mode & 07777, 0644u);
         // What else the sender had in her folder is root's now, aside.
         EXPECT_EQ(t.putAside(Hana + ".second-name"), QStringList{QStringLiteral("file of %1").arg(t.taro.uid)});
     }},
    {"OnlyMailWrittenToHerIsNarrowedAndNothingOfTheMakersStays",
     [](SetupTest &t) {
         // taro made her folder and Received, a sticky folder of his beside
         // them holding a mail he wrote as jiro (0666), and planted in her
         // Received one more such mail, and a mail jiro wrote to taro
         // (readable by taro through its ACL) moved there from his.
         SetupTest::makeFolder(t.hanaFolder, t.taro, 0777);
         SetupTest::makeFolder(t.hanaFolder + "/Received", t.taro, 0777);
         SetupTest::makeFolder(t.hanaFolder + "/.Received-old-1-1", t.taro, 01777);
         SetupTest::write(t.hanaFolder + "/.Received-old-1-1/[2024111-1]" + Jiro + ".TXT", "From : " + Jiro + "\r\n",
                          t.taro, 0666);
         SetupTest::write(t.hanaFolder + "/Received/[2024111-2]" + Jiro + ".TXT", "From : " + Jiro + "\r\n", t.taro,
                          0644);
         const QByteArray moved = t.hanaFolder + "/Received/[2024111-3]" + Jiro + ".TXT";
         SetupTest::write(moved, "From : " + Jiro + "\r\nfor taro", t.jiro, 0640);
         SetupTest::setAcl(moved, ACL_TYPE_ACCESS,
                           "u::rw-,u:" + std::to_string(t.taro.uid) + ":r--,g::---,m::r--,o::---");
     },
     [](SetupTest &t) {
         EXPECT_EQ(t.putAside(Hana + "..Received-old-1-1"), QStringList{QStringLiteral("folder of %1").arg(t.taro.uid)});
         QList<QByteArray> left = SetupTest::entriesStarting(t.hanaFolder, "");
         EXPECT_EQ(left, (QList<QByteArray>{t.hanaFolder + "/Received", t.hanaFolder + "/Saved",
                                             t.hanaFolder + "/Sended", t.hanaFolder + "/Trash"}));
         const QByteArray forged = t.hanaFolder + "/Received/[2024111-2]" + Jiro + ".TXT";
         const QByteArray moved = t.hanaFolder + "/Received/[2024111-3]" + Jiro + ".TXT";
         EXPECT_EQ(AclText(forged, ACL_TYPE_ACCESS), "u::rw-,g::r--,o::r--");
         EXPECT_EQ(OpenError(t.hana, moved), EACCES);
         EXPECT_EQ(AclText(moved, ACL_TYPE_ACCESS),
                   "u::rw-,u:" + std::to_string(t.taro.uid) + ":r--,g::---,m::r--,o::---");
     }},
    {"ForeignSavedIsPutAsideAndHerSendedKept",
     [](SetupTest &t) {
         SetupTest::makeFolder(t.hanaFolder, t.hana, 0711);
         SetupTest::makeFolder(t.hanaFolder + "/Saved", t.taro, 0700);
         SetupTest::write(t.hanaFolder + "/Saved/planted.TXT", "from taro", t.taro, 0644);
         SetupTest::makeFolder(t.hanaFolder + "/Sended", t.hana, 0700);
         SetupTest::write(t.hanaFolder + "/Sended/mine.TXT", "hers", t.hana, 0600);
     },
     [](SetupTest &t) {
         EXPECT_EQ(t.putAside(Hana + ".Saved"), QStringList{QStringLiteral("folder of %1").arg(t.taro.uid)});
         const QList<QByteArray> aside = SetupTest::entriesStarting(t.aside, Hana + ".Saved-");
         ASSERT_EQ(aside.size(), 1);
         EXPECT_EQ(Contents(aside.first() + "/planted.TXT"), "from taro");
         EXPECT_TRUE(SetupTest::entriesStarting(t.hanaFolder + "/Saved", "").isEmpty());
         EXPECT_EQ(Contents(t.hanaFolder + "/Sended/mine.TXT"), "hers");
     }},
    {"ForeignTrashIsPutAside",
     [](SetupTest &t) {
         SetupTest::makeFolder(t.hanaFolder, t.hana, 0711);
         SetupTest::makeFolder(t.hanaFolder + "/Trash", t.taro, 0777);
         SetupTest::write(t.hanaFolder + "/Trash/planted.TXT", "from taro", t.taro, 0644);
     },
     [](SetupTest &t) {
         EXPECT_EQ(t.putAside(Hana + ".Trash"), QStringList{QStringLiteral("folder of %1").arg(t.taro.uid)});
         EXPECT_TRUE(SetupTest::entriesStarting(t.hanaFolder + "/Trash", "").isEmpty());
     }},
    {"LinksAndFilesInTheWayAreNotFollowed",
     [](SetupTest &t) {
         ASSERT_EQ(::symlink(t.secret.constData(), t.hanaFolder.constData()), 0);
         ASSERT_EQ(::lchown(t.hanaFolder.constData(), t.taro.uid, t.taro.gid), 0);
         SetupTest::makeFolder(t.taroFolder, t.taro, 0711);
         ASSERT_EQ(::symlink(t.secret.constData(), QByteArray(t.taroFolder + "/Received").constData()), 0);
         SetupTest::write(t.taroFolder + "/Sended", "not a folder", t.taro, 0600);
     },
     [](SetupTest &t) {
         const QString link = QStringLiteral("link of %1 to ") + QString::fromLocal8Bit(t.secret);
         EXPECT_EQ(t.putAside(Hana), QStringList{link.arg(t.taro.uid)});
         EXPECT_EQ(t.putAside(Taro + ".Received"), QStringList{link.arg(0)});
         EXPECT_EQ(t.putAside(Taro + ".Sended"), QStringList{QStringLiteral("file of %1").arg(t.taro.uid)});
     }},
};

INSTANTIATE_TEST_SUITE_P(Table, SetupTest, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<Case> &row) { return std::string(row.param.name); });

// A link is refused; a tree of another account or one anyone may rename
// in is root's and sticky again; anyone but root is refused.
TEST_F(SetupTest, RestoresTheTreeRefusesALinkAndAnyoneButRoot)
{
    const QByteArray link = temp.path().toLocal8Bit() + "/link";
    ASSERT_EQ(::symlink(tree.constData(), link.constData()), 0);
    EXPECT_NE(RunSetup({QString::fromLocal8Bit(link)}).exitCode, 0);
    EXPECT_TRUE(S_ISLNK(Lstat(link).st_mode));

    struct Tree
    {
        const char *name;
        Account owner;
        mode_t mode;
        mode_t restored;
    } const trees[] = {{"taros", taro, 01777, 01777},
                       {"open", {}, 0777, 01777},
                       {"narrowed", {}, 01770, 01770}}; // an administrator's choice
    for (const Tree &t : trees) {
        const QByteArray path = temp.path().toLocal8Bit() + '/' + t.name;
        makeFolder(path, t.owner, t.mode);
        const SetupRun run = RunSetup({QString::fromLocal8Bit(path)});
        EXPECT_EQ(run.exitCode, 0) << run.output.constData();
        const struct stat st = Lstat(path);
        EXPECT_EQ(st.st_uid, 0u) << t.name;
        EXPECT_EQ(st.st_gid, 0u) << t.name;
        EXPECT_EQ(st.st_mode & 07777, t.restored) << t.name;
        expectFoldersOf(path + '/' + Hana, hana);
    }

    const QString asTaro = QStringLiteral("--reuid=%1").arg(taro.uid);
    const SetupRun run = RunSetup({QString::fromLocal8Bit(tree)},
                             {QStringLiteral("setpriv"), asTaro,
                              QStringLiteral("--regid=%1").arg(taro.gid), QStringLiteral("--clear-groups")});
    EXPECT_EQ(run.exitCode, 1) << run.output.constData();
    EXPECT_TRUE(run.output.contains("only root")) << run.output.constData();

    EXPECT_TRUE(entriesStarting(tree, "").isEmpty());
}


// An account's first start in the package's layout below program: the
// programs open (and make) her three folders and list her Received. 0 when
// all went well.
int FirstStart(const QByteArray &program, const QByteArray &name)
{
    return ExitCodeAs(LookUpAccount(name.constData()), [&] {
        try {
            const QString programDir = QString::fromLocal8Bit(program) + QLatin1Char('/');
            for (const quill::MailFolder folder :
                 {quill::MailFolder::Received, quill::MailFolder::Saved, quill::MailFolder::Sended}) {
                const quill::Fd fd = quill::EnsureUserFolder(programDir, QString::fromLocal8Bit(name), folder).fd;
                quill::MailFileNamesAt(fd.get());
            }
            return 0;
        } catch (const quill::MailError &) {
            return 1;
        }
    });
}

// Accounts that do not exist yet when the attacker squats their names,
// made by the test and removed at its end.
const QByteArray NewLink = "qbsetup-newa";    // a link at the name, and every old aside name
const QByteArray NewForeign = "qbsetup-newb"; // his folder at the name, a link in it
const QByteArray NewVariant = "qbsetup-newc"; // his folder under another spelling

// Before the accounts exist, taro squats their names; root adds them and
// the setup runs; each account's first start then opens all her folders.
TEST_F(SetupTest, SquattedNamesOfFutureAccounts)
{
    const QList<QByteArray> future{NewLink, NewForeign, NewVariant};
    for (const QByteArray &name : future)
        RemoveAccount(name.constData());
    const auto removeAccounts = qScopeGuard([&] {
        for (const QByteArray &name : future)
            RemoveAccount(name.constData());
    });
    // The package's layout: root's program folder with root's UserMail link.
    const QByteArray program = temp.path().toLocal8Bit() + "/prog";
    ASSERT_EQ(::mkdir(program.constData(), 0755), 0);
    ASSERT_EQ(::symlink(tree.constData(), QByteArray(program + "/UserMail").constData()), 0);
    const QByteArray variant = tree + "/Qbsetup-newc";

    ASSERT_EQ(ExitCodeAs(taro, [&] {
                  // A link, and the 999 names an older setup tried for it.
                  const QByteArray link = tree + '/' + NewLink;
                  struct stat st {};
                  if (::symlink(secret.constData(), link.constData()) != 0 || ::lstat(link.constData(), &st) != 0)
                      return 1;
                  const QByteArray base = tree + "/." + NewLink + "-foreign-" + QByteArray::number(qulonglong(st.st_ino));
                  for (int n = 1; n < 1000; ++n)
                      if (::mkdir(QByteArray(n == 1 ? base : base + '-' + QByteArray::number(n)).constData(), 0755) != 0)
                          return 2;
                  // His own folder at the name, with a link for her Received
                  // and the old aside names beside it.
                  const QByteArray folder = tree + '/' + NewForeign;
                  if (::mkdir(folder.constData(), 0777) != 0 || ::chmod(folder.constData(), 0777) != 0
                      || ::symlink(secret.constData(), QByteArray(folder + "/Received").constData()) != 0
                      || ::lstat(QByteArray(folder + "/Received").constData(), &st) != 0)
                      return 3;
                  const QByteArray inside = folder + "/.Received-foreign-" + QByteArray::number(qulonglong(st.st_ino));
                  for (int n = 1; n < 1000; ++n)
                      if (::mkdir(QByteArray(n == 1 ? inside : inside + '-' + QByteArray::number(n)).constData(), 0755) != 0)
                          return 4;
                  // Her name in another spelling, open to all, with a mail.
                  if (::mkdir(variant.constData(), 0777) != 0 || ::chmod(variant.constData(), 0777) != 0
                      || ::mkdir(QByteArray(variant + "/Received").constData(), 0777) != 0)
                      return 5;
                  const int fd = ::open(QByteArray(variant + "/Received/[2001115-93745]x.TXT").constData(),
                                        O_WRONLY | O_CREAT | O_EXCL, 0666);
                  return fd >= 0 && ::close(fd) == 0 ? 0 : 6;
              }),
              0);
    for (const QByteArray &name : future)
        ASSERT_TRUE(AddAccount(name.constData())) << "useradd " << name.constData();
    // The programs take only her exact name: his folder in another
    // spelling does not keep her from starting, even before the setup.
    EXPECT_EQ(FirstStart(program, NewVariant), 0) << "her first start before the setup";

    runTwice();

    for (const QByteArray &name : future)
        expectFoldersOf(tree + '/' + name, LookUpAccount(name.constData()));
    const QString link = QStringLiteral("link of %1 to ").arg(taro.uid) + QString::fromLocal8Bit(secret);
    EXPECT_EQ(putAside(NewLink), QStringList{link});
    EXPECT_EQ(putAside(NewForeign + ".Received"), QStringList{link});
    EXPECT_EQ(putAside("Qbsetup-newc"), QStringList{QStringLiteral("folder of %1").arg(taro.uid)});
    EXPECT_EQ(Lstat(variant).st_mode, 0u) << "the other spelling is still in the shared tree";
    EXPECT_EQ(Contents(secret + "/diary.txt"), "root's own");

    for (const QByteArray &name : future)
        EXPECT_EQ(FirstStart(program, name), 0) << name.constData() << "'s first start";
}

// A mount inside the tree (a tmpfs at her Saved, a bind mount of root's
// folder at his name) is never entered nor changed: the setup says so and
// fails for those two, the removal of empty folders leaves them.
TEST_F(SetupTest, MountPointsInTheTreeAreRefused)
{
    ASSERT_EQ(RunSetup({QString::fromLocal8Bit(tree)}).exitCode, 0);
    const QByteArray saved = hanaFolder + "/Saved";
    const QByteArray elsewhere = temp.path().toLocal8Bit() + "/elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.constData(), 0755), 0);
    ASSERT_EQ(::mkdir(QByteArray(elsewhere + "/empty").constData(), 0755), 0);
    ASSERT_EQ(Shell("rm -rf " + taroFolder + " && mkdir -m 0755 " + taroFolder), 0);
    if (Shell("mount -t tmpfs -o mode=0755,size=1m quill-test " + saved) != 0)
        GTEST_SKIP() << "this machine lets root mount nothing";
    const auto unmount = qScopeGuard([&] {
        Shell("umount -l " + saved);
        Shell("umount -l " + taroFolder);
    });
    ASSERT_EQ(Shell("mount --bind " + elsewhere + ' ' + taroFolder), 0);
    ASSERT_EQ(::mkdir(QByteArray(saved + "/empty").constData(), 0755), 0);
    QStringList before;
    Snapshot(saved, "saved", before);
    Snapshot(elsewhere, "elsewhere", before);

    const SetupRun run = RunSetup({QString::fromLocal8Bit(tree)});
    EXPECT_EQ(run.exitCode, 1) << run.output.constData();
    EXPECT_EQ(run.output.count("a mount point"), 2) << run.output.constData();
    expectFoldersOf(jiroFolder, jiro); // the others are set up all the same
    const SetupRun prune = RunSetup({QStringLiteral("--prune"), QString::fromLocal8Bit(tree)});
    EXPECT_EQ(prune.exitCode, 0) << prune.output.constData();
    EXPECT_EQ(prune.output.count("a mount point, not entered"), 2) << prune.output.constData();

    QStringList after;
    Snapshot(saved, "saved", after);
    Snapshot(elsewhere, "elsewhere", after);
    EXPECT_EQ(after, before);
}

// Removing the empty folders at the package's removal removes folders
// that hold nothing, keeps every file, link and the tree itself.
TEST_F(SetupTest, PruneRemovesOnlyEmptyFolders)
{
    ASSERT_EQ(RunSetup({QString::fromLocal8Bit(tree)}).exitCode, 0);
    write(hanaFolder + "/Received/[2001115-93745]taro.TXT", "kept", taro, 0640);
    ASSERT_EQ(::symlink(secret.constData(), QByteArray(taroFolder + "/Saved/link").constData()), 0);

    const SetupRun run = RunSetup({QStringLiteral("--prune"), QString::fromLocal8Bit(tree)});
    EXPECT_EQ(run.exitCode, 0) << run.output.constData();
    EXPECT_TRUE(run.output.contains("2 files are kept")) << run.output.constData();
    EXPECT_EQ(Contents(hanaFolder + "/Received/[2001115-93745]taro.TXT"), "kept");
    EXPECT_TRUE(S_ISLNK(Lstat(taroFolder + "/Saved/link").st_mode));
    EXPECT_EQ(entriesStarting(hanaFolder, ""), QList<QByteArray>{hanaFolder + "/Received"});
    EXPECT_EQ(Lstat(taroFolder + "/Received").st_mode, 0u);
    EXPECT_EQ(Lstat(tree + '/' + Jiro).st_mode, 0u);
    EXPECT_TRUE(S_ISDIR(Lstat(tree).st_mode));
    EXPECT_EQ(Contents(secret + "/diary.txt"), "root's own");
}

// A name in her folder that taro made, holding a line break and a line of
// the report's own form, is named on one line: the report tells nothing
// that was not done.
TEST_F(SetupTest, ReportNamesEachThingOnOneLine)
{
    makeFolder(hanaFolder, taro, 0777);
    const QByteArray fake = "x\ngave etc (uid 0) to " + Hana;
    ASSERT_NO_FATAL_FAILURE(write(hanaFolder + '/' + fake, "", taro, 0644));
    const SetupRun run = RunSetup({QString::fromLocal8Bit(tree)});
    EXPECT_EQ(run.exitCode, 0) << run.output.constData();
    for (const QByteArray &line : run.output.split('\n'))
        EXPECT_FALSE(line.startsWith("gave etc") || line.startsWith("quillbox-setup: gave etc"))
            << run.output.constData();
    EXPECT_TRUE(run.output.contains(QByteArray("put aside " + hanaFolder + "/x\xEF\xBF\xBDgave etc")))
        << run.output.constData();
}

// The hand-over raced: taro made a folder at hana's name and has another
// outside the tree, and swaps the two (renameat2 RENAME_EXCHANGE, as fast
// as he can) while root runs the setup. Whatever stands outside the tree
// afterwards keeps its owner, mode and ACLs on every try; whatever the
// report says it gave is in the tree, hers.
TEST_F(SetupTest, HandOverRacedBySwapsGivesNothingOutside)
{
    constexpr int Tries = 150;
    const QByteArray outsideParent = temp.path().toLocal8Bit() + "/taro-home";
    const QByteArray outside = outsideParent + "/keep";
    makeFolder(outsideParent, taro, 0755);
    int given = 0;
    for (int attempt = 0; attempt < Tries && !HasFailure(); ++attempt) {
        Shell("rm -rf -- '" + hanaFolder + "' '" + outside + "'");
        ASSERT_EQ(ExitCodeAs(taro, [&] {
                      return ::mkdir(hanaFolder.constData(), 0750) == 0 && ::mkdir(outside.constData(), 0750) == 0
                          ? 0 : 1;
                  }),
                  0);
        std::fflush(nullptr);
        const pid_t swapper = ::fork();
        if (swapper == 0) {
            if (!quill::test::BecomeAccount(taro))
                ::_exit(1);
            for (;;)
                ::renameat2(AT_FDCWD, hanaFolder.constData(), AT_FDCWD, outside.constData(), RENAME_EXCHANGE);
        }
        ASSERT_GT(swapper, 0);
        const SetupRun run = RunSetup({QString::fromLocal8Bit(tree)});
        ::kill(swapper, SIGKILL);
        ::waitpid(swapper, nullptr, 0);
        const struct stat out = Lstat(outside);
        EXPECT_TRUE(S_ISDIR(out.st_mode) && out.st_uid == taro.uid && (out.st_mode & 07777) == 0750)
            << "try " << attempt + 1 << ": the folder outside is now uid " << out.st_uid << " mode "
            << std::oct << (out.st_mode & 07777) << "\n" << run.output.constData();
        EXPECT_EQ(AclText(outside, ACL_TYPE_ACCESS), "u::rwx,g::r-x,o::---");
        if (run.output.contains(QByteArray("gave " + hanaFolder + " "))) {
            ++given;
            const struct stat in = Lstat(hanaFolder);
            EXPECT_TRUE(in.st_uid == hana.uid && (in.st_mode & 07777) == 0711)
                << "try " << attempt + 1 << ": the report says it gave " << hanaFolder.constData();
        }
    }
    EXPECT_GT(given, 0) << "the setup never gave the folder in the tree";
}

// The removal of empty folders, raced: while it runs, taro swaps a folder
// of his that holds empty folders with his link to a folder of root's
// outside the tree holding folders of the same names (renameat2
// RENAME_EXCHANGE, as fast as he can). Root's folders outside survive
// every try.
TEST_F(SetupTest, PruneRacedByALinkSwappedInRemovesNothingOutside)
{
    constexpr int Tries = 40;
    constexpr int Folders = 50;
    const QByteArray outside = temp.path().toLocal8Bit() + "/outside";
    ASSERT_EQ(::mkdir(outside.constData(), 0755), 0);
    for (int i = 0; i < Folders; ++i)
        ASSERT_EQ(::mkdir(QByteArray(outside + "/v" + QByteArray::number(i)).constData(), 0755), 0);
    const QByteArray race = tree + "/race";

    int removedInside = 0;
    for (int attempt = 0; attempt < Tries && !HasFailure(); ++attempt) {
        ASSERT_EQ(ExitCodeAs(taro, [&] {
                      // The swap may have left the link under either name.
                      const QByteArray folder = race + "/sw";
                      const QByteArray link = race + "/lnk";
                      ::mkdir(race.constData(), 0755);
                      for (const QByteArray &name : {folder, link}) {
                          ::unlink(name.constData());
                          ::rmdir(name.constData());
                      }
                      ::rename(link.constData(), QByteArray(race + "/old" + QByteArray::number(attempt)).constData());
                      if (::mkdir(folder.constData(), 0755) != 0 && errno != EEXIST)
                          return 1;
                      if (::symlink(outside.constData(), link.constData()) != 0)
                          return 2;
                      for (int i = 0; i < Folders; ++i)
                          ::mkdir(QByteArray(folder + "/v" + QByteArray::number(i)).constData(), 0755);
                      return 0;
                  }),
                  0);
        std::fflush(nullptr);
        const pid_t swapper = ::fork();
        if (swapper == 0) {
            if (!quill::test::BecomeAccount(taro))
                ::_exit(1);
            const int raceFd = ::open(race.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            for (;;)
                ::renameat2(raceFd, "sw", raceFd, "lnk", RENAME_EXCHANGE);
        }
        ASSERT_GT(swapper, 0);
        const SetupRun run = RunSetup({QStringLiteral("--prune"), QString::fromLocal8Bit(tree)});
        ::kill(swapper, SIGKILL);
        ::waitpid(swapper, nullptr, 0);
        EXPECT_EQ(run.exitCode, 0) << run.output.constData();
        removedInside += run.output.contains("removed 0 ") ? 0 : 1;
        for (int i = 0; i < Folders; ++i)
            EXPECT_TRUE(S_ISDIR(Lstat(outside + "/v" + QByteArray::number(i)).st_mode))
                << "root's folder v" << i << " outside the tree was removed on try " << attempt + 1;
    }
    EXPECT_GT(removedInside, 0) << "the removal never reached the folders inside the tree";
}

} // namespace

int main(int argc, char **argv)
{
    if (::geteuid() != 0) {
        std::puts("quillbox-setup's test needs root: it adds accounts and gives folders to them");
        return 77;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// quillbox-setup, run as root on a temporary tree with two real accounts:
// every account gets folders of its own, folders a sender made are given
// to their user with the mail in them, foreign Saved folders, links and
// files in the way are put aside (never followed, never deleted), and a
// second run changes nothing. Needs root (useradd, chown); exits 77
// otherwise.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <pwd.h>
#include <unistd.h>

namespace {

// The recipient and the other account (the sender, or the attacker).
const QByteArray Hana = "qbsetup-hana";
const QByteArray Taro = "qbsetup-taro";

struct Account
{
    uid_t uid = 0;
    gid_t gid = 0;
};

Account Lookup(const QByteArray &name)
{
    const passwd *pw = ::getpwnam(name.constData());
    return pw ? Account{pw->pw_uid, pw->pw_gid} : Account{};
}

int Shell(const QByteArray &command)
{
    return std::system(command.constData());
}

// useradd waits for no lock: other tests may be adding accounts right now.
bool AddAccount(const QByteArray &name)
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int rc = Shell("useradd -M -s /bin/bash " + name + " 2>/dev/null");
        if (rc == 0)
            return true;
        ::usleep(200 * 1000);
    }
    return false;
}

void RemoveAccount(const QByteArray &name)
{
    for (int attempt = 0; attempt < 50 && Lookup(name).uid != 0; ++attempt) {
        if (Shell("userdel " + name + " 2>/dev/null") == 0)
            return;
        ::usleep(200 * 1000);
    }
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
        for (const QByteArray &name : {Hana, Taro}) {
            RemoveAccount(name); // left by an earlier run that was killed
            ASSERT_TRUE(AddAccount(name)) << "useradd " << name.constData();
        }
    }
    static void TearDownTestSuite()
    {
        RemoveAccount(Hana);
        RemoveAccount(Taro);
    }

    QTemporaryDir temp;
    QByteArray tree = temp.path().toLocal8Bit() + "/tree";
    // Root's private folder that planted links point at.
    QByteArray secret = temp.path().toLocal8Bit() + "/private";
    Account hana = Lookup(Hana);
    Account taro = Lookup(Taro);
    QByteArray hanaFolder = tree + '/' + Hana;
    QByteArray taroFolder = tree + '/' + Taro;

    void SetUp() override
    {
        ASSERT_NE(hana.uid, 0u);
        ASSERT_NE(taro.uid, 0u);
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
            if (name.contains("qbsetup-"))
                Snapshot(path, name, lines);
        }
        return lines;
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
                             {folder + "/Sended", 0700}};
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

    // The links and files put aside in folder, with what they held.
    QStringList putAside(const QByteArray &folder, const QByteArray &name) const
    {
        QStringList found;
        for (const QByteArray &path : entriesStarting(folder, '.' + name + "-foreign-")) {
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

    const SetupRun first = RunSetup({QString::fromLocal8Bit(tree)});
    EXPECT_EQ(first.exitCode, 0) << first.output.constData();
    const QStringList afterFirst = snapshot();
    const SetupRun second = RunSetup({QString::fromLocal8Bit(tree)});
    EXPECT_EQ(second.exitCode, 0) << second.output.constData();
    EXPECT_EQ(snapshot(), afterFirst);
    EXPECT_FALSE(second.output.contains(Hana) || second.output.contains(Taro))
        << "the second run still changed something:\n" << second.output.constData();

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
    {"SenderMadeFoldersAreGivenWithTheirMail",
     [](SetupTest &t) {
         // As a composer makes them for a user who never started a program,
         // with ACLs the sender added for himself.
         SetupTest::makeFolder(t.hanaFolder, t.taro, 0777);
         SetupTest::makeFolder(t.hanaFolder + "/Received", t.taro, 0777);
         SetupTest::write(t.hanaFolder + "/Received/[2001115-93745]taro.TXT", "waiting", t.taro, 0644);
         const std::string grant = "u::rwx,u:" + std::to_string(t.taro.uid) + ":rwx,g::rwx,m::rwx,o::rwx";
         SetupTest::setAcl(t.hanaFolder, ACL_TYPE_ACCESS, grant);
         SetupTest::setAcl(t.hanaFolder, ACL_TYPE_DEFAULT, grant);
         SetupTest::setAcl(t.hanaFolder + "/Received", ACL_TYPE_ACCESS, grant);
         SetupTest::setAcl(t.hanaFolder + "/Received", ACL_TYPE_DEFAULT, grant);
     },
     [](SetupTest &t) {
         const QByteArray mail = t.hanaFolder + "/Received/[2001115-93745]taro.TXT";
         EXPECT_EQ(Contents(mail), "waiting");
         EXPECT_EQ(Lstat(mail).st_uid, t.taro.uid);
         EXPECT_EQ(AclText(t.hanaFolder + "/Received", ACL_TYPE_ACCESS), "u::rwx,g::-wx,o::-wx");
         EXPECT_TRUE(t.putAside(t.hanaFolder, "Received").isEmpty());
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
         EXPECT_EQ(t.putAside(t.hanaFolder, "Saved"),
                   QStringList{QStringLiteral("folder of %1").arg(t.taro.uid)});
         const QList<QByteArray> aside = SetupTest::entriesStarting(t.hanaFolder, ".Saved-foreign-");
         ASSERT_EQ(aside.size(), 1);
         EXPECT_EQ(Contents(aside.first() + "/planted.TXT"), "from taro");
         EXPECT_TRUE(SetupTest::entriesStarting(t.hanaFolder + "/Saved", "").isEmpty());
         EXPECT_EQ(Contents(t.hanaFolder + "/Sended/mine.TXT"), "hers");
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
         EXPECT_EQ(t.putAside(t.tree, Hana), QStringList{link.arg(t.taro.uid)});
         EXPECT_EQ(t.putAside(t.taroFolder, "Received"), QStringList{link.arg(0)});
         EXPECT_EQ(t.putAside(t.taroFolder, "Sended"),
                   QStringList{QStringLiteral("file of %1").arg(t.taro.uid)});
     }},
};

INSTANTIATE_TEST_SUITE_P(Table, SetupTest, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<Case> &row) { return std::string(row.param.name); });

TEST_F(SetupTest, RefusesATreeItCannotTrustAndAnyoneButRoot)
{
    const QByteArray link = temp.path().toLocal8Bit() + "/link";
    ASSERT_EQ(::symlink(tree.constData(), link.constData()), 0);
    const QByteArray takenTree = temp.path().toLocal8Bit() + "/taros";
    makeFolder(takenTree, taro, 01777);

    EXPECT_NE(RunSetup({QString::fromLocal8Bit(link)}).exitCode, 0);
    EXPECT_NE(RunSetup({QString::fromLocal8Bit(takenTree)}).exitCode, 0);
    const QString asTaro = QStringLiteral("--reuid=%1").arg(taro.uid);
    const SetupRun run = RunSetup({QString::fromLocal8Bit(tree)},
                             {QStringLiteral("setpriv"), asTaro,
                              QStringLiteral("--regid=%1").arg(taro.gid), QStringLiteral("--clear-groups")});
    EXPECT_EQ(run.exitCode, 1) << run.output.constData();
    EXPECT_TRUE(run.output.contains("only root")) << run.output.constData();

    EXPECT_TRUE(entriesStarting(tree, "").isEmpty());
    EXPECT_TRUE(entriesStarting(takenTree, "").isEmpty());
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

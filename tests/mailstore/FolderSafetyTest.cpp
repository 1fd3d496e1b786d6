// Folder modes, the adoption of a Received made by another account, the
// check of a private folder and planted links, in one process. Cases that
// need a second owner use root's chown and are skipped for other users; the
// real accounts are exercised by accounts_real.sh.
#include "mailstore/MailError.h"
#include "mailstore/MailName.h"
#include "mailstore/MailStore.h"
#include "support/MailTree.h"
#include "support/StorePaths.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace quill;
using quill::test::UmaskGuard;

namespace {

constexpr uid_t Nobody = 65534;

class FolderSafety : public ::testing::Test
{
protected:
    QTemporaryDir temp;
    QString programDir = temp.path() + QLatin1Char('/');
    QString me = OwnAccount();
    QString savedCwd = QDir::currentPath();

    ~FolderSafety() override { QDir::setCurrent(savedCwd); }

    static QString OwnAccount()
    {
        const passwd *pw = ::getpwuid(::geteuid());
        return pw ? QString::fromLocal8Bit(pw->pw_name) : QString();
    }
    QString path(const QString &relative) const { return programDir + relative; }
    QString own(const QString &rest = {}) const
    {
        return path(QStringLiteral("UserMail/") + me + (rest.isEmpty() ? QString() : QLatin1Char('/') + rest));
    }
    static QByteArray enc(const QString &p) { return QFile::encodeName(p); }
    static struct stat Lstat(const QString &p)
    {
        struct stat st {};
        st.st_mode = 0;
        ::lstat(enc(p).constData(), &st);
        return st;
    }
    static mode_t ModeOf(const QString &p) { return Lstat(p).st_mode & 07777; }
    static void Put(const QString &p, const QByteArray &bytes)
    {
        QFile f(p);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    static QString CheckMessage(const QString &dir, const QString &user, MailFolder folder)
    {
        try {
            OpenUserFolder(dir, user, folder);
        } catch (const MailError &e) {
            return e.message();
        }
        return {};
    }
};

} // namespace

TEST_F(FolderSafety, OwnFoldersGetTheirModesWhateverTheUmask)
{
    for (const mode_t mask : {mode_t(077), mode_t(022), mode_t(0)}) {
        QTemporaryDir fresh;
        const QString dir = fresh.path() + QLatin1Char('/');
        const UmaskGuard guard(mask);
        // The composer prepares only Sended; her Received comes with it, so
        // that senders never have to create anything in her folder.
        EnsureFolderPath(dir, me, MailFolder::Sended);
        EnsureFolderPath(dir, me, MailFolder::Saved);
        const QString base = dir + QStringLiteral("UserMail/") + me + QLatin1Char('/');
        SCOPED_TRACE(mask);
        EXPECT_EQ(ModeOf(dir + QStringLiteral("UserMail")), 01777u);
        EXPECT_EQ(ModeOf(dir + QStringLiteral("UserMail/") + me), 0711u);
        EXPECT_EQ(ModeOf(base + QStringLiteral("Received")), 01733u);
        EXPECT_EQ(ModeOf(base + QStringLiteral("Saved")), 0700u);
        EXPECT_EQ(ModeOf(base + QStringLiteral("Sended")), 0700u);
        EXPECT_TRUE(CheckMessage(dir, me, MailFolder::Saved).isEmpty());
        EXPECT_TRUE(CheckMessage(dir, me, MailFolder::Sended).isEmpty());
    }
}

TEST_F(FolderSafety, UnsafePrivateFoldersAreRefusedByName)
{
    ASSERT_FALSE(EnsureFolderPath(programDir, me, MailFolder::Received).isEmpty());
    QTemporaryDir elsewhere;
    const QString saved = own(QStringLiteral("Saved"));
    const QString expectedStart = QStringLiteral("フォルダ ") + saved + QStringLiteral(" は安全ではありません (");

    // Missing (creation failed), a plain file, a link to a folder of hers.
    EXPECT_TRUE(CheckMessage(programDir, me, MailFolder::Saved).startsWith(expectedStart));
    Put(saved, "x");
    EXPECT_TRUE(CheckMessage(programDir, me, MailFolder::Saved).startsWith(expectedStart));
    ASSERT_TRUE(QFile::remove(saved));
    ASSERT_EQ(::symlink(enc(elsewhere.path()).constData(), enc(saved).constData()), 0);
    const QString linkMessage = CheckMessage(programDir, me, MailFolder::Saved);
    EXPECT_EQ(linkMessage, expectedStart + QStringLiteral("シンボリックリンクです)"));
    // Preparing it neither follows nor replaces the link.
    EXPECT_TRUE(EnsureFolderPath(programDir, me, MailFolder::Saved).isEmpty());
    EXPECT_TRUE(S_ISLNK(Lstat(saved).st_mode));
    EXPECT_TRUE(QDir(elsewhere.path()).isEmpty());
    // The error box adds no full stop after the closing parenthesis.
    EXPECT_EQ(ErrorBoxText(linkMessage), linkMessage);
}

TEST_F(FolderSafety, OwnLooseFolderIsNarrowedNotRefused)
{
    const QString sended = own(QStringLiteral("Sended"));
    ASSERT_TRUE(QDir().mkpath(sended));
    ASSERT_EQ(::chmod(enc(sended).constData(), 0755), 0);
    EXPECT_TRUE(CheckMessage(programDir, me, MailFolder::Sended).isEmpty());
    EXPECT_EQ(ModeOf(sended), 0700u);
}

TEST_F(FolderSafety, PlantedLinksAreNeverFollowed)
{
    QTemporaryDir target;
    const QByteArray victim = enc(target.path());

    // UserMail/planted-a planted as a link: a sender creates nothing through it.
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("UserMail"))));
    ASSERT_EQ(::symlink(victim.constData(), enc(path(QStringLiteral("UserMail/planted-a"))).constData()), 0);
    EXPECT_TRUE(EnsureFolderPath(programDir, QStringLiteral("planted-a"), MailFolder::Received).isEmpty());
    EXPECT_TRUE(QDir(target.path()).isEmpty());

    // Another user's Received planted as a link: no delivery through it, no listing.
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("UserMail/planted-b"))));
    const QString otherReceived = path(QStringLiteral("UserMail/planted-b/Received"));
    ASSERT_EQ(::symlink(victim.constData(), enc(otherReceived).constData()), 0);
    EXPECT_TRUE(EnsureFolderPath(programDir, QStringLiteral("planted-b"), MailFolder::Received).isEmpty());
    EXPECT_THROW(ListMailFolder(otherReceived), MailError);
    EXPECT_TRUE(QDir(target.path()).isEmpty());

    // Her own Received as a link: the link goes, a real folder of hers
    // takes its place, and the link's target is untouched.
    ASSERT_TRUE(QDir().mkpath(own()));
    Put(target.path() + QStringLiteral("/private"), "secret");
    ASSERT_EQ(::symlink(victim.constData(), enc(own(QStringLiteral("Received"))).constData()), 0);
    EXPECT_EQ(EnsureFolderPath(programDir, me, MailFolder::Received), own(QStringLiteral("Received")));
    const struct stat st = Lstat(own(QStringLiteral("Received")));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_TRUE(ListMailFolder(own(QStringLiteral("Received"))).isEmpty());
    EXPECT_EQ(QDir(target.path()).entryList(QDir::Files), QStringList{QStringLiteral("private")});
}

TEST_F(FolderSafety, UserMailLinkIsFollowedOnlyWhenRootMadeIt)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to own the link";
    QTemporaryDir shared;
    const QByteArray userMail = enc(path(QStringLiteral("UserMail")));
    ASSERT_EQ(::symlink(enc(shared.path()).constData(), userMail.constData()), 0);
    EXPECT_TRUE(IsManagedTree(programDir));
    EXPECT_EQ(EnsureFolderPath(programDir, me, MailFolder::Received),
              path(QStringLiteral("UserMail/") + me + QStringLiteral("/Received")));
    EXPECT_TRUE(QFileInfo(shared.path() + QLatin1Char('/') + me + QStringLiteral("/Received")).isDir());
    // In the package's tree a sender never makes another account's folder.
    EXPECT_THROW(OpenDeliveryFolder(programDir, QStringLiteral("hanako")), MailError);
    EXPECT_FALSE(QFileInfo::exists(shared.path() + QStringLiteral("/hanako")));

    // The same link made by another account is not followed.
    ASSERT_EQ(::lchown(userMail.constData(), Nobody, Nobody), 0);
    EXPECT_FALSE(IsManagedTree(programDir));
    EXPECT_TRUE(EnsureFolderPath(programDir, QStringLiteral("jiro"), MailFolder::Received).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(shared.path() + QStringLiteral("/jiro")));
    EXPECT_TRUE(CheckMessage(programDir, me, MailFolder::Saved).contains(QStringLiteral("UserMail")));
}

TEST_F(FolderSafety, ForeignOwnerIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a folder away";
    const QString saved = own(QStringLiteral("Saved"));
    ASSERT_TRUE(QDir().mkpath(saved));
    ASSERT_EQ(::chmod(enc(saved).constData(), 0700), 0);
    ASSERT_EQ(::chown(enc(saved).constData(), Nobody, Nobody), 0);
    EXPECT_TRUE(CheckMessage(programDir, me, MailFolder::Saved).endsWith(QStringLiteral("(ほかのユーザーのフォルダです)")));
    EXPECT_EQ(Lstat(saved).st_uid, Nobody); // refused, not taken over
}

TEST_F(FolderSafety, ReceivedMadeByASenderIsAdoptedWithItsMail)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to play the sender's account";
    // What a sender's composer leaves for a user who never ran a program.
    const QString received = own(QStringLiteral("Received"));
    ASSERT_EQ(EnsureFolderPath(programDir, QStringLiteral("x") + me, MailFolder::Received).isEmpty(), false);
    ASSERT_TRUE(QDir().rename(path(QStringLiteral("UserMail/x") + me), own()));
    const QString mail = QStringLiteral("[2026121-1]taro.TXT");
    Put(received + QLatin1Char('/') + mail, "first");
    // A leftover of an adoption that was interrupted, holding a mail of the
    // same name as one in Received, and a link that must not be moved.
    const QString aside = own(QStringLiteral(".Received-old-1-1"));
    ASSERT_TRUE(QDir().mkpath(aside));
    Put(aside + QLatin1Char('/') + mail, "second");
    ASSERT_EQ(::symlink("/etc/shadow", enc(aside + QStringLiteral("/[2026121-2]taro.TXT")).constData()), 0);
    for (const QString &p : QStringList{own(), received, received + QLatin1Char('/') + mail, aside,
                             aside + QLatin1Char('/') + mail})
        ASSERT_EQ(::lchown(enc(p).constData(), Nobody, Nobody), 0);

    EXPECT_EQ(EnsureFolderPath(programDir, me, MailFolder::Saved), own(QStringLiteral("Saved")));

    const struct stat st = Lstat(received);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 01733u);
    const QStringList names = ListMailFolder(received);
    ASSERT_EQ(names.size(), 2);
    // Both mails are kept; which old folder drains first decides who keeps
    // the name.
    QList<QByteArray> contents{ReadWholeFile(received + QLatin1Char('/') + mail),
                               ReadWholeFile(received + QLatin1Char('/') + NextMailName(mail))};
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (QList<QByteArray>{"first", "second"}));
    // The emptied old folder is gone; the one holding the link stays.
    const QStringList left = QDir(own()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    EXPECT_EQ(left.size(), 3) << left.join(u' ').toStdString(); // Received, Saved, aside
    EXPECT_TRUE(S_ISLNK(Lstat(aside + QStringLiteral("/[2026121-2]taro.TXT")).st_mode));
}

TEST_F(FolderSafety, ForeignReceivedOfAnyModeIsNeverUsed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to play another account";
    // Another account swapped in a sticky folder of its own, where it could
    // read what others deliver and delete or forge mail.
    const QString received = own(QStringLiteral("Received"));
    ASSERT_TRUE(QDir().mkpath(received));
    Put(received + QStringLiteral("/m.TXT"), "mail");
    ASSERT_EQ(::chmod(enc(received).constData(), 01777), 0);
    ASSERT_EQ(::chown(enc(received).constData(), Nobody, Nobody), 0);
    EXPECT_THROW((void)OpenUserFolder(programDir, me, MailFolder::Received), MailError);
    const Fd fd = EnsureUserFolder(programDir, me, MailFolder::Received).fd;
    struct stat st {};
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(Lstat(received).st_uid, ::geteuid());
    EXPECT_EQ(ModeOf(received), 01733u);
}

TEST_F(FolderSafety, HerOwnFolderUnderAnAsideNameIsNeverDrained)
{
    // Someone who can rename in her folder gave her Saved the name of a
    // put-aside Received: it stays hers, where it is, with its mail.
    ASSERT_FALSE(EnsureFolderPath(programDir, me, MailFolder::Saved).isEmpty());
    Put(own(QStringLiteral("Saved/[202611-1]taro.TXT")), "kept");
    ASSERT_TRUE(QDir(own()).rename(QStringLiteral("Saved"), QStringLiteral(".Received-old-1-1")));
    EXPECT_FALSE(EnsureFolderPath(programDir, me, MailFolder::Received).isEmpty());
    EXPECT_TRUE(ListMailFolder(own(QStringLiteral("Received"))).isEmpty());
    EXPECT_EQ(ListMailFolder(own(QStringLiteral(".Received-old-1-1"))),
              QStringList{QStringLiteral("[202611-1]taro.TXT")});
}

// Mail the drain of put-aside folders cannot rename: reported where it lies,
// never copied, and told of once per file. The rename of a name holding
// "stuck" is refused here as the kernel refuses it to anyone but root in a
// sticky folder of another account's (StuckRenames.cpp).
#include "mailstore/FileIo.h"
#include "mailstore/LeftAside.h"
#include "mailstore/MailStore.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace quill;

QString OwnAccount()
{
    const passwd *pw = ::getpwuid(::geteuid());
    return pw ? QString::fromLocal8Bit(pw->pw_name) : QString();
}

void Put(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

struct stat Lstat(const QString &path)
{
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st;
}

LeftAsideMail Left(ino_t inode)
{
    return {".Received-old-1-1", "[2026101-0000]taro.TXT", 2049, inode, EPERM};
}

// Her start drains a folder another account put in place of her Received:
// what renames moves, what does not stays, untouched, and is reported with
// its identity and why; the box names it on one line, whatever its name.
TEST(LeftAside, DrainReportsWhatStaysWhereItLies)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a folder of another account";
    QTemporaryDir temp;
    const QString programDir = temp.path() + QLatin1Char('/');
    const QString me = OwnAccount();
    const QString user = programDir + QStringLiteral("UserMail/") + me;
    const QString aside = user + QStringLiteral("/.Received-old-1-1");
    ASSERT_TRUE(QDir().mkpath(aside));
    ASSERT_TRUE(QDir().mkpath(user + QStringLiteral("/Received")));
    const QString stuck = QStringLiteral("[2026101-0001]stuck\u2028[2026101-0002]fake.TXT");
    Put(aside + QStringLiteral("/[2026101-0000]moves.TXT"), "moves\r\n");
    Put(aside + QLatin1Char('/') + stuck, "his words\r\n");
    ASSERT_EQ(::chown(QFile::encodeName(aside).constData(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(aside).constData(), 01777), 0);

    const QList<LeftAsideMail> left = DrainPutAsideMail(programDir, me);
    ASSERT_EQ(left.size(), 1);
    const struct stat st = Lstat(aside + QLatin1Char('/') + stuck);
    EXPECT_EQ(left[0].folder, ".Received-old-1-1");
    EXPECT_EQ(left[0].name, QFile::encodeName(stuck));
    EXPECT_EQ(left[0].device, st.st_dev);
    EXPECT_EQ(left[0].inode, st.st_ino);
    EXPECT_EQ(left[0].error, EPERM);
    EXPECT_EQ(QDir(user + QStringLiteral("/Received")).entryList(QDir::Files),
              QStringList{QStringLiteral("[2026101-0000]moves.TXT")});
    EXPECT_EQ(QDir(aside).entryList(QDir::Files), QStringList{stuck});

    const QStringList lines = LeftAsideText(left).split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 2) << LeftAsideText(left).toStdString();
    EXPECT_EQ(lines[1], QStringLiteral(".Received-old-1-1/[2026101-0001]stuck\uFFFD[2026101-0002]fake.TXT  "
                                       "(ほかのユーザーのフォルダにあり、移せません)"));
    // A second start finds the same, and her own put-aside folders are never drained.
    EXPECT_EQ(DrainPutAsideMail(programDir, me).size(), 1);
    ASSERT_EQ(::chown(QFile::encodeName(aside).constData(), 0, 0), 0);
    EXPECT_TRUE(DrainPutAsideMail(programDir, me).isEmpty());
}

// Each file is told of once: by its identity, so a mail renamed in place is
// not new; one that went is forgotten, and the record holds only what lies
// there. Without a cache folder every start tells of all.
TEST(LeftAside, ToldOncePerFile)
{
    QTemporaryDir temp;
    const Fd cache(::open(QFile::encodeName(temp.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(cache.valid());
    const QString record = temp.path() + QLatin1Char('/') + QLatin1String(LeftAsideRecordName);

    EXPECT_EQ(NotToldBefore(cache.get(), {Left(10), Left(11)}).size(), 2);
    EXPECT_EQ(Lstat(record).st_mode & 07777, 0600u);
    EXPECT_TRUE(NotToldBefore(cache.get(), {Left(10), Left(11)}).isEmpty());
    LeftAsideMail renamed = Left(11);
    renamed.name = "[2026101-0009]jiro.TXT";
    const QList<LeftAsideMail> fresh = NotToldBefore(cache.get(), {renamed, Left(12)});
    ASSERT_EQ(fresh.size(), 1);
    EXPECT_EQ(fresh[0].inode, ino_t(12));
    // 10 went: were it to come back (a reused inode), it is told of again.
    EXPECT_EQ(NotToldBefore(cache.get(), {Left(10), Left(11), Left(12)}).size(), 1);
    EXPECT_TRUE(NotToldBefore(cache.get(), {}).isEmpty());
    EXPECT_EQ(Lstat(record).st_size, 0);
    EXPECT_EQ(NotToldBefore(cache.get(), {Left(11)}).size(), 1);

    EXPECT_EQ(NotToldBefore(-1, {Left(10)}).size(), 1);
    EXPECT_EQ(NotToldBefore(-1, {Left(10)}).size(), 1);
}

// The box lists twenty as the close's box does, then counts the others.
TEST(LeftAside, BoxListsTwentyThenCounts)
{
    EXPECT_TRUE(LeftAsideText({}).isEmpty());
    QList<LeftAsideMail> left;
    for (int i = 0; i < 23; ++i)
        left.append(Left(ino_t(i)));
    left[0].error = EIO;
    const QStringList lines = LeftAsideText(left).split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 22);
    EXPECT_EQ(lines[0], QStringLiteral("次のメールは古い受信フォルダから移せなかったため、そのまま残しています。"));
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral("(移せません (エラー %1))").arg(EIO)));
    EXPECT_EQ(lines[21], QStringLiteral("ほか 3 通"));
}

} // namespace

// The folder tree: preparing a user's folders, and listing a mail folder.
#include "mailstore/MailError.h"
#include "mailstore/FileIo.h"
#include "mailstore/MailStore.h"
#include "support/MailTree.h"
#include "support/RealAccounts.h"
#include "support/StorePaths.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace quill;
using quill::test::UmaskGuard;

namespace {

// A program folder in a temporary directory; restores the current
// directory, which the routines under test change.
class TreeTest : public ::testing::Test
{
protected:
    QTemporaryDir temp;
    // The temporary path with a trailing slash, so path() can build names by plain concatenation;
    // members initialise in declaration order, so temp must stay declared before this line.
    QString programDir = temp.path() + QLatin1Char('/');
    // Taken at construction, before any test body runs, so the destructor can return here even
    // after a test or a routine under test moves the current directory.
    QString savedCwd = QDir::currentPath();

    // The destructor body runs before temp is destroyed, so the process leaves the temporary
    // folder before it is removed.
    ~TreeTest() override { QDir::setCurrent(savedCwd); }

    QString path(const QString &relative) const { return programDir + relative; }

    // Every entry below the program folder, relative and sorted.
    QStringList treeEntries() const
    {
        QStringList entries;
        QDir root(programDir);
        // Held in a std::function so that the lambda can call itself for each subfolder; it
        // captures entries and programDir by reference.
        std::function<void(const QString &)> walk = [&](const QString &rel) {
            const QDir d(programDir + rel);
            // Hidden and System also list dot files, broken symlinks, FIFOs and sockets, so any
            // leftover a routine creates shows up in the comparison.
            for (const QString &name : d.entryList(QDir::AllEntries | QDir::Hidden | QDir::System
                                                   | QDir::NoDotAndDotDot)) {
                const QString child = rel.isEmpty() ? name : rel + QLatin1Char('/') + name;
                entries.append(child);
                if (QFileInfo(programDir + child).isDir())
                    walk(child);
            }
        };
        walk(QString());
        // Sorting makes the result independent of the order in which the directory is read; for
        // example "UserMail" comes before "UserMail/taro".
        entries.sort();
        return entries;
    }

    // An ASSERT inside a void helper returns only from the helper, so the calling test carries on
    // after a failed open.
    void touch(const QString &relative, const QByteArray &bytes = "x")
    {
        QFile f(path(relative));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
};

// The account the test runs as, found through the effective uid; it is empty when passwd has no
// entry, and the callers treat that as a setup failure.
QString OwnAccount()
{
    const passwd *pw = ::getpwuid(::geteuid());
    return pw ? QString::fromLocal8Bit(pw->pw_name) : QString();
}

// Permission bits including setuid, setgid and sticky; lstat does not follow a symlink; 0 when the
// path cannot be stat'ed, a value no expected mode equals.
mode_t ModeOf(const QString &path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

} // namespace

TEST(UserName, RuleOnCharacters)
{
    struct Case { QString name; bool valid; };
    const Case cases[] = {
        {QStringLiteral("taro"), true},
        {QStringLiteral("ソ表"), true}, // second Shift-JIS bytes 0x5C are no backslash
        {QStringLiteral(".hidden"), true},
        {QStringLiteral("..."), true},
        {QString(), false},
        {QStringLiteral("."), false},
        {QStringLiteral(".."), false},
        {QStringLiteral("a/b"), false},
        {QStringLiteral("a\\b"), false},
        {QStringLiteral("c:"), false},
        {QStringLiteral("a") + QChar(0) + QStringLiteral("b"), false},
        {QStringLiteral("  "), false},
        {QStringLiteral("a\nb"), false},
        {QStringLiteral("a\x7f"), false},
        {QStringLiteral("a b"), true},
    };
    // The name is streamed so that a failing case identifies itself.
    for (const Case &c : cases)
        EXPECT_EQ(IsValidUserName(c.name), c.valid) << c.name.toStdString();
    EXPECT_EQ(MailFolderName(MailFolder::Sended), QStringLiteral("Sended"));
    // The suffix carries a leading backslash that the bare folder name lacks.
    EXPECT_EQ(MailFolderSuffix(MailFolder::Received), QStringLiteral("\\Received"));
}

TEST_F(TreeTest, FreshTreeCreatesOnlyWhatIsAsked)
{
    // Missing folders are created on the way down, and the full path comes back without a trailing
    // slash.
    const QString received = EnsureFolderPath(programDir, QStringLiteral("taro"), MailFolder::Received);
    EXPECT_EQ(received, path(QStringLiteral("UserMail/taro/Received")));
    EXPECT_EQ(QDir::currentPath(), savedCwd); // no folder is entered
    EXPECT_EQ(treeEntries(), (QStringList{"UserMail", "UserMail/taro", "UserMail/taro/Received"}));

    // A second preparation finds everything in place and adds only Sended.
    EXPECT_EQ(EnsureFolderPath(programDir, QStringLiteral("taro"), MailFolder::Sended),
              path(QStringLiteral("UserMail/taro/Sended")));
    // MailFolderPath only computes the path: Saved stays uncreated, as the listing below confirms.
    EXPECT_EQ(MailFolderPath(programDir, QStringLiteral("taro"), MailFolder::Saved),
              path(QStringLiteral("UserMail/taro/Saved")));
    EXPECT_EQ(treeEntries(), (QStringList{"UserMail", "UserMail/taro", "UserMail/taro/Received",
                                          "UserMail/taro/Sended"}));
    // A fresh folder lists as empty rather than failing.
    EXPECT_TRUE(ListMailFolder(received).isEmpty());
}

TEST_F(TreeTest, FolderModesDoNotDependOnUmask)
{
    // Under umask 077 any group or other bit seen below can only come from an explicit mode set by
    // the code under test, not from mkdir defaults.
    const UmaskGuard guard(077);
    const QString own = OwnAccount();
    ASSERT_FALSE(own.isEmpty());
    // The third account must differ from the running one, so that its folders count as made on
    // another's behalf.
    ASSERT_NE(own, QStringLiteral("hanako"));
    EnsureFolderPath(programDir, own, MailFolder::Received);
    EnsureFolderPath(programDir, own, MailFolder::Saved);
    // Another account's composer delivers to hanako, who never ran a program.
    EnsureFolderPath(programDir, QStringLiteral("hanako"), MailFolder::Received);

    // 01777 lets any account create its user folder under UserMail, while the sticky bit stops
    // accounts from removing each other's entries.
    EXPECT_EQ(ModeOf(path(QStringLiteral("UserMail"))), 01777u);
    // Others can deliver into one's own Received but not list or remove it.
    EXPECT_EQ(ModeOf(path(QStringLiteral("UserMail/") + own + QStringLiteral("/Received"))), 01733u);
    // Only Received is opened to other accounts; Saved stays private.
    EXPECT_EQ(ModeOf(path(QStringLiteral("UserMail/") + own + QStringLiteral("/Saved"))), 0700u);
    // Folders made on another's behalf stay usable by their real owner:
    // not sticky, so that she can move and remove the sender's files.
    EXPECT_EQ(ModeOf(path(QStringLiteral("UserMail/hanako"))), 0777u);
    EXPECT_EQ(ModeOf(path(QStringLiteral("UserMail/hanako/Received"))), 0777u);
}

TEST_F(TreeTest, PlainFileNamedUserMail)
{
    touch(QStringLiteral("UserMail"));
    // Preparation reports the blocked tree with an empty path rather than an exception, and leaves
    // the plain file as it was.
    EXPECT_TRUE(EnsureFolderPath(programDir, QStringLiteral("taro"), MailFolder::Received).isEmpty());
    const QString received = path(QStringLiteral("UserMail/taro/Received"));
    EXPECT_TRUE(QFileInfo(path(QStringLiteral("UserMail"))).isFile());
    try {
        // The message carries the errno number, here ENOTDIR, because a component of the path is a
        // plain file.
        ListMailFolder(received);
        ADD_FAILURE() << "listing did not fail";
    } catch (const MailError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("I/O error %1").arg(ENOTDIR));
    }
    try {
        // The write fails too, but its message names the file instead of giving an errno.
        WriteMailFile(received, QStringLiteral("[1-1]taro.TXT"), "x");
        ADD_FAILURE() << "write did not fail";
    } catch (const MailError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("ﾌｧｲﾙ [1-1]taro.TXT を作成できません"));
    }
}

TEST_F(TreeTest, BadUserNamePreparesNothing)
{
    // With the program folder as the current directory, a wrongly accepted name such as "../taro"
    // would leave visible entries in the tree.
    QDir::setCurrent(programDir);
    const QString names[] = {QString(), QStringLiteral("."), QStringLiteral(".."),
                             QStringLiteral("../taro"), QStringLiteral("a\\b"), QStringLiteral("c:")};
    for (const QString &name : names) {
        EXPECT_EQ(EnsureFolderPath(programDir, name, MailFolder::Received), QString()) << name.toStdString();
        EXPECT_EQ(MailFolderPath(programDir, name, MailFolder::Received), QString());
        // Listing the empty path must throw rather than list the current directory.
        EXPECT_THROW(ListMailFolder(MailFolderPath(programDir, name, MailFolder::Received)), MailError);
    }
    // No bad name leaves anything behind.
    EXPECT_TRUE(treeEntries().isEmpty());
}

TEST_F(TreeTest, ExistingFolderInAnotherLetterCase)
{
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("UserMail/Taro/Received"))));
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("UserMail/HANAKO"))));
    touch(QStringLiteral("UserMail/jiro")); // a plain file is no user folder

    // The user folder is found without regard to case: the existing Taro is reused and Saved is
    // made inside it, not in a new taro.
    EXPECT_EQ(EnsureFolderPath(programDir, QStringLiteral("taro"), MailFolder::Saved),
              path(QStringLiteral("UserMail/Taro/Saved")));
    EXPECT_EQ(MailFolderPath(programDir, QStringLiteral("TARO"), MailFolder::Received),
              path(QStringLiteral("UserMail/Taro/Received")));
    EXPECT_EQ(EnsureFolderPath(programDir, QStringLiteral("hanako"), MailFolder::Received),
              path(QStringLiteral("UserMail/HANAKO/Received")));
    // The only case-insensitive match is a plain file, so the spelling asked for comes back
    // unchanged.
    EXPECT_EQ(UserFolderName(programDir, QStringLiteral("Jiro")), QStringLiteral("Jiro"));
    EXPECT_EQ(treeEntries(), (QStringList{"UserMail", "UserMail/HANAKO", "UserMail/HANAKO/Received",
                                          "UserMail/Taro", "UserMail/Taro/Received",
                                          "UserMail/Taro/Saved", "UserMail/jiro"}));

    // An exact spelling wins over another case.
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("UserMail/taro"))));
    EXPECT_EQ(UserFolderName(programDir, QStringLiteral("taro")), QStringLiteral("taro"));
    // With both Taro and taro present, a spelling that matches neither exactly still gets Taro.
    EXPECT_EQ(UserFolderName(programDir, QStringLiteral("tArO")), QStringLiteral("Taro"));
}

// Regular files are kept whatever their extension or permissions; dot names, directories, symlinks
// even to regular files, dangling links, FIFOs and sockets are dropped.
TEST_F(TreeTest, ListingKeepsOnlyPlainVisibleFiles)
{
    const QString folder = EnsureFolderPath(programDir, QStringLiteral("taro"), MailFolder::Received);
    const QString rel = QStringLiteral("UserMail/taro/Received/");
    touch(rel + QStringLiteral("[2001115-93745]taro.TXT"));
    touch(rel + QStringLiteral("notes.md"));
    touch(rel + QStringLiteral("readonly.TXT"));
    ASSERT_EQ(::chmod(QFile::encodeName(path(rel + QStringLiteral("readonly.TXT"))).constData(), 0444), 0);
    touch(rel + QStringLiteral("noext"));
    touch(rel + QStringLiteral(".hidden.TXT"));
    touch(rel + QStringLiteral(".quill-tmp-abc"));
    ASSERT_TRUE(QDir().mkpath(path(rel + QStringLiteral("sub.TXT"))));
    // The target is a listed regular file, yet the link is absent from the expected list, so links
    // are excluded, not followed.
    ASSERT_TRUE(QFile::link(path(rel + QStringLiteral("notes.md")), path(rel + QStringLiteral("link.TXT"))));
    ASSERT_TRUE(QFile::link(path(QStringLiteral("nowhere")), path(rel + QStringLiteral("dangling.TXT"))));
    ASSERT_EQ(::mkfifo(QFile::encodeName(path(rel + QStringLiteral("fifo.TXT"))).constData(), 0644), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    const QByteArray sockPath = QFile::encodeName(path(rel + QStringLiteral("sock.TXT")));
    // sun_path has a fixed length and needs room for the closing NUL, which the zeroed addr
    // supplies; a longer temporary path skips the socket case.
    if (sockPath.size() < qsizetype(sizeof addr.sun_path)) {
        std::copy(sockPath.begin(), sockPath.end(), addr.sun_path);
        EXPECT_EQ(::bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    }
    ::close(sock);

    QDir::setCurrent(programDir);
    const QStringList expected{"[2001115-93745]taro.TXT", "noext", "notes.md", "readonly.TXT"};
    // Bare names come back, in the order checked by ListingOrder: '[' sorts before letters, and
    // "noext" before "notes.md".
    EXPECT_EQ(ListMailFolder(folder), expected);
    // A second call must not depend on state kept from the first.
    EXPECT_EQ(ListMailFolder(folder), expected); // read afresh, same answer
}

// The order under the C locale and under real ones.
class ListingOrder : public TreeTest, public ::testing::WithParamInterface<const char *>
{
protected:
    // The default locale is set per parameter, so any sort that consulted it would differ; the
    // destructor resets it to C so later tests are unaffected.
    ListingOrder() { QLocale::setDefault(QLocale(QString::fromLatin1(GetParam()))); }
    ~ListingOrder() override { QLocale::setDefault(QLocale::c()); }
};

INSTANTIATE_TEST_SUITE_P(Locales, ListingOrder, ::testing::Values("C", "en_US", "ja_JP"));

TEST_P(ListingOrder, IgnoresCaseAndIsTotal)
{
    const QString folder = EnsureFolderPath(programDir, QStringLiteral("taro"), MailFolder::Received);
    const QStringList expected{
        "[20011120-10005]jiro.TXT", // day 20 before day 5: text order, not time order
        "[2001115-93745]taro.TXT",
        "[2001115-93745]Taro.TXT",  // the same name but for case: after, by the bytes
        "[2001115-93745]TARO.TXT",
        "a.txt", "B.txt", "b.txt", "c.TXT",
    };
    // expected only supplies the names; it is not the sorted order, since the checks below put
    // TARO before Taro before taro.
    for (const QString &name : expected)
        touch(QStringLiteral("UserMail/taro/Received/") + name);
    const QStringList listed = ListMailFolder(folder);
    // Case variants keep one byte-wise order among themselves.
    EXPECT_LT(listed.indexOf("[2001115-93745]TARO.TXT"), listed.indexOf("[2001115-93745]Taro.TXT"));
    EXPECT_LT(listed.indexOf("[2001115-93745]Taro.TXT"), listed.indexOf("[2001115-93745]taro.TXT"));
    EXPECT_LT(listed.indexOf("B.txt"), listed.indexOf("b.txt"));
    // Text order compares character by character: "[20011120" and "[2001115-" first differ at '2'
    // against '5', so day 20 comes first.
    EXPECT_LT(listed.indexOf("[20011120-10005]jiro.TXT"), listed.indexOf("[2001115-93745]taro.TXT"));
    // Case is ignored first: 'a' precedes 'B', although by bytes 'B' (0x42) would precede 'a'
    // (0x61).
    EXPECT_LT(listed.indexOf("a.txt"), listed.indexOf("B.txt"));
    EXPECT_LT(listed.indexOf("b.txt"), listed.indexOf("c.TXT"));

    // The order is the same whatever order the names come in.
    std::mt19937 random(7);
    // A fixed seed makes the shuffles repeatable. If ties between case variants were left
    // unbroken, some shuffles would keep input order and differ from the listing.
    for (int round = 0; round < 20; ++round) {
        QStringList shuffled = expected;
        std::shuffle(shuffled.begin(), shuffled.end(), random);
        SortLikeMailFolder(shuffled);
        EXPECT_EQ(shuffled, listed);
    }
}

TEST_F(TreeTest, ListingAFolderThatCannotBeEntered)
{
    try {
        ListMailFolder(path(QStringLiteral("missing")));
        ADD_FAILURE() << "listing did not fail";
    } catch (const MailError &e) {
        // A missing folder gives ENOENT, again as a number in the message.
        EXPECT_EQ(e.message(), QStringLiteral("I/O error %1").arg(ENOENT));
    }
    EXPECT_THROW(ListMailFolder(QString()), MailError);
}

TEST_F(TreeTest, AnotherAccountDeliversButCannotLook)
{
    // Acting as a second account requires root, so the test is skipped otherwise.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as a second account";
    // Opened to 0755 so that the second account can reach the program folder inside the temporary
    // directory.
    ASSERT_EQ(::chmod(QFile::encodeName(temp.path()).constData(), 0755), 0);
    const QString own = OwnAccount();
    const QString received = EnsureFolderPath(programDir, own, MailFolder::Received);
    QDir::setCurrent(savedCwd);

    // The sender reaches the recipient's Received, writes, and cannot list it.
    EXPECT_EQ(quill::test::ExitCodeAs(quill::test::LookUpAccount("nobody"), [&] {
                  // Each failing step returns its own code, 1 to 4, so the outer check shows which
                  // step failed; 0 means all passed.
                  if (EnsureFolderPath(programDir, own, MailFolder::Received) != received)
                      return 1;
                  // A successful write returns the name it wrote under.
                  if (WriteMailFile(received, QStringLiteral("[1-1]nobody.TXT"), "mail") != QStringLiteral("[1-1]nobody.TXT"))
                      return 2;
                  try {
                      // Listing as the sender must throw, because the owner's Received grants
                      // others no read permission.
                      ListMailFolder(received);
                      return 3;
                  } catch (const MailError &) {
                  }
                  // A user who never ran a program gets usable folders.
                  const QString other = EnsureFolderPath(programDir, QStringLiteral("hanako"), MailFolder::Received);
                  // An empty result from the write marks failure, code 4.
                  return WriteMailFile(other, QStringLiteral("[1-1]n.TXT"), "m").isEmpty() ? 4 : 0;
              }),
              0);
    // Back as the owner, the delivered mail is listed and reads back unchanged.
    EXPECT_EQ(ListMailFolder(received), QStringList{QStringLiteral("[1-1]nobody.TXT")});
    EXPECT_EQ(ReadWholeFile(received + QStringLiteral("/[1-1]nobody.TXT")), "mail");
    // hanako's Received, made by the other account, is open to its real owner.
    EXPECT_EQ(ModeOf(path(QStringLiteral("UserMail/hanako/Received"))), 0777u);
}

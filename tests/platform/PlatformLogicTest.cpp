// The Linux platform's plain logic: login.defs, the account filter, the
// locale formats, the activation message, and what the process itself is.

#include "platform/LinuxDetail.h"
#include "platform/LinuxPlatform.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace quill;
using namespace quill::detail;

namespace {

// One row of the login.defs table: name becomes the test's suffix, text is the file's content and
// expected the range it must yield.
struct LoginDefsCase
{
    const char *name;
    const char *text;
    UidRange expected;
};

class LoginDefs : public testing::TestWithParam<LoginDefsCase>
{
};

TEST_P(LoginDefs, ReadsUidRange)
{
    EXPECT_EQ(ParseLoginDefs(GetParam().text), GetParam().expected);
}

// Defaults are 1000 to 60000 and each key falls back on its own, as OnlyMax shows. Hexadecimal is
// read, 0x3E8 being 3*256+14*16+8 = 1000, and quotes are stripped; a non-number or missing value
// keeps the default, SYS_ keys are not taken for the plain ones, and the last repeated key wins.
INSTANTIATE_TEST_SUITE_P(
    Table, LoginDefs,
    testing::Values(
        LoginDefsCase{"Absent", "", {1000, 60000}},
        LoginDefsCase{"Debian", "# comment\nUID_MIN\t\t\t 1000\nUID_MAX\t\t\t60000\n", {1000, 60000}},
        LoginDefsCase{"Custom", "UID_MIN 500\r\nUID_MAX 2000\r\n", {500, 2000}},
        LoginDefsCase{"OnlyMax", "UID_MAX 5000\n", {1000, 5000}},
        LoginDefsCase{"CommentedOut", "#UID_MIN 1\n  # UID_MAX 2\n", {1000, 60000}},
        LoginDefsCase{"SystemKeysAreOther", "SYS_UID_MIN 100\nSYS_UID_MAX 999\n", {1000, 60000}},
        LoginDefsCase{"HexAndQuoted", "UID_MIN 0x3E8\nUID_MAX \"3000\"\n", {1000, 3000}},
        LoginDefsCase{"NotANumber", "UID_MIN abc\nUID_MAX\n", {1000, 60000}},
        LoginDefsCase{"LastWins", "UID_MIN 1200\nUID_MIN 1300\n", {1300, 60000}}),
    [](const testing::TestParamInfo<LoginDefsCase> &row) { return std::string(row.param.name); });

TEST(AccountFilter, KeepsLoginAccountsInFolderOrder)
{
    // Under the default range both ends are included, so uid 60000 passes while 0, 999, 60001 and
    // 65534 do not; nologin and /bin/false shells drop an account, an empty shell counts as
    // /bin/sh, an empty name is dropped and a repeated name kept once.
    const QList<AccountEntry> entries = {
        {"root", 0, "/bin/bash"},
        {"taro", 1000, "/bin/bash"},
        {"Hanako", 1001, "/usr/bin/zsh"},
        {"daemonish", 1002, "/usr/sbin/nologin"},
        {"ftp", 1003, "/bin/false"},
        {"nobody", 65534, "/usr/sbin/nologin"},
        {"bob", 60000, "/bin/sh"},         // upper bound included
        {"toobig", 60001, "/bin/bash"},
        {"lowest", 1000, ""},              // no shell given means /bin/sh
        {"taro", 1000, "/bin/bash"},       // listed again by a second source
        {"", 1004, "/bin/bash"},
        {"system", 999, "/bin/bash"},
    };
    // The result is sorted without regard to letter case: the capitalised name lands between those
    // starting with b and l, where a case-sensitive sort would put it first.
    EXPECT_EQ(LoginAccountNames(entries, UidRange{}),
              (QStringList{"bob", "Hanako", "lowest", "taro"}));
    EXPECT_EQ(LoginAccountNames(entries, UidRange{999, 1000}),
              (QStringList{"lowest", "system", "taro"}));
    // A range whose minimum is above its maximum admits no account.
    EXPECT_TRUE(LoginAccountNames(entries, UidRange{2000, 1000}).isEmpty());
}

TEST(AccountFilter, NamesStayExactlyAsLoggedOn)
{
    // Names that differ only in letter case are two users.
    const QList<AccountEntry> entries = {{"Jiro", 1001, "/bin/bash"},
                                         {"jiro", 1002, "/bin/bash"},
                                         {"\xe5\xa4\xaa\xe9\x83\x8e", 1003, "/bin/bash"}};
    // Order is not checked here; the size plus the three lookups prove no name was merged or
    // dropped.
    const QStringList names = LoginAccountNames(entries, UidRange{});
    ASSERT_EQ(names.size(), 3);
    EXPECT_TRUE(names.contains(u"Jiro"));
    EXPECT_TRUE(names.contains(u"jiro"));
    EXPECT_TRUE(names.contains(QString::fromUtf8("太郎")));
}

TEST(Locale, EffectiveNameFollowsSetlocalePrecedence)
{
    // The first non-empty of the three arguments wins, and three empty ones give an empty name.
    EXPECT_EQ(EffectiveTimeLocale("", "", ""), "");
    EXPECT_EQ(EffectiveTimeLocale("C", "ja_JP.UTF-8", "de_DE"), "C");
    EXPECT_EQ(EffectiveTimeLocale("", "ja_JP.UTF-8", "de_DE"), "ja_JP.UTF-8");
    EXPECT_EQ(EffectiveTimeLocale("", "", "de_DE.UTF-8"), "de_DE.UTF-8");
}

TEST(Locale, NeutralLocales)
{
    // "Cy" shows that merely starting with C does not make a locale neutral.
    for (const char *name : {"", "C", "POSIX", "C.UTF-8", "C.utf8"})
        EXPECT_TRUE(IsNeutralLocale(QString::fromLatin1(name))) << name;
    for (const char *name : {"ja_JP.UTF-8", "ca_ES", "en_US", "Cy"})
        EXPECT_FALSE(IsNeutralLocale(QString::fromLatin1(name))) << name;
}

struct FormatsCase
{
    const char *locale;
    DateTimeFormats expected;
};

class LocaleFormats : public testing::TestWithParam<FormatsCase>
{
};

TEST_P(LocaleFormats, DerivedFromQLocale)
{
    const DateTimeFormats got = FormatsFromLocale(QLocale(QString::fromLatin1(GetParam().locale)));
    const DateTimeFormats &want = GetParam().expected;
    // Compared field by field so a failing row reports which field differs.
    EXPECT_EQ(got.shortDate, want.shortDate);
    EXPECT_EQ(got.twelveHour, want.twelveHour);
    EXPECT_EQ(got.hourLeadingZero, want.hourLeadingZero);
    EXPECT_EQ(got.timeSeparator, want.timeSeparator);
    EXPECT_EQ(got.amDesignator, want.amDesignator);
    EXPECT_EQ(got.pmDesignator, want.pmDesignator);
    EXPECT_EQ(got.designatorFirst, want.designatorFirst);
}

// Arguments follow DateTimeFormats' member order, since the braces below fill it positionally.
DateTimeFormats Formats(const char *date, bool twelve, bool zero, const char *separator,
                        const char *am, const char *pm, bool first)
{
    return {QString::fromUtf8(date), twelve, zero, QString::fromUtf8(separator),
            QString::fromUtf8(am), QString::fromUtf8(pm), first};
}

INSTANTIATE_TEST_SUITE_P(
    Table, LocaleFormats,
    testing::Values(
        FormatsCase{"C", DateTimeFormats()},
        FormatsCase{"en_US", Formats("M/d/yy", true, false, ":", "AM", "PM", false)},
        FormatsCase{"ja_JP", Formats("yyyy/MM/dd", false, false, ":", "午前", "午後", false)},
        FormatsCase{"de_DE", Formats("dd.MM.yy", false, true, ":", "AM", "PM", false)},
        // 12 hours with the designator in front.
        FormatsCase{"ko_KR", Formats("yy. M. d.", true, false, ":", "오전", "오후", true)},
        FormatsCase{"zh_HK", Formats("d/M/yyyy", true, false, ":", "上午", "下午", true)},
        // "AP" shows the designator in capitals, whatever the locale's case.
        FormatsCase{"es_US", Formats("d/M/yyyy", true, false, ":", "A.\u00a0M.", "P.\u00a0M.", false)},
        FormatsCase{"fi_FI", Formats("d.M.yyyy", false, false, ".", "ap.", "ip.", false)},
        // Quoted literals: in front of the hour, and as the separator.
        FormatsCase{"nds_DE", Formats("d.MM.yy", false, false, ".", "AM", "PM", false)},
        FormatsCase{"fr_CA", Formats("yyyy-MM-dd", false, true, " h ", "a.m.", "p.m.", false)}),
    [](const testing::TestParamInfo<FormatsCase> &row) { return std::string(row.param.locale); });

TEST(Locale, ReadAfreshFromTheEnvironment)
{
    // The platform reads LC_ALL, LC_TIME and LANG on each call.
    LinuxPlatform real;
    ::setenv("LC_ALL", "", 1);
    ::setenv("LC_TIME", "ja_JP.UTF-8", 1);
    ::setenv("LANG", "de_DE.UTF-8", 1);
    // Each step changes the environment before the next call: LC_TIME gives yyyy/MM/dd, removing
    // it falls back to LANG's dd.MM.yy, a neutral LC_ALL overrides LANG, a modifier after @ still
    // yields 12 hours, and with nothing set the defaults return.
    EXPECT_EQ(real.dateTimeFormats().shortDate, "yyyy/MM/dd");
    ::unsetenv("LC_TIME");
    EXPECT_EQ(real.dateTimeFormats().shortDate, "dd.MM.yy");
    ::setenv("LC_ALL", "C.UTF-8", 1);
    EXPECT_EQ(real.dateTimeFormats(), DateTimeFormats());
    ::setenv("LC_ALL", "en_US.UTF-8@euro", 1);
    EXPECT_TRUE(real.dateTimeFormats().twelveHour);
    ::unsetenv("LC_ALL");
    ::unsetenv("LANG");
    EXPECT_EQ(real.dateTimeFormats(), DateTimeFormats());
}

TEST(Activation, RequestCarriesOnlyAPlainTokenAndAFileName)
{
    // The request is a header line, a token line and a mail-name line, each ended by a newline;
    // with no name the last line is empty.
    EXPECT_EQ(ActivationRequest("abc_123:XY"), "QUILLBOX-RAISE 2\nabc_123:XY\n\n");
    EXPECT_EQ(ActivationRequest(""), "QUILLBOX-RAISE 2\n\n\n");
    // Anything that could break the line form is left out, not sent.
    EXPECT_EQ(ActivationRequest("two words"), "QUILLBOX-RAISE 2\n\n\n");
    EXPECT_EQ(ActivationRequest("a\nQUILLBOX"), "QUILLBOX-RAISE 2\n\n\n");
    // MaxActivationToken bytes are accepted and one more is not; a refused token goes as an empty
    // line, not cut short.
    EXPECT_EQ(ActivationRequest(QByteArray(MaxActivationToken + 1, 'x')), "QUILLBOX-RAISE 2\n\n\n");
    EXPECT_EQ(ActivationRequest(QByteArray(MaxActivationToken, 'x')),
              "QUILLBOX-RAISE 2\n" + QByteArray(MaxActivationToken, 'x') + "\n\n");
    // A mail's name goes percent-encoded; what is no file name is left out.
    EXPECT_EQ(ActivationRequest("t", "a b\n%.TXT"), "QUILLBOX-RAISE 2\nt\na%20b%0A%25.TXT\n");
    EXPECT_EQ(ActivationRequest("t", "../x"), "QUILLBOX-RAISE 2\nt\n\n");
    // A name with a path separator and a 256-byte name are both dropped; 255 bytes still pass, as
    // the parsing test shows.
    EXPECT_EQ(ActivationRequest("t", QByteArray(256, 'x')), "QUILLBOX-RAISE 2\nt\n\n");
}

TEST(Activation, ParsesOnlyTheOneMessage)
{
    // incomplete says whether the bytes so far are a strict prefix of a well-formed message; in
    // the table below no malformed or complete message is incomplete.
    struct Case
    {
        QByteArray message;
        std::optional<Activation> asked;
        bool incomplete;
    };
    // longToken is exactly the maximum; longMail is 255 bytes of 0xff, each encoded as %FF, so 765
    // characters on the wire.
    const QByteArray longToken(MaxActivationToken, 't');
    const QByteArray longMail = QByteArray(255, '\xff').toPercentEncoding();
    // A token past the maximum is refused even before its newline, since no later byte can make it
    // valid. %2e is a second spelling of a plain dot, ..%2F decodes to a path, a raw space was
    // never encoded, and one more %FF makes 256 bytes.
    const Case cases[] = {
        {"QUILLBOX-RAISE 2\ntok\n\n", Activation{"tok", {}}, false},
        {"QUILLBOX-RAISE 2\n\n\n", Activation{}, false},
        {"QUILLBOX-RAISE 2\n" + longToken + "\n\n", Activation{longToken, {}}, false},
        {"QUILLBOX-RAISE 2\ntok\nm%C3%A9l.TXT\n", Activation{"tok", "m\xc3\xa9l.TXT"}, false},
        {"QUILLBOX-RAISE 2\n\n" + longMail + "\n", Activation{{}, QByteArray(255, '\xff')}, false},
        {"", std::nullopt, true},
        {"QUILLBOX-RA", std::nullopt, true},
        {"QUILLBOX-RAISE 2\ntok", std::nullopt, true},
        {"QUILLBOX-RAISE 2\ntok\n", std::nullopt, true},
        {"QUILLBOX-RAISE 2\ntok\nmail", std::nullopt, true},
        {"QUILLBOX-RAISE 1\ntok\n", std::nullopt, false},
        {"HELLO\n", std::nullopt, false},
        {"QUILLBOX-RAISE 2\ntok\nm\nmore", std::nullopt, false},
        {"QUILLBOX-RAISE 2\ntok\n\n\n", std::nullopt, false},
        {"QUILLBOX-RAISE 2\nt k\n\n", std::nullopt, false},
        {"QUILLBOX-RAISE 2\n" + longToken + "t", std::nullopt, false},
        // Only the one spelling of a name, and only a file name.
        {"QUILLBOX-RAISE 2\ntok\nabc%2e\n", std::nullopt, false},
        {"QUILLBOX-RAISE 2\ntok\n..%2Fx\n", std::nullopt, false},
        {"QUILLBOX-RAISE 2\ntok\nm l\n", std::nullopt, false},
        {"QUILLBOX-RAISE 2\n\n" + longMail + "%FF\n", std::nullopt, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ParseActivationRequest(c.message), c.asked) << c.message.constData();
        EXPECT_EQ(ActivationRequestIncomplete(c.message), c.incomplete) << c.message.constData();
    }
    // Building then parsing must give back the same token and name, including name bytes that are
    // not valid UTF-8.
    EXPECT_EQ(ParseActivationRequest(ActivationRequest("round-trip", "[2001115-93745]\x82\xbd.TXT")),
              (Activation{"round-trip", "[2001115-93745]\x82\xbd.TXT"}));
}

TEST(Process, ProgramDirAndExecutableName)
{
    LinuxPlatform real;
    // Both macros come from the build; the program directory carries a trailing slash.
    EXPECT_EQ(real.programDir(), QString::fromUtf8(EXPECTED_PROGRAM_DIR "/"));
    EXPECT_EQ(real.executableName(), QString::fromUtf8(EXPECTED_EXECUTABLE_NAME));
}

TEST(Process, LogOnNameIgnoresTheEnvironment)
{
    FILE *id = ::popen("id -un", "r");
    ASSERT_NE(id, nullptr);
    char buffer[256] = {};
    const size_t got = std::fread(buffer, 1, sizeof buffer - 1, id);
    ::pclose(id);
    const QString expected = QString::fromLocal8Bit(QByteArray(buffer, qsizetype(got)).trimmed());
    ASSERT_FALSE(expected.isEmpty());

    ::setenv("USER", "mallory", 1);
    ::setenv("LOGNAME", "mallory", 1);
    // USER and LOGNAME were just set to another name, yet the result must still match id.
    EXPECT_EQ(LinuxPlatform().logOnName(), std::optional<QString>(expected));
}

// logOnName() in a child whose effective uid is uid (its real uid stays
// ours); "(none)" for nullopt.
QByteArray LogOnNameAs(uid_t uid)
{
    int link[2];
    if (::pipe(link) != 0)
        return "pipe failed";
    const pid_t child = ::fork();
    // The child changes its effective uid without touching the test process; _exit skips the
    // atexit handlers and stdio flushing it shares with the parent. Exit 2 or 3 leaves the answer
    // empty or short.
    if (child == 0) {
        ::close(link[0]);
        if (::seteuid(uid) != 0)
            ::_exit(2);
        const std::optional<QString> name = LinuxPlatform().logOnName();
        const QByteArray answer = name ? name->toUtf8() : QByteArray("(none)");
        const bool sent = ::write(link[1], answer.constData(), size_t(answer.size())) == answer.size();
        ::_exit(sent ? 0 : 3);
    }
    ::close(link[1]);
    QByteArray answer;
    char buffer[256];
    ssize_t got;
    // Reads to end of file, which arrives only because the parent closed its own write end before
    // the loop.
    while ((got = ::read(link[0], buffer, sizeof buffer)) > 0)
        answer.append(buffer, got);
    ::close(link[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return answer;
}

TEST(Process, LogOnNameIsTheEffectiveUsers)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to take on other user ids";
    // Counts up from 54321 until no account has the uid.
    uid_t unused = 54321;
    while (::getpwuid(unused))
        ++unused;
    EXPECT_EQ(LogOnNameAs(65534), QByteArray(::getpwuid(65534) ? ::getpwuid(65534)->pw_name : "(none)"));
    EXPECT_EQ(LogOnNameAs(unused), QByteArray("(none)"));
}

// Runs a shell command; its output, or nullopt when it could not be run.
std::optional<QByteArray> Shell(const QByteArray &command)
{
    // Output is returned whatever the command's exit status; only a failure to start it gives
    // nullopt.
    FILE *pipe = ::popen(command.constData(), "r");
    if (!pipe)
        return std::nullopt;
    QByteArray output;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, qsizetype(got));
    ::pclose(pipe);
    return output;
}

bool WriteFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

TEST(Process, AccountDatabaseOfTheMachine)
{
    // The real database is replaced inside a private mount namespace.
    if (::geteuid() != 0 || std::system("unshare -m true 2>/dev/null") != 0)
        GTEST_SKIP() << "needs root and unshare to stand in for /etc/passwd";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString passwd = dir.filePath(QStringLiteral("passwd"));
    const QString defs = dir.filePath(QStringLiteral("login.defs"));
    // Each command runs in a fresh mount namespace with the temporary files bind-mounted over
    // /etc/passwd and /etc/login.defs. It goes inside single quotes, so it must hold none itself;
    // error output is discarded.
    auto inNamespace = [&](const QByteArray &command) {
        return Shell("unshare -m sh -c 'mount --bind " + QFile::encodeName(passwd)
                     + " /etc/passwd && mount --bind " + QFile::encodeName(defs)
                     + " /etc/login.defs && " + command + "' 2>/dev/null");
    };

    const QByteArray peerAccounts = "QT_QPA_PLATFORM=offscreen " PLATFORM_PEER " accounts -";

    ASSERT_TRUE(WriteFile(passwd, "root:x:0:0:root:/root:/bin/bash\n"
                                  "svc:x:1100:1100::/:/usr/sbin/nologin\n"
                                  "taro:x:1101:1101::/home/taro:/bin/bash\n"
                                  "Hanako:x:1200:1200::/home/Hanako:/bin/zsh\n"
                                  "early:x:1000:1000::/home/early:/bin/bash\n"
                                  "late:x:1301:1301::/home/late:/bin/bash\n"
                                  "ami:x:1300:1300::/home/ami:\n"));
    ASSERT_TRUE(WriteFile(defs, "# user ids of people\nUID_MIN 1100\nUID_MAX 1300\n"));
    // With 1100 to 1300, uid 1100 has a nologin shell, 1000 and 1301 fall outside, and the empty
    // shell of uid 1300 counts as /bin/sh, leaving three names.
    EXPECT_EQ(inNamespace(peerAccounts), QByteArray("ami\nHanako\ntaro\n"));

    ASSERT_TRUE(WriteFile(defs, "")); // no range given: 1000 to 60000
    EXPECT_EQ(inNamespace(peerAccounts),
              QByteArray("ami\nearly\nHanako\nlate\ntaro\n"));

    ASSERT_TRUE(WriteFile(passwd, ""));
    // getent also consults other account sources; if any still lists accounts, the empty file
    // proves nothing.
    if (inNamespace("getent passwd | wc -l") != QByteArray("0\n"))
        GTEST_SKIP() << "another account source still answers without /etc/passwd";
    const std::optional<QByteArray> failed = inNamespace(peerAccounts);
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->startsWith("ERROR ")) << failed->constData();
    EXPECT_TRUE(failed->contains("ユーザー一覧を取得できません")) << failed->constData();
}

} // namespace

// Her drafts' folder: made 0700 in $XDG_STATE_HOME (else ~/.local/state),
// and never one that is a link or not private to her.
TEST(StateFolder, MadePrivateAndNeverThroughALink)
{
    QTemporaryDir home;
    QTemporaryDir elsewhere;
    // qgetenv gives a null array for an unset variable, which the guard uses to unset
    // XDG_STATE_HOME again rather than leave it empty.
    const QByteArray savedState = qgetenv("XDG_STATE_HOME");
    const QByteArray savedHome = qgetenv("HOME");
    const auto restore = qScopeGuard([&] {
        savedState.isNull() ? qunsetenv("XDG_STATE_HOME") : qputenv("XDG_STATE_HOME", savedState);
        qputenv("HOME", savedHome);
    });
    // With XDG_STATE_HOME unset the folder goes under HOME, here the temporary directory.
    qunsetenv("XDG_STATE_HOME");
    qputenv("HOME", QFile::encodeName(home.path()));
    const QByteArray base = QFile::encodeName(home.path());
    const QByteArray made = base + "/.local/state/quillbox";
    const QByteArray other = base + "/other";
    const QByteArray planted = other + "/quillbox";
    {
        const PrivateFolder folder = OpenStateFolder();
        EXPECT_TRUE(folder.fd.valid());
        EXPECT_EQ(folder.path, made);
        struct stat st {};
        ASSERT_EQ(::stat(made.constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    // A link at its name is refused, and the folder it points to untouched.
    qputenv("XDG_STATE_HOME", other);
    ASSERT_EQ(::mkdir(other.constData(), 0700), 0);
    ASSERT_EQ(::symlink(QFile::encodeName(elsewhere.path()).constData(), planted.constData()), 0);
    EXPECT_FALSE(OpenStateFolder().fd.valid());
    EXPECT_TRUE(QDir(elsewhere.path()).isEmpty());
    if (::geteuid() == 0) {
        // A folder of another account at its name is refused too.
        ASSERT_EQ(::unlink(planted.constData()), 0);
        // The link is replaced by a real 0700 folder handed to uid and gid 65534: private in mode,
        // but not owned by the running user.
        ASSERT_EQ(::mkdir(planted.constData(), 0700), 0);
        ASSERT_EQ(::chown(planted.constData(), 65534, 65534), 0);
        EXPECT_FALSE(OpenStateFolder().fd.valid());
    }
}

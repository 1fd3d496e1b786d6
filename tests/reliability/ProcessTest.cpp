// Many real processes on one mail tree: concurrent senders with the real
// and a frozen clock, senders and an archiver killed at random moments, a
// full file system under a send and an archive, and two programs writing
// the settings at once or finding them corrupt.

#include "MailTraffic.h"

#include "mailstore/FileIo.h"
#include "mailstore/MailError.h"
#include "mailstore/MailFile.h"
#include "mailstore/MailStore.h"
#include "support/StorePaths.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Read by Child to pass the inherited environment to posix_spawnp explicitly.
extern char **environ;

using reliability::IsMailFormatName;
using reliability::ReadTraffic;
using reliability::TrafficId;

namespace {

// The two receivers of every mail sent.
const QString Hanako = QStringLiteral("hanako");
const QString Jiro = QStringLiteral("jiro");

// A child process with its output in a file; killed and reaped on the way
// out if still running.
class Child
{
public:
    // The QByteArray stores keep the argument and environment strings alive until posix_spawnp
    // returns; the char* vectors only point into them.
    Child(const QStringList &argv, const QString &outputFile, const QStringList &extraEnv = {})
    {
        std::vector<QByteArray> store;
        for (const QString &a : argv)
            store.push_back(QFile::encodeName(a));
        std::vector<char *> args;
        for (QByteArray &a : store)
            args.push_back(a.data());
        args.push_back(nullptr);
        std::vector<QByteArray> envStore;
        for (char **e = environ; *e; ++e) {
            // A variable given here replaces the inherited one.
            const QByteArray entry(*e);
            // The name including its '=', e.g. "PATH=" from "PATH=/bin", so that PATH is not
            // matched by PATHX. An entry without '=' gives an empty name, which every extra entry
            // starts with, so such an entry is dropped whenever extraEnv is non-empty.
            const QByteArray name = entry.left(entry.indexOf('=') + 1);
            if (std::none_of(extraEnv.begin(), extraEnv.end(),
                             [&](const QString &x) { return x.toUtf8().startsWith(name); }))
                envStore.push_back(entry);
        }
        for (const QString &e : extraEnv)
            envStore.push_back(e.toUtf8());
        std::vector<char *> env;
        for (QByteArray &e : envStore)
            env.push_back(e.data());
        env.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const QByteArray out = QFile::encodeName(outputFile);
        // Standard output goes to the file, created or truncated, and the next line points
        // standard error at the same file, so both streams land in it in order.
        posix_spawn_file_actions_addopen(&actions, 1, out.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // posix_spawnp searches PATH for argv[0] when it has no slash. On failure m_pid is -1, so
        // started() is false and the destructor does nothing.
        if (posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), env.data()) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    // Kills and reaps a child the test did not wait for, for instance after a failed ASSERT, so no
    // sender outlives its test as a process or a zombie.
    ~Child()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            wait();
        }
    }
    bool started() const { return m_pid > 0; }
    // Only sends the signal; wait() must still reap the child.
    void kill() const { ::kill(m_pid, SIGKILL); }
    // The exit code, or -signal.
    int wait()
    {
        int status = 0;
        // -1000 is neither an exit code nor a negated signal number, so it marks "no child" or a
        // failed waitpid. A second wait() returns it too, because m_pid is reset.
        if (m_pid <= 0 || ::waitpid(m_pid, &status, 0) != m_pid)
            return -1000;
        m_pid = -1;
        // A child killed by SIGKILL gives -9.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }

private:
    pid_t m_pid = -1;
};

// An unreadable file gives empty bytes, which ReadTraffic then rejects.
QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Keys like "r3 17". checkDelivery looks up the lines of a sender's log in maps built with this
// key, so the log lines must have the same form.
QString key(const TrafficId &id)
{
    return QString::fromUtf8(id.tag) + QLatin1Char(' ') + QString::number(id.number);
}

// Everything a folder holds, checked: every entry is a complete mail under
// a mail-format name (no temporaries, no partial files) and no mail is
// there twice. Gives the bytes by mail.
QMap<QString, QByteArray> checkedFolder(const QString &path)
{
    QMap<QString, QByteArray> mails;
    // A missing folder gives an empty map, not a failure.
    DIR *dir = ::opendir(QFile::encodeName(path).constData());
    if (!dir)
        return mails;
    // readdir filters nothing, so links, folders and temporaries show up too and fail the name or
    // completeness check.
    while (const dirent *e = ::readdir(dir)) {
        const QString name = QFile::decodeName(e->d_name);
        if (name == QLatin1String(".") || name == QLatin1String(".."))
            continue;
        EXPECT_TRUE(IsMailFormatName(name)) << qPrintable(path) << ": " << qPrintable(name);
        const QByteArray bytes = fileBytes(path + QLatin1Char('/') + name);
        TrafficId id;
        EXPECT_TRUE(ReadTraffic(bytes, id)) << "incomplete: " << qPrintable(path + QLatin1Char('/') + name);
        EXPECT_FALSE(mails.contains(key(id))) << "twice: " << qPrintable(key(id)) << " in " << qPrintable(path);
        mails.insert(key(id), bytes);
    }
    ::closedir(dir);
    return mails;
}

// Reads "sent-<tag>.log" in the program folder, one id per line; empty lines, such as the one
// after the last newline, are skipped.
QStringList sentLog(const QString &programDir, const QString &tag)
{
    QStringList ids;
    for (const QByteArray &line : fileBytes(programDir + QStringLiteral("sent-") + tag + QStringLiteral(".log")).split('\n'))
        if (!line.isEmpty())
            ids.append(QString::fromUtf8(line));
    return ids;
}

QString folder(const QString &programDir, const QString &user, quill::MailFolder f)
{
    return quill::MailFolderPath(programDir, user, f);
}

class Tree : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // In the build folder: a real disk, where flushing costs what it costs.
        ASSERT_TRUE(m_dir.isValid());
        programDir = m_dir.path() + QLatin1Char('/');
    }
    // Moves the process out of the tree before m_dir deletes it.
    void TearDown() override { QDir::setCurrent(QDir::tempPath()); }

    QTemporaryDir m_dir{QDir::currentPath() + QStringLiteral("/tree-XXXXXX")};
    QString programDir;
};

struct Sender
{
    QString tag;
    QString account;
};

// Eight processes; the last two send as the same account, so that their
// mails meet on one name in one Sended folder as well.
QList<Sender> eightSenders(const QString &prefix)
{
    // Tags prefix0 to prefix7; accounts s0 to s5, then twin for the last two.
    QList<Sender> list;
    for (int i = 0; i < 8; ++i)
        list.append({prefix + QString::number(i),
                     i < 6 ? QStringLiteral("s%1").arg(i) : QStringLiteral("twin")});
    return list;
}

QStringList senderArgv(const QString &programDir, const Sender &s, int count)
{
    // The order the sender takes: program folder, account, tag, count, then the receivers.
    return {QStringLiteral(MAIL_SENDER), programDir, s.account, s.tag, QString::number(count), Hanako, Jiro};
}

// Every mail of every sender's log in both Received folders and its
// sender's Sended, the three copies byte-identical; nothing else anywhere.
void checkDelivery(const QString &programDir, const QList<Sender> &senders, int expectedPerSender)
{
    // Each Received folder is read once; each Sended folder is read once per account, so the twins
    // share one map.
    const auto hanako = checkedFolder(folder(programDir, Hanako, quill::MailFolder::Received));
    const auto jiro = checkedFolder(folder(programDir, Jiro, quill::MailFolder::Received));
    QMap<QString, QMap<QString, QByteArray>> sended;
    qsizetype logged = 0;
    for (const Sender &s : senders) {
        if (!sended.contains(s.account))
            sended.insert(s.account, checkedFolder(folder(programDir, s.account, quill::MailFolder::Sended)));
        const QStringList ids = sentLog(programDir, s.tag);
        // -1 turns the per-sender count check off, for senders killed at random.
        if (expectedPerSender >= 0) {
            EXPECT_EQ(ids.size(), expectedPerSender) << qPrintable(s.tag);
        }
        logged += ids.size();
        for (const QString &id : ids) {
            // value() gives empty bytes for an id missing from Sended, which the next check
            // reports.
            const QByteArray bytes = sended[s.account].value(id);
            EXPECT_FALSE(bytes.isEmpty()) << "no Sended copy of " << qPrintable(id);
            EXPECT_EQ(hanako.value(id), bytes) << qPrintable(id);
            EXPECT_EQ(jiro.value(id), bytes) << qPrintable(id);
        }
    }
    // A sender killed between copies leaves a mail that is not in its log;
    // at most one such mail per process.
    EXPECT_GE(hanako.size(), logged);
    // Example: 8 senders that logged 1600 mails in all allow 1600 to 1608 mails in hanako's
    // Received.
    EXPECT_LE(hanako.size(), logged + senders.size());
}

void sendConcurrently(const QString &programDir, const QList<Sender> &senders, int count,
                      const QStringList &prefix)
{
    // faketime preloads its library ahead of a sanitizer's runtime, which
    // then has to be told that this is fine; and clang's runtime must not
    // read the clock inside its allocator, since faketime's clock allocates
    // (a deadlock on the allocator's own lock).
    QString asan = qEnvironmentVariable("ASAN_OPTIONS");
    // Added to any ASAN_OPTIONS already set, with ':' as the separator.
    asan += (asan.isEmpty() ? QString() : QStringLiteral(":"))
            + QStringLiteral("verify_asan_link_order=0:allocator_release_to_os_interval_ms=-1");
    // Passed as an extra variable, so it replaces the inherited ASAN_OPTIONS in each child.
    const QStringList env{QStringLiteral("ASAN_OPTIONS=") + asan};
    std::vector<std::unique_ptr<Child>> children;
    // Every child is started before any is waited for, so all of them run at once.
    for (const Sender &s : senders)
        children.push_back(std::make_unique<Child>(prefix + senderArgv(programDir, s, count),
                                                   programDir + s.tag + QStringLiteral(".out"), env));
    for (size_t i = 0; i < children.size(); ++i) {
        // An unstarted child stops the test here; the Child destructors then kill and reap the
        // others.
        ASSERT_TRUE(children[i]->started());
        // On a nonzero exit the child's combined output is printed.
        EXPECT_EQ(children[i]->wait(), 0)
            << qPrintable(fileBytes(programDir + senders[int(i)].tag + QStringLiteral(".out")));
    }
}

constexpr int MailsPerSender = 200;

TEST_F(Tree, EightSendersWithTheRealClockLoseNothing)
{
    const QList<Sender> senders = eightSenders(QStringLiteral("r"));
    sendConcurrently(programDir, senders, MailsPerSender, {});
    checkDelivery(programDir, senders, MailsPerSender);
    // 8 × 200 = 1600, each present once, since checkedFolder reports duplicates.
    EXPECT_EQ(checkedFolder(folder(programDir, Hanako, quill::MailFolder::Received)).size(),
              8 * MailsPerSender);
}

TEST_F(Tree, EightSendersWithAFrozenClockLoseNothing)
{
    const QString faketime = QStringLiteral("/usr/bin/faketime");
    if (!QFile::exists(faketime))
        GTEST_SKIP() << "faketime is not installed (Debian package faketime)";
    const QList<Sender> senders = eightSenders(QStringLiteral("f"));
    // "-f" with an absolute time stands still, milliseconds included (without
    // "-f" the wrapper lets the sub-second part run on).
    sendConcurrently(programDir, senders, MailsPerSender,
                     {faketime, QStringLiteral("-f"), QStringLiteral("2026-01-01 00:00:00")});
    checkDelivery(programDir, senders, MailsPerSender);
    const auto hanako = checkedFolder(folder(programDir, Hanako, quill::MailFolder::Received));
    EXPECT_EQ(hanako.size(), 8 * MailsPerSender);

    // Proof that the clock stood still: one account's mails take the
    // stamps 0, 1, 2, ... milliseconds after midnight, one after another.
    QStringList expected;
    // The twin account's two processes send 200 mails each, so 400 stamps, 0 to 399.
    for (int ms = 0; ms < 2 * MailsPerSender; ++ms)
        expected.append(QStringLiteral("[202611-000%1]twin.TXT").arg(ms));
    QStringList twins;
    for (const QString &name : QDir(folder(programDir, QStringLiteral("twin"), quill::MailFolder::Sended))
                                   .entryList(QDir::Files)) {
        twins.append(name);
    }
    // Both lists are put in the mail folder's order, so the comparison does not depend on the
    // order the directory lists them in.
    quill::SortLikeMailFolder(expected);
    quill::SortLikeMailFolder(twins);
    EXPECT_EQ(twins, expected);
}

TEST_F(Tree, SendersKilledAtRandomLeaveOnlyWholeMails)
{
    constexpr int Rounds = 30;
    QList<Sender> all;
    for (int round = 0; round < Rounds; ++round) {
        QList<Sender> senders;
        // Three accounts, with c0 used by two of the four senders, so the killed senders also meet
        // in one Sended folder.
        for (int i = 0; i < 4; ++i)
            senders.append({QStringLiteral("k%1x%2").arg(round).arg(i),
                            i < 3 ? QStringLiteral("c%1").arg(i) : QStringLiteral("c0")});
        std::vector<std::unique_ptr<Child>> children;
        for (const Sender &s : senders)
            children.push_back(std::make_unique<Child>(senderArgv(programDir, s, 100000),
                                                       programDir + s.tag + QStringLiteral(".out")));
        // 40 to 399 ms, since bounded excludes its upper limit, so the kills land at different
        // points of a send.
        std::this_thread::sleep_for(
            std::chrono::milliseconds(QRandomGenerator::global()->bounded(40, 400)));
        for (auto &c : children)
            c->kill();
        for (auto &c : children)
            EXPECT_EQ(c->wait(), -SIGKILL);
        all += senders;
    }
    // No fixed count; each killed process may leave one mail that is not in its log.
    checkDelivery(programDir, all, -1);
    const qsizetype arrived = checkedFolder(folder(programDir, Hanako, quill::MailFolder::Received)).size();
    EXPECT_GT(arrived, 0);
    std::printf("%d senders killed; %lld mails found whole in each Received\n", Rounds * 4,
                static_cast<long long>(arrived));
}

TEST_F(Tree, ArchiverKilledAtRandomKeepsEveryMail)
{
    constexpr int Rounds = 30;
    // Created up front so that mails can be written before any archiver runs.
    const QString received = quill::EnsureFolderPath(programDir, Hanako, quill::MailFolder::Received);
    QMap<QString, QByteArray> planted;
    for (int round = 0; round < Rounds; ++round) {
        for (int n = 0; n < 40; ++n) {
            // One tag per round, so the keys "a<round> <n>" stay unique over all 30 rounds, 1200
            // mails.
            const QByteArray tag = "a" + QByteArray::number(round);
            const quill::ComposedMail mail = quill::ComposeMailFile(
                QStringLiteral("taro"), "hanako", "s", reliability::TrafficBody(tag, n),
                [] { return QDateTime::currentDateTime(); }, quill::DateTimeFormats{});
            quill::WriteMailFile(received, mail.fileName, mail.bytes);
            planted.insert(QString::fromUtf8(tag) + QLatin1Char(' ') + QString::number(n), mail.bytes);
        }
        // Each round's archiver also finds the mails that earlier rounds left in Received.
        Child archiver({QStringLiteral(MAIL_ARCHIVER), programDir, Hanako}, programDir + QStringLiteral("archiver.out"));
        ASSERT_TRUE(archiver.started());
        // Killed after 0.5 to 30 ms, before or during its work.
        std::this_thread::sleep_for(
            std::chrono::microseconds(QRandomGenerator::global()->bounded(500, 30000)));
        archiver.kill();
        // Reaped before the folders are read, so no copy is still being written.
        archiver.wait();

        // Every mail in Received or Saved (or both), each copy whole.
        const auto inReceived = checkedFolder(received);
        const auto inSaved = checkedFolder(folder(programDir, Hanako, quill::MailFolder::Saved));
        for (auto it = planted.cbegin(); it != planted.cend(); ++it)
            ASSERT_TRUE(inReceived.value(it.key()) == it.value() || inSaved.value(it.key()) == it.value())
                << "lost: " << qPrintable(it.key()) << " in round " << round;
    }
    // Archived again to the end: a mail left in both goes once into Saved.
    Child archiver({QStringLiteral(MAIL_ARCHIVER), programDir, Hanako}, programDir + QStringLiteral("archiver.out"));
    EXPECT_EQ(archiver.wait(), 0);
    EXPECT_TRUE(checkedFolder(received).isEmpty());
    // Saved holds each planted mail exactly once with its bytes; checkedFolder would flag a second
    // copy.
    EXPECT_EQ(checkedFolder(folder(programDir, Hanako, quill::MailFolder::Saved)), planted);
}

// A small tmpfs mounted on one mail folder, so that it fills up.
class FullDisk : public Tree
{
protected:
    // The folder is created before the root check, because a mount point must exist.
    bool mountSmall(const QString &path)
    {
        QDir().mkpath(path);
        if (::geteuid() != 0)
            return false;
        // Fails when not permitted; the callers then skip their test.
        if (::mount("tmpfs", QFile::encodeName(path).constData(), "tmpfs", 0, "size=256k,mode=0755") != 0)
            return false;
        m_mounted = path;
        return true;
    }
    void TearDown() override
    {
        QDir::setCurrent(QDir::tempPath());
        // MNT_DETACH unmounts even while something still uses the volume, so the tree can then be
        // removed.
        if (!m_mounted.isEmpty())
            ::umount2(QFile::encodeName(m_mounted).constData(), MNT_DETACH);
        Tree::TearDown();
    }
    QString m_mounted;
};

// The text the sender must print first when a write fails.
const QByteArray WriteError = quill::MailError::writeFailed().what();

TEST_F(FullDisk, SendIntoAFullFolderReportsTheWriteErrorAndLeavesNothingPartial)
{
    const QString received = programDir + QStringLiteral("UserMail/hanako/Received");
    if (!mountSmall(received))
        GTEST_SKIP() << "mounting a small tmpfs needs root (and a system that allows it): not tested";
    const Sender s{QStringLiteral("full"), QStringLiteral("taro")};
    // hanako is the only receiver, and the small volume holds hanako's Received.
    Child sender({QStringLiteral(MAIL_SENDER), programDir, s.account, s.tag, QStringLiteral("100000"), Hanako},
                 programDir + QStringLiteral("full.out"));
    // Exit code 1 for the write failure.
    EXPECT_EQ(sender.wait(), 1);
    const QList<QByteArray> said = fileBytes(programDir + QStringLiteral("full.out")).trimmed().split('\n');
    EXPECT_EQ(said.first(), WriteError);
    const QByteArray noSpace = "errno " + QByteArray::number(ENOSPC) + ':';
    // Either the message alone, or a last line starting with the errno of ENOSPC.
    EXPECT_TRUE(said.size() == 1 || said.last().startsWith(noSpace))
        << said.join('\n').constData();
    const QStringList sent = sentLog(programDir, s.tag);
    // More than ten mails must fit before the volume is full.
    EXPECT_GT(sent.size(), 10);
    const auto inReceived = checkedFolder(received);
    const auto inSended = checkedFolder(folder(programDir, s.account, quill::MailFolder::Sended));
    // Every logged mail is in Received with its Sended bytes; checkedFolder rejects any partial
    // file left there.
    EXPECT_EQ(inReceived.size(), sent.size());
    for (const QString &id : sent)
        EXPECT_EQ(inReceived.value(id), inSended.value(id)) << qPrintable(id);
}

// The archive stops short of filling Saved's volume: what is left stays in
// Received, named in the close's message.
TEST_F(FullDisk, ArchiveIntoAFullFolderKeepsTheRestAndLosesNothing)
{
    const QString received = quill::EnsureFolderPath(programDir, Hanako, quill::MailFolder::Received);
    if (!mountSmall(programDir + QStringLiteral("UserMail/hanako/Saved")))
        GTEST_SKIP() << "mounting a small tmpfs needs root (and a system that allows it): not tested";
    QMap<QString, QByteArray> planted;
    for (int n = 0; n < 200; ++n) {
        const quill::ComposedMail mail = quill::ComposeMailFile(
            QStringLiteral("taro"), "hanako", "s", reliability::TrafficBody("d", n),
            [] { return QDateTime::currentDateTime(); }, quill::DateTimeFormats{});
        quill::WriteMailFile(received, mail.fileName, mail.bytes);
        // Keys "d 0" to "d 199", the same form as key() gives for tag d.
        planted.insert(QStringLiteral("d %1").arg(n), mail.bytes);
    }
    Child archiver({QStringLiteral(MAIL_ARCHIVER), programDir, Hanako}, programDir + QStringLiteral("archiver.out"));
    // Exit code 1 when Saved is full.
    EXPECT_EQ(archiver.wait(), 1);
    const QString said = QString::fromUtf8(fileBytes(programDir + QStringLiteral("archiver.out")));
    EXPECT_TRUE(said.contains(QStringLiteral("(保存フォルダのディスクの空きが足りません)"))) << qPrintable(said);
    const auto inReceived = checkedFolder(received);
    const auto inSaved = checkedFolder(folder(programDir, Hanako, quill::MailFolder::Saved));
    EXPECT_GT(inSaved.size(), 10);
    EXPECT_GT(inReceived.size(), 0);
    // A sum of exactly 200 means no mail is in both folders and none is missing.
    EXPECT_EQ(inReceived.size() + inSaved.size(), planted.size());
    for (auto it = planted.cbegin(); it != planted.cend(); ++it)
        EXPECT_TRUE(inReceived.value(it.key()) == it.value() || inSaved.value(it.key()) == it.value())
            << "lost: " << qPrintable(it.key());
}

// Settings: each child gets this tree as its configuration home.
class SettingsProcesses : public Tree
{
protected:
    // XDG_CONFIG_HOME moves each child's settings into the tree; storeFile is the file expected
    // under it.
    QStringList env() const { return {QStringLiteral("XDG_CONFIG_HOME=") + m_dir.path() + QStringLiteral("/config")}; }
    QString storeFile() const { return m_dir.path() + QStringLiteral("/config/Brindlewood/QUB.conf"); }
    // As root, asNobody runs the program as the account "nobody", for whom
    // file modes count.
    int run(const QStringList &args, QByteArray *output = nullptr, bool asNobody = false)
    {
        const QString out = m_dir.path() + QStringLiteral("/settings.out");
        QStringList prefix;
        // setpriv switches to uid and gid 65534 with no supplementary groups, so only the file's
        // mode decides access.
        if (asNobody)
            prefix = {QStringLiteral("setpriv"), QStringLiteral("--reuid=65534"),
                      QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups")};
        Child child(prefix + QStringList{QStringLiteral(SETTINGS_WRITER)} + args, out, env());
        // The output file is shared by every run and truncated by each new Child.
        const int code = child.wait();
        if (output)
            *output = fileBytes(out);
        return code;
    }
    QByteArray dump(bool asNobody = false)
    {
        QByteArray out;
        // dump must exit 0 even when the store is spoiled.
        EXPECT_EQ(run({QStringLiteral("dump")}, &out, asNobody), 0) << out.constData();
        return out;
    }
};

TEST_F(SettingsProcesses, TwoProgramsWritingAtOnceKeepBothValues)
{
    const QString out = m_dir.path() + QStringLiteral("/w%1.out");
    // Both writers run at once; the dump must hold both programs' values, so neither write dropped
    // the other's.
    Child window({QStringLiteral(SETTINGS_WRITER), QStringLiteral("window"), QStringLiteral("150")}, out.arg(1), env());
    Child wave({QStringLiteral(SETTINGS_WRITER), QStringLiteral("wave"), QStringLiteral("150")}, out.arg(2), env());
    EXPECT_EQ(window.wait(), 0) << fileBytes(out.arg(1)).constData();
    EXPECT_EQ(wave.wait(), 0) << fileBytes(out.arg(2)).constData();
    EXPECT_EQ(dump(), "Left=150\nTop=151\nWinBeep=1\nFileName=/sounds/chime150.wav\n");
}

TEST_F(SettingsProcesses, CorruptOrUnreadableStoreGivesTheDefaults)
{
    // What dump shows when nothing can be read from the store.
    const QByteArray defaults = "Left=64\nTop=64\nWinBeep=1\nFileName=\n";
    QDir().mkpath(m_dir.path() + QStringLiteral("/config/Brindlewood"));
    struct Case
    {
        const char *what;
        std::function<void(const QString &)> spoil;
        bool onlyForOthers;
    };
    const Case cases[] = {
        {"binary junk",
         [](const QString &f) {
             // Every byte value but "=", so that no line is a value.
             QByteArray junk;
             // i × 7 modulo 256 passes every byte value, since 7 is odd; '=' is replaced by 0.
             for (int i = 0; i < 4096; ++i)
                 junk.append(char(i * 7 % 256 == '=' ? 0 : i * 7 % 256));
             QFile file(f);
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
             file.write(junk);
         },
         false},
        {"a write cut short",
         [](const QString &f) {
             QFile file(f);
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
             // Ends in the middle of a key, with no newline.
             file.write("[Window]\nLef");
         },
         false},
        {"a folder in its place", [](const QString &f) { ASSERT_TRUE(QDir().mkpath(f)); }, false},
        {"mode 000",
         [](const QString &f) {
             QFile file(f);
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
             file.write("[Window]\nLeft=7\n");
             file.close();
             ::chmod(QFile::encodeName(f).constData(), 0);
         },
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Together these clear whatever the previous case left, file or folder; each does nothing
        // when there is nothing to remove.
        QFile::remove(storeFile());
        QDir().rmdir(storeFile());
        c.spoil(storeFile());
        // Root reads any file: mode 000 is tried as another account.
        const bool asNobody = c.onlyForOthers && ::geteuid() == 0;
        if (asNobody) {
            // Opened wide so that the other account can reach the store's folder; only the store's
            // own mode 000 then stops the read.
            for (const QString &p : QStringList{m_dir.path(), m_dir.path() + QStringLiteral("/config"),
                                     m_dir.path() + QStringLiteral("/config/Brindlewood")})
                ::chmod(QFile::encodeName(p).constData(), 0777);
        }
        EXPECT_EQ(dump(asNobody), defaults);
    }
}

} // namespace

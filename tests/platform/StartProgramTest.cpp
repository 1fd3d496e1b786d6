// Starting a program detached: exact argument bytes, working directory,
// environment, no leaked descriptors, no zombie, and failures reported.

#include "platform/LinuxPlatform.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using quill::LinuxPlatform;

namespace {

// What waitForRecord takes from the recorder's record file. cwd and each argument arrive
// hex-encoded and are decoded back to raw bytes, so any byte, blank or empty argument survives the
// trip.
struct Record
{
    QByteArray cwd;
    // The descriptor numbers on the fds= line, split at commas.
    QList<int> fds;
    // Stays 0 when the record has no session= line.
    long long session = 0;
    // In the order of the arg= lines, which is the order the tests compare against.
    QList<QByteArray> arguments;
};

// Each test gets a fresh temporary folder and points QUILL_RECORD at a "record" file in it; the
// started program inherits that variable through the environment.
class StartProgram : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        recordPath = dir.filePath(QStringLiteral("record"));
        ::setenv("QUILL_RECORD", QFile::encodeName(recordPath).constData(), 1);
    }
    // Unset so that the variable does not outlive the test.
    void TearDown() override { ::unsetenv("QUILL_RECORD"); }

    // The recorder runs detached; wait for its record to appear.
    std::optional<Record> waitForRecord()
    {
        // Polls up to 200 times, 50 ms apart, so about ten seconds, and stops as soon as the file
        // exists.
        for (int i = 0; i < 200 && !QFile::exists(recordPath); ++i)
            QThread::msleep(50);
        QFile file(recordPath);
        // A file still missing after the wait means the recorder never ran; callers treat nullopt
        // as that failure.
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        Record record;
        // Lines with any other prefix are ignored, including the empty piece after a trailing
        // newline.
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (line.startsWith("cwd="))
                record.cwd = QByteArray::fromHex(line.mid(4));
            else if (line.startsWith("session="))
                record.session = line.mid(8).toLongLong();
            else if (line.startsWith("arg="))
                record.arguments.append(QByteArray::fromHex(line.mid(4)));
            else if (line.startsWith("fds="))
                for (const QByteArray &fd : line.mid(4).split(','))
                    record.fds.append(fd.toInt());
        }
        // Removed so that the next startProgram in the same test waits for a fresh record rather
        // than reading this one.
        file.remove();
        return record;
    }

    QTemporaryDir dir;
    QString recordPath;
    // The platform under test, not a fake: startProgram really starts the program.
    LinuxPlatform real;
};

TEST_F(StartProgram, PassesArgumentBytesUnchanged)
{
    // No arguments, a mail-style name, bytes that are not valid text, a blank inside an argument,
    // an empty argument, blanks only, quotes, something that looks like an option, and one
    // argument of 4003 bytes.
    const QList<QList<QByteArray>> calls = {
        {},
        {"Received\\[2001115-93745]taro.TXT", "taro", "Lunch"},
        {"\x83\x5c", "\x83", "two words", "", "\xff\xfe", "  ", "\"quoted\"", "-x"},
        {QByteArray(4000, '\x82') + "end"},
    };
    for (const QList<QByteArray> &arguments : calls) {
        ASSERT_TRUE(real.startProgram(QStringLiteral(ARGV_RECORDER), arguments, dir.path()));
        const std::optional<Record> record = waitForRecord();
        ASSERT_TRUE(record) << "the recorder did not run";
        EXPECT_EQ(record->arguments, arguments);
    }
}

TEST_F(StartProgram, RunsInTheWorkingDirectoryWithOurEnvironment)
{
    // The record arriving at all shows QUILL_RECORD came through.
    const QString work = dir.filePath(QStringLiteral("受信 folder"));
    // The name mixes non-ASCII characters and a blank, so the working directory has to be passed
    // as encoded bytes.
    ASSERT_TRUE(QDir().mkpath(work));
    ASSERT_TRUE(real.startProgram(QStringLiteral(ARGV_RECORDER), {}, work));
    const std::optional<Record> record = waitForRecord();
    ASSERT_TRUE(record);
    // Compared with the canonical path because a process's current directory is reported with
    // links resolved.
    EXPECT_EQ(record->cwd, QFile::encodeName(QDir(work).canonicalPath()));
    // Detached: a session of its own, not ours.
    EXPECT_NE(record->session, ::getsid(0));
}

TEST_F(StartProgram, RelativeProgramIsFoundFromOurDirectory)
{
    // Saved so it can be restored: chdir changes the directory of the whole test process.
    const QByteArray here = QDir::currentPath().toLocal8Bit();
    ASSERT_EQ(::chdir(ARGV_RECORDER_DIR), 0);
    // A name with no folder part, resolved from the directory just entered.
    const bool started = real.startProgram(QStringLiteral(ARGV_RECORDER_NAME), {"x"}, dir.path());
    // Restored before any assertion, so that a failure does not leave later tests in the
    // recorder's folder.
    ASSERT_EQ(::chdir(here.constData()), 0);
    ASSERT_TRUE(started);
    const std::optional<Record> record = waitForRecord();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->arguments, QList<QByteArray>{"x"});
}

TEST_F(StartProgram, LeaksNoDescriptorAndLeavesNoZombie)
{
    // Opened without O_CLOEXEC, so a plain exec would pass it on; the check that it is at least 3
    // keeps it apart from the three standard descriptors.
    const int inheritable = ::open("/dev/null", O_RDONLY); // no close-on-exec
    ASSERT_GE(inheritable, 3);
    const bool started = real.startProgram(QStringLiteral(ARGV_RECORDER), {}, dir.path());
    ::close(inheritable);
    ASSERT_TRUE(started);

    // The intermediate child is reaped before startProgram returns, and the
    // program itself is not our child.
    int status = 0;
    // Cleared so that ECHILD can only come from this waitpid.
    errno = 0;
    // With WNOHANG, -1 with ECHILD means this process has no child at all; a running or zombie
    // child would give 0 or its pid.
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    const std::optional<Record> record = waitForRecord();
    ASSERT_TRUE(record);
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(record->fds.isEmpty());
    for (int fd : record->fds)
        EXPECT_LT(fd, 3) << "descriptor " << fd << " leaked into the program";
}

TEST_F(StartProgram, FailuresReturnFalse)
{
    // Has a shebang but no execute bit, so only the permission check stops it.
    const QString plainFile = dir.filePath(QStringLiteral("not-executable"));
    {
        QFile file(plainFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\nexit 0\n");
    }
    ASSERT_TRUE(QFile::setPermissions(plainFile, QFile::ReadOwner | QFile::WriteOwner));

    struct Case
    {
        const char *what;
        QString program;
        QList<QByteArray> arguments;
        QString workingDirectory;
    };
    // Each case fails at a different step: finding the program, its mode, its type, an empty path,
    // changing to the working folder, and an argument that a C string would cut at the NUL.
    const Case cases[] = {
        {"missing program", dir.filePath(QStringLiteral("QUB_S")), {}, dir.path()},
        {"not executable", plainFile, {}, dir.path()},
        {"a folder", dir.path(), {}, dir.path()},
        {"empty program", QString(), {}, dir.path()},
        {"missing working folder", QStringLiteral(ARGV_RECORDER), {}, dir.filePath(QStringLiteral("gone"))},
        {"NUL inside an argument", QStringLiteral(ARGV_RECORDER), {QByteArray("a\0b", 3)}, dir.path()},
    };
    for (const Case &c : cases)
        EXPECT_FALSE(real.startProgram(c.program, c.arguments, c.workingDirectory)) << c.what;
    // None of them got as far as running the recorder.
    QThread::msleep(200);
    EXPECT_FALSE(QFile::exists(recordPath));

    int status = 0;
    // The failed starts leave no child behind either, running or zombie.
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
}

} // namespace

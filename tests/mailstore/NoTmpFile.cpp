// Linked into a second build of the file tests: refuses O_TMPFILE, as some
// file systems do, so that the same tests cover the hidden named temporary.
#include "mailstore/FileIo.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
std::atomic<int> refusals{0};
}

// Takes the place of the C library's openat for this program.
extern "C" int openat(int dirFd, const char *path, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        ++refusals;
        errno = EOPNOTSUPP;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_openat, dirFd, path, flags, mode));
}

TEST(NoTmpFile, WritesThroughAHiddenNamedTemporary)
{
    QTemporaryDir dir;
    const int before = refusals;
    EXPECT_EQ(quill::WriteMailFile(dir.path(), QStringLiteral("[1-1]a.TXT"), "x"), QStringLiteral("[1-1]a.TXT"));
    EXPECT_GT(refusals, before);
}

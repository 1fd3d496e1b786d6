// Linked into a second build of the file tests: refuses O_TMPFILE, as some
// file systems do, so that the same tests cover the hidden named temporary.
#include "OpenatHook.h"

#include "mailstore/FileIo.h"
#include "support/StorePaths.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>

#include <fcntl.h>

namespace {
std::atomic<int> refusals{0};
}

int OpenatRefusal(const char *, int flags)
{
    if ((flags & O_TMPFILE) != O_TMPFILE)
        return 0;
    ++refusals;
    return EOPNOTSUPP;
}

TEST(NoTmpFile, WritesThroughAHiddenNamedTemporary)
{
    QTemporaryDir dir;
    const int before = refusals;
    EXPECT_EQ(quill::WriteMailFile(dir.path(), QStringLiteral("[1-1]a.TXT"), "x"), QStringLiteral("[1-1]a.TXT"));
    EXPECT_GT(refusals, before);
}

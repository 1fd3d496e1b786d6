// The pieces of the file layer that keep huge and half-written files
// harmless: the streamed line-break rule, the capped read and the sweep of
// stale named temporaries.

#include "mailstore/Fd.h"
#include "mailstore/FileIo.h"
#include "mailstore/MailError.h"
#include "mailstore/MailFile.h"
#include "support/StorePaths.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Feeds the text to one normalizer in slices of piece bytes, with the last slice shorter, then
// appends what finish() returns. For example, 17 bytes at piece 7 go in as 7, 7 and 3.
QByteArray normalizedInPieces(const QByteArray &text, qsizetype piece)
{
    quill::LineBreakNormalizer normalizer;
    QByteArray out;
    for (qsizetype at = 0; at < text.size(); at += piece)
        out += normalizer.feed(QByteArrayView(text).sliced(at, std::min(piece, text.size() - at)));
    return out + normalizer.finish();
}

TEST(LineBreakNormalizer, AnyCutGivesTheWholeTextsResult)
{
    // CRs and LFs at every edge, NULs kept, a CR at the very end.
    const QByteArray fixed("a\r\nb\rc\nd\r\r\n\n\r\0e\r", 17);
    QByteArray random;
    QRandomGenerator gen(42);
    // The literal's first four chars include its NUL, so bounded(4) draws CR, LF, x or NUL.
    for (int i = 0; i < 5000; ++i)
        random.append("\r\nx\0"[gen.bounded(4)]);
    // A lone CR and the empty text check the end of input: a break still pending, and nothing at
    // all. A piece of 1 splits every CR LF pair.
    for (const QByteArray &text : {fixed, random, QByteArray("\r"), QByteArray()})
        for (qsizetype piece : {1, 2, 3, 7, 64, 4096})
            EXPECT_EQ(normalizedInPieces(text, piece), quill::NormalizeLineBreaks(text))
                << "piece " << piece << " of " << text.size();
}

class Folder : public ::testing::Test
{
protected:
    QString path(const QString &name) const { return m_dir.path() + QLatin1Char('/') + name; }
    void write(const QString &name, const QByteArray &bytes) const
    {
        QFile f(path(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    QTemporaryDir m_dir;
};

TEST_F(Folder, ReadFileStartStopsAtTheCapAndSaysSo)
{
    write(QStringLiteral("m"), QByteArray(100, 'x'));
    struct Case
    {
        qsizetype cap;
        qsizetype size;
        bool truncated;
    };
    // The file holds 100 bytes. A cap below that, or a cap of 0, reports truncation; a cap at or
    // above it does not and returns all 100.
    for (const Case &c : {Case{99, 99, true}, Case{100, 100, false}, Case{500, 100, false}, Case{0, 0, true}}) {
        // The flag starts as the opposite of the expected value, so a call that never sets it
        // fails the check.
        bool truncated = !c.truncated;
        const QByteArray got = quill::ReadFileStart(path(QStringLiteral("m")), c.cap, &truncated);
        EXPECT_EQ(got.size(), c.size) << c.cap;
        EXPECT_EQ(truncated, c.truncated) << c.cap;
    }
    ::mkfifo(QFile::encodeName(path(QStringLiteral("fifo"))).constData(), 0600);
    ASSERT_TRUE(QFile::link(path(QStringLiteral("m")), path(QStringLiteral("link"))));
    // A FIFO, a symbolic link to a readable file, and a missing name must all throw MailError
    // rather than return bytes.
    for (const char *name : {"fifo", "link", "missing"})
        EXPECT_THROW(quill::ReadFileStart(path(QString::fromLatin1(name)), 10, nullptr), quill::MailError) << name;
}

TEST_F(Folder, CopyNormalizedWritesLikeWriteMailFile)
{
    // Large enough to span several chunks, with a CR LF across a chunk edge.
    QByteArray text(3 << 20, 'y');
    text[(1 << 20) - 1] = '\r';
    text[1 << 20] = '\n';
    text[2 << 20] = '\n';
    write(QStringLiteral("src"), text);
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("Saved"))));
    const QString saved = path(QStringLiteral("Saved"));
    const quill::Fd sources(::open(QFile::encodeName(m_dir.path()).constData(), O_RDONLY | O_DIRECTORY));
    const quill::Fd savedFd(::open(QFile::encodeName(saved).constData(), O_RDONLY | O_DIRECTORY));
    // Opens the source by name in the test folder, throws cannotOpen if that fails, and returns
    // the name the copy took in Saved.
    const auto copy = [&](const char *source) {
        const quill::Fd fd(quill::OpenMailFileAt(sources.get(), source));
        if (!fd.valid())
            throw quill::MailError::cannotOpen(QString::fromLatin1(source));
        return QString::fromLatin1(quill::CopyMailFileNormalizedAt(fd.get(), QString::fromLatin1(source),
                                                                   savedFd.get(), "m.TXT", 0600)
                                       .value());
    };
    EXPECT_EQ(copy("src"), QStringLiteral("m.TXT"));
    QFile copied(saved + QStringLiteral("/m.TXT"));
    ASSERT_TRUE(copied.open(QIODevice::ReadOnly));
    // The copy holds the same bytes as normalizing the whole text at once.
    EXPECT_EQ(copied.readAll(), quill::NormalizeLineBreaks(text));
    // Again: the same bytes are there, nothing new; other bytes get the next name.
    EXPECT_EQ(copy("src"), QStringLiteral("m.TXT"));
    write(QStringLiteral("other"), "other");
    EXPECT_EQ(copy("other"), QStringLiteral("m(2).TXT"));
    // Exactly two entries, hidden names included, so none of the three copies left a temporary in
    // Saved.
    EXPECT_EQ(QDir(saved).entryList(QDir::Files | QDir::Hidden).size(), 2);
    // A source that is a link is not opened.
    ASSERT_TRUE(QFile::link(path(QStringLiteral("other")), path(QStringLiteral("ln"))));
    EXPECT_FALSE(quill::Fd(quill::OpenMailFileAt(sources.get(), "ln")).valid());
}

TEST_F(Folder, SweepRemovesOnlyOwnOldTemporaries)
{
    const auto age = [&](const QString &name, int seconds) {
        // Access and modification times are both set back by the given seconds, and
        // AT_SYMLINK_NOFOLLOW ages the link itself rather than its target.
        const timespec times[2] = {{::time(nullptr) - seconds, 0}, {::time(nullptr) - seconds, 0}};
        ::utimensat(AT_FDCWD, QFile::encodeName(path(name)).constData(), times, AT_SYMLINK_NOFOLLOW);
    };
    write(QStringLiteral(".quill-tmp-old"), "half a mail");
    age(QStringLiteral(".quill-tmp-old"), 7200);
    write(QStringLiteral(".quill-tmp-fresh"), "being written");
    write(QStringLiteral("[2026114-1]old.TXT"), "a mail");
    age(QStringLiteral("[2026114-1]old.TXT"), 7200);
    ASSERT_TRUE(QDir().mkdir(path(QStringLiteral(".quill-tmp-dir"))));
    age(QStringLiteral(".quill-tmp-dir"), 7200);
    ASSERT_TRUE(QFile::link(path(QStringLiteral("[2026114-1]old.TXT")), path(QStringLiteral(".quill-tmp-link"))));
    age(QStringLiteral(".quill-tmp-link"), 7200);

    // Only the old regular temporary goes. The fresh one, the aged directory and link with the
    // temporary prefix, and the aged mail all stay.
    EXPECT_EQ(quill::SweepStaleTemporaries(m_dir.path()), 1);
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
              (QStringList{QStringLiteral(".quill-tmp-dir"), QStringLiteral(".quill-tmp-fresh"),
                           QStringLiteral(".quill-tmp-link"), QStringLiteral("[2026114-1]old.TXT")}));
}

} // namespace

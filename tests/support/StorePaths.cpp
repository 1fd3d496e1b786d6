/*
 * Lets tests call the mail store's descriptor-based functions with plain paths. Each function
 * encodes the path with QFile::encodeName, opens the folder (or uses AT_FDCWD for a file), and
 * hands the descriptor to the matching At function. Open failures become MailError, with two
 * exceptions: SweepStaleTemporaries returns 0, and EnsureFolderPath catches MailError and returns
 * an empty string.
 */
#include "support/StorePaths.h"

#include "mailstore/FileIo.h"
#include "mailstore/MailError.h"

#include <QFile>

#include <cerrno>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

namespace quill {

namespace {

QByteArray Encoded(const QString &path)
{
    return QFile::encodeName(path);
}

} // namespace

Fd OpenFolderPath(const QString &folderPath)
{
    // An empty path is rejected as ENOENT instead of being passed to open.
    if (folderPath.isEmpty())
        throw MailError::ioError(ENOENT);
    // O_NOFOLLOW refuses a link only in the last component; links in earlier levels are still
    // followed.
    Fd fd(::open(Encoded(folderPath).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        throw MailError::ioError(errno);
    return fd;
}

QByteArray ReadWholeFile(const QString &path, const QString &nameForError)
{
    return ReadFileStart(path, std::numeric_limits<qsizetype>::max() - 1, nullptr, nameForError);
}

QByteArray ReadFileStart(const QString &path, qsizetype maxBytes, bool *truncated,
                         const QString &nameForError)
{
    // AT_FDCWD makes a relative path resolve from the current folder. The name in the error
    // defaults to the path itself.
    return ReadFileStartAt(AT_FDCWD, Encoded(path), maxBytes, truncated,
                           nameForError.isEmpty() ? path : nameForError);
}

QString WriteMailFile(const QString &folderPath, const QString &fileName, const QByteArray &bytes,
                      int fileMode)
{
    const QByteArray folder = Encoded(folderPath);
    Fd dir(::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A folder with search but no read permission refuses O_RDONLY with EACCES. O_PATH needs no
    // read permission and still serves as the base for the create at that folder. Any other error,
    // or a second failure, becomes cannotCreate.
    if (!dir.valid() && errno == EACCES)
        dir.reset(::open(folder.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid())
        throw MailError::cannotCreate(fileName);
    return WriteMailFileAt(dir.get(), fileName, bytes, fileMode);
}

int SweepStaleTemporaries(const QString &folderPath, int maxAgeSeconds)
{
    const Fd dir(::open(Encoded(folderPath).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A missing or unreadable folder counts as nothing swept (0) instead of throwing.
    return dir.valid() ? SweepStaleTemporariesAt(dir.get(), maxAgeSeconds) : 0;
}

QStringList ListMailFolder(const QString &folderPath)
{
    const Fd fd = OpenFolderPath(folderPath);
    QStringList names;
    // Names come back as raw bytes and are decoded with the same file-name encoding that encoded
    // the path.
    for (const QByteArray &name : ListMailFolder(fd.get()))
        names.append(QFile::decodeName(name));
    return names;
}

QList<MailRow> ListMailFolderSummaries(SummaryCache &cache, const QString &folderPath)
{
    // The Fd temporary lives until the end of the full expression, so the folder stays open while
    // list reads it.
    return cache.list(OpenFolderPath(folderPath).get());
}

QList<MailRow> ListMailFolderSummaries(const QString &folderPath)
{
    // A cache that starts empty reads every file and stats none.
    SummaryCache once;
    return ListMailFolderSummaries(once, folderPath);
}

QString EnsureFolderPath(const QString &programDir, const QString &userName, MailFolder folder)
{
    try {
        // Saved and Sended are only ever prepared by their owner's programs;
        // a Received is delivered into, the sender's own one included.
        if (folder != MailFolder::Received)
            return EnsureUserFolder(programDir, userName, folder).path;
        // The Received folder is opened only to prepare it; its descriptor is dropped and the path
        // is built separately.
        OpenDeliveryFolder(programDir, userName);
        return MailFolderPath(programDir, userName, folder);
    } catch (const MailError &) {
        return {};
    }
}

} // namespace quill

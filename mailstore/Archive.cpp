#include "mailstore/Archive.h"

#include "mailstore/Fd.h"
#include "mailstore/FileIo.h"
#include "mailstore/MailError.h"

#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quill {

namespace {

constexpr int SavedMailMode = 0600;

// Both are looked up in the one open Received, so the inode number tells
// the file; the device number is not stable on a network volume.
bool SameFile(const struct stat &a, const struct stat &b)
{
    return a.st_ino == b.st_ino;
}

} // namespace

void ArchiveMails(int receivedFd, int savedFd, const QList<QByteArray> &names,
                  QList<QByteArray> &moved, const std::function<void(const QByteArray &)> &afterCopy)
{
    for (const QByteArray &name : names) {
        const QString shown = QFile::decodeName(name);
        // A file that cannot be read stays in Received; but a volume that
        // went away would leave every mail there without a word, so that
        // stops the archive.
        const auto stopIfVolumeAway = [&] {
            if (IsVolumeAway(errno))
                throw MailError::cannotOpen(shown);
        };
        const Fd source(OpenMailFileAt(receivedFd, name));
        struct stat copied {};
        if (!source.valid() || ::fstat(source.get(), &copied) != 0) {
            stopIfVolumeAway();
            continue;
        }
        // Streamed, so that a huge mail is archived in bounded memory.
        CopyMailFileNormalizedAt(source.get(), shown, savedFd, shown, SavedMailMode);
        if (afterCopy)
            afterCopy(name);
        // Removed only while the name still stands for what was copied; a
        // mail that cannot be removed stays in Received too.
        struct stat now {};
        if (::fstatat(receivedFd, name.constData(), &now, AT_SYMLINK_NOFOLLOW) == 0
            && SameFile(now, copied) && ::unlinkat(receivedFd, name.constData(), 0) == 0) {
            moved.append(name);
        } else {
            stopIfVolumeAway();
        }
    }
}

} // namespace quill

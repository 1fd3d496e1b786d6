#include "mailstore/Archive.h"

#include "mailstore/Fd.h"
#include "mailstore/FileIo.h"
#include "mailstore/MailError.h"
#include "mailstore/MailWriter.h"
#include "mailstore/ShownText.h"

#include <QFile>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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

// Whether copying a file of this size would leave Saved's volume with less
// than its reserve. A copy is at most twice the size (every lone line
// break made CR LF) and a block more. A volume that gives no figures is
// not judged here; a full one still fails the write.
bool WouldFillVolume(int savedFd, qint64 size)
{
    struct statvfs vfs {};
    if (::fstatvfs(savedFd, &vfs) != 0 || vfs.f_blocks == 0)
        return false;
    const qint64 unit = qint64(vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize);
    const qint64 total = qint64(vfs.f_blocks) * unit;
    const qint64 available = qint64(vfs.f_bavail) * unit;
    return available - (2 * size + unit) < ArchiveReserve(total);
}

bool IsFullVolume(int error)
{
    return error == ENOSPC || error == EDQUOT;
}

QString ReasonText(KeptReason reason)
{
    switch (reason) {
    case KeptReason::Unreadable:
        return QStringLiteral("読み込めません");
    case KeptReason::TooLarge:
        return QStringLiteral("大きすぎます (上限 %1 MiB)").arg(ArchiveMailLimit >> 20);
    case KeptReason::Sparse:
        return QStringLiteral("中身のない部分を含むファイルです");
    case KeptReason::NotWritten:
        return QStringLiteral("保存フォルダに書き込めません");
    case KeptReason::VolumeFull:
        return QStringLiteral("保存フォルダのディスクの空きが足りません");
    case KeptReason::SetAside:
        return QStringLiteral("ほかのユーザーのファイルで、読めません");
    }
    return {};
}

// Her private folder for the files of others she may not read, opened (made
// 0700 when missing); invalid when it cannot be had as hers.
Fd OpenUnreadableFolder(int savedFd, uid_t reader)
{
    MakeFolderAt(savedFd, UnreadableFolderName);
    Fd fd = OpenOwnedFolderAt(savedFd, UnreadableFolderName, reader);
    if (fd.valid() && ::fchmod(fd.get(), 0700) != 0)
        return Fd();
    return fd;
}

// Renames a file of another account's that she may not read out of her
// Received into her private folder, never replacing anything there. False
// when it stays.
bool SetAside(int receivedFd, int savedFd, const QByteArray &name, uid_t reader)
{
    struct stat st {};
    if (::fstatat(receivedFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)
        || st.st_uid == reader)
        return false;
    const Fd place = OpenUnreadableFolder(savedFd, reader);
    if (!place.valid())
        return false;
    const QByteArray numbered = name + '.' + QByteArray::number(quint64(st.st_ino));
    for (const QByteArray &target : {name, numbered}) {
        const int error = RenameFileNoReplaceAt(receivedFd, name.constData(), place.get(), target.constData());
        if (error == 0)
            return true;
        if (error != EEXIST)
            return false;
    }
    return false;
}

} // namespace

qint64 ArchiveReserve(qint64 volumeBytes)
{
    return std::min<qint64>(volumeBytes / 20, qint64(256) << 20);
}

void ArchiveMails(int receivedFd, int savedFd, const QList<QByteArray> &names, ArchiveResult &result,
                  const std::function<void(const QByteArray &)> &afterCopy)
{
    // From the mail at which Saved's volume turned out full, that one and
    // every later one that is still there stays.
    const auto keepFrom = [&](qsizetype first) {
        for (qsizetype i = first; i < names.size(); ++i) {
            struct stat st {};
            if (::fstatat(receivedFd, names[i].constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                result.kept.append({names[i], KeptReason::VolumeFull});
        }
    };
    const WriterPlace receivedPlace = WriterPlaceOf(receivedFd);
    for (qsizetype i = 0; i < names.size(); ++i) {
        const QByteArray &name = names[i];
        const QString shown = QFile::decodeName(name);
        const Fd source(OpenMailFileAt(receivedFd, name));
        struct stat copied {};
        if (!source.valid() || ::fstat(source.get(), &copied) != 0) {
            // A volume that went away would leave every mail in Received
            // without a word, so that stops the archive.
            if (IsVolumeAway(errno))
                throw MailError::cannotOpen(shown);
            if ((errno == EACCES || errno == EPERM) && SetAside(receivedFd, savedFd, name, receivedPlace.reader)) {
                result.moved.append(name);
                result.kept.append({name, KeptReason::SetAside});
            } else if (errno != ENOENT) {
                result.kept.append({name, KeptReason::Unreadable});
            }
            continue;
        }
        if (copied.st_size > ArchiveMailLimit) {
            result.kept.append({name, KeptReason::TooLarge});
            continue;
        }
        if (copied.st_size > ArchiveSparseFloor && qint64(copied.st_blocks) * 512 < copied.st_size / 8) {
            result.kept.append({name, KeptReason::Sparse});
            continue;
        }
        if (WouldFillVolume(savedFd, copied.st_size))
            return keepFrom(i);
        std::optional<QByteArray> savedName;
        try {
            // Bounded again while copying: the file's owner may make it grow.
            savedName = CopyMailFileNormalizedAt(source.get(), shown, savedFd, name, SavedMailMode, ArchiveMailLimit);
            if (!savedName) {
                result.kept.append({name, KeptReason::TooLarge});
                continue;
            }
        } catch (const MailError &error) {
            if (IsVolumeAway(error.ioCode()))
                throw;
            if (IsFullVolume(error.ioCode()))
                return keepFrom(i);
            result.kept.append({name, KeptReason::NotWritten});
            continue;
        }
        // The copy is hers: who wrote the mail goes with it (lost, not
        // fatal, on a volume without extended attributes).
        RecordMailWriterAt(source.get(), copied, receivedPlace, savedFd, *savedName);
        if (afterCopy)
            afterCopy(name);
        // Removed only while the name still stands for what was copied; a
        // mail that cannot be removed stays in Received too.
        struct stat now {};
        if (::fstatat(receivedFd, name.constData(), &now, AT_SYMLINK_NOFOLLOW) == 0
            && SameFile(now, copied) && ::unlinkat(receivedFd, name.constData(), 0) == 0) {
            result.moved.append(name);
        } else if (IsVolumeAway(errno)) {
            throw MailError::cannotOpen(shown);
        }
    }
}

QString KeptMailsText(const QList<KeptMail> &kept)
{
    if (kept.isEmpty())
        return {};
    QStringList stayed;
    QStringList setAside;
    for (const KeptMail &mail : kept)
        (mail.reason == KeptReason::SetAside ? setAside : stayed)
            .append(OneLine(QFile::decodeName(mail.name)) + QStringLiteral("  (") + ReasonText(mail.reason)
                    + QLatin1Char(')'));
    QStringList parts;
    if (!stayed.isEmpty())
        parts.append(ListedMailsText(QStringLiteral("次のメールは保存フォルダに移せなかったため、受信フォルダに残しました。"),
                                     stayed));
    if (!setAside.isEmpty())
        parts.append(ListedMailsText(QStringLiteral("次のファイルは受信フォルダから外し、保存フォルダの %1 に移しました。")
                                         .arg(QLatin1String(UnreadableFolderName)),
                                     setAside));
    return parts.join(QLatin1Char('\n'));
}

} // namespace quill

/*
 * Keeps each deleted mail in a folder of its own inside the trash and moves it back out.
 * MoveToTrashAt first claims a fresh entry folder named "<origin>-<ms>-<n>" and then renames the
 * mail into it without replacing anything, and RestoreFromTrashAt renames it back before it
 * removes the entry folder. Listing, looking up and purging all go through ReadEntry, which takes
 * only names ParseEntryName accepts and folders OpenEntry opens, and takes the entry's mail name
 * from the first file name MailFileNamesAt gives. Entries that hold no mail are never listed, and
 * PurgeTrashAt removes them once they are an hour old.
 */
#include "mailstore/Trash.h"

#include "mailstore/Fd.h"
#include "mailstore/FileIo.h"
#include "mailstore/FolderReader.h"
#include "mailstore/MailError.h"
#include "mailstore/MailName.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quill {

namespace {

// With keepDays 30 this gives 30 × 86,400,000 = 2,592,000,000 ms.
constexpr qint64 DayMs = 24LL * 60 * 60 * 1000;
// An empty entry younger than this may be a delete under way.
constexpr qint64 EmptyEntryGraceMs = 60LL * 60 * 1000;

std::optional<MailFolder> OriginNamed(const QByteArray &name)
{
    // Only these three folders can be origins, so an entry whose name starts with any other word
    // is left out everywhere.
    for (const MailFolder folder : {MailFolder::Received, MailFolder::Saved, MailFolder::Sended})
        if (name == MailFolderName(folder).toLatin1())
            return folder;
    return std::nullopt;
}

// "<origin>-<ms>-<n>": the origin and the moment, or nothing for any other name.
std::optional<TrashEntry> ParseEntryName(const QByteArray &id)
{
    // "Saved-5000-2" gives origin Saved, moment 5000 and counter 2. "Saved--5-0" splits into four
    // parts and is refused.
    const QList<QByteArray> parts = id.split('-');
    if (parts.size() != 3)
        return std::nullopt;
    const std::optional<MailFolder> origin = OriginNamed(parts[0]);
    bool msOk = false;
    bool counterOk = false;
    const qint64 ms = parts[1].toLongLong(&msOk);
    // The counter only has to be a number; its value is not kept.
    parts[2].toUInt(&counterOk);
    if (!origin || !msOk || !counterOk)
        return std::nullopt;
    TrashEntry entry;
    entry.id = id;
    entry.origin = *origin;
    entry.deletedMs = ms;
    return entry;
}

// An entry's folder, opened only when it is a real folder of hers.
Fd OpenEntry(int trashFd, const QByteArray &id)
{
    return OpenOwnedFolderAt(trashFd, id.constData(), ::geteuid());
}

QList<QByteArray> FolderNamesAt(int folderFd)
{
    QList<QByteArray> names;
    FolderReader folder(folderFd);
    if (!folder.valid())
        throw MailError::ioError(folder.error());
    // Hidden names and anything that is not a folder are skipped, so plain files in the trash's
    // own folder never become entries.
    while (const dirent *entry = folder.next()) {
        if (entry->d_name[0] != '.' && folder.is(entry, DT_DIR))
            names.append(QByteArray(entry->d_name));
    }
    return names;
}

// The entry with the mail it holds (fileName empty when it holds none).
std::optional<TrashEntry> ReadEntry(int trashFd, const QByteArray &id)
{
    std::optional<TrashEntry> entry = ParseEntryName(id);
    if (!entry)
        return std::nullopt;
    const Fd fd = OpenEntry(trashFd, id);
    if (!fd.valid())
        return std::nullopt;
    try {
        // An entry whose folder cannot be read is dropped rather than thrown.
        const QList<QByteArray> names = MailFileNamesAt(fd.get());
        if (!names.isEmpty())
            entry->fileName = names.first();
    } catch (const MailError &) {
        return std::nullopt;
    }
    return entry;
}

} // namespace

QByteArray MoveToTrashAt(int folderFd, MailFolder origin, const QByteArray &fileName, int trashFd,
                         const QDateTime &now)
{
    // Only a mail goes: a folder or link standing under the name stays.
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW makes a link count as itself, so a link to a mail is refused like a
    // folder.
    if (::fstatat(folderFd, fileName.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        throw MailError::ioError(errno);
    if (!S_ISREG(st.st_mode))
        throw MailError::ioError(EISDIR);
    const QByteArray stem = MailFolderName(origin).toLatin1() + '-' + QByteArray::number(now.toMSecsSinceEpoch())
        + '-';
    QByteArray id;
    // Creating the folder is what claims the id. EEXIST means a delete in the same millisecond
    // took it, so the next n is tried, up to n = 1000.
    for (int n = 0;; ++n) {
        id = stem + QByteArray::number(n);
        if (::mkdirat(trashFd, id.constData(), 0700) == 0)
            break;
        if (errno != EEXIST || n >= 1000)
            throw MailError::ioError(errno);
    }
    // The errno of the failed open is saved before unlinkat can overwrite it, and the empty folder
    // is removed so it is not left behind as an entry.
    const Fd entry = OpenEntry(trashFd, id);
    if (!entry.valid()) {
        const int error = errno;
        ::unlinkat(trashFd, id.constData(), AT_REMOVEDIR);
        throw MailError::ioError(error ? error : EPERM);
    }
    ::fchmod(entry.get(), 0700);
    // The rename will not replace an existing file, and if it fails the folder is removed again,
    // so the mail stays where it was.
    const int error = RenameFileNoReplaceAt(folderFd, fileName.constData(), entry.get(), fileName.constData());
    if (error != 0) {
        ::unlinkat(trashFd, id.constData(), AT_REMOVEDIR);
        throw MailError::ioError(error);
    }
    return id;
}

QList<TrashEntry> TrashEntriesAt(int trashFd)
{
    QList<TrashEntry> entries;
    for (const QByteArray &id : FolderNamesAt(trashFd)) {
        const std::optional<TrashEntry> entry = ReadEntry(trashFd, id);
        if (entry && !entry->fileName.isEmpty())
            entries.append(*entry);
    }
    // Within one millisecond the ids are compared as bytes, so "Saved-5-9" sorts before
    // "Saved-5-10".
    std::sort(entries.begin(), entries.end(), [](const TrashEntry &a, const TrashEntry &b) {
        return a.deletedMs != b.deletedMs ? a.deletedMs > b.deletedMs : a.id > b.id;
    });
    return entries;
}

std::optional<TrashEntry> TrashEntryAt(int trashFd, const QByteArray &id)
{
    std::optional<TrashEntry> entry = ReadEntry(trashFd, id);
    if (entry && entry->fileName.isEmpty())
        return std::nullopt;
    return entry;
}

QByteArray RestoreFromTrashAt(int trashFd, const TrashEntry &entry, int folderFd)
{
    const Fd fd = OpenEntry(trashFd, entry.id);
    if (!fd.valid())
        throw MailError::cannotOpen(QString::fromLocal8Bit(entry.fileName));
    QByteArray target = entry.fileName;
    int error = EEXIST;
    // The loop stops on success, on any other error or after 1000 taken names, when error is still
    // EEXIST and is thrown.
    for (int attempt = 0; attempt < 1000 && error == EEXIST; ++attempt) {
        error = RenameFileNoReplaceAt(fd.get(), entry.fileName.constData(), folderFd, target.constData());
        if (error == EEXIST)
            target = NextMailNameBytes(target);
    }
    if (error != 0)
        throw MailError::ioError(error);
    ::unlinkat(trashFd, entry.id.constData(), AT_REMOVEDIR);
    return target;
}

void RemoveFromTrashAt(int trashFd, const QByteArray &id)
{
    // Refusing names of any other form keeps "..", or a folder that is not an entry, from being
    // emptied.
    if (!ParseEntryName(id))
        throw MailError::ioError(EINVAL);
    const Fd fd = OpenEntry(trashFd, id);
    if (!fd.valid())
        throw MailError::ioError(errno ? errno : EPERM);
    // AT_REMOVEDIR removes only an empty folder, so every mail inside goes first.
    for (const QByteArray &name : MailFileNamesAt(fd.get()))
        if (::unlinkat(fd.get(), name.constData(), 0) != 0)
            throw MailError::ioError(errno);
    if (::unlinkat(trashFd, id.constData(), AT_REMOVEDIR) != 0)
        throw MailError::ioError(errno);
}

int PurgeTrashAt(int trashFd, const QDateTime &now, int keepDays)
{
    const qint64 nowMs = now.toMSecsSinceEpoch();
    int removed = 0;
    for (const QByteArray &id : FolderNamesAt(trashFd)) {
        const std::optional<TrashEntry> entry = ReadEntry(trashFd, id);
        if (!entry)
            continue;
        // A negative age, from a clock set back, expires nothing. The grace spares an entry whose
        // mail is still being renamed in.
        const qint64 age = nowMs - entry->deletedMs;
        const bool expired = age > keepDays * DayMs;
        const bool leftEmpty = entry->fileName.isEmpty() && age > EmptyEntryGraceMs;
        if (!expired && !leftEmpty)
            continue;
        // One entry that cannot be removed does not stop the others.
        try {
            RemoveFromTrashAt(trashFd, id);
            ++removed;
        } catch (const MailError &) {
            // Stays for the next close.
        }
    }
    return removed;
}

} // namespace quill

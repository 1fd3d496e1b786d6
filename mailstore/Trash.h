#pragma once

// Deleted mail, kept in her trash folder (EnsureTrashFolder) so that a
// delete can be taken back. Each deleted mail gets a folder of its own in
// the trash, named after the folder it came from and the moment of the
// delete ("Saved-<ms since the epoch>-<n>"), and keeps its own name, bytes
// and extended attributes (the writer record) inside it: a delete and a
// restore are renames on one volume, nothing is copied. The moment comes
// from the caller's clock, so that the age rule follows the clock the
// programs use.

#include "mailstore/MailStore.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>

#include <optional>

namespace quill {

struct TrashEntry
{
    QByteArray id;       // the entry's folder name in the trash
    MailFolder origin = MailFolder::Saved;
    qint64 deletedMs = 0; // when it was deleted, ms since the epoch
    QByteArray fileName; // the mail's own name, as its folder held it
};

// How long deleted mail is kept.
inline constexpr int TrashKeepDays = 30;

// Moves the file fileName of an open mail folder (origin names it) into
// the open trash. Returns the new entry's id. Throws MailError (the errno
// of the call that failed) when it cannot; the mail then stays where it was.
QByteArray MoveToTrashAt(int folderFd, MailFolder origin, const QByteArray &fileName, int trashFd,
                         const QDateTime &now);

// The entries of an open trash, newest first. Folders of another account,
// links, entries whose name is not of the trash's form and empty entries
// are left out.
QList<TrashEntry> TrashEntriesAt(int trashFd);
// The entry of that id, if it is there.
std::optional<TrashEntry> TrashEntryAt(int trashFd, const QByteArray &id);

// Puts the mail of an entry back into an open folder (the one it came
// from) under its own name; when that name is taken meanwhile, under the
// next free one (NextMailName). Returns the name it got. Throws MailError.
QByteArray RestoreFromTrashAt(int trashFd, const TrashEntry &entry, int folderFd);

// Removes an entry and its mail for good. Throws MailError when it cannot.
void RemoveFromTrashAt(int trashFd, const QByteArray &id);

// Removes for good every entry deleted more than keepDays before now, and
// entries left empty by a delete that was cut short. Returns how many went.
int PurgeTrashAt(int trashFd, const QDateTime &now, int keepDays = TrashKeepDays);

} // namespace quill

#pragma once

#include "mailstore/Fd.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

#include <sys/types.h>

namespace quill {

// Reads, never following a symbolic link and never blocking on a FIFO or
// device (only a regular file is read), the file of that name in an open folder, but
// only as much of its beginning as the five header lines need and never
// more than MailHeadLimit bytes (see MailHead.h). Throws
// MailError::cannotOpen(nameForError).
QByteArray ReadMailHeadAt(int folderFd, const QByteArray &name, const QString &nameForError);

// Atomic, never-replacing write of a mail into a folder: the bytes go to a
// temporary file no listing shows, are flushed to disk, and only then appear
// under the name without replacing anything. When the name is taken by the
// same bytes nothing is written (the copy is already delivered); by
// different bytes the next free name of NextMailName (MailName.h) is used.
// Returns the name written (or found). Throws
// MailError::cannotCreate(fileName) when the file cannot be created,
// MailError::writeFailed() when the bytes cannot be written whole; nothing
// is then left under a mail name. The folder is an open one (an O_PATH
// descriptor too): the folder checked is the folder written. fileMode: 0644
// lets the recipient read it; 0600 suits a private folder. Group and others
// never get write access, whatever fileMode says.
QString WriteMailFileAt(int folderFd, const QString &fileName, const QByteArray &bytes, int fileMode);

// Reads, under ReadMailHeadAt's rules, at most maxBytes of the beginning of
// the file of that name (bytes, as the folder holds it) in an open folder,
// so that a huge mail costs no more memory than that. *truncated (when
// given) tells whether the file holds more; writer (when given) receives
// the writer of the file read (MailWriterOf).
QByteArray ReadFileStartAt(int folderFd, const QByteArray &name, qsizetype maxBytes, bool *truncated,
                           const QString &nameForError, uid_t *writer = nullptr);

// A mail's text as a reader gets it (the mailbox's pane, the composer's
// quote): its lines under the line rule (MailLines), read from the file of
// that name in an open folder under ReadFileStartAt's rules. Only the first
// MailTextLimit bytes are read, so that a planted or runaway file of any
// size neither exhausts memory nor freezes a window; cut tells that the
// file holds more. Throws MailError::cannotOpen(nameForError).
inline constexpr qsizetype MailTextLimit = 1 << 20;
struct MailTextRead
{
    QList<QByteArray> lines;
    bool cut = false;
    uid_t writer = 0; // who wrote the file read (MailWriterOf)
};
MailTextRead ReadMailText(int folderFd, const QByteArray &name, const QString &nameForError);

// Streaming form of NormalizeLineBreaks: feed the text in pieces of any
// size and the pieces given back, joined, equal NormalizeLineBreaks of the
// whole. A CR at the end of one piece waits for the next one.
class LineBreakNormalizer
{
public:
    QByteArray feed(QByteArrayView chunk);
    QByteArray finish();

private:
    bool m_pendingCr = false;
};

// Opens the file of that name in an open folder for reading without
// following a link and without blocking on a FIFO or device: only a
// regular file is opened. An invalid Fd otherwise.
Fd OpenMailFileAt(int folderFd, const QByteArray &name);

// The errno values of a volume that went away (stopped, unreachable, a
// network file system's handle gone stale) or failed.
bool IsVolumeAway(int error);

// Writes a whole file (0600) under a name relative to an open folder,
// replacing whatever file stands there in one step: a reader, or a crash at
// any moment, finds the old file or the new one, never a part. fill hands
// the bytes to put a piece at a time and says false to give up (as it must
// when put does). 0 or the errno.
int ReplaceFileAt(int folderFd, const char *name,
                  const std::function<bool(const std::function<bool(QByteArrayView)> &put)> &fill);

// Copies an open mail file (read from where it stands) into an open folder
// with every line break written as CR LF, in chunks, so that memory stays
// bounded whatever the file's size. The name is bytes as a folder holds
// them, whatever their encoding; where the volume takes no name that long
// a shorter one is made of its beginning and its extension. Writes like
// WriteMailFileAt, with its naming rules and errors (each carrying the errno
// of the call that failed); MailError::cannotOpen(nameForError) when the
// source cannot be read. Returns the name written (or found), or nothing
// when the source held more than maxSourceBytes (any amount when negative):
// nothing is written then.
std::optional<QByteArray> CopyMailFileNormalizedAt(int sourceFd, const QString &nameForError, int folderFd,
                                                   const QByteArray &fileName, int fileMode,
                                                   qint64 maxSourceBytes = -1);

// Folder-entry work that holds where the file system gives less than a
// local disk (a network volume: GlusterFS refuses RENAME_NOREPLACE, and its
// entry creation is not atomic between two clients).

// Gives a plain file of fromDirFd the name `to` in toDirFd, never replacing
// anything there. Where renameat2(RENAME_NOREPLACE) is refused (EINVAL,
// ENOSYS) the file is linked under the new name, which never replaces
// either, and its old name then removed; a link left by a move that was
// cut short (both names for one file) is completed. Returns 0 or the
// errno: EEXIST when the name is taken by another file; EPERM and the like
// when the file may not be moved or linked (another account's in a sticky
// folder, or with protected hard links).
int RenameFileNoReplaceAt(int fromDirFd, const char *from, int toDirFd, const char *to);

// Gives an entry of any kind (a folder too) a new name in the same open
// folder, never replacing anything: renameat2(RENAME_NOREPLACE), and where
// the volume refuses that flag (EINVAL, ENOSYS), a plain rename once
// nothing stands under the new name. Meant for names nobody else makes,
// such as a hidden put-aside name. Returns 0 or the errno (EEXIST when the
// name is taken).
int RenameAsideAt(int dirFd, const char *from, const char *to);

enum class FolderMade { Created, Existed, Failed };
// Creates a folder below an open one (mode 0700; the caller sets the mode
// it wants). An EEXIST is believed only when something stands under the
// name afterwards: two clients creating one name at once can both get it
// with nothing made, so the creation is then tried again a few times.
// Existed means something is there, not necessarily a folder: the caller
// opens and checks it.
FolderMade MakeFolderAt(int dirFd, const char *name);

// Opens the folder of that name below an open folder for reading, never
// following a link, and only when it is owner's: an invalid Fd otherwise.
// How the tree's private places (her trash's entries, her folder for
// others' unreadable files, the search index's folders) are entered.
Fd OpenOwnedFolderAt(int dirFd, const char *name, uid_t owner);

// Removes this account's hidden named temporaries (".quill-tmp-*") that are
// older than maxAgeSeconds from an open folder: what a write killed
// half-way left behind where the file system offers no unnamed temporary
// files. Returns how many went. WriteMailFileAt runs it with one hour
// whenever it has to use a named temporary.
int SweepStaleTemporariesAt(int folderFd, int maxAgeSeconds = 3600);

} // namespace quill

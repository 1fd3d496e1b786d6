#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>

namespace quill {

// What the close may copy of a mail, whoever wrote it. A mail is typed
// text: a long letter is some kilobytes, a whole novel some hundred; a
// bigger file was not typed, and copying it would only let its owner make
// the close write as much as he likes.
constexpr qint64 ArchiveMailLimit = 8 << 20;
// A file whose size is above this needs at least an eighth of its size in
// blocks: a mail with holes (a sparse file) costs its owner nothing and
// the copy its whole size. Below it the copy is small anyway, and a small
// file may keep its bytes inline.
constexpr qint64 ArchiveSparseFloor = 64 << 10;
// The close leaves this much of Saved's volume free: 5 % of it, at most
// 256 MiB. The volume also holds the session's own files, which a full
// disk breaks at logout.
qint64 ArchiveReserve(qint64 volumeBytes);

// Why a read mail stayed in Received.
enum class KeptReason {
    Unreadable, // not a plain file any more, or not readable
    TooLarge,   // above ArchiveMailLimit
    Sparse,     // far fewer blocks than its size
    NotWritten, // its copy could not be made in Saved
    VolumeFull, // Saved's volume is nearly full: the archive stopped there
    SetAside,   // another account's file she may not read: moved out of
                // Received into UnreadableFolderName in Saved
};

// The hidden folder of hers (0700) in Saved that takes the files of others
// she may not read out of her Received. Never listed.
inline constexpr char UnreadableFolderName[] = ".unreadable";

struct KeptMail
{
    QByteArray name; // as Received holds it
    KeptReason reason;
};

struct ArchiveResult
{
    QList<QByteArray> moved; // the names that left Received
    QList<KeptMail> kept;    // read mails that stay in Received, and those set aside
};

// Moves mails from a user's Received to her Saved, both open folders of
// hers, as the mailbox does at its close. Each mail is copied (line breaks
// made CR LF, mode 0600, flushed, never replacing a mail in Saved) under
// its own name's bytes (a unique one where that name cannot stand in
// Saved), and only then removed from Received, and only while the name
// there still stands for the file that was copied. A mail that is gone is
// passed over; one that cannot be archived (see KeptReason) stays where it
// is and the others go on, but for a file of another account's that she
// may not read: it was planted, and would stay for ever, so it is renamed
// (never copied) into her private UnreadableFolderName. A volume that is
// nearly full or fills up keeps that mail and every one after it. Nothing is ever lost. A volume that went
// away ends the work with the MailError of the file it met, result holding
// what was done before.
//
// afterCopy, when given, runs between a mail's copy and its removal: the
// moment another account would have to act at to swap what the names lead
// to.
void ArchiveMails(int receivedFd, int savedFd, const QList<QByteArray> &names, ArchiveResult &result,
                  const std::function<void(const QByteArray &)> &afterCopy = {});

// The one message for the mails that stayed: each name (shown decoded,
// as one line) with its reason, at most a screenful of them and the number
// of the others; then those set aside. Empty when none stayed.
QString KeptMailsText(const QList<KeptMail> &kept);

} // namespace quill

#pragma once

#include <QByteArray>
#include <QList>

#include <functional>

namespace quill {

// Moves mails from a user's Received to her Saved, both open folders of
// hers, as the mailbox does at its close. Each mail is copied (line breaks
// made CR LF, mode 0600, flushed, never replacing a mail in Saved) and only
// then removed from Received, and only while the name there still stands
// for the file that was copied. A mail that cannot be opened (gone, not a
// plain file, not readable) stays where it is and the others go on; an
// error writing Saved (a full disk) ends the work with that MailError after
// the mails before it, as does a volume that went away (the file error of
// the mail it met). The names that left Received are added to moved.
//
// afterCopy, when given, runs between a mail's copy and its removal: the
// moment another account would have to act at to swap what the names lead
// to.
void ArchiveMails(int receivedFd, int savedFd, const QList<QByteArray> &names,
                  QList<QByteArray> &moved,
                  const std::function<void(const QByteArray &)> &afterCopy = {});

} // namespace quill

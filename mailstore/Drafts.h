#pragma once

// What a composer holds, kept as a draft in her own state folder (opened
// and checked to be hers alone by the platform), so that nothing typed is
// lost to a close, a signal, the session's end or a crash. One file per
// composer, "draft-<id>.json", UTF-8 (text that Shift-JIS cannot carry is
// kept as typed), written whole or not at all with QSaveFile, 0600. A
// running composer holds a lock on "draft-<id>.lock" while it lives, so that
// a draft whose composer is gone (killed, crashed) tells itself apart from
// one still being written.

#include "mailstore/Fd.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace quill {

struct Draft
{
    QByteArray id;
    // The composer's command line (the reply or forward origin), as bytes.
    QList<QByteArray> arguments;
    bool replyPending = false;
    QStringList chosen;  // the recipient dialog's chosen list
    QString recipients;  // the recipients field
    QString subject;
    QString body;        // line breaks as "\n"
    qint64 savedMs = 0;  // when it was written, ms since the epoch
    bool closed = false; // its composer was closed deliberately
};

// How long a draft is kept.
inline constexpr int DraftKeepDays = 30;

// A draft's file contents and back; nothing for what is no draft.
QByteArray DraftBytes(const Draft &draft);
std::optional<Draft> ParseDraft(const QByteArray &bytes);

// A new draft id, unique among her composers: the moment, the process and
// a count within it.
QByteArray NewDraftId(const QDateTime &now);

// Writes the draft into the open state folder, replacing its earlier
// version in one step. False when it could not be written whole.
bool WriteDraftAt(int folderFd, const Draft &draft);
// Removes a draft and its lock file.
void RemoveDraftAt(int folderFd, const QByteArray &id);
// Her drafts in the open folder, newest first. Links, files that are not
// hers or no draft are passed over.
QList<Draft> DraftsAt(int folderFd);
// The drafts whose composer ended without a deliberate close or a send
// and no longer runs, newest first.
QList<Draft> DraftsLeftBehindAt(int folderFd);
// Removes drafts written more than keepDays before now, and lock files no
// running composer holds that stand for no draft. Returns how many drafts
// went.
int PurgeDraftsAt(int folderFd, const QDateTime &now, int keepDays = DraftKeepDays);

// The command line with which the mailbox resumes a kept draft in a new
// composer: "--draft <id>". The draft's id, or nothing for any other
// command line (a mail's reference never begins with "-").
QList<QByteArray> DraftArguments(const QByteArray &id);
std::optional<QByteArray> DraftIdArgument(const QList<QByteArray> &arguments);

// The lock a running composer holds on its draft; released when the
// process ends in any way (the kernel drops it).
class DraftLock
{
public:
    // Takes the lock of id in the open folder; false when another running
    // composer holds it.
    bool claim(int folderFd, const QByteArray &id);
    void release() { m_fd.reset(); }
    bool held() const { return m_fd.valid(); }

private:
    Fd m_fd;
};

} // namespace quill

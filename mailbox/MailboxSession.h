#pragma once

#include "MailFileList.h"
#include "MailList.h"

#include "mailstore/Archive.h"
#include "mailstore/Fd.h"
#include "mailstore/MailSearch.h"
#include "mailstore/MailStore.h"
#include "mailstore/Trash.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <array>

namespace mailbox {

// Puts the mail of a trash entry back into the folder of hers it came from
// (opened and checked as every view opens it). Returns that folder. Throws
// MailError.
quill::MailFolder RestoreDeleted(const QString &programDir, const QString &userName, int trashFd,
                                 const quill::TrashEntry &entry);

// One run's view of her mail, without a window: the listing of the folder
// shown (following what arrives in it and leaves it), which mails of
// Received are unread and how many, deleting into her trash and taking a
// delete back, and what the close moves to Saved. The main window shows
// what it holds and hands it what she does.
//
// Positions are those of the listing; a mail of Received keeps its mark
// wherever it is listed (UnreadMarkList).
class MailboxSession : public QObject
{
    Q_OBJECT

public:
    explicit MailboxSession(QObject *parent = nullptr);
    ~MailboxSession() override;

    // Whose folders, below which program folder. Nothing is listed before.
    void setUser(const QString &programDir, const QString &userName);

    // The listing shown (the main window's hidden file list).
    MailFileList *listing() const { return m_list; }

    // The first view of a run: Received, made where it is missing, with
    // every mail unread. Throws MailError when it cannot be listed.
    void startReceived();
    // A folder view, listed afresh. Received is not made here (the
    // composers of others fill it); Saved and Sended are. Throws MailError.
    void showFolder(quill::MailFolder folder);
    // Search results in place of a listing (folders: by MailFolder).
    void showResults(const QList<quill::SearchHit> &hits, std::array<quill::Fd, 3> folders);

    // The folder last listed (also while search results are shown).
    quill::MailFolder folder() const { return m_folder; }
    bool inReceived() const { return m_inReceived; }
    // The folder the mail at position is in.
    quill::MailFolder folderOf(int position) const;

    // The counts of the status bar: mails listed, and the unread mails of
    // Received as the last listing of Received found them. The unread
    // count shown is 0 in Saved and Sended.
    int mailCount() const { return m_list->count(); }
    int unreadCount() const { return m_unreadCount; }
    int shownUnreadCount() const;
    // Whether the mail at position is shown as unread: a mail of Received
    // not read in this run.
    bool isUnread(int position) const;
    // She chose the mail at position: a mail of Received is read from now
    // on. True when it was unread until now.
    bool markRead(int position);
    const UnreadMarkList &marks() const { return m_marks; }

    // Moves the mail at position into her trash, to be taken back with
    // undoDelete, and lists again. Throws MailError when her trash cannot
    // be opened (nothing moved); false when the mail could not move.
    bool deleteMail(int position);
    bool canUndo() const { return !m_deleted.isEmpty(); }
    // Brings back the mail deleted last in this run that is still in the
    // trash (one taken back or removed in the trash view meanwhile is
    // passed over). False when none was. Throws MailError.
    bool undoDelete();

    // The close: moves the mails read in this run that are still in
    // Received to Saved; returns those that stay. Throws MailError.
    QList<quill::KeptMail> archiveReadMail();
    // Removes what has stayed in her trash beyond its time.
    void purgeTrash();

signals:
    // The folder listed gained or lost mails: the listing and the unread
    // count are up to date; before holds the rows listed until now.
    void followed(const QList<quill::MailRow> &before);

private:
    void list(quill::UserFolder folder);
    void countUnread();

    QString m_programDir;
    QString m_userName;
    MailFileList *m_list;
    quill::MailFolder m_folder = quill::MailFolder::Received;
    bool m_inReceived = false;
    UnreadMarkList m_marks;
    int m_unreadCount = 0;
    // The trash entries of the mails deleted in this run, the last last.
    QList<QByteArray> m_deleted;
};

} // namespace mailbox

#include "MailboxSession.h"

#include "mailstore/MailError.h"
#include "platform/Platform.h"

#include <QScopeGuard>

#include <algorithm>

namespace mailbox {

using quill::MailFolder;

quill::MailFolder RestoreDeleted(const QString &programDir, const QString &userName, int trashFd,
                                 const quill::TrashEntry &entry)
{
    const bool received = entry.origin == MailFolder::Received;
    const quill::UserFolder folder = received ? quill::OpenUserFolder(programDir, userName, entry.origin)
                                              : quill::EnsureUserFolder(programDir, userName, entry.origin);
    quill::RestoreFromTrashAt(trashFd, entry, folder.fd.get());
    return entry.origin;
}

MailboxSession::MailboxSession(QObject *parent)
    : QObject(parent)
    , m_list(new MailFileList(this))
{
    connect(m_list, &MailFileList::followed, this, [this](const QList<quill::MailRow> &before) {
        countUnread();
        emit followed(before);
    });
}

MailboxSession::~MailboxSession() = default;

void MailboxSession::setUser(const QString &programDir, const QString &userName)
{
    m_programDir = programDir;
    m_userName = userName;
}

void MailboxSession::list(quill::UserFolder folder)
{
    m_folder = folder.folder;
    m_inReceived = m_folder == MailFolder::Received;
    if (m_inReceived)
        m_unreadCount = 0;
    m_list->list(std::move(folder));
    countUnread();
}

void MailboxSession::startReceived()
{
    m_marks.clear();
    list(quill::EnsureUserFolder(m_programDir, m_userName, MailFolder::Received));
}

void MailboxSession::showFolder(MailFolder folder)
{
    // Received is not created here: the composers of others fill it.
    list(folder == MailFolder::Received ? quill::OpenUserFolder(m_programDir, m_userName, folder)
                                        : quill::EnsureUserFolder(m_programDir, m_userName, folder));
}

void MailboxSession::showResults(const QList<quill::SearchHit> &hits, std::array<quill::Fd, 3> folders)
{
    m_inReceived = false;
    m_list->showResults(hits, std::move(folders));
}

MailFolder MailboxSession::folderOf(int position) const
{
    return m_list->showsResults() ? m_list->resultFolder(position) : m_folder;
}

void MailboxSession::countUnread()
{
    // Saved and Sended leave the count of Received alone.
    if (!m_inReceived)
        return;
    int unread = 0;
    for (int i = 0; i < m_list->count(); ++i)
        unread += isUnread(i);
    m_unreadCount = unread;
}

int MailboxSession::shownUnreadCount() const
{
    return m_inReceived || m_list->showsResults() ? m_unreadCount : 0;
}

bool MailboxSession::isUnread(int position) const
{
    if (position < 0 || position >= m_list->count() || folderOf(position) != MailFolder::Received)
        return false;
    return m_marks.isUnread(m_list->rows().at(position).fileName());
}

bool MailboxSession::markRead(int position)
{
    if (position < 0 || position >= m_list->count() || folderOf(position) != MailFolder::Received)
        return false;
    // The mark belongs to the file shown, wherever it is listed.
    if (!m_marks.markRead(m_list->fileName(position)))
        return false;
    m_unreadCount = std::max(0, m_unreadCount - 1);
    return true;
}

bool MailboxSession::deleteMail(int position)
{
    // The mail goes to her trash, so that a delete can be taken back.
    const quill::Fd trash = quill::EnsureTrashFolder(m_programDir, m_userName);
    const QByteArray name = m_list->fileName(position);
    if (name.isEmpty())
        return false;
    try {
        m_deleted.append(quill::MoveToTrashAt(m_list->folderFd(position), folderOf(position), name, trash.get(),
                                              quill::platform().now()));
    } catch (const quill::MailError &) {
        return false;
    }
    m_list->reread();
    return true;
}

bool MailboxSession::undoDelete()
{
    if (m_deleted.isEmpty())
        return false;
    const quill::Fd trash = quill::OpenTrashFolder(m_programDir, m_userName);
    std::optional<quill::TrashEntry> entry;
    while (!entry && !m_deleted.isEmpty())
        entry = quill::TrashEntryAt(trash.get(), m_deleted.takeLast());
    if (!entry)
        return false;
    RestoreDeleted(m_programDir, m_userName, trash.get(), *entry);
    return true;
}

QList<quill::KeptMail> MailboxSession::archiveReadMail()
{
    const quill::Fd saved = quill::EnsureUserFolder(m_programDir, m_userName, MailFolder::Saved).fd;
    const quill::Fd received = quill::OpenUserFolder(m_programDir, m_userName, MailFolder::Received).fd;
    // Exactly the mails read in this run that are still there, in the
    // order of the list; the listing keeps its rows if the close is
    // abandoned, and the marks of the mails that left go whatever happens.
    quill::ArchiveResult result;
    const auto forgetMoved = qScopeGuard([&] {
        for (const QByteArray &name : result.moved)
            m_marks.forget(name);
    });
    quill::ArchiveMails(received.get(), saved.get(), quill::SortedLikeMailFolder(m_marks.readNames()), result);
    return result.kept;
}

void MailboxSession::purgeTrash()
{
    try {
        const quill::Fd trash = quill::OpenTrashFolder(m_programDir, m_userName);
        quill::PurgeTrashAt(trash.get(), quill::platform().now());
    } catch (const quill::MailError &) {
        // No trash yet, or none that is hers: nothing to remove.
    }
}

} // namespace mailbox

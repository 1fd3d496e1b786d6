#include "MailFileList.h"

#include "MailList.h"

#include "platform/Platform.h"

#include <optional>

#include <fcntl.h>
#include <unistd.h>

namespace mailbox {

MailFileList::MailFileList(QWidget *parent)
    : QWidget(parent)
{
    setVisible(false);
    setFocusPolicy(Qt::NoFocus);
    // The summaries outlive the run there, so that the first view of a big
    // folder reads only what is new.
    m_cache.setIndexFolder(quill::platform().openCacheFolder());
}

void MailFileList::list(quill::Fd folder, const QString &shownPath)
{
    m_folder = std::move(folder);
    m_directory = shownPath;
    m_indexName = quill::SummaryCache::IndexName(shownPath);
    reread();
}

void MailFileList::reread()
{
    // Dropped first, so that a listing that fails leaves no stale rows.
    m_rows.clear();
    m_rows = m_cache.list(m_folder.get(), m_indexName);
    // A file another account planted may be unreadable or no mail at all:
    // it gets a row of its own that says so, and hides nothing after it.
    std::optional<quill::DateTimeFormats> formats;
    for (qsizetype i = 0; i < m_rows.size(); ++i) {
        const quill::MailRow &row = m_rows.at(i);
        if (row.readable && row.mail)
            continue;
        if (!formats)
            formats = quill::platform().dateTimeFormats();
        m_rows[i] = PlaceholderRow(row, *formats);
    }
}

QString MailFileList::name(int position) const
{
    if (position < 0 || position >= m_rows.size())
        return {};
    return m_rows.at(position).name();
}

QByteArray MailFileList::fileName(int position) const
{
    if (position < 0 || position >= m_rows.size())
        return {};
    return m_rows.at(position).fileName().toByteArray();
}

bool MailFileList::remove(int position) const
{
    const QByteArray name = fileName(position);
    return !name.isEmpty() && ::unlinkat(m_folder.get(), name.constData(), 0) == 0;
}

quill::MailSummary MailFileList::summary(int position) const
{
    return m_rows.at(position).summary();
}

} // namespace mailbox

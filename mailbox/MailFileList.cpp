#include "MailFileList.h"

#include "mailstore/MailError.h"

namespace mailbox {

MailFileList::MailFileList(QWidget *parent)
    : QWidget(parent)
{
    setVisible(false);
    setFocusPolicy(Qt::NoFocus);
}

void MailFileList::list(const QString &folderPath)
{
    m_directory = folderPath;
    // Dropped first, so that a listing that fails leaves no stale rows.
    m_rows.clear();
    m_rows = m_cache.list(folderPath);
}

void MailFileList::reread()
{
    list(m_directory);
}

QString MailFileList::name(int position) const
{
    if (position < 0 || position >= m_rows.size())
        return {};
    return m_rows.at(position).name;
}

QString MailFileList::path(int position) const
{
    return m_directory + QLatin1Char('/') + name(position);
}

quill::MailSummary MailFileList::summary(int position) const
{
    const quill::MailRow &row = m_rows.at(position);
    if (!row.readable)
        throw quill::MailError::cannotOpen(row.name);
    return row.summary();
}

} // namespace mailbox

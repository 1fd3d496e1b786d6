#include "MailFileList.h"

#include "mailstore/MailStore.h"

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
    m_names.clear();
    m_names = quill::ListMailFolder(folderPath);
}

void MailFileList::reread()
{
    list(m_directory);
}

QString MailFileList::path(int position) const
{
    return m_directory + QLatin1Char('/') + name(position);
}

} // namespace mailbox

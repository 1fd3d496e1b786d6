#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

namespace mailbox {

// The hidden file list of the main window: the last listing of a mail
// folder, the reference for every position in the list. Listing a folder
// makes it the current directory, as the mail store's listing does.
class MailFileList : public QWidget
{
    Q_OBJECT

public:
    explicit MailFileList(QWidget *parent = nullptr);

    // Lists folderPath afresh (throws MailError when it cannot).
    void list(const QString &folderPath);
    // Lists the same folder again.
    void reread();

    QString directory() const { return m_directory; }
    int count() const { return int(m_names.size()); }
    QString name(int position) const { return m_names.value(position); }
    QString path(int position) const;

private:
    QString m_directory;
    QStringList m_names;
};

} // namespace mailbox

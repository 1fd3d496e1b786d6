#pragma once

#include "mailstore/SummaryCache.h"

#include <QList>
#include <QString>
#include <QWidget>

namespace mailbox {

// The hidden file list of the main window: the last listing of a mail
// folder, the reference for every position in the list. Listing a folder
// makes it the current directory, as the mail store's listing does.
//
// A listing brings the header fields of every listed file with it, cut in
// the same pass; a file left unchanged since an earlier listing in this
// run is not read again. The rows are shared with that memory, so holding
// them here costs nothing more.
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
    int count() const { return int(m_rows.size()); }
    QString name(int position) const;
    QString path(int position) const;

    // The listed rows, in listing order.
    const QList<quill::MailRow> &rows() const { return m_rows; }
    // The summary of the file at position, as cut when it was listed.
    // Throws MailError::cannotOpen when that file could not be read.
    quill::MailSummary summary(int position) const;
    // How many files the last listing read afresh and took from memory.
    quill::SummaryCache::Counts cacheCounts() const { return m_cache.lastCounts(); }

private:
    QString m_directory;
    QList<quill::MailRow> m_rows;
    quill::SummaryCache m_cache;
};

} // namespace mailbox

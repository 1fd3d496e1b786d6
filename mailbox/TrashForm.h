#pragma once

#include "mailstore/Fd.h"
#include "mailstore/MailStore.h"
#include "mailstore/Trash.h"

#include <QDialog>
#include <QList>
#include <QString>

class QPushButton;
class QTreeWidget;

namespace mailbox {

// "ごみ箱": what was deleted, newest first, with the folder each came from
// and when, to bring back, remove for good, or empty all at once.
class TrashForm : public QDialog
{
    Q_OBJECT

public:
    TrashForm(quill::Fd trash, QString programDir, QString userName, QWidget *parent = nullptr);

    QTreeWidget *TrashList = nullptr;
    QPushButton *RestoreBtn = nullptr;
    QPushButton *DeleteBtn = nullptr;
    QPushButton *EmptyBtn = nullptr;
    QPushButton *CloseBtn = nullptr;

    void RestoreBtnClick();
    void DeleteBtnClick();
    void EmptyBtnClick();

    // The folders mails went back to while the view was open.
    const QList<quill::MailFolder> &restoredTo() const { return m_restoredTo; }

private:
    void refresh();
    QList<quill::TrashEntry> selectedEntries() const;

    quill::Fd m_trash;
    QString m_programDir;
    QString m_userName;
    QList<quill::TrashEntry> m_entries; // by row
    QList<quill::MailFolder> m_restoredTo;
};

} // namespace mailbox

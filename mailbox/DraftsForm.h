#pragma once

#include "mailstore/Drafts.h"
#include "mailstore/Fd.h"

#include <QDialog>
#include <QList>

#include <functional>

class QPushButton;
class QTreeWidget;

namespace mailbox {

// "下書き": every draft she keeps (closed ones too), newest first, with its
// recipients, subject and time, to resume in a new composer or remove.
class DraftsForm : public QDialog
{
    Q_OBJECT

public:
    // startComposer starts a composer with the arguments given.
    DraftsForm(quill::Fd stateFolder, std::function<void(const QList<QByteArray> &)> startComposer,
               QWidget *parent = nullptr);

    QTreeWidget *DraftList = nullptr;
    QPushButton *ResumeBtn = nullptr;
    QPushButton *RemoveBtn = nullptr;
    QPushButton *CloseBtn = nullptr;

    void ResumeBtnClick();
    void RemoveBtnClick();

private:
    void refresh();
    int currentRow() const;

    quill::Fd m_folder;
    std::function<void(const QList<QByteArray> &)> m_startComposer;
    QList<quill::Draft> m_drafts;
};

} // namespace mailbox

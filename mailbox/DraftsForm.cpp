/*
 * Shows the drafts kept in a state folder as rows of time, recipients and subject, and lets the
 * user resume or remove one. The constructor builds the list and buttons, then calls refresh.
 * refresh reads the drafts into m_drafts and rebuilds the rows in that same order, so a row number
 * is also an index into m_drafts. Resume passes the selected draft's arguments to the
 * startComposer callback and closes the dialog. Remove deletes the draft and calls refresh again.
 */
#include "DraftsForm.h"

#include "ReceiveForm.h"

#include "platform/AppSupport.h"
#include "platform/Platform.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace mailbox {

DraftsForm::DraftsForm(quill::Fd stateFolder, std::function<void(const QList<QByteArray> &)> startComposer,
                       QWidget *parent)
    : QDialog(parent)
    , m_folder(std::move(stateFolder))
    , m_startComposer(std::move(startComposer))
{
    setObjectName(QStringLiteral("DraftsForm"));
    setWindowTitle(QStringLiteral("下書き"));
    setAccessibleName(QStringLiteral("下書き"));
    resize(560, 300);

    DraftList = new QTreeWidget(this);
    DraftList->setObjectName(QStringLiteral("DraftList"));
    DraftList->setAccessibleName(QStringLiteral("保存されている下書き"));
    DraftList->setHeaderLabels({QStringLiteral("日時"), QStringLiteral("送信先"), QStringLiteral("題名")});
    DraftList->setRootIsDecorated(false);
    DraftList->header()->setStretchLastSection(true);
    DraftList->setColumnWidth(0, 140);
    DraftList->setColumnWidth(1, 160);

    auto button = [this](const char *name, const QString &text) {
        auto *b = new QPushButton(text, this);
        b->setObjectName(QLatin1String(name));
        // The '&' mnemonic marker is dropped from the accessible name, so "再開(&R)" becomes
        // "再開(R)".
        b->setAccessibleName(QString(text).remove(QLatin1Char('&')));
        return b;
    };
    ResumeBtn = button("ResumeBtn", QStringLiteral("再開(&R)"));
    RemoveBtn = button("RemoveBtn", QStringLiteral("削除(&D)"));
    CloseBtn = button("CloseBtn", QStringLiteral("閉じる"));
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(ResumeBtn);
    buttons->addWidget(RemoveBtn);
    buttons->addStretch();
    buttons->addWidget(CloseBtn);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(DraftList);
    layout->addLayout(buttons);

    connect(ResumeBtn, &QPushButton::clicked, this, [this] { ResumeBtnClick(); });
    connect(RemoveBtn, &QPushButton::clicked, this, [this] { RemoveBtnClick(); });
    connect(CloseBtn, &QPushButton::clicked, this, &QDialog::accept);
    refresh();
}

void DraftsForm::refresh()
{
    DraftList->clear();
    // With an invalid folder nothing is read, and m_drafts keeps what it already held.
    if (m_folder.valid()) {
        quill::PurgeDraftsAt(m_folder.get(), quill::platform().now());
        m_drafts = quill::DraftsAt(m_folder.get());
    }
    for (const quill::Draft &draft : m_drafts) {
        // Plain item texts, as she typed them.
        new QTreeWidgetItem(DraftList, {QDateTime::fromMSecsSinceEpoch(draft.savedMs)
                                            .toString(QStringLiteral("yyyy/MM/dd HH:mm:ss")),
                                        draft.recipients, draft.subject});
    }
    // The first row is selected so that Resume and Remove act on a draft without a click first.
    if (DraftList->topLevelItemCount() > 0)
        DraftList->setCurrentItem(DraftList->topLevelItem(0));
    ResumeBtn->setEnabled(!m_drafts.isEmpty());
    RemoveBtn->setEnabled(!m_drafts.isEmpty());
}

int DraftsForm::currentRow() const
{
    // indexOfTopLevelItem gives -1 when nothing is current, and the bound against m_drafts rejects
    // any row that has no draft behind it.
    const int row = DraftList->indexOfTopLevelItem(DraftList->currentItem());
    return row >= 0 && row < m_drafts.size() ? row : -1;
}

void DraftsForm::ResumeBtnClick()
{
    quill::RunHandler(this, ApplicationTitle(), [&] {
        const int row = currentRow();
        if (row < 0)
            return;
        // Only the draft's id goes into DraftArguments, and the dialog closes only after the
        // callback returns.
        m_startComposer(quill::DraftArguments(m_drafts.at(row).id));
        accept();
    });
}

void DraftsForm::RemoveBtnClick()
{
    const int row = currentRow();
    if (row < 0)
        return;
    quill::RemoveDraftAt(m_folder.get(), m_drafts.at(row).id);
    // The list is reread from the folder, so it shows what is left and the first row is selected
    // again.
    refresh();
}

} // namespace mailbox

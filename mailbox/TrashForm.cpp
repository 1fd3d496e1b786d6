/*
 * Shows the mails in one trash folder, opened as a descriptor, in a three-column list and lets the
 * user restore them, remove them for good or empty the trash. refresh rebuilds the tree rows and
 * m_entries together from that descriptor, so row i stands for m_entries[i], and selectedEntries
 * relies on this to map selected rows back to entries. Each button handler works through its
 * entries inside a scope guard that re-lists the trash on every way out. Restores add their
 * destination folder to m_restoredTo, which callers read through restoredTo.
 */
#include "TrashForm.h"

#include "MailList.h"
#include "MailboxSession.h"
#include "ReceiveForm.h"

#include "mailstore/MailError.h"
#include "platform/AppSupport.h"
#include "platform/Platform.h"

#include <QFile>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QScopeGuard>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace mailbox {

TrashForm::TrashForm(quill::Fd trash, QString programDir, QString userName, QWidget *parent)
    : QDialog(parent)
    , m_trash(std::move(trash))
    , m_programDir(std::move(programDir))
    , m_userName(std::move(userName))
{
    setObjectName(QStringLiteral("TrashForm"));
    setWindowTitle(QStringLiteral("ごみ箱"));
    setAccessibleName(QStringLiteral("ごみ箱"));
    resize(560, 320);

    TrashList = new QTreeWidget(this);
    TrashList->setObjectName(QStringLiteral("TrashList"));
    TrashList->setAccessibleName(QStringLiteral("削除したメール"));
    TrashList->setHeaderLabels({QStringLiteral("削除日時"), QStringLiteral("元のフォルダ"), QStringLiteral("ファイル名")});
    TrashList->setRootIsDecorated(false);
    TrashList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    TrashList->header()->setStretchLastSection(true);
    TrashList->setColumnWidth(0, 140);
    TrashList->setColumnWidth(1, 120);

    // Each button's accessible name is its label without the '&' mnemonic marker: "元に戻す(&R)" gives
    // "元に戻す(R)".
    auto button = [this](const char *name, const QString &text) {
        auto *b = new QPushButton(text, this);
        b->setObjectName(QLatin1String(name));
        b->setAccessibleName(QString(text).remove(QLatin1Char('&')));
        return b;
    };
    RestoreBtn = button("RestoreBtn", QStringLiteral("元に戻す(&R)"));
    DeleteBtn = button("DeleteBtn", QStringLiteral("完全に削除(&D)"));
    EmptyBtn = button("EmptyBtn", QStringLiteral("ごみ箱を空にする(&E)"));
    CloseBtn = button("CloseBtn", QStringLiteral("閉じる"));

    auto *buttons = new QHBoxLayout;
    buttons->addWidget(RestoreBtn);
    buttons->addWidget(DeleteBtn);
    buttons->addWidget(EmptyBtn);
    buttons->addStretch();
    buttons->addWidget(CloseBtn);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(TrashList);
    layout->addLayout(buttons);

    connect(RestoreBtn, &QPushButton::clicked, this, [this] { RestoreBtnClick(); });
    connect(DeleteBtn, &QPushButton::clicked, this, [this] { DeleteBtnClick(); });
    connect(EmptyBtn, &QPushButton::clicked, this, [this] { EmptyBtnClick(); });
    connect(CloseBtn, &QPushButton::clicked, this, &QDialog::accept);
    // Runs only after every button exists, because refresh enables or disables them.
    refresh();
}

void TrashForm::refresh()
{
    TrashList->clear();
    try {
        m_entries = quill::TrashEntriesAt(m_trash.get());
    } catch (const quill::MailError &) {
        m_entries.clear(); // a trash that cannot be listed shows nothing to act on
    }
    for (const quill::TrashEntry &entry : m_entries) {
        const QDateTime when = QDateTime::fromMSecsSinceEpoch(entry.deletedMs);
        // Names are shown as plain item text: others may have chosen them.
        auto *item = new QTreeWidgetItem(TrashList, {when.toString(QStringLiteral("yyyy/MM/dd HH:mm:ss")),
                                                     FolderPanelText(entry.origin),
                                                     QFile::decodeName(entry.fileName)});
        // The row's accessible text is the deletion time string from column 0.
        item->setData(0, Qt::AccessibleTextRole, item->text(0));
    }
    // The first row becomes current so keyboard use starts on an entry; an empty list has no
    // current item.
    if (TrashList->topLevelItemCount() > 0)
        TrashList->setCurrentItem(TrashList->topLevelItem(0));
    // With nothing listed, also after a listing failure, all three actions are disabled.
    const bool any = !m_entries.isEmpty();
    RestoreBtn->setEnabled(any);
    DeleteBtn->setEnabled(any);
    EmptyBtn->setEnabled(any);
}

QList<quill::TrashEntry> TrashForm::selectedEntries() const
{
    QList<quill::TrashEntry> entries;
    // The row < m_entries.size() check keeps a row without an entry from indexing past the list;
    // results come in row order.
    for (int row = 0; row < TrashList->topLevelItemCount(); ++row)
        if (TrashList->topLevelItem(row)->isSelected() && row < m_entries.size())
            entries.append(m_entries.at(row));
    return entries;
}

void TrashForm::RestoreBtnClick()
{
    quill::RunHandler(this, ApplicationTitle(), [&] {
        // Folders of mails restored before a throw stay in m_restoredTo, since each is appended
        // only after its RestoreDeleted returns.
        const auto refreshed = qScopeGuard([this] { refresh(); });
        for (const quill::TrashEntry &entry : selectedEntries())
            m_restoredTo.append(RestoreDeleted(m_programDir, m_userName, m_trash.get(), entry));
    });
}

void TrashForm::DeleteBtnClick()
{
    quill::RunHandler(this, ApplicationTitle(), [&] {
        const auto refreshed = qScopeGuard([this] { refresh(); });
        for (const quill::TrashEntry &entry : selectedEntries())
            quill::RemoveFromTrashAt(m_trash.get(), entry.id);
    });
}

void TrashForm::EmptyBtnClick()
{
    quill::RunHandler(this, ApplicationTitle(), [&] {
        const auto refreshed = qScopeGuard([this] { refresh(); });
        // Walks m_entries, the listing of the last refresh, so a mail trashed after that listing
        // is not removed.
        for (const quill::TrashEntry &entry : m_entries)
            quill::RemoveFromTrashAt(m_trash.get(), entry.id);
    });
}

} // namespace mailbox

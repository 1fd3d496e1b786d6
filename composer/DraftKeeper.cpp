/*
 * Keeps an unsent compose window's text as a draft in the platform's state folder and offers the
 * drafts of earlier runs for resuming. DraftKeeper watches the compose and recipient widgets,
 * marks itself dirty on each edit and writes a draft from a single-shot timer. It also writes one
 * when the window closes, when the session manager asks for data, and at process exit. m_done ends
 * all saving once finish() or sent() has run, and m_filling mutes change signals while resume()
 * refills the widgets. DraftOffer lists the drafts left behind and hands the chosen one to the
 * keeper's resume() or remove().
 */
#include "composer/DraftKeeper.h"

#include "composer/SendForm.h"
#include "composer/SendSelect.h"
#include "platform/Platform.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSessionManager>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <cstdlib>

namespace composer {

namespace {

// The keeper of this process, for the end that exit() makes when the
// window system's connection is gone (no event loop runs any more then).
DraftKeeper *g_keeper = nullptr;

// Runs from exit() without an event loop, so it saves directly instead of waiting for the timer.
void SaveAtExit()
{
    if (g_keeper)
        g_keeper->leaveUnattended();
}

} // namespace

DraftKeeper::DraftKeeper(TForm1 *form, TUserSelect *userSelect)
    : m_form(form)
    , m_userSelect(userSelect)
    , m_folder(quill::platform().openStateFolder())
{
    // One clock reading serves both the new draft id and the purge, so both see the same moment.
    const QDateTime now = quill::platform().now();
    m_id = quill::NewDraftId(now);
    if (m_folder.valid()) {
        // The id's lock is claimed before anything is written, so another composer does not offer
        // this window's draft as left behind.
        m_lock.claim(m_folder.get(), m_id);
        quill::PurgeDraftsAt(m_folder.get(), now);
    }
    m_timer.setSingleShot(true);
    m_timer.setInterval(SaveDelayMs);
    connect(&m_timer, &QTimer::timeout, this, [this] { saveNow(false); });
    // Typed text is kept from here on: the start's fill is no draft.
    connect(m_form->Edit1, &QLineEdit::textChanged, this, [this] { changed(); });
    connect(m_form->Edit2, &QLineEdit::textChanged, this, [this] { changed(); });
    connect(m_form->Memo1, &QPlainTextEdit::textChanged, this, [this] { changed(); });
    // The recipient dialog is optional; without it no chosen list is watched or saved.
    if (m_userSelect) {
        QAbstractItemModel *chosen = m_userSelect->ListBox2->model();
        connect(chosen, &QAbstractItemModel::rowsInserted, this, [this] { changed(); });
        connect(chosen, &QAbstractItemModel::rowsRemoved, this, [this] { changed(); });
        connect(chosen, &QAbstractItemModel::modelReset, this, [this] { changed(); });
    }
#ifndef QT_NO_SESSIONMANAGER
    connect(qGuiApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager &) { sessionEnding(); });
#endif
    g_keeper = this;
    // A function-local static registers the exit handler only once, even if several keepers are
    // built; g_keeper always points at the latest one.
    static const bool registered = std::atexit(SaveAtExit) == 0;
    Q_UNUSED(registered);
}

DraftKeeper::~DraftKeeper()
{
    if (g_keeper == this)
        g_keeper = nullptr;
}

void DraftKeeper::changed()
{
    // Edits made by resume() itself, or after sending or closing, are not her typing and must not
    // schedule a save.
    if (m_done || m_filling)
        return;
    m_dirty = true;
    // Typing after a session-end request means the session went on, so a later close may again
    // mark the draft closed.
    m_sessionEnding = false;
    // Started by the first change and not pushed back by the next ones, so
    // that steady typing is kept every few seconds too.
    if (!m_timer.isActive())
        m_timer.start();
}

quill::Draft DraftKeeper::current(bool closed) const
{
    quill::Draft draft;
    draft.id = m_id;
    draft.arguments = m_form->Arguments;
    draft.replyPending = m_form->ReplyPending;
    if (m_userSelect)
        draft.chosen = m_userSelect->chosen();
    draft.recipients = m_form->Edit1->text();
    draft.subject = m_form->Edit2->text();
    draft.body = m_form->bodyText();
    draft.savedMs = quill::platform().now().toMSecsSinceEpoch();
    draft.closed = closed;
    return draft;
}

void DraftKeeper::saveNow(bool closed)
{
    m_timer.stop();
    // Without a state folder, drafts are silently not kept.
    if (m_done || !m_folder.valid())
        return;
    // An untouched window holds nothing of hers; a draft once written is
    // written again so that its closed mark follows.
    if (!m_dirty && !(m_written && closed))
        return;
    // A failed write leaves m_dirty set, so the next change or close tries again.
    if (quill::WriteDraftAt(m_folder.get(), current(closed))) {
        m_dirty = false;
        m_written = true;
    }
}

void DraftKeeper::closing()
{
    // When the session is ending, the draft is written with closed false and stays among those
    // left behind for the next start.
    saveNow(!m_sessionEnding);
    finish();
}

void DraftKeeper::sessionEnding()
{
    saveNow(false);
    // Set after the save so that this save itself is not marked closed.
    m_sessionEnding = true;
}

void DraftKeeper::leaveUnattended()
{
    // Not marked closed: the draft was not given up by her.
    saveNow(false);
    finish();
}

void DraftKeeper::finish()
{
    // A window that never held anything of hers leaves no lock file either.
    if (!m_done && !m_written && m_folder.valid())
        quill::RemoveDraftAt(m_folder.get(), m_id);
    // From here on changed() and saveNow() do nothing, so a late timer or signal cannot write
    // again.
    m_done = true;
}

void DraftKeeper::sent()
{
    m_timer.stop();
    // Removed even when written: a sent mail leaves no draft to offer.
    m_done = true;
    if (m_folder.valid())
        quill::RemoveDraftAt(m_folder.get(), m_id);
}

QList<quill::Draft> DraftKeeper::leftBehind() const
{
    return m_folder.valid() ? quill::DraftsLeftBehindAt(m_folder.get()) : QList<quill::Draft>();
}

void DraftKeeper::resume(const quill::Draft &draft)
{
    if (!m_folder.valid())
        return;
    quill::DraftLock lock;
    // Another composer resumed it meanwhile: it stays with that one.
    if (!lock.claim(m_folder.get(), draft.id))
        return;
    // When the ids match, the draft is already this start's own and must not be deleted.
    if (draft.id != m_id)
        quill::RemoveDraftAt(m_folder.get(), m_id); // what this start kept so far
    m_lock = std::move(lock);
    m_id = draft.id;
    // The setText calls below emit textChanged; m_filling keeps changed() from marking the refill
    // dirty.
    m_filling = true;
    m_form->Arguments = draft.arguments;
    m_form->ReplyPending = draft.replyPending;
    if (m_userSelect) {
        m_userSelect->ListBox2->clear();
        for (const QString &entry : draft.chosen)
            m_userSelect->appendChosen(entry);
    }
    m_form->Edit1->setText(draft.recipients);
    m_form->Edit2->setText(draft.subject);
    m_form->Memo1->setPlainText(draft.body);
    m_filling = false;
    // Kept as resumed: no longer left behind while this composer runs.
    m_written = true;
    m_dirty = false;
}

bool DraftKeeper::resumeKept(const QByteArray &id)
{
    if (!m_folder.valid())
        return false;
    for (const quill::Draft &draft : quill::DraftsAt(m_folder.get())) {
        if (draft.id == id) {
            resume(draft);
            // resume() returns quietly when another composer holds the lock; then m_id stays as
            // before and this returns false.
            return m_id == id;
        }
    }
    return false;
}

void DraftKeeper::remove(const QByteArray &id)
{
    // This window's own draft is never removed through the offer, even when its id is given.
    if (m_folder.valid() && id != m_id)
        quill::RemoveDraftAt(m_folder.get(), id);
}

DraftOffer::DraftOffer(DraftKeeper *keeper, QList<quill::Draft> drafts, QWidget *parent)
    : QDialog(parent)
    , m_keeper(keeper)
    , m_drafts(std::move(drafts))
{
    setWindowTitle(QStringLiteral("下書きの復元"));
    setAccessibleName(QStringLiteral("下書きの復元"));
    resize(560, 260);
    DraftList = new QTreeWidget(this);
    DraftList->setAccessibleName(QStringLiteral("前回保存されなかった下書き"));
    DraftList->setHeaderLabels({QStringLiteral("日時"), QStringLiteral("送信先"), QStringLiteral("題名")});
    DraftList->setRootIsDecorated(false);
    DraftList->header()->setStretchLastSection(true);
    DraftList->setColumnWidth(0, 140);
    DraftList->setColumnWidth(1, 160);

    auto button = [this](const QString &text) {
        auto *b = new QPushButton(text, this);
        b->setAccessibleName(QString(text).remove(QLatin1Char('&')));
        return b;
    };
    ResumeBtn = button(QStringLiteral("再開(&R)"));
    RemoveBtn = button(QStringLiteral("削除(&D)"));
    CloseBtn = button(QStringLiteral("閉じる"));
    ResumeBtn->setDefault(true);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(ResumeBtn);
    buttons->addWidget(RemoveBtn);
    buttons->addStretch();
    buttons->addWidget(CloseBtn);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(DraftList);
    layout->addLayout(buttons);

    connect(ResumeBtn, &QPushButton::clicked, this, [this] {
        // Rows are added by fill() in m_drafts order, so the row number indexes m_drafts directly.
        const int row = DraftList->indexOfTopLevelItem(DraftList->currentItem());
        if (row >= 0 && row < m_drafts.size())
            m_keeper->resume(m_drafts.at(row));
        accept();
    });
    connect(RemoveBtn, &QPushButton::clicked, this, [this] {
        const int row = DraftList->indexOfTopLevelItem(DraftList->currentItem());
        if (row < 0 || row >= m_drafts.size())
            return;
        // takeAt keeps m_drafts aligned with the list that fill() rebuilds next.
        m_keeper->remove(m_drafts.takeAt(row).id);
        fill();
        // With no draft left to show, the dialog closes as if Close had been pressed.
        if (m_drafts.isEmpty())
            reject();
    });
    connect(CloseBtn, &QPushButton::clicked, this, &QDialog::reject);
    fill();
}

void DraftOffer::fill()
{
    DraftList->clear();
    for (const quill::Draft &draft : m_drafts) {
        // Plain item texts: the recipients and subject are as she typed them.
        new QTreeWidgetItem(DraftList, {QDateTime::fromMSecsSinceEpoch(draft.savedMs)
                                            .toString(QStringLiteral("yyyy/MM/dd HH:mm:ss")),
                                        draft.recipients, draft.subject});
    }
    // The first row is selected so that the default Resume button acts on it without a click.
    if (DraftList->topLevelItemCount() > 0)
        DraftList->setCurrentItem(DraftList->topLevelItem(0));
}

} // namespace composer

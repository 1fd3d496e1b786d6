/*
 * The main mailbox window: builds its menus, toolbar buttons, mail grid, body pane and status
 * panels in code at fixed geometry, and turns what she does into calls on a MailboxSession, which
 * holds the listing, the unread marks and the deletes. FormCreate must run before the other
 * handlers: it gets the log-on name, sets UserNameOk, gives the session its user, reads the
 * settings, makes the search indexer where a cache folder opens, and lists Received. Grid row 0 is
 * the header and grid row i + 1 shows listing position i. MailView reads the chosen mail and keeps
 * its folder, file name and subject in the Current fields that reply and forward use. Searches run
 * in the background and arrive through searchFound, which replaces the listing; the close archives
 * read mail, purges the trash and writes the settings.
 */
#include "ReceiveForm.h"

#include "AboutForm.h"
#include "DraftsForm.h"
#include "HelpWindow.h"
#include "MailFileList.h"
#include "MailGrid.h"
#include "MailList.h"
#include "MailboxSession.h"
#include "Pictures.h"
#include "ScrollBarPicture.h"
#include "SearchForm.h"
#include "SearchIndexer.h"
#include "TrashForm.h"
#include "WaveSet.h"

#include "mailstore/Archive.h"
#include "mailstore/CommandLine.h"
#include "mailstore/FileIo.h"
#include "mailstore/FolderWatch.h"
#include "mailstore/LeftAside.h"
#include "mailstore/MailError.h"
#include "mailstore/Settings.h"
#include "mailstore/ShiftJis.h"
#include "platform/AppSupport.h"
#include "platform/Platform.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QScopeGuard>
#include <QShowEvent>
#include <QShortcut>
#include <QStatusBar>
#include <QTimer>

#include <optional>

#include <unistd.h>

namespace mailbox {

using quill::MailFolder;

namespace {

// From left to right the panels hold the folder name, the search status, the unread count and the
// mail count; the last panel's width is worked out in createControls so that it reaches the
// window's edge.
constexpr int PanelCount = 4;
constexpr std::array<int, PanelCount> PanelWidths{100, 400, 80, 50};

// Keeps a listing's thousands of cell changes to one repaint, also when a
// file read ends the listing early.
class FillGuard
{
public:
    // Pairs beginFill with endFill on every path out of the scope, including an exception from a
    // row read; copying is deleted so endFill runs exactly once.
    explicit FillGuard(MailGridModel *model)
        : m_model(model)
    {
        m_model->beginFill();
    }
    ~FillGuard() { m_model->endFill(); }
    FillGuard(const FillGuard &) = delete;
    FillGuard &operator=(const FillGuard &) = delete;

private:
    MailGridModel *m_model;
};

QString logOnErrorText()
{
    const QChar cr(u'\r');
    return QStringLiteral("ログイン名が不正です。") + cr
           + QStringLiteral("「キャンセル」でログインしていませんか？") + cr + cr
           + QStringLiteral("このままではＱＵＢは正常に動作しないので終了してください。") + cr
           + QStringLiteral("詳細はヘルプをご覧ください。");
}

} // namespace

QString ApplicationTitle()
{
    return QStringLiteral("Quillbox Main");
}

// The window flags leave out a maximise button, and with the fixed size constraint set below the
// window cannot be resized. Menus and controls must exist before setKeyboardOrder and
// connectHandlers, which use them.
TForm1::TForm1(QWidget *parent)
    : QMainWindow(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                              | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                              | Qt::WindowCloseButtonHint)
    , m_writers(quill::platform(), ::geteuid())
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Quillbox -MainForm-"));
    setFont(quill::DesignFont());
    createMenus();
    createControls();
    setKeyboardOrder();
    connectHandlers();
    // The grid's cells are given the same writer check that MailView asks for forgers.
    MailBox2->cells()->setWriterCheck(&m_writers);
    // The client area is fixed; the menu bar sits above it.
    layout()->setSizeConstraint(QLayout::SetFixedSize);
    if (quill::PlatformPlacesWindows())
        quill::PlaceWindow(this, QPoint(234, 179));
}

TForm1::~TForm1() = default;

QLabel *TForm1::panel(int index) const
{
    // Panels are found by the object names Panel0 to Panel3 given in createControls; any other
    // index finds nothing.
    return StatusBar1->findChild<QLabel *>(QStringLiteral("Panel%1").arg(index));
}

void TForm1::createMenus()
{
    MainMenu1 = new QMenuBar(this);
    MainMenu1->setObjectName(QStringLiteral("MainMenu1"));
    setMenuBar(MainMenu1);

    // Names the action and hands it back, so it can be created, named and stored in one line.
    auto named = [](QAction *action, const char *name) {
        action->setObjectName(QLatin1String(name));
        return action;
    };

    MenuFile = MainMenu1->addMenu(QStringLiteral("ファイル(&F)"));
    MenuFile->setObjectName(QStringLiteral("MenuFile"));
    MenuSearch = named(MenuFile->addAction(QStringLiteral("検索(&F)...")), "MenuSearch");
    MenuSearch->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F));
    // Esc stops a search that runs; only then is it taken from the window.
    m_cancelSearch = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    m_cancelSearch->setObjectName(QStringLiteral("CancelSearch"));
    // Starts disabled; FormCreate ties its enabling to SearchRun::runningChanged, so Esc reaches
    // the other widgets whenever no search runs.
    m_cancelSearch->setEnabled(false);
    connect(m_cancelSearch, &QShortcut::activated, this, &TForm1::cancelSearch);
    MenuMail = named(MenuFile->addAction(QStringLiteral("メールを書く(&M)")), "MenuMail");
    MenuDrafts = named(MenuFile->addAction(QStringLiteral("下書き(&D)...")), "MenuDrafts");
    MenuUndo = named(MenuFile->addAction(QStringLiteral("元に戻す(&U)")), "MenuUndo");
    MenuUndo->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Z));
    MenuUndo->setEnabled(false);
    MenuTrash = named(MenuFile->addAction(QStringLiteral("ごみ箱(&T)...")), "MenuTrash");
    N2 = named(MenuFile->addSeparator(), "N2");
    WaveSet = named(MenuFile->addAction(QStringLiteral("着信音設定(&S)")), "WaveSet");
    MenuExit = named(MenuFile->addAction(QStringLiteral("終了(&X)")), "MenuExit");

    MenuHelp = MainMenu1->addMenu(QStringLiteral("ヘルプ(&H)"));
    MenuHelp->setObjectName(QStringLiteral("MenuHelp"));
    Help1 = named(MenuHelp->addAction(QStringLiteral("トピックの検索(&H)")), "Help1");
    MenuAbout = named(MenuHelp->addAction(QStringLiteral("バージョン情報(&A)")), "MenuAbout");

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    PopReply = named(PopupMenu1->addAction(QStringLiteral("&Reply")), "PopReply");
    PopForward = named(PopupMenu1->addAction(QStringLiteral("&Forward")), "PopForward");
    N1 = named(PopupMenu1->addSeparator(), "N1");
    PopDelete = named(PopupMenu1->addAction(QStringLiteral("&Delete")), "PopDelete");
}

void TForm1::createControls()
{
    // The client area is a fixed 676 x 529 pixels; the buttons are 48 pixels square along its top
    // at fixed left edges.
    auto *client = new QWidget(this);
    client->setObjectName(QStringLiteral("ClientArea"));
    client->setFixedSize(676, 529);
    setCentralWidget(client);

    auto bitmapButton = [client](const char *name, int left, const QPixmap &picture,
                                 const QString &hint) {
        auto *button = new QPushButton(client);
        button->setObjectName(QLatin1String(name));
        button->setGeometry(left, 0, 48, 48);
        button->setIcon(QIcon(picture));
        button->setIconSize(picture.size());
        button->setToolTip(hint);
        button->setAccessibleName(hint);
        return button;
    };
    // Spacers are disabled 12 pixel buttons that take no focus; they only separate the button
    // groups.
    auto spacer = [client](const char *name, int left) {
        auto *button = new QPushButton(client);
        button->setObjectName(QLatin1String(name));
        button->setGeometry(left, 0, 12, 48);
        button->setEnabled(false);
        button->setFocusPolicy(Qt::NoFocus);
        return button;
    };

    Mail = bitmapButton("Mail", 6, Pictures::mail(), QStringLiteral("メールを書く"));
    Reply = bitmapButton("Reply", 54, Pictures::reply(), QStringLiteral("返事を出す"));
    Forward = bitmapButton("Forward", 102, Pictures::forward(), QStringLiteral("転送する"));
    Button1 = spacer("Button1", 150);
    DelBtn = bitmapButton("DelBtn", 162, Pictures::deleteMail(), QStringLiteral("メールを削除する"));
    Button2 = spacer("Button2", 210);
    ReceivedFolderBtn = bitmapButton("ReceivedFolderBtn", 222, Pictures::receivedFolder(),
                                     QStringLiteral("受信フォルダを表示"));
    SavedFolderBtn = bitmapButton("SavedFolderBtn", 270, Pictures::savedFolder(),
                                  QStringLiteral("保存フォルダを表示"));
    SendedFolderBtn = bitmapButton("SendedFolderBtn", 318, Pictures::sendedFolder(),
                                   QStringLiteral("送信済みフォルダを表示"));

    MailBox2 = new MailGrid(client);
    MailBox2->setObjectName(QStringLiteral("MailBox2"));
    MailBox2->setGeometry(6, 52, 662, 214);
    MailBox2->setAccessibleName(QStringLiteral("メール一覧"));
    // The design state, which stays while the window is unprepared.
    MailBox2->cells()->setGridRowCount(DesignRowCount);
    MailBox2->setColumnWidths(DesignColumnWidths);

    Memo2 = new QPlainTextEdit(client);
    Memo2->setObjectName(QStringLiteral("Memo2"));
    Memo2->setGeometry(6, 271, 662, 242);
    Memo2->setReadOnly(true);
    Memo2->setTabChangesFocus(true);
    Memo2->setLineWrapMode(QPlainTextEdit::NoWrap);
    Memo2->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo2->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    DrawScrollBarFromPicture(Memo2);
    Memo2->setAccessibleName(QStringLiteral("本文"));

    StatusBar1 = new QStatusBar(client);
    StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
    StatusBar1->setGeometry(0, 510, 676, 19);
    StatusBar1->setSizeGripEnabled(false);
    // The panels show these design texts until the first listing replaces them.
    const std::array<QString, PanelCount> designTexts{
        FolderPanelText(MailFolder::Received), QString(), DesignUnreadPanelText(),
        DesignMailCountPanelText()};
    int left = 0;
    for (int i = 0; i < PanelCount; ++i) {
        auto *label = new QLabel(designTexts[std::size_t(i)], StatusBar1);
        label->setObjectName(QStringLiteral("Panel%1").arg(i));
        label->setTextFormat(Qt::PlainText);
        label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        // The last panel runs to the window's edge.
        const int width = i + 1 < PanelCount ? PanelWidths[std::size_t(i)] : 676 - left;
        label->setGeometry(left, 0, width, 19);
        left += width;
    }

    // Hidden and never focused; it only holds its own name as text.
    Memo1 = new QPlainTextEdit(QStringLiteral("Memo1"), client);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setGeometry(522, 5, 79, 41);
    Memo1->setFocusPolicy(Qt::NoFocus);
    Memo1->setVisible(false);

    // The session is parented to the window and owns the hidden file list that the grid's rows are
    // filled from; MailBox is only a pointer to it.
    m_session = new MailboxSession(this);
    MailBox = m_session->listing();
    MailBox->setObjectName(QStringLiteral("MailBox"));
}

void TForm1::setKeyboardOrder()
{
    // Tab walks from the grid to the body and then through the buttons in their order on screen;
    // focus starts on the grid.
    const QList<QWidget *> order{MailBox2, Memo2, Mail, Reply, Forward, DelBtn,
                                 ReceivedFolderBtn, SavedFolderBtn, SendedFolderBtn};
    for (qsizetype i = 1; i < order.size(); ++i)
        setTabOrder(order[i - 1], order[i]);
    MailBox2->setFocus();
}

void TForm1::connectHandlers()
{
    // A button and its menu or popup entry call the same handler, so the toolbar and the menus act
    // alike.
    connect(Mail, &QPushButton::clicked, this, [this] { MailClick(); });
    connect(MenuMail, &QAction::triggered, this, [this] { MailClick(); });
    connect(Reply, &QPushButton::clicked, this, [this] { ReplyClick(); });
    connect(PopReply, &QAction::triggered, this, [this] { ReplyClick(); });
    connect(Forward, &QPushButton::clicked, this, [this] { ForwardClick(); });
    connect(PopForward, &QAction::triggered, this, [this] { ForwardClick(); });
    connect(DelBtn, &QPushButton::clicked, this, [this] { DelBtnClick(); });
    connect(PopDelete, &QAction::triggered, this, [this] { DelBtnClick(); });
    connect(ReceivedFolderBtn, &QPushButton::clicked, this, [this] { ReceivedFolderBtnClick(); });
    connect(SavedFolderBtn, &QPushButton::clicked, this, [this] { SavedFolderBtnClick(); });
    connect(SendedFolderBtn, &QPushButton::clicked, this, [this] { SendedFolderBtnClick(); });
    connect(WaveSet, &QAction::triggered, this, [this] { WaveSetClick(); });
    connect(MenuSearch, &QAction::triggered, this, [this] { MenuSearchClick(); });
    connect(MenuUndo, &QAction::triggered, this, [this] { MenuUndoClick(); });
    connect(MenuTrash, &QAction::triggered, this, [this] { MenuTrashClick(); });
    connect(MenuDrafts, &QAction::triggered, this, [this] { MenuDraftsClick(); });
    connect(MenuExit, &QAction::triggered, this, [this] { MenuExitClick(); });
    connect(Help1, &QAction::triggered, this, [this] { Help1Click(); });
    connect(MenuAbout, &QAction::triggered, this, [this] { MenuAboutClick(); });
    connect(MailBox2, &MailGrid::gridClicked, this, [this] { MailBox2Click(); });
    connect(m_session, &MailboxSession::followed, this,
            [this](const QList<quill::MailRow> &before) { folderFollowed(before); });
    connect(MailBox2, &MailGrid::gridMouseDown, this,
            [this](Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y) {
                MailBox2MouseDown(button, shift, x, y);
            });
}

void TForm1::FormCreate()
{
    quill::RunHandler(this, ApplicationTitle(), [&] {
        const std::optional<QString> name = quill::platform().logOnName();
        // Without a name FormCreate stops after the message: UserNameOk stays false, the window
        // keeps its design state, and every handler that calls refuseUnprepared refuses.
        UserNameOk = name.has_value();
        if (!UserNameOk) {
            quill::platform().messageBox(this, logOnErrorText(), QStringLiteral("QUB Error"),
                                         quill::MessageIcon::Error);
            return;
        }
        UserName = *name;
        ProgramDir = quill::platform().programDir();
        m_session->setUser(ProgramDir, UserName);
        // Delete starts disabled; only setCommands turns it on.
        DelBtn->setEnabled(false);
        PopDelete->setEnabled(false);
        HelpFile = ProgramDir + QStringLiteral("QUB.HLP");
        {
            // The settings store lives only in this block. Missing values fall back to position
            // (64, 64), the system beep on, and no sound file.
            quill::SettingsStore store;
            const qint32 left = store.readInteger(QStringLiteral("Window"), QStringLiteral("Left"), 64);
            const qint32 top = store.readInteger(QStringLiteral("Window"), QStringLiteral("Top"), 64);
            if (quill::PlatformPlacesWindows())
                quill::PlaceWindow(this, QPoint(left, top));
            UseWinBeep = store.readBool(QStringLiteral("ReceiveWave"), QStringLiteral("WinBeep"), true);
            WaveFileName = store.readString(QStringLiteral("ReceiveWave"), QStringLiteral("FileName"), QString());
        }
        // Search exists only when the cache folder opens; otherwise m_search and m_searchRun stay
        // null, showResults throws, and indexing is never started.
        if (quill::Fd cache = quill::platform().openCacheFolder(); cache.valid()) {
            m_search = std::make_unique<SearchIndexer>(
                std::move(cache), quill::MailFolderPath(ProgramDir, UserName, MailFolder::Received));
            m_searchRun = std::make_unique<SearchRun>(*m_search);
            // Esc is taken from the window only while a search runs.
            connect(m_searchRun.get(), &SearchRun::runningChanged, m_cancelSearch, &QShortcut::setEnabled);
            connect(m_searchRun.get(), &SearchRun::progress, this,
                    [this](int percent) { panel(1)->setText(SearchingText(m_searchRun->query(), percent)); });
            connect(m_searchRun.get(), &SearchRun::found, this, &TForm1::searchFound);
        }
        // The first listing comes before the left-aside notice, so that a broken folder is
        // reported by the listing.
        initialListing();
        tellOfMailLeftAside();
    });
}

void TForm1::tellOfMailLeftAside()
{
    // Skipped in an unattended start. The drained entries are filtered through NotToldBefore with
    // the cache folder, and an empty text shows no box.
    if (m_startUnattended)
        return;
    try {
        const QList<quill::LeftAsideMail> left = quill::DrainPutAsideMail(ProgramDir, UserName);
        const quill::Fd cache = quill::platform().openCacheFolder();
        const QString text = quill::LeftAsideText(quill::NotToldBefore(cache.get(), left));
        if (!text.isEmpty())
            quill::platform().messageBox(this, text, ApplicationTitle(), quill::MessageIcon::Information);
    } catch (const quill::MailError &) {
        // The listing has said what was wrong with her folder.
    }
}

void TForm1::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The index is brought up to date once the first view is on the screen:
    // its walk of the folders must not delay the window.
    if (m_search && !m_indexingArmed) {
        m_indexingArmed = true;
        QTimer::singleShot(500, this, [this] { startIndexing(); });
    }
}

void TForm1::startIndexing()
{
    // Nothing is started without an indexer or while one already runs.
    if (!m_search || m_search->isRunning())
        return;
    // Saved and Sended are handed over here; Received was handed over by initialListing.
    // OpenUserFolder does not make a missing folder.
    for (const MailFolder folder : {MailFolder::Saved, MailFolder::Sended}) {
        try {
            const quill::UserFolder opened = quill::OpenUserFolder(ProgramDir, UserName, folder);
            m_search->folderViewed(folder, opened.fd.get());
        } catch (const quill::MailError &) {
            // Nothing there yet, or nothing that is hers: nothing to index.
        }
    }
    // The walk runs at the lowest thread priority so that it competes as little as possible with
    // the window.
    m_search->start(QThread::LowestPriority);
}

void TForm1::fillListedRows()
{
    // The grid's rows stand for the listed ones rather than holding copies
    // of their texts.
    MailGridModel *cells = MailBox2->cells();
    FillGuard fill(cells);
    const QList<quill::MailRow> &rows = MailBox->rows();
    for (int i = 0; i < int(rows.size()); ++i)
        cells->setListedRow(i + 1, rows, i, m_session->isUnread(i));
}

void TForm1::setSubjectWidth(int mailCount)
{
    MailBox2->setColumnWidth(4, SubjectColumnWidth(mailCount));
}

void TForm1::setCommands(MailFolder folder)
{
    // Forward is not touched here: only reply and delete depend on the folder.
    const ViewCommands commands = CommandsForView(folder);
    Reply->setEnabled(commands.reply);
    PopReply->setEnabled(commands.reply);
    DelBtn->setEnabled(commands.del);
    PopDelete->setEnabled(commands.del);
}

void TForm1::initialListing()
{
    MailGridModel *cells = MailBox2->cells();
    MailBox2->setColumnWidths(ListColumnWidths);
    cells->setRow(0, HeaderCells());
    // Forgetting the known writers makes accounts added or renamed since the last view count.
    m_writers.forget();
    CurrentFolder = quill::MailFolderSuffix(MailFolder::Received);
    // The session lists Received before folderViewed, which reads that listing's folder
    // descriptor.
    m_session->startReceived();
    if (m_search)
        m_search->folderViewed(MailFolder::Received, MailBox->folderFd());
    // The grid is cut to the header and one empty row before clearing, so an empty folder shows
    // one blank row.
    cells->setGridRowCount(2);
    const int n = MailBox->count();
    cells->clearRows(1, n);
    // An empty folder returns here, so panels 2 and 3 keep their design texts.
    if (n == 0) {
        cells->setGridRowCount(2);
        return;
    }
    setSubjectWidth(n);
    cells->setGridRowCount(n + 1);
    fillListedRows();
    // The first mail is shown, but no row is marked read until she clicks it.
    MailView(0);
    panel(0)->setText(FolderPanelText(MailFolder::Received));
    panel(3)->setText(MailCountPanelText(n));
    panel(2)->setText(UnreadPanelText(m_session->unreadCount()));
}

int TForm1::prepareRows(bool keepShown)
{
    // One row more than the new rows is emptied: the grid keeps the texts
    // of rows beyond its count.
    const int n = MailBox->count();
    MailBox2->cells()->clearRows(1, n + 1);
    setSubjectWidth(n);
    if (n > 0)
        MailBox2->cells()->setGridRowCount(n + 1);
    // keepShown leaves the body pane alone, for a search update in which the mail shown stays
    // listed. With no rows the row count is left to the caller, which sets it to 2.
    if (!keepShown)
        Memo2->clear();
    return n;
}

void TForm1::showFolder(MailFolder folder)
{
    // A search that is still running is stopped first, so that its results cannot replace this
    // view.
    stopSearch();
    MailGridModel *cells = MailBox2->cells();
    panel(0)->setText(FolderPanelText(folder));
    setCommands(folder);
    cells->setGridRowCount(2);
    CurrentFolder = quill::MailFolderSuffix(folder);
    // Accounts added or renamed since the last view are seen.
    m_writers.forget();
    m_session->showFolder(folder);
    panel(1)->clear();
    if (m_search)
        m_search->folderViewed(folder, MailBox->folderFd());
    const int n = prepareRows();
    if (n == 0) {
        panel(3)->setText(MailCountPanelText(0));
        panel(2)->setText(UnreadPanelText(m_session->shownUnreadCount()));
        cells->setGridRowCount(2);
        return;
    }
    fillListedRows();
    MailView(0);
    panel(3)->setText(MailCountPanelText(n));
    panel(2)->setText(UnreadPanelText(m_session->shownUnreadCount()));
}

void TForm1::folderFollowed(const QList<quill::MailRow> &before)
{
    quill::RunHandler(this, ApplicationTitle(), [&] {
        MailGridModel *cells = MailBox2->cells();
        QScrollBar *bar = MailBox2->verticalScrollBar();
        // Rows are kept by the mail they show, not by their position.
        const auto placeNow = [&](int gridRow) -> int {
            if (gridRow < 1 || gridRow > before.size())
                return -1;
            const qsizetype at = quill::FindListedName(MailBox->rows(), before.at(gridRow - 1).fileName());
            return at < 0 ? -1 : int(at) + 1;
        };
        const int selected = MailBox2->selectedRow();
        const int selectedNow = placeNow(selected);
        // bar->value() + 1 is taken as the grid row at the top, so that after refilling the bar
        // can be put back with the same mail at the top.
        const int topNow = placeNow(bar->value() + 1);

        const int n = MailBox->count();
        // Rows past the new end, up to the old end, are emptied, so a shrunken listing leaves no
        // old texts behind.
        cells->clearRows(n + 1, int(before.size()) + 1);
        setSubjectWidth(n);
        cells->setGridRowCount(n + 1);
        fillListedRows();
        panel(3)->setText(MailCountPanelText(n));
        panel(2)->setText(UnreadPanelText(m_session->shownUnreadCount()));
        if (n == 0) {
            Memo2->clear();
            return;
        }
        // The selection moves with its mail and MailView is not called, so the body pane keeps
        // showing that mail.
        if (selectedNow > 0) {
            MailBox2->setCurrentGridRow(selectedNow);
        } else {
            // The mail shown left (or nothing was listed): the row at its
            // place is shown, as after a delete.
            const int row = std::clamp(selected, 1, n);
            MailBox2->setCurrentGridRow(row);
            MailView(row - 1);
        }
        if (topNow > 0)
            bar->setValue(topNow - 1);
    });
}

void TForm1::showReceivedMail(const QByteArray &fileName)
{
    quill::RunHandler(this, ApplicationTitle(), [&] {
        if (refuseUnprepared())
            return;
        // Any other view, including search results, is replaced by Received; when Received is
        // already listed it is only brought up to date.
        if (!m_session->inReceived() || MailBox->showsResults())
            showFolder(MailFolder::Received);
        else
            MailBox->follow(); // a mail that arrived a moment ago is listed
        const qsizetype at = quill::FindListedName(MailBox->rows(), fileName);
        if (at < 0)
            return;
        // When the mail's row is already selected it is clicked directly, so the mail is shown and
        // marked read.
        if (MailBox2->selectedRow() == int(at) + 1)
            MailBox2Click();
        else
            MailBox2->selectGridRow(int(at) + 1);
    });
}

void TForm1::MailView(int position)
{
    if (MailBox->count() == 0)
        return;
    CurrentMailName = MailBox->name(position);
    CurrentFileName = MailBox->fileName(position);
    // The folder descriptor is kept with the file name, so that a later reply reads the mail from
    // the folder this view read.
    m_shownFolderFd = MailBox->folderFd(position);
    if (MailBox->showsResults()) {
        // A result acts as in its own folder.
        const MailFolder folder = MailBox->resultFolder(position);
        CurrentFolder = quill::MailFolderSuffix(folder);
        setCommands(folder);
    }
    // Of a planted or runaway file only the beginning is shown, with a notice.
    quill::MailTextRead text;
    try {
        text = quill::ReadMailText(m_shownFolderFd, CurrentFileName, CurrentMailName);
    } catch (const quill::MailError &error) {
        // Others write Received: a file that cannot be read says so in the
        // pane instead of stopping the view.
        showUnreadable(error.message());
        return;
    }
    QList<QByteArray> &lines = text.lines;
    if (lines.size() < 5) {
        showUnreadable(QStringLiteral("メールの形式ではありません (ヘッダーの行が足りません)"));
        return;
    }
    if (text.cut && lines.size() >= 6)
        lines.insert(6, quill::EncodeSjis(QStringLiteral("(大きなメールのため先頭だけを表示しています)")));
    CurrentSubject = quill::SubjectField(lines[4]);
    Memo2->clear();
    if (lines.size() < 6)
        throw quill::MailError::indexOutOfRange(0);
    // Told by the file that was read, whatever the listing said.
    const QByteArray claimed = quill::ClaimedSender(lines[0]);
    // forger is empty unless the file's actual writer differs from the sender it claims; only then
    // does the body carry the writer notice.
    const QByteArray forger = m_writers.forger(text.writer, claimed);
    const PaneBody body =
        PaneBodyFor(lines.mid(6), forger.isEmpty() ? QString() : quill::WriterNotice(forger, claimed));
    // The vertical bar is shown only when PaneBodyFor says the body needs it.
    Memo2->setVerticalScrollBarPolicy(body.verticalBar ? Qt::ScrollBarAlwaysOn
                                                       : Qt::ScrollBarAlwaysOff);
    Memo2->setPlainText(body.text);
}

bool TForm1::refuseUnprepared()
{
    // True, after telling her, when FormCreate found no log-on name; handlers then do nothing
    // more.
    if (UserNameOk)
        return false;
    quill::platform().messageBox(this,
                                 QStringLiteral("ログイン名が取得できなかったため、この操作はできません。"),
                                 ApplicationTitle(), quill::MessageIcon::None);
    return true;
}

void TForm1::ReceivedFolderBtnClick()
{
    quill::RunHandler(this, ApplicationTitle(), [&] {
        if (!refuseUnprepared())
            showFolder(MailFolder::Received);
    });
}

void TForm1::SavedFolderBtnClick()
{
    quill::RunHandler(this, ApplicationTitle(), [&] {
        if (!refuseUnprepared())
            showFolder(MailFolder::Saved);
    });
}

void TForm1::SendedFolderBtnClick()
{
    quill::RunHandler(this, ApplicationTitle(), [&] {
        if (!refuseUnprepared())
            showFolder(MailFolder::Sended);
    });
}

void TForm1::showUnreadable(const QString &reason)
{
    CurrentSubject.clear();
    Memo2->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo2->setPlainText(UnreadablePaneText(reason));
}

void TForm1::MailBox2Click()
{
    quill::RunHandler(this, ApplicationTitle(), [&] {
        const int a = MailBox2->selectedRow();
        // Row 0 is the header and does nothing.
        if (a == 0 || MailBox->count() == 0)
            return;
        MailView(a - 1);
        // Only a mail that was unread until now has its mark cell in column 0 emptied; the unread
        // panel is refreshed on every click.
        if (m_session->markRead(a - 1))
            MailBox2->cells()->setCell(0, a, QString());
        panel(2)->setText(UnreadPanelText(m_session->shownUnreadCount()));
    });
}

void TForm1::DelBtnClick()
{
    quill::RunHandler(this, ApplicationTitle(), [&] {
        if (refuseUnprepared())
            return;
        int a = MailBox2->selectedRow();
        if (a == 0 || MailBox->count() == 0)
            return;
        MailGridModel *cells = MailBox2->cells();
        const int n = MailBox->count();
        // The name is read before the delete, because afterwards the position stands for another
        // mail.
        const QString name = MailBox->name(a - 1);
        if (!m_session->deleteMail(a - 1)) {
            // List the folder afresh so that rows and positions agree again.
            showAgain();
            throw quill::MailError(QStringLiteral("ﾌｧｲﾙ %1 を削除できません").arg(name));
        }
        // The grid's rows below the deleted one move up in place rather than being filled afresh.
        cells->removeGridRow(a, n);
        MenuUndo->setEnabled(true);
        const int m = MailBox->count();
        panel(3)->setText(MailCountPanelText(m));
        setSubjectWidth(m);
        if (m == 0) {
            cells->setGridRowCount(2);
            Memo2->clear();
        } else {
            cells->setGridRowCount(cells->gridRowCount() - 1);
        }
        // When the deleted row was the last one, the selection moves to the new last row: with 5
        // mails and row 5 deleted the grid has 5 rows, so row 4 is selected. Otherwise the row at
        // the same place now shows the next mail.
        if (cells->gridRowCount() == a) {
            MailBox2->selectGridRow(m);
            a = m;
        }
        MailView(a - 1);
    });
}

void TForm1::showAgain()
{
    // Search results are brought up to date by running the last query again, a folder by listing
    // it afresh.
    if (MailBox->showsResults())
        showResults(m_lastQuery);
    else
        showFolder(m_session->folder());
}

void TForm1::MenuUndoClick()
{
    quill::RunHandler(this, ApplicationTitle(), [&] {
        if (refuseUnprepared())
            return;
        // The guard sets Undo's enabling after the undo, also when undoDelete throws.
        const auto enabled = qScopeGuard([this] { MenuUndo->setEnabled(m_session->canUndo()); });
        if (m_session->undoDelete())
            showAgain();
    });
}

void TForm1::MenuTrashClick()
{
    quill::RunHandler(this, ApplicationTitle(), [&] {
        if (refuseUnprepared())
            return;
        // The trash view is modal; the listing is redone only when it restored something.
        TrashForm view(quill::EnsureTrashFolder(ProgramDir, UserName), ProgramDir, UserName, this);
        view.exec();
        if (!view.restoredTo().isEmpty())
            showAgain();
    });
}

void TForm1::MenuDraftsClick()
{
    quill::RunHandler(this, ApplicationTitle(), [&] {
        if (refuseUnprepared())
            return;
        // The drafts view starts the composer through this window's startComposer.
        DraftsForm view(quill::platform().openStateFolder(),
                        [this](const QList<QByteArray> &arguments) { startComposer(arguments); }, this);
        view.exec();
    });
}

void TForm1::MailBox2MouseDown(Qt::MouseButton button, Qt::KeyboardModifiers, int x, int y)
{
    if (button != Qt::RightButton)
        return;
    // 42 pixels stand for the title and menu bars; the left border is not
    // allowed for.
    const QPoint at(pos().x() + MailBox2->x() + x, pos().y() + MailBox2->y() + y + 42);
    emit popupRequested(at);
    PopupMenu1->popup(at);
}

void TForm1::startComposer(const QList<QByteArray> &arguments)
{
    // The composer lives in the program folder and is started with that folder as its working
    // folder; a failed start is thrown.
    const QString program = ProgramDir + QStringLiteral("QUB_S");
    if (!quill::platform().startProgram(program, arguments, ProgramDir))
        throw quill::MailError(QStringLiteral("QUB_S.EXE を起動できません"));
}

namespace {

// Argument 1 of a reply or forward: the folder shown and the mail's file
// name, as the file system spells it.
QByteArray mailArgument(const QString &folder, const QByteArray &fileName)
{
    // The folder is turned into Latin-1 bytes and joined to the file name's bytes by a backslash.
    return folder.toLatin1() + '\\' + fileName;
}

} // namespace

void TForm1::MailClick()
{
    quill::RunHandler(this, ApplicationTitle(), [&] {
        if (!refuseUnprepared())
            startComposer({});
    });
}

void TForm1::ReplyClick()
{
    quill::RunHandler(this, ApplicationTitle(), [&] {
        if (refuseUnprepared() || MailBox->count() == 0)
            return;
        // The sender is read from the mail at the moment of the click.
        // Only the beginning: the sender's line is the first.
        const QList<QByteArray> lines = quill::MailLines(
            quill::ReadMailHeadAt(m_shownFolderFd, CurrentFileName, CurrentMailName));
        if (lines.isEmpty())
            throw quill::MailError::indexOutOfRange(0);
        startComposer(quill::ReplyArguments(mailArgument(CurrentFolder, CurrentFileName),
                                            quill::FromField(lines.first()), CurrentSubject));
    });
}

void TForm1::ForwardClick()
{
    quill::RunHandler(this, ApplicationTitle(), [&] {
        if (refuseUnprepared() || MailBox->count() == 0)
            return;
        startComposer(quill::ForwardArguments(mailArgument(CurrentFolder, CurrentFileName),
                                              CurrentSubject));
    });
}

void TForm1::MenuAboutClick()
{
    // Without an About box the menu entry does nothing; the box is placed 64 pixels down and right
    // of the window.
    if (!AboutBox)
        return;
    quill::PlaceWindow(AboutBox, pos() + QPoint(64, 64));
    AboutBox->show();
    AboutBox->raise();
    AboutBox->activateWindow();
}

void TForm1::WaveSetClick()
{
    if (!Form2)
        return;
    Form2->show();
    Form2->raise();
    Form2->activateWindow();
}

void TForm1::MenuSearchClick()
{
    quill::RunHandler(this, ApplicationTitle(), [&] {
        if (refuseUnprepared())
            return;
        TSearchForm dialog(this);
        if (quill::PlatformPlacesWindows())
            quill::PlaceWindow(&dialog, pos() + QPoint(64, 64));
        // A cancelled dialog or an empty query changes nothing; the query is kept so showAgain can
        // run it again.
        if (dialog.exec() != QDialog::Accepted || dialog.query().isEmpty())
            return;
        m_lastQuery = dialog.query();
        showResults(m_lastQuery);
    });
}

std::array<quill::Fd, 3> TForm1::openSearchFolders()
{
    std::array<quill::Fd, 3> folders;
    for (const MailFolder folder : {MailFolder::Received, MailFolder::Saved, MailFolder::Sended}) {
        try {
            // As the views open them; Received is never made here.
            folders[size_t(folder)] = (folder == MailFolder::Received
                                           ? quill::OpenUserFolder(ProgramDir, UserName, folder)
                                           : quill::EnsureUserFolder(ProgramDir, UserName, folder))
                                          .fd;
        } catch (const quill::MailError &) {
            // A folder that cannot be opened holds nothing to find.
        }
    }
    return folders;
}

void TForm1::showResults(const QString &query)
{
    if (!m_search)
        throw quill::MailError(QStringLiteral("検索の索引を作れないため、検索できません"));
    // Marks the next answer as the first of this query, so it starts with the first result rather
    // than keeping the mail shown.
    m_freshSearch = true;
    panel(1)->setText(SearchingText(query, 0));
    m_searchRun->start(query, openSearchFolders());
}

bool TForm1::searching() const
{
    return m_searchRun && m_searchRun->running();
}

void TForm1::stopSearch()
{
    if (m_searchRun)
        m_searchRun->stop();
}

void TForm1::cancelSearch()
{
    if (!searching())
        return;
    stopSearch();
    panel(1)->setText(SearchCancelledText(m_searchRun->query()));
}

// Called repeatedly as the search goes on, with done true for its last answer.
void TForm1::searchFound(const SearchIndexer::Result &result, bool done)
{
    const QString query = m_searchRun->query();
    if (!result.available) {
        panel(1)->setText(QString());
        quill::RunHandler(this, ApplicationTitle(), [] {
            throw quill::MailError(QStringLiteral("検索の索引を開けないため、検索できません"));
        });
        return;
    }
    // More of the same answer keeps the mail shown where it still is.
    std::optional<std::pair<MailFolder, QByteArray>> shown;
    const int selected = MailBox2->selectedRow();
    // std::exchange also clears the first-answer mark; the shown mail is remembered only from
    // results of the same query.
    if (!std::exchange(m_freshSearch, false) && MailBox->showsResults() && selected >= 1
        && selected <= MailBox->count())
        shown.emplace(MailBox->resultFolder(selected - 1), MailBox->fileName(selected - 1));
    // The session's listing becomes these hits, with the folders the run opened.
    m_session->showResults(result.hits, m_searchRun->folders());

    MailGridModel *cells = MailBox2->cells();
    cells->setGridRowCount(2);
    const int n = prepareRows(shown.has_value());
    panel(0)->setText(ResultsPanelText());
    // Until it is done, the status tells how far the search got.
    if (done)
        panel(1)->setText(SearchStatusText(result.total, n, query, result.percent));
    // This is Received's unread count as last found, not a count of the results.
    panel(2)->setText(UnreadPanelText(m_session->unreadCount()));
    panel(3)->setText(MailCountPanelText(n));
    if (n == 0) {
        cells->setGridRowCount(2);
        Memo2->clear();
        Reply->setEnabled(false);
        PopReply->setEnabled(false);
        DelBtn->setEnabled(false);
        PopDelete->setEnabled(false);
        return;
    }
    fillListedRows();
    // When the mail shown is still among the results, its row is selected again and only its
    // folder descriptor refreshed; the pane kept by prepareRows goes on showing it.
    if (shown) {
        for (int i = 0; i < n; ++i) {
            if (MailBox->resultFolder(i) == shown->first && MailBox->fileName(i) == shown->second) {
                MailBox2->setCurrentGridRow(i + 1);
                m_shownFolderFd = MailBox->folderFd(i);
                return;
            }
        }
    }
    MailView(0);
}

void TForm1::Help1Click()
{
    // The help file name is set only in FormCreate, so without a user there is no help.
    if (HelpFile.isEmpty())
        return;
    HelpWindow::showHelp(HelpFile, this);
}

void TForm1::MenuExitClick()
{
    close();
}

void TForm1::closeEvent(QCloseEvent *event)
{
    // A second request (a signal while the error box of the first is up)
    // waits for the first to finish.
    if (m_inCloseCheck) {
        event->ignore();
        return;
    }
    // Once a close has been accepted, later ones skip the query and are accepted at once; closed
    // is emitted on each accepted close.
    if (!m_closed) {
        m_inCloseCheck = true;
        const bool canClose = FormCloseQuery();
        m_inCloseCheck = false;
        if (!canClose) {
            event->ignore();
            return;
        }
    }
    m_closed = true;
    event->accept();
    emit closed();
}

bool TForm1::FormCloseQuery()
{
    // The close is refused when RunHandler returns false. Without a user only the settings are
    // written; the mail and trash are left alone.
    return quill::RunHandler(this, ApplicationTitle(), [&] {
        if (UserNameOk) {
            // Mails that stay in Received are named once; the close goes on.
            const QString kept = quill::KeptMailsText(m_session->archiveReadMail());
            if (!kept.isEmpty() && !m_unattended)
                quill::platform().messageBox(this, kept, ApplicationTitle(), quill::MessageIcon::Information);
            // The trash is purged after the archiving, still within the same handler.
            m_session->purgeTrash();
        }
        writeSettings();
    });
}

void TForm1::writeSettings()
{
    quill::SettingsStore store;
    // The position is written only where the platform places windows, the same condition under
    // which FormCreate reads it.
    if (quill::PlatformPlacesWindows()) {
        const QPoint outer = quill::OuterTopLeft(this);
        store.writeInteger(QStringLiteral("Window"), QStringLiteral("Left"), outer.x());
        store.writeInteger(QStringLiteral("Window"), QStringLiteral("Top"), outer.y());
    }
    // The sound settings are written only with a user, so a run without a log-on name leaves them
    // as they were.
    if (UserNameOk) {
        store.writeBool(QStringLiteral("ReceiveWave"), QStringLiteral("WinBeep"), UseWinBeep);
        store.writeString(QStringLiteral("ReceiveWave"), QStringLiteral("FileName"), WaveFileName);
    }
}

} // namespace mailbox

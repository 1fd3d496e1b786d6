#pragma once

#include "MailList.h"
#include "SearchRun.h"

#include "mailstore/MailFile.h"
#include "mailstore/MailStore.h"
#include "mailstore/MailWriter.h"

#include <QByteArray>
#include <QMainWindow>
#include <QPoint>
#include <QString>

#include <array>
#include <memory>

class QAction;
class QCloseEvent;
class QLabel;
class QMenu;
class QMenuBar;
class QPlainTextEdit;
class QPushButton;
class QShortcut;
class QStatusBar;

namespace mailbox {

// "Quillbox Main": the application title, the caption of the error box and
// the name under which a running copy answers a second start.
QString ApplicationTitle();

class MailFileList;
class MailGrid;
class MailboxSession;
class SearchIndexer;
class TAboutBox;
class TForm2;

// The mailbox's main window "Quillbox -MainForm-": the list of one of the
// user's three mail folders, the reading pane, and the commands that read,
// delete, archive and start the composer. Closing it ends the program.
class TForm1 : public QMainWindow
{
    Q_OBJECT

public:
    explicit TForm1(QWidget *parent = nullptr);
    ~TForm1() override;

    // Controls, named as the window's design names them.
    QPlainTextEdit *Memo1 = nullptr;   // hidden line buffer
    QPlainTextEdit *Memo2 = nullptr;   // reading pane
    QStatusBar *StatusBar1 = nullptr;
    MailFileList *MailBox = nullptr;   // hidden folder listing, the session's
    QPushButton *Mail = nullptr;
    QPushButton *Reply = nullptr;
    QPushButton *Forward = nullptr;
    MailGrid *MailBox2 = nullptr;      // the mail list
    QMenuBar *MainMenu1 = nullptr;
    QMenu *MenuFile = nullptr;
    QAction *MenuExit = nullptr;
    QMenu *MenuHelp = nullptr;
    QAction *MenuAbout = nullptr;
    QPushButton *ReceivedFolderBtn = nullptr;
    QPushButton *SavedFolderBtn = nullptr;
    QPushButton *SendedFolderBtn = nullptr;
    QPushButton *Button1 = nullptr;    // spacer
    QPushButton *Button2 = nullptr;    // spacer
    QPushButton *DelBtn = nullptr;
    QMenu *PopupMenu1 = nullptr;
    QAction *PopReply = nullptr;
    QAction *PopForward = nullptr;
    QAction *N1 = nullptr;
    QAction *PopDelete = nullptr;
    QAction *Help1 = nullptr;
    QAction *MenuMail = nullptr;
    QAction *N2 = nullptr;
    QAction *WaveSet = nullptr;
    QAction *MenuSearch = nullptr;     // "検索(&F)...", Ctrl+F
    QAction *MenuUndo = nullptr;       // "元に戻す(&U)", Ctrl+Z: the last delete
    QAction *MenuTrash = nullptr;      // "ごみ箱(&T)..."
    QAction *MenuDrafts = nullptr;     // "下書き(&D)..."

    // The four status bar panels (widths 100, 400, 80, 50).
    QLabel *panel(int index) const;

    // The secondary windows, created after this one; not owned.
    TAboutBox *AboutBox = nullptr;
    TForm2 *Form2 = nullptr;

    // Handlers and methods.
    void FormCreate();
    void MailView(int position);
    // The close check: archives read mail and writes the settings. False
    // when an error abandoned the close.
    bool FormCloseQuery();
    void MailClick();
    void ReplyClick();
    void ForwardClick();
    void MenuAboutClick();
    void MailBox2Click();
    void MenuExitClick();
    void SavedFolderBtnClick();
    void ReceivedFolderBtnClick();
    void SendedFolderBtnClick();
    void DelBtnClick();
    // Brings back the mail deleted last in this run (each use one more).
    void MenuUndoClick();
    // The trash view; the folder shown is listed afresh after it.
    void MenuTrashClick();
    // Her kept drafts, to resume in a new composer or remove.
    void MenuDraftsClick();
    // x, y: the mouse position within the grid.
    void MailBox2MouseDown(Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y);
    void Help1Click();
    void WaveSetClick();
    // Asks for the words to find and shows the mails that hold them.
    void MenuSearchClick();
    // The search results view: the mails of all three folders that hold
    // every word of query, newest first. The search runs off the window's
    // thread (the status shows how far it got); the view fills in as mails
    // are found, and follows once the index is complete. A new search, a
    // folder shown or Esc stops it.
    void showResults(const QString &query);
    // Shows the mail of Received with that file name as a click on its row
    // does (it is then read); the Received view comes first where another
    // is shown. Nothing when it is not there.
    void showReceivedMail(const QByteArray &fileName);
    bool searching() const;
    // Esc while a search runs.
    void cancelSearch();

    // The run's listing, unread marks, deletes and archive, which this
    // window shows.
    MailboxSession *session() const { return m_session; }

    // State.
    QString UserName;
    QString ProgramDir;
    QByteArray CurrentSubject; // Shift-JIS, as cut from the mail
    QString CurrentMailName;
    QByteArray CurrentFileName; // the same name as the folder holds it
    QString CurrentFolder;
    bool UserNameOk = false;
    QString WaveFileName;
    bool UseWinBeep = false;

    // The help file set at start; empty when the window is unprepared.
    QString HelpFile;

    // Where the platform lets a program place its window and read back
    // where it is (X11; the offscreen platform of the tests alike).

    // The close check has let the window close.
    bool closeDone() const { return m_closed; }
    // A close that nobody watches (a signal, the session ending): the mails
    // that stay in Received are not named in a box that would wait for a
    // click; they are named at the next close she makes herself.
    bool closeUnattended()
    {
        m_unattended = true;
        return close();
    }
    // A start that nobody watches (the session restoring the window at log-on):
    // mail left in put-aside folders is not named in a box that would wait
    // for a click; the next start she makes herself names it.
    void startUnattended() { m_startUnattended = true; }

signals:
    // Emitted when the popup menu is about to open, with its screen point.
    void popupRequested(const QPoint &screenPoint);
    // The window has closed; the program ends.
    void closed();

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void createControls();
    void createMenus();
    void setKeyboardOrder();
    void connectHandlers();

    void initialListing();
    void showFolder(quill::MailFolder folder);
    // The folder shown gained or lost mails (before: the rows listed until
    // then): the list follows, keeping the selection and the scroll
    // position.
    void folderFollowed(const QList<quill::MailRow> &before);
    // Empties and sizes the grid for MailBox's rows (and the reading pane,
    // unless the mail it shows stays); their number.
    int prepareRows(bool keepShown = false);
    // Fills grid rows 1..n from the listing, with the session's marks.
    void fillListedRows();
    // Names once, in a box, the mail the start left in put-aside folders.
    void tellOfMailLeftAside();
    void writeSettings();
    // Lists the folder shown again (search results: the same search).
    void showAgain();
    void setSubjectWidth(int mailCount);
    void setCommands(quill::MailFolder folder);
    void startComposer(const QList<QByteArray> &arguments);
    // Plain message for commands of a window without a log-on name.
    bool refuseUnprepared();
    // The reading pane for a file that cannot be read or is no mail.
    void showUnreadable(const QString &reason);

    // The three folders for a search, by MailFolder; invalid where one
    // cannot be opened.
    std::array<quill::Fd, 3> openSearchFolders();
    void startIndexing();

    void stopSearch();
    // What the search found so far (complete when done).
    void searchFound(const SearchIndexer::Result &result, bool done);

    std::unique_ptr<SearchIndexer> m_search;
    bool m_indexingArmed = false;
    QString m_lastQuery;
    // Gone before the indexer it searches.
    std::unique_ptr<SearchRun> m_searchRun;
    // No answer of the search started last shown yet.
    bool m_freshSearch = false;
    QShortcut *m_cancelSearch = nullptr;
    // The folder of the mail last shown, as the list holds it open.
    int m_shownFolderFd = -1;
    // Who wrote each mail shown, against the sender its From line names.
    quill::WriterCheck m_writers;
    MailboxSession *m_session = nullptr;
    bool m_closed = false;
    bool m_inCloseCheck = false;
    bool m_unattended = false;
    bool m_startUnattended = false;
};

} // namespace mailbox

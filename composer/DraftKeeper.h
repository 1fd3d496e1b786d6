#pragma once

#include "mailstore/Drafts.h"
#include "mailstore/Fd.h"

#include <QDialog>
#include <QList>
#include <QObject>
#include <QTimer>

class QPushButton;
class QTreeWidget;

namespace composer {

class TForm1;
class TUserSelect;

// Keeps what the compose window holds as her draft (see Drafts.h): a few
// seconds after a change, and at every way out. A deliberate close keeps
// it as a closed draft, a send removes it, and any other end (a signal,
// the session's end, the window system gone, a kill) leaves it for the next
// composer to offer.
class DraftKeeper : public QObject
{
public:
    // How long after a change the draft is written.
    static constexpr int SaveDelayMs = 2000;

    DraftKeeper(TForm1 *form, TUserSelect *userSelect);
    ~DraftKeeper() override;

    // The window is being closed by her: the draft stays among her drafts.
    void closing();
    // Every copy of the mail is written: the draft goes.
    void sent();
    // An end nobody watches: written as left behind, offered next time.
    void leaveUnattended();
    // The session is ending: written as left behind, and a close that
    // follows keeps it so, until she types on (the log-off was cancelled).
    // Qt does not tell a log-off from a mere checkpoint of the session; a
    // checkpoint taken for one only has the draft offered once more.
    void sessionEnding();
    // The draft as it stands, written now when anything changed.
    void saveNow(bool closed);

    // Drafts of composers that ended without a close or a send.
    QList<quill::Draft> leftBehind() const;
    // Fills the window with a draft exactly as it was and goes on keeping
    // it under its own id.
    void resume(const quill::Draft &draft);
    // Resumes her kept draft of that id, closed ones too; false when there
    // is none.
    bool resumeKept(const QByteArray &id);
    void remove(const QByteArray &id);

private:
    void changed();
    void finish();
    quill::Draft current(bool closed) const;

    TForm1 *m_form;
    TUserSelect *m_userSelect;
    quill::Fd m_folder;
    QByteArray m_id;
    quill::DraftLock m_lock;
    QTimer m_timer;
    bool m_dirty = false;
    bool m_written = false;
    bool m_done = false;
    bool m_filling = false;
    bool m_sessionEnding = false;
};

// "下書きの復元": the drafts a composer left behind, newest first, with
// their recipients, subject and time, to resume one or remove them.
class DraftOffer : public QDialog
{
public:
    DraftOffer(DraftKeeper *keeper, QList<quill::Draft> drafts, QWidget *parent = nullptr);

    QTreeWidget *DraftList = nullptr;
    QPushButton *ResumeBtn = nullptr;
    QPushButton *RemoveBtn = nullptr;
    QPushButton *CloseBtn = nullptr;

private:
    void fill();

    DraftKeeper *m_keeper;
    QList<quill::Draft> m_drafts;
};

} // namespace composer

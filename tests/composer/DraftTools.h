#pragma once

// What the tests of drafts kept by real composers share: asking a window to
// close as a window manager does, reading the drafts of a state folder, and
// answering the next composer's offer.

#include "mailstore/Drafts.h"
#include "XTools.h"

#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include <xcb/xcb.h>

namespace {

// Asks a window to close as a window manager's close box does.
inline bool askToClose(const QString &window)
{
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return false;
    }
    auto atom = [&](const char *name) {
        xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(reply);
        return value;
    };
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = xcb_window_t(window.toULong());
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection, 0, event.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&event));
    // A round trip before hanging up: the X server drops the requests of a
    // client it finds gone, so a send followed at once by the disconnect is
    // sometimes never delivered.
    xcb_get_input_focus_reply_t *reply =
        xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
    const bool sent = reply != nullptr;
    free(reply);
    xcb_disconnect(connection);
    return sent;
}

inline QList<quill::Draft> draftsIn(const QString &stateHome)
{
    const int fd = ::open(QFile::encodeName(stateHome + QStringLiteral("/quillbox")).constData(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return {};
    const QList<quill::Draft> drafts = quill::DraftsAt(fd);
    ::close(fd);
    return drafts;
}

// Waits until the state folder holds one draft whose body ends with text.
inline bool waitForDraft(const QString &stateHome, const QString &text, int seconds)
{
    QDeadlineTimer deadline(seconds * 1000);
    while (!deadline.hasExpired()) {
        const QList<quill::Draft> drafts = draftsIn(stateHome);
        if (drafts.size() == 1 && drafts[0].body.endsWith(text))
            return true;
        QThread::msleep(100);
    }
    return false;
}

// Presses Return in the next composer's offer of drafts left behind (the
// newest is resumed); false when no offer came or it never went.
inline bool resumeOffered()
{
    const QString title = QStringLiteral("^下書きの復元$");
    const QString offer = waitForWindow(title, 60);
    if (offer.isEmpty())
        return false;
    // Pressed again while the offer stays: a key that went to the compose
    // window before the offer took the focus is dropped there, the offer
    // being modal.
    QDeadlineTimer gone(60000);
    while (!gone.hasExpired()) {
        xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), offer});
        xdotool({QStringLiteral("key"), QStringLiteral("Return")});
        QDeadlineTimer wait(3000);
        while (!wait.hasExpired()) {
            if (xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"), title})
                    .isEmpty())
                return true;
            QThread::msleep(100);
        }
    }
    return false;
}

// Ends a composer as a process test does: the Reaper kills what is left.
struct Reaper
{
    pid_t pid = -1;
    ~Reaper()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// Starts the next composer, resumes the draft it offers and closes the
// resumed window as she would; empty when all that went so, else what did
// not. status is the composer's exit status.
inline QByteArray resumeAndClose(const QString &composer, const QList<QByteArray> &environment, int &status)
{
    Reaper next{spawn(QFile::encodeName(composer), {}, environment)};
    if (next.pid <= 0)
        return "the next composer did not start";
    if (!resumeOffered())
        return "the next composer offered no draft, or kept the offer";
    const QString resumed = waitForWindow(QStringLiteral("^Quillbox -SendForm-$"), 60);
    if (resumed.isEmpty())
        return "the resumed compose window did not appear";
    if (!askToClose(resumed))
        return "the close could not be sent";
    if (!waitForExit(next.pid, 60, &status))
        return "the composer asked something at its close";
    next.pid = -1;
    return {};
}

// A composer of a test's own: a program folder holding a copy of the
// built composer, and its settings, runtime and state folders.
struct ComposerFolders
{
    QTemporaryDir programDir, config, runtime, state;
    QString composer;

    // False when a folder could not be made or the composer not copied.
    bool make()
    {
        if (!programDir.isValid() || !config.isValid() || !runtime.isValid() || !state.isValid())
            return false;
        QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        composer = programDir.path() + QStringLiteral("/QUB_S");
        return QFile::copy(QStringLiteral(QUB_S_PATH), composer);
    }
    // The composer's environment: its three folders, then more.
    QList<QByteArray> environment(const QList<QByteArray> &more) const
    {
        return QList<QByteArray>{"XDG_CONFIG_HOME=" + QFile::encodeName(config.path()),
                                 "XDG_RUNTIME_DIR=" + QFile::encodeName(runtime.path()),
                                 "XDG_STATE_HOME=" + QFile::encodeName(state.path())}
            + more;
    }
};


} // namespace

/*
 * Installs handlers for SIGTERM, SIGHUP and SIGINT that write one byte to a nonblocking pipe; a
 * socket notifier on its read end drains it on the event loop and calls the stored callback. The
 * destructor restores the default actions.
 */
#include "platform/CloseSignals.h"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace quill {

namespace {

// Shared by every instance: made once, by the first constructor that succeeds.
int g_pipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    // Nothing to do when the pipe is full: a close is already on its way.
    [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &byte, 1);
}

} // namespace

CloseSignals::CloseSignals(std::function<void()> onSignalCall, QObject *parent)
    : QObject(parent)
    , m_onSignal(std::move(onSignalCall))
{
    if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] { readSignal(); });

    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGHUP, SIGINT})
        ::sigaction(signal, &action, nullptr);
}

CloseSignals::~CloseSignals()
{
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGTERM, SIGHUP, SIGINT})
        ::sigaction(signal, &action, nullptr);
}

void CloseSignals::readSignal()
{
    char buffer[64];
    // Drains every byte, so several signals give one call and the notifier does not fire again at
    // once.
    while (::read(g_pipe[0], buffer, sizeof buffer) > 0) {
    }
    if (m_onSignal)
        m_onSignal();
}

} // namespace quill

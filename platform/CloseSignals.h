#pragma once

#include <QObject>

#include <functional>

class QSocketNotifier;

namespace quill {

// Turns SIGTERM, SIGHUP and SIGINT (log-off, shut-down, Ctrl+C) into a call
// on the event loop, so that the main window closes through its close
// check (the mailbox archives read mail, the composer keeps its draft).
// A self-pipe carries the signal out of the handler.
class CloseSignals : public QObject
{
    Q_OBJECT

public:
    explicit CloseSignals(std::function<void()> onSignal, QObject *parent = nullptr);
    ~CloseSignals() override;

private:
    void readSignal();

    std::function<void()> m_onSignal;
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace quill

#include "platform/SoundPlayer.h"

#include <QApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <canberra.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace quill::detail {

namespace {

struct Request
{
    bool newMail = false; // else: play path
    QByteArray path;
    QObject *bellTarget = nullptr; // lives in the GUI thread
};

// A burst of requests while the device is slow should not pile up.
constexpr size_t MaxQueued = 8;

// The queue of sounds to play and the libcanberra context, shared with the
// sound thread.
struct SoundState
{
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Request> queue;
    bool threadStarted = false;
    ca_context *context = nullptr; // used by the sound thread only

    void enqueue(Request request)
    {
        std::lock_guard lock(mutex);
        if (!threadStarted) {
            try {
                std::thread(&SoundState::run, this).detach();
            } catch (const std::system_error &) {
                return; // no thread, no sound: never reported
            }
            threadStarted = true;
        }
        if (queue.size() < MaxQueued)
            queue.push_back(std::move(request));
        wake.notify_one();
    }

    void run()
    {
        for (;;) {
            Request request;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [this] { return !queue.empty(); });
                request = std::move(queue.front());
                queue.pop_front();
            }
            if (request.newMail)
                playNewMail(request.bellTarget);
            else
                playPath(request.path);
        }
    }

    bool openContext()
    {
        if (context)
            return true;
        if (ca_context_create(&context) != CA_SUCCESS) {
            context = nullptr;
            return false;
        }
        ca_context_change_props(context, CA_PROP_APPLICATION_NAME, "Quillbox",
                                CA_PROP_APPLICATION_ID, "quillbox", nullptr);
        return true;
    }

    void playNewMail(QObject *bellTarget)
    {
        int result = CA_ERROR_NOTAVAILABLE;
        if (openContext()) {
            // The sound theme may lack the first names; each is tried only
            // when the one before it is not found.
            for (const char *event : {"message-new-email", "message-new-instant", "bell"}) {
                result = ca_context_play(context, 0, CA_PROP_EVENT_ID, event,
                                         CA_PROP_EVENT_DESCRIPTION, "New mail", nullptr);
                if (result != CA_ERROR_NOTFOUND)
                    break;
            }
        }
        if (result != CA_SUCCESS && bellTarget) {
            QMetaObject::invokeMethod(
                bellTarget,
                [] {
                    if (qobject_cast<QApplication *>(QCoreApplication::instance()))
                        QApplication::beep();
                },
                Qt::QueuedConnection);
        }
    }

    void playPath(const QByteArray &path)
    {
        if (openContext())
            ca_context_play(context, 1, CA_PROP_MEDIA_FILENAME, path.constData(), nullptr);
    }
};

SoundState &Sounds()
{
    static SoundState *shared = new SoundState; // outlives static destruction: the thread uses it
    return *shared;
}

} // namespace

void PlayNewMailSound()
{
    // The display's bell has to be rung from the GUI thread; this object
    // carries the call back there and is never deleted, so the sound thread
    // can always post to it.
    static QObject *bellTarget = nullptr;
    if (!bellTarget && QCoreApplication::instance()
        && QThread::currentThread() == QCoreApplication::instance()->thread()) {
        bellTarget = new QObject;
    }
    Sounds().enqueue({true, QByteArray(), bellTarget});
}

void PlaySoundFile(const QByteArray &path)
{
    if (path.isEmpty() || path.contains('\0'))
        return;
    Sounds().enqueue({false, path, nullptr});
}

} // namespace quill::detail

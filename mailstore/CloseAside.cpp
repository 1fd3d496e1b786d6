#include "mailstore/CloseAside.h"

#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace quill {

namespace {

// The numbers to close travel through a pipe: the caller allocates nothing
// the closing thread frees, and a full pipe never blocks it.
class Closer
{
public:
    Closer()
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return;
        m_read.reset(ends[0]);
        m_write.reset(ends[1]);
        if (::fcntl(m_write.get(), F_SETFL, O_NONBLOCK) != 0) {
            m_write.reset();
            return;
        }
        m_thread = std::thread([this] { run(); });
    }

    ~Closer()
    {
        m_write.reset(); // the thread reads the end, closes what is left and stops
        if (m_thread.joinable())
            m_thread.join();
    }

    bool hand(int fd)
    {
        if (!m_thread.joinable())
            return false;
        ssize_t written;
        do
            written = ::write(m_write.get(), &fd, sizeof fd);
        while (written < 0 && errno == EINTR);
        return written == sizeof fd; // a pipe's write this small is whole or nothing
    }

private:
    void run()
    {
        int fd;
        for (;;) {
            const ssize_t got = ::read(m_read.get(), &fd, sizeof fd);
            if (got < 0 && errno == EINTR)
                continue;
            if (got != sizeof fd)
                return;
            ::close(fd);
        }
    }

    Fd m_read, m_write;
    std::thread m_thread;
};

} // namespace

void CloseAside(Fd fd)
{
    if (!fd.valid())
        return;
    static Closer closer;
    if (closer.hand(fd.get()))
        fd.release();
}

} // namespace quill

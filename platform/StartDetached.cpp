// Starting a program detached with its arguments as exact bytes. Everything
// the children need is prepared before fork: the parent may run other
// threads, so the children call only async-signal-safe functions.

#include "platform/LinuxDetail.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace quill::detail {

namespace {

void WriteErrno(int fd, int error)
{
    // The parent reads the number; a failed write leaves it reading nothing,
    // and then the intermediate child's exit status still tells.
    [[maybe_unused]] const ssize_t written = ::write(fd, &error, sizeof error);
}

// Marks every descriptor above stderr close-on-exec.
void CloseOnExecAbove2(int descriptorLimit)
{
#ifdef SYS_close_range
    constexpr unsigned int CloseRangeCloexec = 1u << 2; // CLOSE_RANGE_CLOEXEC
    if (::syscall(SYS_close_range, 3u, ~0u, CloseRangeCloexec) == 0)
        return;
#endif
    for (int fd = 3; fd < descriptorLimit; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC))
            ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

[[noreturn]] void RunGrandchild(const char *path, char *const argv[], const char *directory,
                                int reportFd, int descriptorLimit)
{
    if (directory && ::chdir(directory) != 0) {
        WriteErrno(reportFd, errno);
        ::_exit(127);
    }
    CloseOnExecAbove2(descriptorLimit);
    // Signal state is inherited through exec: give the program a clean one.
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    ::sigemptyset(&defaultAction.sa_mask);
    ::sigaction(SIGPIPE, &defaultAction, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(path, argv);
    WriteErrno(reportFd, errno);
    ::_exit(127);
}

} // namespace

bool StartDetached(const QByteArray &program, const QList<QByteArray> &arguments,
                   const QByteArray &workingDirectory)
{
    if (program.isEmpty() || program.contains('\0') || workingDirectory.contains('\0'))
        return false;
    for (const QByteArray &argument : arguments) {
        if (argument.contains('\0'))
            return false; // cannot be an argv entry without being cut short
    }

    // A relative program is found from our directory, not the new one.
    QByteArray path = program;
    if (!path.startsWith('/')) {
        char here[PATH_MAX];
        if (!::getcwd(here, sizeof here))
            return false;
        path = QByteArray(here) + '/' + path;
    }
    std::vector<QByteArray> storage;
    storage.reserve(size_t(arguments.size()) + 1);
    storage.push_back(program);
    for (const QByteArray &argument : arguments)
        storage.push_back(argument);
    std::vector<char *> argv;
    argv.reserve(storage.size() + 1);
    for (QByteArray &entry : storage)
        argv.push_back(entry.data());
    argv.push_back(nullptr);
    const char *directory = workingDirectory.isEmpty() ? nullptr : workingDirectory.constData();

    struct rlimit limit {};
    int descriptorLimit = 4096;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        descriptorLimit = int(qMin<rlim_t>(limit.rlim_cur, 65536));

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return false;

    const pid_t child = ::fork();
    if (child < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return false;
    }
    if (child == 0) {
        // Intermediate child: a session of its own, then a grandchild that
        // init adopts once we leave, so nobody has to wait for it.
        ::close(report[0]);
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild < 0) {
            WriteErrno(report[1], errno);
            ::_exit(1);
        }
        if (grandchild == 0)
            RunGrandchild(path.constData(), argv.data(), directory, report[1], descriptorLimit);
        ::_exit(0);
    }

    ::close(report[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The write end closes when exec succeeds (close-on-exec) or the
    // grandchild ends; an errno arriving first means the start failed.
    int error = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    const bool intermediateOk = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return intermediateOk && got == 0;
}

} // namespace quill::detail

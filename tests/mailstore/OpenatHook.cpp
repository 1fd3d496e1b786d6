/*
 * Replaces the C library's openat: OpenatRefusal may fail a call with its errno, otherwise the raw
 * syscall answers without re-entering here.
 */
#include "OpenatHook.h"

#include <cerrno>
#include <cstdarg>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" int openat(int dirFd, const char *path, int flags, ...)
{
    mode_t mode = 0;
    // Only these flags pass a mode, and O_TMPFILE is tested whole because it contains
    // O_DIRECTORY's bit.
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    if (const int error = OpenatRefusal(path, flags)) {
        errno = error;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_openat, dirFd, path, flags, mode));
}

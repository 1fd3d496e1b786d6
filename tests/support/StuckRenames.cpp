// For test programs that need a mail the drain cannot rename, as another
// account's mail in a sticky folder of his is to every account but root
// (and the tests run as root): this takes the place of the C library's
// renameat2 in the program and refuses, with EPERM as the kernel would,
// every rename of a name that holds "stuck".
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" int renameat2(int oldDirFd, const char *oldPath, int newDirFd, const char *newPath,
                         unsigned int flags)
{
    if (std::strstr(oldPath, "stuck")) {
        errno = EPERM;
        return -1;
    }
    return int(::syscall(SYS_renameat2, oldDirFd, oldPath, newDirFd, newPath, flags));
}

/*
 * Looks at and opens names in a shared folder without following links or triggering automounts. A
 * folder is first pinned by an O_PATH open, checked to be neither a mount root nor on another
 * device than its parent, and only then reopened for reading through "." of that pin.
 */
#include "setup/TreeWalk.h"

#include <cerrno>

namespace quill::setup {

namespace {

// AT_STATX_DONT_SYNC answers from cached attributes, so a stalled network or FUSE mount is never
// queried.
constexpr int LookFlags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC;
constexpr unsigned LookMask = STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_INO | STATX_NLINK;

} // namespace

bool LookAt(int dirFd, const char *name, struct statx &what)
{
    return ::statx(dirFd, name, LookFlags, LookMask, &what) == 0;
}

bool LookAtOpen(int fd, struct statx &what)
{
    return ::statx(fd, "", LookFlags | AT_EMPTY_PATH, LookMask, &what) == 0;
}

bool IsMountBelow(const struct statx &folder, const struct statx &parent)
{
    // Either sign counts: the mount-root attribute catches bind mounts on the same device, and a
    // device change catches the rest.
    return (folder.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0
        || folder.stx_dev_major != parent.stx_dev_major || folder.stx_dev_minor != parent.stx_dev_minor;
}

Fd OpenFolderBelow(int parentFd, const struct statx &parent, const char *name, struct statx *what)
{
    const Fd place(::openat(parentFd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!place.valid()) {
        // O_NOFOLLOW on a link fails with ELOOP; it is reported as ENOTDIR, as the header
        // promises.
        if (errno == ELOOP)
            errno = ENOTDIR;
        return Fd();
    }
    if (!LookAtOpen(place.get(), *what))
        return Fd();
    if (IsMountBelow(*what, parent)) {
        errno = EXDEV;
        return Fd();
    }
    // "." of the place: the folder checked, even if a mount covers the name
    // since.
    return Fd(::openat(place.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

} // namespace quill::setup

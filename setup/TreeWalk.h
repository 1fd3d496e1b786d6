#pragma once

// How root's code looks into the shared tree, where every account may plant
// and race: a name is looked at and opened without following a link, and
// never entered when a mount stands there (another file system, a bind
// mount, a FUSE server that may never answer).

#include "mailstore/Fd.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace quill::setup {

// What the name in the open folder stands for (the link itself for a
// link), from what the kernel already knows: a mount's file system is not
// asked for fresh attributes. False with errno when nothing could be seen.
bool LookAt(int dirFd, const char *name, struct statx &what);
// The same for the open file or folder itself.
bool LookAtOpen(int fd, struct statx &what);

// Whether a folder seen by LookAt is the root of a mount, or lies on
// another file system than its parent.
bool IsMountBelow(const struct statx &folder, const struct statx &parent);

// Opens the folder of that name below the open folder parentFd (seen as
// parent) for reading. First only as a place (O_PATH, no file system is
// asked anything), checked there, then opened through that place, so the
// name is resolved once. Returns an invalid Fd with errno: ENOENT (nothing
// there), ENOTDIR (a link or not a folder), EXDEV (a mount point or another
// file system: never entered), or another error. *what tells what was
// opened.
Fd OpenFolderBelow(int parentFd, const struct statx &parent, const char *name, struct statx *what);

} // namespace quill::setup

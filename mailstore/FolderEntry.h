#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace quill::detail {

// Whether a folder entry is of a type (DT_REG, DT_DIR): the type readdir
// already gives, with one fstatat only where it gives none. A link is never
// taken for what it points at.
inline bool EntryIs(int dirFd, const struct dirent *entry, unsigned char type)
{
    if (entry->d_type != DT_UNKNOWN)
        return entry->d_type == type;
    struct stat st {};
    return ::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0
        && IFTODT(st.st_mode) == type;
}

} // namespace quill::detail

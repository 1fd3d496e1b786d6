#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace quill {

// The entries of an open folder, read by descriptor: the one folder reader
// of the store and of root's setup. The folder is read through a descriptor
// of its own, so the caller's descriptor and its offset are left alone.
class FolderReader
{
public:
    explicit FolderReader(int folderFd)
    {
        const int fd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        m_dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
        if (!m_dir) {
            m_error = errno;
            if (fd >= 0)
                ::close(fd);
        }
    }
    ~FolderReader()
    {
        if (m_dir)
            ::closedir(m_dir);
    }
    FolderReader(const FolderReader &) = delete;
    FolderReader &operator=(const FolderReader &) = delete;

    // False when the folder could not be opened for reading (error() tells
    // why).
    bool valid() const { return m_dir != nullptr; }
    // The folder read, for calls relative to it.
    int fd() const { return m_dir ? ::dirfd(m_dir) : -1; }

    // The next entry but "." and "..", or nullptr at the end or on a failed
    // read (error() then tells which).
    const dirent *next()
    {
        if (!m_dir)
            return nullptr;
        for (;;) {
            errno = 0;
            const dirent *entry = ::readdir(m_dir);
            if (!entry) {
                m_error = errno;
                return nullptr;
            }
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                return entry;
        }
    }
    // 0, or the errno of the open or of the read that failed.
    int error() const { return m_error; }

    // Whether an entry is of a type (DT_REG, DT_DIR): the type readdir
    // already gives, with one fstatat only where it gives none. A link is
    // never taken for what it points at.
    bool is(const dirent *entry, unsigned char type) const
    {
        if (entry->d_type != DT_UNKNOWN)
            return entry->d_type == type;
        struct stat st {};
        return ::fstatat(fd(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && IFTODT(st.st_mode) == type;
    }
    // A plain file of the kind a mail folder lists: a regular file whose
    // name does not begin with ".".
    bool isMailFile(const dirent *entry) const { return entry->d_name[0] != '.' && is(entry, DT_REG); }

private:
    DIR *m_dir = nullptr;
    int m_error = 0;
};

} // namespace quill

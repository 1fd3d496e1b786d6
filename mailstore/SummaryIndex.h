#pragma once

// What SummaryCache keeps of one folder, and its form on disk: the index
// file that carries the summaries from one run to the next. Internal to the
// mail store (and its tests and fuzzer).

#include "mailstore/MailRow.h"

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace quill::detail {

// The file identity that stands for its contents. The device is left out:
// a plain file lies on its folder's, and device numbers are not stable on a
// network volume.
struct Identity
{
    uint64_t ino = 0;
    int64_t size = 0;
    int64_t mtime = 0; // nanoseconds
    int64_t ctime = 0; // moved too when the file is given to another account

    Identity() = default;
    explicit Identity(const struct stat &st)
        : ino(st.st_ino), size(st.st_size), mtime(Nanoseconds(st.st_mtim)), ctime(Nanoseconds(st.st_ctim))
    {
    }

    static int64_t Nanoseconds(const timespec &t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

    friend bool operator==(const Identity &, const Identity &) = default;
};

// The names of one folder's plain files in the order the folder gives them,
// packed into one buffer: a listing of 100,000 names makes no allocation
// per name.
struct NameList
{
    std::string bytes;            // every name followed by its NUL
    std::vector<uint32_t> starts; // where each name begins

    qsizetype size() const { return qsizetype(starts.size()); }
    const char *at(qsizetype i) const { return bytes.data() + starts[size_t(i)]; }
    size_t length(qsizetype i) const
    {
        const size_t end = size_t(i) + 1 < starts.size() ? starts[size_t(i) + 1] : bytes.size();
        return end - starts[size_t(i)] - 1;
    }
    void add(const char *name) { add(name, std::strlen(name)); }
    void add(const char *name, size_t length)
    {
        starts.push_back(uint32_t(bytes.size()));
        bytes.append(name, length);
        bytes.push_back('\0');
    }
    friend bool operator==(const NameList &a, const NameList &b)
    {
        return a.starts == b.starts && a.bytes == b.bytes;
    }
};

// What the cache holds of one folder, by display position: the rows,
// handed out shared so that listing an unchanged folder copies nothing, and
// for each row its file's identity and place in the folder's own listing.
struct CachedFolder
{
    QList<MailRow> rows;
    std::vector<Identity> identities;
    std::vector<uint8_t> settled;   // the identity can stand for the contents
    std::vector<uint32_t> listedAt; // position in the folder's own listing

    qsizetype size() const { return rows.size(); }
    void resize(qsizetype n)
    {
        rows.resize(n);
        identities.resize(size_t(n));
        settled.resize(size_t(n));
        listedAt.resize(size_t(n));
    }
};

// The key of the display order an index was sorted for: another language
// sorts names otherwise, and the stored order is then not used.
QByteArray OrderKey();

// An index file's bytes for a folder (known by its inode number) listed
// under an order key, given to put a piece at a time (a piece of at most
// 64 KiB), so that the whole file is never in memory beside the rows. False
// as soon as put is.
bool EncodeIndex(const CachedFolder &folder, uint64_t folderIno, QByteArrayView orderKey,
                 const std::function<bool(QByteArrayView)> &put);
// The same, whole.
QByteArray EncodeIndex(const CachedFolder &folder, uint64_t folderIno, QByteArrayView orderKey);
// The folder an index file describes; nullptr unless the bytes are a whole
// index of this version, unchanged since written, for that folder and key.
std::unique_ptr<CachedFolder> DecodeIndex(QByteArrayView bytes, uint64_t folderIno, QByteArrayView orderKey);
// The same, read from an open file of that size a piece at a time, so that
// the file's bytes and the folder made of them are never in memory at once.
std::unique_ptr<CachedFolder> DecodeIndexFile(int fd, uint64_t size, uint64_t folderIno, QByteArrayView orderKey);

} // namespace quill::detail

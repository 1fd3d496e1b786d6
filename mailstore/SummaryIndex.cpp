#include "mailstore/SummaryIndex.h"

#include <QLocale>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <type_traits>

#include <unistd.h>

namespace quill::detail {

namespace {

// The file begins with its kind and version; a file of another version is
// not read but rebuilt. Numbers are in this machine's byte order, which the
// byte-order mark read back checks (a home shared between machines).
constexpr char Magic[8] = {'Q', 'U', 'I', 'L', 'L', 'I', 'X', '\n'};
constexpr uint32_t Version = 3;
constexpr uint32_t ByteOrderMark = 0x01020304;

enum EntryFlag : uint8_t { Settled = 1, Readable = 2, Mail = 4 };

// One entry's fixed part: the file's identity, its writer (its owner, or
// on the reader's own file the writer recorded there), its place in the
// folder's own listing, its flags, and the lengths of the name and fields
// that follow. Entries come in display order.
struct EntryHead
{
    uint64_t ino;
    int64_t size;
    int64_t mtime;
    int64_t ctime;
    uint32_t writer;
    uint32_t listedAt;
    uint8_t flags;
    uint8_t ends[3];
    uint16_t nameLength;
    uint16_t fieldsLength; // the From tail included
    uint8_t tailLength;
    uint8_t reserved[7]; // zero
};
static_assert(sizeof(EntryHead) == 56 && std::is_trivially_copyable_v<EntryHead>);

struct FileHead
{
    char magic[8];
    uint32_t byteOrder;
    uint32_t version;
    uint64_t folderIno;
    uint32_t count;
    uint32_t keyLength;
};
static_assert(sizeof(FileHead) == 32 && std::is_trivially_copyable_v<FileHead>);

using Checksum = uint32_t;

Checksum Crc(Checksum crc, const char *data, size_t size)
{
    return Checksum(::crc32_z(crc, reinterpret_cast<const Bytef *>(data), size));
}

// Takes the body of an index (all but its checksum) off the front, piece by
// piece, keeping the checksum of what it took; never past the body's end.
// Source::take(to, n) gives the next n bytes of the file.
template <typename Source>
class Reader
{
public:
    Reader(Source &source, uint64_t bodySize) : m_source(source), m_left(bodySize) {}

    template <typename T>
    bool get(T &value)
    {
        return take(reinterpret_cast<char *>(&value), sizeof value);
    }
    bool get(qsizetype length, QByteArray &run)
    {
        if (uint64_t(length) > m_left)
            return false;
        run = QByteArray(length, Qt::Uninitialized);
        return take(run.data(), size_t(length));
    }
    uint64_t left() const { return m_left; }
    // True when the body was taken whole and the stored checksum follows it.
    bool whole()
    {
        Checksum stored = 0;
        return m_left == 0 && m_source.take(reinterpret_cast<char *>(&stored), sizeof stored) && stored == m_crc;
    }

private:
    bool take(char *to, size_t n)
    {
        if (n > m_left || !m_source.take(to, n))
            return false;
        m_left -= n;
        m_crc = Crc(m_crc, to, n);
        return true;
    }

    Source &m_source;
    uint64_t m_left;
    Checksum m_crc = Crc(0, nullptr, 0);
};

struct ViewSource
{
    QByteArrayView rest;
    bool take(char *to, size_t n)
    {
        if (size_t(rest.size()) < n)
            return false;
        if (n > 0)
            std::memcpy(to, rest.data(), n);
        rest = rest.sliced(qsizetype(n));
        return true;
    }
};

// Reads a file through a small buffer.
class FileSource
{
public:
    explicit FileSource(int fd) : m_fd(fd) {}
    bool take(char *to, size_t n)
    {
        while (n > 0) {
            if (m_at == m_end && !fill())
                return false;
            const size_t part = std::min(n, m_end - m_at);
            std::memcpy(to, m_buffer + m_at, part);
            m_at += part;
            to += part;
            n -= part;
        }
        return true;
    }

private:
    bool fill()
    {
        for (;;) {
            const ssize_t got = ::read(m_fd, m_buffer, sizeof m_buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            m_at = 0;
            m_end = size_t(got);
            return true;
        }
    }

    int m_fd;
    char m_buffer[65536];
    size_t m_at = 0;
    size_t m_end = 0;
};

// A name a listing can hold: not empty, not hidden, one path component.
bool ListableName(QByteArrayView name)
{
    return !name.isEmpty() && name.front() != '.' && !name.contains('/') && !name.contains('\0');
}

template <typename Source>
std::unique_ptr<CachedFolder> Decode(Source &source, uint64_t size, uint64_t folderIno, QByteArrayView orderKey)
{
    if (size < sizeof(FileHead) + sizeof(Checksum))
        return nullptr;
    Reader<Source> reader(source, size - sizeof(Checksum));
    FileHead head {};
    QByteArray key;
    if (!reader.get(head) || std::memcmp(head.magic, Magic, sizeof Magic) != 0 || head.byteOrder != ByteOrderMark
        || head.version != Version || head.folderIno != folderIno || !reader.get(head.keyLength, key)
        || key != orderKey) {
        return nullptr;
    }
    // Every entry takes at least its fixed part and a name.
    if (head.count > reader.left() / (sizeof(EntryHead) + 1))
        return nullptr;

    auto folder = std::make_unique<CachedFolder>();
    const qsizetype n = qsizetype(head.count);
    folder->resize(n);
    std::vector<bool> listed(static_cast<size_t>(n));
    for (qsizetype k = 0; k < n; ++k) {
        EntryHead entry {};
        QByteArray data;
        if (!reader.get(entry) || entry.listedAt >= head.count || listed[entry.listedAt]
            || std::any_of(std::begin(entry.reserved), std::end(entry.reserved), [](uint8_t b) { return b != 0; })
            || (entry.flags & ~(Settled | Readable | Mail)) != 0
            // Only a file that could be read has an identity to trust.
            || ((entry.flags & Settled) && !(entry.flags & Readable))
            || !reader.get(qsizetype(entry.nameLength) + entry.fieldsLength, data)
            || !ListableName(QByteArrayView(data).first(entry.nameLength))) {
            return nullptr;
        }
        MailRow &row = folder->rows[k];
        row.readable = entry.flags & Readable;
        row.writer = entry.writer;
        if (!row.setStored(std::move(data), entry.nameLength, entry.ends, entry.tailLength, entry.flags & Mail))
            return nullptr;
        Identity &identity = folder->identities[size_t(k)];
        identity.ino = entry.ino;
        identity.size = entry.size;
        identity.mtime = entry.mtime;
        identity.ctime = entry.ctime;
        folder->settled[size_t(k)] = entry.flags & Settled;
        folder->listedAt[size_t(k)] = entry.listedAt;
        listed[entry.listedAt] = true;
    }
    return reader.whole() ? std::move(folder) : nullptr;
}

} // namespace

QByteArray OrderKey()
{
    // The collation comes with the toolkit's version.
    return QLocale().name().toUtf8() + ' ' + qVersion();
}

bool EncodeIndex(const CachedFolder &folder, uint64_t folderIno, QByteArrayView orderKey,
                 const std::function<bool(QByteArrayView)> &put)
{
    constexpr qsizetype PieceSize = 65536;
    QByteArray piece;
    piece.reserve(PieceSize);
    Checksum crc = Crc(0, nullptr, 0);
    const auto flush = [&] {
        crc = Crc(crc, piece.constData(), size_t(piece.size()));
        const bool ok = piece.isEmpty() || put(piece);
        piece.clear();
        return ok;
    };
    // Appends, handing on the piece before it would grow past its size.
    const auto append = [&](QByteArrayView bytes) {
        if (piece.size() + bytes.size() > PieceSize && !flush())
            return false;
        piece.append(bytes);
        return true;
    };
    const auto bytesOf = [](const auto &value) {
        return QByteArrayView(reinterpret_cast<const char *>(&value), qsizetype(sizeof value));
    };

    FileHead head {};
    std::memcpy(head.magic, Magic, sizeof Magic);
    head.byteOrder = ByteOrderMark;
    head.version = Version;
    head.folderIno = folderIno;
    head.count = uint32_t(folder.size());
    head.keyLength = uint32_t(orderKey.size());
    if (!append(bytesOf(head)) || !append(orderKey))
        return false;
    for (qsizetype k = 0; k < folder.size(); ++k) {
        const MailRow &row = folder.rows.at(k);
        const Identity &identity = folder.identities[size_t(k)];
        const bool settled = folder.settled[size_t(k)] && row.readable;
        EntryHead entry {};
        entry.ino = identity.ino;
        entry.size = identity.size;
        entry.mtime = identity.mtime;
        entry.ctime = identity.ctime;
        entry.writer = row.writer;
        entry.listedAt = folder.listedAt[size_t(k)];
        entry.flags = uint8_t((settled ? Settled : 0) | (row.readable ? Readable : 0) | (row.mail ? Mail : 0));
        const std::array<unsigned char, 3> ends = row.storedEnds();
        std::memcpy(entry.ends, ends.data(), sizeof entry.ends);
        entry.tailLength = row.storedTailLength();
        entry.nameLength = uint16_t(row.fileName().size());
        entry.fieldsLength = uint16_t(row.storedFields().size());
        if (!append(bytesOf(entry)) || !append(row.fileName()) || !append(row.storedFields()))
            return false;
    }
    if (!flush())
        return false;
    return put(bytesOf(crc));
}

QByteArray EncodeIndex(const CachedFolder &folder, uint64_t folderIno, QByteArrayView orderKey)
{
    QByteArray out;
    EncodeIndex(folder, folderIno, orderKey, [&out](QByteArrayView piece) {
        out.append(piece);
        return true;
    });
    return out;
}

std::unique_ptr<CachedFolder> DecodeIndex(QByteArrayView bytes, uint64_t folderIno, QByteArrayView orderKey)
{
    ViewSource source {bytes};
    return Decode(source, uint64_t(bytes.size()), folderIno, orderKey);
}

std::unique_ptr<CachedFolder> DecodeIndexFile(int fd, uint64_t size, uint64_t folderIno, QByteArrayView orderKey)
{
    FileSource source(fd);
    return Decode(source, size, folderIno, orderKey);
}

} // namespace quill::detail

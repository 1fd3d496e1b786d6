#include "mailstore/SummaryIndex.h"

#include <QLocale>

#include <zlib.h>

#include <type_traits>

namespace quill::detail {

namespace {

// The file begins with its kind and version; a file of another version is
// not read but rebuilt. Numbers are in this machine's byte order, which the
// magic number read back checks too.
constexpr char Magic[8] = {'Q', 'U', 'I', 'L', 'L', 'I', 'X', '\n'};
constexpr uint32_t Version = 1;
constexpr uint32_t ByteOrderMark = 0x01020304;

enum EntryFlag : uint8_t { Settled = 1, Readable = 2, Mail = 4 };

// One entry's fixed part: the file's identity, its place in the display
// order, its flags, and the lengths of the name and fields that follow.
struct EntryHead
{
    uint64_t ino;
    int64_t size;
    int64_t mtime;
    int64_t ctime;
    uint32_t shownAt;
    uint8_t flags;
    uint8_t ends[3];
    uint16_t nameLength;
    uint16_t fieldsLength;
    uint32_t reserved; // zero
};
static_assert(sizeof(EntryHead) == 48 && std::is_trivially_copyable_v<EntryHead>);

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

template <typename T>
void Put(QByteArray &out, const T &value)
{
    out.append(reinterpret_cast<const char *>(&value), sizeof value);
}

uint32_t Checksum(QByteArrayView bytes)
{
    return uint32_t(::crc32_z(0, reinterpret_cast<const Bytef *>(bytes.data()), size_t(bytes.size())));
}

// Reads fixed parts and byte runs off the front of the bytes, refusing to
// run past their end.
class Reader
{
public:
    explicit Reader(QByteArrayView bytes) : m_rest(bytes) {}

    template <typename T>
    bool get(T &value)
    {
        if (m_rest.size() < qsizetype(sizeof value))
            return false;
        std::memcpy(&value, m_rest.data(), sizeof value);
        m_rest = m_rest.sliced(sizeof value);
        return true;
    }
    bool get(qsizetype length, QByteArrayView &run)
    {
        if (m_rest.size() < length)
            return false;
        run = m_rest.first(length);
        m_rest = m_rest.sliced(length);
        return true;
    }
    qsizetype left() const { return m_rest.size(); }

private:
    QByteArrayView m_rest;
};

// A name a listing can hold: not empty, not hidden, one path component.
bool ListableName(QByteArrayView name)
{
    return !name.isEmpty() && name.front() != '.' && !name.contains('/') && !name.contains('\0');
}

} // namespace

QByteArray OrderKey()
{
    return QLocale().name().toUtf8();
}

QByteArray EncodeIndex(const CachedFolder &folder, uint64_t folderIno, QByteArrayView orderKey)
{
    QByteArray out;
    out.reserve(qsizetype(sizeof(FileHead)) + orderKey.size() + folder.names.size() * 64
                + qsizetype(folder.names.bytes.size()) + 4);
    FileHead head {};
    std::memcpy(head.magic, Magic, sizeof Magic);
    head.byteOrder = ByteOrderMark;
    head.version = Version;
    head.folderIno = folderIno;
    head.count = uint32_t(folder.names.size());
    head.keyLength = uint32_t(orderKey.size());
    Put(out, head);
    out.append(orderKey);
    for (qsizetype i = 0; i < folder.names.size(); ++i) {
        const CachedFolder::File &file = folder.files[size_t(i)];
        const MailRow &row = folder.rows.at(file.shownAt);
        EntryHead entry {};
        entry.ino = file.identity.ino;
        entry.size = file.identity.size;
        entry.mtime = file.identity.mtime;
        entry.ctime = file.identity.ctime;
        entry.shownAt = file.shownAt;
        entry.flags = uint8_t((file.settled ? Settled : 0) | (row.readable ? Readable : 0) | (row.mail ? Mail : 0));
        const unsigned char *ends = row.storedEnds();
        std::memcpy(entry.ends, ends, sizeof entry.ends);
        entry.nameLength = uint16_t(folder.names.length(i));
        entry.fieldsLength = uint16_t(row.storedFields().size());
        Put(out, entry);
        out.append(folder.names.at(i), qsizetype(entry.nameLength));
        out.append(row.storedFields());
    }
    Put(out, Checksum(out));
    return out;
}

std::unique_ptr<CachedFolder> DecodeIndex(QByteArrayView bytes, uint64_t folderIno, QByteArrayView orderKey)
{
    uint32_t stored = 0;
    if (bytes.size() < qsizetype(sizeof(FileHead) + sizeof stored))
        return nullptr;
    std::memcpy(&stored, bytes.data() + bytes.size() - sizeof stored, sizeof stored);
    bytes.chop(sizeof stored);
    if (Checksum(bytes) != stored)
        return nullptr;

    Reader reader(bytes);
    FileHead head {};
    QByteArrayView key;
    if (!reader.get(head) || std::memcmp(head.magic, Magic, sizeof Magic) != 0 || head.byteOrder != ByteOrderMark
        || head.version != Version || head.folderIno != folderIno || !reader.get(head.keyLength, key)
        || key != orderKey) {
        return nullptr;
    }
    // Every entry takes at least its fixed part and a name.
    if (head.count > uint64_t(reader.left()) / (sizeof(EntryHead) + 1))
        return nullptr;

    auto folder = std::make_unique<CachedFolder>();
    const qsizetype n = qsizetype(head.count);
    folder->files.resize(size_t(n));
    folder->order.assign(size_t(n), -1);
    folder->rows.resize(n);
    folder->names.starts.reserve(size_t(n));
    for (qsizetype i = 0; i < n; ++i) {
        EntryHead entry {};
        QByteArrayView name, fields;
        if (!reader.get(entry) || !reader.get(entry.nameLength, name) || !reader.get(entry.fieldsLength, fields)
            || !ListableName(name) || entry.shownAt >= head.count || folder->order[entry.shownAt] != -1
            || entry.reserved != 0 || (entry.flags & ~(Settled | Readable | Mail)) != 0
            // Only a file that could be read has an identity to trust.
            || ((entry.flags & Settled) && !(entry.flags & Readable))) {
            return nullptr;
        }
        MailRow &row = folder->rows[entry.shownAt];
        row.setFileName(name.toByteArray());
        row.readable = entry.flags & Readable;
        if (!row.setStoredFields(fields.toByteArray(), entry.ends, entry.flags & Mail))
            return nullptr;
        CachedFolder::File &file = folder->files[size_t(i)];
        file.identity.ino = entry.ino;
        file.identity.size = entry.size;
        file.identity.mtime = entry.mtime;
        file.identity.ctime = entry.ctime;
        file.shownAt = entry.shownAt;
        file.settled = entry.flags & Settled;
        folder->order[entry.shownAt] = i;
        folder->names.add(name.data(), size_t(name.size()));
    }
    if (reader.left() != 0)
        return nullptr;
    return folder;
}

} // namespace quill::detail

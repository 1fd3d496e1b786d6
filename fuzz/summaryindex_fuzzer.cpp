// Fuzzes the summary index reader: any bytes under the index's name are
// either refused or give a folder whose rows are sound, and a folder read
// from an index writes back exactly those bytes. The input is the file
// without its checksum, which is added here, so that the fuzzer explores
// what lies behind it rather than the checksum itself.

#include "FuzzCheck.h"

#include "mailstore/SummaryIndex.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

using namespace quill;
using quill::fuzz::Check;
using quill::fuzz::Shown;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const uint32_t crc = uint32_t(::crc32_z(0, data, size));
    bytes.append(reinterpret_cast<const char *>(&crc), sizeof crc);

    // The folder and the order key the file claims, so that the reader gets
    // past them: the fields at 16 (inode) and 28 (key length, key after).
    uint64_t ino = 0;
    uint32_t keyLength = 0;
    if (size >= 32) {
        std::memcpy(&ino, data + 16, sizeof ino);
        std::memcpy(&keyLength, data + 28, sizeof keyLength);
    }
    const QByteArrayView key = QByteArrayView(bytes).sliced(std::min<qsizetype>(32, qsizetype(size)))
                                   .first(std::min<qsizetype>(keyLength, std::max<qsizetype>(0, qsizetype(size) - 32)));

    const std::unique_ptr<detail::CachedFolder> folder = detail::DecodeIndex(bytes, ino, key);
    if (!folder)
        return 0;

    const qsizetype n = folder->names.size();
    Check(qsizetype(folder->files.size()) == n && qsizetype(folder->order.size()) == n && folder->rows.size() == n,
          "every part of the folder has one entry per file", [&]() -> QByteArray { return Shown(bytes); });
    for (qsizetype i = 0; i < n; ++i) {
        const detail::CachedFolder::File &file = folder->files[size_t(i)];
        Check(file.shownAt < uint32_t(n) && folder->order[file.shownAt] == i, "the display order is a permutation",
              [&]() -> QByteArray { return Shown(bytes); });
        const MailRow &row = folder->rows.at(file.shownAt);
        Check(row.fileName() == QByteArrayView(folder->names.at(i), qsizetype(folder->names.length(i))),
              "each row carries its file's name", [&]() -> QByteArray { return Shown(bytes); });
        Check(!file.settled || row.readable, "only a readable file's identity is trusted",
              [&]() -> QByteArray { return Shown(bytes); });
        // The fields cut apart as the list shows them.
        const qsizetype total = row.date().size() + row.time().size() + row.from().size() + row.subject().size();
        Check(total == row.storedFields().size(), "the four fields cover the stored ones",
              [&]() -> QByteArray { return Shown(bytes); });
    }
    const QByteArray again = detail::EncodeIndex(*folder, ino, key);
    Check(again == bytes, "a folder read from an index writes back the same bytes",
          [&]() -> QByteArray { return "read:  " + Shown(bytes) + "\nwrote: " + Shown(again); });
    return 0;
}

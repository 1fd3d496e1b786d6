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
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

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

    const qsizetype n = folder->size();
    const auto input = [&]() -> QByteArray { return Shown(bytes); };
    Check(qsizetype(folder->identities.size()) == n && qsizetype(folder->settled.size()) == n
              && qsizetype(folder->listedAt.size()) == n,
          "every part of the folder has one entry per row", input);
    std::vector<bool> listed(static_cast<size_t>(n));
    for (qsizetype k = 0; k < n; ++k) {
        const uint32_t at = folder->listedAt[size_t(k)];
        Check(at < uint32_t(n) && !listed[at], "the places in the folder's listing are a permutation", input);
        listed[at] = true;
        const MailRow &row = folder->rows.at(k);
        Check(!folder->settled[size_t(k)] || row.readable, "only a readable file's identity is trusted", input);
        Check(!row.fileName().isEmpty() && !row.fileName().contains('/'), "each row names a file of the folder",
              input);
        Check(row.fromTail().size() <= MailRow::MaxFromTail
                  && row.claimedSender().size() <= row.from().size() + row.fromTail().size(),
              "the sender a row claims is made of its From field and tail", input);
    }
    // Read a piece at a time from a file, the same folder.
    const int fd = ::memfd_create("index", MFD_CLOEXEC);
    Check(fd >= 0 && ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size()
              && ::lseek(fd, 0, SEEK_SET) == 0,
          "a memory file holds the input", input);
    const std::unique_ptr<detail::CachedFolder> fromFile = detail::DecodeIndexFile(fd, uint64_t(bytes.size()), ino, key);
    ::close(fd);
    Check(fromFile && fromFile->rows == folder->rows && fromFile->listedAt == folder->listedAt,
          "the file is read as its bytes are", input);
    const QByteArray again = detail::EncodeIndex(*folder, ino, key);
    Check(again == bytes, "a folder read from an index writes back the same bytes",
          [&]() -> QByteArray { return "read:  " + Shown(bytes) + "\nwrote: " + Shown(again); });
    return 0;
}

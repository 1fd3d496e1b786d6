/*
 * Tells who wrote a mail file and whether that writer is the account its From line names. The
 * file's owner decides, or a user id recorded in an extended attribute in folders where records
 * count. WriterPlaceOf settles once per folder whether records count, MailWriterOf picks each
 * file's writer, and RecordMailWriterAt marks a copy. WriterCheck caches account lookups both ways
 * until forget.
 */
#include "mailstore/MailWriter.h"

#include "mailstore/Fd.h"
#include "mailstore/ShiftJis.h"
#include "mailstore/ShownText.h"
#include "mailstore/MailRow.h"


#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace quill {

namespace {

// A user id has at most ten digits.
constexpr qsizetype RecordLimit = 16;

} // namespace

// Example: "0" gives 0; "007", "" and "4294967296" (past 32 bits) give nothing. "4294967295",
// which is how QByteArray::number writes UnknownWriter, is accepted.
std::optional<uid_t> ParseRecordedWriter(QByteArrayView value)
{
    // Written by RecordMailWriterAt only: one spelling per id.
    if (value.isEmpty() || value.size() > 10 || (value.size() > 1 && value.front() == '0'))
        return std::nullopt;
    unsigned long long uid = 0;
    for (const char c : value) {
        if (c < '0' || c > '9')
            return std::nullopt;
        uid = uid * 10 + unsigned(c - '0');
    }
    if (uid > 0xffffffffull)
        return std::nullopt;
    return uid_t(uid);
}

WriterPlace WriterPlaceOf(const struct stat &folder)
{
    const uid_t reader = ::geteuid();
    // Only a folder of the reader's that grants group and others nothing qualifies: 0700 does,
    // 0750 does not.
    return {reader, folder.st_uid == reader && (folder.st_mode & 077) == 0};
}

WriterPlace WriterPlaceOf(int folderFd)
{
    struct stat folder {};
    // A folder that cannot be examined is treated as one whose records are not believed.
    if (::fstat(folderFd, &folder) != 0)
        return {::geteuid(), false};
    return WriterPlaceOf(folder);
}

uid_t MailWriterOf(int fd, const struct stat &info, const WriterPlace &place)
{
    // On a file of another account's a record would be that account's word.
    if (info.st_uid != place.reader)
        return info.st_uid;
    // A file of hers that others may write (a copy an older version made
    // of another account's mail) may hold anyone's words and record.
    if (info.st_mode & (S_IWGRP | S_IWOTH))
        return UnknownWriter;
    if (!place.recordsBelieved)
        return info.st_uid;
    char value[RecordLimit];
    const ssize_t got = ::fgetxattr(fd, WriterAttribute, value, sizeof value);
    // With no attribute, an empty one or one too long for the buffer, the owner is the writer; a
    // malformed value below gives the same result.
    if (got <= 0)
        return info.st_uid;
    return ParseRecordedWriter(QByteArrayView(value, got)).value_or(info.st_uid);
}

bool RecordMailWriterAt(int sourceFd, const struct stat &source, const WriterPlace &sourcePlace, int savedFd,
                        const QByteArray &savedName)
{
    // The copy is reopened by name without following links and must be a regular file of the
    // reader's, so the record never lands on a file someone else put there.
    const Fd copy(::openat(savedFd, savedName.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!copy.valid() || ::fstat(copy.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != sourcePlace.reader)
        return false;
    // The source's writer comes from MailWriterOf in the source's folder, so copying from a folder
    // where records are believed carries the recorded writer on.
    const QByteArray value = QByteArray::number(MailWriterOf(sourceFd, source, sourcePlace));
    return ::fsetxattr(copy.get(), WriterAttribute, value.constData(), size_t(value.size()), 0) == 0;
}

QByteArray ClaimedSender(QByteArrayView line0)
{
    // The first 7 bytes are dropped unchecked, and only spaces are trimmed from the end.
    QByteArrayView name = line0.size() > 7 ? line0.sliced(7) : QByteArrayView();
    while (!name.isEmpty() && name.back() == ' ')
        name.chop(1);
    return name.toByteArray();
}

WriterCheck::WriterCheck(AccountLookup &accounts, uid_t reader)
    : m_accounts(accounts)
    , m_reader(reader)
{
}

QByteArray WriterCheck::forger(uid_t writer, const QByteArray &claimed)
{
    if (writer == 0 || writer == m_reader)
        return {};
    if (writer == UnknownWriter)
        return UnknownWriterName().toLocal8Bit();
    auto uid = m_uids.constFind(claimed);
    if (uid == m_uids.cend()) {
        // Mail carries names in Shift-JIS; the account database in the
        // system's encoding.
        uid = m_uids.insert(claimed, m_accounts.accountUid(DecodeSjis(claimed).toLocal8Bit()));
    }
    if (*uid == writer)
        return {};
    auto name = m_names.constFind(writer);
    if (name == m_names.cend())
        name = m_names.insert(writer, m_accounts.accountName(writer).value_or("uid " + QByteArray::number(writer)));
    return *name;
}

QByteArray WriterCheck::forger(const MailRow &row)
{
    // Most rows are settled here, without making the claimed name.
    if (row.writer == 0 || row.writer == m_reader)
        return {};
    return forger(row.writer, row.claimedSender());
}

void WriterCheck::forget()
{
    // Both caches are cleared, so later calls see account changes.
    m_names.clear();
    m_uids.clear();
}

QString UnknownWriterName()
{
    return QStringLiteral("不明な書き手");
}

QString WriterNotice(const QByteArray &writer, const QByteArray &claimed)
{
    // The writer is decoded from the system's encoding and the claimed sender from Shift-JIS. Each
    // passes through OneLine before it is inserted.
    return QStringLiteral("このメールは %1 が書きました（差出人 : %2）")
        .arg(OneLine(QString::fromLocal8Bit(writer)), OneLine(DecodeSjis(claimed)));
}

QString MarkedSenderCell(const QByteArray &writer, const QByteArray &claimed)
{
    return QStringLiteral("※%1（%2）").arg(OneLine(QString::fromLocal8Bit(writer)), OneLine(DecodeSjis(claimed)));
}

} // namespace quill

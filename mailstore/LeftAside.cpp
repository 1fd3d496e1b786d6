/*
 * Remembers, in a record file of the cache folder, which mails left in put-aside folders she has
 * already been told of, and builds the text that tells her of them. NotToldBefore reads the record
 * as a set of device-and-inode lines, keeps the mails not in it, and rewrites the record to list
 * the current mails. LeftAsideText gives one line per mail with its reason.
 */
#include "mailstore/LeftAside.h"

#include "mailstore/FileIo.h"
#include "mailstore/ShownText.h"

#include <QFile>
#include <QSet>

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace quill {

namespace {

// A record larger than this was not written by us; it is read as empty.
constexpr qsizetype RecordLimit = 1 << 20;

QByteArray Identity(const LeftAsideMail &mail)
{
    // Device 2049 and inode 131 give "2049 131"; the record holds one of these per line.
    return QByteArray::number(quint64(mail.device)) + ' ' + QByteArray::number(quint64(mail.inode));
}

QSet<QByteArray> ReadRecord(int cacheFd)
{
    QSet<QByteArray> told;
    const Fd fd(OpenMailFileAt(cacheFd, LeftAsideRecordName));
    struct stat st {};
    // A missing record, one owned by another user or one over RecordLimit reads as empty, so every
    // mail counts as new.
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid() || st.st_size > RecordLimit)
        return told;
    QByteArray bytes(qsizetype(st.st_size), Qt::Uninitialized);
    qsizetype got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + got, size_t(bytes.size() - got));
        if (n < 0 && errno == EINTR)
            continue;
        // End of file or an error stops reading, and the bytes already read are kept.
        if (n <= 0)
            break;
        got += n;
    }
    bytes.truncate(got);
    for (const QByteArray &line : bytes.split('\n'))
        if (!line.isEmpty())
            told.insert(line);
    return told;
}

QString ReasonText(int error)
{
    // Permission errors get a fixed text; any other errno is shown by its number.
    if (error == EPERM || error == EACCES)
        return QStringLiteral("ほかのユーザーのフォルダにあり、移せません");
    return QStringLiteral("移せません (エラー %1)").arg(error);
}

} // namespace

QList<LeftAsideMail> NotToldBefore(int cacheFd, const QList<LeftAsideMail> &left)
{
    if (cacheFd < 0)
        return left;
    const QSet<QByteArray> told = ReadRecord(cacheFd);
    QList<LeftAsideMail> fresh;
    QByteArray record;
    for (const LeftAsideMail &mail : left) {
        const QByteArray identity = Identity(mail);
        if (!told.contains(identity))
            fresh.append(mail);
        record += identity + '\n';
    }
    // The rewrite is skipped only when nothing is new and the record holds as many identities as
    // left has mails.
    if (!fresh.isEmpty() || told.size() != left.size())
        ReplaceFileAt(cacheFd, LeftAsideRecordName, [&](const auto &put) { return put(record); });
    return fresh;
}

QString LeftAsideText(const QList<LeftAsideMail> &left)
{
    if (left.isEmpty())
        return {};
    QStringList lines;
    for (const LeftAsideMail &mail : left)
        lines.append(OneLine(QFile::decodeName(mail.folder) + QLatin1Char('/') + QFile::decodeName(mail.name))
                     + QStringLiteral("  (") + ReasonText(mail.error) + QLatin1Char(')'));
    return ListedMailsText(QStringLiteral("次のメールは古い受信フォルダから移せなかったため、そのまま残しています。"), lines);
}

} // namespace quill

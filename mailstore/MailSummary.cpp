#include "mailstore/MailRow.h"

#include "mailstore/MailHead.h"

#include "mailstore/MailWriter.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace quill {

namespace {

// Most headers fit in one small read; a longer one is read on in bigger steps.
constexpr size_t FirstHeadRead = 512;
// ReadMailHeadAt cuts each later step short so that the head never grows past MailHeadLimit.
constexpr size_t FurtherHeadRead = 4096;

// Counts line ends under the line rule to see when lines 0 to 4 are whole.
class HeadScanner
{
public:
    // True once the head holds lines 0 to 4 whole (or the text has ended).
    bool feed(const char *data, size_t size)
    {
        for (size_t i = 0; i < size; ++i) {
            const char c = data[i];
            if (c == '\0')
                return true;
            // CR always ends a line, but LF ends one only when it does not follow a CR, so CR LF
            // counts once: "a\r\nb\n" gives two ends.
            if (c == '\r' || (c == '\n' && !m_afterCr))
                ++m_lineEnds;
            m_afterCr = c == '\r';
            if (m_lineEnds >= 5)
                return true;
        }
        return false;
    }

private:
    int m_lineEnds = 0;
    // Kept across calls, so that a CR LF split between two reads still counts as a single end, as
    // MailHeaderLines counts it.
    bool m_afterCr = false;
};

} // namespace

// Splits at CR, LF or CR LF into at most five lines, with the text ending at its first NUL. For
// "A\r\nB\nC" the lines are A, B and C, and count is 3.
HeaderLines MailHeaderLines(QByteArrayView text)
{
    HeaderLines lines;
    int count = 0;
    const char *p = text.data();
    qsizetype n = text.size();
    qsizetype start = 0;
    for (qsizetype i = 0; i < n && count < 5; ++i) {
        const char c = p[i];
        if (c == '\0') {
            n = i; // the text ends at its first NUL
            break;
        }
        if (c != '\r' && c != '\n')
            continue;
        lines.line[count++] = text.sliced(start, i - start);
        // Steps over the LF of a CR LF, so that it does not make an empty line.
        if (c == '\r' && i + 1 < n && p[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    // A last part without a line end still counts if it is not empty, so text that ends in a line
    // end adds no empty line.
    if (count < 5 && start < n)
        lines.line[count++] = text.sliced(start, n - start);
    lines.count = count;
    return lines;
}

MailSummary MailRow::summary() const
{
    return {date().toByteArray(), time().toByteArray(), from().toByteArray(), subject().toByteArray()};
}

QByteArray MailRow::claimedSender() const
{
    QByteArray line0 = "From : ";
    line0 += from();
    line0 += fromTail();
    return ClaimedSender(line0);
}

QString MailRow::name() const
{
    return QFile::decodeName(fileName().toByteArray());
}

namespace {

// A buffer of exactly the size asked for: rows are many and never grow.
QByteArray ExactBuffer(QByteArrayView name, qsizetype fieldsSize)
{
    // Only the name is copied; the bytes after it are left for the caller to fill.
    QByteArray data(name.size() + fieldsSize, Qt::Uninitialized);
    if (!name.isEmpty())
        std::memcpy(data.data(), name.data(), size_t(name.size()));
    return data;
}

} // namespace

// The stored fields and their lengths are kept; only the name in front of them changes.
void MailRow::setFileName(QByteArrayView bytes)
{
    const QByteArrayView fields = storedFields();
    QByteArray data = ExactBuffer(bytes, fields.size());
    if (!fields.isEmpty())
        std::memcpy(data.data() + bytes.size(), fields.data(), size_t(fields.size()));
    m_data = std::move(data);
    m_nameLength = static_cast<unsigned char>(bytes.size());
}

// ends holds the running end offsets of date, time and sender after the name. Date and time may
// take 8 bytes each, the sender 18, and the tail must fit in what is left. Example: ends {8,16,34}
// and tail 0 in a 40-byte field part leave 6 bytes for the subject.
bool MailRow::setStored(QByteArray data, qsizetype nameLength, const unsigned char ends[3],
                        unsigned char tailLength, bool isMail)
{
    if (nameLength < 0 || nameLength > 0xff || nameLength > data.size() || ends[0] > 8 || ends[1] < ends[0]
        || ends[1] - ends[0] > 8 || ends[2] < ends[1] || ends[2] - ends[1] > 18
        || ends[2] + qsizetype(tailLength) > data.size() - nameLength) {
        // On refusal the row is left as it was.
        return false;
    }
    m_data = std::move(data);
    m_nameLength = static_cast<unsigned char>(nameLength);
    m_dateLength = ends[0] & 0xf;
    m_timeLength = (ends[1] - ends[0]) & 0xf;
    m_fromLength = (ends[2] - ends[1]) & 0x1f;
    m_tailLength = tailLength;
    mail = isMail;
    return true;
}

// Drops every field, the writer and the mail flag, keeping only the file name.
void MailRow::clearFields()
{
    mail = false;
    writer = 0;
    m_data = ExactBuffer(fileName(), 0);
    m_dateLength = m_timeLength = m_fromLength = 0;
    m_tailLength = 0;
}

void MailRow::cut(QByteArrayView text)
{
    // The cuts of ReadMailSummary, written straight into the one buffer.
    const HeaderLines lines = MailHeaderLines(text);
    // Only text with all five lines counts as a mail, but shorter text still gives whatever fields
    // it has.
    mail = lines.count == 5;
    const auto part = [](QByteArrayView line, qsizetype from, qsizetype to) {
        // Returns bytes from..to of a line, clipped to its end, or nothing when the line is
        // shorter than from.
        return from < line.size() ? line.sliced(from, std::min(to, line.size()) - from) : QByteArrayView();
    };
    const QByteArrayView date = part(lines.line[2], 7, 15);
    const QByteArrayView time = part(lines.line[3], 7, 15);
    const QByteArrayView fromBytes = part(lines.line[0], 7, 25);
    const qsizetype fromWidth = std::min<qsizetype>(18, lines.line[0].size() + 15); // blank-filled
    const QByteArrayView subject = part(lines.line[4], 10, lines.line[4].size());
    const QByteArrayView tail = part(lines.line[0], 25, 25 + MaxFromTail);

    // The size is summed from the cuts, so the buffer holds the name and the fields exactly, in
    // that order.
    QByteArray data =
        ExactBuffer(fileName(), date.size() + time.size() + fromWidth + subject.size() + tail.size());
    char *out = data.data() + m_nameLength;
    const auto put = [&out](QByteArrayView bytes) {
        if (!bytes.isEmpty())
            std::memcpy(out, bytes.data(), size_t(bytes.size()));
        out += bytes.size();
    };
    put(date);
    m_dateLength = date.size() & 0xf;
    put(time);
    m_timeLength = time.size() & 0xf;
    put(fromBytes);
    std::memset(out, ' ', size_t(fromWidth - fromBytes.size()));
    out += fromWidth - fromBytes.size();
    m_fromLength = fromWidth & 0x1f;
    put(subject);
    put(tail);
    m_tailLength = static_cast<unsigned char>(tail.size());
    m_data = std::move(data);
}

// False when the file cannot be opened, is not a regular file, or a read fails other than by
// interruption. On success head holds the bytes read. The writer is told from the same descriptor,
// so it belongs to the file whose head was read.
bool ReadMailHeadAt(int dirFd, const char *name, std::string &head, struct stat &info, const WriterPlace *place,
                    uid_t *writer)
{
    head.clear();
    // O_NOFOLLOW refuses a link. O_NONBLOCK lets opening a FIFO return at once instead of waiting
    // for a writer; the regular-file check then refuses it.
    const int fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    HeadScanner scanner;
    size_t step = FirstHeadRead;
    while (ok) {
        const size_t before = head.size();
        head.resize(before + step);
        const ssize_t got = ::read(fd, head.data() + before, step);
        // Trims the unfilled part of the step, so that head holds only bytes actually read.
        head.resize(before + size_t(std::max<ssize_t>(got, 0)));
        if (got < 0) {
            // An interrupted read is tried again, and any other error ends the loop as a failure.
            ok = errno == EINTR;
            continue;
        }
        if (got == 0 || scanner.feed(head.data() + before, size_t(got)) || head.size() >= MailHeadLimit)
            break;
        // Example: a first read of 512 bytes, then 4096 per step, with the last step cut so the
        // head stops at MailHeadLimit.
        step = std::min(FurtherHeadRead, MailHeadLimit - head.size());
    }
    if (ok && place && writer)
        *writer = MailWriterOf(fd, info, *place);
    ::close(fd);
    return ok;
}

} // namespace quill

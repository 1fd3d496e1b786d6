#pragma once

#include "mailstore/MailFile.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <array>

#include <sys/types.h>

namespace quill {

struct WriterPlace;

// One row of a folder listing: a listed file's bare name and the fields cut
// from its header. A file that was listed but could not be read (gone, held
// open, turned into something other than a plain file) has readable false
// and empty fields; a caller that reads name by name raises
// MailError::cannotOpen(name) at that row.
//
// The name and the four fields share one buffer: a listing of 100,000 mails
// makes one allocation per row, and a row takes 32 bytes beside it.
struct MailRow
{
    // The file's name as shown: bytes that are not UTF-8 appear as
    // replacement characters.
    QString name() const;

    // The name's bytes as the folder holds them, for every call that reaches
    // the file, whatever their encoding. Kept as bytes: fewer than the
    // shown text takes, and the only form that always gives the file back.
    QByteArrayView fileName() const { return QByteArrayView(m_data).first(m_nameLength); }
    // Sets the name; the fields are kept.
    void setFileName(QByteArrayView bytes);
    // A buffer of its own, made on the calling thread, in place of one it
    // may share with a row made elsewhere.
    void copyBuffer() { m_data = QByteArray(m_data.constData(), m_data.size()); }

    QByteArrayView date() const { return field(0, end(0)); }
    QByteArrayView time() const { return field(end(0), end(1)); }
    QByteArrayView from() const { return field(end(1), end(2)); }
    QByteArrayView subject() const { return field(end(2), storedFields().size() - m_tailLength); }
    // What line 0 holds past the From field: the rest of a sender's name
    // longer than the column, at most MaxFromTail bytes.
    QByteArrayView fromTail() const { return field(storedFields().size() - m_tailLength, storedFields().size()); }
    static constexpr qsizetype MaxFromTail = 255;
    MailSummary summary() const;
    // The sender line 0 names whole (ClaimedSender of MailWriter.h).
    QByteArray claimedSender() const;

    // Cuts the fields from a file's text as ReadMailSummary does; the name
    // is kept.
    void cut(QByteArrayView text);
    void clearFields();

    // The fields as kept, one after another (the From tail last), where the
    // first three end and how long the tail is: the form an index file
    // stores.
    QByteArrayView storedFields() const { return QByteArrayView(m_data).sliced(m_nameLength); }
    std::array<unsigned char, 3> storedEnds() const
    {
        return {static_cast<unsigned char>(end(0)), static_cast<unsigned char>(end(1)),
                static_cast<unsigned char>(end(2))};
    }
    unsigned char storedTailLength() const { return m_tailLength; }
    // Takes a row back from that form: data holds the name (nameLength
    // bytes) and then the fields. False (and nothing changed) when the parts
    // do not fit together, or are longer than a cut makes them.
    bool setStored(QByteArray data, qsizetype nameLength, const unsigned char ends[3], unsigned char tailLength,
                   bool isMail);

    friend bool operator==(const MailRow &, const MailRow &) = default;

private:
    QByteArrayView field(qsizetype from, qsizetype to) const { return storedFields().sliced(from, to - from); }
    // Where Date (i = 0), Time and From end in the fields.
    qsizetype end(int i) const
    {
        return m_dateLength + (i > 0 ? m_timeLength : 0) + (i > 1 ? m_fromLength : 0);
    }

    // The members in this order fill 8 bytes beside the buffer.
public:
    bool readable : 1 = true;
    // The file has the five header lines a mail begins with (not so for
    // binary junk, or text with a NUL before its fifth line break).
    bool mail : 1 = true;

private:
    unsigned short m_dateLength : 4 = 0; // at most 8
    unsigned short m_timeLength : 4 = 0; // at most 8
    unsigned short m_fromLength : 5 = 0; // at most 18
    unsigned char m_nameLength = 0;      // a file name has at most 255 bytes
    unsigned char m_tailLength = 0;

public:
    // Who wrote the file, as MailWriterOf tells it (0 when it could not be
    // read).
    uid_t writer = 0;

private:
    QByteArray m_data; // the name, then Date, Time, From, Subject, From's tail
};
static_assert(sizeof(MailRow) == 32, "a row of a listing of 100,000 mails stays small");

// A row for a file of an open folder seen as place, read as a listing
// reads it; readable is false when the file cannot be read as a plain file
// (its writer is then the file's owner).
MailRow ReadMailRowAt(int dirFd, const WriterPlace &place, QByteArrayView fileName);

} // namespace quill

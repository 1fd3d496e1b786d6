/*
 * Builds mail bytes for tests: MailText runs the store's writer with a fixed clock and an empty
 * sender and splices the given sender in, SjisMailText encodes its texts first, and SampleMail
 * reads a file from the test data folder.
 */
#include "support/MailSamples.h"

#include "mailstore/MailFile.h"
#include "mailstore/ShiftJis.h"

#include <QFile>

namespace quill::test {

QByteArray MailText(const QByteArray &from, const QByteArray &subject, const QByteArray &body,
                    const QByteArray &to)
{
    const Clock sent = [] { return QDateTime(QDate(2001, 11, 5), QTime(9, 3, 7, 45)); };
    // The writer takes the sender as text; put the given bytes in its place.
    const QByteArray written = ComposeMailFile({}, to, subject, body, sent, {}).bytes;
    // sizeof counts the closing zero, so subtracting one cuts exactly the seven bytes of "From : "
    // before the given sender goes in.
    return "From : " + from + written.sliced(qsizetype(sizeof("From : ") - 1));
}

QByteArray SjisMailText(const QString &from, const QString &subject, const QString &body, const QString &to)
{
    return MailText(EncodeSjis(from), EncodeSjis(subject), EncodeSjis(body), EncodeSjis(to));
}

QByteArray SampleMail(const QString &name)
{
    QFile file(QStringLiteral(QUILL_TEST_DATA_DIR "/mail/") + name);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("no sample mail %s", qPrintable(name));
    return file.readAll();
}

} // namespace quill::test

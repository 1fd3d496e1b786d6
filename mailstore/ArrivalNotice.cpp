#include "mailstore/ArrivalNotice.h"

#include "mailstore/ShiftJis.h"
#include "mailstore/ShownText.h"

namespace quill {

ArrivalNotice NoticeFor(const QList<MailRow> &rows, WriterCheck &writers, bool bodyMarkup)
{
    ArrivalNotice notice;
    const qsizetype count = rows.size();
    notice.summary = count == 1 ? QStringLiteral("新しいメールが届きました")
                                : QStringLiteral("新しいメールが %1 通届きました").arg(count);
    QStringList lines;
    for (qsizetype i = 0; i < count && i < MaxNoticeLines; ++i) {
        const MailRow &row = rows.at(i);
        const QByteArray forger = writers.forger(row);
        // The From column pads the name to its width; the notice does not.
        // One line a mail: a From or Subject cannot fake further mails.
        const QString writer = forger.isEmpty() ? OneLine(DecodeSjis(row.from()).trimmed())
                                                : MarkedSenderCell(forger, row.claimedSender());
        lines.append(writer + QStringLiteral(" : ") + OneLine(DecodeSjis(row.subject())));
    }
    if (count > MaxNoticeLines)
        lines.append(QStringLiteral("ほか %1 通").arg(count - MaxNoticeLines));
    notice.body = lines.join(QLatin1Char('\n'));
    if (bodyMarkup)
        notice.body = notice.body.toHtmlEscaped();
    return notice;
}

} // namespace quill

#pragma once

#include "mailstore/MailWriter.h"
#include "mailstore/MailRow.h"

#include <QList>
#include <QString>

namespace quill {

// The desktop's notice of mails that arrived together in Received: one
// notice whatever their number.
struct ArrivalNotice
{
    QString summary; // never markup
    QString body;    // markup-escaped where the server takes markup
};

// The notice for rows (as the list shows them, in its order): each
// mail's writer as the list's From column names it (a forged sender with
// its mark) and its subject, at most MaxNoticeLines of them and then how
// many more. bodyMarkup: the notification server reads the body as
// markup, so text others wrote is escaped.
inline constexpr int MaxNoticeLines = 5;
ArrivalNotice NoticeFor(const QList<MailRow> &rows, WriterCheck &writers, bool bodyMarkup);

} // namespace quill

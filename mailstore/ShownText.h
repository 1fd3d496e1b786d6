#pragma once

#include <QString>
#include <QStringList>

namespace quill {

// Text another account wrote (a file name, a From line, a subject), made
// fit to show as one line: every control (Cc: line breaks among them),
// format (Cf: bidirectional overrides and isolates, invisible joiners) and
// line or paragraph separator (Zl, Zp) character becomes U+FFFD, which
// every font draws. Without that a name could show as several entries,
// or in another order than it is written. The one filter for all such text.
QString OneLine(QString text);

// A box's list of mails: head, then one line per entry (each already one
// line), at most a screenful of them and then the number of the others.
QString ListedMailsText(const QString &head, const QStringList &lines);

} // namespace quill

#include "MailList.h"

#include "mailstore/ShiftJis.h"

#include <algorithm>

namespace mailbox {

RowCells HeaderCells()
{
    return {QStringLiteral("New"), QStringLiteral("Date"), QStringLiteral("Time"),
            QStringLiteral("From"), QStringLiteral("Subject")};
}

QString UnreadCell()
{
    return QStringLiteral("  *");
}

RowCells RowCellsFor(const quill::MailSummary &summary, bool unread)
{
    return {unread ? UnreadCell() : QString(), quill::DecodeSjis(summary.date),
            quill::DecodeSjis(summary.time), quill::DecodeSjis(summary.from),
            quill::DecodeSjis(summary.subject)};
}

int SubjectColumnWidth(int mailCount)
{
    return mailCount < 15 ? 383 : 367;
}

QString FolderPanelText(quill::MailFolder folder)
{
    switch (folder) {
    case quill::MailFolder::Received:
        return QStringLiteral("受信フォルダ");
    case quill::MailFolder::Saved:
        return QStringLiteral("保存フォルダ");
    case quill::MailFolder::Sended:
        return QStringLiteral("送信済みフォルダ");
    }
    return {};
}

QString UnreadPanelText(int unreadCount)
{
    return QStringLiteral("未読数    ") + QString::number(unreadCount);
}

QString MailCountPanelText(int mailCount)
{
    return QStringLiteral("メール数     ") + QString::number(mailCount);
}

QString DesignUnreadPanelText()
{
    return QStringLiteral("未読数      0");
}

QString DesignMailCountPanelText()
{
    return QStringLiteral("メール数     0");
}

ViewCommands CommandsForView(quill::MailFolder folder)
{
    switch (folder) {
    case quill::MailFolder::Received:
        return {true, false};
    case quill::MailFolder::Saved:
        return {true, true};
    case quill::MailFolder::Sended:
        return {false, true};
    }
    return {true, false};
}

namespace marks {

bool NoteListed(QStringList &unreadMarks, int &knownCount, int position)
{
    if (position + 1 > knownCount) {
        // One shared text for every new mark: a folder of 100,000 mails
        // would otherwise hold 100,000 copies of "*".
        static const QString unread = QString::fromLatin1(Unread);
        unreadMarks.append(unread);
        knownCount = position + 1;
    }
    return position < unreadMarks.size() && unreadMarks.at(position) == QLatin1String(Unread);
}

bool MarkRead(QStringList &unreadMarks, int &unreadCount, int position)
{
    if (position < 0 || position >= unreadMarks.size()
        || unreadMarks.at(position) != QLatin1String(Unread))
        return false;
    --unreadCount;
    unreadMarks[position].clear();
    return true;
}

QList<int> ArchivePositions(const QStringList &unreadMarks, int listedCount)
{
    QList<int> positions;
    const int paired = std::min<int>(listedCount, unreadMarks.size());
    for (int i = 0; i < paired; ++i) {
        if (unreadMarks.at(i) != QLatin1String(Unread))
            positions.append(i);
    }
    return positions;
}

void DropMoved(QStringList &unreadMarks, int &knownCount, const QList<int> &movedPositions)
{
    QList<int> sorted = movedPositions;
    std::sort(sorted.begin(), sorted.end(), std::greater<int>());
    for (int position : sorted) {
        if (position >= 0 && position < unreadMarks.size())
            unreadMarks.removeAt(position);
    }
    knownCount = int(unreadMarks.size());
}

} // namespace marks

PaneBody PaneBodyFor(const QList<QByteArray> &bodyLines)
{
    QByteArray bytes;
    for (const QByteArray &line : bodyLines) {
        bytes += line;
        bytes += '\n';
    }
    return {quill::DecodeSjis(bytes), bodyLines.size() >= 20};
}

} // namespace mailbox

#include "MailList.h"

#include "mailstore/ShiftJis.h"

#include <algorithm>
#include <utility>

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

namespace {

QStringView MarkText(bool unread)
{
    return unread ? QStringView(marks::Unread) : QStringView();
}

} // namespace

UnreadMarkList::UnreadMarkList(std::initializer_list<QString> marks)
{
    m_unread.reserve(marks.size());
    for (const QString &mark : marks)
        append(mark);
}

QString UnreadMarkList::at(qsizetype i) const
{
    return MarkText(isUnread(i)).toString();
}

void UnreadMarkList::append(QStringView mark)
{
    m_unread.push_back(mark == MarkText(true));
}

QStringList UnreadMarkList::toStringList() const
{
    QStringList texts;
    texts.reserve(size());
    for (qsizetype i = 0; i < size(); ++i)
        texts.append(at(i));
    return texts;
}

bool operator==(const UnreadMarkList &marks, const QStringList &texts)
{
    if (marks.size() != texts.size())
        return false;
    for (qsizetype i = 0; i < marks.size(); ++i) {
        if (MarkText(marks.isUnread(i)) != texts.at(i))
            return false;
    }
    return true;
}

namespace marks {

bool NoteListed(UnreadMarkList &unreadMarks, int &knownCount, int position)
{
    if (position + 1 > knownCount) {
        unreadMarks.append(MarkText(true));
        knownCount = position + 1;
    }
    return position < unreadMarks.size() && unreadMarks.isUnread(position);
}

bool MarkRead(UnreadMarkList &unreadMarks, int &unreadCount, int position)
{
    if (position < 0 || position >= unreadMarks.size() || !unreadMarks.isUnread(position))
        return false;
    --unreadCount;
    unreadMarks.markRead(position);
    return true;
}

QList<int> ArchivePositions(const UnreadMarkList &unreadMarks, int listedCount)
{
    QList<int> positions;
    const int paired = std::min<int>(listedCount, int(unreadMarks.size()));
    for (int i = 0; i < paired; ++i) {
        if (!unreadMarks.isUnread(i))
            positions.append(i);
    }
    return positions;
}

void DropMoved(UnreadMarkList &unreadMarks, int &knownCount, const QList<int> &movedPositions)
{
    // One pass over the marks: many mails may move at one close, and
    // removing them one by one would shift the rest each time.
    std::vector<bool> moved(std::size_t(unreadMarks.size()), false);
    for (int position : movedPositions) {
        if (position >= 0 && position < unreadMarks.size())
            moved[std::size_t(position)] = true;
    }
    UnreadMarkList kept;
    for (qsizetype i = 0; i < unreadMarks.size(); ++i) {
        if (!moved[std::size_t(i)])
            kept.append(MarkText(unreadMarks.isUnread(i)));
    }
    unreadMarks = std::move(kept);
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

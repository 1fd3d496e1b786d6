#include "MailList.h"

#include "mailstore/MailName.h"
#include "mailstore/ShiftJis.h"
#include "mailstore/ShownText.h"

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
    return {unread ? UnreadCell() : QString(), quill::OneLine(quill::DecodeSjis(summary.date)),
            quill::OneLine(quill::DecodeSjis(summary.time)), quill::OneLine(quill::DecodeSjis(summary.from)),
            quill::OneLine(quill::DecodeSjis(summary.subject))};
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

QString ResultsPanelText()
{
    return QStringLiteral("検索結果");
}

QString SearchStatusText(qsizetype found, qsizetype shown, const QString &query, int indexedPercent)
{
    QString text = QStringLiteral("検索結果 : %1 通 「%2」").arg(found).arg(query);
    if (shown < found)
        text += QStringLiteral("  新しい %1 通を表示").arg(shown);
    if (indexedPercent < 100)
        text += QStringLiteral("  索引作成中 %1%").arg(indexedPercent);
    return text;
}

QString SearchingText(const QString &query, int percent)
{
    return QStringLiteral("検索中 「%1」  %2%").arg(query).arg(percent);
}

QString SearchCancelledText(const QString &query)
{
    return QStringLiteral("検索を中止しました 「%1」").arg(query);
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

bool UnreadMarkList::markRead(const QByteArray &fileName)
{
    if (m_read.contains(fileName))
        return false;
    m_read.insert(fileName);
    return true;
}

QString UnreadableSubject()
{
    return QStringLiteral("(読めないメール)");
}

quill::MailRow PlaceholderRow(const quill::MailRow &row, const quill::DateTimeFormats &formats)
{
    quill::MailRow shown;
    shown.setFileName(row.fileName());
    shown.readable = row.readable;
    QString sender;
    const std::optional<QDateTime> moment = quill::MailNameMoment(row.name(), &sender);
    // The header lines a mail would have, so that the row is cut as any other.
    QByteArray text = "From : " + quill::EncodeSjis(sender) + "\r\n\r\n";
    text += "Date : " + (moment ? quill::DateText(moment->date(), formats) : QByteArray()) + "\r\n";
    text += "Time : " + (moment ? quill::TimeText(moment->time(), formats) : QByteArray()) + "\r\n";
    text += "Subject : " + quill::EncodeSjis(UnreadableSubject()) + "\r\n";
    shown.cut(text);
    shown.mail = false;
    // A file that claims a sender by its name is told by its writer too.
    shown.writer = row.writer;
    return shown;
}

QString UnreadablePaneText(const QString &reason)
{
    return UnreadableSubject() + QLatin1Char('\n') + reason + QLatin1Char('\n');
}

PaneBody PaneBodyFor(const QList<QByteArray> &bodyLines, const QString &notice)
{
    QByteArray bytes;
    for (const QByteArray &line : bodyLines) {
        bytes += line;
        bytes += '\n';
    }
    if (notice.isEmpty())
        return {quill::DecodeSjis(bytes), bodyLines.size() >= 20};
    return {notice + QLatin1Char('\n') + quill::DecodeSjis(bytes), bodyLines.size() + 1 >= 20};
}

} // namespace mailbox

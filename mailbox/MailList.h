#pragma once

#include "mailstore/MailFile.h"
#include "mailstore/MailStore.h"
#include "mailstore/SummaryCache.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <array>
#include <initializer_list>
#include <vector>

namespace mailbox {

// The bookkeeping of the mail list, kept apart from the window so that it
// can be checked without widgets: the texts of the rows and the status bar,
// the commands each folder view allows, the Subject column's width, and
// the unread marks.

inline constexpr int ColumnCount = 5;
using RowCells = std::array<QString, ColumnCount>;

// Column widths of a prepared list, and of the window's design state.
inline constexpr std::array<int, ColumnCount> ListColumnWidths{40, 60, 60, 110, 383};
inline constexpr std::array<int, ColumnCount> DesignColumnWidths{26, 55, 54, 144, 421};
inline constexpr int DesignRowCount = 10;

// The header row's texts.
RowCells HeaderCells();

// "  *" in the New column.
QString UnreadCell();

// One body row: the mark (when unread) and the four texts of the summary.
RowCells RowCellsFor(const quill::MailSummary &summary, bool unread);

// 383 pixels below 15 mails, 367 from 15 on (room for the scroll bar).
int SubjectColumnWidth(int mailCount);

// Status bar panel texts.
QString FolderPanelText(quill::MailFolder folder);
QString UnreadPanelText(int unreadCount);
QString MailCountPanelText(int mailCount);
// The search results view: panel 0 names it, panel 1 says how many mails
// hold the words, how many of the newest are listed when not all are, and
// while the index is still being built how much of it is done
// ("検索結果 : 12 通 「会議室」  索引作成中 40%").
QString ResultsPanelText();
QString SearchStatusText(qsizetype found, qsizetype shown, const QString &query, int indexedPercent);
// While a search runs ("検索中 「会議」  40%"), and when it was stopped.
QString SearchingText(const QString &query, int percent);
QString SearchCancelledText(const QString &query);
// The texts the panels show until a listing writes them.
QString DesignUnreadPanelText();
QString DesignMailCountPanelText();

// Reply and Delete by view (New mail and Forward are always allowed).
struct ViewCommands
{
    bool reply;
    bool del;
};
ViewCommands CommandsForView(quill::MailFolder folder);

// The unread marks of Received. A mark belongs to the mail file it was set
// for (its name as the folder holds it), not to a position: mail stamps
// carry no leading zeros, so a mail that arrives while the mailbox is open
// can sort before mail already read. A mail never read in this run is
// unread wherever it lands, a mail read stays read, and the close moves
// exactly the mails read in this run that are still there. Only the read
// names are kept: a handful, however large the folder.
class UnreadMarkList
{
public:
    bool isUnread(QByteArrayView fileName) const
    {
        // A lookup by the bytes where they lie, with no copy.
        return !m_read.contains(QByteArray::fromRawData(fileName.data(), fileName.size()));
    }
    // The mail was shown from Received; true when it was unread until now.
    bool markRead(const QByteArray &fileName);
    // The mail left Received (moved to Saved at a close).
    void forget(const QByteArray &fileName) { m_read.remove(fileName); }
    // The names read in this run, in no particular order.
    QList<QByteArray> readNames() const { return m_read.values(); }
    void clear() { m_read.clear(); }

private:
    QSet<QByteArray> m_read;
};

// The Subject shown for a listed file that cannot be read or is no mail.
QString UnreadableSubject();

// The row shown for such a file: the date, time and sender its name gives
// where it has the form of a mail's name, and UnreadableSubject.
quill::MailRow PlaceholderRow(const quill::MailRow &row, const quill::DateTimeFormats &formats);

// What the reading pane says when such a file is shown.
QString UnreadablePaneText(const QString &reason);

// The reading pane's content for the body lines of a mail (the lines after
// its six header lines): each line followed by a line break, and a
// vertical scroll bar from 20 lines on. A notice (the writer of a marked
// mail) goes first, as one more line.
struct PaneBody
{
    QString text;
    bool verticalBar;
};
PaneBody PaneBodyFor(const QList<QByteArray> &bodyLines, const QString &notice = {});

} // namespace mailbox

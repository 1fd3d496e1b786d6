#pragma once

#include "mailstore/MailFile.h"
#include "mailstore/MailStore.h"

#include <QList>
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
// the positional unread marks with the archive choices made from them.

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

// The positional unread marks: entry i belongs to whatever mail stands at
// position i of the Received listing, "*" while unread, empty once read.
// One bit a position, read back as the list of texts it stands for: a
// folder of 100,000 mails would otherwise hold 100,000 list entries.
class UnreadMarkList
{
public:
    UnreadMarkList() = default;
    // From the texts of the marks: "*" is unread, any other text read.
    UnreadMarkList(std::initializer_list<QString> marks);

    qsizetype size() const { return qsizetype(m_unread.size()); }
    bool isUnread(qsizetype i) const { return m_unread[std::size_t(i)]; }
    // "*" while unread, empty once read.
    QString at(qsizetype i) const;
    void append(QStringView mark);
    // The entry turns empty; it never turns back.
    void markRead(qsizetype i) { m_unread[std::size_t(i)] = false; }
    void clear() { m_unread.clear(); }
    QStringList toStringList() const;

    friend bool operator==(const UnreadMarkList &marks, const QStringList &texts);

private:
    std::vector<bool> m_unread;
};

namespace marks {

inline constexpr char16_t Unread[] = u"*";

// A Received listing reached position i: a position never seen before gets
// a new "*". Returns whether the mail there counts as unread.
bool NoteListed(UnreadMarkList &unreadMarks, int &knownCount, int position);

// The row at position was selected in Received: clears its mark. Returns
// whether a mark was cleared (and the count lowered).
bool MarkRead(UnreadMarkList &unreadMarks, int &unreadCount, int position);

// Positions of a Received listing of listedCount names whose mail was read
// in this run and moves to Saved at close. Names beyond the marks stay.
QList<int> ArchivePositions(const UnreadMarkList &unreadMarks, int listedCount);

// After mails have left Received, the names behind them move up: drop the
// marks of the moved positions (positions of the marks before any was
// dropped, each named once) so that marks and names stay paired.
void DropMoved(UnreadMarkList &unreadMarks, int &knownCount, const QList<int> &movedPositions);

} // namespace marks

// The reading pane's content for the body lines of a mail (the lines after
// its six header lines): each line followed by a line break, and a
// vertical scroll bar from 20 lines on.
struct PaneBody
{
    QString text;
    bool verticalBar;
};
PaneBody PaneBodyFor(const QList<QByteArray> &bodyLines);

} // namespace mailbox

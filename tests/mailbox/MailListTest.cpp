// The mail list's bookkeeping without windows: texts, widths, commands,
// the rows of unreadable files, and the grid's cell store.

#include "mailbox/MailGrid.h"
#include "mailbox/MailList.h"

#include "mailstore/ShiftJis.h"
#include "mailstore/SummaryCache.h"

#include <gtest/gtest.h>

using namespace mailbox;
using quill::MailFolder;

// The blank counts matter. The unread panel puts four blanks before its count, but the design text
// puts six before its zero. The mail-count panel and its design text both use five. Comparing with
// exact strings therefore catches any trimming or reformatting.
TEST(MailListTexts, PanelsKeepTheirBlanks)
{
    EXPECT_EQ(UnreadPanelText(3), QStringLiteral("未読数    3"));
    EXPECT_EQ(UnreadPanelText(0), QStringLiteral("未読数    0"));
    EXPECT_EQ(MailCountPanelText(12), QStringLiteral("メール数     12"));
    EXPECT_EQ(DesignUnreadPanelText(), QStringLiteral("未読数      0"));
    EXPECT_EQ(DesignMailCountPanelText(), QStringLiteral("メール数     0"));
    EXPECT_EQ(FolderPanelText(MailFolder::Received), QStringLiteral("受信フォルダ"));
    EXPECT_EQ(FolderPanelText(MailFolder::Saved), QStringLiteral("保存フォルダ"));
    EXPECT_EQ(FolderPanelText(MailFolder::Sended), QStringLiteral("送信済みフォルダ"));
}

TEST(MailListTexts, SubjectWidthNarrowsFromFifteenMails)
{
    // The width drops from 383 to 367 exactly at 15 mails. Fourteen mails still get the full
    // width, and a count of 40000 stays at 367, so there is one threshold and no scaling.
    const std::pair<int, int> cases[] = {{0, 383}, {1, 383}, {14, 383}, {15, 367}, {40000, 367}};
    for (const auto &[mails, width] : cases)
        EXPECT_EQ(SubjectColumnWidth(mails), width) << mails;
}

TEST(MailListTexts, CommandsByView)
{
    // Received mail allows reply but not delete. Sended mail allows delete but not reply. Saved
    // mail allows both.
    EXPECT_TRUE(CommandsForView(MailFolder::Received).reply);
    EXPECT_FALSE(CommandsForView(MailFolder::Received).del);
    EXPECT_TRUE(CommandsForView(MailFolder::Saved).reply);
    EXPECT_TRUE(CommandsForView(MailFolder::Saved).del);
    EXPECT_FALSE(CommandsForView(MailFolder::Sended).reply);
    EXPECT_TRUE(CommandsForView(MailFolder::Sended).del);
}

TEST(MailListTexts, RowCellsDecodeShiftJisAndMarkUnread)
{
    const quill::MailSummary summary{" 11/5/01", " 9:03:07", "hanako            ",
                                     QByteArray("\x83\x65\x83\x58\x83\x67")}; // テスト
    // Cells are indexed by column: 0 is the unread mark, 1 the date, 3 the sender and 4 the
    // subject decoded from Shift JIS. An unread row's mark is two blanks and a star.
    const RowCells unread = RowCellsFor(summary, true);
    EXPECT_EQ(unread[0], QStringLiteral("  *"));
    EXPECT_EQ(unread[1], QStringLiteral(" 11/5/01"));
    EXPECT_EQ(unread[3], QStringLiteral("hanako            "));
    EXPECT_EQ(unread[4], QStringLiteral("テスト"));
    // A read row leaves the mark column empty, not blank-filled.
    EXPECT_TRUE(RowCellsFor(summary, false)[0].isEmpty());
}

TEST(UnreadableRows, ShowTheNamesDateAndSenderWhereItHasThem)
{
    const quill::DateTimeFormats formats;
    struct Case
    {
        const char *name;
        const char *date;
        const char *time;
        const char *from;
    };
    // Worked case: from the stamped name the placeholder shows date " 1/21/26", time " 9:30:05"
    // and the sender taken from the name, padded to 18 characters. A name without a valid stamp
    // gets empty date and time and an 18-blank sender.
    const Case cases[] = {
        {"[2026121-9305123]taro.TXT", " 1/21/26", " 9:30:05", "taro              "},
        {"notes.txt", "", "", "                  "},
        {"[2026-1]x.TXT", "", "", "                  "}, // no valid stamp
    };
    for (const Case &c : cases) {
        quill::MailRow row;
        row.setFileName(c.name);
        row.readable = false;
        const quill::MailRow shown = PlaceholderRow(row, formats);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shown.date(), QByteArrayView(c.date));
        EXPECT_EQ(shown.time(), QByteArrayView(c.time));
        EXPECT_EQ(shown.from(), QByteArrayView(c.from));
        // The placeholder subject is stored in Shift JIS, so it is decoded before the comparison.
        // The row keeps the file name and carries no mail.
        EXPECT_EQ(quill::DecodeSjis(shown.subject().toByteArray()), UnreadableSubject());
        EXPECT_EQ(shown.fileName(), row.fileName());
        EXPECT_FALSE(shown.mail);
    }
}

TEST(PaneBody, VerticalBarFromTwentyLines)
{
    // The threshold is exactly twenty lines: 19 lines show no vertical bar and 20 do.
    EXPECT_FALSE(PaneBodyFor(QList<QByteArray>(19, "x")).verticalBar);
    EXPECT_TRUE(PaneBodyFor(QList<QByteArray>(20, "x")).verticalBar);
    // Each line is decoded from Shift JIS and ended by a newline, empty lines included, so three
    // lines give three newlines. An empty list gives empty text, not a lone newline.
    EXPECT_EQ(PaneBodyFor({"a", "", "\x82\xa0"}).text, QStringLiteral("a\n\nあ\n"));
    EXPECT_TRUE(PaneBodyFor({}).text.isEmpty());
}

TEST(MailGridModel, KeepsTextsBeyondTheRowCount)
{
    MailGridModel grid;
    // A fresh grid counts two rows. Throughout these tests rowCount is one less than gridRowCount,
    // because grid row zero is the header.
    EXPECT_EQ(grid.gridRowCount(), 2);
    grid.setGridRowCount(0);
    EXPECT_EQ(grid.gridRowCount(), 2); // never below one body row
    EXPECT_EQ(grid.rowCount(), 1);

    // setCell takes the column first and then the grid row. Because the header is not a model row,
    // model index row 6 reads grid row 7.
    grid.setCell(4, 7, QStringLiteral("beyond")); // a row not shown yet
    grid.setGridRowCount(8);
    EXPECT_EQ(grid.data(grid.index(6, 4), Qt::DisplayRole).toString(), QStringLiteral("beyond"));

    // Shrinking to three rows hides row 7 but keeps its text. Only clearRows over a range that
    // covers the row empties it.
    grid.setGridRowCount(3);
    EXPECT_EQ(grid.rowCount(), 2);
    grid.setGridRowCount(8); // the old text shows again
    EXPECT_EQ(grid.cell(4, 7), QStringLiteral("beyond"));

    grid.clearRows(5, 20);
    EXPECT_TRUE(grid.cell(4, 7).isEmpty());
}

TEST(MailGridModel, RowZeroIsTheHeader)
{
    MailGridModel grid;
    // Row zero's cells become horizontal header data, with column 4 reading "Subject". Grid row 1
    // is model row 0.
    grid.setRow(0, HeaderCells());
    grid.setCell(1, 1, QStringLiteral("body"));
    EXPECT_EQ(grid.headerData(4, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("Subject"));
    EXPECT_EQ(grid.data(grid.index(0, 1), Qt::DisplayRole).toString(), QStringLiteral("body"));
    EXPECT_EQ(grid.rowCount(), 1);
}

namespace {

// Listed rows as the folder listing gives them: fields cut from mail text.
QList<quill::MailRow> listedRows(const QList<QByteArray> &subjects)
{
    // Each row gets a distinct name: m0, m1 and so on. Its fields are cut from a mail text with
    // CRLF header lines, and a blank line separates the headers from the body.
    QList<quill::MailRow> rows;
    int i = 0;
    for (const QByteArray &subject : subjects) {
        quill::MailRow row;
        row.setFileName(QByteArray("m" + QByteArray::number(i++)));
        const QByteArray text = "From : hanako\r\nTo : taro\r\nDate : 2001/11/05\r\n"
                                "Time : 09:03:07\r\nSubject : "
                                + subject + "\r\n\r\nbody";
        row.cut(text);
        rows.append(row);
    }
    return rows;
}

} // namespace

TEST(MailGridModel, ListedRowsShowWhatRowCellsForGives)
{
    const QList<quill::MailRow> rows = listedRows({"\x89\xef\x8b\x63", "Lunch"}); // 会議
    MailGridModel grid;
    grid.setGridRowCount(3);
    // setListedRow takes the grid row, the listing, the index into it and the unread flag. Row 1
    // is unread and row 2 is read, and every column must match RowCellsFor on the same summary.
    grid.setListedRow(1, rows, 0, true);
    grid.setListedRow(2, rows, 1, false);
    for (int r = 0; r < 2; ++r) {
        const RowCells expected = RowCellsFor(rows.at(r).summary(), r == 0);
        for (int column = 0; column < ColumnCount; ++column)
            EXPECT_EQ(grid.cell(column, r + 1), expected[std::size_t(column)]) << r << column;
    }
    EXPECT_EQ(grid.cell(4, 1), QStringLiteral("会議"));
    // The accessible text of model index (1, 3) equals the grid cell at column 3, row 2, again one
    // row off because of the header.
    EXPECT_EQ(grid.data(grid.index(1, 3), Qt::AccessibleTextRole).toString(), grid.cell(3, 2));
}

TEST(MailGridModel, FillingManyRowsIsAnnouncedOnce)
{
    const QList<quill::MailRow> rows = listedRows(QList<QByteArray>(1000, "s"));
    MailGridModel grid;
    // 1001 grid rows means the header plus one row for each of the 1000 mails.
    grid.setGridRowCount(1001);
    int changed = 0;
    QObject::connect(&grid, &QAbstractItemModel::dataChanged, [&changed] { ++changed; });
    grid.beginFill();
    for (int i = 0; i < 1000; ++i)
        grid.setListedRow(i + 1, rows, i, true);
    grid.endFill();
    // A thousand rows filled between beginFill and endFill raise dataChanged once. The last row
    // still holds the date column's first eight characters.
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(grid.cell(1, 1000), QStringLiteral("2001/11/"));
}

TEST(MailGridModel, EditingAListedRowKeepsItsOtherTexts)
{
    const QList<quill::MailRow> rows = listedRows({"one"});
    MailGridModel grid;
    grid.setListedRow(1, rows, 0, true);
    // Clearing the mark of a listed row, or editing another column, leaves the row's remaining
    // texts as they were listed.
    grid.setCell(0, 1, QString()); // read
    EXPECT_TRUE(grid.cell(0, 1).isEmpty());
    EXPECT_EQ(grid.cell(4, 1), QStringLiteral("one"));
    grid.setCell(2, 1, QStringLiteral("edited"));
    EXPECT_EQ(grid.cell(2, 1), QStringLiteral("edited"));
    EXPECT_EQ(grid.cell(4, 1), QStringLiteral("one"));
    EXPECT_EQ(grid.cell(1, 1), QStringLiteral("2001/11/"));
}

// Rows move up over a removed one whatever they hold, and texts left
// beyond a shorter listing outlive the list they came from.
TEST(MailGridModel, RemovedRowAndRowsBeyondAShorterListing)
{
    MailGridModel grid;
    grid.setGridRowCount(5);
    {
        const QList<quill::MailRow> first = listedRows({"a", "b", "c", "d"});
        for (int i = 0; i < 4; ++i)
            grid.setListedRow(i + 1, first, i, false);
    }
    grid.setCell(4, 3, QStringLiteral("own")); // row 3 now holds texts of its own
    // Removing grid row 2, with 4 passed as well, moves rows 3 and 4 up by one. The row edited to
    // "own" moves like the listed ones, and row 4 ends empty in every column.
    grid.removeGridRow(2, 4);
    EXPECT_EQ(grid.cell(4, 1), QStringLiteral("a"));
    EXPECT_EQ(grid.cell(4, 2), QStringLiteral("own"));
    EXPECT_EQ(grid.cell(4, 3), QStringLiteral("d"));
    EXPECT_TRUE(grid.cell(4, 4).isEmpty());
    EXPECT_TRUE(grid.cell(1, 4).isEmpty());

    const QList<quill::MailRow> second = listedRows({"x"});
    // clearRows(1, 2) includes both ends: row 2, which held "own", is empty afterwards. Row 3
    // keeps "d" even though its listing has gone out of scope.
    grid.clearRows(1, 2);
    grid.setListedRow(1, second, 0, false);
    EXPECT_EQ(grid.cell(4, 1), QStringLiteral("x"));
    EXPECT_TRUE(grid.cell(4, 2).isEmpty());
    EXPECT_EQ(grid.cell(4, 3), QStringLiteral("d"));
}

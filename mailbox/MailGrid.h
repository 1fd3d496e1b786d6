#pragma once

#include "MailList.h"

#include "mailstore/MailWriter.h"
#include "mailstore/SummaryCache.h"

#include <QAbstractTableModel>
#include <QColor>
#include <QList>
#include <QTableView>

#include <cstdint>
#include <vector>

namespace mailbox {

// The From cell of a marked row is drawn in this colour, beside its sign.
inline const QColor MarkedSenderColor(0xb0, 0x00, 0x00);

// The cells of the mail grid, as a string grid keeps them: texts are held
// by (column, row) whatever the row count, so rows that fall outside when
// the count shrinks show their old texts again when it grows. Row 0 is the
// fixed header row (the view's horizontal header); grid row r >= 1 is model
// row r - 1. The row count never falls below 2.
//
// A row either holds texts of its own or stands for a row of a folder
// listing, whose Shift-JIS fields are decoded only when the view asks for
// them: a listing of 100,000 mails costs a small slot per row here instead
// of five strings, and filling it announces nothing per cell.
class MailGridModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    explicit MailGridModel(QObject *parent = nullptr);

    // Grid coordinates: column 0..4, row 0 = header.
    QString cell(int column, int row) const;
    void setCell(int column, int row, const QString &text);
    void setRow(int row, const RowCells &cells);
    // Grid row `row` shows rows[index] (as RowCellsFor would), with the
    // unread mark when unread. The list is shared, not copied.
    void setListedRow(int row, const QList<quill::MailRow> &rows, qsizetype index, bool unread);
    // Empties the cells of rows first..last (grid rows).
    void clearRows(int first, int last);
    // The cells of grid rows first+1..last move up one row and row last is
    // emptied: the row of a deleted mail leaves the list.
    void removeGridRow(int first, int last);

    // Tells the writers of the listed rows: a row whose From line names
    // another account than the one that wrote it shows MarkedSenderCell in
    // its From column, in MarkedSenderColor. Not owned.
    void setWriterCheck(quill::WriterCheck *writers) { m_writers = writers; }
    // The writer of the mail grid row `row` stands for, when it is marked.
    QByteArray forgerAt(int row) const;

    int gridRowCount() const { return m_rowCount; }
    void setGridRowCount(int count);

    // While held, cell changes are announced once at the end (a listing
    // fills thousands of rows).
    void beginFill();
    void endFill();

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    // A listing whose rows some grid rows stand for, kept while they do.
    struct Source
    {
        QList<quill::MailRow> rows;
        qsizetype users = 0;
    };
    // Eight bytes a grid row: a row of a listing, or texts of its own kept
    // in m_own.
    struct Slot
    {
        static constexpr std::uint32_t None = 0;
        static constexpr std::uint32_t Own = 0xffffffffu;
        static constexpr std::uint32_t UnreadBit = 0x80000000u;

        std::uint32_t source = None; // 1 + index in m_sources, None or Own
        std::uint32_t index = 0;     // the listing's row (and UnreadBit), or m_own's
    };

    Slot &slotAt(int row);
    QString slotCell(const Slot &slot, int column) const;
    std::uint32_t acquireSource(const QList<quill::MailRow> &rows);
    void release(Slot &slot);
    void announce(int column, int row);

    std::vector<Slot> m_slots; // grid rows, grown on demand
    std::vector<Source> m_sources;
    std::vector<RowCells> m_own;
    std::vector<std::uint32_t> m_freeOwn; // entries of m_own no row uses
    quill::WriterCheck *m_writers = nullptr;
    int m_rowCount = 2;
    int m_fillDepth = 0;
    bool m_dirty = false;
};

// The grid view: whole-row selection, one fixed header row, no widget or
// item per cell. It reports a click on a left-button release over a body
// row and on every keyboard move of the selection; a right button never
// moves the selection.
class MailGrid : public QTableView
{
    Q_OBJECT

public:
    explicit MailGrid(QWidget *parent = nullptr);

    MailGridModel *cells() const { return m_model; }

    // The selected grid row: 0 when none (the header), else the body row.
    int selectedRow() const;
    // Selects grid row k; raises clicked() when it differs from the
    // selected row, does nothing otherwise.
    void selectGridRow(int row);
    // Selects grid row k without raising clicked().
    void setCurrentGridRow(int row);

    void setColumnWidths(const std::array<int, ColumnCount> &widths);

signals:
    void gridClicked();
    // Any mouse button pressed; x, y within the grid.
    void gridMouseDown(Qt::MouseButton button, Qt::KeyboardModifiers modifiers, int x, int y);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void keepCurrentRow();

    MailGridModel *m_model;
    bool m_leftPressedOnBody = false;
};

} // namespace mailbox

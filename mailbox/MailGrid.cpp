#include "MailGrid.h"
#include "ScrollBarPicture.h"

#include "mailstore/ShiftJis.h"
#include "mailstore/ShownText.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QKeyEvent>
#include <QMouseEvent>

#include <algorithm>

namespace mailbox {

namespace {

// A text wider than its column is cut at the column's edge, as a string
// grid does, instead of running into the next cell or ending in "...".
class ClippingDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override
    {
        painter->save();
        painter->setClipRect(option.rect);
        QStyledItemDelegate::paint(painter, option, index);
        painter->restore();
    }
};

} // namespace

MailGridModel::MailGridModel(QObject *parent)
    : QAbstractTableModel(parent)
{
}

QString MailGridModel::cell(int column, int row) const
{
    if (row < 0 || column < 0 || column >= ColumnCount || std::size_t(row) >= m_slots.size())
        return {};
    return slotCell(m_slots[std::size_t(row)], column);
}

QString MailGridModel::slotCell(const Slot &slot, int column) const
{
    if (slot.source == Slot::Own)
        return m_own[slot.index][std::size_t(column)];
    if (slot.source == Slot::None)
        return {};
    const quill::MailRow &listed = m_sources[slot.source - 1].rows.at(slot.index & ~Slot::UnreadBit);
    switch (column) {
    case 0:
        return (slot.index & Slot::UnreadBit) != 0 ? UnreadCell() : QString();
    case 1:
        return quill::OneLine(quill::DecodeSjis(listed.date()));
    case 2:
        return quill::OneLine(quill::DecodeSjis(listed.time()));
    case 3:
        if (m_writers) {
            const QByteArray forger = m_writers->forger(listed);
            if (!forger.isEmpty())
                return quill::MarkedSenderCell(forger, listed.claimedSender());
        }
        return quill::OneLine(quill::DecodeSjis(listed.from()));
    default:
        return quill::OneLine(quill::DecodeSjis(listed.subject()));
    }
}

MailGridModel::Slot &MailGridModel::slotAt(int row)
{
    if (std::size_t(row) >= m_slots.size())
        m_slots.resize(std::size_t(row) + 1);
    return m_slots[std::size_t(row)];
}

std::uint32_t MailGridModel::acquireSource(const QList<quill::MailRow> &rows)
{
    // A listing is filled in row by row: look at the last one used first.
    std::size_t free = m_sources.size();
    for (std::size_t i = m_sources.size(); i-- > 0;) {
        Source &source = m_sources[i];
        if (source.users > 0 && source.rows.constData() == rows.constData()
            && source.rows.size() == rows.size()) {
            ++source.users;
            return std::uint32_t(i + 1);
        }
        if (source.users == 0)
            free = i;
    }
    if (free == m_sources.size())
        m_sources.emplace_back();
    m_sources[free].rows = rows;
    m_sources[free].users = 1;
    return std::uint32_t(free + 1);
}

void MailGridModel::release(Slot &slot)
{
    if (slot.source == Slot::Own) {
        m_own[slot.index] = RowCells{};
        m_freeOwn.push_back(slot.index);
    } else if (slot.source != Slot::None) {
        Source &source = m_sources[slot.source - 1];
        if (--source.users == 0)
            source.rows = {};
    }
    slot = Slot{};
}

void MailGridModel::announce(int column, int row)
{
    if (m_fillDepth > 0) {
        m_dirty = true;
    } else if (row == 0) {
        emit headerDataChanged(Qt::Horizontal, column, column);
    } else if (row < m_rowCount) {
        const QModelIndex at = index(row - 1, column);
        emit dataChanged(at, at, {Qt::DisplayRole});
    }
}

void MailGridModel::setCell(int column, int row, const QString &text)
{
    if (row < 0 || column < 0 || column >= ColumnCount)
        return;
    Slot &slot = slotAt(row);
    const bool listed = slot.source != Slot::None && slot.source != Slot::Own;
    if (listed && column == 0 && (text.isEmpty() || text == UnreadCell())) {
        // Marking a listed row read (or unread) keeps it a listed row.
        slot.index = text.isEmpty() ? slot.index & ~Slot::UnreadBit : slot.index | Slot::UnreadBit;
    } else {
        if (slot.source != Slot::Own) {
            RowCells own;
            for (int c = 0; c < ColumnCount; ++c)
                own[std::size_t(c)] = slotCell(slot, c);
            release(slot);
            if (m_freeOwn.empty()) {
                slot.index = std::uint32_t(m_own.size());
                m_own.push_back(std::move(own));
            } else {
                slot.index = m_freeOwn.back();
                m_freeOwn.pop_back();
                m_own[slot.index] = std::move(own);
            }
            slot.source = Slot::Own;
        }
        m_own[slot.index][std::size_t(column)] = text;
    }
    announce(column, row);
}

void MailGridModel::setRow(int row, const RowCells &cells)
{
    beginFill();
    for (int column = 0; column < ColumnCount; ++column)
        setCell(column, row, cells[std::size_t(column)]);
    endFill();
}

void MailGridModel::setListedRow(int row, const QList<quill::MailRow> &rows, qsizetype index,
                                 bool unread)
{
    if (row < 0 || index < 0 || index >= rows.size() || index >= qsizetype(Slot::UnreadBit))
        return;
    const std::uint32_t source = acquireSource(rows);
    Slot &slot = slotAt(row);
    release(slot);
    slot.source = source;
    slot.index = std::uint32_t(index) | (unread ? Slot::UnreadBit : 0);
    beginFill();
    m_dirty = true;
    endFill();
}

void MailGridModel::clearRows(int first, int last)
{
    beginFill();
    last = std::min<int>(last, int(m_slots.size()) - 1);
    for (int row = std::max(first, 0); row <= last; ++row)
        release(m_slots[std::size_t(row)]);
    m_dirty = true;
    endFill();
}

void MailGridModel::removeGridRow(int first, int last)
{
    first = std::max(first, 0);
    last = std::min<int>(last, int(m_slots.size()) - 1);
    if (first > last)
        return;
    beginFill();
    release(m_slots[std::size_t(first)]);
    // The moved slots take their hold on their listings with them.
    std::move(m_slots.begin() + first + 1, m_slots.begin() + last + 1, m_slots.begin() + first);
    m_slots[std::size_t(last)] = Slot{};
    m_dirty = true;
    endFill();
}

void MailGridModel::setGridRowCount(int count)
{
    count = std::max(count, 2);
    if (count > m_rowCount) {
        beginInsertRows({}, m_rowCount - 1, count - 2);
        m_rowCount = count;
        endInsertRows();
    } else if (count < m_rowCount) {
        beginRemoveRows({}, count - 1, m_rowCount - 2);
        m_rowCount = count;
        endRemoveRows();
    }
}

void MailGridModel::beginFill()
{
    ++m_fillDepth;
}

void MailGridModel::endFill()
{
    if (--m_fillDepth > 0 || !m_dirty)
        return;
    m_dirty = false;
    emit headerDataChanged(Qt::Horizontal, 0, ColumnCount - 1);
    emit dataChanged(index(0, 0), index(m_rowCount - 2, ColumnCount - 1), {Qt::DisplayRole});
}

int MailGridModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : m_rowCount - 1;
}

int MailGridModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QByteArray MailGridModel::forgerAt(int row) const
{
    if (!m_writers || row < 1 || std::size_t(row) >= m_slots.size())
        return {};
    const Slot &slot = m_slots[std::size_t(row)];
    if (slot.source == Slot::None || slot.source == Slot::Own)
        return {};
    return m_writers->forger(m_sources[slot.source - 1].rows.at(slot.index & ~Slot::UnreadBit));
}

QVariant MailGridModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid())
        return {};
    // Only a marked sender has a colour of its own: every other cell is
    // drawn exactly as before.
    if (role == Qt::ForegroundRole && index.column() == 3 && !forgerAt(index.row() + 1).isEmpty())
        return MarkedSenderColor;
    if (role != Qt::DisplayRole && role != Qt::AccessibleTextRole)
        return {};
    return cell(index.column(), index.row() + 1);
}

QVariant MailGridModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    return cell(section, 0);
}

MailGrid::MailGrid(QWidget *parent)
    : QTableView(parent)
    , m_model(new MailGridModel(this))
{
    setModel(m_model);
    setItemDelegate(new ClippingDelegate(this));
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setTabKeyNavigation(false);
    setShowGrid(false);
    setWordWrap(false);
    setTextElideMode(Qt::ElideNone);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    DrawScrollBarFromPicture(this);

    QHeaderView *rows = verticalHeader();
    rows->hide();
    rows->setSectionResizeMode(QHeaderView::Fixed);
    rows->setMinimumSectionSize(14);
    rows->setDefaultSectionSize(14);

    QHeaderView *header = horizontalHeader();
    header->setSectionsClickable(false);
    header->setHighlightSections(false);
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setStretchLastSection(false);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->setFixedHeight(15);
    DrawHeaderSectionsNarrow(header);
    header->installEventFilter(this);

    // Cutting the row count below the selection moves the current row up;
    // the highlight follows it, silently.
    connect(m_model, &QAbstractItemModel::rowsRemoved, this, [this] { keepCurrentRow(); });
    connect(m_model, &QAbstractItemModel::rowsInserted, this, [this] { keepCurrentRow(); });
    setCurrentGridRow(1);
}

int MailGrid::selectedRow() const
{
    const QModelIndex current = currentIndex();
    return current.isValid() ? current.row() + 1 : 0;
}

void MailGrid::setCurrentGridRow(int row)
{
    const QModelIndex at = m_model->index(row - 1, 0);
    if (!at.isValid())
        return;
    selectionModel()->setCurrentIndex(
        at, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void MailGrid::selectGridRow(int row)
{
    if (row == selectedRow() || row < 1 || row >= m_model->gridRowCount())
        return;
    setCurrentGridRow(row);
    emit gridClicked();
}

void MailGrid::setColumnWidths(const std::array<int, ColumnCount> &widths)
{
    for (int column = 0; column < ColumnCount; ++column)
        setColumnWidth(column, widths[std::size_t(column)]);
}

void MailGrid::keepCurrentRow()
{
    const int row = selectedRow();
    setCurrentGridRow(row == 0 ? 1 : std::min(row, m_model->gridRowCount() - 1));
}

void MailGrid::mousePressEvent(QMouseEvent *event)
{
    const QPoint inGrid = viewport()->mapTo(this, event->position().toPoint());
    if (event->button() == Qt::LeftButton) {
        QTableView::mousePressEvent(event);
        m_leftPressedOnBody = indexAt(event->position().toPoint()).isValid();
    } else {
        // Other buttons leave the selection where it is.
        event->accept();
    }
    emit gridMouseDown(event->button(), event->modifiers(), inGrid.x(), inGrid.y());
}

void MailGrid::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        event->accept();
        return;
    }
    QTableView::mouseReleaseEvent(event);
    const bool onBody = indexAt(event->position().toPoint()).isValid();
    if (m_leftPressedOnBody && onBody)
        emit gridClicked();
    m_leftPressedOnBody = false;
}

void MailGrid::mouseDoubleClickEvent(QMouseEvent *event)
{
    // A double click selects like a single press; no editing.
    mousePressEvent(event);
}

void MailGrid::keyPressEvent(QKeyEvent *event)
{
    const int before = selectedRow();
    QTableView::keyPressEvent(event);
    if (selectedRow() != before)
        emit gridClicked();
}

bool MailGrid::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == horizontalHeader() && event->type() == QEvent::MouseButtonPress) {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() != Qt::LeftButton) {
            const QPoint inGrid = horizontalHeader()->mapTo(this, mouse->position().toPoint());
            emit gridMouseDown(mouse->button(), mouse->modifiers(), inGrid.x(), inGrid.y());
            return true;
        }
    }
    return QTableView::eventFilter(watched, event);
}

} // namespace mailbox

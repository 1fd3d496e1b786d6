/*
 * Builds the recipient dialog. The left list is filled once with the machine's account names, and
 * the right list holds the entries the compose window reads through chosen(). Double-clicking a
 * user adds it when AddChosenEntry accepts it. All replaces the chosen list with every user, and
 * Del removes the selected chosen entries. OK writes the chosen list into the compose window's
 * recipient field and hides the dialog; with no Form1, OK only hides it.
 */
#include "composer/SendSelect.h"

#include "composer/ComposeLogic.h"
#include "composer/OuterSize.h"
#include "composer/SendForm.h"
#include "platform/AppSupport.h"
#include "platform/Platform.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStyledItemDelegate>

namespace composer {

namespace {

constexpr int OuterWidth = 357;
constexpr int OuterHeight = 320;
// The row height is in pixels and applies to both lists through FixedHeightItems.
constexpr int ItemHeight = 12;

// Rows as high as the font, whatever margins the style would add, so that
// a list shows as many users as it was laid out for.
class FixedHeightItems : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        // The width still comes from the style; only the height is fixed.
        return {QStyledItemDelegate::sizeHint(option, index).width(), ItemHeight};
    }
};

QListWidget *makeList(QWidget *parent, QAbstractItemView::SelectionMode mode)
{
    auto *list = new QListWidget(parent);
    list->setGeometry(0, 0, 147, 220);
    list->setSelectionMode(mode);
    // With uniform sizes, the view can take one row's size hint for every row.
    list->setUniformItemSizes(true);
    list->setItemDelegate(new FixedHeightItems(list));
    return list;
}

QPushButton *makeButton(QWidget *parent, const QString &text, const QRect &geometry)
{
    auto *button = new QPushButton(text, parent);
    button->setGeometry(geometry);
    button->setAutoDefault(false);
    return button;
}

} // namespace

TUserSelect::TUserSelect(TForm1 *form1, QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                          | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                          | Qt::WindowCloseButtonHint)
    , Form1(form1)
{
    createControls();
    setTabOrderAndNames();
    connectHandlers();
    FormCreate();
}

void TUserSelect::createControls()
{
    setWindowTitle(QStringLiteral("送信先選択"));
    setFont(quill::DesignFont());
    new OuterSize(this, QSize(OuterWidth, OuterHeight));
    // The dialog opens at a fixed point; its position is not read from settings or saved.
    quill::PlaceWindow(this, QPoint(183, 327));
    // Closing the dialog only hides it; it never ends the program.
    setAttribute(Qt::WA_QuitOnClose, false);

    Label1 = new QLabel(QStringLiteral("ユーザー一覧"), this);
    Label1->move(18, 11);
    Label1->adjustSize();
    Label2 = new QLabel(QStringLiteral("選択済み"), this);
    Label2->move(189, 11);
    Label2->adjustSize();

    // Single selection on the left means one user is added per double click. Extended selection on
    // the right lets Del remove several entries at once.
    ListBox1 = makeList(this, QAbstractItemView::SingleSelection);
    ListBox1->move(14, 32);
    Button1 = makeButton(this, QStringLiteral("&All"), QRect(80, 259, 81, 25));
    Button3 = makeButton(this, QStringLiteral("&Del"), QRect(185, 259, 56, 25));
    Button2 = makeButton(this, QStringLiteral("&OK"), QRect(264, 259, 65, 25));
    ListBox2 = makeList(this, QAbstractItemView::ExtendedSelection);
    ListBox2->move(185, 32);
}

void TUserSelect::setTabOrderAndNames()
{
    ListBox1->setAccessibleName(QStringLiteral("ユーザー一覧"));
    ListBox2->setAccessibleName(QStringLiteral("選択済み"));
    setTabOrder(ListBox1, Button1);
    setTabOrder(Button1, Button3);
    setTabOrder(Button3, Button2);
    setTabOrder(Button2, ListBox2);
}

void TUserSelect::connectHandlers()
{
    // The handler reads selectedItems(), which under single selection is the row just
    // double-clicked.
    connect(ListBox1, &QListWidget::itemDoubleClicked, this, [this] { ListBox1DblClick(); });
    connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
    connect(Button3, &QPushButton::clicked, this, [this] { Button3Click(); });
    connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(); });
}

void TUserSelect::FormCreate()
{
    quill::RunHandler(this, AppTitle, [&] {
        ListBox1->addItems(quill::platform().accountNames());
    });
}

QStringList TUserSelect::users() const
{
    QStringList entries;
    for (int i = 0; i < ListBox1->count(); ++i)
        entries.append(ListBox1->item(i)->text());
    return entries;
}

QStringList TUserSelect::chosen() const
{
    QStringList entries;
    for (int i = 0; i < ListBox2->count(); ++i)
        entries.append(ListBox2->item(i)->text());
    return entries;
}

void TUserSelect::appendChosen(const QString &entry)
{
    ListBox2->addItem(entry);
}

void TUserSelect::ListBox1DblClick()
{
    // entries starts as a copy of the chosen list, so AddChosenEntry judges each name against it.
    // Only names it accepts reach the widget.
    QStringList entries = chosen();
    for (const QListWidgetItem *item : ListBox1->selectedItems()) {
        if (AddChosenEntry(entries, item->text()))
            appendChosen(item->text());
    }
}

void TUserSelect::Button1Click()
{
    // The list is cleared first, so All replaces earlier choices instead of adding to them.
    ListBox2->clear();
    ListBox2->addItems(users());
}

void TUserSelect::Button3Click()
{
    // Walking backward keeps the indexes still to be visited valid. With rows 1 and 2 selected,
    // taking row 2 and then row 1 works, whereas a forward walk would skip the row that moved up.
    for (int i = ListBox2->count() - 1; i >= 0; --i) {
        if (ListBox2->item(i)->isSelected())
            delete ListBox2->takeItem(i);
    }
}

void TUserSelect::Button2Click()
{
    if (Form1)
        Form1->Edit1->setText(RecipientsText(chosen()));
    // The dialog is hidden, not closed, so its lists keep their contents for the next time it
    // opens.
    hide();
}

} // namespace composer

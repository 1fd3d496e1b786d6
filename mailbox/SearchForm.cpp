/*
 * Builds the modal search dialog with a fixed pixel layout: a labelled line edit for the words, a
 * 検索 button that accepts and a キャンセル button that rejects. After it closes, query() gives what was
 * typed, trimmed.
 */
#include "SearchForm.h"

#include "platform/AppSupport.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace mailbox {

TSearchForm::TSearchForm(QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("SearchForm"));
    setWindowTitle(QStringLiteral("検索"));
    // The other dialogs' fixed border with a close box only.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setModal(true);
    setFont(quill::DesignFont());
    setFixedSize(329, 76);

    auto *label = new QLabel(QStringLiteral("検索する言葉(&W):"), this);
    label->setObjectName(QStringLiteral("Label1"));
    label->setGeometry(8, 8, 313, 14);

    Edit1 = new QLineEdit(this);
    Edit1->setObjectName(QStringLiteral("Edit1"));
    Edit1->setGeometry(8, 24, 313, 20);
    // QLineEdit cuts input, typed or pasted, at 200 characters.
    Edit1->setMaxLength(200);
    // With the edit as buddy, the label's &W mnemonic moves focus into it.
    label->setBuddy(Edit1);

    Button1 = new QPushButton(QStringLiteral("検索"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(166, 48, 75, 25);
    Button1->setDefault(true);

    Button2 = new QPushButton(QStringLiteral("キャンセル"), this);
    Button2->setObjectName(QStringLiteral("Button2"));
    Button2->setGeometry(246, 48, 75, 25);

    connect(Button1, &QPushButton::clicked, this, &QDialog::accept);
    connect(Button2, &QPushButton::clicked, this, &QDialog::reject);
    setTabOrder(Edit1, Button1);
    setTabOrder(Button1, Button2);
    // Focus starts in the edit, so typing goes straight into the query.
    Edit1->setFocus();
}

QString TSearchForm::query() const
{
    // Leading and trailing whitespace is dropped, so an entry of only spaces yields an empty
    // string.
    return Edit1->text().trimmed();
}

} // namespace mailbox

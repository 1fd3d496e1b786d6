#pragma once

#include <QDialog>
#include <QString>

class QLineEdit;
class QPushButton;

namespace mailbox {

// The search dialog "検索": one line for the words to find, 検索 (the
// default button, also Enter) and キャンセル. Modal; made for each search.
class TSearchForm : public QDialog
{
    Q_OBJECT

public:
    explicit TSearchForm(QWidget *parent = nullptr);

    QLineEdit *Edit1 = nullptr;
    QPushButton *Button1 = nullptr; // "検索"
    QPushButton *Button2 = nullptr; // "キャンセル"

    QString query() const;
};

} // namespace mailbox

#pragma once

#include <QStringList>
#include <QWidget>

class QLabel;
class QListWidget;
class QPushButton;

namespace composer {

class TForm1;

// The recipient dialog: the machine's users on the left, the chosen list
// (the mail's delivery list) on the right. Modeless; its close box only
// hides it.
class TUserSelect : public QWidget
{
public:
    explicit TUserSelect(TForm1 *form1, QWidget *parent = nullptr);

    // Handlers.
    void FormCreate();
    void ListBox1DblClick();
    void Button1Click();
    void Button3Click();
    void Button2Click();

    QStringList chosen() const;
    void appendChosen(const QString &entry);
    QStringList users() const;

    // Controls.
    QLabel *Label1 = nullptr;
    QLabel *Label2 = nullptr;
    QListWidget *ListBox1 = nullptr;
    QPushButton *Button1 = nullptr;
    QPushButton *Button3 = nullptr;
    QPushButton *Button2 = nullptr;
    QListWidget *ListBox2 = nullptr;

    TForm1 *Form1 = nullptr;

private:
    void createControls();
    void setTabOrderAndNames();
    void connectHandlers();
};

} // namespace composer

#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

namespace mailbox {

// The About box: the product logo and the version. Modeless, created hidden
// at start; the main window places and shows it, "&Ok" hides it again.
class TAboutBox : public QDialog
{
    Q_OBJECT

public:
    explicit TAboutBox(QWidget *parent = nullptr);

    QLabel *Image1 = nullptr;      // the product logo
    QLabel *Label5 = nullptr;      // "Version 1.0.9"
    QPushButton *Button1 = nullptr; // "&Ok"

    void Button1Click();

private:
    void createControls();
};

} // namespace mailbox

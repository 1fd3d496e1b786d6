#pragma once

#include <QDialog>
#include <QString>

class QCheckBox;
class QCloseEvent;
class QPushButton;

namespace mailbox {

class TForm1;

// The arrival-sound dialog "着信音設定": chooses between the desktop's
// new-message sound and a wave file for the new-mail checker. It only edits
// the main window's UseWinBeep and WaveFileName; the main window writes them
// to the settings when it closes. Modeless, created hidden at start, and
// closing it only hides it, so it keeps its state and position.
class TForm2 : public QDialog
{
    Q_OBJECT

public:
    explicit TForm2(TForm1 *form1, QWidget *parent = nullptr);

    QPushButton *Button1 = nullptr; // "Wave &Set"
    QPushButton *Button2 = nullptr; // "&Test"
    QCheckBox *CheckBox1 = nullptr; // "Windows &Beep を使用"
    QPushButton *Button3 = nullptr; // "&OK"

    void FormCreate();
    void Button1Click();
    void Button2Click();
    void Button3Click();
    void FormCloseQuery();

    // Escape closes like the close box, so the close check runs.
    void reject() override;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void createControls();
    void connectHandlers();

    TForm1 *m_form1;
    // The file chosen last in this run: the dialog opens on it next time.
    QString m_lastChosen;
    // Set while the user closes the dialog with "&OK" or Escape.
    bool m_userClosing = false;
};

} // namespace mailbox

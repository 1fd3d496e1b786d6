#pragma once

#include <QPixmap>
#include <QString>
#include <QWidget>

class QLabel;
class QTimer;

namespace checker {

// Caption of the checker's window and the application title that its error
// box carries.
inline const QString AppTitle = QStringLiteral("QUB Mail Checker");

// The banner picture: an envelope and the product logo on a dark ground,
// 200 x 48.
QPixmap DrawBanner();

// The new-mail checker's one window: a borderless banner shown in the middle
// of the screen for three seconds, with a blinking line that says whether
// mail is waiting in the user's Received folder. When mail is waiting it
// sounds at once and, at the end, starts the mailbox program.
class TForm1 : public QWidget
{
    Q_OBJECT

public:
    explicit TForm1(QWidget *parent = nullptr);

    // Number of names in the listing of Received; 0 until it is done.
    int MailCount = 0;
    // The log-on name; empty when the platform gave none.
    QString UserName;
    // Folder of the checker's executable, ending with "/".
    QString ProgramDir;

    QLabel *Image1 = nullptr;
    QLabel *Label1 = nullptr;
    QTimer *Timer1 = nullptr;
    QTimer *Timer2 = nullptr;

    // Start-up: reads the sound settings, lists Received, sets the label,
    // sounds, starts Timer1. Runs once, from the constructor.
    void FormCreate();
    // The end, three seconds after start-up: starts the mailbox program
    // when mail is waiting, then closes the window.
    void Timer1Timer();
    // The blink: shows or hides the label.
    void Timer2Timer();

private:
    void setupWindow();
    void createControls();
    void createTimers();
    void centreOnScreen();
};

} // namespace checker

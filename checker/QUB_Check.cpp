#include "checker/QUB_Check.h"

#include "mailstore/MailError.h"
#include "mailstore/MailStore.h"
#include "mailstore/Settings.h"
#include "platform/AppSupport.h"
#include "platform/Platform.h"

#include <QFont>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QTimer>

#include <cerrno>

namespace checker {

namespace {

constexpr int WindowWidth = 200;
constexpr int WindowHeight = 48;

} // namespace

QPixmap DrawBanner()
{
    QPixmap banner(WindowWidth, WindowHeight);
    QPainter p(&banner);
    p.setRenderHint(QPainter::Antialiasing);

    // Dark ground, slightly lighter towards the top.
    QLinearGradient ground(0, 0, 0, WindowHeight);
    ground.setColorAt(0.0, QColor(38, 48, 66));
    ground.setColorAt(1.0, QColor(12, 16, 24));
    p.fillRect(banner.rect(), ground);
    p.setPen(QPen(QColor(70, 86, 112), 1));
    p.drawLine(0, WindowHeight - 1, WindowWidth, WindowHeight - 1);

    // The envelope: a pale body with its flap folded down to the middle.
    const QRectF body(7.5, 7.5, 26, 18);
    p.setPen(QPen(QColor(200, 210, 225), 1.4));
    p.setBrush(QColor(236, 240, 246));
    p.drawRect(body);
    QPainterPath flap;
    flap.moveTo(body.topLeft());
    flap.lineTo(body.center().x(), body.top() + 11);
    flap.lineTo(body.topRight());
    p.setBrush(QColor(255, 200, 140));
    p.setPen(QPen(QColor(220, 120, 40), 1.4));
    p.drawPath(flap);

    // The product logo to the right of the envelope; the orange status line
    // is drawn over the lower part of the banner, so the logo stays above it.
    QFont logo(QStringLiteral("DejaVu Sans"));
    logo.setPixelSize(19);
    logo.setBold(true);
    p.setFont(logo);
    p.setPen(QColor(245, 245, 250));
    p.drawText(QRect(42, 3, 150, 26), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("Quillbox"));
    return banner;
}

TForm1::TForm1(QWidget *parent)
    : QWidget(parent)
{
    setupWindow();
    createControls();
    createTimers();
    FormCreate();
}

void TForm1::setupWindow()
{
    // A splash-like window: no frame, no task-bar entry, placed by us.
    setWindowFlags(Qt::SplashScreen | Qt::FramelessWindowHint);
    // Changing the window type clears this for splash windows; the checker
    // ends when its one window closes.
    setAttribute(Qt::WA_QuitOnClose, true);
    setWindowTitle(AppTitle);
    setFont(quill::DesignFont());
    setFixedSize(WindowWidth, WindowHeight);
}

void TForm1::createControls()
{
    Image1 = new QLabel(this);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setGeometry(0, 0, WindowWidth, WindowHeight);
    Image1->setPixmap(DrawBanner());
    Image1->setAccessibleName(QStringLiteral("Quillbox"));
    Image1->setAccessibleDescription(
        QStringLiteral("Quillbox の新着メール確認: 封筒のマークとロゴ"));

    // Created after Image1 so that it lies on top of the banner.
    Label1 = new QLabel(QStringLiteral("メール情報"), this);
    Label1->setTextFormat(Qt::PlainText);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setFont(quill::DesignFont());
    QPalette orange = Label1->palette();
    orange.setColor(QPalette::WindowText, QColor(255, 128, 0));
    Label1->setPalette(orange);
    Label1->setAutoFillBackground(false);
    Label1->setAttribute(Qt::WA_TranslucentBackground);
    Label1->move(38, 34);
    Label1->adjustSize();
}

void TForm1::createTimers()
{
    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(3000);
    connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);

    Timer2 = new QTimer(this);
    Timer2->setObjectName(QStringLiteral("Timer2"));
    Timer2->setInterval(250);
    connect(Timer2, &QTimer::timeout, this, &TForm1::Timer2Timer);
    Timer2->start();
}

void TForm1::centreOnScreen()
{
    // Integer division truncates toward zero, also for a screen smaller than
    // the window.
    const QRect screen = quill::platform().screenGeometry();
    move(screen.left() + (screen.width() - WindowWidth) / 2,
         screen.top() + (screen.height() - WindowHeight) / 2);
}

void TForm1::FormCreate()
{
    auto &platform = quill::platform();
    MailCount = 0;
    UserName = platform.logOnName().value_or(QString());
    ProgramDir = platform.programDir();

    // A setting that cannot be read is reported and leaves its default, so
    // that start-up still reaches Timer1 and the checker ends on time.
    bool winBeep = true;
    QString fileName;
    quill::RunHandler(this, AppTitle, [&] {
        quill::SettingsStore settings;
        winBeep = settings.readBool(QStringLiteral("ReceiveWave"), QStringLiteral("WinBeep"), true);
        fileName = settings.readString(QStringLiteral("ReceiveWave"), QStringLiteral("FileName"),
                                       QString());
    });

    centreOnScreen();

    quill::RunHandler(this, AppTitle, [&] {
        // No usable log-on name: there is no folder to list.
        if (!quill::IsValidUserName(UserName))
            throw quill::MailError::ioError(ENOENT);
        const quill::UserFolder received =
            quill::EnsureUserFolder(ProgramDir, UserName, quill::MailFolder::Received);
        MailCount = static_cast<int>(quill::ListMailFolder(received.fd.get()).size());
    });

    if (MailCount > 0) {
        Label1->setText(QStringLiteral("メールが届いています"));
        if (winBeep)
            platform.beep();
        else if (!fileName.isEmpty())
            platform.playWave(fileName);
    } else {
        Label1->setText(QStringLiteral("新しいメールはありません"));
    }
    Label1->adjustSize();

    Timer1->start();
}

void TForm1::Timer1Timer()
{
    Timer1->stop();
    if (MailCount > 0) {
        quill::RunHandler(this, AppTitle, [&] {
            // Started in the program folder, as the mailbox starts the composer.
            if (!quill::platform().startProgram(ProgramDir + QStringLiteral("QUB"), {}, ProgramDir))
                throw quill::MailError(QStringLiteral("QUB_R.EXE を起動できません"));
        });
    }
    close();
}

void TForm1::Timer2Timer()
{
    // isHidden, not isVisible: the blink already runs before the window is
    // shown, when every child counts as invisible.
    Label1->setVisible(Label1->isHidden());
}

} // namespace checker

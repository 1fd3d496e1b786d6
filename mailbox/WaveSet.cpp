#include "mailbox/WaveSet.h"

#include "mailbox/ReceiveForm.h"
#include "platform/AppSupport.h"
#include "platform/Platform.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QPushButton>

namespace mailbox {

TForm2::TForm2(TForm1 *form1, QWidget *parent)
    : QDialog(parent), m_form1(form1)
{
    setObjectName(QStringLiteral("Form2"));
    setWindowTitle(QStringLiteral("着信音設定"));
    // Fixed dialog border with a close box only.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                   | Qt::WindowCloseButtonHint);
    setModal(false);
    setFont(quill::DesignFont());
    setFixedSize(177, 100);
    // First shown here; afterwards where the user left it.
    quill::PlaceWindow(this, QPoint(234, 106));

    createControls();
    connectHandlers();
    quill::RunHandler(this, ApplicationTitle(), [&] { FormCreate(); });
}

void TForm2::createControls()
{
    Button1 = new QPushButton(QStringLiteral("Wave &Set"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(8, 40, 75, 25);

    Button2 = new QPushButton(QStringLiteral("&Test"), this);
    Button2->setObjectName(QStringLiteral("Button2"));
    Button2->setGeometry(96, 40, 75, 25);

    CheckBox1 = new QCheckBox(QStringLiteral("Windows &Beep を使用"), this);
    CheckBox1->setObjectName(QStringLiteral("CheckBox1"));
    CheckBox1->setGeometry(8, 16, 137, 17);
    // The substitute Japanese font runs wider than the designed one: let the
    // box grow to the right, inside the dialog, rather than cut its text.
    CheckBox1->resize(qBound(137, CheckBox1->sizeHint().width(), 177 - 8 - 4), 17);

    Button3 = new QPushButton(QStringLiteral("&OK"), this);
    Button3->setObjectName(QStringLiteral("Button3"));
    Button3->setGeometry(96, 72, 75, 25);

    // Enter does not silently press a button the user did not pick.
    for (QPushButton *button : {Button1, Button2, Button3})
        button->setAutoDefault(false);

    setTabOrder(Button1, Button2);
    setTabOrder(Button2, CheckBox1);
    setTabOrder(CheckBox1, Button3);
    Button1->setFocus();
}

void TForm2::connectHandlers()
{
    connect(Button1, &QPushButton::clicked, this,
            [this] { quill::RunHandler(this, ApplicationTitle(), [&] { Button1Click(); }); });
    connect(Button2, &QPushButton::clicked, this,
            [this] { quill::RunHandler(this, ApplicationTitle(), [&] { Button2Click(); }); });
    connect(Button3, &QPushButton::clicked, this,
            [this] { quill::RunHandler(this, ApplicationTitle(), [&] { Button3Click(); }); });
}

void TForm2::FormCreate()
{
    CheckBox1->setChecked(m_form1->UseWinBeep);
}

void TForm2::Button1Click()
{
    const QString chosen = quill::platform().openFileName(
        this, QStringLiteral("着信音設定"), QStringLiteral("Wave File (*.wav)"), m_lastChosen);
    if (chosen.isEmpty())
        return;
    m_lastChosen = chosen;
    // Counts at once, even if the dialog is never closed.
    m_form1->WaveFileName = chosen;
}

void TForm2::Button2Click()
{
    if (!m_form1->WaveFileName.isEmpty())
        quill::platform().playWave(m_form1->WaveFileName);
}

void TForm2::Button3Click()
{
    m_userClosing = true;
    close();
    m_userClosing = false;
}

void TForm2::reject()
{
    Button3Click();
}

void TForm2::FormCloseQuery()
{
    m_form1->UseWinBeep = CheckBox1->isChecked();
    if (m_form1->WaveFileName.isEmpty())
        m_form1->UseWinBeep = true;
}

void TForm2::closeEvent(QCloseEvent *event)
{
    // The close box (a spontaneous close) and "&OK" apply the check box. A
    // close that the program itself asks for while it ends, such as at the
    // end of the session, only hides the dialog: then the check box does not
    // count, as when the program ends with the dialog still open.
    if (event->spontaneous() || m_userClosing)
        quill::RunHandler(this, ApplicationTitle(), [&] { FormCloseQuery(); });
    event->accept();
}

} // namespace mailbox

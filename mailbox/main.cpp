// The mailbox program QUB: one copy per user and desktop; a second start
// brings the running copy to the front. Its one argument, when given, names
// a mail of Received (its file name) to show, as a desktop notice of its
// arrival asks.

#include "AboutForm.h"
#include "ReceiveForm.h"
#include "WaveSet.h"

#include "packaging/icons/ProgramIcon.h"
#include "platform/AppSupport.h"
#include "platform/CloseSignals.h"
#include "platform/Platform.h"

#include <QApplication>
#include <QSessionManager>

namespace {

// Brings the window forward for a second start; on Wayland the caller's
// activation token lets the compositor allow it.
void bringToFront(QWidget *window, const QByteArray &token)
{
    if (!window)
        return;
    if (!token.isEmpty())
        qputenv("XDG_ACTIVATION_TOKEN", token);
    window->showNormal();
    window->raise();
    window->activateWindow();
}

} // namespace

int main(int argc, char *argv[])
{
    const QByteArray mail = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    quill::QtCommandLine qtCommandLine(argv[0], "QUB");
    QApplication app(qtCommandLine.argc, qtCommandLine.argv);
    quill::SetDesktopEntry(QStringLiteral("org.quillbox.QUB"));
    quill::Platform &platform = quill::platform();
    const QString title = mailbox::ApplicationTitle();

    mailbox::TForm1 *mainWindow = nullptr;
    const auto onActivate = [&mainWindow](const QByteArray &token, const QByteArray &asked) {
        bringToFront(mainWindow, token);
        if (mainWindow && !asked.isEmpty())
            mainWindow->showReceivedMail(asked);
    };
    switch (quill::ClaimSingleInstance(platform, platform.executableName(), title, onActivate, mail)) {
    case quill::InstanceStart::Run:
        break;
    case quill::InstanceStart::HandedOver:
        return 0;
    case quill::InstanceStart::CannotStart:
        platform.messageBox(nullptr, QStringLiteral("起動できません"), title,
                            quill::MessageIcon::None);
        return 0;
    }

    quill::InstallJapaneseFonts();

    mailbox::TForm1 Form1;
    mainWindow = &Form1;
#ifndef QT_NO_SESSIONMANAGER
    if (app.isSessionRestored())
        Form1.startUnattended();
#endif
    Form1.FormCreate();
    if (!mail.isEmpty())
        Form1.showReceivedMail(mail);
    mailbox::TAboutBox AboutBox;
    mailbox::TForm2 Form2(&Form1);
    Form1.AboutBox = &AboutBox;
    Form1.Form2 = &Form2;

    // Closing the main window ends the program, whatever else is open.
    QObject::connect(&Form1, &mailbox::TForm1::closed, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    quill::CloseSignals signalsClose([&Form1] { Form1.closeUnattended(); });
#ifndef QT_NO_SESSIONMANAGER
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &Form1,
                     [&Form1](QSessionManager &manager) {
                         if (!Form1.closeUnattended())
                             manager.cancel();
                     });
#endif
    // A quit that did not come through the window still archives.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &Form1, [&Form1] {
        if (!Form1.closeDone())
            Form1.FormCloseQuery();
    });

    Form1.show();
    return app.exec();
}

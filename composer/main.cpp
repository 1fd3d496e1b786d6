// The composer QUB_S: writes one mail and delivers it.
#include "composer/ComposeLogic.h"
#include "composer/DraftKeeper.h"
#include "composer/SendForm.h"
#include "composer/SendSelect.h"
#include "packaging/icons/ProgramIcon.h"
#include "platform/AppSupport.h"
#include "platform/CloseSignals.h"

#include <QApplication>
#include <QTimer>

int main(int argc, char **argv)
{
    // The arguments are taken as the bytes they arrived as: the Shift-JIS
    // sender and subject must come back exactly. They are the composer's
    // alone: Qt gets only the program's name.
    QList<QByteArray> arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QByteArray(argv[i]));

    quill::QtCommandLine qtCommandLine(argv[0], "QUB_S");
    QApplication app(qtCommandLine.argc, qtCommandLine.argv);
    QApplication::setApplicationName(composer::AppTitle);
    quill::SetDesktopEntry(QStringLiteral("org.quillbox.QUB_S"));
    quill::InstallJapaneseFonts();

    // A kept draft the mailbox resumes comes in a window started empty.
    const std::optional<QByteArray> draftId = quill::DraftIdArgument(arguments);
    composer::TForm1 Form1(draftId ? QList<QByteArray>() : arguments);
    composer::TUserSelect UserSelect(&Form1);
    Form1.setUserSelect(&UserSelect);

    // What she types is kept through every way out: the close (see
    // closeEvent), a signal, the session's end (see DraftKeeper), the
    // window system gone.
    composer::DraftKeeper drafts(&Form1, &UserSelect);
    Form1.setDraftKeeper(&drafts);
    // The quit closes the window, and its close keeps the position as hers
    // does; the draft is already kept as left behind.
    quill::CloseSignals signalsClose([&drafts] {
        drafts.leaveUnattended();
        QCoreApplication::quit();
    });

    Form1.show();
    // Drafts of composers that ended unattended are offered once the
    // window is up.
    QTimer::singleShot(0, &Form1, [&] {
        if (draftId) {
            drafts.resumeKept(*draftId);
            return;
        }
        const QList<quill::Draft> left = drafts.leftBehind();
        if (!left.isEmpty())
            composer::DraftOffer(&drafts, left, &Form1).exec();
    });
    return app.exec();
}

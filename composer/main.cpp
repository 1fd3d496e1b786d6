// The composer QUB_S: writes one mail and delivers it.
#include "composer/ComposeLogic.h"
#include "composer/SendForm.h"
#include "composer/SendSelect.h"
#include "packaging/icons/ProgramIcon.h"
#include "platform/AppSupport.h"

#include <QApplication>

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

    composer::TForm1 Form1(arguments);
    composer::TUserSelect UserSelect(&Form1);
    Form1.setUserSelect(&UserSelect);
    Form1.show();
    return app.exec();
}

// The new-mail checker: shows whether mail is waiting for three seconds,
// then opens the mailbox program when it is.
#include "checker/QUB_Check.h"
#include "packaging/icons/ProgramIcon.h"
#include "platform/AppSupport.h"

#include <QApplication>

int main(int, char *argv[])
{
    quill::QtCommandLine qtCommandLine(argv[0], "QUB_Checker");
    QApplication app(qtCommandLine.argc, qtCommandLine.argv);
    QApplication::setApplicationName(QStringLiteral("QUB_Checker"));
    QApplication::setApplicationDisplayName(checker::AppTitle);
    quill::SetDesktopEntry(QStringLiteral("org.quillbox.QUB_Checker"));
    quill::InstallJapaneseFonts();

    checker::TForm1 form;
    form.show();
    return QApplication::exec();
}

// The new-mail checker: shows whether mail is waiting for three seconds,
// then opens the mailbox program when it is.
#include "checker/QUB_Check.h"
#include "packaging/icons/ProgramIcon.h"
#include "platform/AppSupport.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("QUB_Checker"));
    QApplication::setApplicationDisplayName(checker::AppTitle);
    quill::SetDesktopEntry(QStringLiteral("org.quillbox.QUB_Checker"));
    quill::InstallJapaneseFonts();

    checker::TForm1 form;
    form.show();
    return QApplication::exec();
}

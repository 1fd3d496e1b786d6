#pragma once

#include "support/FakePlatform.h"
#include "support/MailTree.h"

#include <QSettings>
#include <QTemporaryDir>

namespace quill::test {

// A program folder of a test's own: a temporary folder that the
// in-process desktop gives as the programs' folder, for the log-on name
// "taro". Make one for each test function; the desktop goes back to the
// real one, and the folder with what the test put there, when it goes.
struct ProgramFolder
{
    QTemporaryDir dir;
    FakePlatform platform;

    // tempTemplate, when given, is where the folder is made (a
    // QTemporaryDir template).
    explicit ProgramFolder(const QString &tempTemplate = {})
        : dir(tempTemplate.isEmpty() ? QTemporaryDir() : QTemporaryDir(tempTemplate))
    {
        platform.dir = dir.path() + QLatin1Char('/');
    }

    QString folderPath(MailFolder folder) const
    {
        return UserFolderPath(dir.path(), QStringLiteral("taro"), folder);
    }

    // The mailbox's settings emptied, as on a first run.
    static void clearSettings()
    {
        QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Brindlewood"),
                           QStringLiteral("QUB"));
        settings.clear();
        settings.sync();
    }
};

} // namespace quill::test

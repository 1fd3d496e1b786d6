// A send whose own Sended folder is not safe goes nowhere: the refusal
// names the folder, and no recipient and no link target gets a copy.
#include "composer/ComposeLogic.h"
#include "mailstore/MailError.h"
#include "mailstore/MailStore.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

TEST(SendRefusal, UnsafeSendedStopsTheWholeSend)
{
    const QString savedCwd = QDir::currentPath();
    QTemporaryDir temp;
    QTemporaryDir elsewhere;
    const QString dir = temp.path() + QLatin1Char('/');
    const QString sended = dir + QStringLiteral("UserMail/taro/Sended");
    ASSERT_TRUE(QDir().mkpath(dir + QStringLiteral("UserMail/taro")));
    ASSERT_EQ(::symlink(QFile::encodeName(elsewhere.path()).constData(),
                        QFile::encodeName(sended).constData()), 0);
    const quill::ComposedMail mail{QStringLiteral("[2026121-1]taro.TXT"), "mail", {}};

    QString message;
    try {
        composer::DeliverCopies(dir, QStringLiteral("taro"), {QStringLiteral("hanako")}, mail);
    } catch (const quill::MailError &e) {
        message = e.message();
    }
    QDir::setCurrent(savedCwd);
    EXPECT_EQ(message, QStringLiteral("フォルダ ") + sended
                           + QStringLiteral(" は安全ではありません (シンボリックリンクです)"));
    EXPECT_FALSE(QFileInfo::exists(dir + QStringLiteral("UserMail/hanako/Received/") + mail.fileName));
    EXPECT_TRUE(QDir(elsewhere.path()).isEmpty());

    // Once the link is gone, the same send goes through.
    ASSERT_TRUE(QFile::remove(sended));
    composer::DeliverCopies(dir, QStringLiteral("taro"), {QStringLiteral("hanako")}, mail);
    QDir::setCurrent(savedCwd);
    EXPECT_TRUE(QFileInfo::exists(dir + QStringLiteral("UserMail/hanako/Received/") + mail.fileName));
    EXPECT_TRUE(QFileInfo::exists(sended + QLatin1Char('/') + mail.fileName));
}

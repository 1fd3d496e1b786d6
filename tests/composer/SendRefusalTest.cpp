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
    // Restored after each send, so that a change of working folder by the delivery calls does not
    // carry over into the checks or later tests.
    const QString savedCwd = QDir::currentPath();
    QTemporaryDir temp;
    QTemporaryDir elsewhere;
    const QString dir = temp.path() + QLatin1Char('/');
    const QString sended = dir + QStringLiteral("UserMail/taro/Sended");
    ASSERT_TRUE(QDir().mkpath(dir + QStringLiteral("UserMail/taro")));
    // Sended is a link to a folder outside the tree. The refusal must leave that folder empty, as
    // checked further down.
    ASSERT_EQ(::symlink(QFile::encodeName(elsewhere.path()).constData(),
                        QFile::encodeName(sended).constData()), 0);
    const quill::ComposedMail mail{QStringLiteral("[2026121-1]taro.TXT"), "mail", {}};

    QString message;
    try {
        // If no MailError is thrown, message stays empty and the comparison below fails.
        composer::DeliverCopies(composer::PrepareDelivery(dir, QStringLiteral("taro"), {QStringLiteral("hanako")}), mail);
    } catch (const quill::MailError &e) {
        message = e.message();
    }
    QDir::setCurrent(savedCwd);
    EXPECT_EQ(message, QStringLiteral("フォルダ ") + sended
                           + QStringLiteral(" は安全ではありません (シンボリックリンクです)"));
    // The refusal comes before any recipient's copy, so hanako's Received must not hold the mail.
    EXPECT_FALSE(QFileInfo::exists(dir + QStringLiteral("UserMail/hanako/Received/") + mail.fileName));
    EXPECT_TRUE(QDir(elsewhere.path()).isEmpty());

    // Once the link is gone, the same send goes through.
    ASSERT_TRUE(QFile::remove(sended));
    // Sended no longer exists and nothing here makes it, so the copy found under it afterwards
    // shows that the send creates the folder.
    composer::DeliverCopies(composer::PrepareDelivery(dir, QStringLiteral("taro"), {QStringLiteral("hanako")}), mail);
    QDir::setCurrent(savedCwd);
    EXPECT_TRUE(QFileInfo::exists(dir + QStringLiteral("UserMail/hanako/Received/") + mail.fileName));
    EXPECT_TRUE(QFileInfo::exists(sended + QLatin1Char('/') + mail.fileName));
}

TEST(SendRefusal, InThePackagesTreeAMissingRecipientFolderStopsTheSend)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to own the program folder and its UserMail link";
    QTemporaryDir program;
    QTemporaryDir tree;
    const QString dir = program.path() + QLatin1Char('/');
    // The UserMail link in a root-owned folder is what must make IsManagedTree hold; without it,
    // the rest would test the wrong case.
    ASSERT_EQ(::symlink(QFile::encodeName(tree.path()).constData(),
                        QFile::encodeName(dir + QStringLiteral("UserMail")).constData()), 0);
    ASSERT_TRUE(quill::IsManagedTree(dir));
    // root's own folders exist; "nobody" has none, and a folder another
    // account made in its name is not taken either.
    const composer::DeliveryFolders folders =
        composer::PrepareDelivery(dir, QStringLiteral("root"), {QStringLiteral("root"), QStringLiteral("nobody")});
    EXPECT_TRUE(folders.refusal.contains(QStringLiteral("nobody"))) << folders.refusal.toStdString();
    EXPECT_TRUE(folders.received.empty());
    // Refusing does not create the missing folder either.
    EXPECT_FALSE(QFileInfo::exists(tree.path() + QStringLiteral("/nobody")));

    // Made by root, so the folder exists in nobody's name but belongs to another account, and the
    // refusal switches to the other-user reason.
    ASSERT_TRUE(QDir().mkpath(tree.path() + QStringLiteral("/nobody/Received")));
    const QString again =
        composer::PrepareDelivery(dir, QStringLiteral("root"), {QStringLiteral("nobody")}).refusal;
    EXPECT_TRUE(again.endsWith(QStringLiteral("(ほかのユーザーのフォルダです)"))) << again.toStdString();
}

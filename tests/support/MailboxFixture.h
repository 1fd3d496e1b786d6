#pragma once

// The mailbox window's test bench: a program folder of its own in a
// temporary folder, the stand-in desktop answering from it, the mailbox's
// settings cleared, and the reads of taro's folders and of the window's
// list that the window tests share. A test class derives from it (after
// QObject) and calls openMailbox() in init() and closeMailbox() in cleanup().

#include "support/MailTree.h"
#include "support/ProgramFolder.h"
#include "support/ShownForm.h"

#include "mailbox/MailGrid.h"
#include "mailbox/ReceiveForm.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTest>

#include <memory>

namespace quill::test {

class MailboxFixture
{
protected:
    // tempTemplate, when given, is where the program folder is made (a
    // QTemporaryDir template).
    void openMailbox(const QString &tempTemplate = {})
    {
        m_tree = std::make_unique<ProgramFolder>(tempTemplate);
        QVERIFY(m_tree->dir.isValid());
        ProgramFolder::clearSettings();
    }
    void closeMailbox()
    {
        QDir::setCurrent(QDir::tempPath()); // leave the folder before it goes
        m_tree.reset();
    }

    // taro's folders, as the running account's.
    QString folderPath(MailFolder folder) const { return m_tree->folderPath(folder); }
    void putMail(MailFolder folder, const QString &name, const QByteArray &bytes)
    {
        QVERIFY(!PutFile(folderPath(folder), name, bytes).isEmpty());
    }
    QByteArray fileBytes(MailFolder folder, const QString &name) const
    {
        QFile file(folderPath(folder) + QLatin1Char('/') + name);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }
    QStringList names(MailFolder folder) const
    {
        return QDir(folderPath(folder)).entryList(QDir::Files, QDir::Name);
    }

    // The window, shown as a start shows it, and its list (grid row 0 is the
    // title row).
    static std::unique_ptr<mailbox::TForm1> openForm() { return OpenShownForm<mailbox::TForm1>(); }
    static QString cell(const mailbox::TForm1 &form, int column, int row)
    {
        return form.MailBox2->cells()->cell(column, row);
    }
    static QStringList column(const mailbox::TForm1 &form, int col)
    {
        QStringList texts;
        for (int row = 1; row < form.MailBox2->cells()->gridRowCount(); ++row)
            texts.append(cell(form, col, row));
        return texts;
    }
    static QPoint rowCenter(const mailbox::TForm1 &form, int gridRow)
    {
        return form.MailBox2->visualRect(form.MailBox2->cells()->index(gridRow - 1, 1)).center();
    }
    static void clickRow(mailbox::TForm1 &form, int gridRow, Qt::MouseButton button = Qt::LeftButton)
    {
        QTest::mouseClick(form.MailBox2->viewport(), button, {}, rowCenter(form, gridRow));
    }
    static QString panelText(const mailbox::TForm1 &form, int index) { return form.panel(index)->text(); }

    std::unique_ptr<ProgramFolder> m_tree;
};

} // namespace quill::test

// The composer's draft keeping on the offscreen platform: text committed
// through an input method is kept a few seconds later and resumed exactly,
// reply origin included; a close keeps it closed, a send removes it, an
// untouched window keeps nothing.
#include "composer/DraftKeeper.h"
#include "composer/SendForm.h"
#include "composer/SendSelect.h"

#include "mailstore/Drafts.h"
#include "support/FakePlatform.h"
#include "support/MailTree.h"

#include <QDir>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

#include <memory>

using namespace composer;

namespace {

// The compose window with its dialog and its keeper, wired as the program
// wires them.
struct Composer
{
    explicit Composer(const QList<QByteArray> &arguments = {})
        : form(arguments), select(&form), keeper(&form, &select)
    {
        form.setUserSelect(&select);
        form.setDraftKeeper(&keeper);
    }
    TForm1 form;
    TUserSelect select;
    DraftKeeper keeper;
};

void commit(QWidget *widget, const QString &text)
{
    widget->setFocus();
    QInputMethodEvent event;
    event.setCommitString(text);
    QCoreApplication::sendEvent(widget, &event);
}

} // namespace

class DraftKeeperTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> tmp;
    std::unique_ptr<QTemporaryDir> state;
    std::unique_ptr<quill::test::FakePlatform> fake;

    QList<quill::Draft> drafts() const
    {
        const int fd = ::open(QFile::encodeName(state->path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const QList<quill::Draft> found = quill::DraftsAt(fd);
        ::close(fd);
        return found;
    }

private slots:
    void init()
    {
        tmp = std::make_unique<QTemporaryDir>();
        state = std::make_unique<QTemporaryDir>();
        fake = std::make_unique<quill::test::FakePlatform>();
        fake->dir = tmp->path() + QLatin1Char('/');
        fake->exeName = QStringLiteral("QUB_S");
        fake->user = QStringLiteral("taro");
        fake->stateDir = state->path();
        fake->clock = QDateTime::currentDateTime();
        QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Brindlewood"), QStringLiteral("QUB"))
            .clear();
        QVERIFY(!quill::test::PutFile(tmp->path() + QStringLiteral("/UserMail/taro/Received"), QStringLiteral("m.TXT"),
                                      "From : hanako\r\nTo : taro\r\nDate : 1\r\nTime : 2\r\nSubject : Hi\r\n"
                                      + QByteArray(46, '-') + "\r\nbody\r\n").isEmpty());
    }

    void cleanup()
    {
        fake.reset();
        state.reset();
        tmp.reset();
    }

    void typedTextIsKeptAndResumedExactly()
    {
        const QList<QByteArray> reply{"\\Received\\m.TXT", "hanako", "Hi"};
        quill::Draft kept;
        {
            Composer first(reply);
            first.select.appendChosen(QStringLiteral("jiro"));
            first.select.Button2Click();
            commit(first.form.Edit2, QStringLiteral(" 会議の件 𠮷"));
            first.form.Memo1->moveCursor(QTextCursor::End);
            commit(first.form.Memo1, QStringLiteral("\n了解しました。\n"));
            QTest::keyClicks(first.form.Memo1, "  ok");
            // Kept a few seconds after the typing, with no way out taken.
            QTRY_COMPARE_WITH_TIMEOUT(drafts().size(), 1, 30000);
            QTRY_VERIFY_WITH_TIMEOUT(drafts().value(0).body.endsWith(QStringLiteral("  ok")), 30000);
            kept = drafts().value(0);
            QVERIFY(!kept.closed);
            QCOMPARE(kept.arguments, reply);
            QVERIFY(kept.replyPending);
            QCOMPARE(kept.chosen, QStringList{QStringLiteral("jiro")});
            QCOMPARE(kept.recipients, QStringLiteral("jiro"));
            QCOMPARE(kept.subject, QStringLiteral("Re:Hi  会議の件 𠮷")); // the start fills "Re:Hi "
            QVERIFY(kept.body.endsWith(QStringLiteral("\n了解しました。\n  ok")));
            // Running: not offered to another composer.
            Composer other;
            QVERIFY(other.keeper.leftBehind().isEmpty());
        } // ended with no close, as a kill ends it

        // The next composer offers it and resumes it exactly.
        {
            Composer next;
            const QList<quill::Draft> offered = next.keeper.leftBehind();
            QCOMPARE(offered.size(), 1);
            next.keeper.resume(offered[0]);
            QCOMPARE(next.form.Arguments, reply);
            QVERIFY(next.form.ReplyPending);
            QCOMPARE(next.select.chosen(), kept.chosen);
            QCOMPARE(next.form.Edit1->text(), kept.recipients);
            QCOMPARE(next.form.Edit2->text(), kept.subject);
            QCOMPARE(next.form.bodyText(), kept.body);

            QVERIFY(next.form.close());
            QCOMPARE(drafts().size(), 1);
            QVERIFY(drafts()[0].closed);
            QCOMPARE(drafts()[0].id, kept.id);
            QCOMPARE(drafts()[0].body, kept.body);
        }
        Composer after;
        QVERIFY(after.keeper.leftBehind().isEmpty());
        // The mailbox's 下書き resumes a closed one by its id.
        QVERIFY(after.keeper.resumeKept(kept.id));
        QCOMPARE(after.form.Edit2->text(), kept.subject);
    }

    void untouchedWindowKeepsNothingAndASendRemovesTheDraft()
    {
        {
            Composer idle({"\\Received\\m.TXT", "hanako", "Hi"});
            QVERIFY(idle.form.close());
        }
        QVERIFY(drafts().isEmpty());

        Composer c({"\\Received\\m.TXT", "hanako", "Hi"});
        QTest::keyClicks(c.form.Memo1, "thanks");
        c.keeper.saveNow(false);
        QCOMPARE(drafts().size(), 1);
        QTest::mouseClick(c.form.SendButton, Qt::LeftButton);
        QVERIFY(fake->messages.isEmpty());
        QCOMPARE(QDir(tmp->path() + QStringLiteral("/UserMail/hanako/Received")).entryList(QDir::Files).size(), 1);
        QVERIFY(drafts().isEmpty());
        QCOMPARE(QDir(state->path()).entryList(QDir::Files), QStringList());
    }

    // The session manager's log-off keeps the draft offered through the
    // close that follows; a log-off that was cancelled, with her typing on,
    // leaves her close a deliberate one.
    void closeAfterTheSessionsEnd_data()
    {
        QTest::addColumn<bool>("typedOn");
        QTest::addColumn<bool>("closed");
        QTest::newRow("closed at the log-off") << false << false;
        QTest::newRow("log-off cancelled, typed on") << true << true;
    }

    void closeAfterTheSessionsEnd()
    {
        QFETCH(bool, typedOn);
        QFETCH(bool, closed);
        Composer c;
        QTest::keyClicks(c.form.Memo1, "see you");
        c.keeper.sessionEnding();
        QCOMPARE(drafts().size(), 1);
        QVERIFY(!drafts()[0].closed);
        if (typedOn)
            QTest::keyClicks(c.form.Memo1, " soon");
        QVERIFY(c.form.close());
        QCOMPARE(drafts().size(), 1);
        QCOMPARE(drafts()[0].closed, closed);
        QCOMPARE(drafts()[0].body, typedOn ? QStringLiteral("see you soon") : QStringLiteral("see you"));
    }
};

QTEST_MAIN(DraftKeeperTest)
#include "DraftKeeperTest.moc"

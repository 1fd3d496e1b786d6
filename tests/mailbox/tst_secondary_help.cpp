// The help file reader (topics, index, full-text search) and the help
// window on the installed help file.

#include "mailbox/HelpWindow.h"
#include "support/FakePlatform.h"

#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTextBrowser>
#include <QTest>
#include <QTreeWidget>
#include <QUrl>

using mailbox::HelpBook;
using mailbox::HelpViewer;
using mailbox::HelpWindow;

namespace {

// Covers the parser's edge cases: text before any heading, an upper-case H1, keywords with stray
// spaces and an empty entry, a topic with no id, a full-width word, and an h2 after the body that
// must not become a topic.
const char kFixture[] = R"(<html><head><title>Test &amp; Help</title></head><body>
<!-- <h1> starts a chapter, <h2 id="x"> a topic -->
<p>Text before any heading belongs to no topic.</p>
<h2 id="intro">Welcome</h2>
<p>Read this first.</p>
<H1>Sounds</H1>
<h2 data-keywords="beep; wave ;;sound" id="sound">The sound <i>dialog</i></h2>
<p>Choose a WAVE file; the beep is the default. Wave, wave.</p>
<h2 id="checker" data-keywords="sound;checker">The checker</h2>
<p>It plays the ｗａｖｅ when mail waits.</p>
<h1>Other</h1>
<h2>No id here</h2>
<p>Nothing about sounds.</p>
</body><h2 id="after">Not a topic</h2></html>)";

// Turns topic indexes, in the order search returns them, into their titles, so that the expected
// lists can be written as titles and still check the ranking.
QStringList titles(const HelpBook &book, const QList<int> &topics)
{
    QStringList out;
    for (int t : topics)
        out.append(book.topics()[t].title);
    return out;
}

} // namespace

// Tests HelpBook on the fixture and on the help file at QUB_HLP_PATH, then the viewer reached
// through HelpWindow's static showHelp and viewer, which the tests expect to hand back one shared
// window across calls and across test functions.
class TestSecondaryHelp : public QObject
{
    Q_OBJECT

private slots:
    void topicsAreCutAtHeadings();
    void indexListsEachKeywordOnce();
    void searchNeedsEveryWordAndRanksByHits_data();
    void searchNeedsEveryWordAndRanksByHits();
    void installedHelpFileLinksResolve();

    void helpWindowOpensAtFinderAndIsReused();
    void indexTabFindsTopicByKeyword();
    void searchTabFindsTopic();
    void linksMoveBetweenTopicsOnly();
    void missingHelpFileShowsNoErrorBox();
    void noHelpFileNameDoesNothing();

private:
    // Shows the installed help for m_owner and puts the viewer back on its first tab, because the
    // shared window may still show the tab an earlier test chose; returns null when no viewer
    // exists.
    HelpViewer *openInstalledHelp();

    quill::test::FakePlatform m_platform;
    // Passed as the owner to showHelp; it is never shown itself.
    QWidget m_owner; // stands in for the main window
};

void TestSecondaryHelp::topicsAreCutAtHeadings()
{
    const HelpBook book = HelpBook::parse(QString::fromUtf8(kFixture));
    QCOMPARE(book.title(), QStringLiteral("Test & Help"));
    // Four topics: intro, sound, checker and the one without id; the h2 after the body is not
    // among them.
    QCOMPARE(book.topics().size(), 4);

    const auto &t = book.topics();
    QCOMPARE(t[0].id, QStringLiteral("intro"));
    QCOMPARE(t[0].chapter, QString()); // before the first chapter
    QCOMPARE(t[1].id, QStringLiteral("sound"));
    QCOMPARE(t[1].title, QStringLiteral("The sound dialog"));
    QCOMPARE(t[1].chapter, QStringLiteral("Sounds"));
    // Keywords are trimmed and empty entries dropped: "beep; wave ;;sound" gives these three
    // words, in their order.
    QCOMPARE(t[1].keywords, (QStringList{"beep", "wave", "sound"}));
    QCOMPARE(t[2].chapter, QStringLiteral("Sounds"));
    QCOMPARE(t[3].chapter, QStringLiteral("Other"));
    QVERIFY(!t[3].id.isEmpty());                                   // made up when missing
    QCOMPARE(t[3].keywords, QStringList{QStringLiteral("No id here")}); // the title stands in

    // A topic runs to the next heading; the page's end stops the last one.
    QVERIFY(t[0].html.contains(QStringLiteral("Read this first.")));
    // The upper-case H1 Sounds closes intro, so headings are recognised whatever their case.
    QVERIFY(!t[0].html.contains(QStringLiteral("Sounds")));
    QVERIFY(!t[0].html.contains(QStringLiteral("before any heading")));
    QVERIFY(t[1].html.contains(QStringLiteral("Choose a WAVE file")));
    QVERIFY(!t[1].html.contains(QStringLiteral("The checker")));
    QVERIFY(t[3].html.contains(QStringLiteral("Nothing about sounds.")));
    QVERIFY(!t[3].html.contains(QStringLiteral("Not a topic")));
    QCOMPARE(book.topicIndex(QStringLiteral("checker")), 2);
    // topicIndex gives a position in topics(), and -1 for an id that no topic has.
    QCOMPARE(book.topicIndex(QStringLiteral("after")), -1);
}

void TestSecondaryHelp::indexListsEachKeywordOnce()
{
    const HelpBook book = HelpBook::parse(QString::fromUtf8(kFixture));
    QStringList keywords;
    for (const auto &entry : book.index())
        keywords.append(entry.keyword);
    // Sorted without regard to case, each word once; Welcome and No id here appear because a topic
    // without data-keywords lists its title instead.
    QCOMPARE(keywords, (QStringList{"beep", "checker", "No id here", "sound", "wave", "Welcome"}));

    // sound is a keyword of both the sound and the checker topic, so its entry lists both
    // positions in topic order.
    const auto sound = std::find_if(book.index().begin(), book.index().end(),
                                    [](const auto &e) { return e.keyword == QLatin1String("sound"); });
    QCOMPARE(sound->topics, (QList<int>{1, 2}));
}

void TestSecondaryHelp::searchNeedsEveryWordAndRanksByHits_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QStringList>("found");
    // "wave" stands three times in the sound topic, once (full width) in the
    // checker topic.
    QTest::newRow("case and width do not matter") << "Wave" << QStringList{"The sound dialog", "The checker"};
    QTest::newRow("full-width query") << "ＷＡＶＥ" << QStringList{"The sound dialog", "The checker"};
    // The words are split at a full-width space; only the checker topic holds both wave (written
    // full width) and mail.
    QTest::newRow("every word must stand") << "wave　mail" << QStringList{"The checker"};
    // In the title dialog sits inside an i tag, yet the two words are still found together.
    QTest::newRow("words across tags") << "sound dialog" << QStringList{"The sound dialog"};
    QTest::newRow("not found") << "printer" << QStringList{};
    // A query of spaces only has no words and finds nothing, not every topic.
    QTest::newRow("blank query") << "   " << QStringList{};
}

// The titles are compared in order, so the ranking is checked too: the sound topic with three hits
// comes before the checker with one.
void TestSecondaryHelp::searchNeedsEveryWordAndRanksByHits()
{
    QFETCH(QString, query);
    QFETCH(QStringList, found);
    const HelpBook book = HelpBook::parse(QString::fromUtf8(kFixture));
    QCOMPARE(titles(book, book.search(query)), found);
}

void TestSecondaryHelp::installedHelpFileLinksResolve()
{
    QString error;
    // The error text becomes the failure message when the book comes back empty.
    const HelpBook book = HelpBook::load(QStringLiteral(QUB_HLP_PATH), &error);
    QVERIFY2(!book.isEmpty(), qPrintable(error));

    // Every id must be unique in the installed file, and every in-page link of the form href="#id"
    // must name one of them.
    QSet<QString> ids;
    for (const auto &topic : book.topics()) {
        QVERIFY2(!ids.contains(topic.id), qPrintable(topic.id));
        ids.insert(topic.id);
    }
    static const QRegularExpression link(QStringLiteral("href=\"#([^\"]*)\""));
    for (const auto &topic : book.topics()) {
        for (auto it = link.globalMatch(topic.html); it.hasNext();) {
            const QString target = it.next().captured(1);
            QVERIFY2(ids.contains(target), qPrintable(topic.id + QStringLiteral(" -> ") + target));
        }
    }
}

HelpViewer *TestSecondaryHelp::openInstalledHelp()
{
    HelpWindow::showHelp(QStringLiteral(QUB_HLP_PATH), &m_owner);
    HelpViewer *viewer = HelpWindow::viewer();
    // The tab is reset only when showHelp left a viewer; a null viewer is handed back for the
    // caller to check.
    if (viewer)
        viewer->Tabs->setCurrentIndex(0);
    return viewer;
}

void TestSecondaryHelp::helpWindowOpensAtFinderAndIsReused()
{
    HelpViewer *viewer = openInstalledHelp();
    QVERIFY(viewer);
    QVERIFY(QTest::qWaitForWindowExposed(viewer));
    QCOMPARE(viewer->windowTitle(), viewer->book().title());
    QCOMPARE(viewer->Tabs->count(), 3); // contents, index, search

    // Contents: chapters holding their topics.
    QVERIFY(viewer->Contents->topLevelItemCount() > 1);
    // The children of all chapters in the contents tree add up to the number of topics.
    int listed = 0;
    for (int i = 0; i < viewer->Contents->topLevelItemCount(); ++i)
        listed += viewer->Contents->topLevelItem(i)->childCount();
    QCOMPARE(listed, viewer->book().topics().size());
    QCOMPARE(viewer->currentTopic(), 0);
    // The window opens on topic 0, and its pane shows that topic's title.
    QVERIFY(viewer->TopicView->toPlainText().contains(viewer->book().topics()[0].title));

    // Picking a topic in the contents shows it.
    QTreeWidgetItem *second = viewer->Contents->topLevelItem(1)->child(0);
    viewer->Contents->setCurrentItem(second);
    // ContentsActivated is called by hand rather than through a double-click; it shows the tree's
    // current item, whose title must be the pane's first line.
    viewer->ContentsActivated();
    QCOMPARE(viewer->TopicView->toPlainText().section(QLatin1Char('\n'), 0, 0), second->text(0));

    // Asked again: the same window, on the same topic.
    const int shown = viewer->currentTopic();
    HelpWindow::showHelp(QStringLiteral(QUB_HLP_PATH), &m_owner);
    QCOMPARE(HelpWindow::viewer(), viewer);
    QCOMPARE(viewer->currentTopic(), shown);
    QVERIFY(viewer->isVisible());
}

void TestSecondaryHelp::indexTabFindsTopicByKeyword()
{
    HelpViewer *viewer = openInstalledHelp();
    QVERIFY(viewer);
    viewer->Tabs->setCurrentIndex(1);
    // The start-up's log-on error sends the user here.
    viewer->IndexEdit->setText(QStringLiteral("ログイン名が"));
    // IndexEditChanged is called by hand with the new text; the entry it makes current must begin
    // with that text.
    viewer->IndexEditChanged(viewer->IndexEdit->text());
    QVERIFY(viewer->IndexList->currentItem());
    QVERIFY(viewer->IndexList->currentItem()->text().startsWith(QStringLiteral("ログイン名が不正です")));
    QTest::mouseClick(viewer->IndexShow, Qt::LeftButton);
    // IndexShow opens the topic of the selected index entry, here the one with id logon-error.
    QCOMPARE(viewer->book().topics()[viewer->currentTopic()].id, QStringLiteral("logon-error"));
    QVERIFY(viewer->TopicView->toPlainText().contains(QStringLiteral("アカウントのデータベース")));
}

void TestSecondaryHelp::searchTabFindsTopic()
{
    HelpViewer *viewer = openInstalledHelp();
    QVERIFY(viewer);
    viewer->Tabs->setCurrentIndex(2);
    viewer->SearchEdit->setText(QStringLiteral("wave"));
    QTest::mouseClick(viewer->SearchButton, Qt::LeftButton);
    QVERIFY(viewer->SearchResults->count() > 0);
    // For wave in the installed file, the best ranked topic is the arrival sound one.
    QCOMPARE(viewer->SearchResults->item(0)->text(), QStringLiteral("着信音設定"));
    viewer->SearchResultsActivated();
    QCOMPARE(viewer->book().topics()[viewer->currentTopic()].id, QStringLiteral("arrival-sound"));
    // The pane points at the word found.
    QCOMPARE(viewer->TopicView->textCursor().selectedText().toLower(), QStringLiteral("wave"));

    viewer->SearchEdit->setText(QStringLiteral("存在しない語句"));
    QTest::mouseClick(viewer->SearchButton, Qt::LeftButton);
    QCOMPARE(viewer->SearchResults->count(), 1); // the "nothing found" line
    QCOMPARE(viewer->SearchResults->item(0)->flags(), Qt::NoItemFlags);
    // The nothing-found line has no item flags, so it cannot be selected; activating it anyway
    // leaves the arrival-sound topic shown.
    viewer->SearchResults->setCurrentRow(0);
    viewer->SearchResultsActivated();
    QCOMPARE(viewer->book().topics()[viewer->currentTopic()].id, QStringLiteral("arrival-sound"));
}

void TestSecondaryHelp::linksMoveBetweenTopicsOnly()
{
    HelpViewer *viewer = openInstalledHelp();
    QVERIFY(viewer);
    viewer->TopicViewAnchorClicked(QUrl(QStringLiteral("#archiving")));
    QCOMPARE(viewer->book().topics()[viewer->currentTopic()].id, QStringLiteral("archiving"));
    // Only a link of the form #id moves the viewer: an absolute URL, even one with a fragment, and
    // an id no topic has both leave it on archiving.
    viewer->TopicViewAnchorClicked(QUrl(QStringLiteral("https://example.org/#overview")));
    viewer->TopicViewAnchorClicked(QUrl(QStringLiteral("#no-such-topic")));
    QCOMPARE(viewer->book().topics()[viewer->currentTopic()].id, QStringLiteral("archiving"));
}

void TestSecondaryHelp::missingHelpFileShowsNoErrorBox()
{
    // A path that cannot be read still yields a viewer, with an empty book and the path named in
    // the pane, and no message box or platform message.
    HelpWindow::showHelp(QStringLiteral("/nonexistent/QUB.HLP"), &m_owner);
    HelpViewer *viewer = HelpWindow::viewer();
    QVERIFY(viewer);
    QVERIFY(viewer->book().isEmpty());
    QCOMPARE(viewer->Contents->topLevelItemCount(), 0);
    QCOMPARE(viewer->IndexList->count(), 0);
    QVERIFY(viewer->TopicView->toPlainText().contains(QStringLiteral("/nonexistent/QUB.HLP")));
    QVERIFY(m_platform.messages.isEmpty());
    for (QWidget *w : QApplication::topLevelWidgets())
        QVERIFY(!qobject_cast<QMessageBox *>(w));

    // A file that is there again is read afresh.
    openInstalledHelp();
    QVERIFY(!viewer->book().isEmpty());
    QCOMPARE(viewer->currentTopic(), 0);
}

void TestSecondaryHelp::noHelpFileNameDoesNothing()
{
    // The unprepared window has no help file name.
    delete HelpWindow::viewer();
    QVERIFY(!HelpWindow::viewer());
    // With an empty file name, showHelp creates no window and reports nothing.
    HelpWindow::showHelp(QString(), &m_owner);
    QVERIFY(!HelpWindow::viewer());
    QVERIFY(m_platform.messages.isEmpty());
}

QTEST_MAIN(TestSecondaryHelp)
#include "tst_secondary_help.moc"

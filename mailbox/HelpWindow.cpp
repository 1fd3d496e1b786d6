/*
 * Parses one HTML help page into topics, builds a sorted keyword index and a full-text search over
 * it, and shows the result in a window with contents, keyword and search tabs beside a text pane.
 * HelpBook::parse cuts the page at <h1> and <h2> headings and then builds the index. HelpViewer
 * fills its three finder lists from the book, and each list item keeps a topic position under
 * kTopicRole. Every finder, and every "#id" link, ends in showTopic. HelpWindow keeps a single
 * viewer in a static QPointer, reuses it and reloads the file on each showHelp.
 */
#include "mailbox/HelpWindow.h"

#include "platform/AppSupport.h"

#include <QCollator>
#include <QFile>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QSplitter>
#include <QTabWidget>
#include <QTextBrowser>
#include <QTextDocumentFragment>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace mailbox {

namespace {

QString plainText(const QString &html)
{
    // The result has whitespace runs collapsed to single blanks and its ends trimmed, so titles,
    // keywords and search text never carry markup or line breaks.
    return QTextDocumentFragment::fromHtml(html).toPlainText().simplified();
}

QString attribute(const QString &attributes, const QString &name)
{
    // The name must stand at the start or after whitespace, so looking up "id" does not match
    // inside "data-id". Only double-quoted values are found; a single-quoted or unquoted value
    // gives an empty string. A found value passes through plainText, so "&amp;" comes back as "&".
    const QRegularExpression re(
        QStringLiteral("(?:^|\\s)%1\\s*=\\s*\"([^\"]*)\"").arg(QRegularExpression::escape(name)),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = re.match(attributes);
    return m.hasMatch() ? plainText(m.captured(1)) : QString();
}

int countOccurrences(const QString &text, const QString &word)
{
    int count = 0;
    // The scan resumes after each match, so matches never overlap: "aaaa" holds "aa" twice. word
    // must not be empty; search passes only parts split with SkipEmptyParts.
    for (qsizetype at = text.indexOf(word); at >= 0; at = text.indexOf(word, at + word.size()))
        ++count;
    return count;
}

// The data role under which contents, index and search items hold a topic's position in
// HelpBook::topics().
const int kTopicRole = Qt::UserRole;

// Blanks between search words, the full-width blank of Japanese input too.
const QRegularExpression &blanks()
{
    // UseUnicodePropertiesOption makes \s match U+3000 as well. The expression is static, so it is
    // compiled only once.
    static const QRegularExpression re(QStringLiteral("\\s+"),
                                       QRegularExpression::UseUnicodePropertiesOption);
    return re;
}

} // namespace

// ---------------------------------------------------------------- HelpBook

QString HelpBook::fold(const QString &text)
{
    // NFKC turns full-width "ＭＡＩＬ" into "MAIL" and case folding then gives "mail". Search text and
    // queries both pass through here, so width and case never decide a match.
    return text.normalized(QString::NormalizationForm_KC).toCaseFolded();
}

HelpBook HelpBook::parse(const QString &source)
{
    // Comments may show the markup itself; they must not cut the page.
    static const QRegularExpression commentRe(QStringLiteral("<!--.*?-->"),
                                              QRegularExpression::DotMatchesEverythingOption);
    const QString html = QString(source).remove(commentRe);

    HelpBook book;
    static const QRegularExpression titleRe(QStringLiteral("<title[^>]*>(.*?)</title>"),
                                            QRegularExpression::CaseInsensitiveOption
                                                | QRegularExpression::DotMatchesEverythingOption);
    // Without a <title> the captured text is empty, and the viewer then keeps its default window
    // title.
    book.m_title = plainText(titleRe.match(html).captured(1));

    // Headings cut the page: <h1> opens a chapter, <h2> a topic, and a
    // topic runs up to the next heading or the end of the body.
    static const QRegularExpression headingRe(
        QStringLiteral("<h([12])(\\s[^>]*)?>(.*?)</h\\1\\s*>|</body\\s*>"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);

    // chapter holds the text of the latest <h1>. open points into book.m_topics at the topic still
    // being filled, and openStart is where its heading begins.
    QString chapter;
    HelpTopic *open = nullptr;
    qsizetype openStart = 0;
    // The topic's HTML runs from its own heading up to end, so the heading is included. closeTopic
    // is always called before the next append, so open is never used after m_topics may have
    // grown.
    auto closeTopic = [&](qsizetype end) {
        if (!open)
            return;
        open->html = html.mid(openStart, end - openStart);
        open->searchText = fold(plainText(open->html));
        open = nullptr;
    };

    // Text before the first heading belongs to no topic.
    for (auto it = headingRe.globalMatch(html); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        // Any heading, and </body> too, ends the open topic where the heading starts; an <h1>
        // therefore also ends the topic before it.
        closeTopic(m.capturedStart());
        if (m.captured(1) == QLatin1String("1")) {
            // An <h1> only sets the chapter, so text between it and the next <h2> is in no topic.
            chapter = plainText(m.captured(3));
        } else if (m.captured(1) == QLatin1String("2")) {
            HelpTopic topic;
            topic.id = attribute(m.captured(2), QStringLiteral("id"));
            if (topic.id.isEmpty())
                topic.id = QStringLiteral("topic-%1").arg(book.m_topics.size() + 1);
            topic.title = plainText(m.captured(3));
            topic.chapter = chapter;
            // "送信; 受信;;" gives the keywords "送信" and "受信"; parts that are blank after trimming are
            // dropped.
            const QStringList keywords = attribute(m.captured(2), QStringLiteral("data-keywords"))
                                             .split(QLatin1Char(';'), Qt::SkipEmptyParts);
            for (const QString &keyword : keywords) {
                if (!keyword.trimmed().isEmpty())
                    topic.keywords.append(keyword.trimmed());
            }
            if (topic.keywords.isEmpty())
                topic.keywords.append(topic.title);
            book.m_topics.append(topic);
            open = &book.m_topics.last();
            openStart = m.capturedStart();
        } else {
            break; // </body>
        }
    }
    // When </body> was matched, open is already null and this does nothing; otherwise the last
    // topic runs to the end of the text.
    closeTopic(html.size());
    book.buildIndex();
    return book;
}

HelpBook HelpBook::load(const QString &path, QString *errorText)
{
    QFile file(path);
    // A file that cannot be opened gives an empty book, and errorText receives QFile's reason.
    if (!file.open(QIODevice::ReadOnly)) {
        if (errorText)
            *errorText = file.errorString();
        return {};
    }
    HelpBook book = parse(QString::fromUtf8(file.readAll()));
    // A readable file without any <h2> topic is still returned, empty, with a message in
    // errorText.
    if (book.isEmpty() && errorText)
        *errorText = QStringLiteral("トピックがありません");
    return book;
}

void HelpBook::buildIndex()
{
    // byFolded maps a folded keyword to its position in m_index. "Mail" and "ｍａｉｌ" therefore share
    // one entry, spelled as first seen. Each entry lists its topics in file order, each topic only
    // once.
    QHash<QString, int> byFolded;
    m_index.clear();
    for (int t = 0; t < m_topics.size(); ++t) {
        for (const QString &keyword : std::as_const(m_topics[t].keywords)) {
            const QString key = fold(keyword);
            auto found = byFolded.constFind(key);
            if (found == byFolded.constEnd()) {
                byFolded.insert(key, int(m_index.size()));
                m_index.append({keyword, {t}});
            } else if (!m_index[*found].topics.contains(t)) {
                m_index[*found].topics.append(t);
            }
        }
    }
    // The sort comes after the grouping, because the positions held in byFolded would be wrong
    // once the list is sorted. stable_sort keeps keywords that collate equal in the order they
    // were first seen.
    QCollator collator{QLocale(QLocale::Japanese, QLocale::Japan)};
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(m_index.begin(), m_index.end(), [&](const IndexEntry &a, const IndexEntry &b) {
        return collator.compare(a.keyword, b.keyword) < 0;
    });
}

int HelpBook::topicIndex(const QString &id) const
{
    // A linear scan that returns the first topic with the id, or -1; showTopic ignores -1.
    for (int t = 0; t < m_topics.size(); ++t) {
        if (m_topics[t].id == id)
            return t;
    }
    return -1;
}

QList<int> HelpBook::search(const QString &query) const
{
    // The query is folded just like searchText, then split at blanks.
    const QStringList words = fold(query).split(blanks(), Qt::SkipEmptyParts);
    if (words.isEmpty())
        return {};

    QList<std::pair<int, int>> hits; // topic, score
    for (int t = 0; t < m_topics.size(); ++t) {
        int score = 0;
        for (const QString &word : words) {
            const int n = countOccurrences(m_topics[t].searchText, word);
            // Every word must occur in the topic. For the query "送信 設定", a topic holding them 3
            // and 1 times scores 4, and one holding them 2 and 0 times is dropped.
            if (n == 0) {
                score = 0;
                break;
            }
            score += n;
        }
        if (score > 0)
            hits.append({t, score});
    }
    // Topics with the same score keep their file order.
    std::stable_sort(hits.begin(), hits.end(),
                     [](const auto &a, const auto &b) { return a.second > b.second; });
    QList<int> topics;
    for (const auto &hit : hits)
        topics.append(hit.first);
    return topics;
}

// -------------------------------------------------------------- HelpViewer

HelpViewer::HelpViewer(QWidget *parent)
    : QWidget(parent, Qt::Window)
{
    setObjectName(QStringLiteral("HelpViewer"));
    setWindowTitle(QStringLiteral("Quillbox ヘルプ"));
    setFont(quill::DesignFont());
    resize(760, 520);
    // The controls are created first, because connectHandlers connects to them.
    createControls();
    connectHandlers();
}

void HelpViewer::createControls()
{
    // Widgets are made without a parent; the tab widget, the splitter and the layout set on this
    // window take them over.
    Tabs = new QTabWidget;
    Tabs->setObjectName(QStringLiteral("Tabs"));

    Contents = new QTreeWidget;
    Contents->setObjectName(QStringLiteral("Contents"));
    Contents->setHeaderHidden(true);
    Contents->setAccessibleName(QStringLiteral("目次"));
    Tabs->addTab(Contents, QStringLiteral("目次(&C)"));

    auto *indexPage = new QWidget;
    auto *indexLayout = new QVBoxLayout(indexPage);
    auto *indexLabel = new QLabel(QStringLiteral("キーワードを入力してください(&W):"));
    IndexEdit = new QLineEdit;
    IndexEdit->setObjectName(QStringLiteral("IndexEdit"));
    // The label's "&W" mnemonic moves the focus to the edit. Both pages use &W, but they sit on
    // different tabs.
    indexLabel->setBuddy(IndexEdit);
    IndexList = new QListWidget;
    IndexList->setObjectName(QStringLiteral("IndexList"));
    IndexList->setAccessibleName(QStringLiteral("キーワード"));
    IndexShow = new QPushButton(QStringLiteral("表示(&D)"));
    IndexShow->setObjectName(QStringLiteral("IndexShow"));
    indexLayout->addWidget(indexLabel);
    indexLayout->addWidget(IndexEdit);
    indexLayout->addWidget(IndexList, 1);
    indexLayout->addWidget(IndexShow, 0, Qt::AlignRight);
    Tabs->addTab(indexPage, QStringLiteral("キーワード(&K)"));

    auto *searchPage = new QWidget;
    auto *searchLayout = new QVBoxLayout(searchPage);
    auto *searchLabel = new QLabel(QStringLiteral("検索する語句を入力してください(&W):"));
    SearchEdit = new QLineEdit;
    SearchEdit->setObjectName(QStringLiteral("SearchEdit"));
    searchLabel->setBuddy(SearchEdit);
    SearchButton = new QPushButton(QStringLiteral("検索(&S)"));
    SearchButton->setObjectName(QStringLiteral("SearchButton"));
    auto *searchRow = new QHBoxLayout;
    searchRow->addWidget(SearchEdit, 1);
    searchRow->addWidget(SearchButton);
    SearchResults = new QListWidget;
    SearchResults->setObjectName(QStringLiteral("SearchResults"));
    SearchResults->setAccessibleName(QStringLiteral("見つかったトピック"));
    searchLayout->addWidget(searchLabel);
    searchLayout->addLayout(searchRow);
    searchLayout->addWidget(SearchResults, 1);
    Tabs->addTab(searchPage, QStringLiteral("検索(&N)"));

    TopicView = new QTextBrowser;
    TopicView->setObjectName(QStringLiteral("TopicView"));
    TopicView->setAccessibleName(QStringLiteral("トピック"));
    // Links are followed by topic id, never by opening files or a browser.
    TopicView->setOpenLinks(false);
    QFont textFont = quill::DesignFont();
    textFont.setPixelSize(14);
    TopicView->document()->setDefaultFont(textFont);

    auto *splitter = new QSplitter;
    splitter->addWidget(Tabs);
    splitter->addWidget(TopicView);
    // Extra width goes to the text pane; the starting sizes of 250 and 510 together fill the 760
    // pixels set in the constructor.
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({250, 510});
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(splitter);
}

void HelpViewer::connectHandlers()
{
    // textEdited fires only for the user's typing, not for text set by code.
    connect(IndexEdit, &QLineEdit::textEdited, this, &HelpViewer::IndexEditChanged);
    connect(IndexEdit, &QLineEdit::returnPressed, this, &HelpViewer::IndexShowClick);
    // Both activation and a single click show the topic, so one click is enough in every list.
    connect(IndexList, &QListWidget::itemActivated, this, [this] { IndexShowClick(); });
    connect(IndexList, &QListWidget::itemClicked, this, [this] { IndexShowClick(); });
    connect(IndexShow, &QPushButton::clicked, this, &HelpViewer::IndexShowClick);
    connect(SearchEdit, &QLineEdit::returnPressed, this, &HelpViewer::SearchButtonClick);
    connect(SearchButton, &QPushButton::clicked, this, &HelpViewer::SearchButtonClick);
    connect(SearchResults, &QListWidget::itemActivated, this, [this] { SearchResultsActivated(); });
    connect(SearchResults, &QListWidget::itemClicked, this, [this] { SearchResultsActivated(); });
    connect(Contents, &QTreeWidget::itemActivated, this, [this] { ContentsActivated(); });
    connect(Contents, &QTreeWidget::itemClicked, this, [this] { ContentsActivated(); });
    connect(TopicView, &QTextBrowser::anchorClicked, this, &HelpViewer::TopicViewAnchorClicked);
}

void HelpViewer::openFile(const QString &path)
{
    // The id of the shown topic is taken before the book is replaced, so reloading the same file
    // returns to that topic; otherwise the first topic is shown.
    const QString shownId = m_current >= 0 ? m_book.topics().value(m_current).id : QString();
    QString error;
    m_book = HelpBook::load(path, &error);
    m_path = path;
    m_current = -1;
    setWindowTitle(m_book.title().isEmpty() ? QStringLiteral("Quillbox ヘルプ") : m_book.title());
    fillContents();
    fillIndex();
    // Search results are cleared because their items hold positions in the old book.
    SearchResults->clear();

    // For an empty book m_current stays -1 and the text pane shows the reason.
    if (m_book.isEmpty()) {
        showNotice(QStringLiteral("ヘルプファイル %1 を表示できません (%2)。").arg(path, error));
        return;
    }
    const int again = m_book.topicIndex(shownId);
    showTopic(again >= 0 ? again : 0);
}

void HelpViewer::fillContents()
{
    Contents->clear();
    QTreeWidgetItem *chapterItem = nullptr;
    QString chapter;
    for (int t = 0; t < m_book.topics().size(); ++t) {
        const HelpTopic &topic = m_book.topics()[t];
        auto *item = new QTreeWidgetItem({topic.title});
        item->setData(0, kTopicRole, t);
        item->setToolTip(0, topic.title); // long titles are cut in the narrow pane
        // Topics without a chapter stand at the top level and end any open chapter group.
        // Consecutive topics of one chapter share a single chapter item: chapters A (topics 0, 1)
        // and B (topic 2) give A→0 and B→2.
        if (topic.chapter.isEmpty()) {
            Contents->addTopLevelItem(item);
            chapterItem = nullptr;
            chapter.clear();
            continue;
        }
        if (!chapterItem || topic.chapter != chapter) {
            chapterItem = new QTreeWidgetItem({topic.chapter});
            chapterItem->setData(0, kTopicRole, t); // a chapter opens its first topic
            Contents->addTopLevelItem(chapterItem);
            chapter = topic.chapter;
        }
        chapterItem->addChild(item);
    }
    Contents->expandAll();
}

void HelpViewer::fillIndex()
{
    IndexList->clear();
    for (const HelpBook::IndexEntry &entry : m_book.index()) {
        // A keyword with one topic gets a single line. The keyword "送信" in topics 2 and 5 instead
        // gives two lines, "送信 ― title of 2" and "送信 ― title of 5".
        if (entry.topics.size() == 1) {
            auto *item = new QListWidgetItem(entry.keyword, IndexList);
            item->setData(kTopicRole, entry.topics.first());
            continue;
        }
        // A keyword of several topics: one line for each, named by topic.
        for (int t : entry.topics) {
            auto *item = new QListWidgetItem(
                QStringLiteral("%1 ― %2").arg(entry.keyword, m_book.topics()[t].title), IndexList);
            item->setData(kTopicRole, t);
        }
    }
}

void HelpViewer::showNotice(const QString &text)
{
    // Plain text, so the path and error text are never read as HTML.
    TopicView->setPlainText(text);
}

void HelpViewer::showTopic(int topic)
{
    // Out-of-range positions, including the -1 from topicIndex, leave the shown topic and
    // m_current unchanged.
    if (topic < 0 || topic >= m_book.topics().size())
        return;
    m_current = topic;
    TopicView->setHtml(m_book.topics()[topic].html);
}

void HelpViewer::IndexEditChanged(const QString &text)
{
    // Select the first keyword that starts with what was typed.
    const QString typed = HelpBook::fold(text.trimmed());
    if (typed.isEmpty())
        return;
    for (int row = 0; row < IndexList->count(); ++row) {
        // The folded text of every row is compared, the "keyword ― title" lines included, and the
        // first hit in collation order wins. When nothing matches, the selection stays as it was.
        if (HelpBook::fold(IndexList->item(row)->text()).startsWith(typed)) {
            IndexList->setCurrentRow(row);
            IndexList->scrollToItem(IndexList->item(row), QAbstractItemView::PositionAtTop);
            return;
        }
    }
}

void HelpViewer::IndexShowClick()
{
    // Nothing happens when no item is current.
    if (QListWidgetItem *item = IndexList->currentItem())
        showTopic(item->data(kTopicRole).toInt());
}

void HelpViewer::SearchButtonClick()
{
    SearchResults->clear();
    const QList<int> found = m_book.search(SearchEdit->text());
    for (int t : found) {
        auto *item = new QListWidgetItem(m_book.topics()[t].title, SearchResults);
        item->setData(kTopicRole, t);
    }
    if (found.isEmpty()) {
        // Disabling the placeholder row makes SearchResultsActivated ignore it.
        auto *none = new QListWidgetItem(QStringLiteral("該当するトピックはありません"), SearchResults);
        none->setFlags(Qt::NoItemFlags);
        return;
    }
    // The first result is only selected; its topic is shown when the item is activated or clicked.
    SearchResults->setCurrentRow(0);
}

void HelpViewer::SearchResultsActivated()
{
    QListWidgetItem *item = SearchResults->currentItem();
    if (!item || !(item->flags() & Qt::ItemIsEnabled))
        return;
    showTopic(item->data(kTopicRole).toInt());
    // Point at the first place the first search word stands.
    const QStringList words = SearchEdit->text().split(blanks(), Qt::SkipEmptyParts);
    if (!words.isEmpty())
        TopicView->find(words.first());
}

void HelpViewer::ContentsActivated()
{
    if (QTreeWidgetItem *item = Contents->currentItem())
        showTopic(item->data(0, kTopicRole).toInt());
}

void HelpViewer::TopicViewAnchorClicked(const QUrl &url)
{
    // Only links between topics ("#id") are followed.
    if (url.scheme().isEmpty() && url.path().isEmpty())
        showTopic(m_book.topicIndex(url.fragment()));
}

// -------------------------------------------------------------- HelpWindow

namespace {
QPointer<HelpViewer> &theViewer()
{
    // The QPointer turns null when the viewer is destroyed, for example together with its parent,
    // and the next showHelp then builds a new one.
    static QPointer<HelpViewer> viewer;
    return viewer;
}
} // namespace

void HelpWindow::showHelp(const QString &helpFile, QWidget *parent)
{
    // An empty file name shows nothing at all.
    if (helpFile.isEmpty())
        return;
    QPointer<HelpViewer> &viewer = theViewer();
    // parent is used only when the window is created; later calls reuse the existing window
    // whatever parent they pass.
    if (!viewer)
        viewer = new HelpViewer(parent);
    viewer->openFile(helpFile);
    // showNormal restores a minimized window; raise and activateWindow bring it to the front.
    viewer->showNormal();
    viewer->raise();
    viewer->activateWindow();
}

HelpViewer *HelpWindow::viewer()
{
    // Null before the first showHelp and after the window is destroyed.
    return theViewer();
}

} // namespace mailbox

#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>

class QLineEdit;
class QListWidget;
class QPushButton;
class QTabWidget;
class QTextBrowser;
class QTreeWidget;
class QUrl;

namespace mailbox {

// One topic of the help file: an <h2> heading and everything up to the
// next heading.
struct HelpTopic
{
    QString id;          // the heading's id, the target of "#id" links
    QString title;       // the heading's text
    QString chapter;     // text of the <h1> the topic stands under
    QStringList keywords; // its index keywords (data-keywords, ";"-separated)
    QString html;        // the topic as HTML, its heading included
    QString searchText;  // its plain text, folded for the full-text search
};

// The help file "QUB.HLP": an HTML page in UTF-8 whose <h1> headings are
// the chapters of the contents and whose <h2 id=... data-keywords=...>
// headings start the topics. Plain logic, so the index and the search can
// be checked without a window.
class HelpBook
{
public:
    struct IndexEntry
    {
        QString keyword;
        QList<int> topics; // indexes into topics(), in file order
    };

    static HelpBook parse(const QString &source);
    // An empty book when the file cannot be read; errorText says why.
    static HelpBook load(const QString &path, QString *errorText = nullptr);

    bool isEmpty() const { return m_topics.isEmpty(); }
    const QString &title() const { return m_title; }
    const QList<HelpTopic> &topics() const { return m_topics; }
    int topicIndex(const QString &id) const;
    // Every keyword once, in Japanese collation order.
    const QList<IndexEntry> &index() const { return m_index; }
    // Topics that hold every blank-separated word of query, most hits
    // first. Letter case, full and half width do not matter.
    QList<int> search(const QString &query) const;

    // The folding used by the search: NFKC, then case folding.
    static QString fold(const QString &text);

private:
    void buildIndex();

    QString m_title;
    QList<HelpTopic> m_topics;
    QList<IndexEntry> m_index;
};

// Our help viewer: a topic finder with contents, index and full-text search
// tabs beside the text pane.
class HelpViewer : public QWidget
{
    Q_OBJECT

public:
    explicit HelpViewer(QWidget *parent = nullptr);

    // Loads (or reloads) the help file; a file that cannot be read leaves
    // the finder empty with a notice in the text pane.
    void openFile(const QString &path);
    void showTopic(int topic);
    int currentTopic() const { return m_current; }
    const HelpBook &book() const { return m_book; }

    QTabWidget *Tabs = nullptr;
    QTreeWidget *Contents = nullptr;
    QLineEdit *IndexEdit = nullptr;
    QListWidget *IndexList = nullptr;
    QPushButton *IndexShow = nullptr;
    QLineEdit *SearchEdit = nullptr;
    QPushButton *SearchButton = nullptr;
    QListWidget *SearchResults = nullptr;
    QTextBrowser *TopicView = nullptr;

    void IndexEditChanged(const QString &text);
    void IndexShowClick();
    void SearchButtonClick();
    void SearchResultsActivated();
    void ContentsActivated();
    void TopicViewAnchorClicked(const QUrl &url);

private:
    void createControls();
    void connectHandlers();
    void fillContents();
    void fillIndex();
    void showNotice(const QString &text);

    HelpBook m_book;
    QString m_path;
    int m_current = -1;
};

// Opens the program's help window (one per program, reused) on a help file
// at its topic finder. Nothing about the help file is reported in a box.
class HelpWindow
{
public:
    static void showHelp(const QString &helpFile, QWidget *parent);
    // The program's help window; nullptr before the first showHelp.
    static HelpViewer *viewer();
};

} // namespace mailbox

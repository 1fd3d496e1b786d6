#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QWidget>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace composer {

class DraftKeeper;
class TUserSelect;

// The compose window: the recipients, subject and body of one mail, filled
// from the command line for a reply or a forward, and its Send button.
class TForm1 : public QWidget
{
public:
    // arguments: the command-line arguments after the program path, as bytes.
    explicit TForm1(const QList<QByteArray> &arguments, QWidget *parent = nullptr);

    // The recipient dialog, created after this window.
    void setUserSelect(TUserSelect *userSelect) { UserSelect = userSelect; }
    // What keeps her text as a draft; none: nothing is kept.
    void setDraftKeeper(DraftKeeper *drafts) { Drafts = drafts; }

    // Handlers.
    void FormCreate();
    void Edit1DblClick();
    void Memo1KeyDown(int key, Qt::KeyboardModifiers modifiers);
    void SendButtonClick();
    void FormCloseQuery();

    // Controls.
    QPushButton *SendButton = nullptr;
    QLabel *Label4 = nullptr;
    QLabel *Label2 = nullptr;
    QLabel *Label1 = nullptr;
    QLineEdit *Edit1 = nullptr;
    QLabel *Label3 = nullptr;
    QLineEdit *Edit2 = nullptr;
    QPlainTextEdit *Memo1 = nullptr;

    // State.
    QString UserName;
    QString ProgramDir;
    bool ReplyPending = false;
    QList<QByteArray> Arguments;
    TUserSelect *UserSelect = nullptr;
    DraftKeeper *Drafts = nullptr;

    // The editor's text as the send takes it.
    QString bodyText() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void createControls();
    void setTabOrderAndHints();
    void connectHandlers();
    void placeFromSettings();

    bool m_canPlace = false;
};

} // namespace composer

/*
 * Builds the compose window, fills it from the command line, and sends the mail. The constructor
 * creates the controls at fixed positions, sets the tab order, and routes Edit1 double clicks and
 * Memo1 key presses through this window's event filter. A send folds in any pending reply entry,
 * reads the recipient dialog's chosen list and the editor, and checks them with SendBlocker and
 * PrepareDelivery. It then writes header lines into the editor, delivers the copies, tells the
 * draft keeper, and closes. setUserSelect must be called before a double click or a send.
 */
#include "composer/SendForm.h"

#include "composer/ComposeLogic.h"
#include "composer/DraftKeeper.h"
#include "composer/OuterSize.h"
#include "composer/SendPicture.h"
#include "composer/SendSelect.h"
#include "mailstore/Delivery.h"
#include "mailstore/Settings.h"
#include "platform/AppSupport.h"
#include "platform/Platform.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>

namespace composer {

namespace {

// placeFromSettings and FormCloseQuery share this section and its Left and Top keys, so a position
// written at close is the one read at the next start.
const QString WindowSection = QStringLiteral("Window");
// The sizes include the window frame; OuterSize takes the margins off once the frame is known.
constexpr int OuterWidth = 646;
constexpr int OuterHeight = 484;

QLabel *makeLabel(QWidget *parent, const QString &text, int left, int top)
{
    auto *label = new QLabel(text, parent);
    // Plain text makes a name containing markup characters show as typed rather than as rich text.
    label->setTextFormat(Qt::PlainText); // the sender's name among them
    label->move(left, top);
    label->adjustSize();
    return label;
}

} // namespace

// CustomizeWindowHint keeps only the buttons listed here, so the window gets no maximize button.
TForm1::TForm1(const QList<QByteArray> &arguments, QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                          | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                          | Qt::WindowCloseButtonHint)
    , Arguments(arguments)
{
    // The controls must exist before the tab order and handlers refer to them, and FormCreate
    // fills them last.
    createControls();
    setTabOrderAndHints();
    connectHandlers();
    FormCreate();
}

void TForm1::createControls()
{
    setWindowTitle(QStringLiteral("Quillbox -SendForm-"));
    setFont(quill::DesignFont());
    // OuterSize is parented to this window and is deleted with it.
    new OuterSize(this, QSize(OuterWidth, OuterHeight));

    SendButton = new QPushButton(this);
    SendButton->setGeometry(9, 0, 48, 48);
    SendButton->setIcon(QIcon(SendPicture(42)));
    SendButton->setIconSize(QSize(42, 42));
    SendButton->setAccessibleName(QStringLiteral("送信"));

    Label4 = makeLabel(this, QStringLiteral("差出人"), 8, 55);
    Label2 = makeLabel(this, QString(), 58, 55);
    Label2->setAutoFillBackground(true);
    Label2->setBackgroundRole(QPalette::Button);
    Label1 = makeLabel(this, QStringLiteral("送信先"), 8, 82);

    Edit1 = new QLineEdit(this);
    Edit1->setGeometry(56, 74, 569, 20);
    // The recipient field cannot be typed into. It is set by the dialog's OK, which a double click
    // opens.
    Edit1->setReadOnly(true);
    Edit1->setAccessibleName(QStringLiteral("送信先"));

    Label3 = makeLabel(this, QStringLiteral("題名"), 8, 108);

    Edit2 = new QLineEdit(this);
    Edit2->setGeometry(56, 100, 569, 20);
    Edit2->setAccessibleName(QStringLiteral("題名"));

    Memo1 = new QPlainTextEdit(this);
    Memo1->setGeometry(9, 134, 617, 313);
    Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Memo1->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // Tab inserts a tab into the body instead of moving focus. Shift+Ctrl (see Memo1KeyDown) is
    // the way out to SendButton.
    Memo1->setTabChangesFocus(false);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setAccessibleName(QStringLiteral("本文"));
}

void TForm1::setTabOrderAndHints()
{
    Edit1->setToolTip(QStringLiteral("ダブルクリックで送信先選択"));
    Edit2->setToolTip(QStringLiteral("題名を入力"));
    setTabOrder(Edit1, Edit2);
    setTabOrder(Edit2, Memo1);
    setTabOrder(Memo1, SendButton);
    Edit1->setFocus();
}

void TForm1::connectHandlers()
{
    // This window filters both controls itself. The events still reach them afterwards.
    Edit1->installEventFilter(this);
    Memo1->installEventFilter(this);
    connect(SendButton, &QPushButton::clicked, this, [this] { SendButtonClick(); });
}

bool TForm1::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == Edit1 && event->type() == QEvent::MouseButtonDblClick) {
        Edit1DblClick();
    } else if (watched == Memo1 && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        Memo1KeyDown(key->key(), key->modifiers());
    }
    // The base filter returns false, so Memo1 still receives every key, and Edit1 every double
    // click, after the handler runs.
    return QWidget::eventFilter(watched, event); // the event goes on unchanged
}

void TForm1::FormCreate()
{
    quill::RunHandler(this, AppTitle, [&] {
        ReplyPending = false;
        // With no log-on name, the sender label and UserName stay empty.
        UserName = quill::platform().logOnName().value_or(QString());
        Label2->setText(UserName);
        Label2->adjustSize();
        ProgramDir = quill::platform().programDir();
        // The window is placed before it is filled, and m_canPlace is settled here for
        // FormCloseQuery.
        placeFromSettings();

        const StartupFill fill = FillFromArguments(ProgramDir, UserName, Arguments);
        Edit1->setText(fill.recipients);
        Edit2->setText(fill.subject);
        Memo1->setPlainText(fill.body);
        // ReplyPending is consumed later by TakePendingReply, when a double click or a send
        // occurs.
        ReplyPending = fill.replyPending;
    });
}

void TForm1::placeFromSettings()
{
    // Where the platform cannot place windows, nothing is read here, and FormCloseQuery writes
    // nothing either.
    m_canPlace = quill::PlatformPlacesWindows();
    if (!m_canPlace)
        return;
    quill::SettingsStore settings;
    // 64 is the fallback passed for a missing key.
    const int left = settings.readInteger(WindowSection, QStringLiteral("Left"), 64);
    const int top = settings.readInteger(WindowSection, QStringLiteral("Top"), 64);
    quill::PlaceWindow(this, QPoint(left, top));
}

void TForm1::Edit1DblClick()
{
    quill::RunHandler(this, AppTitle, [&] {
        Q_ASSERT(UserSelect);
        // A reply's pending entry is added to the chosen list before the dialog shows, so the
        // entry appears there.
        if (const auto entry = TakePendingReply(ReplyPending, Arguments))
            UserSelect->appendChosen(*entry);
        UserSelect->show();
        UserSelect->raise();
        UserSelect->activateWindow();
    });
}

// For example, pressing Ctrl while Shift is held may report only Shift. Ctrl is then added here,
// both bits are set, and focus moves to SendButton.
void TForm1::Memo1KeyDown(int key, Qt::KeyboardModifiers modifiers)
{
    // The modifier being pressed may not yet be in the reported state.
    if (key == Qt::Key_Shift)
        modifiers |= Qt::ShiftModifier;
    if (key == Qt::Key_Control)
        modifiers |= Qt::ControlModifier;
    // testFlags requires both modifiers, so Shift or Ctrl alone leaves focus in the body.
    if (modifiers.testFlags(Qt::ShiftModifier | Qt::ControlModifier))
        SendButton->setFocus(Qt::ShortcutFocusReason);
}

QString TForm1::bodyText() const
{
    // toRawText keeps non-breaking spaces and paragraph separators that toPlainText would replace,
    // so EditorText receives the characters as typed.
    return EditorText(Memo1->document()->toRawText());
}

void TForm1::SendButtonClick()
{
    quill::RunHandler(this, AppTitle, [&] {
        Q_ASSERT(UserSelect);
        // The pending entry is folded in before chosen() is read, so it counts as a recipient in
        // this send.
        if (const auto entry = TakePendingReply(ReplyPending, Arguments))
            UserSelect->appendChosen(*entry);
        const QStringList chosen = UserSelect->chosen();
        const QString recipients = Edit1->text();
        const QString subject = Edit2->text();
        const QString body = bodyText();

        // An empty text means the send may go on. Otherwise the message is shown and nothing is
        // delivered.
        const QString blocker = SendBlocker(chosen, UserName, recipients, subject, body);
        if (!blocker.isEmpty()) {
            quill::platform().messageBox(this, blocker, SendErrorCaption, quill::MessageIcon::None);
            return;
        }

        // A refusal stops the send before any copy is delivered or the editor is touched.
        const quill::DeliveryFolders folders = quill::PrepareDelivery(ProgramDir, UserName, chosen);
        if (!folders.refusal.isEmpty()) {
            quill::platform().messageBox(this, folders.refusal, SendErrorCaption,
                                         quill::MessageIcon::None);
            return;
        }
        const quill::ComposedMail mail = ComposeFromEditor(UserName, recipients, subject, body);
        // The header lines are inserted at the start of the editor. body was read earlier, so the
        // composed mail does not contain them twice.
        QTextCursor top(Memo1->document());
        top.movePosition(QTextCursor::Start);
        top.insertText(HeaderLinesText(mail.headerLines));

        quill::DeliverCopies(folders, mail);
        // The draft is removed only after DeliverCopies returns. The close that follows still
        // calls closing() through closeEvent.
        if (Drafts)
            Drafts->sent();
        close();
    });
}

void TForm1::FormCloseQuery()
{
    if (!m_canPlace)
        return;
    quill::RunHandler(this, AppTitle, [&] {
        quill::SettingsStore settings;
        // The frame's top-left corner is stored, the same point that placeFromSettings passes to
        // PlaceWindow.
        const QPoint outer = quill::OuterTopLeft(this);
        settings.writeInteger(WindowSection, QStringLiteral("Left"), outer.x());
        settings.writeInteger(WindowSection, QStringLiteral("Top"), outer.y());
    });
}

void TForm1::closeEvent(QCloseEvent *event)
{
    // The position is saved before the close is accepted, whether the close comes from the user, a
    // send or a quit.
    FormCloseQuery();
    // No question: what she typed stays among her drafts.
    if (Drafts)
        Drafts->closing();
    // The close is accepted unconditionally; no question is asked.
    event->accept();
    // The program ends with this window, the dialog included.
    if (UserSelect)
        UserSelect->hide();
}

} // namespace composer

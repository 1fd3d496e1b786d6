#pragma once

#include "mailstore/MailFile.h"
#include "mailstore/MailStore.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// The composer's rules that need no window: reading the command line into
// the first contents of the compose window, the chosen-list rules of the
// recipient dialog, and the checks, encoding and delivery of a send.
namespace composer {

inline const QString AppTitle = QStringLiteral("Quillbox SendForm");
inline const QString SendErrorCaption = QStringLiteral("Send Error");

// Argument n (n >= 1) of the command line; the empty text beyond the last.
QByteArray ArgumentAt(const QList<QByteArray> &arguments, int n);

// Whether argument 2 marks a forward rather than naming a sender.
bool IsForward(const QList<QByteArray> &arguments);

// The mail that argument 1 names below the user's own folder. Only
// "\Received\", "\Saved" or "\Sended\" followed by a plain file name is
// accepted; anything else could lead out of the user's folder.
struct MailReference
{
    quill::MailFolder folder;
    QByteArray fileName; // as the folder holds it: no separator, not "." or ".."
};
std::optional<MailReference> ParseMailArgument(const QByteArray &argument1);

// What the compose window shows right after its start.
struct StartupFill
{
    bool replyPending = false;
    QString recipients; // Edit1
    QString subject;    // Edit2
    QString body;       // Memo1, line breaks as "\n"
};

// The start-up fill for the given arguments (argument 1 first). No
// arguments: a new mail. Throws MailError::cannotOpen with the path tried
// when the mail of argument 1 cannot be read or is not a mail below the
// user's folder; nothing is filled then.
StartupFill FillFromArguments(const QString &programDir, const QString &userName,
                              const QList<QByteArray> &arguments);

// Chosen-list rules of the recipient dialog.
// Appends user unless an entry equal to it (letter case counts) is there.
bool AddChosenEntry(QStringList &chosen, const QString &user);
// The recipients text that "&OK" gives: the entries joined by " , ".
QString RecipientsText(const QStringList &chosen);

// The reply step taken by the first double-click on Edit1 or the first
// send: while a reply is pending, its sender (argument 2, unless it is the
// forward marker) goes to the end of the chosen list and the reply stops being
// pending. Returns the entry to append, if any.
std::optional<QString> TakePendingReply(bool &replyPending, const QList<QByteArray> &arguments);

// The reason a send may not start, checked in this order: no chosen entry,
// an empty body, characters Shift-JIS cannot hold in any text the mail
// writes (the sender's and the recipients' names, the subject, the body).
// Empty when the send may go on.
QString SendBlocker(const QStringList &chosen, const QString &sender, const QString &recipients,
                    const QString &subject, const QString &body);

// The editor's raw text with every paragraph or line separator as "\n".
QString EditorText(const QString &rawText);

// The editor's text as mail bytes: Shift-JIS, every line break CR LF.
QByteArray BodyBytes(const QString &editorText);

// Composes the mail with the platform's clock and regional formats.
quill::ComposedMail ComposeFromEditor(const QString &userName, const QString &recipients,
                                      const QString &subject, const QString &body);

// The six header lines as the editor shows them, each followed by "\n".
QString HeaderLinesText(const QList<QByteArray> &headerLines);

} // namespace composer

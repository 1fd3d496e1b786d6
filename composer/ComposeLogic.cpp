#include "composer/ComposeLogic.h"

#include "mailstore/CommandLine.h"
#include "mailstore/FileIo.h"
#include "mailstore/MailError.h"
#include "mailstore/MailName.h"
#include "mailstore/MailStore.h"
#include "mailstore/MailWriter.h"
#include "mailstore/ShiftJis.h"
#include "platform/Platform.h"

#include <QFile>

#include <unistd.h>

namespace composer {

QByteArray ArgumentAt(const QList<QByteArray> &arguments, int n)
{
    return n >= 1 && n <= arguments.size() ? arguments.at(n - 1) : QByteArray();
}

bool IsForward(const QList<QByteArray> &arguments)
{
    return ArgumentAt(arguments, 2) == quill::ForwardMarker;
}

std::optional<MailReference> ParseMailArgument(const QByteArray &argument1)
{
    for (const auto folder :
         {quill::MailFolder::Received, quill::MailFolder::Saved, quill::MailFolder::Sended}) {
        const QByteArray prefix = quill::MailFolderSuffix(folder).toLatin1() + '\\';
        if (!argument1.startsWith(prefix))
            continue;
        // The name's bytes, whatever their encoding: the mailbox hands them
        // over as the folder holds them.
        const QByteArray name = argument1.mid(prefix.size());
        if (!quill::IsPlainName(name) || name.contains('\\'))
            return std::nullopt;
        return MailReference{folder, name};
    }
    return std::nullopt;
}

StartupFill FillFromArguments(const QString &programDir, const QString &userName,
                              const QList<QByteArray> &arguments)
{
    if (arguments.isEmpty())
        return {};

    const QString userFolder = quill::UserFolderName(programDir, userName);
    const QString userPath = programDir + QLatin1String("UserMail/") + userFolder;
    const auto reference = ParseMailArgument(arguments.at(0));
    if (!reference || !quill::IsValidUserName(userName)) {
        // Never followed: shown as the path it would have named.
        throw quill::MailError::cannotOpen(userPath + QFile::decodeName(arguments.at(0)));
    }
    const QString path = userPath + QLatin1Char('/') + quill::MailFolderName(reference->folder)
        + QLatin1Char('/') + QFile::decodeName(reference->fileName);
    // Read from her own folder as the mailbox listed it, reached through
    // descriptors; a folder that is not hers is never read.
    quill::Fd folder;
    try {
        folder = quill::OpenUserFolder(programDir, userName, reference->folder).fd;
    } catch (const quill::MailError &) {
        throw quill::MailError::cannotOpen(path);
    }
    // Of a planted or runaway file only the beginning is quoted, followed by
    // a notice.
    quill::MailTextRead text = quill::ReadMailText(folder.get(), reference->fileName, path);
    QList<QByteArray> &lines = text.lines;
    if (text.cut)
        lines.append(quill::EncodeSjis(QStringLiteral("(大きなメールのため先頭だけを引用しています)")));

    const bool forward = IsForward(arguments);
    StartupFill fill;
    fill.recipients = forward ? QString() : quill::DecodeSjis(ArgumentAt(arguments, 2));

    QString words;
    for (qsizetype i = 2; i < arguments.size(); ++i)
        words += quill::DecodeSjis(arguments.at(i)) + QLatin1Char(' ');
    fill.subject = QLatin1String("Re:") + words;

    fill.replyPending = true;

    const QString quote = forward ? QString() : QStringLiteral(">> ");
    // A mail its From line does not tell the writer of is passed on with
    // the mailbox's warning, so that the next reader is warned too.
    if (!lines.isEmpty()) {
        const QByteArray claimed = quill::ClaimedSender(lines.first());
        const QByteArray forger = quill::WriterCheck(quill::platform(), ::geteuid()).forger(text.writer, claimed);
        if (!forger.isEmpty())
            fill.body += quote + quill::WriterNotice(forger, claimed) + QLatin1Char('\n');
    }
    for (const QByteArray &line : lines)
        fill.body += quote + quill::DecodeSjis(line) + QLatin1Char('\n');
    fill.body += QLatin1Char('\n');
    return fill;
}

bool AddChosenEntry(QStringList &chosen, const QString &user)
{
    if (chosen.contains(user, Qt::CaseSensitive))
        return false;
    chosen.append(user);
    return true;
}

QString RecipientsText(const QStringList &chosen)
{
    return chosen.join(QLatin1String(" , "));
}

std::optional<QString> TakePendingReply(bool &replyPending, const QList<QByteArray> &arguments)
{
    if (!replyPending)
        return std::nullopt;
    replyPending = false;
    if (IsForward(arguments))
        return std::nullopt;
    return quill::DecodeSjis(ArgumentAt(arguments, 2));
}

QString SendBlocker(const QStringList &chosen, const QString &sender, const QString &recipients,
                    const QString &subject, const QString &body)
{
    if (chosen.isEmpty())
        return QStringLiteral("送信先を指定してください。");
    if (body.isEmpty())
        return QStringLiteral("本文がありません。");
    // The mail is stored as Shift-JIS; anything it cannot hold would be
    // replaced silently, so the writer is told before anything is written.
    // A name replaced in "From :" or "To :" would also send a reply astray.
    const QString bad = quill::UnencodableCharacters(sender + recipients + subject + body);
    if (!bad.isEmpty())
        return QStringLiteral("次の文字は Shift-JIS で書けないため送信できません: ") + bad;
    return {};
}

QString EditorText(const QString &rawText)
{
    QString text = rawText;
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    text.replace(QChar::LineSeparator, QLatin1Char('\n'));
    return text;
}

QByteArray BodyBytes(const QString &editorText)
{
    QString text;
    text.reserve(editorText.size() + editorText.size() / 8);
    for (qsizetype i = 0; i < editorText.size(); ++i) {
        const QChar c = editorText.at(i);
        if (c == QLatin1Char('\r')) {
            if (i + 1 < editorText.size() && editorText.at(i + 1) == QLatin1Char('\n'))
                ++i;
            text += QLatin1String("\r\n");
        } else if (c == QLatin1Char('\n') || c == QChar::ParagraphSeparator
                   || c == QChar::LineSeparator) {
            text += QLatin1String("\r\n");
        } else {
            text += c;
        }
    }
    return quill::EncodeSjis(text);
}

quill::ComposedMail ComposeFromEditor(const QString &userName, const QString &recipients,
                                      const QString &subject, const QString &body)
{
    return quill::ComposeMailFile(
        userName, quill::EncodeSjis(recipients), quill::EncodeSjis(subject), BodyBytes(body),
        [] { return quill::platform().now(); }, quill::platform().dateTimeFormats());
}

QString HeaderLinesText(const QList<QByteArray> &headerLines)
{
    QString text;
    for (const QByteArray &line : headerLines)
        text += quill::DecodeSjis(line) + QLatin1Char('\n');
    return text;
}

} // namespace composer

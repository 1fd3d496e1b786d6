/*
 * Cuts a command-line byte string into tokens and builds the composer's argument lists from it.
 * ReplyArguments and ForwardArguments put the mail path first, whole, then split a text that
 * begins with a dummy program token. Dropping that token with mid(1) leaves the sender and subject
 * split just as the mailbox's own command line would split them.
 */
#include "mailstore/CommandLine.h"

namespace quill {

namespace {

bool isSeparator(unsigned char c)
{
    return c >= 0x01 && c <= 0x20;
}

} // namespace

QList<QByteArray> SplitCommandLine(QByteArrayView text)
{
    QList<QByteArray> tokens;
    const qsizetype n = text.size();
    qsizetype i = 0;
    for (;;) {
        for (;;) {
            while (i < n && isSeparator(static_cast<unsigned char>(text[i])))
                ++i;
            // A "" pair met where a token would start is skipped, so it gives no empty token: a ""
            // b gives a and b.
            if (i + 1 < n && text[i] == '"' && text[i + 1] == '"')
                i += 2;
            else
                break;
        }
        // A NUL ends the text as it ends a C string.
        if (i >= n || text[i] == '\0')
            return tokens;
        QByteArray token;
        while (i < n && static_cast<unsigned char>(text[i]) > 0x20) {
            if (text[i] == '"') {
                ++i;
                // An unclosed quote runs to the end of the text or to a NUL, keeping blanks and
                // control bytes inside the token.
                while (i < n && text[i] != '"' && text[i] != '\0')
                    token.append(text[i++]);
                if (i < n && text[i] == '"')
                    ++i;
            } else {
                token.append(text[i++]);
            }
        }
        tokens.append(token);
    }
}

QList<QByteArray> ReplyArguments(const QByteArray &mailPath, const QByteArray &senderField,
                                 const QByteArray &subject)
{
    QList<QByteArray> arguments{mailPath};
    // Token 0 stands in for the program path, which is passed apart.
    arguments += SplitCommandLine(QByteArray("QUB_S " + senderField + ' ' + subject)).mid(1);
    return arguments;
}

QList<QByteArray> ForwardArguments(const QByteArray &mailPath, const QByteArray &subject)
{
    QList<QByteArray> arguments{mailPath, QByteArray(ForwardMarker)};
    arguments += SplitCommandLine(QByteArray("QUB_S " + subject)).mid(1);
    return arguments;
}

} // namespace quill

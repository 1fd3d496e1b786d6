#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

namespace quill {

// In argument 2 of the composer's command line, marks a forward instead of
// a sender name.
inline constexpr char ForwardMarker[] = "***Tensou***";

// Cuts a command-line text into tokens, byte by byte: separators are the
// bytes 0x01 to 0x20; a pair of double quotes standing alone is skipped; a
// double quote opens a stretch copied up to the next double quote, blanks
// included, without the quotes. Token 0 is the program path.
QList<QByteArray> SplitCommandLine(QByteArrayView text);

// The composer's arguments (after the program path) for a reply and a
// forward: exactly the tokens SplitCommandLine gives for the mailbox's
// command line, except that argument 1, the mail's path below the user's
// folder ("\Received\" + file name), is passed whole even when it holds a
// blank. senderField and subject are Shift-JIS bytes as cut from the mail.
QList<QByteArray> ReplyArguments(const QByteArray &mailPath, const QByteArray &senderField,
                                 const QByteArray &subject);
QList<QByteArray> ForwardArguments(const QByteArray &mailPath, const QByteArray &subject);

} // namespace quill

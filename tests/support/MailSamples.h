#pragma once

// Mail file bytes for tests and benchmarks: well-formed mails built by the
// store's own writer, and the sample files under tests/data/mail, which the
// mail file fuzzer also takes as its seeds.

#include <QByteArray>
#include <QString>

namespace quill::test {

// A mail as the composer writes it, sent on 2001-11-05 at 9:03:07. The
// texts are Shift-JIS bytes taken as given, so a sender or subject that is
// no Shift-JIS at all stays as it is.
QByteArray MailText(const QByteArray &from, const QByteArray &subject, const QByteArray &body = "Hi",
                    const QByteArray &to = "hanako");
// The same from texts, each written in Shift-JIS.
QByteArray SjisMailText(const QString &from, const QString &subject, const QString &body,
                        const QString &to = QStringLiteral("hanako"));

// One of the sample mail files, by name; the test ends when it is missing.
QByteArray SampleMail(const QString &name);

} // namespace quill::test

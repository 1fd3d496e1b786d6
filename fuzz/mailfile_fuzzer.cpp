// Fuzzes the mail file readers: the line rule, the list summary, the body
// reader and the line-break normalizing used when archiving, each against a
// reference written here from the rules; and the writer against the readers.

#include "FuzzCheck.h"

#include "mailstore/MailError.h"
#include "mailstore/MailFile.h"
#include "mailstore/ShiftJis.h"

#include <QDateTime>

using namespace quill;
using quill::fuzz::Check;
using quill::fuzz::Shown;
using quill::fuzz::ShownList;
using quill::fuzz::ShownText;

namespace {

// The line rule, written as a small state machine. Also gives where line 6
// starts, which is where a mail's body begins.
struct ReferenceLines
{
    // Each line without its line end. A CR LF pair, a lone CR and a lone LF each end one line.
    // Text after the last line end becomes a final line only if it has at least one byte, so a
    // trailing line end adds no empty line.
    QList<QByteArray> lines;
    qsizetype bodyStart = -1; // offset after the sixth line end; -1 if none
    qsizetype textEnd = 0;    // the first NUL, or the size
};

// Reading stops at the first NUL. For example, "a\r\nb\n\nc" gives "a", "b", "" and "c": the LF
// after the CR is swallowed, the second LF ends an empty line, and "c" is kept because lineOpen is
// set.
ReferenceLines SplitLines(QByteArrayView text)
{
    ReferenceLines r;
    QByteArray current;
    bool lineOpen = false;
    bool afterCr = false;
    qsizetype i = 0;
    for (; i < text.size() && text[i] != '\0'; ++i) {
        const char c = text[i];
        if (c == '\n' && afterCr) { // the LF of a CR LF pair
            afterCr = false;
            if (r.lines.size() == 6)
                r.bodyStart = i + 1;
            continue;
        }
        // Any other byte breaks the pairing, so in CR x LF the LF ends a line of its own. In CR CR
        // LF the second CR ends an empty line and pairs with the LF.
        afterCr = false;
        if (c == '\r' || c == '\n') {
            r.lines.append(current);
            current.clear();
            lineOpen = false;
            afterCr = c == '\r';
            // The size reaches 6 only once, at the end of the sixth line. For
            // "1\n2\n3\n4\n5\n6\nbody", bodyStart is 12. Later lines never move it.
            if (r.lines.size() == 6)
                r.bodyStart = i + 1;
            continue;
        }
        current += c;
        lineOpen = true;
    }
    if (lineOpen)
        r.lines.append(current);
    // The loop stops at a NUL or at the size, so i is exactly the reader's end of text.
    r.textEnd = i;
    return r;
}

// Drops every CR and LF, so two texts can be compared on everything except their line breaks.
QByteArray WithoutLineEnds(QByteArrayView bytes)
{
    QByteArray out;
    for (const char c : bytes)
        if (c != '\r' && c != '\n')
            out += c;
    return out;
}

void CheckReaders(QByteArrayView input, const ReferenceLines &ref)
{
    const QList<QByteArray> lines = MailLines(input);
    Check(lines == ref.lines, "MailLines follows the line rule",
          [&]() -> QByteArray { return "got " + ShownList(lines) + "\nwant " + ShownList(ref.lines); });

    // A missing line reads as empty, so short files still give summary fields.
    const auto line = [&](qsizetype n) { return n < ref.lines.size() ? ref.lines.at(n) : QByteArray(); };
    MailSummary want;
    // The summary fields are fixed byte cuts: 8 bytes from byte 7 of the third and fourth lines,
    // and everything from byte 10 of the fifth. A short line gives fewer bytes or none.
    want.date = line(2).mid(7, 8);
    want.time = line(3).mid(7, 8);
    // Padding with 22 blanks before cutting 18 bytes from byte 7 gives a full 18 bytes for any
    // line of 3 bytes or more. An empty line still gives only 15 blanks.
    want.from = QByteArray(line(0) + QByteArray(22, ' ')).mid(7, 18);
    want.subject = line(4).mid(10);
    const MailSummary got = ReadMailSummary(input);
    Check(got == want, "ReadMailSummary cuts the fields at their byte positions", [&]() -> QByteArray {
        return "got " + ShownList(QList{got.date, got.time, got.from, got.subject}) + "\nwant "
            + ShownList(QList{want.date, want.time, want.from, want.subject});
    });
    Check(FromField(line(0)) == want.from, "FromField agrees with the summary's From",
          [&]() -> QByteArray { return Shown(FromField(line(0))); });

    // The body reader fails with the list index error for short files, and
    // only for them.
    const qsizetype count = ref.lines.size();
    // The body reader throws MailError for short files, so a successful return is checked for
    // having enough lines.
    try {
        const MailBody body = ReadMailBody(input);
        Check(count >= 6, "ReadMailBody fails on fewer than six lines",
              [&]() -> QByteArray { return "lines: " + QByteArray::number(count); });
        Check(body.subject == want.subject, "ReadMailBody's subject is the Subject field",
              [&]() -> QByteArray { return Shown(body.subject); });
        // The header is the first six lines; the body is every line from the seventh on, by the
        // same line rule.
        Check(body.lines == ref.lines.mid(6), "ReadMailBody gives the lines after the header",
              [&]() -> QByteArray {
                  return "got " + ShownList(body.lines) + "\nwant " + ShownList(ref.lines.mid(6));
              });
    } catch (const MailError &e) {
        // Expected index: 3 or fewer lines name index 4, and exactly five lines name index 0.
        const int index = count < 5 ? 4 : 0;
        // count < 6 is part of the check, so a throw on a file of six or more lines fails.
        Check(count < 6 && e.message() == MailError::indexOutOfRange(index).message(),
              "ReadMailBody's error names index 4 below five lines and 0 at five", [&]() -> QByteArray {
                  return "lines: " + QByteArray::number(count) + ", message: " + e.message().toUtf8();
              });
    }
}

void CheckNormalizing(QByteArrayView input, const ReferenceLines &ref)
{
    const QByteArray normalized = NormalizeLineBreaks(input);
    // A CR with no LF after it, or an LF with no CR before it, is lone. Every break left must
    // therefore be a CR LF pair.
    for (qsizetype i = 0; i < normalized.size(); ++i) {
        const char c = normalized.at(i);
        const bool lone = (c == '\r' && (i + 1 == normalized.size() || normalized.at(i + 1) != '\n'))
            || (c == '\n' && (i == 0 || normalized.at(i - 1) != '\r'));
        Check(!lone, "NormalizeLineBreaks leaves no lone CR or LF",
              [&]() -> QByteArray { return "at " + QByteArray::number(i) + " of " + Shown(normalized); });
    }
    // Only CR and LF bytes may change. Unlike the line rule, this comparison runs past the first
    // NUL.
    Check(WithoutLineEnds(normalized) == WithoutLineEnds(input),
          "NormalizeLineBreaks keeps every other byte, NUL and what follows it included",
          [&]() -> QByteArray { return Shown(normalized); });
    // Normalizing may change how lines end but not where they end, so the reference lines must
    // come back.
    Check(MailLines(normalized) == ref.lines, "a normalized mail reads as the same lines",
          [&]() -> QByteArray { return ShownList(MailLines(normalized)); });
    Check(NormalizeLineBreaks(normalized) == normalized, "NormalizeLineBreaks is idempotent",
          [&]() -> QByteArray { return Shown(normalized); });
}

// Writes a mail from the input's own fields and reads it back: what the
// writer puts in, the readers must find.
void CheckWriterAgainstReaders(QByteArrayView input, const ReferenceLines &ref)
{
    const auto line = [&](qsizetype n) { return n < ref.lines.size() ? ref.lines.at(n) : QByteArray(); };
    const QString sender = DecodeSjis(line(0).mid(7));
    const QByteArray recipients = line(1).mid(5);
    const QByteArray subject = line(4).mid(10);
    const QByteArray body = ref.bodyStart < 0
        ? QByteArray()
        : input.sliced(ref.bodyStart, ref.textEnd - ref.bodyStart).toByteArray();
    // A fixed clock makes the stamp in the file name and the summary's date and time predictable.
    const Clock clock = [] { return QDateTime(QDate(2001, 11, 5), QTime(9, 3, 7, 45)); };

    const ComposedMail mail = ComposeMailFile(sender, recipients, subject, body, clock, DateTimeFormats{});
    // The expected stamp writes each clock field without leading zeros, and the milliseconds are
    // included.
    Check(mail.fileName == QStringLiteral("[2001115-93745]") + sender + QStringLiteral(".TXT"),
          "the file name is the stamp and the sender",
          [&]() -> QByteArray { return ShownText(mail.fileName); });
    // The sender, recipients and subject go into the header, and the body follows untouched.
    Check(mail.bytes.endsWith(body), "the body is written unchanged at the end",
          [&]() -> QByteArray { return Shown(mail.bytes); });

    const MailSummary summary = ReadMailSummary(mail.bytes);
    const QByteArray fromLine = "From : " + EncodeSjis(sender);
    // The From field is compared with FromField applied to a line rebuilt from the encoded sender.
    // The 8-byte date and time cuts include the blank that leads each value.
    Check(summary.from == FromField(fromLine) && summary.subject == subject
              && summary.date == " 11/5/01" && summary.time == " 9:03:07",
          "the summary of a written mail gives its sender, subject, date and time", [&]() -> QByteArray {
              return ShownList(QList{summary.date, summary.time, summary.from, summary.subject})
                  + "\nsubject " + Shown(subject);
          });

    const MailBody read = ReadMailBody(mail.bytes);
    // The expected body lines come from applying the line rule to the body bytes alone.
    const QList<QByteArray> bodyLines = MailLines(body);
    Check(read.subject == subject && read.lines == bodyLines,
          "the body reader gives back the written subject and body lines",
          [&]() -> QByteArray { return "got " + ShownList(read.lines) + "\nwant " + ShownList(bodyLines); });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView input = quill::fuzz::Bytes(data, size);
    // The reference split is made once and shared by all three checks.
    const ReferenceLines ref = SplitLines(input);
    CheckReaders(input, ref);
    CheckNormalizing(input, ref);
    CheckWriterAgainstReaders(input, ref);
    return 0;
}

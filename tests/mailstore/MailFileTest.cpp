// The mail file: composing it, and cutting its summary and body by the line rule.
#include "mailstore/MailError.h"
#include "mailstore/MailFile.h"
#include "mailstore/ShiftJis.h"
#include "support/MailSamples.h"

#include <gtest/gtest.h>

using namespace quill;

namespace {

// Forty-six dashes: the line that closes every header here, both in what ComposeMailFile writes
// and in what Header builds.
const QByteArray Separator(46, '-');

QByteArray Header(const QByteArray &from, const QByteArray &date, const QByteArray &time,
                  const QByteArray &subject, const char *lineEnd = "\r\n")
{
    // Five labelled lines and the separator make six header lines, so a body starts at line index
    // 6; lineEnd lets a case build the header with LF or CR alone.
    return "From : " + from + lineEnd + "To : x" + lineEnd + "Date : " + date + lineEnd
        + "Time : " + time + lineEnd + "Subject : " + subject + lineEnd + Separator + lineEnd;
}

// Expects a MailError with exactly this message.
template<typename F>
void ExpectMailError(F &&f, const QString &message)
{
    // If f returns normally the test fails; a MailError is caught and its message compared, and
    // any other exception leaves this helper uncaught.
    try {
        f();
        ADD_FAILURE() << "no error, expected " << message.toStdString();
    } catch (const MailError &e) {
        EXPECT_EQ(e.message(), message);
    }
}

} // namespace

TEST(ComposeMailFile, WorkedExample)
{
    int readings = 0;
    // The clock counts its readings and answers the same moment each time, so the name and header
    // agree here.
    const Clock clock = [&] {
        ++readings;
        return QDateTime(QDate(2001, 11, 5), QTime(9, 3, 7, 45));
    };
    const ComposedMail mail = ComposeMailFile(QStringLiteral("taro"), "hanako , jiro", "Lunch",
                                              "Hi\r\nBye", clock, DateTimeFormats{});
    // Exactly two readings: one for the Date and Time lines, one for the stamp in the file name.
    EXPECT_EQ(readings, 2);
    // The stamp 2001115-93745 is year 2001, month 11, day 5, then hour 9, minute 3, second 7 and
    // millisecond 45, none with a leading zero, wrapped as [stamp]sender.TXT.
    EXPECT_EQ(mail.fileName, QStringLiteral("[2001115-93745]taro.TXT"));
    EXPECT_EQ(mail.bytes, QByteArray("From : taro\r\n"
                                     "To : hanako , jiro\r\n"
                                     "Date :  11/5/01\r\n"
                                     "Time :  9:03:07\r\n"
                                     "Subject : Lunch\r\n"
                                     "----------------------------------------------\r\n"
                                     "Hi\r\nBye"));
    EXPECT_EQ(mail.headerLines.size(), 6);
    EXPECT_EQ(mail.headerLines.at(5), Separator);

    const MailSummary summary = ReadMailSummary(mail.bytes);
    // The summary keeps the padded date and time as written, pads the sender to 18 bytes ("taro"
    // plus 14 blanks) and drops the "Subject : " label.
    EXPECT_EQ(summary, (MailSummary{" 11/5/01", " 9:03:07", "taro              ", "Lunch"}));
    const MailBody body = ReadMailBody(mail.bytes);
    EXPECT_EQ(body.subject, "Lunch");
    EXPECT_EQ(body.lines, (QList<QByteArray>{"Hi", "Bye"}));
}

TEST(ComposeMailFile, HeaderFromFirstReadingStampFromSecond)
{
    // The header is read just before midnight; the stamp after it.
    QList<QDateTime> readings{QDateTime(QDate(2001, 12, 31), QTime(23, 59, 59, 999)),
                              QDateTime(QDate(2002, 1, 1), QTime(0, 0, 0, 0))};
    // Each reading takes the next moment, so the header gets 23:59:59 on 12/31/01 while the stamp
    // gets the first moment of 2002, giving "200211-0000".
    const Clock clock = [&] { return readings.takeFirst(); };
    const ComposedMail mail = ComposeMailFile(QStringLiteral("ソ表"), "hanako", "", "Hi\r\n", clock,
                                              DateTimeFormats{});
    EXPECT_EQ(mail.fileName, QStringLiteral("[200211-0000]ソ表.TXT"));
    // The first line is compared as raw bytes, ending CR LF.
    EXPECT_TRUE(mail.bytes.startsWith(QByteArray::fromHex("46726f6d203a20835c955c0d0a")));
    EXPECT_TRUE(mail.bytes.contains("Date : 12/31/01\r\nTime : 23:59:59\r\nSubject : \r\n"));
    EXPECT_TRUE(mail.bytes.endsWith(QByteArray(Separator + "\r\nHi\r\n")));
}

TEST(MailStamp, NoLeadingZeros)
{
    EXPECT_EQ(MailStamp(QDateTime(QDate(2001, 11, 5), QTime(9, 3, 7, 45))), QStringLiteral("2001115-93745"));
    // Midnight gives "0000": hour, minute, second and millisecond are each a bare 0.
    EXPECT_EQ(MailStamp(QDateTime(QDate(2024, 1, 1), QTime(0, 0, 0, 0))), QStringLiteral("202411-0000"));
    EXPECT_EQ(MailStamp(QDateTime(QDate(1999, 12, 31), QTime(23, 59, 59, 999))), QStringLiteral("19991231-235959999"));
    EXPECT_EQ(MailFileName(QDateTime(QDate(2001, 11, 20), QTime(10, 0, 0, 5)), QStringLiteral("jiro")),
              QStringLiteral("[20011120-10005]jiro.TXT"));
}

TEST(DateTimeText, RegionalFormsAndSevenBytePadding)
{
    DateTimeFormats plain;
    DateTimeFormats twelve;
    twelve.twelveHour = true;
    DateTimeFormats twelveFirst = twelve;
    twelveFirst.designatorFirst = true;
    twelveFirst.amDesignator = QStringLiteral("午前");
    twelveFirst.pmDesignator = QStringLiteral("午後");
    DateTimeFormats zeroDot;
    zeroDot.hourLeadingZero = true;
    zeroDot.timeSeparator = QStringLiteral(".");
    // Twelve-hour form with an empty am designator, so a morning time shows no suffix.
    DateTimeFormats twelveNoDesignator = twelve;
    twelveNoDesignator.amDesignator.clear();

    struct Case { QTime time; const DateTimeFormats *formats; QByteArray text; };
    // A text of exactly seven bytes gets one leading blank ("9:03:07" becomes " 9:03:07"); shorter
    // or longer texts such as "1/5/01" or "12:05:00 am" are left as they are.
    const Case times[] = {
        {QTime(9, 3, 7), &plain, " 9:03:07"},
        {QTime(13, 3, 7), &plain, "13:03:07"},
        {QTime(0, 0, 0), &plain, " 0:00:00"},
        {QTime(9, 3, 7), &zeroDot, "09.03.07"},
        {QTime(0, 5, 0), &twelve, "12:05:00 am"},
        {QTime(12, 5, 0), &twelve, "12:05:00 pm"},
        {QTime(13, 3, 7), &twelve, "1:03:07 pm"},
        {QTime(9, 3, 7), &twelveNoDesignator, " 9:03:07"},
        {QTime(13, 3, 7), &twelveFirst, QByteArray::fromHex("8cdf8ce3") + " 1:03:07"},
    };
    for (const Case &c : times)
        EXPECT_EQ(TimeText(c.time, *c.formats), c.text) << c.time.toString().toStdString();

    DateTimeFormats iso;
    iso.shortDate = QStringLiteral("yyyy/MM/dd");
    DateTimeFormats dashes;
    dashes.shortDate = QStringLiteral("M-d-yy");
    EXPECT_EQ(DateText(QDate(2001, 11, 5), plain), " 11/5/01");
    EXPECT_EQ(DateText(QDate(2001, 1, 5), plain), "1/5/01");
    EXPECT_EQ(DateText(QDate(2001, 11, 25), plain), "11/25/01");
    EXPECT_EQ(DateText(QDate(2001, 11, 5), dashes), " 11-5-01");
    // A four-digit year gives ten bytes, so no blank is added.
    EXPECT_EQ(DateText(QDate(2001, 11, 5), iso), "2001/11/05");
}

TEST(MailLines, LineEndForms)
{
    using Lines = QList<QByteArray>;
    struct Case { QByteArray text; Lines lines; };
    // CR, LF and CR LF each end one line, while LF then CR counts as two; a NUL ends the text, so
    // "\0a" has no lines at all.
    const Case cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\r\nb", {"a", "b"}},
        {"a\rb\nc\r\nd", {"a", "b", "c", "d"}},
        {"a\n\rb", {"a", "", "b"}},       // LF then CR: two line ends
        {"a\r\n", {"a"}},                  // a break at the end starts no line
        {"a\r\n\r\n", {"a", ""}},
        {"\n", {""}},
        {"\r\r", {"", ""}},
        {QByteArray("a\r\nb\0c\r\nd", 9), {"a", "b"}},
        {QByteArray("\0a", 2), {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(MailLines(c.text), c.lines) << c.text.toHex(' ').constData();
}

TEST(ReadMailSummary, ByteCuts)
{
    // Seventeen letters, a two-byte character at bytes 17 and 18, then "z": the 18-byte sender cut
    // keeps only the character's lead byte.
    const QByteArray kanji20 = "abcdefghijklmnopq" + QByteArray::fromHex("955c") + "z"; // 20 bytes
    struct Case { const char *what; QByteArray bytes; MailSummary summary; };
    const Case cases[] = {
        {"long sender cut at 18", Header("abcdefghijklmnopqrst", "11/25/01", "13:03:07", "Hi"),
         {"11/25/01", "13:03:07", "abcdefghijklmnopqr", "Hi"}},
        {"double-byte char cut after its lead byte", Header(kanji20, "x", "y", ""),
         {"x", "y", "abcdefghijklmnopq" + QByteArray::fromHex("95"), ""}},
        {"four-digit year keeps 8 bytes", Header("t", "2001/11/05", "12:05:00 pm", "s"),
         {"2001/11/", "12:05:00", "t                 ", "s"}},
        {"single line", "hello", {"", "", "                  ", ""}},
        {"empty file", "", {"", "", QByteArray(15, ' '), ""}},
        {"short line 0", "ab\r\n", {"", "", QByteArray(17, ' '), ""}},
        {"lone LF equals CR LF", Header("taro", " 11/5/01", " 9:03:07", "Lunch", "\n") + "Hi",
         {" 11/5/01", " 9:03:07", "taro              ", "Lunch"}},
        {"NUL ends the text", QByteArray("From : ta\0ro\r\nTo : x\r\nDate : 1/1/01\r\n", 37),
         {"", "", "ta                ", ""}},
        {"subject label only", "a\r\nb\r\nc\r\nd\r\nSubject :", {"", "", QByteArray(16, ' '), ""}},
        {"foreign text file", "Dear all,\r\nplease\r\nnote the new rooms.",
         {"e new ro", "", "l," + QByteArray(16, ' '), ""}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ReadMailSummary(c.bytes), c.summary) << c.what;

    EXPECT_EQ(FromField("From : jiro"), "jiro              ");
    // SubjectField removes the 10-byte "Subject : " label; nothing after it gives an empty
    // subject.
    EXPECT_EQ(SubjectField("Subject : Re: Lunch"), "Re: Lunch");
    EXPECT_EQ(SubjectField("Subject : "), "");
}

TEST(ReadMailBody, BodyLinesAndIndexErrors)
{
    const QByteArray head = Header("taro", " 11/5/01", " 9:03:07", "Lunch");
    // A file of exactly six lines has an empty body, not an error.
    EXPECT_EQ(ReadMailBody(head).lines, QList<QByteArray>{});                   // six lines: empty body
    EXPECT_EQ(ReadMailBody(QByteArray(head + "a\r\n\r\nb\r\n")).lines, (QList<QByteArray>{"a", "", "b"}));
    EXPECT_EQ(ReadMailBody(QByteArray(Header("t", "d", "t", "S", "\r") + "a\rb")).lines, (QList<QByteArray>{"a", "b"}));
    // The NUL ends the text, so the body stops after "a".
    EXPECT_EQ(ReadMailBody(QByteArray(head + QByteArray("a\0b\r\nc", 6))).lines, QList<QByteArray>{"a"});

    const QString index4 = QStringLiteral("ﾘｽﾄのｲﾝﾃﾞｯｸｽが範囲を超えています (4)");
    const QString index0 = QStringLiteral("ﾘｽﾄのｲﾝﾃﾞｯｸｽが範囲を超えています (0)");
    // Fewer than five lines fail while reading the subject, at index 4.
    ExpectMailError([] { ReadMailBody("hello"); }, index4);
    ExpectMailError([] { ReadMailBody(""); }, index4);
    ExpectMailError([] { ReadMailBody("1\r\n2\r\n3\r\n4\r\n"); }, index4);
    // Exactly five lines fail with index 0; a trailing break adds no line, so the LF case below is
    // also five lines.
    ExpectMailError([] { ReadMailBody("1\r\n2\r\n3\r\n4\r\nSubject : x"); }, index0);
    ExpectMailError([] { ReadMailBody("1\n2\n3\n4\nSubject : x\n"); }, index0);
}

// The sample mails the fuzzer also starts from, read as the list and the
// pane read them: the line rule on whole files, and the short ones refused.
TEST(SampleMails, SummaryAndBody)
{
    using Lines = QList<QByteArray>;
    const MailSummary lunch{" 11/5/01", " 9:03:07", "taro              ", "Lunch"};
    const QString tooFew = QStringLiteral("ﾘｽﾄのｲﾝﾃﾞｯｸｽが範囲を超えています (4)");
    const QString noBody = QStringLiteral("ﾘｽﾄのｲﾝﾃﾞｯｸｽが範囲を超えています (0)");
    struct Case { const char *name; MailSummary summary; Lines body; QString error; };
    const Case cases[] = {
        {"crlf-mail.txt", lunch, {"Hi", "Bye"}, {}},
        {"lf-mail-ending-break.txt", lunch, {"Hi", "Bye"}, {}},
        {"six-lines.txt", lunch, {}, {}},
        {"five-lines.txt", lunch, {}, noBody},
        {"nul-in-body.txt", lunch, {"before"}, {}},
        // LF CR is two breaks, so every field after To moves down a line.
        {"mixed-breaks.txt", {"", " 11/5/01", "taro              ", "03:07"}, {Separator, "", "Body"}, {}},
        {"shiftjis-long-sender.txt",
         {"2001/11/", "9:03:07 ", EncodeSjis(QStringLiteral("長い名前の利用者さん")).first(18),
          EncodeSjis(QStringLiteral("表示の件～"))},
         {EncodeSjis(QStringLiteral("本文です。"))}, {}},
        {"single-line.txt", {"", "", QByteArray(18, ' '), ""}, {}, tooFew},
    };
    for (const Case &c : cases) {
        const QByteArray bytes = test::SampleMail(QString::fromLatin1(c.name));
        EXPECT_EQ(ReadMailSummary(bytes), c.summary) << c.name;
        // An empty error means the body is expected to read; otherwise the read must raise that
        // message, while the summary is read either way.
        if (c.error.isEmpty())
            EXPECT_EQ(ReadMailBody(bytes).lines, c.body) << c.name;
        else
            ExpectMailError([&] { ReadMailBody(bytes); }, c.error);
    }
}

TEST(NormalizeLineBreaks, EveryBreakBecomesCrLfOtherBytesKept)
{
    // LF then CR is two breaks and becomes two CR LF pairs; every other byte, NUL included, is
    // copied unchanged.
    EXPECT_EQ(NormalizeLineBreaks("a\rb\nc\r\nd\n\re"), "a\r\nb\r\nc\r\nd\r\n\r\ne");
    // A CR at the very end still gets its LF.
    EXPECT_EQ(NormalizeLineBreaks("x\r"), "x\r\n");
    EXPECT_EQ(NormalizeLineBreaks(QByteArray("a\0\nb", 4)), QByteArray("a\0\r\nb", 5));
    EXPECT_EQ(NormalizeLineBreaks(""), "");
}

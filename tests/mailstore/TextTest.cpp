// Shift-JIS conversion, error texts and the command-line splitting.
#include "mailstore/CommandLine.h"
#include "mailstore/MailError.h"
#include "mailstore/ShiftJis.h"
#include "mailstore/ShownText.h"

#include <QStringDecoder>

#include <gtest/gtest.h>

using namespace quill;

namespace {

// Lets the expected Shift-JIS bytes be written as hex digits: "955c" becomes the two bytes 0x95
// 0x5C.
QByteArray Hex(const char *hex)
{
    return QByteArray::fromHex(hex);
}

} // namespace

TEST(ShiftJis, EncodesJisCodePointsAsCodePage932Forms)
{
    struct Case { char16_t c; const char *hex; };
    // JIS code points and their code page 932 forms share one byte pair. For example, U+301C and
    // U+FF5E both encode to 81 60.
    const Case cases[] = {
        {0x301C, "8160"}, {0x2212, "817c"}, {0x2016, "8161"}, {0x2014, "815c"},
        {0x00A2, "8191"}, {0x00A3, "8192"}, {0x00AC, "81ca"},
        {0xFF5E, "8160"}, {0x3042, "82a0"}, // the forms themselves and a plain kana
    };
    for (const Case &c : cases)
        EXPECT_EQ(EncodeSjis(QString(QChar(c.c))), Hex(c.hex)) << std::hex << int(c.c);
    // Half-width ｱ is the single byte b1. 表 (95 5c) and ソ (83 5c) have a backslash as their second
    // byte, and it must stay as it is.
    EXPECT_EQ(EncodeSjis(QStringLiteral("ｱ表ソA")), Hex("b1955c835c41"));
}

TEST(ShiftJis, DecodesCodePage932AndDropsHalfCharacterAtEnd)
{
    // Decoding gives the code page 932 form U+FF5E, not U+301C, so only the encoder folds the two
    // together.
    EXPECT_EQ(DecodeSjis(Hex("8160")), QString(QChar(0xFF5E)));
    EXPECT_EQ(DecodeSjis(Hex("955c835c")), QStringLiteral("表ソ"));
    // The trailing 83 is a lead byte with no second byte, so it yields nothing rather than a
    // replacement character.
    EXPECT_EQ(DecodeSjis(Hex("41955c83")), QStringLiteral("A表"));
    EXPECT_EQ(DecodeSjis(Hex("b1")), QStringLiteral("ｱ"));
    EXPECT_EQ(DecodeSjis(QByteArray()), QString());
}

// Each call decodes as a decoder made afresh would, whatever the call
// before it left: half characters, bad second bytes, one after another.
TEST(ShiftJis, DecodesEachCallAlone)
{
    // Lone lead bytes, invalid second bytes such as 0a or ff, and half characters at the end all
    // follow one another here.
    const char *const cases[] = {"82", "82a082", "820a", "820a82", "82ff41", "8240", "e0", "41", "fd41", "80a0df82",
                                 "b1", "82a0", "",   "9f7f82", "fc"};
    for (const char *hex : cases) {
        // A new decoder for every case, so the expected result never carries over a half character
        // from the case before.
        QStringDecoder fresh("Shift_JIS");
        EXPECT_EQ(DecodeSjis(Hex(hex)), fresh.decode(Hex(hex))) << hex;
    }
}

TEST(ShiftJis, RoundTripsItsOwnRepertoire)
{
    // Mixes the JIS forms, half-width katakana, circled digits, Roman numerals, ㈱ and 纊.
    // Everything must survive the round trip and nothing may be reported as unencodable.
    const QString text = QStringLiteral("From : 太郎 ～－∥―￠￡￢ ｶﾀｶﾅ ①Ⅰ㈱ ⅰ纊");
    EXPECT_EQ(DecodeSjis(EncodeSjis(text)), text);
    EXPECT_EQ(UnencodableCharacters(text), QString());
}

TEST(ShiftJis, ListsWhatCannotBeHeldOnceInOrder)
{
    // Emoji (a surrogate pair), a Korean syllable, a Euro sign.
    const QString text = QStringLiteral("a😀b한€c😀한〜");
    // Repeated characters are listed once, in the order they first appear. 〜 is not listed because
    // it encodes through its code page 932 form.
    EXPECT_EQ(UnencodableCharacters(text), QStringLiteral("😀한€"));
    EXPECT_EQ(UnencodableCharacters(QStringLiteral("〜−‖—¢£¬")), QString());
}

TEST(MailError, MessagesAndErrorBoxText)
{
    EXPECT_EQ(MailError::cannotOpen(QStringLiteral("a.TXT")).message(), QStringLiteral("ﾌｧｲﾙ a.TXT は開けません"));
    EXPECT_EQ(MailError::cannotCreate(QStringLiteral("b")).message(), QStringLiteral("ﾌｧｲﾙ b を作成できません"));
    EXPECT_EQ(MailError::writeFailed().message(), QStringLiteral("ｽﾄﾘｰﾑへの書き込みｴﾗｰ"));
    EXPECT_EQ(MailError::indexOutOfRange(4).message(), QStringLiteral("ﾘｽﾄのｲﾝﾃﾞｯｸｽが範囲を超えています (4)"));
    EXPECT_EQ(MailError::invalidDataType(QStringLiteral("WinBeep")).message(), QStringLiteral("'WinBeep' のﾃﾞｰﾀ型が不正です"));
    EXPECT_EQ(MailError::keyCreateFailed(QStringLiteral("Window")).message(), QStringLiteral("ｷｰ Window の作成に失敗しました"));
    EXPECT_EQ(MailError::valueSetFailed(QStringLiteral("Left")).message(), QStringLiteral("'Left' の設定に失敗しました"));
    // what() holds the same text as message(), matching the UTF-8 literal byte for byte.
    EXPECT_STREQ(MailError::writeFailed().what(), "ｽﾄﾘｰﾑへの書き込みｴﾗｰ");

    struct Case { const char *message; const char *box; };
    // A period is added unless the text is empty or already ends in '.', ')', a space or '-'. So
    // "x/" gains one and "x-" does not.
    const Case cases[] = {
        {"", ""}, {"abc", "abc."}, {"abc.", "abc."}, {"(0)", "(0)"}, {"x ", "x "},
        {"x-", "x-"}, {"x/", "x/."}, {"ﾌｧｲﾙ a は開けません", "ﾌｧｲﾙ a は開けません."},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ErrorBoxText(QString::fromUtf8(c.message)), QString::fromUtf8(c.box)) << c.message;
}

TEST(CommandLine, SplitsIntoTokens)
{
    struct Case { QByteArray text; QList<QByteArray> tokens; };
    // A backslash inside a double-byte character must not start an escape or split the token.
    const QByteArray so = Hex("835c"); // ソ: its second byte is a backslash
    // Spaces, tabs and control bytes separate tokens. Quotes group words and are removed, joining
    // any text next to them. An empty quoted pair produces no token, an unclosed quote runs to the
    // end, and a NUL ends the line.
    const Case cases[] = {
        {"", {}},
        {"   \t ", {}},
        {"QUB_S", {"QUB_S"}},
        {"  QUB_S   a  b  ", {"QUB_S", "a", "b"}},
        {"QUB_S\ta\x01" "b\x1f" "c", {"QUB_S", "a", "b", "c"}},
        {"QUB_S \"a b\" c", {"QUB_S", "a b", "c"}},
        {"QUB_S x\"a b\"y", {"QUB_S", "xa by"}},
        {"QUB_S \"\" a", {"QUB_S", "a"}},
        {"QUB_S \"\"", {"QUB_S"}},
        {"QUB_S a\"\"b", {"QUB_S", "ab"}},
        {"QUB_S \"open", {"QUB_S", "open"}},
        {"QUB_S " + so + " \"" + so + " " + so + "\"", {"QUB_S", so, so + " " + so}},
        {QByteArray("QUB_S a\0b", 9), {"QUB_S", "a"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(SplitCommandLine(c.text), c.tokens) << c.text.toHex(' ').constData();
}

TEST(CommandLine, ReplyAndForwardArguments)
{
    // The path with a space stays one argument. The sender's padding is trimmed, and the subject
    // splits at spaces into separate arguments.
    EXPECT_EQ(ReplyArguments("\\Received\\[1-1]a b.TXT", "taro              ", "Re: Lunch"),
              (QList<QByteArray>{"\\Received\\[1-1]a b.TXT", "taro", "Re:", "Lunch"}));
    // The marker follows the path, and the quotes in the subject are removed before splitting.
    EXPECT_EQ(ForwardArguments("\\Saved\\x.TXT", "\"Lunch\" plan"),
              (QList<QByteArray>{"\\Saved\\x.TXT", "***Tensou***", "Lunch", "plan"}));
}

// Text others wrote, shown as one line: every character that could break
// the line or reorder it becomes U+FFFD, one for one (a pair of surrogates
// is one character); the rest, Japanese and emoji among it, stays.
TEST(OneLine, MarksWhatCouldBreakOrReorderTheLine)
{
    const QString mark(QChar::ReplacementCharacter);
    struct Case
    {
        const char *what;
        QString text;
        QString shown;
    };
    const Case cases[] = {
        {"plain", QStringLiteral("[2024111-1]太郎.TXT"), QStringLiteral("[2024111-1]太郎.TXT")},
        {"line feed, return, tab, NUL, DEL, NEL", QString::fromUtf16(u"a\nb\rc\td\0e\x7f" u"f\x85g", 13),
         QStringLiteral("a%1b%1c%1d%1e%1f%1g").arg(mark)},
        {"line and paragraph separators", QString::fromUtf16(u"a\u2028b\u2029c"), QStringLiteral("a%1b%1c").arg(mark)},
        {"bidi override, embedding, isolates, marks",
         QString::fromUtf16(u"\u202Eab\u202A\u2066\u2067\u2068\u2069\u200F\u061C"), mark + QStringLiteral("ab") + QString(7, mark[0])},
        {"invisible format characters", QString::fromUtf16(u"a\u200Bb\uFEFFc\u00ADd"), QStringLiteral("a%1b%1c%1d").arg(mark)},
        {"a tag character beyond the first plane", QString::fromUtf16(u"a\U000E0041b"), QStringLiteral("a%1b").arg(mark)},
        {"an emoji beyond the first plane", QString::fromUtf16(u"a\U0001F600b"), QString::fromUtf16(u"a\U0001F600b")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(OneLine(c.text), c.shown) << c.what;
}

// The settings store: its integer and boolean text rules, defaults, types,
// and what a second process reads back from the file.
#include "mailstore/MailError.h"
#include "mailstore/Settings.h"
#include "support/MailTree.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPoint>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace quill;
using quill::test::ErrorOf;

namespace {

// Each test gets an empty settings folder, in this process and in the
// helper processes it starts.
class SettingsTest : public ::testing::Test
{
protected:
    // Stands in for the user's config home for the whole test and is removed with the fixture, so
    // no test sees another's store.
    QTemporaryDir configHome;

    void SetUp() override
    {
        ASSERT_TRUE(configHome.isValid());
        // Points this process's user-scope native settings at the temporary folder; that setting
        // does not reach helper processes, which get the folder through XDG_CONFIG_HOME instead.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, configHome.path());
    }

    // This is where Qt puts the native user-scope file for organization Brindlewood and
    // application QUB, and the tests expect the store to create and use it.
    QString storeFile() const { return configHome.path() + QStringLiteral("/Brindlewood/QUB.conf"); }

    // Runs the helper in its own process and returns what it printed.
    QString inOtherProcess(const QStringList &args) const
    {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The helper inherits only the environment, so this variable is what makes its store open
        // the same file as this process.
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome.path());
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(SETTINGS_READER), args);
        // A helper that hangs, crashes or exits nonzero, as it does with 2 for an unknown
        // operation, gives a text no expectation matches, so the check fails instead of passing on
        // empty output.
        if (!process.waitForFinished(60000) || process.exitCode() != 0)
            return QStringLiteral("<helper failed>");
        return QString::fromUtf8(process.readAllStandardOutput());
    }

    void writeFile(const QByteArray &text) const
    {
        // The Brindlewood folder is made first because QFile does not create missing parent
        // folders.
        QDir().mkpath(QFileInfo(storeFile()).absolutePath());
        QFile f(storeFile());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }

    QByteArray fileText() const
    {
        QFile f(storeFile());
        // An absent file reads as empty, the same as one that exists with nothing in it.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
};

} // namespace

TEST(ParseSettingsInteger, TextRule)
{
    struct Case { const char *text; std::optional<qint32> value; };
    // Decimal allows leading spaces and one sign. After a leading $ or 0x, hex wraps into 32 bits,
    // so $FFFFFFFF gives -1 and $80000000 the minimum, while a hex value wider than 32 bits such
    // as $123456789 is rejected. Decimal accepts only up to ±2147483647, so -2147483648 fails.
    // Trailing spaces, tabs, full-width digits and exponents are all rejected.
    const Case cases[] = {
        {"64", 64}, {"0x40", 64}, {"0X40", 64}, {"$40", 64}, {"$4a", 74}, {"$4A", 74},
        {" 64", 64}, {"   -8", -8}, {"+7", 7}, {"-0", 0}, {"00012", 12},
        {"2147483647", 2147483647}, {"$7FFFFFFF", 2147483647}, {"$FFFFFFFF", -1},
        {"$80000000", std::numeric_limits<qint32>::min()}, {"0x00000001", 1},
        {"12 ", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt}, {"   ", std::nullopt},
        {"-", std::nullopt}, {"$", std::nullopt}, {"0x", std::nullopt}, {"$123456789", std::nullopt},
        {"2147483648", std::nullopt}, {"-2147483648", std::nullopt}, {"99999999999", std::nullopt},
        {" 0x40", std::nullopt}, // the prefix counts only at the very start
        {"-$10", std::nullopt}, {"$-10", std::nullopt}, {"1e3", std::nullopt}, {"\t5", std::nullopt},
        {"５", std::nullopt}, {"$G", std::nullopt}, {"1 2", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ParseSettingsInteger(QString::fromUtf8(c.text)), c.value) << '"' << c.text << '"';
}

TEST_F(SettingsTest, FirstRunGivesDefaultsAndCreatesTheStore)
{
    // Only reading, as the checker does, still leaves the store behind.
    EXPECT_EQ(inOtherProcess({"bool", "ReceiveWave", "WinBeep", "1"}), QStringLiteral("1"));
    EXPECT_TRUE(QFileInfo(storeFile()).isFile());

    // The file is removed again so that this process's own construction is seen to create it too.
    QFile::remove(storeFile());
    SettingsStore store;
    EXPECT_TRUE(QFileInfo(storeFile()).isFile());
    EXPECT_EQ(store.readInteger(QStringLiteral("Window"), QStringLiteral("Left"), 64), 64);
    EXPECT_EQ(store.readInteger(QStringLiteral("Window"), QStringLiteral("Top"), 64), 64);
    EXPECT_TRUE(store.readBool(QStringLiteral("ReceiveWave"), QStringLiteral("WinBeep"), true));
    EXPECT_EQ(store.readString(QStringLiteral("ReceiveWave"), QStringLiteral("FileName"), QString()), QString());
    // Reading absent keys returns the given defaults without storing them, so the created file
    // stays empty.
    EXPECT_EQ(fileText(), QByteArray());
}

TEST_F(SettingsTest, StoredTextsReadBackInAnotherProcess)
{
    // Each stored text is read back as an integer with default 99, as a boolean with default 1,
    // and as the string itself.
    struct Case { const char *stored; const char *asInt; const char *asBool; };
    // Texts that do not parse, such as "12 ", "abc" and "", give 99. A boolean is false only for a
    // text that parses to zero, so "2" and "-1" read true and unparsable texts fall back to the
    // default 1.
    const Case cases[] = {
        {"0x40", "64", "1"}, {"$40", "64", "1"}, {" 64", "64", "1"}, {"-8", "-8", "1"},
        {"12 ", "99", "1"}, {"abc", "99", "1"}, {"", "99", "1"},
        {"0", "0", "0"}, {"2", "2", "1"}, {"-1", "-1", "1"}, {"yes", "99", "1"},
    };
    for (const Case &c : cases) {
        {
            // Each store is scoped to its block so it is gone before the helper reads, as it would
            // be when a program exits.
            SettingsStore store;
            store.writeString(QStringLiteral("Window"), QStringLiteral("Left"), QString::fromUtf8(c.stored));
            store.writeString(QStringLiteral("ReceiveWave"), QStringLiteral("WinBeep"), QString::fromUtf8(c.stored));
        }
        EXPECT_EQ(inOtherProcess({"int", "Window", "Left", "99"}), QString::fromUtf8(c.asInt)) << c.stored;
        EXPECT_EQ(inOtherProcess({"bool", "ReceiveWave", "WinBeep", "1"}), QString::fromUtf8(c.asBool)) << c.stored;
        // The raw text comes back unchanged, whatever the numeric reading made of it.
        EXPECT_EQ(inOtherProcess({"string", "Window", "Left", "default"}), QString::fromUtf8(c.stored));
    }
    // "yes" is no number: the boolean's own default decides.
    EXPECT_EQ(inOtherProcess({"bool", "ReceiveWave", "WinBeep", "0"}), QStringLiteral("0"));
}

TEST_F(SettingsTest, WritesStoreTextForms)
{
    {
        SettingsStore store;
        store.writeInteger(QStringLiteral("Window"), QStringLiteral("Left"), -8);
        store.writeInteger(QStringLiteral("Window"), QStringLiteral("Top"), 200);
        store.writeBool(QStringLiteral("ReceiveWave"), QStringLiteral("WinBeep"), false);
        // A comma and non-ASCII characters in a string must survive the file format and read back
        // whole in the helper.
        store.writeString(QStringLiteral("ReceiveWave"), QStringLiteral("FileName"),
                          QStringLiteral("/home/taro/音, new.wav"));
    }
    // For Left=-8 to appear, a negative integer must be written in plain decimal rather than in a
    // hex form.
    const QByteArray text = fileText();
    EXPECT_TRUE(text.contains("[Window]")) << text.constData();
    EXPECT_TRUE(text.contains("Left=-8")) << text.constData();
    EXPECT_TRUE(text.contains("WinBeep=0")) << text.constData();
    EXPECT_EQ(inOtherProcess({"int", "Window", "Top", "64"}), QStringLiteral("200"));
    EXPECT_EQ(inOtherProcess({"bool", "ReceiveWave", "WinBeep", "1"}), QStringLiteral("0"));
    EXPECT_EQ(inOtherProcess({"string", "ReceiveWave", "FileName", ""}), QStringLiteral("/home/taro/音, new.wav"));

    SettingsStore store;
    store.writeBool(QStringLiteral("ReceiveWave"), QStringLiteral("WinBeep"), true);
    // Reading the boolean as a string shows that true is stored as the text 1.
    EXPECT_EQ(inOtherProcess({"string", "ReceiveWave", "WinBeep", ""}), QStringLiteral("1"));
}

TEST_F(SettingsTest, ValueThatIsNotTextIsTheWrongType)
{
    {
        QSettings raw(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Brindlewood"),
                      QStringLiteral("QUB"));
        // Raw QSettings stores values of non-string types (a short, a list, bytes, a point) under
        // the keys the store reads.
        raw.setValue(QStringLiteral("ReceiveWave/WinBeep"), QVariant::fromValue<short>(1));
        raw.setValue(QStringLiteral("ReceiveWave/FileName"), QStringList{"a", "b"});
        raw.setValue(QStringLiteral("Window/Left"), QByteArray("\x01\x02", 2));
        raw.setValue(QStringLiteral("Window/Top"), QPoint(1, 2));
    }
    // The message names only the key, not the section, and the same text is expected from the
    // helper and from this process.
    const QString winBeep = QStringLiteral("'WinBeep' のﾃﾞｰﾀ型が不正です");
    EXPECT_EQ(inOtherProcess({"bool", "ReceiveWave", "WinBeep", "1"}), QStringLiteral("error: ") + winBeep);
    EXPECT_EQ(inOtherProcess({"string", "ReceiveWave", "FileName", ""}),
              QStringLiteral("error: 'FileName' のﾃﾞｰﾀ型が不正です"));
    EXPECT_EQ(inOtherProcess({"int", "Window", "Left", "64"}), QStringLiteral("error: 'Left' のﾃﾞｰﾀ型が不正です"));
    EXPECT_EQ(inOtherProcess({"int", "Window", "Top", "64"}), QStringLiteral("error: 'Top' のﾃﾞｰﾀ型が不正です"));

    SettingsStore store;
    // A store in this process meets the same failure, as an error carrying the same message.
    EXPECT_EQ(ErrorOf([&] { store.readBool(QStringLiteral("ReceiveWave"), QStringLiteral("WinBeep"), true); }), winBeep);
    // Other values of the same section still read.
    EXPECT_EQ(store.readString(QStringLiteral("ReceiveWave"), QStringLiteral("Other"), QStringLiteral("d")),
              QStringLiteral("d"));
}

TEST_F(SettingsTest, WritersOfDifferentSectionsKeepEachOthersValues)
{
    SettingsStore mailbox; // opened before the other program writes
    // The write operation prints nothing, so an empty result means the helper ran and exited 0.
    EXPECT_EQ(inOtherProcess({"write", "Window", "Left", "300"}), QString());
    // The store opened before the helper's write must keep that write when it later writes a key
    // of another section.
    mailbox.writeString(QStringLiteral("ReceiveWave"), QStringLiteral("FileName"), QStringLiteral("/a.wav"));
    EXPECT_EQ(inOtherProcess({"int", "Window", "Left", "64"}), QStringLiteral("300"));
    EXPECT_EQ(inOtherProcess({"string", "ReceiveWave", "FileName", ""}), QStringLiteral("/a.wav"));
}

TEST_F(SettingsTest, WriteThatCannotBeStoredFails)
{
    // A folder where the store file should be: nothing can be written.
    ASSERT_TRUE(QDir().mkpath(storeFile()));
    // Opening and reading still work with the folder in the way, and a read falls back to its
    // default.
    SettingsStore store;
    EXPECT_EQ(store.readInteger(QStringLiteral("Window"), QStringLiteral("Left"), 64), 64);
    // Only the write fails, and its message names the section Window rather than the key.
    EXPECT_EQ(ErrorOf([&] { store.writeInteger(QStringLiteral("Window"), QStringLiteral("Left"), 1); }),
              QStringLiteral("ｷｰ Window の作成に失敗しました"));
}

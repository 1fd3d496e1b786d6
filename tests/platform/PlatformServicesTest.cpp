// The desktop services of the Linux platform that need a GUI: the message
// box, the file dialog, the screen, sounds, and the shared error box.

#include "platform/AppSupport.h"
#include "platform/LinuxPlatform.h"
#include "support/FakePlatform.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <unistd.h>

using quill::LinuxPlatform;
using quill::MessageIcon;

// Registers MessageIcon with Qt's meta-type system so the data table can hold it in a column and
// QFETCH can read it back.
Q_DECLARE_METATYPE(quill::MessageIcon)

namespace {

// Runs check on the modal window once it is up, then closes it.
template<typename Window, typename Check>
void WhenModalAppears(Check check)
{
    // The counter is shared so that every rescheduled poll counts toward one limit: 200 tries, 25
    // ms apart, gives up after about 5 seconds.
    auto attempts = std::make_shared<int>(0);
    // The function holds a shared pointer to itself, so it stays alive for the timers it schedules
    // after WhenModalAppears has returned.
    auto poll = std::make_shared<std::function<void()>>();
    *poll = [attempts, poll, check] {
        // The check runs only on the first poll that finds a modal widget of the asked-for type;
        // closing the window is left to the check.
        if (auto *window = qobject_cast<Window *>(QApplication::activeModalWidget())) {
            check(window);
            return;
        }
        if (++*attempts < 200)
            QTimer::singleShot(25, *poll);
    };
    // A zero delay fires once an event loop turns, which is the modal loop of the dialog the
    // caller opens next.
    QTimer::singleShot(0, *poll);
}

// A short silent PCM wave file.
bool WriteSilentWave(const QString &path)
{
    // 800 16-bit mono samples at 8000 Hz make 0.1 s of audio and 1600 data bytes.
    const quint32 samples = 800;
    QByteArray data;
    QDataStream out(&data, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::LittleEndian);
    out.writeRawData("RIFF", 4);
    // The RIFF size counts everything after this field: 4 bytes for "WAVE", 24 for the fmt chunk
    // and 8 for the data header, plus 1600 data bytes, giving 1636.
    out << quint32(36 + samples * 2);
    out.writeRawData("WAVEfmt ", 8);
    // The fmt chunk holds, in order: chunk size 16, PCM format 1, 1 channel, 8000 Hz, 16000 bytes
    // a second (8000 × 2), 2-byte blocks and 16 bits.
    out << quint32(16) << quint16(1) << quint16(1) << quint32(8000) << quint32(16000)
        << quint16(2) << quint16(16);
    out.writeRawData("data", 4);
    out << quint32(samples * 2);
    data.append(QByteArray(samples * 2, '\0'));
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

} // namespace

class PlatformServicesTest : public QObject
{
    Q_OBJECT

private slots:
    void messageBoxShowsCaptionTextIconAndOneOk_data()
    {
        QTest::addColumn<MessageIcon>("icon");
        QTest::addColumn<int>("expected");
        QTest::newRow("error") << MessageIcon::Error << int(QMessageBox::Critical);
        QTest::newRow("information") << MessageIcon::Information << int(QMessageBox::Information);
        QTest::newRow("none") << MessageIcon::None << int(QMessageBox::NoIcon);
    }
    void messageBoxShowsCaptionTextIconAndOneOk()
    {
        QFETCH(MessageIcon, icon);
        QFETCH(int, expected);
        // Checked once messageBox returns, so the test fails if the checks inside never ran.
        bool seen = false;
        WhenModalAppears<QMessageBox>([&](QMessageBox *box) {
            seen = true;
            QCOMPARE(box->windowTitle(), QStringLiteral("Quillbox Main"));
            QCOMPARE(box->text(), QStringLiteral("ﾌｧｲﾙ a.TXT は開けません."));
            QCOMPARE(box->textFormat(), Qt::PlainText); // names others wrote are never markup
            QCOMPARE(int(box->icon()), expected);
            QCOMPARE(box->buttons().size(), 1);
            QCOMPARE(box->standardButton(box->buttons().constFirst()), QMessageBox::Ok);
            box->buttons().constFirst()->click();
        });
        LinuxPlatform().messageBox(nullptr, QStringLiteral("ﾌｧｲﾙ a.TXT は開けません."),
                                   QStringLiteral("Quillbox Main"), icon);
        QVERIFY(seen);
    }

    void fileDialogLeavesTheCurrentDirectory()
    {
        QTemporaryDir mails;
        QTemporaryDir sounds;
        const QString wave = sounds.filePath(QStringLiteral("chime.wav"));
        // Creates an empty file, so the dialog has an existing file to preselect and accept.
        QVERIFY(QFile(wave).open(QIODevice::WriteOnly));
        const QString before = QDir::currentPath();
        // Moves into a third folder, so the test can tell whether openFileName restores the folder
        // it started in.
        QVERIFY(QDir::setCurrent(mails.path()));

        QString shownFolder;
        WhenModalAppears<QFileDialog>([&](QFileDialog *dialog) {
            shownFolder = dialog->directory().path();
            QCOMPARE(dialog->windowTitle(), QStringLiteral("着信音設定"));
            // Whatever the dialog does to the directory, it is put back.
            QVERIFY(QDir::setCurrent(sounds.path()));
            dialog->selectFile(wave);
            QMetaObject::invokeMethod(dialog, "accept");
        });
        const QString chosen = LinuxPlatform().openFileName(nullptr, QStringLiteral("着信音設定"),
                                                            QStringLiteral("Wave File (*.wav)"), wave);
        const QString after = QDir::currentPath();
        // Restores the test's own folder before any comparison, because a failed QCOMPARE returns
        // at once.
        QDir::setCurrent(before);

        QCOMPARE(chosen, wave);
        QCOMPARE(shownFolder, sounds.path()); // opened at the preselected file
        QCOMPARE(after, mails.path());
    }

    void screenGeometryOfThePrimaryScreen()
    {
        const QRect screen = LinuxPlatform().screenGeometry();
        QVERIFY(!screen.isEmpty());
        QCOMPARE(screen, QGuiApplication::primaryScreen()->geometry());
    }

    void soundsNeverHoldTheProgramAtExit()
    {
        // A program that rings and plays, then ends at once, ends cleanly
        // whether or not there is an audio device.
        QTemporaryDir dir;
        const QString wave = dir.filePath(QStringLiteral("silence.wav"));
        QVERIFY(WriteSilentWave(wave));
        // Runs the peer helper once with a file that does not exist and once with a real wave
        // file; both runs must end on their own with exit code 0.
        for (const QString &file : {dir.filePath(QStringLiteral("missing.wav")), wave}) {
            QProcess peer;
            peer.start(QStringLiteral(PLATFORM_PEER), {QStringLiteral("sound"), file});
            QVERIFY(peer.waitForFinished(60000));
            QCOMPARE(peer.exitStatus(), QProcess::NormalExit);
            QCOMPARE(peer.exitCode(), 0);
        }
    }

    void errorBoxGoesThroughThePlatform()
    {
        // The fake records each message box shown through the platform; the checks below read them
        // from fake.messages.
        quill::test::FakePlatform fake;
        QWidget window;
        const bool finished = quill::RunHandler(&window, QStringLiteral("Quillbox SendForm"), [] {
            throw quill::MailError::cannotOpen(QStringLiteral("x.TXT"));
        });
        // RunHandler returns false when the handler throws a MailError, after the error has been
        // shown.
        QVERIFY(!finished);
        // A handler that returns normally yields true and shows nothing, so exactly one message
        // remains.
        QVERIFY(quill::RunHandler(&window, QStringLiteral("Quillbox SendForm"), [] {}));
        QCOMPARE(fake.messages.size(), 1);
        QCOMPARE(fake.messages.constFirst().caption, QStringLiteral("Quillbox SendForm"));
        QCOMPARE(fake.messages.constFirst().text,
                 quill::ErrorBoxText(quill::MailError::cannotOpen(QStringLiteral("x.TXT")).message()));
        QVERIFY(fake.messages.constFirst().text.endsWith(u'.'));
        QCOMPARE(fake.messages.constFirst().icon, MessageIcon::Error);
    }

    void designFontIsSubstitutedWithJapaneseFaces()
    {
        quill::InstallJapaneseFonts();
        const QStringList expected = {QStringLiteral("IPAPGothic"), QStringLiteral("Noto Sans CJK JP")};
        // Qt keeps family names in lower case.
        for (const QString &face : {QStringLiteral("ＭＳ Ｐゴシック"), QStringLiteral("MS PGothic")}) {
            QStringList substitutes = QFont::substitutes(face);
            QCOMPARE(substitutes.size(), expected.size());
            for (qsizetype i = 0; i < expected.size(); ++i)
                QCOMPARE(substitutes.at(i).toLower(), expected.at(i).toLower());
        }
        const QFont font = quill::DesignFont();
        QCOMPARE(font.family(), QStringLiteral("ＭＳ Ｐゴシック"));
        QCOMPARE(font.pixelSize(), 12);
    }
};

// QTEST_MAIN creates a QApplication, which the dialog, screen and font tests need.
QTEST_MAIN(PlatformServicesTest)
#include "PlatformServicesTest.moc"

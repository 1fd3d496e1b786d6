/*
 * Generates a folder of mails of varied sizes as the Received folder of user "taro" under a
 * temporary program folder. Generated makes the folder once per mail count and process, and keeps
 * the QTemporaryDir in a static hash so that the folder lasts as long as the process and later
 * calls reuse it. GeneratedFolder and GeneratedProgramDir both go through Generated and differ
 * only in the path they return. The random generator is seeded from the count, so each size
 * repeats the same choices from run to run.
 */
#include "MailFolderFixture.h"

#include "mailstore/MailFile.h"
#include "mailstore/MailStore.h"
#include "mailstore/ShiftJis.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <memory>

namespace quill::bench {

namespace {

const QStringList senders = {
    QStringLiteral("taro"), QStringLiteral("hanako"), QStringLiteral("jiro"),
    QStringLiteral("Suzuki"), QStringLiteral("kenta_yamamoto"), QStringLiteral("aiko"),
};

// The empty entry gives some mails no subject.
const QStringList subjects = {
    QStringLiteral("Lunch"),
    QStringLiteral("会議の議事録について"),
    QStringLiteral("Re:Re:明日の予定"),
    QStringLiteral("週末のバーベキュー、参加できますか？"),
    QStringLiteral("Printer on the 2nd floor"),
    QString(),
    QStringLiteral("至急：請求書の確認をお願いします（１１月分）"),
};

QByteArray body(QRandomGenerator &random)
{
    // Bodies of a few hundred bytes to a few KiB, lines of mixed text.
    const int lines = 3 + random.bounded(60);
    QString text;
    for (int i = 0; i < lines; ++i) {
        text += (i % 3 == 0) ? QStringLiteral("お疲れさまです。よろしくお願いいたします。")
                             : QStringLiteral("The quick brown fox jumps over the lazy dog.");
        // Lines are joined by CRLF, with none after the last.
        if (i + 1 < lines)
            text += QStringLiteral("\r\n");
    }
    return EncodeSjis(text);
}

} // namespace

namespace {

QString ProgramDirOf(const QTemporaryDir &dir)
{
    return dir.path() + QLatin1Char('/');
}

QString ReceivedOf(const QTemporaryDir &dir)
{
    return MailFolderPath(ProgramDirOf(dir), QStringLiteral("taro"), MailFolder::Received);
}

std::shared_ptr<QTemporaryDir> Generated(int mailCount)
{
    static QHash<int, std::shared_ptr<QTemporaryDir>> folders;
    if (auto found = folders.find(mailCount); found != folders.end())
        return found.value();

    const QString parent = qEnvironmentVariable("QUILL_BENCH_DIR");
    // The XXXXXX in the template is replaced by a unique suffix.
    auto dir = parent.isEmpty()
        ? std::make_shared<QTemporaryDir>()
        : std::make_shared<QTemporaryDir>(parent + QStringLiteral("/quill-bench-XXXXXX"));
    if (!dir->isValid())
        qFatal("cannot make the benchmark's mail folder: %s", qPrintable(dir->errorString()));
    const QDir received(ReceivedOf(*dir));
    if (!QDir().mkpath(received.path()))
        qFatal("cannot make the benchmark's mail folder");
    QRandomGenerator random(20011105u + static_cast<quint32>(mailCount));
    QDateTime moment(QDate(2001, 11, 5), QTime(9, 3, 7, 45));
    const DateTimeFormats formats;
    for (int i = 0; i < mailCount; ++i) {
        // Each mail comes 1 ms to 10 minutes after the previous one, so the times only increase.
        moment = moment.addMSecs(1 + random.bounded(600000));
        const QString sender = senders.at(random.bounded(senders.size()));
        // The clock passed in returns the generated moment, not the real time.
        const ComposedMail mail = ComposeMailFile(
            sender, EncodeSjis(QStringLiteral("hanako , jiro")),
            EncodeSjis(subjects.at(random.bounded(subjects.size()))), body(random),
            [&moment] { return moment; }, formats);
        // A plain write: the fixture needs no flush to disk, and 100,000
        // synced writes would take minutes.
        QFile file(received.filePath(mail.fileName));
        // A file name already taken keeps its first mail, so the folder may hold fewer than
        // mailCount files.
        if (file.exists())
            continue;
        if (!file.open(QIODevice::WriteOnly) || file.write(mail.bytes) != mail.bytes.size())
            qFatal("cannot write the benchmark's mail folder");
    }
    // Cached only once every file is written; any failure ends the process through qFatal before
    // this.
    folders.insert(mailCount, dir);
    return dir;
}

} // namespace

QString GeneratedFolder(int mailCount)
{
    return ReceivedOf(*Generated(mailCount));
}

QString GeneratedProgramDir(int mailCount)
{
    return ProgramDirOf(*Generated(mailCount));
}

} // namespace quill::bench

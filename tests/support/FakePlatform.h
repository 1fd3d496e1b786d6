#pragma once

#include "platform/Platform.h"

#include <QFile>
#include <QMap>
#include <QTemporaryDir>

#include <fcntl.h>

namespace quill::test {

// An in-process stand-in for the desktop: answers from its fields and
// records what the program asked of it. Installs itself on construction and
// restores the real platform on destruction.
class FakePlatform : public Platform
{
public:
    struct Message
    {
        QString text;
        QString caption;
        MessageIcon icon;
    };
    struct Start
    {
        QString program;
        QList<QByteArray> arguments;
        QString workingDirectory;
    };

    FakePlatform() { setPlatform(this); }
    ~FakePlatform() override { setPlatform(nullptr); }

    // Answers.
    QString dir = QStringLiteral("/nonexistent/");
    QString exeName = QStringLiteral("QUB");
    std::optional<QString> user = QStringLiteral("taro");
    QStringList accounts;
    // The account database the writer of a mail is told by: user id to
    // name.
    QMap<uid_t, QByteArray> accountsByUid;
    bool accountsFail = false;
    QDateTime clock = QDateTime(QDate(2001, 11, 5), QTime(9, 3, 7, 45));
    int clockStepMs = 0; // added to clock after every now()
    DateTimeFormats formats;
    QRect screen = QRect(0, 0, 1024, 768);
    QString cacheDir; // the user's cache folder; none when empty
    QString stateDir; // the user's state folder; none when empty
    QString nextFileName;          // answer of the next file dialog
    bool startSucceeds = true;
    bool markerPresent = false;
    bool markerAddSucceeds = true;
    bool runningInstanceAnswers = false;
    bool listenSucceeds = true;

    // Records.
    QList<Message> messages;
    QList<Start> starts;
    int beeps = 0;
    QStringList wavesPlayed;
    QStringList markersAdded;
    ActivationHandler activationHandler;
    // Called inside messageBox, e.g. to look at the window while the box "is up".
    std::function<void(const Message &)> onMessage;

    QString programDir() override { return dir; }
    QString executableName() override { return exeName; }
    std::optional<QString> logOnName() override { return user; }
    QStringList accountNames() override;
    std::optional<QByteArray> accountName(uid_t uid) override
    {
        const auto found = accountsByUid.constFind(uid);
        return found == accountsByUid.cend() ? std::nullopt : std::optional<QByteArray>(*found);
    }
    std::optional<uid_t> accountUid(const QByteArray &name) override
    {
        const uid_t uid = accountsByUid.key(name, uid_t(-1));
        return uid == uid_t(-1) ? std::nullopt : std::optional<uid_t>(uid);
    }
    QDateTime now() override
    {
        const QDateTime t = clock;
        clock = clock.addMSecs(clockStepMs);
        return t;
    }
    DateTimeFormats dateTimeFormats() override { return formats; }
    QRect screenGeometry() override { return screen; }
    Fd openCacheFolder() override
    {
        return cacheDir.isEmpty() ? Fd() : Fd(::open(QFile::encodeName(cacheDir).constData(),
                                                      O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    Fd openStateFolder() override
    {
        return stateDir.isEmpty() ? Fd() : Fd(::open(QFile::encodeName(stateDir).constData(),
                                                      O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    void messageBox(QWidget *, const QString &text, const QString &caption, MessageIcon icon) override
    {
        messages.append({text, caption, icon});
        if (onMessage)
            onMessage(messages.constLast());
    }
    QString openFileName(QWidget *, const QString &, const QString &, const QString &) override
    {
        return nextFileName;
    }
    bool startProgram(const QString &program, const QList<QByteArray> &arguments,
                      const QString &workingDirectory) override
    {
        starts.append({program, arguments, workingDirectory});
        return startSucceeds;
    }
    void beep() override { ++beeps; }
    void playWave(const QString &path) override { wavesPlayed.append(path); }
    bool instanceMarkerExists(const QString &) override { return markerPresent; }
    bool addInstanceMarker(const QString &name) override
    {
        markersAdded.append(name);
        return markerAddSucceeds;
    }
    bool activateRunningInstance(const QString &, const QByteArray &) override { return runningInstanceAnswers; }
    bool listenForActivation(const QString &, ActivationHandler onActivate) override
    {
        activationHandler = std::move(onActivate);
        return listenSucceeds;
    }
};

} // namespace quill::test

#pragma once

#include "mailstore/Fd.h"
#include "mailstore/MailFile.h"
#include "mailstore/MailWriter.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QRect>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QWidget;

namespace quill {

enum class MessageIcon { None, Error, Information };

// What a running copy is asked at a later start: the caller's activation
// token (empty when it had none) and the mail to show (empty for none).
using ActivationHandler = std::function<void(const QByteArray &token, const QByteArray &mail)>;

// Everything the programs take from the operating system and the desktop
// goes through this one interface, so that tests can replace it in-process.
// The account lookups (AccountLookup) tell a mail's writer by name.
class Platform : public AccountLookup
{
public:
    virtual ~Platform() = default;

    // Folder of the running executable, ending with "/".
    virtual QString programDir() = 0;
    // File name of the running executable without its folder.
    virtual QString executableName() = 0;
    // Account name of the effective user; nullopt when there is none.
    virtual std::optional<QString> logOnName() = 0;
    // Log-on names of the machine's login accounts, in listing order.
    // Throws MailError when the account database cannot be read.
    virtual QStringList accountNames() = 0;
    // Local time with milliseconds.
    virtual QDateTime now() = 0;
    // Regional date and time formats, read afresh on each call.
    virtual DateTimeFormats dateTimeFormats() = 0;
    // Geometry of the primary screen.
    virtual QRect screenGeometry() = 0;
    // The user's own cache folder for the programs, opened and checked to be
    // hers alone; invalid when she has none (nothing is then cached).
    virtual Fd openCacheFolder() = 0;
    // Her own state folder for the programs (drafts), opened and checked to
    // be hers alone; invalid when she has none (nothing is then kept).
    virtual Fd openStateFolder() = 0;

    // A modal message box with one OK button. Its text is plain text, never
    // markup: it may name files, subjects and senders that others wrote.
    virtual void messageBox(QWidget *parent, const QString &text, const QString &caption,
                            MessageIcon icon) = 0;
    // A file-open dialog; empty when cancelled. Must not change the current
    // directory.
    virtual QString openFileName(QWidget *parent, const QString &caption, const QString &filter,
                                 const QString &selected) = 0;

    // Starts a program detached, without waiting, in workingDirectory, with
    // this process's environment. Arguments are passed as the exact bytes
    // given. False when the program could not be started.
    virtual bool startProgram(const QString &program, const QList<QByteArray> &arguments,
                              const QString &workingDirectory) = 0;

    // The desktop's new-message sound; never blocks, never reports.
    virtual void beep() = 0;
    // Plays a wave file asynchronously; nothing is reported when it cannot.
    virtual void playWave(const QString &path) = 0;

    // The desktop-wide single-instance marker, which outlives the process.
    virtual bool instanceMarkerExists(const QString &name) = 0;
    virtual bool addInstanceMarker(const QString &name) = 0;
    // Asks a running copy of the same user, known by its application title,
    // to come to the front, showing the mail mail of Received where one is
    // named (its file name as the folder holds it). True when one answered.
    virtual bool activateRunningInstance(const QString &title, const QByteArray &mail) = 0;
    // Makes this copy answer activateRunningInstance(title); onActivate gets
    // what the caller asked. False when
    // another copy already answers for the title; true, without answering,
    // when there is no folder private to the user to answer in.
    virtual bool listenForActivation(const QString &title,
                                     ActivationHandler onActivate) = 0;
};

// How a start of the mailbox goes on after its single-instance guard.
enum class InstanceStart {
    Run,         // this copy runs and answers later starts
    HandedOver,  // a running copy was asked to come to the front: end now
    CannotStart, // the marker could not be added: say so and end
};
// The mailbox's single-instance guard: the marker named after the
// executable, then the hand-over to a running copy known by its title, or
// the channel on which this copy answers later starts with onActivate.
InstanceStart ClaimSingleInstance(Platform &platform, const QString &marker, const QString &title,
                                  ActivationHandler onActivate, const QByteArray &mail = {});

// The platform in use: the Linux desktop unless a test installed another.
Platform &platform();
// Installs a replacement (tests); nullptr restores the real one. Not owned.
void setPlatform(Platform *replacement);

} // namespace quill

/*
 * Declares the Linux desktop's implementation of Platform, the interface through which the
 * programs reach the operating system and the desktop. Its state is kept behind the opaque pointer
 * d.
 */
#pragma once

#include "platform/Platform.h"

namespace quill {

// The Linux desktop as the programs' platform: /proc/self/exe, the account
// database, QLocale, libcanberra, QMessageBox and a per-user local socket.
class LinuxPlatform : public Platform
{
public:
    LinuxPlatform();
    ~LinuxPlatform() override;

    QString programDir() override;
    QString executableName() override;
    std::optional<QString> logOnName() override;
    QStringList accountNames() override;
    // Platform itself does not declare accountName and accountUid, so override binds them to
    // AccountLookup's virtuals: the lookups that tell a mail's writer by name.
    std::optional<QByteArray> accountName(uid_t uid) override;
    std::optional<uid_t> accountUid(const QByteArray &name) override;
    QDateTime now() override;
    DateTimeFormats dateTimeFormats() override;
    Fd openCacheFolder() override;
    Fd openStateFolder() override;
    QRect screenGeometry() override;
    void messageBox(QWidget *parent, const QString &text, const QString &caption,
                    MessageIcon icon) override;
    QString openFileName(QWidget *parent, const QString &caption, const QString &filter,
                         const QString &selected) override;
    bool startProgram(const QString &program, const QList<QByteArray> &arguments,
                      const QString &workingDirectory) override;
    void beep() override;
    void playWave(const QString &path) override;
    bool instanceMarkerExists(const QString &name) override;
    bool addInstanceMarker(const QString &name) override;
    bool activateRunningInstance(const QString &title, const QByteArray &mail) override;
    bool listenForActivation(const QString &title,
                             ActivationHandler onActivate) override;

private:
    // Private is only declared here, so its layout stays out of every file that includes this
    // header.
    struct Private;
    Private *d;
};

} // namespace quill

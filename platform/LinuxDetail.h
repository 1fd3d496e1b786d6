#pragma once

// Pieces of the Linux platform that are plain logic or plain POSIX, kept
// apart from LinuxPlatform so that tests can reach them directly.

#include "mailstore/Accounts.h"
#include "mailstore/MailFile.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QLocale>
#include <QString>
#include <QStringList>

#include <optional>
#include <sys/types.h>

namespace quill::detail {

// The login accounts live in the mail store, which the root-only setup
// shares; the names stay reachable here.
using quill::AccountEntry;
using quill::LoginAccountNames;
using quill::ParseLoginDefs;
using quill::UidRange;

// The locale name that setlocale(LC_TIME, "") would choose from these
// environment values (LC_ALL, then LC_TIME, then LANG).
QString EffectiveTimeLocale(const QByteArray &lcAll, const QByteArray &lcTime,
                            const QByteArray &lang);
// True for the locales that carry no regional settings: empty, C, POSIX and
// C with any code set.
bool IsNeutralLocale(const QString &name);
// The date and time formats a locale gives, in the form the mail header uses.
DateTimeFormats FormatsFromLocale(const QLocale &locale);

// The one message a second start sends to the running copy, and its answer.
inline constexpr QByteArrayView ActivationRequestPrefix = "QUILLBOX-RAISE 1\n";
inline constexpr QByteArrayView ActivationAnswer = "QUILLBOX-OK 1\n";
inline constexpr qsizetype MaxActivationToken = 512;
// The request carrying token (left out when it is not a plain printable
// ASCII word of bounded length).
QByteArray ActivationRequest(const QByteArray &token);
// The token of a complete, well-formed request; nullopt for anything else.
std::optional<QByteArray> ParseActivationRequest(const QByteArray &message);
// Whether more bytes could still make message a well-formed request.
bool ActivationRequestIncomplete(const QByteArray &message);

// The local socket name on which a copy answers for title.
QString ActivationSocketName(const QString &title, uid_t uid);

// The folder of per-user runtime files: $XDG_RUNTIME_DIR when it is a
// folder of this user that nobody else may write to, otherwise a private
// folder below /tmp, made on first use. Empty when neither can be had.
QByteArray RuntimeFolder();
// Checks that path is a real folder (not a link) owned by uid, with no
// access for group and others.
bool IsPrivateFolder(const QByteArray &path, uid_t uid);

// Starts program with argv bytes, detached, in workingDirectory (empty: the
// current one). False when it could not be executed.
bool StartDetached(const QByteArray &program, const QList<QByteArray> &arguments,
                   const QByteArray &workingDirectory);

// The uid of the process at the other end of a connected local socket.
std::optional<uid_t> PeerUid(qintptr socketDescriptor);

} // namespace quill::detail

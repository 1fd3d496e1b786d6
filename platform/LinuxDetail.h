#pragma once

// Pieces of the Linux platform that are plain logic or plain POSIX, kept
// apart from LinuxPlatform so that tests can reach them directly.

#include "mailstore/Accounts.h"
#include "mailstore/Fd.h"
#include "mailstore/MailFile.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QLocale>
#include <QString>
#include <QStringList>

#include <optional>
#include <sys/types.h>
#include <sys/un.h>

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

// The one message a second start sends to the running copy, and its answer:
// the prefix, a line with the token, a line with the mail to show
// (percent-encoded).
inline constexpr QByteArrayView ActivationRequestPrefix = "QUILLBOX-RAISE 2\n";
inline constexpr QByteArrayView ActivationAnswer = "QUILLBOX-OK 1\n";
inline constexpr qsizetype MaxActivationToken = 512;
inline constexpr qsizetype MaxActivationMail = 3 * 255; // a file name, percent-encoded
// The request carrying token (left out when it is not a plain printable
// ASCII word of bounded length) and mail (left out when it is no file name).
QByteArray ActivationRequest(const QByteArray &token, const QByteArray &mail = {});
struct Activation
{
    QByteArray token;
    QByteArray mail;
    friend bool operator==(const Activation &, const Activation &) = default;
};
// What a complete, well-formed request asks; nullopt for anything else.
std::optional<Activation> ParseActivationRequest(const QByteArray &message);
// Whether more bytes could still make message a well-formed request.
bool ActivationRequestIncomplete(const QByteArray &message);

// The file name, within the runtime folder, of the socket on which a copy
// answers for title: the title percent-encoded, so that it is one plain name.
QByteArray ActivationSocketName(const QString &title);

// A folder that only this user can write to, opened. Everything made there
// is made relative to the descriptor, never through the path again.
struct PrivateFolder
{
    Fd fd;
    QByteArray path; // for messages and tests only
};

// Opens path without following a link at its end and checks what was
// opened: a folder owned by uid with no access for group and others.
// Invalid otherwise.
Fd OpenPrivateFolder(const QByteArray &path, uid_t uid);
// Makes path a folder of mode 0700 unless it exists, then opens and checks
// it as OpenPrivateFolder does; a folder of uid's own with a looser mode is
// narrowed to 0700 through the descriptor.
Fd MakePrivateFolder(const QByteArray &path, uid_t uid);

// The folder of per-user runtime files, in this order: $XDG_RUNTIME_DIR
// when it is private to this user; "quillbox-<uid>" in $TMPDIR (or /tmp),
// made 0700 when missing and used only when it is private to this user;
// "quillbox" in $XDG_CACHE_HOME (or ~/.cache), made the same way. Another
// account can make a folder of that name in /tmp, or a link, but never one
// in the user's own home. Invalid when none can be had.
PrivateFolder OpenRuntimeFolder();
// "quillbox" in $XDG_CACHE_HOME (or ~/.cache), made and checked as above.
PrivateFolder OpenCacheFolder();
// "quillbox" in $XDG_STATE_HOME (or ~/.local/state), made and checked as
// above: where her drafts are kept.
PrivateFolder OpenStateFolder();

// The address of name inside the folder held by folderFd, reached through
// /proc/self/fd so that the folder is not looked up by path again. False
// when the address does not fit.
bool SocketAddressIn(int folderFd, const QByteArray &name, struct sockaddr_un *address);

// Starts program with argv bytes, detached, in workingDirectory (empty: the
// current one). False when it could not be executed.
bool StartDetached(const QByteArray &program, const QList<QByteArray> &arguments,
                   const QByteArray &workingDirectory);

// The uid of the process at the other end of a connected local socket.
std::optional<uid_t> PeerUid(qintptr socketDescriptor);

} // namespace quill::detail

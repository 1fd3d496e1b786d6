/*
 * Plain helpers of the Linux platform: reading a locale's short date and time patterns into
 * DateTimeFormats, building and checking the activation request a second start sends, and opening
 * per-user folders checked through their descriptors. SplitTimePattern cuts a time pattern into
 * field and literal pieces, which FormatsFromLocale scans for the first hour and designator
 * fields. The folder openers try environment paths in order and fall back to folders made 0700
 * below the home. SocketAddressIn and PeerUid serve the activation socket.
 */
#include "platform/LinuxDetail.h"

#include "mailstore/MailStore.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quill::detail {

namespace {

bool IsTokenByte(char c)
{
    // Printable ASCII without space, 0x21 through 0x7e, so a token is one word with no line break.
    return c > ' ' && c < 0x7f;
}

bool IsTokenText(QByteArrayView text)
{
    for (char c : text) {
        if (!IsTokenByte(c))
            return false;
    }
    // An empty text passes; callers bound only its length.
    return true;
}

// One piece of a QLocale time pattern: a field (letter and repeat count) or
// literal text.
struct PatternPiece
{
    QChar field;   // null for literal text
    int count = 0; // repeat count of the field letter
    QString text;  // the field's letters as written, or the literal text
};

bool IsFieldLetter(QChar c)
{
    return c == u'h' || c == u'H' || c == u'm' || c == u's' || c == u'z' || c == u'a'
        || c == u'A' || c == u't';
}

// E.g. "h:mm AP" gives field h (1), literal ":", field m (2), literal " ", designator "AP";
// literals side by side merge into one piece.
QList<PatternPiece> SplitTimePattern(const QString &pattern)
{
    QList<PatternPiece> pieces;
    auto appendLiteral = [&pieces](const QString &text) {
        if (text.isEmpty())
            return;
        // Merging keeps hour, separator and minute as three adjacent pieces, which
        // FormatsFromLocale relies on.
        if (!pieces.isEmpty() && pieces.constLast().field.isNull())
            pieces.last().text += text;
        else
            pieces.append({QChar(), 0, text});
    };
    qsizetype i = 0;
    while (i < pattern.size()) {
        const QChar c = pattern.at(i);
        if (c == u'\'') {
            // Quoted literal; '' stands for one quote.
            qsizetype end = i + 1;
            QString literal;
            while (end < pattern.size()) {
                if (pattern.at(end) == u'\'') {
                    if (end + 1 < pattern.size() && pattern.at(end + 1) == u'\'') {
                        literal += u'\'';
                        end += 2;
                        continue;
                    }
                    break;
                }
                literal += pattern.at(end);
                ++end;
            }
            // For "''" the loop stops at once on the second quote with an empty literal, which
            // becomes one quote; an unclosed quote at the end adds nothing.
            if (end == i + 1 && end < pattern.size())
                literal = QStringLiteral("'"); // a bare '' outside quotes
            appendLiteral(literal);
            // Skips the closing quote; past the end when none was found, which ends the loop.
            i = end + 1;
        } else if (IsFieldLetter(c)) {
            qsizetype end = i + 1;
            if (c == u'a' || c == u'A') {
                // "AP", "ap", "Ap", "aP": one designator field.
                if (end < pattern.size() && (pattern.at(end) == u'p' || pattern.at(end) == u'P'))
                    ++end;
            } else {
                while (end < pattern.size() && pattern.at(end) == c)
                    ++end;
            }
            // The count is the run length, e.g. "HH" gives 2, which later decides the hour's
            // leading zero.
            pieces.append({c, int(end - i), pattern.mid(i, end - i)});
            i = end;
        } else {
            appendLiteral(QString(c));
            ++i;
        }
    }
    return pieces;
}

QString DesignatorText(const QString &text, const QString &field)
{
    // The field's case picks the text's case: "AP" or "A" upper, "ap" or "a" lower; mixed forms
    // and no field keep the locale's own text.
    if (field == u"AP" || field == u"A")
        return text.toUpper();
    if (field == u"ap" || field == u"a")
        return text.toLower();
    return text;
}

} // namespace

QString EffectiveTimeLocale(const QByteArray &lcAll, const QByteArray &lcTime,
                            const QByteArray &lang)
{
    // The first non-empty value wins, so an empty LC_ALL falls through to LC_TIME.
    for (const QByteArray *value : {&lcAll, &lcTime, &lang}) {
        if (!value->isEmpty())
            return QString::fromLocal8Bit(*value);
    }
    return QString();
}

bool IsNeutralLocale(const QString &name)
{
    // "C.UTF-8" and "C@x" count as neutral, while a name like "Ca" does not.
    return name.isEmpty() || name == u"C" || name == u"POSIX" || name.startsWith(u"C.")
        || name.startsWith(u"C@");
}

DateTimeFormats FormatsFromLocale(const QLocale &locale)
{
    DateTimeFormats formats;
    // The C locale gives the default-constructed formats untouched.
    if (locale.language() == QLocale::C)
        return formats;
    formats.shortDate = locale.dateFormat(QLocale::ShortFormat);

    const QList<PatternPiece> pieces = SplitTimePattern(locale.timeFormat(QLocale::ShortFormat));
    qsizetype hour = -1;
    qsizetype designator = -1;
    // Only the first hour field and the first designator field count.
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        const QChar field = pieces.at(i).field;
        if (hour < 0 && (field == u'h' || field == u'H'))
            hour = i;
        if (designator < 0 && (field == u'a' || field == u'A'))
            designator = i;
    }
    if (hour >= 0) {
        formats.twelveHour = pieces.at(hour).field == u'h';
        formats.hourLeadingZero = pieces.at(hour).count >= 2;
        // The separator is the literal between the hour and the minute.
        if (hour + 2 < pieces.size() && pieces.at(hour + 1).field.isNull()
            && pieces.at(hour + 2).field == u'm') {
            formats.timeSeparator = pieces.at(hour + 1).text;
        } else if (hour + 1 < pieces.size() && pieces.at(hour + 1).field == u'm') {
            formats.timeSeparator.clear();
        }
    }
    const QString designatorField = designator >= 0 ? pieces.at(designator).text : QString();
    formats.amDesignator = DesignatorText(locale.amText(), designatorField);
    formats.pmDesignator = DesignatorText(locale.pmText(), designatorField);
    // True for patterns like "AP h:mm"; false when either field is missing.
    formats.designatorFirst = designator >= 0 && hour >= 0 && designator < hour;
    return formats;
}

namespace {

// A mail's file name as the request carries it: one word of printable
// ASCII; empty for what is no file name.
QByteArray MailLine(const QByteArray &mail)
{
    // At most 255 bytes with no '/' or NUL; percent-encoding then leaves only printable ASCII of
    // at most three bytes per byte, hence MaxActivationMail.
    if (mail.isEmpty() || mail.size() > 255 || mail.contains('/') || mail.contains('\0'))
        return {};
    return mail.toPercentEncoding();
}

bool IsMailLine(QByteArrayView line)
{
    return line.size() <= MaxActivationMail && IsTokenText(line);
}

} // namespace

QByteArray ActivationRequest(const QByteArray &token, const QByteArray &mail)
{
    QByteArray request = ActivationRequestPrefix.toByteArray();
    // A token too long or not one printable word is dropped, leaving its line empty rather than
    // failing.
    if (token.size() <= MaxActivationToken && IsTokenText(token))
        request += token;
    request += '\n';
    request += MailLine(mail);
    request += '\n';
    return request;
}

std::optional<Activation> ParseActivationRequest(const QByteArray &message)
{
    if (!message.startsWith(ActivationRequestPrefix) || !message.endsWith('\n'))
        return std::nullopt;
    // Drops the prefix and the last newline; what is left must hold exactly one more newline,
    // between token and mail line.
    const QByteArrayView rest = QByteArrayView(message).sliced(ActivationRequestPrefix.size()).chopped(1);
    const qsizetype end = rest.indexOf('\n');
    if (end < 0)
        return std::nullopt;
    const QByteArrayView token = rest.first(end);
    const QByteArrayView mailLine = rest.sliced(end + 1);
    // An empty token and an empty mail line both pass, matching what ActivationRequest writes for
    // dropped values.
    if (token.size() > MaxActivationToken || !IsTokenText(token) || !IsMailLine(mailLine))
        return std::nullopt;
    const QByteArray mail = QByteArray::fromPercentEncoding(mailLine.toByteArray());
    // Re-encoding must give back the same bytes, so "%41" for "A" is refused; an empty line gives
    // an empty mail.
    if (MailLine(mail) != mailLine)
        return std::nullopt; // only the one spelling of a file name
    return Activation{token.toByteArray(), mail};
}

bool ActivationRequestIncomplete(const QByteArray &message)
{
    // A short message is incomplete only while it is still a beginning of the prefix: "QUILL" is,
    // "X" is not.
    if (message.size() < ActivationRequestPrefix.size())
        return ActivationRequestPrefix.startsWith(message);
    if (!message.startsWith(ActivationRequestPrefix))
        return false;
    const QByteArrayView rest = QByteArrayView(message).sliced(ActivationRequestPrefix.size());
    const qsizetype end = rest.indexOf('\n');
    // Still inside the token line: incomplete while the bytes so far could be a token.
    if (end < 0)
        return rest.size() <= MaxActivationToken && IsTokenText(rest);
    const QByteArrayView token = rest.first(end);
    const QByteArrayView mailLine = rest.sliced(end + 1);
    // A complete request ends in a newline, which IsMailLine refuses, so this returns false for it
    // and ParseActivationRequest is the one to accept it.
    return token.size() <= MaxActivationToken && IsTokenText(token) && IsMailLine(mailLine);
}

QByteArray ActivationSocketName(const QString &title)
{
    // Any title becomes one name without '/', e.g. "a b" gives "activate-a%20b".
    return "activate-" + title.toUtf8().toPercentEncoding();
}

Fd OpenPrivateFolder(const QByteArray &path, uid_t uid)
{
    // O_NOFOLLOW refuses a link at the path's end; the checks then run on what was opened, so the
    // path cannot change between check and use.
    Fd fd(::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info;
    // Any group or other bit, as in 0750, is refused here, not narrowed.
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISDIR(info.st_mode)
        || info.st_uid != uid || (info.st_mode & 077) != 0) {
        return Fd();
    }
    return fd;
}

Fd MakePrivateFolder(const QByteArray &path, uid_t uid)
{
    // EEXIST lets an existing entry through to the checks below, which reject anything not a
    // folder owned by uid.
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return Fd();
    Fd fd(::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info;
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != uid)
        return Fd();
    // Ours, so nobody else could have loosened it; a umask or an earlier
    // version may have.
    if ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0)
        return Fd();
    return fd;
}

namespace {

QByteArray AbsoluteEnvironmentPath(const char *name)
{
    const QByteArray value = qgetenv(name);
    // A relative or empty value counts as unset.
    return value.startsWith('/') ? value : QByteArray();
}

QByteArray HomeFolder(uid_t uid)
{
    // $HOME comes first; the password entry is used only when it is unset or relative.
    const QByteArray home = AbsoluteEnvironmentPath("HOME");
    if (!home.isEmpty())
        return home;
    const passwd *entry = ::getpwuid(uid);
    return entry && entry->pw_dir && entry->pw_dir[0] == '/' ? QByteArray(entry->pw_dir) : QByteArray();
}

} // namespace

PrivateFolder OpenRuntimeFolder()
{
    const uid_t uid = ::geteuid();
    PrivateFolder folder;
    // This folder is used as it is, never created, and only when already private.
    folder.path = AbsoluteEnvironmentPath("XDG_RUNTIME_DIR");
    if (!folder.path.isEmpty()) {
        folder.fd = OpenPrivateFolder(folder.path, uid);
        if (folder.fd.valid())
            return folder;
    }
    QByteArray temporary = AbsoluteEnvironmentPath("TMPDIR");
    if (temporary.isEmpty())
        temporary = "/tmp";
    // E.g. uid 1000 and no $TMPDIR give /tmp/quillbox-1000.
    folder.path = temporary + "/quillbox-" + QByteArray::number(uid);
    folder.fd = MakePrivateFolder(folder.path, uid);
    if (folder.fd.valid())
        return folder;
    // Someone else holds that name in the shared folder: the user's own
    // cache folder, which only she can write to.
    return OpenCacheFolder();
}

namespace {

// Her own folder "quillbox" in the folder the environment variable names
// (an absolute path) or, without it, in fallback below her home; the
// levels above it are made 0700 where missing.
PrivateFolder OpenOwnQuillboxFolder(const char *variable, const QByteArrayList &fallback)
{
    const uid_t uid = ::geteuid();
    QByteArray base = AbsoluteEnvironmentPath(variable);
    if (base.isEmpty()) {
        base = HomeFolder(uid);
        if (base.isEmpty())
            return {};
        // Each level is made 0700 when missing; one that exists keeps its own mode.
        for (const QByteArray &level : fallback) {
            base += '/' + level;
            if (::mkdir(base.constData(), 0700) != 0 && errno != EEXIST)
                return {};
        }
    } else if (::mkdir(base.constData(), 0700) != 0 && errno != EEXIST) {
        return {};
    }
    PrivateFolder folder;
    folder.path = base + "/quillbox";
    folder.fd = MakePrivateFolder(folder.path, uid);
    if (folder.fd.valid())
        return folder;
    return {};
}

} // namespace

PrivateFolder OpenCacheFolder()
{
    return OpenOwnQuillboxFolder("XDG_CACHE_HOME", {".cache"});
}

PrivateFolder OpenStateFolder()
{
    return OpenOwnQuillboxFolder("XDG_STATE_HOME", {".local", "state"});
}

bool SocketAddressIn(int folderFd, const QByteArray &name, struct sockaddr_un *address)
{
    // E.g. descriptor 7 and name "s" give "/proc/self/fd/7/s".
    const QByteArray path = "/proc/self/fd/" + QByteArray::number(folderFd) + '/' + name;
    *address = {};
    address->sun_family = AF_UNIX;
    // The address is cleared first, so on false it holds only the family; the size check leaves
    // room for the closing NUL.
    if (folderFd < 0 || name.isEmpty() || name.contains('/') || name.contains('\0')
        || size_t(path.size()) >= sizeof address->sun_path) {
        return false;
    }
    std::memcpy(address->sun_path, path.constData(), size_t(path.size()));
    return true;
}

std::optional<uid_t> PeerUid(qintptr socketDescriptor)
{
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    // A negative descriptor or a reply shorter than the whole struct counts as failure.
    if (socketDescriptor < 0
        || ::getsockopt(int(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0
        || length != sizeof credentials) {
        return std::nullopt;
    }
    return credentials.uid;
}

} // namespace quill::detail

#include "platform/LinuxDetail.h"

#include "mailstore/MailStore.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quill::detail {

namespace {

bool IsTokenByte(char c)
{
    return c > ' ' && c < 0x7f;
}

bool IsTokenText(QByteArrayView text)
{
    for (char c : text) {
        if (!IsTokenByte(c))
            return false;
    }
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

QList<PatternPiece> SplitTimePattern(const QString &pattern)
{
    QList<PatternPiece> pieces;
    auto appendLiteral = [&pieces](const QString &text) {
        if (text.isEmpty())
            return;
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
            if (end == i + 1 && end < pattern.size())
                literal = QStringLiteral("'"); // a bare '' outside quotes
            appendLiteral(literal);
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
    for (const QByteArray *value : {&lcAll, &lcTime, &lang}) {
        if (!value->isEmpty())
            return QString::fromLocal8Bit(*value);
    }
    return QString();
}

bool IsNeutralLocale(const QString &name)
{
    return name.isEmpty() || name == u"C" || name == u"POSIX" || name.startsWith(u"C.")
        || name.startsWith(u"C@");
}

DateTimeFormats FormatsFromLocale(const QLocale &locale)
{
    DateTimeFormats formats;
    if (locale.language() == QLocale::C)
        return formats;
    formats.shortDate = locale.dateFormat(QLocale::ShortFormat);

    const QList<PatternPiece> pieces = SplitTimePattern(locale.timeFormat(QLocale::ShortFormat));
    qsizetype hour = -1;
    qsizetype designator = -1;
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
    formats.designatorFirst = designator >= 0 && hour >= 0 && designator < hour;
    return formats;
}

QByteArray ActivationRequest(const QByteArray &token)
{
    QByteArray request = ActivationRequestPrefix.toByteArray();
    if (token.size() <= MaxActivationToken && IsTokenText(token))
        request += token;
    request += '\n';
    return request;
}

std::optional<QByteArray> ParseActivationRequest(const QByteArray &message)
{
    if (!message.startsWith(ActivationRequestPrefix) || !message.endsWith('\n'))
        return std::nullopt;
    const QByteArray token = message.mid(ActivationRequestPrefix.size(),
                                         message.size() - ActivationRequestPrefix.size() - 1);
    if (token.size() > MaxActivationToken || !IsTokenText(token))
        return std::nullopt;
    return token;
}

bool ActivationRequestIncomplete(const QByteArray &message)
{
    if (message.size() < ActivationRequestPrefix.size())
        return ActivationRequestPrefix.startsWith(message);
    if (!message.startsWith(ActivationRequestPrefix))
        return false;
    const QByteArrayView rest = QByteArrayView(message).sliced(ActivationRequestPrefix.size());
    return rest.size() <= MaxActivationToken && IsTokenText(rest);
}

QString ActivationSocketName(const QString &title, uid_t uid)
{
    return QStringLiteral("quillbox-%1-%2").arg(uid).arg(title);
}

bool IsPrivateFolder(const QByteArray &path, uid_t uid)
{
    struct stat info;
    if (::lstat(path.constData(), &info) != 0)
        return false;
    return S_ISDIR(info.st_mode) && info.st_uid == uid && (info.st_mode & 077) == 0;
}

QByteArray RuntimeFolder()
{
    const uid_t uid = ::geteuid();
    const QByteArray xdg = qgetenv("XDG_RUNTIME_DIR");
    if (xdg.startsWith('/') && IsPrivateFolder(xdg, uid))
        return xdg;
    const QByteArray own = "/tmp/quillbox-" + QByteArray::number(uid);
    if (::mkdir(own.constData(), 0700) == 0)
        ::chmod(own.constData(), 0700); // whatever the umask left of it
    else if (errno != EEXIST)
        return QByteArray();
    // Someone else may have made it first: use it only when it is ours alone.
    return IsPrivateFolder(own, uid) ? own : QByteArray();
}

std::optional<uid_t> PeerUid(qintptr socketDescriptor)
{
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    if (socketDescriptor < 0
        || ::getsockopt(int(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0
        || length != sizeof credentials) {
        return std::nullopt;
    }
    return credentials.uid;
}

} // namespace quill::detail

/*
 * Reads the account database and /etc/login.defs and picks from them the accounts people log in
 * with. ParseLoginDefs and LoginAccounts work only on the text and entry lists passed in, and
 * ReadUidRange and ReadAccountDatabase supply those from the system. SystemAccountName and
 * SystemAccountUid look up one account each through LookUp, which retries the reentrant libc calls
 * with a buffer that doubles when it is too small.
 */
#include "mailstore/Accounts.h"

#include "mailstore/MailError.h"
#include "mailstore/MailStore.h"

#include <QFile>
#include <QSet>
#include <QString>

#include <cerrno>
#include <cstring>
#include <pwd.h>
#include <vector>

namespace quill {

namespace {

// Strips one pair of surrounding double quotes: "\"1000\"" becomes "1000"; a lone quote or an
// unbalanced one stays as is.
QByteArray Unquoted(QByteArray value)
{
    if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
        return value.mid(1, value.size() - 2);
    return value;
}

// getpwuid_r and getpwnam_r with a buffer that grows as they ask.
template <typename Call>
std::optional<passwd> LookUp(std::vector<char> &buffer, Call call)
{
    buffer.resize(16384);
    passwd entry {};
    passwd *result = nullptr;
    for (;;) {
        const int rc = call(&entry, buffer.data(), buffer.size(), &result);
        // The buffer goes 16384, 32768, and on up to 1048576; an ERANGE at that size falls through
        // to nullopt, as does not-found (rc 0, null result).
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || !result)
            return std::nullopt;
        return entry;
    }
}

} // namespace

UidRange ParseLoginDefs(QByteArrayView text)
{
    UidRange range;
    const QList<QByteArray> lines = QByteArray(text.data(), text.size()).split('\n');
    for (const QByteArray &rawLine : lines) {
        // simplified turns tabs and runs of spaces into single spaces, so "UID_MIN\t\t500" splits
        // into two words.
        const QByteArray line = rawLine.simplified();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const QList<QByteArray> words = line.split(' ');
        if (words.size() < 2)
            continue;
        bool ok = false;
        // Base 0 also reads hex and octal, so "0x3E8" gives 1000; a later line for the same key
        // overrides an earlier one.
        const unsigned long value = Unquoted(words.at(1)).toULong(&ok, 0);
        if (!ok)
            continue;
        if (words.at(0) == "UID_MIN")
            range.min = value;
        else if (words.at(0) == "UID_MAX")
            range.max = value;
    }
    return range;
}

QList<AccountEntry> LoginAccounts(const QList<AccountEntry> &entries, const UidRange &range)
{
    QList<AccountEntry> accounts;
    QSet<QByteArray> seen; // several account sources may list one user
    for (const AccountEntry &entry : entries) {
        // Both ends of the range are inclusive, and an entry with an empty name is skipped.
        if (entry.name.isEmpty() || entry.uid < range.min || entry.uid > range.max)
            continue;
        // A shell such as /usr/sbin/nologin or /bin/false bars log-in; an empty shell is kept.
        if (entry.shell.endsWith("nologin") || entry.shell.endsWith("false"))
            continue;
        // Only the first entry of a repeated name counts, even if a later one has another uid.
        if (seen.contains(entry.name))
            continue;
        seen.insert(entry.name);
        accounts.append(entry);
    }
    return accounts;
}

QStringList LoginAccountNames(const QList<AccountEntry> &entries, const UidRange &range)
{
    QStringList names;
    for (const AccountEntry &account : LoginAccounts(entries, range))
        names.append(QString::fromLocal8Bit(account.name));
    SortLikeMailFolder(names);
    return names;
}

QList<AccountEntry> ReadAccountDatabase()
{
    QList<AccountEntry> entries;
    std::vector<char> buffer(16384);
    struct passwd entry;
    struct passwd *result = nullptr;
    int failure = 0;
    ::setpwent();
    for (;;) {
        // The end of the database comes as ENOENT; rc 0 with no result is recorded as EIO, and an
        // ERANGE past 1048576 bytes as ERANGE.
        const int rc = ::getpwent_r(&entry, buffer.data(), buffer.size(), &result);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc == ENOENT)
            break;
        if (rc != 0 || !result) {
            failure = rc ? rc : EIO;
            break;
        }
        entries.append({QByteArray(entry.pw_name), entry.pw_uid,
                        QByteArray(entry.pw_shell ? entry.pw_shell : ""), entry.pw_gid});
    }
    ::endpwent();
    // Every readable database holds at least the superuser: an empty one
    // means it could not be read.
    if (failure == 0 && entries.isEmpty())
        failure = ENOENT;
    // Entries read before a failure are dropped: the whole read throws.
    if (failure != 0) {
        throw MailError(QStringLiteral("ユーザー一覧を取得できません (アカウント データベースを読めません: %1)")
                            .arg(QString::fromLocal8Bit(std::strerror(failure))));
    }
    return entries;
}

UidRange ReadUidRange()
{
    // A missing or unreadable file gives the defaults 1000 to 60000.
    QFile defs(QStringLiteral("/etc/login.defs"));
    if (defs.open(QIODevice::ReadOnly))
        return ParseLoginDefs(defs.readAll());
    return UidRange();
}

std::optional<QByteArray> SystemAccountName(uid_t uid)
{
    std::vector<char> buffer;
    const auto entry = LookUp(buffer, [uid](passwd *e, char *b, size_t n, passwd **r) {
        return ::getpwuid_r(uid, e, b, n, r);
    });
    // An entry with a null or empty name counts as not found.
    if (!entry || !entry->pw_name || !*entry->pw_name)
        return std::nullopt;
    return QByteArray(entry->pw_name);
}

std::optional<uid_t> SystemAccountUid(const QByteArray &name)
{
    // getpwnam_r takes a C string, so a name with an embedded NUL would be looked up as its
    // prefix; such names and the empty one are refused.
    if (name.isEmpty() || name.contains('\0'))
        return std::nullopt;
    std::vector<char> buffer;
    const auto entry = LookUp(buffer, [&name](passwd *e, char *b, size_t n, passwd **r) {
        return ::getpwnam_r(name.constData(), e, b, n, r);
    });
    if (!entry)
        return std::nullopt;
    return entry->pw_uid;
}

} // namespace quill

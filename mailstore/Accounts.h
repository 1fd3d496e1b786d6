#pragma once

// The login accounts of the machine: who may get mail. Shared by the
// programs' recipient list and the root-only setup of the mail tree.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QStringList>

#include <optional>

#include <sys/types.h>

namespace quill {

// One entry of the account database, as bytes.
struct AccountEntry
{
    QByteArray name;
    uid_t uid = 0;
    QByteArray shell;
    gid_t gid = 0; // the primary group
};

// The range of user ids that belong to people rather than to services.
struct UidRange
{
    unsigned long min = 1000;
    unsigned long max = 60000;

    friend bool operator==(const UidRange &, const UidRange &) = default;
};

// UID_MIN and UID_MAX of a login.defs text; the defaults where a value is
// missing or not a number.
UidRange ParseLoginDefs(QByteArrayView text);

// The login accounts among entries: uid within range, a shell that lets the
// user log in; each name once (its first entry), in database order.
QList<AccountEntry> LoginAccounts(const QList<AccountEntry> &entries, const UidRange &range);

// The log-on names of LoginAccounts, in mail-folder order.
QStringList LoginAccountNames(const QList<AccountEntry> &entries, const UidRange &range);

// Every entry of the account database (getpwent). Throws MailError when it
// cannot be read.
QList<AccountEntry> ReadAccountDatabase();

// The range of /etc/login.defs, or the defaults without it.
UidRange ReadUidRange();

// One account of the system's account database (getpwuid_r, getpwnam_r):
// the one place the store, the programs and root's setup look one up.
std::optional<QByteArray> SystemAccountName(uid_t uid);
std::optional<uid_t> SystemAccountUid(const QByteArray &name);

} // namespace quill

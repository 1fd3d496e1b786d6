#pragma once

// Who wrote a mail, as the tree tells it, against the sender its From line
// names. In a Received only the sending account can create a file, so the
// file's owner is its writer; a copy in Saved is the reader's own file and
// carries the owner of the mail it was copied from, recorded at the close.

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QString>

#include <optional>

#include <sys/stat.h>
#include <sys/types.h>

namespace quill {

struct MailRow;

// The extended attribute the close sets on a copy in Saved: the user id, in
// decimal, of the account that wrote the mail it was copied from.
inline constexpr char WriterAttribute[] = "user.quillbox.writer";

// The account database as far as telling writers needs it: the platform's,
// replaced in tests.
class AccountLookup
{
public:
    virtual ~AccountLookup() = default;
    // The name of the account with this user id; nothing when there is none.
    virtual std::optional<QByteArray> accountName(uid_t uid) = 0;
    // The user id of the account of this name; nothing when there is none.
    virtual std::optional<uid_t> accountUid(const QByteArray &name) = 0;
};


// The value of WriterAttribute: a user id in decimal without leading zeros
// (UnknownWriter's too), nothing else.
std::optional<uid_t> ParseRecordedWriter(QByteArrayView value);

// The user id no account has ((uid_t)-1 means "no user" wherever a call
// takes one): the writer of a file of the reader's that others could have
// written. It is always marked.
inline constexpr uid_t UnknownWriter = uid_t(-1);

// What telling the writers of the files of one folder needs, found once per
// folder: who reads, and whether the records on her files there can be
// believed. They can only in a folder of hers that nobody else may write
// into or enter (her Saved and Sended, 0700): a file of hers in her
// Received may come from an older tree, where a sender made it or could
// change it.
struct WriterPlace
{
    uid_t reader = 0;
    bool recordsBelieved = false;
};
// For the open folder folderFd (seen as folder) and the effective user.
WriterPlace WriterPlaceOf(const struct stat &folder);
WriterPlace WriterPlaceOf(int folderFd);

// The writer of an open mail file in a folder seen as place: its owner;
// on a file of the reader's that group or others may write, UnknownWriter;
// on her other files, where records are believed, the writer the close
// recorded (where it recorded one). The record is read only there.
uid_t MailWriterOf(int fd, const struct stat &info, const WriterPlace &place);

// Records on the copy savedName in the open folder savedFd the writer of the
// mail it was copied from (open as sourceFd, in a folder seen as
// sourcePlace). False when the copy could not be marked: a volume without
// extended attributes, or a name that no longer leads to a file of the
// reader's.
bool RecordMailWriterAt(int sourceFd, const struct stat &source, const WriterPlace &sourcePlace, int savedFd,
                        const QByteArray &savedName);

// The sender a From line names: line 0 after "From : ", trailing blanks
// dropped (Shift-JIS bytes).
QByteArray ClaimedSender(QByteArrayView line0);

// Tells, with each account looked up once, whether a mail was written by the
// account its From line names.
class WriterCheck
{
public:
    // reader: the user whose mail is shown (the effective user).
    WriterCheck(AccountLookup &accounts, uid_t reader);

    // The writer's name when the mail was not written by the account its
    // From line names (claimed, Shift-JIS); empty when it was, and for
    // mail of root (trusted, and the one who restores mail by hand) and of
    // the reader herself. A writer without an account is named by its id.
    QByteArray forger(uid_t writer, const QByteArray &claimed);
    // The same for a listed row.
    QByteArray forger(const MailRow &row);

    // Looks every account up afresh from now on.
    void forget();

private:
    AccountLookup &m_accounts;
    uid_t m_reader;
    QHash<uid_t, QByteArray> m_names;
    QHash<QByteArray, std::optional<uid_t>> m_uids;
};

// How an UnknownWriter is named where a writer is named.
QString UnknownWriterName();

// The pane's first line for a marked mail, and the one a reply or forward
// quotes: "このメールは jiro が書きました（差出人 : taro）".
QString WriterNotice(const QByteArray &writer, const QByteArray &claimed);
// The list's From cell for a marked mail: "※jiro（taro）".
QString MarkedSenderCell(const QByteArray &writer, const QByteArray &claimed);

} // namespace quill

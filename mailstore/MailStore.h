#pragma once

#include "mailstore/Fd.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <sys/types.h>

namespace quill {

// The folder tree: ProgramDir/UserMail/<user>/{Received,Saved,Sended}.
// Paths are joined with "/"; programDir always ends with "/".

enum class MailFolder { Received, Saved, Sended };

// "Received", "Saved", "Sended".
QString MailFolderName(MailFolder folder);
// "\Received", "\Saved", "\Sended": the form the mailbox keeps as the
// folder shown and hands to the composer.
QString MailFolderSuffix(MailFolder folder);

// The user name rule, on characters: not empty nor only blanks, no "\",
// "/", ":" or control character (NUL among them), not "." or "..".
bool IsValidUserName(const QString &name);

// The Send Error for a recipient whose folder cannot take a mail, and the
// one for a name that breaks the rule above.
QString RefusedRecipientText(const QString &recipient, const QString &reason);
QString InvalidRecipientText(const QString &recipient);

// The name of the user's folder as it stands on disk: an existing folder in
// UserMail whose name equals userName ignoring letter case, else userName.
// In the package's tree (see IsManagedTree) always userName itself.
QString UserFolderName(const QString &programDir, const QString &userName);

// Full path of a user's mail folder (no trailing "/"), found as
// UserFolderName finds it; nothing is created. For messages and for
// handing to people: the programs themselves reach folders only through
// the descriptors below. Empty for an invalid name.
QString MailFolderPath(const QString &programDir, const QString &userName, MailFolder folder);

// Whether the tree is laid out as the package installs it: UserMail a
// link that root made in a program folder of root's. There the
// administrator's setup gives every account its folders, so a composer
// never creates a folder for another account.
bool IsManagedTree(const QString &programDir);

// One of the effective user's mail folders, opened and checked: what the
// calls that read or write mail in it are given. The path only names the
// folder in messages; nothing is ever reached through it.
struct UserFolder
{
    Fd fd;
    MailFolder folder = MailFolder::Received;
    QString path;
};

// The effective user's own mail folder, reached from the program folder one
// level at a time through descriptors, never through a link (but the
// package's UserMail, see IsManagedTree), each level checked on what was
// opened; missing levels are made with the tree's modes (FolderModes.h).
// Her Received must be hers: anything else in its place (a link, a
// file, a folder of another account, sticky or not) is put aside, a fresh
// one is made and the mail waiting in put-aside folders that are not hers
// is renamed into it (what cannot be renamed stays there, never copied;
// DrainPutAsideMail tells what).
// Saved and Sended must be hers with no access for group or others (a
// looser mode of her own is narrowed).
// Throws MailError: the input/output error when a level cannot be reached
// or made; "フォルダ <path> は安全ではありません (<reason>)" when a level is
// not a real folder or not hers, or the name breaks the user name rule.
UserFolder EnsureUserFolder(const QString &programDir, const QString &userName, MailFolder folder);

// The same folder where it already exists: nothing is made, put aside or
// drained, and a missing level is the input/output error. For a folder
// that only others fill (her Received when it is viewed) and for reading
// what was listed before.
UserFolder OpenUserFolder(const QString &programDir, const QString &userName, MailFolder folder);

// A mail the drain of put-aside folders (see EnsureUserFolder) left where
// it lies: it could not be renamed into her Received, typically because it
// is another account's in a sticky folder of that account's.
struct LeftAsideMail
{
    QByteArray folder; // the put-aside folder, in her user folder
    QByteArray name;   // the mail, in that folder
    dev_t device = 0;  // the file's identity
    ino_t inode = 0;
    int error = 0;     // what the rename answered
};

// Drains the put-aside folders of the effective user's folder as
// EnsureUserFolder does (her Received made where it is missing, nothing
// else) and returns the mail left in them. Throws MailError as
// EnsureUserFolder.
QList<LeftAsideMail> DrainPutAsideMail(const QString &programDir, const QString &userName);

// Her trash: the folder "Trash" beside her Saved, where deleted mail waits
// to be brought back. Made, opened and checked exactly as Saved is (hers,
// 0700, never through a link); the same errors. EnsureTrashFolder makes it
// as EnsureUserFolder makes Saved; OpenTrashFolder opens it as
// OpenUserFolder does.
QString TrashFolderName();
Fd EnsureTrashFolder(const QString &programDir, const QString &userName);
Fd OpenTrashFolder(const QString &programDir, const QString &userName);

// A recipient's Received, opened to deliver into (only passing through may
// be allowed there, so the descriptor may be an O_PATH one): what
// EnsureUserFolder is for another account's Received. The sender's own
// Received is opened as EnsureUserFolder does. In a managed tree the
// recipient's folder and Received must exist and be the recipient's
// account's; elsewhere missing ones are made on the recipient's behalf
// (0777, so that she can take them over at her first start). Throws
// MailError naming the recipient when mail cannot go there; nothing is
// then created.
Fd OpenDeliveryFolder(const QString &programDir, const QString &recipient);

// The raw names (bytes, as the folder holds them) of the plain files of an
// open folder: regular files whose names do not begin with "."; never
// links, folders, FIFOs, sockets or devices. In the folder's own order.
// Throws MailError (the input/output error) when it cannot be listed.
QList<QByteArray> MailFileNamesAt(int folderFd);

// The names of MailFileNamesAt in a mail folder's order
// (SortedLikeMailFolder), read afresh: what a position counts in.
QList<QByteArray> ListMailFolder(int folderFd);

// Sorts names in a mail folder's order: decoded, ignoring letter case,
// locale-aware, made total by a byte-wise tie-break (also the order of the
// recipient dialog's user list).
void SortLikeMailFolder(QStringList &names);
// The same for names as a folder holds them (bytes), ordered by their
// decoded form.
QList<QByteArray> SortedLikeMailFolder(const QList<QByteArray> &names);

} // namespace quill

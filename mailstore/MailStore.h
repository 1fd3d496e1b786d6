#pragma once

#include <QString>
#include <QStringList>

namespace quill {

// The folder tree: ProgramDir/UserMail/<user>/{Received,Saved,Sended}.
// Paths are joined with "/"; programDir always ends with "/".

enum class MailFolder { Received, Saved, Sended };

// "Received", "Saved", "Sended".
QString MailFolderName(MailFolder folder);
// "\Received", "\Saved", "\Sended": the form the mailbox keeps as the
// folder shown and hands to the composer.
QString MailFolderSuffix(MailFolder folder);

// The user name rule, on characters: not empty, no "\", "/" or ":",
// not "." or "..".
bool IsValidUserName(const QString &name);

// The name of the user's folder as it stands on disk: an existing folder in
// UserMail whose name equals userName ignoring letter case, else userName.
QString UserFolderName(const QString &programDir, const QString &userName);

// Full path of a user's mail folder (no trailing "/"), found as
// UserFolderName finds it; nothing is created. Empty for an invalid name.
QString MailFolderPath(const QString &programDir, const QString &userName, MailFolder folder);

// Creates UserMail, the user's folder and the mail folder where missing,
// ignoring failures, makes the folder the current directory and returns its
// full path. For an invalid user name nothing is done and "" is returned.
// Nothing is created through a symbolic link: when UserMail (unless root
// owns it and the program folder), the user's folder or the mail folder is
// a link, "" is returned, so the next listing or write fails. Preparing any
// of the effective user's own folders also makes sure her Received is a
// folder she owns (see MailStore.cpp for the modes and why).
QString EnsureUserFolder(const QString &programDir, const QString &userName, MailFolder folder);

// Why the user's Saved or Sended folder is not safe for private mail, or ""
// when it is: it must be a real folder (no link at any level) owned by the
// effective user with no access for group or others. A folder of the
// user's own with a looser mode is narrowed to 0700 rather than refused.
QString PrivateFolderProblem(const QString &programDir, const QString &userName, MailFolder folder);

// Throws MailError "フォルダ <path> は安全ではありません (<reason>)" when
// PrivateFolderProblem finds one. Called before the user's own Saved or
// Sended is listed or written.
void CheckPrivateFolder(const QString &programDir, const QString &userName, MailFolder folder);

// The bare names of the plain files of a folder: regular files whose names
// do not begin with "."; never links, folders, FIFOs, sockets or devices.
// Sorted ignoring letter case, locale-aware, made total by a byte-wise
// tie-break. Makes the folder the current directory. Throws MailError (the
// input/output error) when the folder cannot be entered or listed.
QStringList ListMailFolder(const QString &folderPath);

// Sorts names in the order ListMailFolder gives (also the order of the
// recipient dialog's user list).
void SortLikeMailFolder(QStringList &names);

} // namespace quill

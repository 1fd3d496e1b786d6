#pragma once

// Root's own work on the shared mail tree: every login account gets its
// own folders, owned by it, before anyone sends it mail; and, when the
// package goes, the folders that hold nothing are removed.

#include "mailstore/Accounts.h"
#include "mailstore/Fd.h"

#include <QByteArray>
#include <QList>
#include <QStringList>

namespace quill {

struct TreeSetupReport
{
    QStringList changes;  // one line for each thing made, given or put aside
    QStringList failures; // one line for each account that could not be set up
};

// Opens path as the mail tree: a real folder, not a link. An invalid Fd
// with *why set when it is not one.
Fd OpenMailTree(const QByteArray &path, QString *why);

// The name, in the tree, of root's own folder (0700) that holds what was
// put aside.
inline constexpr char AsideFolderName[] = ".quillbox-aside";

// Makes sure that the open tree is root's (a tree of anyone else is taken
// back: uid and gid 0, its ACLs cleared) and sticky wherever group or others may write in it
// (01777 as installed; a narrower mode of the administrator stays), and
// that it holds, for every account, a folder 0711 owned by it (uid and
// primary group) with Received 01733 carrying the default ACL of Acl.h,
// Saved, Sended and Trash 0700. A user folder or Received owned by another account
// (a sender made it in an older tree) is given to its user with its mail,
// and the plain files waiting in such a Received get the ACL that new mail
// gets. Anything else in the way (a link, a file, a Saved, Sended or Trash of
// anyone else, a folder named after an account in another spelling) is
// moved into root's AsideFolderName, never followed or deleted, and a fresh
// folder made. A folder given away is root's first, its ACLs taken off and
// its mode set, and given last. Mount points are refused, never entered.
// Everything goes through descriptors, because every account may write and
// race in the tree. Safe to run again. treePath only names things in the
// report.
TreeSetupReport SetUpMailTree(int treeFd, const QByteArray &treePath,
                              const QList<AccountEntry> &accounts);

struct TreePruneReport
{
    int removed = 0;      // empty folders removed
    qint64 kept = 0;      // entries that are not folders, kept where they are
    QStringList left;     // folders not entered (mount points, too deep)
};

// Removes every folder below the open tree that holds nothing but folders
// it removes, deepest first; never the tree itself, never a file, never
// through a link, never on another file system or mount. Each folder is
// removed by its name in the folder that was opened and looked into, so
// that a link or another folder renamed into its place meanwhile is never
// the one removed.
TreePruneReport PruneMailTree(int treeFd, const QByteArray &treePath);

} // namespace quill

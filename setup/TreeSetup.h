#pragma once

// The root-only setup of the shared mail tree: every login account gets its
// own folders, owned by it, before anyone sends it mail.

#include "mailstore/Accounts.h"

#include <QByteArray>
#include <QList>
#include <QStringList>

namespace quill {

struct TreeSetupReport
{
    QStringList changes;  // one line for each thing made, given or put aside
    QStringList failures; // one line for each account that could not be set up
};

// Opens path as the mail tree: a real folder (not a link) owned by root.
// Returns the descriptor, or -1 with *why set.
int OpenMailTree(const QByteArray &path, QString *why);

// Makes sure that treeFd holds, for every account, a folder 0711 owned by
// it (uid and primary group) with Received 01733 carrying the default ACL
// of Acl.h, Saved and Sended 0700. A user folder or Received owned by
// another account (a sender made it) is given to its user with its mail;
// a Saved or Sended of anyone else, a link or a non-folder is renamed aside
// to a hidden name and a fresh folder made. Everything goes through
// descriptors and nothing is followed, because every account may write and
// race in the tree. Safe to run again. treePath only names things in the
// report.
TreeSetupReport SetUpMailTree(int treeFd, const QByteArray &treePath,
                              const QList<AccountEntry> &accounts);

} // namespace quill

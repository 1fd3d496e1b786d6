#pragma once

#include <sys/types.h>

namespace quill {

// POSIX ACLs that keep mail waiting in a Received private to its sender and
// its recipient, whatever mode the sender's umask or program used.

// The default ACL a Received carries: a mail file any account creates in it
// gets read access for the folder's owner and none for group and others
// (entries user::rw-, user:<owner>:r--, group::---, mask::r--, other::---).
// Sets it on the open folder (any descriptor, O_PATH too). False where the
// file system has no ACLs or setting fails; errno then tells why.
bool SetReceivedDefaultAcl(int folderFd, uid_t owner);

// Gives one mail file (any descriptor, O_PATH too) the access ACL that mail
// a sender creates in a Received with the default ACL above gets: its owner
// reads and writes, the recipient reads, nobody else (mode 0640 as shown).
// False where the file system has no ACLs or setting fails; errno tells why.
bool SetReceivedMailAcl(int fileFd, uid_t recipient);

// Whether the folder (any descriptor, O_PATH too) carries a default ACL that
// gives a named user entry for the folder's owner read access that the mask
// keeps (the sender then creates its mail 0640 so that the mask keeps that
// read; without it 0644).
bool HasReceivedDefaultAcl(int folderFd);

// Whether the open file (any descriptor, O_PATH too) carries a named user
// entry for anyone but allowed, or a named group entry: access its owner
// granted to another account. False where the file system has no ACLs.
bool HasAclEntryBeyond(int fileFd, uid_t allowed);

// Takes every ACL entry beyond the owner, group and other bits off the open
// folder (any descriptor, O_PATH too) and its default ACL away, leaving the
// permission bits of mode; what a previous owner granted does not survive.
// True also where the file system has no ACLs (nothing to take away).
bool ClearExtendedAcls(int folderFd, mode_t mode);

} // namespace quill

#pragma once

#include <sys/types.h>

namespace quill {

// The modes of the tree's folders, for the programs and root's setup alike.
// They are set explicitly after creation (fchmod after mkdirat) so that the
// umask never decides who can deliver mail. Several accounts write the tree
// at once and a folder belongs to whoever created it, so:
// - UserMail is shared by everyone: 01777, sticky so that no account can
//   remove or rename another account's folder.
inline constexpr mode_t SharedFolderMode = 01777;
// - A user's own folder: 0711. Others may pass through to deliver, but can
//   neither list it nor rename or plant anything in it.
inline constexpr mode_t OwnUserFolderMode = 0711;
// - Her own Received: 01733 with a default ACL (see Acl.h). Others may
//   create (deliver) but not list; sticky, so a sender cannot remove what
//   others delivered, while she, the owner, can archive and delete all.
inline constexpr mode_t DropFolderMode = 01733;
// - Saved, Sended and Trash: 0700, always created by their owner's own
//   programs.
inline constexpr mode_t PrivateFolderMode = 0700;
// - A folder created on behalf of another account (a composer delivering to
//   a user who never ran a program, outside a managed tree) belongs to the
//   sender. It is made 0777 and not sticky, so that its real user can
//   rename inside it: on her first start her programs put that foreign
//   Received aside, create one of her own and move the waiting mail into it.
inline constexpr mode_t OnBehalfFolderMode = 0777;

} // namespace quill

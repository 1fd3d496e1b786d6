/*
 * Sets and checks POSIX ACLs on open descriptors by passing their /proc/self/fd paths to libacl's
 * path calls. SetMailAcl builds one text ACL, the owner reading and writing and one named user
 * reading, and applies it as a folder's default ACL or a file's access ACL. The checks walk an
 * ACL's entries one by one, and ClearExtendedAcls swaps the access ACL for one built from mode
 * bits and drops the default. Each acl_t is held by AclHolder so it is freed on every return.
 */
#include "mailstore/Acl.h"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace quill {

namespace {

// libacl works on paths or on full descriptors; an O_PATH descriptor is
// reached through its /proc entry, which names exactly the folder opened.
std::string ProcPath(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

// Frees an acl_t on every way out.
class AclHolder
{
public:
    explicit AclHolder(acl_t acl) : m_acl(acl) {}
    ~AclHolder()
    {
        if (m_acl) {
            // errno is restored after acl_free so the caller still sees the errno of the call that
            // failed.
            const int saved = errno;
            acl_free(m_acl);
            errno = saved;
        }
    }
    AclHolder(const AclHolder &) = delete;
    AclHolder &operator=(const AclHolder &) = delete;
    acl_t get() const { return m_acl; }

private:
    acl_t m_acl;
};

bool HasRead(acl_entry_t entry)
{
    acl_permset_t perms = nullptr;
    // A permset that cannot be read counts as no read access.
    return acl_get_permset(entry, &perms) == 0 && acl_get_perm(perms, ACL_READ) == 1;
}

// The ACL of mail waiting for recipient, as a default of her Received or
// as the access ACL of one mail.
bool SetMailAcl(int fd, uid_t recipient, acl_type_t type)
{
    // For recipient 1001 the text is "user::rw-,user:1001:r--,group::---,mask::r--,other::---";
    // mask r-- caps the named entry at read.
    const std::string text = "user::rw-,user:" + std::to_string(recipient)
        + ":r--,group::---,mask::r--,other::---";
    AclHolder acl(acl_from_text(text.c_str()));
    if (!acl.get())
        return false;
    // An ACL that fails acl_valid is never applied.
    if (acl_valid(acl.get()) != 0)
        return false;
    return acl_set_file(ProcPath(fd).c_str(), type, acl.get()) == 0;
}

} // namespace

bool SetReceivedDefaultAcl(int folderFd, uid_t owner)
{
    return SetMailAcl(folderFd, owner, ACL_TYPE_DEFAULT);
}

bool SetReceivedMailAcl(int fileFd, uid_t recipient)
{
    return SetMailAcl(fileFd, recipient, ACL_TYPE_ACCESS);
}

bool HasReceivedDefaultAcl(int folderFd)
{
    struct stat st {};
    // The owner uid from fstat is what the named entry must match, and only a directory carries a
    // default ACL.
    if (fstat(folderFd, &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    AclHolder acl(acl_get_file(ProcPath(folderFd).c_str(), ACL_TYPE_DEFAULT));
    if (!acl.get())
        return false;

    bool ownerReads = false;
    bool maskReads = true; // no mask entry: nothing narrows the named entry
    acl_entry_t entry = nullptr;
    for (int r = acl_get_entry(acl.get(), ACL_FIRST_ENTRY, &entry); r == 1;
         r = acl_get_entry(acl.get(), ACL_NEXT_ENTRY, &entry)) {
        acl_tag_t tag = ACL_UNDEFINED_TAG;
        if (acl_get_tag_type(entry, &tag) != 0)
            return false;
        if (tag == ACL_MASK) {
            // A mask without read cancels the owner's named read: user:1000:r-- with mask::---
            // gives false.
            maskReads = HasRead(entry);
        } else if (tag == ACL_USER) {
            auto *qualifier = static_cast<uid_t *>(acl_get_qualifier(entry));
            if (!qualifier)
                return false;
            const bool isOwner = *qualifier == st.st_uid;
            acl_free(qualifier);
            if (isOwner && HasRead(entry))
                ownerReads = true;
        }
    }
    return ownerReads && maskReads;
}

bool HasAclEntryBeyond(int fileFd, uid_t allowed)
{
    AclHolder acl(acl_get_file(ProcPath(fileFd).c_str(), ACL_TYPE_ACCESS));
    if (!acl.get())
        return false; // no ACLs here: nobody holds an entry
    acl_entry_t entry = nullptr;
    for (int got = acl_get_entry(acl.get(), ACL_FIRST_ENTRY, &entry); got == 1;
         got = acl_get_entry(acl.get(), ACL_NEXT_ENTRY, &entry)) {
        acl_tag_t tag {};
        // An entry whose tag cannot be read counts as a grant beyond allowed, as does a user entry
        // with no qualifier.
        if (acl_get_tag_type(entry, &tag) != 0)
            return true;
        // ACL_GROUP is a named group entry; the owning group's entry is not counted.
        if (tag == ACL_GROUP)
            return true;
        if (tag == ACL_USER) {
            const auto *uid = static_cast<const uid_t *>(acl_get_qualifier(entry));
            const bool other = !uid || *uid != allowed;
            if (uid)
                acl_free(const_cast<uid_t *>(uid));
            if (other)
                return true;
        }
    }
    return false;
}

bool ClearExtendedAcls(int folderFd, mode_t mode)
{
    const std::string path = ProcPath(folderFd);
    // acl_from_mode gives an ACL of only owner, group and other bits, so setting it drops every
    // named entry and the mask.
    AclHolder acl(acl_from_mode(mode));
    if (!acl.get())
        return false;
    if (acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl.get()) != 0)
        return errno == EOPNOTSUPP;
    return acl_delete_def_file(path.c_str()) == 0 || errno == EOPNOTSUPP;
}

} // namespace quill

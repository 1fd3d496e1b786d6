#include "mailstore/Delivery.h"

#include "mailstore/Acl.h"
#include "mailstore/FileIo.h"
#include "mailstore/MailError.h"
#include "mailstore/MailStore.h"

namespace quill {

DeliveryFolders PrepareDelivery(const QString &programDir, const QString &userName,
                                const QStringList &chosen)
{
    DeliveryFolders folders;
    // A name that cannot be an account (a reply's sender can be anything)
    // stops the send before anything is opened or written.
    for (const QString &recipient : chosen) {
        if (!IsValidUserName(recipient)) {
            folders.refusal = InvalidRecipientText(recipient);
            return folders;
        }
    }
    // The sender's own copy goes into a folder nobody else can read; when
    // that folder is not safe, nothing at all is sent.
    if (IsValidUserName(userName)) {
        try {
            folders.sended = EnsureUserFolder(programDir, userName, MailFolder::Sended).fd;
        } catch (const MailError &error) {
            // A volume that is away fails the send as writing a copy into
            // it would; nothing has been written yet.
            if (IsVolumeAway(error.ioCode()))
                throw MailError::writeFailed();
            throw;
        }
    }
    for (const QString &recipient : chosen) {
        try {
            folders.received.push_back(OpenDeliveryFolder(programDir, recipient));
        } catch (const MailError &error) {
            if (IsVolumeAway(error.ioCode()))
                throw MailError::writeFailed();
            folders.received.clear();
            folders.refusal = error.message();
            return folders;
        }
    }
    return folders;
}

void DeliverCopies(const DeliveryFolders &folders, const ComposedMail &mail)
{
    for (const Fd &folder : folders.received) {
        // Where the Received keeps waiting mail from others by its ACL, the
        // mask that group bits set must let its owner read; elsewhere she
        // reads it as anyone may.
        const int mode = HasReceivedDefaultAcl(folder.get()) ? 0640 : 0644;
        WriteMailFileAt(folder.get(), mail.fileName, mail.bytes, mode);
    }
    if (folders.sended.valid())
        WriteMailFileAt(folders.sended.get(), mail.fileName, mail.bytes, 0600);
}

} // namespace quill

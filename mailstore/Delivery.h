#pragma once

// Delivery of a mail: one copy into the Received of every recipient and
// one into the sender's own Sended, every folder opened and checked before
// the first copy goes out.

#include "mailstore/Fd.h"
#include "mailstore/MailFile.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace quill {

// The folders a send writes into, opened and checked before any copy goes
// out: the Received of every chosen entry, in list order, and the sender's
// own Sended.
struct DeliveryFolders
{
    std::vector<Fd> received;
    Fd sended;
    QString refusal; // why a recipient cannot get the mail; nothing is sent then
};

// Opens them. Throws MailError when the sender's Sended is not safe, and
// the write error when the volume of the tree is away; a recipient that is
// no valid user name, or whose folder cannot take the mail (in the
// package's tree: has none, or one that is not hers), gives the refusal,
// which names her.
DeliveryFolders PrepareDelivery(const QString &programDir, const QString &userName,
                                const QStringList &chosen);

// Writes one copy into every recipient's Received, in list order, then the
// sender's copy into Sended. Throws MailError at the first copy that cannot
// be written; the copies before it stay.
void DeliverCopies(const DeliveryFolders &folders, const ComposedMail &mail);

} // namespace quill

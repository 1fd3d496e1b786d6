#pragma once

#include "mailstore/MailRow.h"

#include <QByteArrayView>
#include <QList>
#include <QStringList>

#include <vector>

namespace quill {

// A mail folder's order as a permutation: names[order[0]] comes first.
std::vector<qsizetype> MailFolderOrder(const QStringList &names);

// Where a file name goes in rows kept in a mail folder's order: the first
// position whose name does not come before it (a binary search, for a mail
// that arrives in a listed folder).
qsizetype MailFolderPlace(const QList<MailRow> &rows, QByteArrayView fileName);

} // namespace quill

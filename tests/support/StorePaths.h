#pragma once

// The mail store's calls by path, for tests and benchmarks that hold a
// folder's path. Each opens the path (following links in every level but
// the last) and then calls the store's descriptor form. The programs never
// hold a path to the tree: they reach every folder through
// EnsureUserFolder, OpenUserFolder and OpenDeliveryFolder, so these are
// built only with the tests.

#include "mailstore/Fd.h"
#include "mailstore/MailStore.h"
#include "mailstore/SummaryCache.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace quill {

// Opens a folder by its path, never through a link in its last place.
// Throws MailError (the input/output error) when it cannot be opened.
Fd OpenFolderPath(const QString &folderPath);

// The whole of a regular file, read as ReadFileStartAt reads. Throws
// MailError::cannotOpen(nameForError, or path if empty).
QByteArray ReadWholeFile(const QString &path, const QString &nameForError = {});
// ReadFileStartAt on a path.
QByteArray ReadFileStart(const QString &path, qsizetype maxBytes, bool *truncated,
                         const QString &nameForError = {});

// WriteMailFileAt into the folder of that path (0644 unless fileMode says
// otherwise); a folder that may only be passed through is opened O_PATH.
QString WriteMailFile(const QString &folderPath, const QString &fileName, const QByteArray &bytes,
                      int fileMode = 0644);

// SweepStaleTemporariesAt on a folder path.
int SweepStaleTemporaries(const QString &folderPath, int maxAgeSeconds = 3600);

// ListMailFolder on a folder path, the names decoded.
QStringList ListMailFolder(const QString &folderPath);

// SummaryCache::list on a folder path, with a cache of its own or a given one.
QList<MailRow> ListMailFolderSummaries(const QString &folderPath);
QList<MailRow> ListMailFolderSummaries(SummaryCache &cache, const QString &folderPath);

// Prepares a folder as the programs do (a Received through
// OpenDeliveryFolder, every other through EnsureUserFolder) and returns its
// path, or "" when that fails.
QString EnsureFolderPath(const QString &programDir, const QString &userName, MailFolder folder);

} // namespace quill

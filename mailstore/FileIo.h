#pragma once

#include <QByteArray>
#include <QString>

namespace quill {

// Whole-file read that never follows a symbolic link and never blocks on a
// FIFO or device: only a regular file is read. Otherwise, or when it cannot
// be opened, throws MailError::cannotOpen(nameForError, or path if empty).
QByteArray ReadWholeFile(const QString &path, const QString &nameForError = {});

// Reads, under the same rules, only as much of the file's beginning as the
// five header lines need; ReadMailSummary gives the same result on it as on
// the whole file.
QByteArray ReadMailHead(const QString &path, const QString &nameForError = {});

// Atomic, never-replacing write of a mail into a folder: the bytes go to a
// temporary file no listing shows, are flushed to disk, and only then appear
// under the name without replacing anything. When the name is taken by the
// same bytes nothing is written (the copy is already delivered); by
// different bytes the next free name of NextMailName is used. Returns the
// name written (or found). Throws MailError::cannotCreate(fileName) when the
// file cannot be created, MailError::writeFailed() when the bytes cannot be
// written whole; nothing is then left under a mail name.
QString WriteMailFile(const QString &folderPath, const QString &fileName, const QByteArray &bytes);
// The same with the file's permission bits given (the form above uses 0644,
// readable by the recipient; 0600 suits a private folder).
QString WriteMailFile(const QString &folderPath, const QString &fileName, const QByteArray &bytes,
                      int fileMode);

// The name that follows fileName when it is taken: for a name of the mail
// format the stamp one millisecond later (carried into the second and
// beyond as a clock would), the rest kept. Any other name gets a counter in
// parentheses before its extension: "notes.txt", "notes(2).txt", ...
QString NextMailName(const QString &fileName);

} // namespace quill

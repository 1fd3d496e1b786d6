#pragma once

// A mail's head: the five header lines a mail begins with, and the capped
// read of a file's beginning that finds them.

#include <QByteArrayView>

#include <cstddef>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>

namespace quill {

struct WriterPlace;

// Lines 0 to 4 of a text under the line rule (MailLines), a missing line
// empty; the rest of the text is not looked at.
struct HeaderLines
{
    QByteArrayView line[5];
    int count = 0; // lines the text has, counted up to 5
};
HeaderLines MailHeaderLines(QByteArrayView text);

// The most of a mail's beginning that is read for its header lines: a
// planted file of any size with no line break costs no more than this. A
// header longer than this (a subject of thousands of characters) shows cut.
inline constexpr size_t MailHeadLimit = 8192;

// Reads a mail's beginning, as much as its five header lines need and at
// most MailHeadLimit bytes, from a file named relative to an open folder,
// into a buffer the caller may reuse. info receives the
// identity of the file that was read, and writer (when given with the
// folder's place) its writer (MailWriterOf). False when the file cannot be opened or read, or is not a
// plain file; links are never followed and FIFOs never block.
bool ReadMailHeadAt(int dirFd, const char *name, std::string &head, struct stat &info,
                    const WriterPlace *place = nullptr, uid_t *writer = nullptr);

} // namespace quill

#pragma once

#include "mailstore/MailStore.h"

#include <QList>
#include <QString>

namespace quill {

// The file of her cache folder that remembers which mail left in put-aside
// folders she has been told of.
inline constexpr char LeftAsideRecordName[] = "left-aside";

// The mails of left she has not been told of at an earlier start, known by
// their files' identity (device and inode) in the record of her cache
// folder (an open folder of hers alone). The record is then written whole
// (0600) to hold exactly left, so that a mail that went is forgotten and
// the record never grows beyond what lies there. Without a cache folder
// (cacheFd < 0) nothing is remembered and every mail is new.
QList<LeftAsideMail> NotToldBefore(int cacheFd, const QList<LeftAsideMail> &left);

// The box that tells her of them: each where it lies (the put-aside folder
// and its name, one line) with why it stayed, as many as KeptMailsText
// lists. Empty when none.
QString LeftAsideText(const QList<LeftAsideMail> &left);

} // namespace quill

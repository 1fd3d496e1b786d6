#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace quill {

// Mail files and the texts cut from them are Shift-JIS as Windows code
// page 932 holds it. These helpers are the only place that converts.

// Decodes Shift-JIS bytes; a lone lead byte at the end (a double-byte
// character cut in half) is dropped.
QString DecodeSjis(QByteArrayView bytes);

// Encodes text as Shift-JIS. Characters that input methods give as their JIS
// code points (WAVE DASH U+301C, MINUS SIGN U+2212, DOUBLE VERTICAL LINE
// U+2016, EM DASH U+2014, U+00A2, U+00A3, U+00AC) are written as the code
// page 932 forms a Japanese writer means (0x8160, 0x817C, 0x8161, 0x815C,
// 0x8191, 0x8192, 0x81CA). Characters it cannot hold at all are replaced;
// check with UnencodableCharacters first where that matters.
QByteArray EncodeSjis(const QString &text);

// The distinct characters of text that Shift-JIS cannot hold even after the
// substitutions above, in order of first appearance; empty when all can.
QString UnencodableCharacters(const QString &text);

} // namespace quill

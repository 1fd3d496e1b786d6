#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// What the fuzz targets share: a property check that stops the run the way
// libFuzzer records a crash (so the input is saved as an artifact), and
// printable forms of the values involved.
namespace quill::fuzz {

inline QByteArrayView Bytes(const uint8_t *data, size_t size)
{
    return QByteArrayView(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
}

// Bytes as C-style escaped text, so that a report shows blanks, line ends
// and double-byte characters unambiguously.
inline QByteArray Shown(QByteArrayView bytes)
{
    QByteArray out = "\"";
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\')
            out += ch;
        else
            out += QByteArray("\\x") + QByteArray::number(c, 16).rightJustified(2, '0');
    }
    return out + "\"";
}

inline QByteArray ShownList(const QList<QByteArray> &list)
{
    QByteArray out = "[";
    for (qsizetype i = 0; i < list.size(); ++i)
        out += (i ? ", " : "") + Shown(list.at(i));
    return out + "]";
}

// A text as its UTF-16 code units, so that lone surrogates show.
inline QByteArray ShownText(const QString &text)
{
    QByteArray out = "u[";
    for (qsizetype i = 0; i < text.size(); ++i)
        out += (i ? " " : "") + QByteArray::number(text.at(i).unicode(), 16).toUpper();
    return out + "]";
}

[[noreturn]] inline void Fail(const char *property, const QByteArray &detail)
{
    std::fprintf(stderr, "\n*** property broken: %s\n%s\n", property, detail.constData());
    std::fflush(stderr);
    std::abort();
}

// The detail is built only when the property is broken. Its lambda must
// name QByteArray as its result: a string-builder expression returned as is
// would refer to temporaries that are gone.
template <typename Detail>
void Check(bool holds, const char *property, Detail detail)
{
    if (!holds)
        Fail(property, detail());
}

} // namespace quill::fuzz

/*
 * Reads and writes per-user settings through QSettings, keeping every value as text under a
 * "section/name" key. Each SettingsStore opens its own QSettings and creates the backing file when
 * it is made. Integer and bool reads go through readString and then ParseSettingsInteger. Integer
 * and bool writes go through writeString, which syncs after every write and throws MailError on
 * failure.
 */
#include "mailstore/Settings.h"

#include "mailstore/MailError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <fcntl.h>
#include <unistd.h>

namespace quill {

namespace {

// QSettings reads the slash as a group path, so ("Window", "Left") becomes the key "Window/Left".
QString Key(const QString &section, const QString &name)
{
    return section + QLatin1Char('/') + name;
}

// Opening the store creates it, so that it exists after any program ran,
// also one that only reads.
void CreateStoreFile(const QString &fileName)
{
    if (fileName.isEmpty() || QFileInfo::exists(fileName))
        return;
    QDir().mkpath(QFileInfo(fileName).absolutePath());
    // O_EXCL makes the open fail if the file appeared after the exists check, and O_NOFOLLOW makes
    // it fail on a symlink as the last path component. Mode 0600 gives read and write to the owner
    // only. A failed open is ignored.
    const int fd = ::open(QFile::encodeName(fileName).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
}

} // namespace

std::optional<qint32> ParseSettingsInteger(const QString &text)
{
    QString t = text;
    // The rewrite happens before blanks are skipped, so "0x1F" becomes "$1F" and reads as 31,
    // while " 0x1F" stays as it is and fails at the 'x'.
    if (t.size() > 2 && t.at(0) == QLatin1Char('0')
        && (t.at(1) == QLatin1Char('x') || t.at(1) == QLatin1Char('X')))
        t = QLatin1Char('$') + t.mid(2);
    qsizetype i = 0;
    while (i < t.size() && t.at(i) == QLatin1Char(' '))
        ++i;
    if (i == t.size())
        return std::nullopt;

    if (t.at(i) == QLatin1Char('$')) {
        ++i;
        const qsizetype digits = t.size() - i;
        // Capping the count at 8 digits keeps the value inside quint32, so "$FFFFFFFF" gives -1
        // and nine digits are rejected.
        if (digits < 1 || digits > 8)
            return std::nullopt;
        quint32 value = 0;
        for (; i < t.size(); ++i) {
            const char16_t c = t.at(i).unicode();
            quint32 digit = 0;
            if (c >= u'0' && c <= u'9')
                digit = c - u'0';
            else if (c >= u'a' && c <= u'f')
                digit = c - u'a' + 10;
            else if (c >= u'A' && c <= u'F')
                digit = c - u'A' + 10;
            else
                return std::nullopt;
            value = value * 16 + digit;
        }
        // Eight hex digits fill all 32 bits, the sign included.
        return static_cast<qint32>(value);
    }

    bool negative = false;
    if (t.at(i) == QLatin1Char('+') || t.at(i) == QLatin1Char('-')) {
        negative = t.at(i) == QLatin1Char('-');
        ++i;
    }
    if (i == t.size())
        return std::nullopt;
    qint64 magnitude = 0;
    for (; i < t.size(); ++i) {
        const char16_t c = t.at(i).unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        magnitude = magnitude * 10 + (c - u'0');
        // The check runs after each digit, and qint64 holds the product before the check. The
        // accepted range is therefore -2147483647 to 2147483647, and "-2147483648" yields nullopt.
        if (magnitude > 2147483647)
            return std::nullopt;
    }
    return static_cast<qint32>(negative ? -magnitude : magnitude);
}

// One opening of the store: a QSettings of its own, dropped with the store.
struct SettingsStore::Private
{
    QSettings settings{QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Brindlewood"),
                       QStringLiteral("QUB")};
};

SettingsStore::SettingsStore()
    : d(new Private)
{
    CreateStoreFile(d->settings.fileName());
}

SettingsStore::~SettingsStore()
{
    delete d;
}

QString SettingsStore::readString(const QString &section, const QString &name,
                                  const QString &defaultValue)
{
    const QString key = Key(section, name);
    // A missing key returns the default here instead of reaching the type checks below.
    if (!d->settings.contains(key))
        return defaultValue;
    const QVariant value = d->settings.value(key);
    // A value without data reads as empty text, whatever its type.
    if (value.typeId() == QMetaType::QByteArray && value.toByteArray().isEmpty())
        return QString();
    // Lists, byte arrays and @Variant values are not plain text.
    if (value.typeId() != QMetaType::QString)
        throw MailError::invalidDataType(name);
    QString text = value.toString();
    // Text is cut at the first NUL character, so "ab\0cd" reads as "ab".
    const qsizetype nul = text.indexOf(QChar(0));
    if (nul >= 0)
        text.truncate(nul);
    return text;
}

qint32 SettingsStore::readInteger(const QString &section, const QString &name, qint32 defaultValue)
{
    const QString key = Key(section, name);
    if (!d->settings.contains(key))
        return defaultValue;
    // Text that is no number gives the default: "  42" reads as 42 and "4 2" as defaultValue. A
    // non-text value still throws from readString.
    return ParseSettingsInteger(readString(section, name, QString())).value_or(defaultValue);
}

bool SettingsStore::readBool(const QString &section, const QString &name, bool defaultValue)
{
    // Any nonzero number reads as true, and unparsable text falls back to defaultValue.
    return readInteger(section, name, defaultValue ? 1 : 0) != 0;
}

void SettingsStore::writeString(const QString &section, const QString &name, const QString &value)
{
    // This check comes before setValue, so a read-only store throws with the section name and
    // nothing is changed.
    if (!d->settings.isWritable())
        throw MailError::keyCreateFailed(section);
    d->settings.setValue(Key(section, name), value);
    // Written at once (merged with what other programs wrote meanwhile), so
    // that a failure is reported here rather than lost when the store closes.
    d->settings.sync();
    if (d->settings.status() != QSettings::NoError)
        throw MailError::valueSetFailed(name);
}

void SettingsStore::writeInteger(const QString &section, const QString &name, qint32 value)
{
    // The value is written in decimal, which ParseSettingsInteger reads back unchanged.
    writeString(section, name, QString::number(value));
}

void SettingsStore::writeBool(const QString &section, const QString &name, bool value)
{
    writeString(section, name, value ? QStringLiteral("1") : QStringLiteral("0"));
}

} // namespace quill

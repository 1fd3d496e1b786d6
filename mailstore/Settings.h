#pragma once

#include <QString>

#include <optional>

namespace quill {

// The integer text rule of the settings: leading blanks skipped; "0x"/"0X"
// on a text longer than 2 characters read as "$"; then an optional sign and
// decimal digits up to 2147483647, or "$" and at most 8 hex digits; the
// digits must run to the end. nullopt when the text is no number.
std::optional<qint32> ParseSettingsInteger(const QString &text);

// The per-user settings "\Software\Brindlewood\QUB": QSettings(NativeFormat,
// UserScope, "Brindlewood", "QUB"), groups "Window" and "ReceiveWave". Every
// value is stored as text. A fresh QSettings is opened for each store
// object; nothing is cached between openings. Opening creates the store
// when it is missing. Reads and writes throw MailError with the settings
// messages.
class SettingsStore
{
public:
    SettingsStore();
    ~SettingsStore();
    SettingsStore(const SettingsStore &) = delete;
    SettingsStore &operator=(const SettingsStore &) = delete;

    QString readString(const QString &section, const QString &name, const QString &defaultValue);
    qint32 readInteger(const QString &section, const QString &name, qint32 defaultValue);
    bool readBool(const QString &section, const QString &name, bool defaultValue);

    void writeString(const QString &section, const QString &name, const QString &value);
    void writeInteger(const QString &section, const QString &name, qint32 value);
    void writeBool(const QString &section, const QString &name, bool value);

private:
    struct Private;
    Private *d;
};

} // namespace quill

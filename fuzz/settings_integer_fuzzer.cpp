// Fuzzes the settings' integer text rule against a reference built on the C
// library's strtoll and strtoul with the same rules; any disagreement is a
// finding. Also checks that every number the settings write reads back.

#include "FuzzCheck.h"

#include "mailstore/Settings.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

using namespace quill;
using quill::fuzz::Check;
using quill::fuzz::Shown;

namespace {

std::optional<qint32> ReferenceParse(std::string text)
{
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text = "$" + text.substr(2);
    const size_t start = text.find_first_not_of(' ');
    if (start == std::string::npos)
        return std::nullopt;
    const std::string number = text.substr(start);

    if (number[0] == '$') {
        const std::string hex = number.substr(1);
        if (hex.empty() || hex.size() > 8
            || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return std::nullopt;
        return static_cast<qint32>(static_cast<quint32>(std::strtoul(hex.c_str(), nullptr, 16)));
    }

    const size_t digitsAt = number[0] == '+' || number[0] == '-' ? 1 : 0;
    const std::string digits = number.substr(digitsAt);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    errno = 0;
    const long long value = std::strtoll(number.c_str(), nullptr, 10);
    if (errno == ERANGE || value > 2147483647LL || value < -2147483647LL)
        return std::nullopt;
    return static_cast<qint32>(value);
}

QByteArray ShownResult(std::optional<qint32> value)
{
    return value ? QByteArray::number(*value) : QByteArray("none");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(quill::fuzz::Bytes(data, size));
    const QByteArray utf8 = text.toUtf8();
    const std::optional<qint32> got = ParseSettingsInteger(text);
    const std::optional<qint32> want =
        ReferenceParse(std::string(utf8.constData(), static_cast<size_t>(utf8.size())));
    Check(got == want, "ParseSettingsInteger agrees with the strtol reference", [&]() -> QByteArray {
        return "text " + Shown(utf8) + "\ngot " + ShownResult(got) + ", want " + ShownResult(want);
    });

    // Integers are written as decimal text; every value but the lowest one,
    // whose magnitude the rule refuses, reads back as itself.
    if (size >= 4) {
        qint32 value = 0;
        std::memcpy(&value, data, sizeof value);
        if (value != std::numeric_limits<qint32>::min()) {
            const QString written = QString::number(value);
            Check(ParseSettingsInteger(written) == value, "a written integer reads back",
                  [&]() -> QByteArray { return written.toUtf8(); });
        }
    }
    return 0;
}

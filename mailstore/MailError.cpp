#include "mailstore/MailError.h"

#include <utility>

namespace quill {

MailError::MailError(QString message)
    : m_message(std::move(message)), m_utf8(m_message.toUtf8())
{
}

MailError MailError::cannotOpen(const QString &file)
{
    return MailError(QStringLiteral("ﾌｧｲﾙ %1 は開けません").arg(file));
}

MailError MailError::cannotCreate(const QString &file)
{
    return MailError(QStringLiteral("ﾌｧｲﾙ %1 を作成できません").arg(file));
}

MailError MailError::writeFailed()
{
    return MailError(QStringLiteral("ｽﾄﾘｰﾑへの書き込みｴﾗｰ"));
}

MailError MailError::indexOutOfRange(int index)
{
    return MailError(QStringLiteral("ﾘｽﾄのｲﾝﾃﾞｯｸｽが範囲を超えています (%1)").arg(index));
}

// A folder that cannot be entered or listed: the number is the errno value
// of the failing call, as the toolkit's input/output error gives its code.
MailError MailError::ioError(int code)
{
    MailError error(QStringLiteral("I/O error %1").arg(code));
    error.m_ioCode = code;
    return error;
}

MailError MailError::invalidDataType(const QString &valueName)
{
    return MailError(QStringLiteral("'%1' のﾃﾞｰﾀ型が不正です").arg(valueName));
}

MailError MailError::keyCreateFailed(const QString &section)
{
    return MailError(QStringLiteral("ｷｰ %1 の作成に失敗しました").arg(section));
}

MailError MailError::valueSetFailed(const QString &valueName)
{
    return MailError(QStringLiteral("'%1' の設定に失敗しました").arg(valueName));
}

QString ErrorBoxText(const QString &message)
{
    if (message.isEmpty() || message.back() <= QLatin1Char('.'))
        return message;
    return message + QLatin1Char('.');
}

} // namespace quill

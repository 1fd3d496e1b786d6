#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

namespace quill {

// The one error type of the system. It carries the message that the
// application's error box shows; handlers let it propagate to one central
// place per program.
class MailError : public std::exception
{
public:
    explicit MailError(QString message);

    const QString &message() const noexcept { return m_message; }
    const char *what() const noexcept override { return m_utf8.constData(); }
    // The errno value of an input/output error, or of the call a file error
    // came from where it is known; 0 otherwise.
    int ioCode() const noexcept { return m_ioCode; }
    // The same error with the errno value of the call that failed.
    MailError withCode(int code) const
    {
        MailError error(*this);
        error.m_ioCode = code;
        return error;
    }

    static MailError cannotOpen(const QString &file);   // "ﾌｧｲﾙ %s は開けません"
    static MailError cannotCreate(const QString &file); // "ﾌｧｲﾙ %s を作成できません"
    static MailError writeFailed();                     // "ｽﾄﾘｰﾑへの書き込みｴﾗｰ"
    static MailError indexOutOfRange(int index);        // "ﾘｽﾄのｲﾝﾃﾞｯｸｽが範囲を超えています (%d)"
    static MailError ioError(int code);                 // a folder that cannot be entered
    static MailError invalidDataType(const QString &valueName); // "'%s' のﾃﾞｰﾀ型が不正です"
    static MailError keyCreateFailed(const QString &section);   // "ｷｰ %s の作成に失敗しました"
    static MailError valueSetFailed(const QString &valueName);  // "'%s' の設定に失敗しました"

private:
    QString m_message;
    QByteArray m_utf8;
    int m_ioCode = 0;
};

// The text of the application's error box: the message followed by "."
// unless it is empty or its last character is "." or sorts below it.
QString ErrorBoxText(const QString &message);

} // namespace quill

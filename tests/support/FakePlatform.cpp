/*
 * Gives the fake's account list, or raises a MailError when accountsFail is set.
 */
#include "FakePlatform.h"

#include "mailstore/MailError.h"

namespace quill::test {

QStringList FakePlatform::accountNames()
{
    if (accountsFail)
        throw MailError(QStringLiteral("アカウント情報を読み込めません"));
    return accounts;
}

} // namespace quill::test

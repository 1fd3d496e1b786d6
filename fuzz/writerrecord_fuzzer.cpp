// Fuzzes the reader of the writer a copy in Saved records: any value is
// either refused or a user id (the unknown writer's among them) that,
// written back in decimal, is the value itself (no sign, blank, leading zero
// or overflow slips through as another spelling of an id).

#include "FuzzCheck.h"

#include "mailstore/MailWriter.h"

using quill::fuzz::Check;
using quill::fuzz::Shown;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray value(reinterpret_cast<const char *>(data), qsizetype(size));
    const std::optional<uid_t> uid = quill::ParseRecordedWriter(value);
    if (!uid)
        return 0;
    const auto input = [&]() -> QByteArray { return Shown(value); };
    const QByteArray again = QByteArray::number(*uid);
    Check(again == value, "an id read back writes as its value", input);
    return 0;
}

#pragma once

#include <QString>

namespace quill::bench {

// A folder of generated mails of realistic sizes (Japanese subjects
// included), made once per size and process in a temporary folder.
QString GeneratedFolder(int mailCount);

} // namespace quill::bench

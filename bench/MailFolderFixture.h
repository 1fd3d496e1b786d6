#pragma once

#include <QString>

namespace quill::bench {

// A folder of generated mails of realistic sizes (Japanese subjects
// included), made once per size and process in a temporary folder: one of
// $QUILL_BENCH_DIR when that is set (a mount of a network volume, say),
// else of the system's.
QString GeneratedFolder(int mailCount);

// The program folder whose user "taro" has GeneratedFolder(mailCount) as
// her Received (the folder is made there): the window lists the very files
// the core benchmarks list, reached as the programs reach them, through no
// link.
QString GeneratedProgramDir(int mailCount);

} // namespace quill::bench

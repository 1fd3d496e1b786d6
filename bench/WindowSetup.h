#pragma once

#include <QString>

#include <memory>

namespace mailbox {
class TForm1;
}

namespace quill::bench {

// The mailbox's main window made ready to list without its start-up (which
// lists Received itself): the user "taro" of programDir, shown on the
// screen the program runs on.
std::unique_ptr<mailbox::TForm1> PreparedWindow(const QString &programDir);

// The peak resident memory of this process in kB (VmHWM), and the current.
long PeakResidentKb();
long ResidentKb();
// Starts the peak over from the current figure.
void ResetPeakResident();

} // namespace quill::bench

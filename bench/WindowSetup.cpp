/*
 * Builds the mailbox window ready to list for user "taro", and reads this process's resident
 * memory figures from /proc/self/status.
 */
#include "WindowSetup.h"

#include "MailboxSession.h"
#include "ReceiveForm.h"

#include <QCoreApplication>
#include <QFile>

#include <fstream>
#include <string>

namespace quill::bench {

std::unique_ptr<mailbox::TForm1> PreparedWindow(const QString &programDir)
{
    auto window = std::make_unique<mailbox::TForm1>();
    window->UserName = QStringLiteral("taro");
    window->ProgramDir = programDir;
    window->UserNameOk = true;
    // The session's user is set before show, so the window is shown for that user.
    window->session()->setUser(programDir, window->UserName);
    window->show();
    // Lets the shown window handle its pending events before it is returned.
    QCoreApplication::processEvents();
    return window;
}

namespace {

long statusKb(const char *field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ':';
    // Returns -1 when the file cannot be read or the field is missing; stol parses the number and
    // stops at the " kB" that follows it.
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0)
            return std::stol(line.substr(prefix.size()));
    }
    return -1;
}

} // namespace

long PeakResidentKb()
{
    return statusKb("VmHWM");
}

long ResidentKb()
{
    return statusKb("VmRSS");
}

void ResetPeakResident()
{
    // "5" starts the peak resident figure over (Linux 4.0 on).
    std::ofstream("/proc/self/clear_refs") << "5";
}

} // namespace quill::bench

// The mailbox's first view as a user meets it, for hyperfine: from the
// program's start to its window mapped on the X server, beside the floors
// of the same folder.
//
//   bench_first_view make N PROGDIR   PROGDIR's tree with N generated mails
//                                     in the running account's Received
//   bench_first_view floor DIR        FloorListing(DIR) once
//   bench_first_view statfloor DIR    StatFloorListing(DIR) once
//   bench_first_view mapped PROGRAM   starts PROGRAM, returns when its first
//                                     top-level window is mapped, kills it
#include "Floor.h"
#include "MailFolderFixture.h"

#include "mailstore/MailStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <xcb/xcb.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int Usage()
{
    std::fputs("usage: bench_first_view make N PROGDIR | floor DIR | statfloor DIR | mapped PROGRAM\n",
               stderr);
    return 2;
}

int Make(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int count = std::atoi(argv[2]);
    const QString programDir = QFile::decodeName(argv[3]) + QLatin1Char('/');
    const passwd *self = getpwuid(geteuid());
    if (count <= 0 || !self)
        return Usage();
    const QString received =
        quill::MailFolderPath(programDir, QString::fromLocal8Bit(self->pw_name), quill::MailFolder::Received);
    const QDir from(quill::bench::GeneratedFolder(count));
    if (!QDir().mkpath(received))
        return 1;
    // Renamed, not copied: the generated folder is a temporary one on the
    // same file system, and its files become the account's own.
    for (const QString &name : from.entryList(QDir::Files | QDir::Hidden))
        if (!QFile::rename(from.filePath(name), received + QLatin1Char('/') + name))
            return 1;
    std::printf("%s\n", qPrintable(received));
    return 0;
}

int Mapped(char **argv)
{
    xcb_connection_t *x = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(x)) {
        std::fputs("no X display\n", stderr);
        return 1;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(x, root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(x);

    const pid_t child = fork();
    if (child == 0) {
        execv(argv[2], argv + 2);
        _exit(127);
    }
    // Waits for the map, a lost connection, the program's end or a minute.
    int status = 1;
    pollfd wait{xcb_get_file_descriptor(x), POLLIN, 0};
    for (int waited = 0; status != 0 && waited < 600; ++waited) {
        while (xcb_generic_event_t *event = xcb_poll_for_event(x)) {
            if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY
                && !reinterpret_cast<xcb_map_notify_event_t *>(event)->override_redirect)
                status = 0;
            std::free(event);
        }
        if (status == 0)
            break;
        if (xcb_connection_has_error(x)) {
            std::fputs("the X connection was lost\n", stderr);
            break;
        }
        int childStatus = 0;
        if (waitpid(child, &childStatus, WNOHANG) == child) {
            std::fprintf(stderr, "the program ended before its window was mapped (status %d)\n", childStatus);
            xcb_disconnect(x);
            return 1;
        }
        poll(&wait, 1, 100);
    }
    if (status != 0)
        std::fputs("no window was mapped\n", stderr);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    xcb_disconnect(x);
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && std::strcmp(argv[1], "make") == 0)
        return Make(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], "floor") == 0)
        return quill::bench::FloorListing(argv[2]).empty() ? 1 : 0;
    if (argc == 3 && std::strcmp(argv[1], "statfloor") == 0)
        return quill::bench::StatFloorListing(argv[2]).empty() ? 1 : 0;
    if (argc >= 3 && std::strcmp(argv[1], "mapped") == 0)
        return Mapped(argv);
    return Usage();
}

/*
 * Gives tests run as root real accounts of the machine: lookups in the password database, useradd
 * and userdel run through the shell with retries, and two ways to run part of a test in a forked
 * child that has taken on an account. ExitCodeAs returns only the child's exit code. AsAccount
 * also opens a close-on-exec pipe, and the child writes the text of any failure into it before
 * exiting. result() drains that pipe and reaps the child, and does so only once. Require and Why
 * build the texts that a body throws as ChildFailure, which AsAccount catches and sends back.
 */
#include "support/RealAccounts.h"

#include "mailstore/MailError.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quill::test {

namespace {

// Fifty tries, 200 ms apart, come to about ten seconds before AddAccount or RemoveAccount gives
// up.
constexpr int Attempts = 50;
constexpr useconds_t Pause = 200 * 1000;

// Runs the command through the shell and returns system's raw status; callers treat only zero as
// success.
int Shell(const std::string &command)
{
    return std::system(command.c_str());
}

} // namespace

// The fields are copied at once because getpwnam's record may be overwritten by the next lookup.
// An unknown name gives the default Account, whose uid 0 means "none".
Account LookUpAccount(const char *name)
{
    const passwd *pw = ::getpwnam(name);
    return pw ? Account{pw->pw_name, pw->pw_uid, pw->pw_gid, pw->pw_dir} : Account{};
}

// -m or -M decides whether a home folder is made. Output is discarded, so a failure shows only as
// a nonzero status, followed by a pause and another try.
bool AddAccount(const char *name, bool withHome)
{
    const std::string command = std::string("useradd ") + (withHome ? "-m" : "-M") + " -s /bin/bash " + name
        + " >/dev/null 2>&1";
    for (int attempt = 0; attempt < Attempts; ++attempt) {
        if (Shell(command) == 0)
            return true;
        ::usleep(Pause);
    }
    return false;
}

void RemoveAccount(const char *name)
{
    // userdel -r also complains of a home that was never made: the account
    // being gone is what counts.
    for (int attempt = 0; attempt < Attempts && LookUpAccount(name).uid != 0; ++attempt) {
        // Pauses only when userdel fails; after a success, the loop's next lookup finds no account
        // and ends the loop.
        if (Shell(std::string("userdel -r ") + name + " >/dev/null 2>&1") != 0)
            ::usleep(Pause);
    }
}

// The order matters: the groups and the group are set while still root, since after setuid the
// process could no longer change them. The geteuid check confirms that the user change took
// effect.
bool BecomeAccount(const Account &account)
{
    return ::setgroups(1, &account.gid) == 0 && ::setgid(account.gid) == 0 && ::setuid(account.uid) == 0
        && ::geteuid() == account.uid;
}

int ExitCodeAs(const Account &account, const std::function<int()> &body)
{
    // Flushes every stdio stream before fork, so that buffered output is not written once by each
    // process.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!BecomeAccount(account))
            ::_exit(100);
        // Stays 101 when body throws; 100 above means the account could not be taken on.
        int code = 101;
        try {
            code = body();
        } catch (...) {
        }
        ::_exit(code); // no destructors of the parent's objects here
    }
    int status = 0;
    // A failed fork, a failed wait or a child ended by a signal all give -1, which callers can
    // tell apart from any exit code from 0 to 255.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

void Require(bool ok, const std::string &what)
{
    if (!ok)
        throw ChildFailure{what};
}

std::string Why()
{
    return std::strerror(errno);
}

AsAccount::AsAccount(const Account &account, const std::function<void()> &body)
{
    int fds[2];
    // Close-on-exec keeps a program started by body from inheriting the write end, which would
    // stop the parent's read from ever seeing end of file. Without a pipe, m_pid stays -1 and
    // result() reports that no process started.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return;
    std::fflush(nullptr);
    m_pid = ::fork();
    if (m_pid == 0) {
        ::close(fds[0]);
        std::string failure;
        if (!BecomeAccount(account)) {
            failure = "cannot become " + account.name + ": " + Why();
        } else {
            ::prctl(PR_SET_DUMPABLE, 1);
            ::setenv("HOME", account.home.c_str(), 1);
            ::umask(022);
            try {
                body();
            } catch (const ChildFailure &e) {
                failure = e.what;
            } catch (const MailError &e) {
                failure = "MailError: " + e.message().toStdString();
            } catch (const std::exception &e) {
                failure = std::string("exception: ") + e.what();
            } catch (...) {
                failure = "unknown exception";
            }
        }
        // Prefixes the account, so a failure reads e.g. "[jiro] exception: ...".
        if (!failure.empty())
            failure = "[" + account.name + "] " + failure;
        (void)!::write(fds[1], failure.data(), failure.size());
        ::_exit(failure.empty() ? 0 : 1);
    }
    ::close(fds[1]);
    // The parent closes its write end first, so that reading ends when the child exits. A failed
    // fork also closes the read end, which is then never used.
    if (m_pid < 0)
        ::close(fds[0]);
    else
        m_pipe = fds[0];
}

std::string AsAccount::result()
{
    if (m_pid < 0)
        return "could not start the account's process";
    // The destructor calls result() again, so a second call returns the cached text and does not
    // read a closed pipe or wait twice.
    if (m_done)
        return m_result;
    char buffer[4096];
    ssize_t got;
    // Reads until end of file and retries a read interrupted by a signal.
    while ((got = ::read(m_pipe, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))
        if (got > 0)
            m_result.append(buffer, size_t(got));
    ::close(m_pipe);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    // A child that wrote nothing but did not exit with 0, for example because it was killed, still
    // gives a non-empty result built from the raw wait status.
    if (m_result.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        m_result = "the account's process ended with status " + std::to_string(status);
    m_done = true;
    return m_result;
}

std::string RunAs(const Account &account, const std::function<void()> &body)
{
    return AsAccount(account, body).result();
}

} // namespace quill::test

#pragma once

// Real accounts of the machine for tests run as root: looking one up,
// adding and removing one, and running a part of a test as one in a child
// process, so that the kernel's own permission checks decide.

#include <QString>

#include <functional>
#include <string>

#include <sys/types.h>

namespace quill::test {

struct Account
{
    std::string name;
    uid_t uid = 0; // 0: no such account
    gid_t gid = 0;
    std::string home;

    QString qname() const { return QString::fromStdString(name); }
};

// The account of that name; uid 0 when there is none.
Account LookUpAccount(const char *name);

// useradd (with a home folder when withHome) and userdel -r. Each tries
// again for ten seconds: useradd waits for no lock, and other tests may be
// adding accounts at the same time.
bool AddAccount(const char *name, bool withHome = false);
void RemoveAccount(const char *name);

// In a child process: takes on the account's groups, group and user (for
// good). False when it could not.
bool BecomeAccount(const Account &account);

// Runs body in a child that has become the account and gives its result as
// the child's exit code (100: could not become it, 101: body threw); -1
// when the child did not end normally.
int ExitCodeAs(const Account &account, const std::function<int()> &body);

// A failure inside an account's part, carried back to the test as text.
struct ChildFailure
{
    std::string what;
};
// Throws ChildFailure{what} unless ok.
void Require(bool ok, const std::string &what);
// strerror(errno), for the texts of Require.
std::string Why();

// One account's part, started at construction: the child becomes the
// account (HOME hers, umask 022, its /proc entries readable), runs body and
// reports through a pipe what failed (a ChildFailure, a MailError or any
// other exception); it never returns into the test.
class AsAccount
{
public:
    AsAccount(const Account &account, const std::function<void()> &body);
    ~AsAccount() { result(); }
    AsAccount(const AsAccount &) = delete;
    AsAccount &operator=(const AsAccount &) = delete;

    // Waits for the child: empty when its part went as expected, else why not.
    std::string result();

private:
    pid_t m_pid = -1;
    int m_pipe = -1;
    bool m_done = false;
    std::string m_result;
};

// AsAccount(account, body).result().
std::string RunAs(const Account &account, const std::function<void()> &body);

} // namespace quill::test

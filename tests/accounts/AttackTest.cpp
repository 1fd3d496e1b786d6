// What one hostile account can do to another's mail, tried as real
// accounts: one test per attack, each asserting what the attacker is left
// with. Root only (CI runs the tests as root): it creates the accounts
// qbvictim, qbsender and qbattacker when they are missing (and removes the
// ones it created), builds its trees below /tmp, and runs each account's
// part in a child process that has become that account (setgroups, setgid,
// setuid), so that the kernel's own permission checks decide.
//
// Two layouts: the package's ("managed": a program folder of root's whose
// UserMail is root's link to a shared 01777 folder, set up by the built
// quillbox-setup) and an unpackaged one, where a sender made the victim's
// user folder 0777 on her behalf, so that any account may rename inside it.
//
// The attack on the mailbox's start (another account squatting the
// single-instance socket name or its fallback folder) is tried as a real
// second account in platform_single_instance:
// squattersCannotKeepTheMailboxFromStarting and anotherAccountIsNotObeyed.
#include "composer/ComposeLogic.h"
#include "mailstore/Acl.h"
#include "mailstore/Archive.h"
#include "mailstore/FileIo.h"
#include "mailstore/MailError.h"
#include "mailstore/MailFile.h"
#include "mailstore/MailStore.h"
#include "mailstore/SummaryCache.h"

#include <QDateTime>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

constexpr const char *VictimName = "qbvictim";
constexpr const char *SenderName = "qbsender";
constexpr const char *AttackerName = "qbattacker";

struct Account
{
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;

    QString qname() const { return QString::fromStdString(name); }
};

bool LookUp(const char *name, Account &account)
{
    const passwd *pw = ::getpwnam(name);
    if (!pw)
        return false;
    account = {pw->pw_name, pw->pw_uid, pw->pw_gid, pw->pw_dir};
    return true;
}

// Runs a program as root and gives its exit code; the output streams
// listed in silenced (1, 2) go to /dev/null, the others to the test's.
int RunProgram(const std::vector<std::string> &argv, std::initializer_list<int> silenced = {})
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    for (const int fd : silenced)
        ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// The three accounts, made for this run when missing and removed after it.
class AccountsEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        for (const char *name : {VictimName, SenderName, AttackerName}) {
            Account a;
            if (LookUp(name, a))
                continue;
            if (RunProgram({"useradd", "-m", "-s", "/bin/bash", name}, {1, 2}) == 0)
                m_created.push_back(name);
        }
    }
    void TearDown() override
    {
        for (const std::string &name : m_created)
            RunProgram({"userdel", "-r", name}, {1, 2});
    }

private:
    std::vector<std::string> m_created;
};

// A failure inside an account's child, carried back to the test as text.
struct ChildFailure
{
    std::string what;
};

void Require(bool ok, const std::string &what)
{
    if (!ok)
        throw ChildFailure{what};
}

std::string Why()
{
    return std::strerror(errno);
}

// One account's part: forked at construction, the child becomes the
// account (and may read its own /proc/self/io), runs body and reports what
// failed through a pipe; it never returns into the test (_exit).
class AsAccount
{
public:
    AsAccount(const Account &account, const std::function<void()> &body)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(fds[0]);
            std::string failure;
            if (::setgroups(1, &account.gid) != 0 || ::setgid(account.gid) != 0
                || ::setuid(account.uid) != 0 || ::geteuid() != account.uid) {
                failure = "cannot become " + account.name + ": " + Why();
            } else {
                ::prctl(PR_SET_DUMPABLE, 1);
                ::setenv("HOME", account.home.c_str(), 1);
                ::umask(022);
                try {
                    body();
                } catch (const ChildFailure &e) {
                    failure = e.what;
                } catch (const quill::MailError &e) {
                    failure = "MailError: " + e.message().toStdString();
                } catch (const std::exception &e) {
                    failure = std::string("exception: ") + e.what();
                } catch (...) {
                    failure = "unknown exception";
                }
            }
            if (!failure.empty())
                failure = "[" + account.name + "] " + failure;
            (void)!::write(fds[1], failure.data(), failure.size());
            ::_exit(failure.empty() ? 0 : 1);
        }
        ::close(fds[1]);
        m_pipe = fds[0];
    }
    ~AsAccount() { result(); }

    // Waits for the child: empty when its part went as expected, else why not.
    std::string result()
    {
        if (m_pid < 0)
            return "could not start the account's process";
        if (m_done)
            return m_result;
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(m_pipe, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))
            if (got > 0)
                m_result.append(buffer, size_t(got));
        ::close(m_pipe);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        if (m_result.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
            m_result = "the account's process ended with status " + std::to_string(status);
        m_done = true;
        return m_result;
    }

private:
    pid_t m_pid = -1;
    int m_pipe = -1;
    bool m_done = false;
    std::string m_result;
};

std::string RunAs(const Account &account, const std::function<void()> &body)
{
    return AsAccount(account, body).result();
}

// The hand-over between the victim's process and the attacker's: the
// victim stops at a point of her choosing, the attacker acts, the victim
// goes on. Each side closes the ends it does not use, so that one side's
// end is seen by the other as an end of file, not a wait for ever.
class Baton
{
public:
    Baton()
    {
        m_ok = ::pipe2(m_toAttacker, O_CLOEXEC) == 0 && ::pipe2(m_toVictim, O_CLOEXEC) == 0;
    }
    ~Baton() { closeAll(); }
    bool ok() const { return m_ok; }

    void beAttacker() { closeFd(m_toAttacker[1]), closeFd(m_toVictim[0]); }
    void beVictim() { closeFd(m_toAttacker[0]), closeFd(m_toVictim[1]); }
    // The test's own ends, once both sides are running.
    void closeAll()
    {
        for (int *fd : {&m_toAttacker[0], &m_toAttacker[1], &m_toVictim[0], &m_toVictim[1]})
            closeFd(*fd);
    }

    void awaitTurn() { Require(readByte(m_toAttacker[0]), "the victim never handed over"); }
    void passBack() { Require(::write(m_toVictim[1], "y", 1) == 1, "cannot answer the victim"); }
    void handOver()
    {
        Require(::write(m_toAttacker[1], "x", 1) == 1, "cannot reach the attacker");
        Require(readByte(m_toVictim[0]), "the attacker never answered");
    }

private:
    static void closeFd(int &fd)
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    static bool readByte(int fd)
    {
        char c;
        ssize_t got;
        while ((got = ::read(fd, &c, 1)) < 0 && errno == EINTR) {
        }
        return got == 1;
    }

    int m_toAttacker[2] = {-1, -1};
    int m_toVictim[2] = {-1, -1};
    bool m_ok = false;
};

// --- Looking at the tree as root (trusted) ---------------------------------

struct stat Lstat(const std::string &path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        st.st_mode = 0;
    return st;
}

std::vector<std::string> Entries(const std::string &folder)
{
    std::vector<std::string> names;
    if (DIR *dir = ::opendir(folder.c_str())) {
        while (const dirent *e = ::readdir(dir))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string Contents(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Creates a file that must not exist yet (usable in a child: throws
// ChildFailure).
void Plant(const std::string &path, const std::string &bytes, mode_t mode = 0644)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    Require(fd >= 0, "cannot create " + path + ": " + Why());
    const bool written = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    ::close(fd);
    Require(written, "cannot write " + path);
}

// Bytes read by this process so far, as the kernel counts them.
long long ReadCharacters()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = -1;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return -1;
}

quill::ComposedMail Mail(const Account &from, const Account &to, const char *subject)
{
    return quill::ComposeMailFile(from.qname(), QByteArray::fromStdString(to.name), subject,
                                  "Hello.\r\n", [] { return QDateTime::currentDateTime(); }, {});
}

// --- The fixture: accounts and trees ----------------------------------------

class Attack : public ::testing::Test
{
protected:
    Account victim, sender, attacker;
    QTemporaryDir temp{QStringLiteral("/tmp/quill-attacks-XXXXXX")};
    std::string base = temp.path().toStdString();
    QString programDir = temp.path() + QStringLiteral("/prog/");
    std::string tree; // the folder UserMail stands for

    void SetUp() override
    {
        if (!LookUp(VictimName, victim) || !LookUp(SenderName, sender) || !LookUp(AttackerName, attacker))
            GTEST_SKIP() << "the accounts qbvictim, qbsender and qbattacker could not be created (useradd)";
        ASSERT_TRUE(temp.isValid());
        ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((base + "/prog").c_str(), 0755), 0);
    }

    std::string user(const Account &a) const { return tree + "/" + a.name; }
    std::string folder(const Account &a, const char *name) const { return user(a) + "/" + name; }

    // The package's layout: root's link UserMail to root's shared folder,
    // every login account's folders made by the setup command.
    void MakeManagedTree()
    {
        tree = base + "/var";
        ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(tree.c_str(), 01777), 0);
        ASSERT_EQ(::symlink(tree.c_str(), (base + "/prog/UserMail").c_str()), 0);
        ASSERT_TRUE(quill::IsManagedTree(programDir));
        ASSERT_EQ(RunProgram({QUILLBOX_SETUP, tree}, {1}), 0);
        const struct stat st = Lstat(user(victim));
        ASSERT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == victim.uid && (st.st_mode & 07777) == 0711);
    }

    // An unpackaged tree where the sender's mail for the victim, before her
    // first start, made her user folder (0777, the sender's); then she
    // started once and has her own Received and Saved in it.
    void MakeSenderMadeTree()
    {
        tree = base + "/prog/UserMail";
        ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(tree.c_str(), 01777), 0);
        ASSERT_EQ(send(sender, victim), "");
        ASSERT_EQ(RunAs(victim, [&] {
                      quill::OpenOwnMailFolder(programDir, victim.qname(), quill::MailFolder::Received,
                                               quill::FolderUse::Create);
                      quill::OpenOwnMailFolder(programDir, victim.qname(), quill::MailFolder::Saved,
                                               quill::FolderUse::Create);
                  }),
                  "");
        const struct stat st = Lstat(user(victim));
        ASSERT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == sender.uid && (st.st_mode & 07777) == 0777)
            << "the attack needs a user folder the sender made";
        ASSERT_EQ(Lstat(folder(victim, "Received")).st_uid, victim.uid);
    }

    // A send as the composer does it, as that account.
    std::string send(const Account &from, const Account &to, const char *subject = "Hi")
    {
        return RunAs(from, [&] {
            const composer::DeliveryFolders folders =
                composer::PrepareDelivery(programDir, from.qname(), {to.qname()});
            Require(folders.refusal.isEmpty(), "refused: " + folders.refusal.toStdString());
            composer::DeliverCopies(folders, Mail(from, to, subject));
        });
    }

    // Whether her Received carries the default ACL that keeps waiting mail
    // private (not where the file system has no ACLs).
    bool receivedHasAcl() const
    {
        const quill::Fd fd(::open(folder(victim, "Received").c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        return fd.valid() && quill::HasReceivedDefaultAcl(fd.get());
    }

    // A private file in the victim's home (0600, hers).
    std::string privateHomeFile(const char *name, const std::string &bytes)
    {
        EXPECT_TRUE(S_ISDIR(Lstat(victim.home).st_mode)) << victim.home << ", her home, is missing";
        const std::string path = victim.home + "/" + name;
        ::unlink(path.c_str());
        std::ofstream(path, std::ios::binary) << bytes;
        EXPECT_EQ(::chown(path.c_str(), victim.uid, victim.gid), 0);
        EXPECT_EQ(::chmod(path.c_str(), 0600), 0);
        return path;
    }
};

// 1. The archive at close, raced. The attacker's process waits on a pipe;
// the race is made deterministic through the seam of ArchiveMails: its
// afterCopy step, between a mail's copy and its removal, hands over to the
// attacker, who renames her Received away, puts a link to her home in its
// place and his own 0777 folder in place of her Saved. The mail after that
// is named like her private home file.
TEST_F(Attack, HomeFilesStolenAtClose)
{
    ASSERT_NO_FATAL_FAILURE(MakeSenderMadeTree());
    const std::string secretBytes = "SECRET of qbvictim\n";
    const std::string secret = privateHomeFile("secret.txt", secretBytes);
    const auto removeSecret = qScopeGuard([&] { ::unlink(secret.c_str()); });
    ASSERT_EQ(RunAs(attacker, [&] { Plant(folder(victim, "Received") + "/secret.txt", "From : taro\r\n"); }), "");
    const std::vector<std::string> waiting = Entries(folder(victim, "Received"));
    ASSERT_EQ(waiting.size(), 2u); // the sender's mail and the planted one
    const QList<QByteArray> readMails{QByteArray::fromStdString(waiting.front()), "secret.txt"};
    ASSERT_NE(readMails.first(), readMails.last());

    Baton baton;
    ASSERT_TRUE(baton.ok());
    const std::string user = this->user(victim);
    AsAccount thief(attacker, [&] {
        baton.beAttacker();
        baton.awaitTurn();
        Require(::rename((user + "/Received").c_str(), (user + "/Received.hers").c_str()) == 0,
                "rename Received: " + Why());
        Require(::symlink(victim.home.c_str(), (user + "/Received").c_str()) == 0, "link: " + Why());
        Require(::rename((user + "/Saved").c_str(), (user + "/Saved.hers").c_str()) == 0,
                "rename Saved: " + Why());
        Require(::mkdir((user + "/Saved").c_str(), 0777) == 0 && ::chmod((user + "/Saved").c_str(), 0777) == 0,
                "his Saved: " + Why());
        baton.passBack();
    });
    AsAccount owner(victim, [&] {
        baton.beVictim();
        // As the mailbox's close opens them.
        const quill::Fd saved = quill::OpenOwnMailFolder(programDir, victim.qname(), quill::MailFolder::Saved,
                                                         quill::FolderUse::Create);
        const quill::Fd received = quill::OpenOwnMailFolder(programDir, victim.qname(),
                                                            quill::MailFolder::Received, quill::FolderUse::Existing);
        QList<QByteArray> moved;
        bool swapped = false;
        quill::ArchiveMails(received.get(), saved.get(), readMails, moved, [&](const QByteArray &) {
            if (!std::exchange(swapped, true))
                baton.handOver();
        });
        Require(swapped, "the seam was never reached");
        Require(moved == readMails, "not every read mail left Received");
    });
    baton.closeAll();
    EXPECT_EQ(owner.result(), "");
    EXPECT_EQ(thief.result(), "");

    ASSERT_TRUE(S_ISLNK(Lstat(user + "/Received").st_mode)) << "the swap did not happen";
    // Her home file is where it was, as it was.
    const struct stat st = Lstat(secret);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, victim.uid);
    EXPECT_EQ(Contents(secret), secretBytes);
    // Nothing reached the attacker's folder; both mails are in her real
    // Saved, private, and gone from her real Received.
    EXPECT_EQ(Lstat(user + "/Saved").st_uid, attacker.uid);
    EXPECT_EQ(Entries(user + "/Saved"), std::vector<std::string>());
    EXPECT_EQ(Entries(user + "/Saved.hers"), (std::vector<std::string>{waiting.front(), "secret.txt"}));
    for (const std::string &name : Entries(user + "/Saved.hers")) {
        const struct stat mail = Lstat(user + "/Saved.hers/" + name);
        EXPECT_EQ(mail.st_mode & 07777, 0600u) << name;
        EXPECT_EQ(mail.st_uid, victim.uid) << name;
    }
    EXPECT_EQ(Contents(user + "/Saved.hers/secret.txt"), "From : taro\r\n");
    EXPECT_EQ(Entries(user + "/Received.hers"), std::vector<std::string>());
}

// 2. Received taken over: in a user folder the sender made, the attacker
// puts her Received aside and sets up a sticky folder of his own in its
// place, hoping to receive her mail from then on.
TEST_F(Attack, ReceivedTakenOver)
{
    ASSERT_NO_FATAL_FAILURE(MakeSenderMadeTree());
    const std::string received = folder(victim, "Received");
    ASSERT_EQ(RunAs(attacker, [&] {
                  Require(::rename(received.c_str(), (user(victim) + "/.x").c_str()) == 0, "mv: " + Why());
                  Require(::mkdir(received.c_str(), 0777) == 0 && ::chmod(received.c_str(), 01777) == 0,
                          "mkdir: " + Why());
              }),
              "");
    ASSERT_EQ(Lstat(received).st_uid, attacker.uid);

    // Her checker or mailbox starts: the foreign folder goes aside.
    ASSERT_EQ(RunAs(victim, [&] {
                  quill::OpenOwnMailFolder(programDir, victim.qname(), quill::MailFolder::Received,
                                           quill::FolderUse::Create);
              }),
              "");
    struct stat st = Lstat(received);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, victim.uid);
    EXPECT_EQ(st.st_mode & 07777, 01733u);

    // Later mail lands in hers, out of the attacker's reach.
    ASSERT_EQ(Entries(received), std::vector<std::string>());
    ASSERT_EQ(send(sender, victim, "Later"), "");
    const std::vector<std::string> later = Entries(received);
    ASSERT_EQ(later.size(), 1u);
    const std::string mail = received + "/" + later.front();
    const std::string bytes = Contents(mail);
    const bool acl = receivedHasAcl(); // else mail waits 0644, readable by name
    EXPECT_EQ(RunAs(attacker, [&] {
                  errno = 0;
                  Require(::opendir(received.c_str()) == nullptr && errno == EACCES, "he can list it");
                  Require(!acl || (::open(mail.c_str(), O_RDONLY) < 0 && errno == EACCES), "he can read the mail");
                  Require(::unlink(mail.c_str()) != 0 && (errno == EPERM || errno == EACCES),
                          "he can delete the mail");
                  Require(::rename(mail.c_str(), (user(victim) + "/taken").c_str()) != 0,
                          "he can move the mail");
              }),
              "");
    EXPECT_EQ(Contents(mail), bytes);
}

// 2, in the package's layout: her folder is hers (0711), so the attacker
// cannot even make the first move.
TEST_F(Attack, ReceivedTakenOverInThePackagesTree)
{
    ASSERT_NO_FATAL_FAILURE(MakeManagedTree());
    const std::string received = folder(victim, "Received");
    EXPECT_EQ(RunAs(attacker, [&] {
                  Require(::rename(received.c_str(), (user(victim) + "/.x").c_str()) != 0
                              && (errno == EACCES || errno == EPERM),
                          "he renamed her Received");
                  Require(::mkdir((user(victim) + "/.y").c_str(), 0777) != 0 && errno == EACCES,
                          "he made a folder in hers");
              }),
              "");
    const struct stat st = Lstat(received);
    EXPECT_EQ(st.st_uid, victim.uid);
    EXPECT_EQ(st.st_mode & 07777, 01733u);
}

// 3. The attacker gives her Saved the name an adoption uses for a foreign
// Received it put aside, so that her own checker would drain and remove it.
TEST_F(Attack, SavedEmptiedByHerOwnChecker)
{
    ASSERT_NO_FATAL_FAILURE(MakeSenderMadeTree());
    const std::string mailName = "[2026121-1]qbsender.TXT";
    ASSERT_EQ(RunAs(victim, [&] {
                  const quill::Fd saved = quill::OpenOwnMailFolder(
                      programDir, victim.qname(), quill::MailFolder::Saved, quill::FolderUse::Existing);
                  quill::WriteMailFileAt(saved.get(), QString::fromStdString(mailName), "kept mail", 0600);
              }),
              "");
    const std::vector<std::string> waiting = Entries(folder(victim, "Received"));
    const std::string renamed = user(victim) + "/.Received-old-1-1";
    ASSERT_EQ(RunAs(attacker, [&] {
                  Require(::rename(folder(victim, "Saved").c_str(), renamed.c_str()) == 0, "mv: " + Why());
              }),
              "");

    ASSERT_EQ(RunAs(victim, [&] {
                  quill::OpenOwnMailFolder(programDir, victim.qname(), quill::MailFolder::Received,
                                           quill::FolderUse::Create);
              }),
              "");
    const struct stat st = Lstat(renamed);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, victim.uid);
    EXPECT_EQ(Entries(renamed), std::vector<std::string>{mailName});
    EXPECT_EQ(Contents(renamed + "/" + mailName), "kept mail");
    EXPECT_EQ(Entries(folder(victim, "Received")), waiting);
}

// 4. Mail waiting in her Received, found by its name (the attacker cannot
// list the folder, but names are easy to guess).
TEST_F(Attack, WaitingMailReadByName)
{
    ASSERT_NO_FATAL_FAILURE(MakeManagedTree());
    if (!receivedHasAcl())
        GTEST_SKIP() << "the file system of " << base << " has no POSIX ACLs: waiting mail is 0644 there";
    ASSERT_EQ(send(sender, victim), "");
    const std::vector<std::string> waiting = Entries(folder(victim, "Received"));
    ASSERT_EQ(waiting.size(), 1u);
    const std::string mail = folder(victim, "Received") + "/" + waiting.front();
    const std::string bytes = Contents(mail);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(Lstat(mail).st_mode & 07, 0u); // nothing for others, whatever the sender's mode

    EXPECT_EQ(RunAs(attacker, [&] {
                  Require(::open(mail.c_str(), O_RDONLY) < 0 && errno == EACCES, "he can read it");
              }),
              "");
    EXPECT_EQ(RunAs(victim, [&] {
                  std::ifstream in(mail, std::ios::binary);
                  Require(in.good(), "she cannot open it");
                  std::ostringstream got;
                  got << in.rdbuf();
                  Require(got.str() == bytes, "she reads other bytes");
              }),
              "");
}

// 6. The Received view, its folder replaced by a link to a folder of hers.
TEST_F(Attack, ReceivedViewFollowsALink)
{
    ASSERT_NO_FATAL_FAILURE(MakeSenderMadeTree());
    const std::string secret = privateHomeFile("quill-note.TXT", "From : qbvictim\r\n");
    const auto removeSecret = qScopeGuard([&] { ::unlink(secret.c_str()); });
    const std::vector<std::string> homeBefore = Entries(victim.home);
    const std::string received = folder(victim, "Received");
    ASSERT_EQ(RunAs(attacker, [&] {
                  Require(::rename(received.c_str(), (user(victim) + "/.x").c_str()) == 0, "mv: " + Why());
                  Require(::symlink(victim.home.c_str(), received.c_str()) == 0, "ln: " + Why());
              }),
              "");

    EXPECT_EQ(RunAs(victim, [&] {
                  try {
                      const quill::Fd fd = quill::OpenOwnMailFolder(
                          programDir, victim.qname(), quill::MailFolder::Received, quill::FolderUse::Existing);
                      const QList<quill::MailRow> rows = quill::SummaryCache().list(fd.get());
                      Require(false, "the view opened the link and listed " + std::to_string(rows.size()) + " files");
                  } catch (const quill::MailError &e) {
                      Require(e.message().contains(QStringLiteral("シンボリックリンク")),
                              "refused for another reason: " + e.message().toStdString());
                  }
              }),
              "");
    EXPECT_TRUE(S_ISLNK(Lstat(received).st_mode));
    EXPECT_EQ(Entries(victim.home), homeBefore);
    EXPECT_EQ(Lstat(secret).st_mode & 07777, 0600u);
    EXPECT_EQ(Contents(secret), "From : qbvictim\r\n");
}

// 7. A huge planted file with no line break and no NUL: the list, the
// reply's header read and the reply's quote read a bounded beginning.
TEST_F(Attack, HugeFileReadWhole)
{
    ASSERT_NO_FATAL_FAILURE(MakeManagedTree());
    constexpr long long HugeSize = 256LL << 20;
    const std::string huge = folder(victim, "Received") + "/huge.TXT";
    const auto removeHuge = qScopeGuard([&] { ::unlink(huge.c_str()); });
    ASSERT_EQ(RunAs(attacker, [&] {
                  const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                  Require(fd >= 0, "cannot plant: " + Why());
                  const std::string chunk(1 << 20, 'x');
                  bool ok = true;
                  for (long long done = 0; ok && done < HugeSize; done += chunk.size())
                      ok = ::write(fd, chunk.data(), chunk.size()) == ssize_t(chunk.size());
                  ::close(fd);
                  Require(ok, "cannot write: " + Why());
              }),
              "");
    ASSERT_EQ(Lstat(huge).st_size, HugeSize);

    EXPECT_EQ(RunAs(victim, [&] {
                  const quill::Fd fd = quill::OpenOwnMailFolder(programDir, victim.qname(),
                                                                quill::MailFolder::Received, quill::FolderUse::Existing);
                  quill::SummaryCache cache;
                  long long before = ReadCharacters();
                  Require(before >= 0, "cannot read /proc/self/io");
                  const QList<quill::MailRow> rows = cache.list(fd.get());
                  const long long listed = ReadCharacters() - before;
                  Require(rows.size() == 1 && rows.first().fileName() == "huge.TXT", "not listed");
                  Require(listed <= 64 * 1024, "the list read " + std::to_string(listed) + " bytes");

                  before = ReadCharacters();
                  const QByteArray head = quill::ReadMailHeadAt(fd.get(), "huge.TXT", QStringLiteral("huge.TXT"));
                  const long long headRead = ReadCharacters() - before;
                  Require(head.size() > 0 && size_t(head.size()) <= quill::MailHeadLimit,
                          "the header read gave " + std::to_string(head.size()) + " bytes");
                  Require(headRead <= 64 * 1024, "the header read read " + std::to_string(headRead) + " bytes");

                  before = ReadCharacters();
                  composer::FillFromArguments(programDir, victim.qname(), {"\\Received\\huge.TXT", "qbattacker"});
                  const long long quoted = ReadCharacters() - before;
                  Require(quoted <= 2 << 20, "the reply's quote read " + std::to_string(quoted) + " bytes");
                  std::fprintf(stderr, "[qbvictim] of a %lld-byte file: list read %lld bytes, header read %lld "
                                       "(kept %lld), reply quote %lld\n",
                               HugeSize, listed, headRead, static_cast<long long>(head.size()), quoted);
              }),
              "");
}

// 8. In the package's tree a composer makes no folder for another account:
// mail for an account that has none (added since the setup last ran) is
// refused, naming her, and so is mail into a folder the attacker made in
// her name beforehand.
TEST_F(Attack, ComposerCreatesAnotherAccountsFolder)
{
    ASSERT_NO_FATAL_FAILURE(MakeManagedTree());
    ASSERT_EQ(RunProgram({"rm", "-rf", "--", user(victim)}), 0);
    const auto refusedNamingHer = [&] {
        const composer::DeliveryFolders folders =
            composer::PrepareDelivery(programDir, sender.qname(), {victim.qname()});
        Require(folders.refusal.contains(victim.qname()), "not refused: '" + folders.refusal.toStdString() + "'");
        Require(folders.received.empty(), "a folder was opened for her");
    };
    EXPECT_EQ(RunAs(sender, refusedNamingHer), "");
    EXPECT_EQ(Lstat(user(victim)).st_mode, 0u) << "a folder was made for her";

    // The attacker's own folder under her name takes no mail either.
    ASSERT_EQ(RunAs(attacker, [&] {
                  Require(::mkdir(user(victim).c_str(), 0777) == 0 && ::chmod(user(victim).c_str(), 0777) == 0
                              && ::mkdir(folder(victim, "Received").c_str(), 0777) == 0
                              && ::chmod(folder(victim, "Received").c_str(), 0777) == 0,
                          "mkdir: " + Why());
              }),
              "");
    EXPECT_EQ(RunAs(sender, refusedNamingHer), "");
    EXPECT_EQ(Entries(folder(victim, "Received")), std::vector<std::string>());
    EXPECT_EQ(Entries(folder(sender, "Sended")), std::vector<std::string>());
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (::geteuid() != 0) {
        std::printf("SKIPPED: the attacks are tried as real accounts, which only root can create and become\n");
        return 77;
    }
    ::testing::AddGlobalTestEnvironment(new AccountsEnvironment);
    return RUN_ALL_TESTS();
}

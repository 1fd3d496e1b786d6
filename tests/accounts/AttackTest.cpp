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
#include "composer/SendForm.h"
#include "composer/SendSelect.h"
#include "mailbox/MailFileList.h"
#include "mailbox/MailGrid.h"
#include "mailbox/ReceiveForm.h"
#include "mailstore/Acl.h"
#include "mailstore/Archive.h"
#include "mailstore/Delivery.h"
#include "mailstore/FileIo.h"
#include "mailstore/LeftAside.h"
#include "mailstore/MailError.h"
#include "mailstore/MailFile.h"
#include "mailstore/MailStore.h"
#include "mailstore/CommandLine.h"
#include "mailstore/MailHead.h"
#include "mailstore/SummaryCache.h"
#include "mailstore/Trash.h"
#include "platform/LinuxPlatform.h"
#include "platform/Platform.h"
#include "support/RealAccounts.h"

#include <QApplication>
#include <QDateTime>
#include <QFile>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

extern char **environ;

namespace {

constexpr const char *VictimName = "qbvictim";
constexpr const char *SenderName = "qbsender";
constexpr const char *AttackerName = "qbattacker";

using quill::test::Account;
using quill::test::AsAccount;
using quill::test::Require;
using quill::test::RunAs;
using quill::test::Why;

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
            if (quill::test::LookUpAccount(name).uid == 0 && quill::test::AddAccount(name, true))
                m_created.push_back(name);
        }
    }
    void TearDown() override
    {
        for (const std::string &name : m_created)
            quill::test::RemoveAccount(name.c_str());
    }

private:
    std::vector<std::string> m_created;
};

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

// One counter of this process's /proc/self/io.
long long IoCounter(const std::string &counter)
{
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = -1;
    while (io >> key >> value)
        if (key == counter)
            return value;
    return -1;
}

// Bytes read, and written, by this process so far, as the kernel counts them.
long long ReadCharacters()
{
    return IoCounter("rchar:");
}

long long WrittenCharacters()
{
    return IoCounter("wchar:");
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
        victim = quill::test::LookUpAccount(VictimName);
        sender = quill::test::LookUpAccount(SenderName);
        attacker = quill::test::LookUpAccount(AttackerName);
        if (victim.uid == 0 || sender.uid == 0 || attacker.uid == 0)
            GTEST_SKIP() << "the accounts qbvictim, qbsender and qbattacker could not be created (useradd)";
        ASSERT_TRUE(temp.isValid());
        ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((base + "/prog").c_str(), 0755), 0);
    }
    // QTemporaryDir cannot name a file whose name is not UTF-8.
    void TearDown() override { RunProgram({"rm", "-rf", "--", base}); }

    std::string user(const Account &a) const { return tree + "/" + a.name; }
    std::string folder(const Account &a, const char *name) const { return user(a) + "/" + name; }

    // The package's layout: root's link UserMail to root's shared folder,
    // every login account's folders made by the setup command.
    void MakeManagedTree()
    {
        tree = base + "/var";
        // It may be a volume of its own, mounted already.
        ASSERT_TRUE(::mkdir(tree.c_str(), 0755) == 0 || errno == EEXIST);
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
                      quill::EnsureUserFolder(programDir, victim.qname(), quill::MailFolder::Received);
                      quill::EnsureUserFolder(programDir, victim.qname(), quill::MailFolder::Saved);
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
            const quill::DeliveryFolders folders =
                quill::PrepareDelivery(programDir, from.qname(), {to.qname()});
            Require(folders.refusal.isEmpty(), "refused: " + folders.refusal.toStdString());
            quill::DeliverCopies(folders, Mail(from, to, subject));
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
        const quill::Fd saved = quill::EnsureUserFolder(programDir, victim.qname(), quill::MailFolder::Saved).fd;
        const quill::Fd received = quill::OpenUserFolder(programDir, victim.qname(), quill::MailFolder::Received).fd;
        quill::ArchiveResult result;
        bool swapped = false;
        quill::ArchiveMails(received.get(), saved.get(), readMails, result, [&](const QByteArray &) {
            if (!std::exchange(swapped, true))
                baton.handOver();
        });
        Require(swapped, "the seam was never reached");
        Require(result.moved == readMails, "not every read mail left Received");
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
                  quill::EnsureUserFolder(programDir, victim.qname(), quill::MailFolder::Received);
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
                  const quill::Fd saved = quill::OpenUserFolder(programDir, victim.qname(), quill::MailFolder::Saved).fd;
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
                  quill::EnsureUserFolder(programDir, victim.qname(), quill::MailFolder::Received);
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
                      const quill::Fd fd = quill::OpenUserFolder(programDir, victim.qname(), quill::MailFolder::Received).fd;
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

// 6b. Her trash planted before her first delete, in a user folder the
// sender made: a link to her home, then his own open folder. The delete
// opens the trash as the window does and is refused; the mail stays in
// Saved, her home and his folder are left as they were.
TEST_F(Attack, TrashPlanted)
{
    ASSERT_NO_FATAL_FAILURE(MakeSenderMadeTree());
    const std::string mailName = "[2026121-1]qbsender.TXT";
    ASSERT_EQ(RunAs(victim, [&] {
                  const quill::Fd saved = quill::OpenUserFolder(programDir, victim.qname(), quill::MailFolder::Saved).fd;
                  quill::WriteMailFileAt(saved.get(), QString::fromStdString(mailName), "kept mail", 0600);
              }),
              "");
    const std::vector<std::string> homeBefore = Entries(victim.home);
    const std::string trash = folder(victim, "Trash");
    const struct
    {
        const char *what;
        std::function<void()> plant;
        const char *reason;
    } plantings[] = {
        {"a link to her home", [&] { Require(::symlink(victim.home.c_str(), trash.c_str()) == 0, "ln: " + Why()); },
         "シンボリックリンク"},
        {"his own open folder",
         [&] {
             Require(::mkdir(trash.c_str(), 0777) == 0 && ::chmod(trash.c_str(), 0777) == 0, "mkdir: " + Why());
         },
         "ほかのユーザーのフォルダ"},
    };
    for (const auto &planting : plantings) {
        SCOPED_TRACE(planting.what);
        ASSERT_EQ(RunAs(attacker, planting.plant), "");
        EXPECT_EQ(RunAs(victim, [&] {
                      const quill::Fd saved = quill::OpenUserFolder(programDir, victim.qname(), quill::MailFolder::Saved).fd;
                      try {
                          const quill::Fd bin = quill::EnsureTrashFolder(programDir, victim.qname());
                          quill::MoveToTrashAt(saved.get(), quill::MailFolder::Saved, QByteArray::fromStdString(mailName),
                                               bin.get(), QDateTime::currentDateTime());
                          Require(false, "the delete went into the planted trash");
                      } catch (const quill::MailError &e) {
                          Require(e.message().contains(QString::fromUtf8(planting.reason)),
                                  "refused for another reason: " + e.message().toStdString());
                      }
                  }),
                  "");
        EXPECT_EQ(Entries(folder(victim, "Saved")), std::vector<std::string>{mailName});
        EXPECT_EQ(Contents(folder(victim, "Saved") + "/" + mailName), "kept mail");
        EXPECT_EQ(Entries(victim.home), homeBefore);
        if (S_ISDIR(Lstat(trash).st_mode)) {
            EXPECT_TRUE(Entries(trash).empty());
            EXPECT_EQ(Lstat(trash).st_uid, attacker.uid);
        }
        ASSERT_EQ(RunAs(attacker, [&] { Require(::remove(trash.c_str()) == 0, "rm: " + Why()); }), "");
    }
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
                  const quill::Fd fd = quill::OpenUserFolder(programDir, victim.qname(), quill::MailFolder::Received).fd;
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
        const quill::DeliveryFolders folders =
            quill::PrepareDelivery(programDir, sender.qname(), {victim.qname()});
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

// --- The victim's own windows, in her process ------------------------------

// The desktop of her process: the real one (message boxes are real
// QMessageBoxes) but for the program folder, which is the test's. Each box
// is looked at while it is up, painted as a screen would paint it, and
// closed, so that no box waits for a click.
class TreePlatform : public quill::LinuxPlatform
{
public:
    struct Box
    {
        QString text;
        QString caption;
        Qt::TextFormat format = Qt::AutoText;
    };

    explicit TreePlatform(QString programDir)
        : m_programDir(std::move(programDir))
    {
        quill::setPlatform(this);
    }
    ~TreePlatform() override { quill::setPlatform(nullptr); }

    QString programDir() override { return m_programDir; }
    void messageBox(QWidget *parent, const QString &text, const QString &caption,
                    quill::MessageIcon icon) override
    {
        Box seen{text, caption};
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box)
                return;
            poll.stop();
            seen.format = box->textFormat();
            box->grab();
            box->done(QMessageBox::Ok);
        });
        poll.start(20);
        quill::LinuxPlatform::messageBox(parent, text, caption, icon);
        boxes.push_back(seen);
    }

    std::vector<Box> boxes;

private:
    QString m_programDir;
};

// Runs body in a GUI application of the account's process (offscreen, her
// settings and cache in her home), on the test's tree.
void WithDesktop(const Account &account, const QString &programDir, const std::function<void(TreePlatform &)> &body)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("XDG_CONFIG_HOME", (account.home + "/.config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (account.home + "/.cache").c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");
    int argc = 1;
    char name[] = "QUB";
    char *argv[] = {name, nullptr};
    QApplication app(argc, argv);
    TreePlatform platform(programDir);
    body(platform);
}

// Her mailbox as she uses it: it starts, she reads every mail it lists and
// closes it. Whether the window closed.
bool ReadEveryMailAndClose()
{
    mailbox::TForm1 form;
    form.FormCreate();
    form.show();
    for (int row = 1; row <= form.MailBox->count(); ++row) {
        form.MailBox2->selectGridRow(row);
        form.MailBox2Click();
    }
    return form.close() && form.closeDone();
}

constexpr const char *NotClosed = "her mailbox did not close";

std::string BoxTexts(const TreePlatform &platform)
{
    std::string texts;
    for (const TreePlatform::Box &box : platform.boxes)
        texts += "[" + box.text.toStdString() + "] ";
    return texts;
}

// A mail as another account's composer writes it, from that account.
std::string MailFrom(const Account &from, const Account &to, const char *subject)
{
    return Mail(from, to, subject).bytes.toStdString();
}

// 9. A name of 100 bytes 0xFF (not UTF-8, three bytes each once decoded)
// and a name with Shift-JIS bytes, as a mail copied from an older tree has:
// each is archived under its own bytes, and the close ends.
TEST_F(Attack, NameWithInvalidBytesHoldsTheClose)
{
    ASSERT_NO_FATAL_FAILURE(MakeManagedTree());
    const std::string received = folder(victim, "Received");
    const std::string invalid = "[2026121-1]" + std::string(100, '\xff') + ".TXT";
    const std::string legacy = "[2026121-2]\x93\x63\x92\x86.TXT"; // 田中 in Shift-JIS
    const std::string invalidMail = MailFrom(attacker, victim, "ff");
    const std::string legacyMail = MailFrom(sender, victim, "legacy");
    ASSERT_EQ(RunAs(attacker, [&] { Plant(received + "/" + invalid, invalidMail); }), "");
    ASSERT_EQ(RunAs(sender, [&] { Plant(received + "/" + legacy, legacyMail); }), "");
    ASSERT_EQ(send(sender, victim, "Later"), "");
    std::vector<std::string> waiting = Entries(received);
    ASSERT_EQ(waiting.size(), 3u);

    EXPECT_EQ(RunAs(victim, [&] {
                  WithDesktop(victim, programDir, [&](TreePlatform &platform) {
                      Require(ReadEveryMailAndClose(), NotClosed);
                      Require(platform.boxes.empty(), "the close said: " + BoxTexts(platform));
                  });
              }),
              "");
    EXPECT_EQ(Entries(received), std::vector<std::string>());
    EXPECT_EQ(Entries(folder(victim, "Saved")), waiting);
    EXPECT_EQ(Contents(folder(victim, "Saved") + "/" + invalid), invalidMail);
    EXPECT_EQ(Contents(folder(victim, "Saved") + "/" + legacy), legacyMail);
}

// A small volume of its own for the tree: an ext4 file system in a file,
// loop-mounted where the tree goes; unmounted at the end.
class LoopVolume
{
public:
    LoopVolume(const std::string &image, const std::string &mountPoint, const char *size)
        : m_mountPoint(mountPoint)
    {
        if (::access("/dev/loop-control", F_OK) != 0) {
            m_why = "there is no loop device (/dev/loop-control)";
            return;
        }
        // No blocks kept for root, so that what is free is what a user may fill.
        if (RunProgram({"truncate", "-s", size, image}) != 0
            || RunProgram({"mkfs.ext4", "-q", "-F", "-m", "0", image}, {1, 2}) != 0) {
            m_why = "mkfs.ext4 (Debian package e2fsprogs) cannot make the file system";
            return;
        }
        ::mkdir(mountPoint.c_str(), 0755);
        if (RunProgram({"mount", "-o", "loop", image, mountPoint}, {1, 2}) != 0) {
            m_why = "the loop mount failed (no free loop device, or mounting is not allowed here)";
            return;
        }
        m_mounted = true;
    }
    ~LoopVolume()
    {
        if (m_mounted)
            RunProgram({"umount", m_mountPoint});
    }
    bool mounted() const { return m_mounted; }
    const std::string &why() const { return m_why; }

    // Bytes in use and free for users.
    long long used() const { return figures().first; }
    long long available() const { return figures().second; }

private:
    std::pair<long long, long long> figures() const
    {
        struct statvfs vfs {};
        if (::statvfs(m_mountPoint.c_str(), &vfs) != 0)
            return {-1, -1};
        return {(long long)(vfs.f_blocks - vfs.f_bfree) * (long long)vfs.f_frsize,
                (long long)vfs.f_bavail * (long long)vfs.f_frsize};
    }

    std::string m_mountPoint;
    bool m_mounted = false;
    std::string m_why;
};

// 10. On a small volume, a mail made 100 GB with holes (truncate), and one
// of 6 MiB with holes: the close copies neither, says so once, and closes.
// Then, with the volume nearly full, it stops before a copy would fill it.
TEST_F(Attack, SparseHugeMailFillsTheDisk)
{
    LoopVolume volume(base + "/volume.img", base + "/var", "64M");
    if (!volume.mounted())
        GTEST_SKIP() << "not tried: " << volume.why();
    ASSERT_NO_FATAL_FAILURE(MakeManagedTree());
    const std::string received = folder(victim, "Received");
    const std::string huge = "[2026121-1]qbattacker.TXT";
    const std::string holes = "[2026121-2]qbattacker.TXT";
    constexpr off_t HugeSize = off_t(100) << 30;
    constexpr off_t HolesSize = off_t(6) << 20;
    ASSERT_EQ(RunAs(attacker, [&] {
                  for (const auto &[name, size] : {std::pair{huge, HugeSize}, std::pair{holes, HolesSize}}) {
                      Plant(received + "/" + name, MailFrom(attacker, victim, "big"));
                      Require(::truncate((received + "/" + name).c_str(), size) == 0, "truncate: " + Why());
                  }
              }),
              "");
    ASSERT_EQ(send(sender, victim, "Real"), "");
    const std::vector<std::string> waiting = Entries(received);
    ASSERT_EQ(waiting.size(), 3u);
    const long long usedBefore = volume.used();

    EXPECT_EQ(RunAs(victim, [&] {
                  WithDesktop(victim, programDir, [&](TreePlatform &platform) {
                      const long long before = WrittenCharacters();
                      const bool closed = ReadEveryMailAndClose();
                      const long long written = WrittenCharacters() - before;
                      Require(before >= 0 && written < 1 << 20,
                              "the close wrote " + std::to_string(written) + " bytes");
                      Require(closed, NotClosed);
                      Require(platform.boxes.size() == 1, "boxes: " + BoxTexts(platform));
                      const QString text = platform.boxes.front().text;
                      Require(text.contains(QString::fromStdString(huge)) && text.contains(QString::fromStdString(holes)),
                              "the box does not name both: " + BoxTexts(platform));
                  });
              }),
              "");
    EXPECT_LT(volume.used() - usedBefore, 1LL << 20) << "the close wrote that much to the volume";
    EXPECT_EQ(Lstat(received + "/" + huge).st_size, HugeSize);
    EXPECT_EQ(Lstat(received + "/" + holes).st_size, HolesSize);
    const std::vector<std::string> saved = Entries(folder(victim, "Saved"));
    EXPECT_EQ(saved.size(), 1u);
    EXPECT_EQ(Entries(received).size(), 2u);

    // The volume nearly full (root's own file): a real mail stays in
    // Received, named in the box, and the window closes all the same.
    const std::string filler = tree + "/filler";
    const long long leave = 1LL << 20;
    ASSERT_EQ(RunProgram({"fallocate", "-l", std::to_string(volume.available() - leave), filler}), 0);
    ASSERT_EQ(send(sender, victim, "Later"), "");
    EXPECT_EQ(RunAs(victim, [&] {
                  WithDesktop(victim, programDir, [&](TreePlatform &platform) {
                      Require(ReadEveryMailAndClose(), NotClosed);
                      Require(platform.boxes.size() == 1, "boxes: " + BoxTexts(platform));
                  });
              }),
              "");
    EXPECT_EQ(Entries(folder(victim, "Saved")), saved);
    EXPECT_EQ(Entries(received).size(), 3u);
    EXPECT_GE(volume.available(), leave - (64 << 10));
}

// 11. Markup in a name, shown in the close's box: shown as the characters
// it is made of; the <img> makes nothing load. The name also holds bytes
// that are not UTF-8, and the mail is above the size no typed mail reaches,
// so that the close names it, before and after.
TEST_F(Attack, MarkupInANameIsRendered)
{
    ASSERT_NO_FATAL_FAILURE(MakeManagedTree());
    const std::string received = folder(victim, "Received");
    const std::string markup = "<h1>Big<a href=\"x\">link<img src=\"UserMail\">";
    const std::string name = "[2026121-1]" + markup + std::string(80, '\xff') + ".TXT";
    ASSERT_EQ(RunAs(attacker, [&] {
                  Plant(received + "/" + name, MailFrom(attacker, victim, "markup") + std::string(9 << 20, 'x'));
              }),
              "");
    // What an <img> would load, in the folder her mailbox runs in.
    const std::string bait = base + "/bait";
    ASSERT_EQ(::mkdir(bait.c_str(), 0755), 0);
    for (const char *file : {"/UserMail", "/UserMail.png"})
        std::ofstream(bait + file) << "not an image";

    EXPECT_EQ(RunAs(victim, [&] {
                  Require(::chdir(bait.c_str()) == 0, "chdir: " + Why());
                  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
                  Require(watch >= 0 && ::inotify_add_watch(watch, bait.c_str(), IN_OPEN) >= 0, "inotify: " + Why());
                  // Every finding at once: each tells a fault of its own.
                  std::string found;
                  WithDesktop(victim, programDir, [&](TreePlatform &platform) {
                      if (!ReadEveryMailAndClose())
                          found += std::string(NotClosed) + "; ";
                      if (platform.boxes.size() != 1)
                          found += "boxes: " + BoxTexts(platform) + "; ";
                      for (const TreePlatform::Box &box : platform.boxes) {
                          if (box.format != Qt::PlainText)
                              found += "a box's text format is " + std::to_string(int(box.format)) + "; ";
                          if (!box.text.contains(QString::fromStdString(markup)))
                              found += "a box does not show the markup as written; ";
                      }
                  });
                  alignas(inotify_event) char events[4096];
                  if (::read(watch, events, sizeof events) > 0) {
                      const auto *event = reinterpret_cast<const inotify_event *>(events);
                      found += "the mailbox opened " + std::string(event->len ? event->name : ".")
                          + " in the folder it runs in; ";
                  }
                  ::close(watch);
                  Require(found.empty(), found);
              }),
              "");
    EXPECT_EQ(Entries(received), std::vector<std::string>{name});
}

// 12. A reply to a mail whose sender is "a/b": a Send Error naming it, the
// composer open with what she typed, and nothing written anywhere.
TEST_F(Attack, ReplyToANameThatIsNoAccount)
{
    ASSERT_NO_FATAL_FAILURE(MakeManagedTree());
    const std::string received = folder(victim, "Received");
    const std::string name = "[2026121-1]qbattacker.TXT";
    std::string mail = MailFrom(attacker, victim, "Hi");
    mail.replace(0, mail.find("\r\n"), "From : a/b");
    ASSERT_EQ(RunAs(attacker, [&] { Plant(received + "/" + name, mail); }), "");
    const std::vector<std::string> treeBefore = Entries(tree);

    EXPECT_EQ(RunAs(victim, [&] {
                  WithDesktop(victim, programDir, [&](TreePlatform &platform) {
                      const QList<QByteArray> arguments = quill::ReplyArguments(
                          QByteArray("\\Received\\") + name.c_str(), quill::FromField("From : a/b"), "Hi");
                      composer::TForm1 form(arguments);
                      composer::TUserSelect select(&form);
                      form.setUserSelect(&select);
                      form.show();
                      const QString typed = form.Memo1->toPlainText();
                      form.SendButtonClick();
                      Require(platform.boxes.size() == 1, "boxes: " + BoxTexts(platform));
                      Require(platform.boxes.front().caption == QStringLiteral("Send Error")
                                  && platform.boxes.front().text.contains(QStringLiteral("a/b")),
                              "not a Send Error naming a/b: " + BoxTexts(platform));
                      Require(form.isVisible(), "the composer closed");
                      Require(form.Memo1->toPlainText() == typed, "what she typed changed");
                  });
              }),
              "");
    EXPECT_EQ(Entries(folder(victim, "Sended")), std::vector<std::string>());
    EXPECT_EQ(Entries(received), std::vector<std::string>{name});
    EXPECT_EQ(Entries(tree), treeBefore);
}

// 13. The attacker writes into her Received a mail whose From line names
// the sender, one naming her, and one naming no account. Her mailbox (the
// real window, with the real account database) marks each one with its
// writer in the list and the pane, and still after her close, in Saved;
// the sender's real mail and her own look as they always did.
TEST_F(Attack, ForgedSenderIsMarked)
{
    ASSERT_NO_FATAL_FAILURE(MakeManagedTree());
    ASSERT_EQ(send(sender, victim, "Real"), "");
    ASSERT_EQ(send(victim, victim, "Self"), "");
    ASSERT_EQ(RunAs(attacker, [&] {
                  const quill::DeliveryFolders folders =
                      quill::PrepareDelivery(programDir, attacker.qname(), {victim.qname()});
                  Require(folders.refusal.isEmpty(), "refused: " + folders.refusal.toStdString());
                  quill::DeliverCopies(folders, Mail(sender, victim, "Forged"));
                  quill::DeliverCopies(folders, Mail(victim, victim, "OwnName"));
                  Account nobody;
                  nobody.name = "nobody-here";
                  quill::DeliverCopies(folders, Mail(nobody, victim, "Nobody"));
              }),
              "");

    const auto marked = [&](const std::string &claimed) {
        return QString::fromStdString("※" + attacker.name + "（" + claimed + "）");
    };
    const auto notice = [&](const std::string &claimed) {
        return QString::fromStdString("このメールは " + attacker.name + " が書きました（差出人 : " + claimed + "）\n");
    };
    const auto plain = [](const std::string &name) { return QString::fromStdString(name).leftJustified(18); };
    // By subject: the From cell and what the pane begins with.
    const QMap<QString, std::pair<QString, QString>> expected {
        {"Real", {plain(sender.name), "Hello.\n"}},
        {"Self", {plain(victim.name), "Hello.\n"}},
        {"Forged", {marked(sender.name), notice(sender.name)}},
        {"OwnName", {marked(victim.name), notice(victim.name)}},
        {"Nobody", {marked("nobody-here"), notice("nobody-here")}},
    };
    // Her mailbox shows a folder; every row is selected once (so read).
    const auto look = [&](mailbox::TForm1 &form, const char *where) {
        const mailbox::MailGridModel *cells = form.MailBox2->cells();
        const int n = form.MailBox->count();
        Require(n == int(expected.size()), std::string(where) + ": " + std::to_string(n) + " rows");
        for (int row = 1; row <= n; ++row) {
            form.MailBox2->selectGridRow(row);
            if (row == 1)
                form.MailBox2Click();
            const QString subject = cells->cell(4, row);
            const auto want = expected.value(subject);
            const QString from = cells->cell(3, row);
            const QString pane = form.Memo2->toPlainText();
            Require(from == want.first, std::string(where) + ", " + subject.toStdString() + ": From cell '"
                                            + from.toStdString() + "'");
            Require(pane.startsWith(want.second) && pane.endsWith(QStringLiteral("Hello.\n")),
                    std::string(where) + ", " + subject.toStdString() + ": pane '" + pane.toStdString() + "'");
        }
    };
    EXPECT_EQ(RunAs(victim, [&] {
                  WithDesktop(victim, programDir, [&](TreePlatform &platform) {
                      {
                          mailbox::TForm1 form;
                          form.FormCreate();
                          look(form, "Received");
                          Require(form.FormCloseQuery(), "the close failed: " + BoxTexts(platform));
                      }
                      mailbox::TForm1 form;
                      form.FormCreate();
                      Require(form.MailBox->count() == 0, "mail left in Received");
                      form.SavedFolderBtnClick();
                      look(form, "Saved");
                      Require(platform.boxes.empty(), "boxes: " + BoxTexts(platform));
                  });
              }),
              "");
}


// Every file of her Received and Saved (name, owner and mode), so that a
// copy of another account's mail made as hers shows.
std::string FilesOf(const std::string &folder)
{
    std::string files;
    for (const std::string &name : Entries(folder)) {
        const struct stat st = Lstat(folder + "/" + name);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        files += name + " uid " + std::to_string(st.st_uid) + " mode " + mode + "; ";
    }
    return files;
}

std::string WriterRecordOf(const std::string &path)
{
    char value[32];
    const ssize_t got = ::lgetxattr(path.c_str(), "user.quillbox.writer", value, sizeof value);
    return got < 0 ? "<none>" : std::string(value, size_t(got));
}

// 14. Laundering, without the package: in the user folder the sender made,
// the attacker makes a sticky folder of his under the name her start
// drains (.Received-old-…), holding a mail he wrote as the sender, open to
// all (0666). Her starts cannot rename it out, so it stays there: no copy
// of it ever becomes a file of hers, at the first start or the third.
TEST_F(Attack, ForeignMailIsNeverCopiedIntoHers)
{
    ASSERT_NO_FATAL_FAILURE(MakeSenderMadeTree());
    const std::string received = folder(victim, "Received");
    const std::string aside = user(victim) + "/.Received-old-1-1";
    const std::string name = "[2024111-0000]" + sender.name + ".TXT";
    const std::string forged = MailFrom(sender, victim, "Laundered");
    ASSERT_EQ(RunAs(attacker, [&] {
                  Require(::mkdir(aside.c_str(), 0777) == 0 && ::chmod(aside.c_str(), 01777) == 0, "mkdir: " + Why());
                  Plant(aside + "/" + name, forged, 0666);
                  Require(::chmod((aside + "/" + name).c_str(), 0666) == 0, "chmod: " + Why());
              }),
              "");
    const std::string before = FilesOf(received);
    for (int start = 1; start <= 3; ++start) {
        EXPECT_EQ(RunAs(victim, [&] {
                      quill::EnsureUserFolder(programDir, victim.qname(), quill::MailFolder::Received);
                  }),
                  "");
        EXPECT_EQ(FilesOf(received), before) << "after her start " << start;
    }
    EXPECT_EQ(Contents(aside + "/" + name), forged);
    EXPECT_EQ(Lstat(aside + "/" + name).st_uid, attacker.uid);
}

// 15. Leftovers in the package's tree. Before setup the attacker made her
// folder and Received (0777), a sticky .Received-old-1-1 in it holding a
// mail he wrote as the sender (0666), and a control mail in Received. An
// older version's drain had also left in her Received a copy of his mail
// as her file, 0666, whose writer record he set to root's id. After setup
// her mailbox marks every row (his with his name, the copy with an unknown
// writer), no mail file of hers is open to others' writes, each record in
// Saved after her close is what the close saw, and a third start adds
// nothing.
TEST_F(Attack, ForeignLeftoversAreNeverHersUnmarked)
{
    tree = base + "/var";
    ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(tree.c_str(), 01777), 0);
    ASSERT_EQ(::symlink(tree.c_str(), (base + "/prog/UserMail").c_str()), 0);
    const std::string received = folder(victim, "Received");
    const std::string oldAside = user(victim) + "/.Received-old-1-1";
    const std::string laundered = "[2024111-0000]" + sender.name + ".TXT";
    const std::string control = "[2024111-0001]" + sender.name + ".TXT";
    const std::string oldCopy = "[2024111-0002]" + sender.name + ".TXT";
    ASSERT_EQ(RunAs(attacker, [&] {
                  for (const std::string &f : {user(victim), received, oldAside})
                      Require(::mkdir(f.c_str(), 0777) == 0 && ::chmod(f.c_str(), f == oldAside ? 01777 : 0777) == 0,
                              "mkdir: " + Why());
                  Plant(oldAside + "/" + laundered, MailFrom(sender, victim, "Laundered"), 0666);
                  Require(::chmod((oldAside + "/" + laundered).c_str(), 0666) == 0, "chmod: " + Why());
                  Plant(received + "/" + control, MailFrom(sender, victim, "Control"));
              }),
              "");
    ASSERT_EQ(RunProgram({QUILLBOX_SETUP, tree}, {1}), 0);
    // What an older version's drain made of his mail: her file, open to all.
    Plant(received + "/" + oldCopy, MailFrom(sender, victim, "OldCopy"), 0666);
    ASSERT_EQ(::chown((received + "/" + oldCopy).c_str(), victim.uid, victim.gid), 0);
    ASSERT_EQ(::chmod((received + "/" + oldCopy).c_str(), 0666), 0);
    ASSERT_EQ(RunAs(attacker, [&] {
                  Require(::setxattr((received + "/" + oldCopy).c_str(), "user.quillbox.writer", "0", 1, 0) == 0,
                          "setxattr: " + Why());
              }),
              "");
    EXPECT_EQ(Lstat(oldAside).st_mode, 0u) << "his sticky folder is still in hers";

    const QString his = QString::fromStdString("※" + attacker.name + "（" + sender.name + "）");
    const QString unknown = QString::fromStdString("※不明な書き手（" + sender.name + "）");
    EXPECT_EQ(RunAs(victim, [&] {
                  WithDesktop(victim, programDir, [&](TreePlatform &platform) {
                      for (const char *where : {"Received", "Saved"}) {
                          mailbox::TForm1 form;
                          form.FormCreate();
                          if (std::strcmp(where, "Saved") == 0)
                              form.SavedFolderBtnClick();
                          const mailbox::MailGridModel *cells = form.MailBox2->cells();
                          std::string rows;
                          for (int row = 1; row <= form.MailBox->count(); ++row) {
                              form.MailBox2->selectGridRow(row);
                              form.MailBox2Click();
                          }
                          for (int row = 1; row <= form.MailBox->count(); ++row)
                              rows += cells->cell(4, row).toStdString() + "=" + cells->cell(3, row).toStdString() + " ";
                          Require(rows == "Control=" + his.toStdString() + " OldCopy=" + unknown.toStdString() + " ",
                                  std::string(where) + " rows: " + rows);
                          Require(form.FormCloseQuery(), "the close failed: " + BoxTexts(platform));
                      }
                  });
              }),
              "");
    const std::string saved = folder(victim, "Saved");
    EXPECT_EQ(WriterRecordOf(saved + "/" + control), std::to_string(attacker.uid));
    EXPECT_EQ(WriterRecordOf(saved + "/" + oldCopy), "4294967295");
    for (const std::string &f : {received, saved})
        for (const std::string &name : Entries(f))
            EXPECT_EQ(Lstat(f + "/" + name).st_mode & 022, 0u) << f << "/" << name << " is open to others' writes";
    const std::string after = FilesOf(received) + FilesOf(saved);
    EXPECT_EQ(RunAs(victim, [&] {
                  quill::EnsureUserFolder(programDir, victim.qname(), quill::MailFolder::Received);
              }),
              "");
    EXPECT_EQ(FilesOf(received) + FilesOf(saved), after);
}

// 16. A name that fakes lines in the close's box: a mail kept in Received
// (above the size limit) whose name holds a line separator (U+2028), a
// paragraph separator, a right-to-left override (U+202E) and a line feed.
// The box holds one line per kept mail.
TEST_F(Attack, NameFakesLinesInTheBox)
{
    ASSERT_NO_FATAL_FAILURE(MakeManagedTree());
    const std::string received = folder(victim, "Received");
    const std::string name = "[2024111-1]" + sender.name + ".TXT\u2028[2024111-2]" + sender.name
        + ".TXT（保存フォルダに移しました）\u2029\u202Etxt.\n" + sender.name + ".TXT";
    ASSERT_EQ(RunAs(attacker, [&] {
                  Plant(received + "/" + name, MailFrom(attacker, victim, "lines") + std::string(9 << 20, 'x'));
              }),
              "");
    EXPECT_EQ(RunAs(victim, [&] {
                  WithDesktop(victim, programDir, [&](TreePlatform &platform) {
                      Require(ReadEveryMailAndClose(), NotClosed);
                      Require(platform.boxes.size() == 1, "boxes: " + BoxTexts(platform));
                      const QString text = platform.boxes.front().text;
                      const QStringList lines = text.split(QRegularExpression(QStringLiteral("[\\n\\r\\x{2028}\\x{2029}\\x{85}\\x{0b}\\x{0c}]")));
                      Require(lines.size() == 2, "the box holds " + std::to_string(lines.size()) + " lines: " + BoxTexts(platform));
                      for (const QChar c : text)
                          Require(c.category() != QChar::Other_Format, "the box holds a format character: " + BoxTexts(platform));
                  });
              }),
              "");
    EXPECT_EQ(Entries(received), std::vector<std::string>{name});
}

// 17. Rows she can neither read nor remove. The sender delivers a mail to
// the attacker, who moves it into her Received (it carries his ACL entry,
// not hers), and plants a file of his own she may not read (0600), named
// as the sender's. Her list names each file's owner as its writer (his
// marked); her close moves both out of her Received into her private
// folder, names them once, and the next close says nothing.
TEST_F(Attack, UnreadablePlantedRowsCanBeCleared)
{
    ASSERT_NO_FATAL_FAILURE(MakeManagedTree());
    const std::string received = folder(victim, "Received");
    ASSERT_EQ(send(sender, attacker, "ForHim"), "");
    const std::vector<std::string> his = Entries(folder(attacker, "Received"));
    ASSERT_EQ(his.size(), 1u);
    const std::string moved = his.front();
    const std::string planted = "[2024111-0005]" + sender.name + ".TXT";
    const std::string movedBytes = Contents(folder(attacker, "Received") + "/" + moved);
    ASSERT_EQ(RunAs(attacker, [&] {
                  Require(::rename((folder(attacker, "Received") + "/" + moved).c_str(),
                                   (received + "/" + moved).c_str()) == 0,
                          "mv: " + Why());
                  Plant(received + "/" + planted, MailFrom(sender, victim, "Planted"), 0600);
              }),
              "");
    const QString unreadable = QStringLiteral("(読めないメール)");
    EXPECT_EQ(RunAs(victim, [&] {
                  WithDesktop(victim, programDir, [&](TreePlatform &platform) {
                      {
                          mailbox::TForm1 form;
                          form.FormCreate();
                          const mailbox::MailGridModel *cells = form.MailBox2->cells();
                          std::string rows;
                          for (int row = 1; row <= form.MailBox->count(); ++row) {
                              form.MailBox2->selectGridRow(row);
                              form.MailBox2Click();
                              Require(cells->cell(4, row) == unreadable, "a readable row");
                              rows += cells->cell(3, row).trimmed().toStdString() + " ";
                          }
                          Require(rows == "※" + attacker.name + "（" + sender.name + "） " + sender.name + " ",
                                  "rows: " + rows);
                          Require(form.FormCloseQuery(), "the close failed");
                          Require(platform.boxes.size() == 1, "boxes: " + BoxTexts(platform));
                          const QString text = platform.boxes.front().text;
                          Require(text.contains(QString::fromStdString(moved)) && text.contains(QString::fromStdString(planted))
                                      && text.contains(QStringLiteral("受信フォルダから外し")),
                                  "the box: " + BoxTexts(platform));
                      }
                      mailbox::TForm1 form;
                      form.FormCreate();
                      Require(form.MailBox->count() == 0, "rows left in Received");
                      form.SavedFolderBtnClick();
                      Require(form.MailBox->count() == 0, "rows in Saved");
                      Require(form.FormCloseQuery() && platform.boxes.size() == 1, "boxes: " + BoxTexts(platform));
                  });
              }),
              "");
    EXPECT_EQ(Entries(received), std::vector<std::string>());
    const std::string place = folder(victim, "Saved") + "/.unreadable";
    EXPECT_EQ(Lstat(place).st_mode & 07777, 0700u);
    EXPECT_EQ(Lstat(place).st_uid, victim.uid);
    EXPECT_EQ(Contents(place + "/" + moved), movedBytes);
    EXPECT_EQ(Lstat(place + "/" + moved).st_uid, sender.uid);
    EXPECT_EQ(Lstat(place + "/" + planted).st_uid, attacker.uid);
}

// 18. Mail left unmoved, without the package: in the user folder the
// sender made, the attacker puts a sticky folder of his (01777) under the
// name her start drains, holding a mail he wrote. Her mailbox's starts
// leave it where it lies, never copy it, and name it once, where it lies,
// in a box: not again at the second or the third start.
TEST_F(Attack, MailLeftAsideIsNamedOnce)
{
    ASSERT_NO_FATAL_FAILURE(MakeSenderMadeTree());
    const std::string received = folder(victim, "Received");
    const std::string aside = user(victim) + "/.Received-old-1-1";
    const std::string name = "[2024111-0000]" + attacker.name + ".TXT";
    const std::string his = MailFrom(attacker, victim, "LeftAside");
    ASSERT_EQ(RunAs(attacker, [&] {
                  Require(::mkdir(aside.c_str(), 0777) == 0 && ::chmod(aside.c_str(), 01777) == 0, "mkdir: " + Why());
                  Plant(aside + "/" + name, his);
              }),
              "");
    const std::string before = FilesOf(received);
    const QString where = QString::fromStdString(".Received-old-1-1/" + name);
    for (int start = 1; start <= 3; ++start) {
        EXPECT_EQ(RunAs(victim, [&] {
                      WithDesktop(victim, programDir, [&](TreePlatform &platform) {
                          mailbox::TForm1 form;
                          form.FormCreate();
                          const size_t expected = start == 1 ? 1 : 0;
                          Require(platform.boxes.size() == expected, "boxes: " + BoxTexts(platform));
                          if (expected == 1)
                              Require(platform.boxes.front().text.split(QLatin1Char('\n')).contains(
                                          where + QStringLiteral("  (ほかのユーザーのフォルダにあり、移せません)")),
                                      "the box: " + BoxTexts(platform));
                      });
                  }),
                  "")
            << "her start " << start;
        EXPECT_EQ(FilesOf(received), before) << "after her start " << start;
    }
    EXPECT_EQ(Contents(aside + "/" + name), his);
    EXPECT_EQ(Lstat(aside + "/" + name).st_uid, attacker.uid);
    const struct stat record = Lstat(victim.home + "/.cache/quillbox/" + quill::LeftAsideRecordName);
    EXPECT_EQ(record.st_uid, victim.uid);
    EXPECT_EQ(record.st_mode & 07777, 0600u);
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

// The default ACL of a Received: whatever mode a sender creates its mail
// with, others get nothing and the folder's owner may read it.
#include "mailstore/Acl.h"

#include <QByteArray>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

using namespace quill;

namespace {

// As root the folder is given to a number that is no account of the
// machine (a named entry needs only the number); otherwise it stays ours.
constexpr uid_t ForeignUid = 54321;

// The file's access ACL in the short form getfacl -cn prints, one line.
std::string AccessAcl(const std::string &path)
{
    acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
    if (!acl)
        return "<no acl>";
    char *text = acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS | TEXT_ABBREVIATE);
    std::string result = text ? text : "<unprintable>";
    acl_free(text);
    acl_free(acl);
    return result;
}

class AclTest : public ::testing::Test
{
protected:
    QTemporaryDir temp;
    std::string folder = QByteArray(temp.path().toLocal8Bit() + "/Received").toStdString();
    int fd = -1;
    uid_t owner = geteuid();

    void SetUp() override
    {
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        if (owner == 0) {
            ASSERT_EQ(chown(folder.c_str(), ForeignUid, ForeignUid), 0);
            owner = ForeignUid;
        }
        fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override
    {
        if (fd >= 0)
            close(fd);
    }

    // Sets the ACL, or skips where the file system under the temporary
    // folder has none.
    void setAcl(uid_t forUid)
    {
        if (SetReceivedDefaultAcl(fd, forUid))
            return;
        if (errno == EOPNOTSUPP) {
            GTEST_SKIP() << "the file system of " << folder << " has no ACLs";
        } else {
            FAIL() << "setting the default ACL failed: " << std::strerror(errno);
        }
    }

    std::string create(const char *name, mode_t mode, mode_t chmodAfter = 0) const
    {
        const std::string path = folder + "/" + name;
        const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        EXPECT_GE(file, 0) << path;
        if (chmodAfter) {
            EXPECT_EQ(fchmod(file, chmodAfter), 0);
        }
        close(file);
        return path;
    }
};

TEST_F(AclTest, MailCreatedInTheFolderIsReadByItsOwnerOnly)
{
    EXPECT_FALSE(HasReceivedDefaultAcl(fd));
    setAcl(owner);
    if (IsSkipped())
        return;
    EXPECT_TRUE(HasReceivedDefaultAcl(fd));

    const std::string expected = "u::rw-,u:" + std::to_string(owner) + ":r--,g::---,m::r--,o::---";
    struct
    {
        const char *name;
        mode_t mode;
        mode_t chmodAfter;
    } const cases[] = {
        {"made-0640", 0640, 0},
        {"made-0644", 0644, 0},
        {"made-0644-then-0640", 0644, 0640},
        {"made-0666", 0666, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = create(c.name, c.mode, c.chmodAfter);
        EXPECT_EQ(AccessAcl(path), expected);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07, 0u) << "others keep some access";
    }
}

TEST_F(AclTest, OnlyAReadEntryForTheFolderOwnerCounts)
{
    // Set for someone else than the folder's owner: the owner would not
    // read mail made 0640 there.
    setAcl(owner + 1);
    if (IsSkipped())
        return;
    EXPECT_FALSE(HasReceivedDefaultAcl(fd));

    ASSERT_TRUE(SetReceivedDefaultAcl(fd, owner));
    EXPECT_TRUE(HasReceivedDefaultAcl(fd));

    // A mask without read takes the entry's read away.
    const std::string text = "u::rw-,u:" + std::to_string(owner) + ":r--,g::---,m::---,o::---";
    acl_t acl = acl_from_text(text.c_str());
    ASSERT_NE(acl, nullptr);
    ASSERT_EQ(acl_set_file(folder.c_str(), ACL_TYPE_DEFAULT, acl), 0);
    acl_free(acl);
    EXPECT_FALSE(HasReceivedDefaultAcl(fd));
}

TEST_F(AclTest, AFileDescriptorIsNotAFolder)
{
    const std::string path = create("mail", 0644);
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    EXPECT_FALSE(HasReceivedDefaultAcl(file));
    EXPECT_FALSE(SetReceivedDefaultAcl(file, owner));
    close(file);
}

} // namespace

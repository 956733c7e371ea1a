/*
 * Checks the parsing of security descriptor texts, binary SIDs, process tokens and the start of
 * programs under a chosen identity. For the last, a small shell script writes the ids it really
 * runs with to a file, and WaitForFile polls for that file because the started program runs on its
 * own. What depends on root is either skipped or expected according to the effective user. The
 * test that gives up root does so in a forked child, so the test program keeps its own identity.
 */
#include "platform/Security.h"

#include "platform/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

TEST(SecurityDescriptorText, SddlForms)
{
    // An entry in parentheses has six fields parted by five semicolons: type, flags, rights, two
    // object ids and the trustee. A list without entries, as in "D:", is valid, but an empty text
    // is not.
    struct Case
    {
        const char* sddl;
        bool valid;
    } cases[] = {
        {"D:(A;;GA;;;LS)(A;;GA;;;BA)(A;;GA;;;IU)", true},
        {"O:BAG:SYD:P(A;OICI;GRGW;;;WD)", true},
        {"D:AI(D;;0x1F0003;;;S-1-5-21-1-2-3)(A;;GA;;;SY)", true},
        {"S:(AU;SA;GA;;;WD)", true},
        {"D:", true},
        {"", false},
        {"X:(A;;GA;;;LS)", false},
        {"D:(A;;GA;;;XX)", false},      // unknown trustee alias
        {"D:(A;;QQ;;;LS)", false},      // unknown right
        {"D:(Z;;GA;;;LS)", false},      // unknown type
        {"D:(A;;GA;;LS)", false},       // five fields
        {"D:(A;;GA;;;LS", false},       // unclosed
        {"D:(A;;GA;;;S-1)", false},     // SID without authority
        {"D:(A;;GA;;;S-1-x-1)", false}, // SID with letters
        {"O:ZZD:(A;;GA;;;LS)", false},
    };
    for (const Case& c : cases)
    {
        // A fresh zeroed descriptor per case keeps mode and owner from being left over from the
        // case before.
        SecurityDescriptor descriptor{};
        EXPECT_EQ(SecurityDescriptorFromSddl(c.sddl, 1, descriptor), c.valid) << c.sddl;
        if (c.valid)
        {
            // This holds even for WD, the alias for everyone: the mode is never wider than the
            // owner's.
            EXPECT_EQ(descriptor.mode, kSecurityOwnerOnlyMode) << "every grant maps to the owner: " << c.sddl;
            EXPECT_EQ(descriptor.owner, geteuid());
        }
    }
    SecurityDescriptor descriptor{};
    // The same text passes with revision 1 as the first case above, so the revision alone causes
    // this refusal.
    EXPECT_FALSE(SecurityDescriptorFromSddl("D:(A;;GA;;;LS)", 2, descriptor)) << "only revision 1";
    EXPECT_FALSE(SecurityDescriptorFromSddl(nullptr, 1, descriptor));
}

TEST(SecurityIdentity, BinarySidsMatchTheirTexts)
{
    const SecuritySid user = SecurityUserSidOf(1000);
    // Eight bytes hold the revision, the count and the six-byte authority; two sub-authorities of
    // four bytes each make 16.
    EXPECT_EQ(SecuritySidLength(&user), 16u);
    EXPECT_EQ(user.revision, 1);
    // The authority is stored with its highest byte first, so 22 sits in the last byte. User 1000
    // thus reads S-1-22-1-1000, while groups have 2 in place of the 1.
    EXPECT_EQ(user.authority[5], 22);
    EXPECT_EQ(user.subAuthority[0], 1u);
    EXPECT_EQ(user.subAuthority[1], 1000u);
    EXPECT_EQ(SecurityGroupSidOf(7).subAuthority[0], 2u);
    EXPECT_EQ(SecuritySidLength(nullptr), 0u);

    SecuritySid found{};
    ASSERT_TRUE(SecurityLookupAccountName("root", found));
    EXPECT_EQ(found.subAuthority[1], 0u);
    EXPECT_FALSE(SecurityLookupAccountName("no-such-account-uvn", found));
    EXPECT_FALSE(SecurityLookupAccountName("", found));

    EXPECT_TRUE(SecurityMayActFor(SecurityUserSidOf(getuid())));
    // Acting for another user is expected exactly when the test runs as root, so the check holds
    // for both kinds of caller.
    EXPECT_EQ(SecurityMayActFor(SecurityUserSidOf(getuid() + 1)), geteuid() == 0);
}

TEST(SecurityIdentity, TokenOfAProcess)
{
    SecurityToken token{};
    ASSERT_TRUE(SecurityProcessToken(getpid(), token));
    EXPECT_EQ(token.uid, getuid());
    EXPECT_EQ(token.gid, getgid());
    // Process 1 stands for a process other than the caller's own; it is asked about only where its
    // status can be read.
    if (access("/proc/1/status", R_OK) == 0)
    {
        ASSERT_TRUE(SecurityProcessToken(1, token));
    }
    EXPECT_FALSE(SecurityProcessToken(0, token));
    EXPECT_FALSE(SecurityProcessToken(-5, token));
}

std::string WaitForFile(const std::string& path)
{
    // Waits at most 500 rounds of 10 ms, about five seconds. If the file never appears the result
    // is an empty string, which fails the caller's comparison.
    for (int round = 0; round < 500 && access(path.c_str(), F_OK) != 0; ++round)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class SecurityStart : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_dir.Path().empty());
        // A program started as another user must be able to enter this folder and create its
        // output file here.
        chmod(m_dir.Path().c_str(), 0777);
        std::ofstream script(Script());
        // The ids go to a ".part" file that is then renamed, so a reader that finds the final name
        // finds all three lines. "$1" is the path given as the only argument.
        script << "#!/bin/sh\n{ id -u; id -g; id -G; } > \"$1.part\"; mv \"$1.part\" \"$1\"\n";
        // Closing writes out the buffered text; the script must be complete before it is started.
        script.close();
        chmod(Script().c_str(), 0755);
    }
    std::string Script() const { return m_dir / "ids.sh"; }
    ScopedTempFolder m_dir;
};

TEST_F(SecurityStart, OwnIdentity)
{
    const std::string out = m_dir / "own.txt";
    const SecurityToken own = SecurityOwnToken();
    ASSERT_TRUE(SecurityStartProcess(&own, Script().c_str(), {out}));
    std::istringstream lines(WaitForFile(out));
    std::string uid;
    std::getline(lines, uid);
    EXPECT_EQ(uid, std::to_string(getuid()));
    // Cleared so that the ENOENT below can only come from the call that follows. A missing program
    // has to reach the caller as a failed start.
    errno = 0;
    EXPECT_FALSE(SecurityStartProcess(nullptr, (m_dir / "missing").c_str(), {}));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(SecurityStartProcess(nullptr, "", {}));
}

TEST_F(SecurityStart, SwitchesUserCompletelyOrNotAtAll)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "switching users needs the administrator";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const std::string out = m_dir / "nobody.txt";
    const SecurityToken user{nobody->pw_uid, nobody->pw_gid};
    ASSERT_TRUE(SecurityStartProcess(&user, Script().c_str(), {out}));
    std::istringstream lines(WaitForFile(out));
    std::string uid, gid, groups;
    std::getline(lines, uid);
    std::getline(lines, gid);
    std::getline(lines, groups);
    EXPECT_EQ(uid, std::to_string(nobody->pw_uid));
    EXPECT_EQ(gid, std::to_string(nobody->pw_gid));
    // The groups are printed with blanks between them, so group 0 after another one shows as " 0".
    // The next check covers a line that holds nothing but 0.
    EXPECT_EQ(groups.find(" 0"), std::string::npos) << "no group of the caller stays: " << groups;
    EXPECT_NE(groups, "0");

    // An ordinary user cannot take another identity: the program never runs.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // The group changes first, because after giving up the user id the process may no longer
        // change it. Real, effective and saved ids are all set, so no saved root id is left to
        // return to.
        if (setresgid(nobody->pw_gid, nobody->pw_gid, nobody->pw_gid) != 0 ||
            setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) != 0)
            _exit(3);
        const SecurityToken root{0, 0};
        errno = 0;
        const bool started = SecurityStartProcess(&root, Script().c_str(), {m_dir / "root.txt"});
        // The exit code carries the verdict to the parent: 0 for a refusal with EPERM, 1 for
        // anything else, 3 above if the drop failed. _exit keeps the copied test framework from
        // running its own cleanup.
        _exit(!started && errno == EPERM ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Leaves a script that was started after all some time to write its file before its absence is
    // checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(access((m_dir / "root.txt").c_str(), F_OK), 0);
}

} // namespace

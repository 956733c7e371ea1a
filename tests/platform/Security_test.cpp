/*
 * Compares the names and SID texts of users and groups with what the id and getent commands print,
 * then reads SID texts back into their kind and number. FirstLine runs the command and supplies
 * the expected value.
 */
#include "platform/Security.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace
{
// First line of a fixed command's output (coreutils and getent as oracles).
std::string FirstLine(const char* command)
{
    // Stays empty when the command cannot be run or prints nothing.
    std::string out;
    if (FILE* pipe = popen(command, "r"))
    {
        char line[512];
        if (fgets(line, sizeof line, pipe))
            out = line;
        pclose(pipe);
    }
    // fgets keeps the line end, which would spoil the comparison.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

TEST(SecurityTest, CurrentUserMatchesIdAndGetent)
{
    std::string name;
    ASSERT_TRUE(SecurityCurrentUserName(name));
    EXPECT_EQ(name, FirstLine("id -un"));
    EXPECT_EQ(SecurityCurrentUserSid(), "S-1-22-1-" + FirstLine("id -u"));
    EXPECT_EQ(SecurityGroupSid(getgid()), "S-1-22-2-" + FirstLine("id -g"));

    ASSERT_TRUE(SecurityUserName(0, name));
    EXPECT_EQ(name, FirstLine("getent passwd 0 | cut -d: -f1"));
    // The name still holds user 0's from the lookup above, so the next check proves that a failure
    // clears it.
    EXPECT_FALSE(SecurityUserName(uid_t(4000000001u), name)); // no such entry
    EXPECT_TRUE(name.empty());
}

TEST(SecurityTest, SidTextsReadBack)
{
    // 4294967295 is the largest 32-bit id; one more must be refused, not wrapped to 0.
    const struct
    {
        const char* text;
        bool valid;
        bool group;
        uint32_t id;
    } cases[] = {
        {"S-1-22-1-0", true, false, 0},
        {"S-1-22-1-1000", true, false, 1000},
        {"S-1-22-2-4294967295", true, true, 4294967295u},
        {"S-1-22-1-4294967296", false, false, 0},
        {"S-1-22-1-", false, false, 0},
        {"S-1-22-1-12x", false, false, 0},
        {"S-1-22-1--5", false, false, 0},
        {"S-1-5-21-1000", false, false, 0},
        {"", false, false, 0},
    };
    for (const auto& c : cases)
    {
        // Both start with values that differ from the expected ones, so a parser that succeeds
        // without writing them is caught.
        bool group = !c.group;
        uint32_t id = 12345;
        EXPECT_EQ(SecurityParseSid(c.text, &group, &id), c.valid) << c.text;
        if (c.valid)
        {
            EXPECT_EQ(group, c.group) << c.text;
            EXPECT_EQ(id, c.id) << c.text;
        }
    }
    EXPECT_FALSE(SecurityParseSid(nullptr, nullptr, nullptr));
    bool group = true;
    uint32_t id = 0;
    ASSERT_TRUE(SecurityParseSid(SecurityUserSid(uid_t(31337)).c_str(), &group, &id));
    EXPECT_FALSE(group);
    EXPECT_EQ(id, 31337u);
}
} // namespace

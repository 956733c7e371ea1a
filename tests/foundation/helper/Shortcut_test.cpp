/*
 * Checks how Start-menu links are named, created and deleted, against a real folder tree under
 * /tmp. The fixture redirects the programs folder and the global configuration there through
 * environment variables, drops the cached folders and pretends to be version 10.0; tests switch to
 * 6.1 where links should keep their plain names. Links are read back as text, and the last test
 * builds small ELF files to see which of two targets a link receives.
 */
#include "foundation/helper/Shortcut.h"

#include "foundation/config/CConfig.h"
#include "foundation/config/ConfigLocation.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/OsVersion.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <elf.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace
{
namespace fs = std::filesystem;

class ShortcutTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to
        // a literal.
        char folder[] = "/tmp/uvn-link-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_dir = folder;
        m_programs = m_dir + "/programs";
        fs::create_directory(m_programs);
        setenv("UVN_FOLDER_COMMON_PROGRAMS", m_programs.c_str(), 1);
        setenv(CONFIG_GLOBAL_VARIABLE, (m_dir + "/global.cfg").c_str(), 1);
        std::ofstream(m_dir + "/global.cfg") << "[Other]\nKey=1\n";
        // The folder variable must be set before this reset, or a lookup cached by an earlier test
        // could still answer with its removed folder.
        HelperResetFolderCaches();
        SetVersion(10, 0);
    }
    void TearDown() override
    {
        HelperSetOsVersion(nullptr);
        unsetenv("UVN_FOLDER_COMMON_PROGRAMS");
        unsetenv(CONFIG_GLOBAL_VARIABLE);
        HelperResetFolderCaches();
        fs::remove_all(m_dir);
    }
    static void SetVersion(uint32_t major, uint32_t minor)
    {
        OsVersionInfo version;
        version.major = major;
        version.minor = minor;
        HelperSetOsVersion(&version);
    }
    static std::string Read(const std::string& path)
    {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string m_dir, m_programs;
};

TEST_F(ShortcutTest, StartScreenNames)
{
    const struct
    {
        const char* path;
        const char* separator; // null: not configured
        const char* result;
    } cases[] = {
        {"/p/Vexlo/Admin.lnk", nullptr, "/p/Vexlo/Vexlo Admin.lnk"},
        {"/p/Vexlo/Vexlo Admin.lnk", nullptr, "/p/Vexlo/Vexlo Admin.lnk"},
        {"/p/Vexlo/Admin.lnk", "-_", "/p/Vexlo/Vexlo-_Admin.lnk"},
        {"/p/Vexlo/Admin.lnk", "", "/p/Vexlo/Vexlo Admin.lnk"},
        {"Admin.lnk", nullptr, "Admin.lnk"},
    };
    for (const auto& c : cases)
    {
        // A separator stays in global.cfg for the cases after it, so the rows with null must come
        // before the first configured one. The last row has no folder to take a prefix from,
        // whatever the separator.
        if (c.separator)
        {
            CConfig config;
            ASSERT_EQ(config.Open(1, (m_dir + "/global.cfg").c_str()), 0u);
            ASSERT_EQ(config.SetString("Install Shortcuts", "Separator", c.separator, false), 0u);
            ASSERT_EQ(config.Close(true), 0u);
        }
        char path[260];
        std::snprintf(path, sizeof path, "%s", c.path);
        HelperPrefixLinkName(path, sizeof path);
        EXPECT_STREQ(path, c.result) << c.path;
    }
    // The path has 3 + 64 + 6 = 73 characters, so even the doubled folder name would fit in 260.
    // It is the 64-character folder name itself that keeps the link from being prefixed.
    char longFolder[260];
    std::snprintf(longFolder, sizeof longFolder, "/p/%s/a.lnk", std::string(64, 'f').c_str());
    const std::string before(longFolder);
    HelperPrefixLinkName(longFolder, sizeof longFolder);
    EXPECT_EQ(std::string(longFolder), before);
    // The path takes 18 characters; "Vexlo " would make it 24 plus the terminator, more than 20.
    // The name is then left whole, not cut.
    char tight[20] = "/p/Vexlo/Admin.lnk"; // the longer name would not fit
    HelperPrefixLinkName(tight, sizeof tight);
    EXPECT_STREQ(tight, "/p/Vexlo/Admin.lnk");
    SetVersion(6, 1);
    char old[260] = "/p/Vexlo/Admin.lnk";
    HelperPrefixLinkName(old, sizeof old);
    EXPECT_STREQ(old, "/p/Vexlo/Admin.lnk");
}

TEST_F(ShortcutTest, CreateAndDeleteCommands)
{
    SetVersion(6, 1);
    ASSERT_TRUE(HelperLinkCreateCommand("-name Tools/Viewer -app /usr/bin/viewer -cmd \"-open x\""));
    const std::string old = m_programs + "/Tools/Viewer.lnk";
    ASSERT_TRUE(fs::exists(old));
    // Without an icon option the link shows the program's own icon, index 0.
    EXPECT_EQ(Read(old), "Target=/usr/bin/viewer\nArguments=-open x\nIcon=/usr/bin/viewer\nIconIndex=0\n");
    EXPECT_TRUE(HelperLinkDeleteCommand("-name Tools/Viewer"));
    // Deleting the last link takes its emptied folder along.
    EXPECT_FALSE(fs::exists(m_programs + "/Tools"));

    SetVersion(10, 0);
    ASSERT_TRUE(HelperLinkCreateCommand("-name Tools/Viewer -app /usr/bin/viewer"));
    const std::string now = m_programs + "/Tools/Tools Viewer.lnk";
    ASSERT_TRUE(fs::exists(now));
    // An existing link is kept as it is, and the call still succeeds.
    std::ofstream(now) << "mine";
    EXPECT_TRUE(HelperLinkCreateCommand("-name Tools/Viewer -app /usr/bin/other"));
    EXPECT_EQ(Read(now), "mine");
    // Deleting finds the link under its Start-screen name too.
    EXPECT_TRUE(HelperLinkDeleteCommand("-name Tools/Viewer"));
    EXPECT_FALSE(fs::exists(m_programs + "/Tools"));
}

TEST_F(ShortcutTest, BadNamesFail)
{
    // A name must be one folder and one link name, neither empty nor "..". The last two commands
    // lack the program or the name; deleting Tools/Viewer fails too, as no such link exists.
    for (const char* command : {"-name Viewer -app /usr/bin/viewer", "-name /Viewer -app /usr/bin/viewer",
                                "-name Tools/ -app /bin/v", "-name ../Viewer -app /usr/bin/viewer",
                                "-name Tools/.. -app /usr/bin/viewer", "-name Tools/a/b -app /usr/bin/viewer",
                                "-name Tools/Viewer", "-app /usr/bin/viewer"})
    {
        EXPECT_FALSE(HelperLinkCreateCommand(command)) << command;
        EXPECT_FALSE(HelperLinkDeleteCommand(command)) << command;
    }
    // Being empty also shows that no refused command left a folder behind.
    EXPECT_TRUE(fs::is_empty(m_programs));
    EXPECT_FALSE(fs::exists(m_dir + "/Viewer.lnk"));
}
// A file that HelperGetBinaryType takes for a program: an ELF header of
// the given class.
void WriteProgram(const std::string& path, unsigned char elfClass)
{
    fs::create_directories(fs::path(path).parent_path());
    // The 64-bit layout serves both classes: e_ident and e_type sit at the same offsets in a
    // 32-bit header.
    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = elfClass;
    header.e_type = ET_EXEC;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(&header), sizeof header);
}

TEST_F(ShortcutTest, TargetsThatAreNot64BitTakeTheirTwinInTheOtherView)
{
    SetVersion(6, 1);
    const std::string x86 = m_dir + "/Program Files (x86)/Vexlo/tool";
    const std::string native = m_dir + "/Program Files/Vexlo/tool";
    const struct
    {
        unsigned char targetClass; // ELFCLASS32, ELFCLASS64 or 0 (no program)
        bool twin;
        const std::string& linked;
    } cases[] = {
        {ELFCLASS32, true, native},
        {0, true, native},
        {ELFCLASS32, false, x86},
        {ELFCLASS64, true, x86}, // a 64-bit target stays
    };
    for (const auto& c : cases)
    {
        fs::remove_all(m_dir + "/Program Files (x86)");
        fs::remove_all(m_dir + "/Program Files");
        if (c.targetClass)
            WriteProgram(x86, c.targetClass);
        else
        {
            // A script is no ELF program, yet it is mapped to the twin just like a 32-bit one.
            fs::create_directories(fs::path(x86).parent_path());
            std::ofstream(x86) << "#!/bin/sh\n";
        }
        if (c.twin)
            WriteProgram(native, ELFCLASS64);
        const std::string link = m_programs + "/Tool.lnk";
        // Removed first, so that the text read below can only come from this case.
        fs::remove(link);
        TraceCapture trace;
        ASSERT_TRUE(HelperCreateShortcut(x86.c_str(), "-run", x86.c_str(), 1, link.c_str()));
        // Only the target moves to the other view; the icon keeps the path it was given.
        EXPECT_EQ(Read(link), "Target=" + c.linked + "\nArguments=-run\nIcon=" + x86 + "\nIconIndex=1\n")
            << int(c.targetClass) << c.twin;
        EXPECT_EQ(trace.Contains("Helper - Link mapped to 64-bit executable"), c.linked == native);
    }
}
} // namespace

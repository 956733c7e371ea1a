// The application object's URL window and the start of the administration:
// "-url" through recording hosts on a virtual clock, "-admin" through the
// built library's export.
#include "agent/AdminApp.h"
#include "support/EntryAdminFixture.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace
{

// What the recording hosts saw.
struct Recorded
{
    std::vector<std::string> lookups;
    std::vector<unsigned> pauses;
    std::vector<std::string> words;
    int foundOnLookup = 0;
    int windows = 0;
    bool destroyed = false;
};
Recorded g_recorded;
int g_window = 0;

void* Find(const char* name)
{
    g_recorded.lookups.push_back(name);
    return int(g_recorded.lookups.size()) == g_recorded.foundOnLookup ? &g_window : nullptr;
}
void SendWord(void*, const char* word)
{
    g_recorded.words.push_back(std::string("sent ") + word);
}
void Sleep(unsigned milliseconds)
{
    g_recorded.pauses.push_back(milliseconds);
}
void* Create(bool system)
{
    ++g_recorded.windows;
    g_recorded.words.push_back(system ? "create system" : "create");
    return &g_window;
}
int RunModal(void*, const char* commandLine)
{
    // While the window runs, "-url hide" reaches it and no named window.
    AdminRunUrlWindow("-url hide -unique Other -timeout 5");
    g_recorded.words.push_back(std::string("modal ") + commandLine);
    return 42;
}
void Control(void*, const char* word)
{
    g_recorded.words.push_back(std::string("control ") + word);
}
void Destroy(void*)
{
    g_recorded.destroyed = true;
}

} // namespace

class AdminUrlTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_recorded = Recorded{};
        const AdminNamedWindows named = {&Find, &SendWord};
        AdminSetNamedWindows(&named);
        AdminSetUrlSleep(&Sleep);
    }
    void TearDown() override
    {
        AdminSetNamedWindows(nullptr);
        AdminSetUrlWindowHost(nullptr);
        AdminSetUrlSleep(nullptr);
    }
};

TEST_F(AdminUrlTest, ANamedWindowIsLookedForOnceAndThenTimeoutTimes999MillisecondsApart)
{
    EXPECT_EQ(AdminRunUrlWindow("-url hide -unique X -timeout 3"), 0);
    EXPECT_EQ(g_recorded.lookups, (std::vector<std::string>{"X", "X", "X", "X"}));
    EXPECT_EQ(g_recorded.pauses, (std::vector<unsigned>{999, 999, 999}));
    EXPECT_TRUE(g_recorded.words.empty());

    // Found on the second look-up (hexadecimal count): the word is sent.
    g_recorded = Recorded{};
    g_recorded.foundOnLookup = 2;
    EXPECT_EQ(AdminRunUrlWindow("-url show -unique Agent -timeout 0x10"), 0);
    EXPECT_EQ(g_recorded.lookups.size(), 2u);
    EXPECT_EQ(g_recorded.words, (std::vector<std::string>{"sent show"}));

    // No "-unique", no window of this process: nothing at all.
    g_recorded = Recorded{};
    EXPECT_EQ(AdminRunUrlWindow("-url show"), 0);
    EXPECT_TRUE(g_recorded.lookups.empty());
    // The comparison keeps letter case: "-url Stop" is a page.
    TraceCapture trace;
    EXPECT_EQ(AdminRunUrlWindow("-url Stop -unique X"), 0);
    EXPECT_TRUE(g_recorded.lookups.empty());
    EXPECT_TRUE(trace.Contains("Admin - No URL window host"));
}

TEST_F(AdminUrlTest, APageRunsModallyInTheHostWindowWhichTheControlWordsReach)
{
    const AdminUrlWindowHost host = {&Create, &RunModal, &Control, &Destroy};
    AdminSetUrlWindowHost(&host);
    EXPECT_EQ(AdminRunUrlWindow("-url https://page.example/ -system"), 42);
    EXPECT_EQ(g_recorded.words, (std::vector<std::string>{"create system", "control hide",
                                                          "modal -url https://page.example/ -system"}));
    EXPECT_TRUE(g_recorded.lookups.empty());
    EXPECT_TRUE(g_recorded.destroyed);
    // The window is gone: the control words look for named windows again.
    AdminRunUrlWindow("-url stop -unique Y");
    EXPECT_EQ(g_recorded.lookups, (std::vector<std::string>{"Y"}));
}

class AdminStartTest : public EntryAdminTest
{
protected:
    // A stand-in administration program in the install directory that
    // leaves a mark when it runs.
    void InstallStub()
    {
        m_settings["Install/Directory"] = m_folder.Path();
        const std::string stub = m_folder / "uvnxadm";
        WriteFile(stub, "#!/bin/sh\necho started \"$@\" > '" + (m_folder / "mark.txt") + "'\n");
        chmod(stub.c_str(), 0755);
    }
    bool Marked()
    {
        for (int i = 0; i < 100; ++i)
        {
            if (ReadFile(m_folder / "mark.txt").find("started") != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
};

TEST_F(AdminStartTest, WithoutALinkTheAdministrationProgramStarts)
{
    InstallStub();
    EXPECT_EQ(Run("-admin"), 0);
    EXPECT_TRUE(Marked());
    // A link "-admin" is no link.
    std::remove((m_folder / "mark.txt").c_str());
    m_settings["Links/Admin"] = "-admin";
    EXPECT_EQ(Run("-admin"), 0);
    EXPECT_TRUE(Marked());
}

TEST_F(AdminStartTest, ALinkIsViewedInThisProcess)
{
    InstallStub();
    m_settings["Links/Admin"] = "https://admin.example/console";
    EXPECT_EQ(Run("-admin"), 0);
    EXPECT_EQ(Lines("Admin - Command: '-view https://admin.example/console'"), 1u) << m_trace;
    EXPECT_NE(ReadFile(m_folder / "shell.txt").find("https://admin.example/console"), std::string::npos);
    EXPECT_EQ(ReadFile(m_folder / "mark.txt"), "");
    // "-admin NAME" takes [Links] NAME.
    m_settings["Links/Other"] = "https://other.example/";
    EXPECT_EQ(Run("-admin Other"), 0);
    EXPECT_NE(ReadFile(m_folder / "shell.txt").find("https://other.example/"), std::string::npos);
}

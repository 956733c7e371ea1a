/*
 * Tests the helpers behind the module's exports: the digit rule for PINs, waiting for and
 * restarting the smart-card service, clearing left-over temp files once per boot, and listing the
 * users' data folders. Sleeps and trace lines are diverted into global lists, so the service tests
 * take no real pauses and can change the faked service at a chosen sleep. The helpers keep
 * settings for the whole process, such as the digit limits, the sleep function and the password
 * file, so the tests set them back at their end. The temp file tests use a private folder named by
 * TEMP and read the local configuration to see what was stored. Only the last test compares
 * against the real user database.
 */
#include "pkcs11/frontend/ModuleHelpers.h"

#include "foundation/config/ConfigTestFiles.h"
#include "foundation/helper/TextList.h"
#include "foundation/trace/Trace.h"
#include "platform/ServiceControl.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{

// ---- PIN digits -----------------------------------------------------------

TEST(ModuleHelpersPinTest, DigitLimits)
{
    // The limits count digits, not characters: "a1b2c3d4e" is nine characters long but has four
    // digits and just meets a minimum of 4, while "secret" has none and passes a maximum of 6. A
    // limit of zero or less is switched off, each one independently of the other.
    const struct
    {
        long minimum;
        long maximum;
        const char* pin;
        CK_RV expected;
    } cases[] = {
        {0, 0, "", CKR_OK},
        {0, 0, "abc", CKR_OK},
        {-3, -1, "abc", CKR_OK}, // negative limits are no limits
        {4, 0, "abc123", CKR_PIN_INVALID},
        {4, 0, "abc1234", CKR_OK},
        {4, 0, "1234", CKR_OK},
        {4, 0, "a1b2c3d4e", CKR_OK},
        {4, 0, "", CKR_PIN_INVALID},
        {0, 6, "1234567", CKR_PIN_INVALID},
        {0, 6, "123456", CKR_OK},
        {0, 6, "secret", CKR_OK},
        {0, 6, "", CKR_OK},
        {2, 3, "1", CKR_PIN_INVALID},
        {2, 3, "12", CKR_OK},
        {2, 3, "x1y2z3", CKR_OK},
        {2, 3, "1234", CKR_PIN_INVALID},
        // Only ASCII digits count: '/' and ':' border them, and the bytes of
        // other scripts' digits (here Arabic-Indic 1, 2) do not count.
        {1, 0, "/:", CKR_PIN_INVALID},
        {1, 0, "\xD9\xA1\xD9\xA2", CKR_PIN_INVALID},
    };
    for (const auto& c : cases)
    {
        Pkcs11SetPinDigitLimits(c.minimum, c.maximum);
        EXPECT_EQ(Pkcs11CheckPinDigits(reinterpret_cast<const CK_BYTE*>(c.pin), std::strlen(c.pin)),
                  c.expected)
            << c.minimum << "/" << c.maximum << " '" << c.pin << "'";
    }
    // The length decides, not a terminator: the digits after a zero byte count.
    Pkcs11SetPinDigitLimits(3, 0);
    // Four bytes with three digits. At full length they meet the minimum of 3; cut to two bytes
    // only the '1' is left and the PIN is refused.
    const CK_BYTE withZero[] = {'1', 0, '2', '3'};
    EXPECT_EQ(Pkcs11CheckPinDigits(withZero, sizeof withZero), CKR_OK);
    EXPECT_EQ(Pkcs11CheckPinDigits(withZero, 2), CKR_PIN_INVALID);
    // A null PIN is refused even though the length claims four bytes, so the pointer has to be
    // checked before it is read.
    EXPECT_EQ(Pkcs11CheckPinDigits(nullptr, 4), CKR_PIN_INVALID);
    // The limits hold for the whole process, so they are switched off again for whatever test runs
    // next.
    Pkcs11SetPinDigitLimits(0, 0);
}

// ---- Trace and sleep recording --------------------------------------------

std::vector<std::string> g_lines;
// The pauses the helpers asked for, in milliseconds and in order. Nothing really sleeps, so the
// tests check the waiting pattern exactly and still run at once.
std::vector<uint32_t> g_sleeps;
// Called on the n-th sleep (1-based), when set.
size_t g_flipAtSleep = 0;
// A plain function pointer with global state, because the sleep function is handed only the
// milliseconds and no context.
void (*g_flip)() = nullptr;

// The text is taken by its length. Line ends are stripped so that Traced() can compare whole
// lines.
void RecordLine(const char* line, int32_t length)
{
    std::string text(line, static_cast<size_t>(length));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    g_lines.push_back(text);
}

// The sleep is recorded first, so the size of the list is the number of the current sleep. With
// g_flipAtSleep = 2 the flip happens during the second sleep, and only then, since the size
// matches just once.
void RecordSleep(uint32_t milliseconds)
{
    g_sleeps.push_back(milliseconds);
    if (g_flip && g_sleeps.size() == g_flipAtSleep)
        g_flip();
}

// Matches the whole line and not a part of it. The line ending in "running ..." is therefore not
// found in the one ending in "running ... FAILED", and the tests can check for each separately.
bool Traced(const std::string& line)
{
    return std::find(g_lines.begin(), g_lines.end(), line) != g_lines.end();
}

// The kernel's own name for this process, which Linux cuts to 15 characters. A name taken from the
// program's path could be longer and then match no running process.
std::string OwnCommandName()
{
    std::ifstream in("/proc/self/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// The smart-card service as the service layer sees it is faked through its
// identity: a process name that runs (this test program) or does not, and a
// private socket path that nobody serves.  PC/SC itself is pointed at the
// same empty socket, so that it never reaches a pcscd of the machine.
class ModuleHelpersServiceTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The process id keeps test programs that run side by side apart. The file itself is never
        // created.
        s_socket =
            (fs::temp_directory_path() / ("uvn-no-pcscd-" + std::to_string(getpid()) + ".comm")).string();
        // Set once for the suite, before any of its tests can lead to a call into PC/SC.
        setenv("PCSCLITE_CSOCK_NAME", s_socket.c_str(), 1);
    }

    void SetUp() override
    {
        g_lines.clear();
        g_sleeps.clear();
        g_flip = nullptr;
        g_flipAtSleep = 0;
        Pkcs11SetSleepFunction(RecordSleep);
        TraceSetCallback(RecordLine);
        Stopped();
    }
    void TearDown() override
    {
        // The callbacks are taken out again, so that later tests neither fill these lists nor run
        // with the faked sleep and service identity.
        TraceSetCallback(nullptr);
        Pkcs11SetSleepFunction(nullptr);
        Pkcs11SetServiceWaitLength(0);
        ServiceControlSetPcscdIdentity(nullptr, nullptr);
    }

    static void Running() { ServiceControlSetPcscdIdentity(OwnCommandName().c_str(), s_socket.c_str()); }
    static void Stopped() { ServiceControlSetPcscdIdentity("uvn-no-daemon", s_socket.c_str()); }

    static std::string s_socket;
};
std::string ModuleHelpersServiceTest::s_socket;

TEST_F(ModuleHelpersServiceTest, WaitForAStoppedServiceFailsAfterItsChecks)
{
    // Two checks allowed, so two sleeps of 999 ms, and the trace numbers the checks from zero: (0)
    // and (1) appear, (2) must not.
    EXPECT_FALSE(Pkcs11WaitForService("SCardSvr", true, true, 2));
    EXPECT_EQ(g_sleeps, (std::vector<uint32_t>{999, 999}));
    EXPECT_TRUE(Traced("Pkcs11 - Wait for SCardSvr service running ..."));
    EXPECT_TRUE(Traced("Service - Service 'SCardSvr' not running (0)"));
    EXPECT_TRUE(Traced("Service - Service 'SCardSvr' not running (1)"));
    EXPECT_FALSE(Traced("Service - Service 'SCardSvr' not running (2)"));
    EXPECT_TRUE(Traced("Pkcs11 - Wait for SCardSvr service running ... FAILED"));
    // Nothing was started: the service layer still finds no daemon and no
    // socket.
    EXPECT_FALSE(fs::exists(s_socket));

    // Without control and with no checks it gives up at once.
    g_sleeps.clear();
    // With zero checks the wait fails without a single sleep, so a caller that has no time to
    // spare is not held up.
    EXPECT_FALSE(Pkcs11WaitForService("SCardSvr", true, false, 0));
    EXPECT_TRUE(g_sleeps.empty());
}

TEST_F(ModuleHelpersServiceTest, AServiceAlreadyInTheWantedStateNeedsNoWait)
{
    Running();
    EXPECT_TRUE(Pkcs11WaitForService("SCardSvr", true, true, 3));
    EXPECT_TRUE(Traced("Service - Service 'SCardSvr' is already running"));
    EXPECT_TRUE(Traced("Pkcs11 - Wait for SCardSvr service running ... SUCCESS"));

    Stopped();
    // The second argument is the wanted state; false waits for the service to be stopped, which it
    // already is.
    EXPECT_TRUE(Pkcs11WaitForService("SCardSvr", false, true, 3));
    EXPECT_TRUE(Traced("Service - Service 'SCardSvr' is already stopped"));
    // The list was not cleared in between, so this covers both waits.
    EXPECT_TRUE(g_sleeps.empty());
}

TEST_F(ModuleHelpersServiceTest, WaitEndsWhenTheServiceComesUp)
{
    // The service comes up during the second sleep. The wait notices it and returns with three of
    // its five checks unused.
    g_flipAtSleep = 2;
    g_flip = Running;
    EXPECT_TRUE(Pkcs11WaitForService("SCardSvr", true, false, 5));
    EXPECT_EQ(g_sleeps.size(), 2u);
    EXPECT_TRUE(Traced("Service - Service 'SCardSvr' running"));
}

TEST_F(ModuleHelpersServiceTest, UnknownServiceFailsToOpen)
{
    EXPECT_FALSE(Pkcs11WaitForService("Spooler", true, false, 3));
    EXPECT_TRUE(Traced("Service - Failed to open service"));
    EXPECT_TRUE(Traced("Pkcs11 - Wait for Spooler service running ... FAILED"));
    // The name is turned down when the service is opened, before the checking begins, so no time
    // is lost on it; the wait still traces its own FAILED line.
    EXPECT_TRUE(g_sleeps.empty());
}

TEST_F(ModuleHelpersServiceTest, RestartWithoutWaitLengthOnlySleeps)
{
    // A wait length of zero disables the restart: one sleep of 999 ms remains, and neither a stop
    // wait nor a start wait is entered.
    Pkcs11SetServiceWaitLength(0);
    Pkcs11RestartService();
    EXPECT_EQ(g_sleeps, (std::vector<uint32_t>{999}));
    EXPECT_TRUE(Traced("Pkcs11 - No wait for service, so restart disabled"));
    EXPECT_FALSE(Traced("Pkcs11 - Wait for SCardSvr service stopped ..."));
    EXPECT_TRUE(Traced("Pkcs11 - Restart service ... done"));
}

TEST_F(ModuleHelpersServiceTest, RestartWaitsForTheSystemsService)
{
    // The sleep lists show which phase was reached. "running" has only the two checks of the stop
    // wait, and the start is not tried. "stopped" has the pause of 2997 ms, three times 999, and
    // then two checks. In "comes back" the service appears during sleep 2, the first of the start
    // wait; the other two sleeps lie between the three questions to PC/SC.
    const struct
    {
        const char* name;
        bool runningAtStart;
        size_t comesUpAtSleep; // 0: never
        std::vector<uint32_t> sleeps;
    } cases[] = {
        // pcscd is never stopped by us: the stop wait runs out.
        {"running", true, 0, {999, 999}},
        // Stopped: a pause, then the start wait runs out.
        {"stopped", false, 0, {2997, 999, 999}},
        // Back during the start wait: PC/SC is asked three times whether it
        // answers (it does not, on the private socket), 999 ms apart.
        {"comes back", false, 2, {2997, 999, 999, 999}},
    };
    Pkcs11SetServiceWaitLength(2);
    for (const auto& c : cases)
    {
        // Must be emptied for each case, because RecordSleep() finds the moment of the flip from
        // the size of this list.
        g_sleeps.clear();
        g_lines.clear();
        c.runningAtStart ? Running() : Stopped();
        g_flipAtSleep = c.comesUpAtSleep;
        g_flip = c.comesUpAtSleep ? Running : nullptr;
        Pkcs11RestartService();
        EXPECT_EQ(g_sleeps, c.sleeps) << c.name;
        EXPECT_TRUE(Traced("Pkcs11 - Restart service ... done")) << c.name;
    }
    // The restart uses the configured length but leaves it unchanged.
    EXPECT_EQ(Pkcs11GetServiceWaitLength(), 2);
}

// ---- Temp files -----------------------------------------------------------

void Touch(const std::string& path)
{
    std::ofstream(path) << "x";
}

class ModuleHelpersTempTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_temp = m_files / "temp";
        fs::create_directory(m_temp);
        m_files.Environment().Set("TEMP", m_temp);
    }

    // The order in which a folder is read is not defined, so the names are sorted to make them
    // comparable with a fixed list.
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_temp))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // The first two names start with "~uvn", the second with nothing after it, and are to be
    // deleted. The other three are near misses: a different last letter, the tilde at the wrong
    // end, and the prefix not at the start.
    void MakeLeftOvers() const
    {
        Touch(m_temp + "/~uvnAPDU.bin");
        Touch(m_temp + "/~uvn");
        Touch(m_temp + "/~uvx.bin");
        Touch(m_temp + "/uvn~.bin");
        Touch(m_temp + "/x~uvn.bin");
    }

    std::string LastReset() const { return ItemText(ReadText(m_files.LocalPath()), "LastReset="); }

    static std::string ItemText(const std::string& text, const std::string& key)
    {
        const size_t at = text.find(key);
        if (at == std::string::npos)
            return "";
        const size_t end = text.find_first_of("\r\n", at);
        // For "[Pkcs11]\r\nLastReset=123\r\n" the key is found at 10 and is 10 long, and the line
        // ends at 23, so 23 - 10 - 10 = 3 characters are taken from position 20. Without a line
        // end the count is huge and substr() stops at the end of the text.
        return text.substr(at + key.size(), end - at - key.size());
    }

    // Seconds since boot as the kernel reports them.
    static long Uptime()
    {
        std::ifstream in("/proc/uptime");
        double seconds = 0;
        in >> seconds;
        return static_cast<long>(seconds);
    }

    ConfigFiles m_files;
    std::string m_temp;
};

TEST_F(ModuleHelpersTempTest, DeletesOnlyTheProductsOwnFiles)
{
    MakeLeftOvers();
    // A folder that matches the pattern stays, together with its contents: only files and links
    // are removed.
    fs::create_directory(m_temp + "/~uvnFolder");
    Touch(m_temp + "/~uvnFolder/inside");
    // A link named like a left-over is removed as a link; its target stays.
    const std::string target = m_files / "target.txt";
    Touch(target);
    fs::create_symlink(target, m_temp + "/~uvnLink");

    // The buffer is input and output at once: the helper appends its search pattern to the folder
    // in place, adding the "/" when it is missing. That is why it needs the size of the buffer and
    // room to spare.
    char folder[260];
    std::snprintf(folder, sizeof folder, "%s", m_temp.c_str()); // without "/"
    Pkcs11DeleteTempFiles(folder, sizeof folder);
    EXPECT_EQ(std::string(folder), m_temp + "/~uvn*");
    // The tilde sorts after the letters in byte order, so "uvn~.bin" and "x~uvn.bin" come first.
    EXPECT_EQ(Names(), (std::vector<std::string>{"uvn~.bin", "x~uvn.bin", "~uvnFolder", "~uvx.bin"}));
    EXPECT_TRUE(fs::exists(m_temp + "/~uvnFolder/inside"));
    EXPECT_TRUE(fs::exists(target));
}

TEST_F(ModuleHelpersTempTest, FilesOfOtherUsersStay)
{
    // Root could delete the foreign file without trouble. That it stays therefore shows that the
    // helper looks at the owner and does not just fail for lack of rights.
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    Touch(m_temp + "/~uvnMine");
    Touch(m_temp + "/~uvnTheirs");
    ASSERT_EQ(chown((m_temp + "/~uvnTheirs").c_str(), 65534, 65534), 0);
    char folder[260];
    // This time the folder ends in "/", the other form that the helper has to accept.
    std::snprintf(folder, sizeof folder, "%s/", m_temp.c_str());
    Pkcs11DeleteTempFiles(folder, sizeof folder);
    EXPECT_EQ(Names(), (std::vector<std::string>{"~uvnTheirs"}));
}

TEST_F(ModuleHelpersTempTest, APatternThatDoesNotFitDeletesNothing)
{
    MakeLeftOvers();
    const size_t before = Names().size();
    // Room for the folder and "/~uvn" but not for the "*".
    std::vector<char> folder(m_temp.size() + 6 + 1, 0);
    std::memcpy(folder.data(), m_temp.c_str(), m_temp.size());
    // The pattern "/~uvn*" needs 6 characters and a terminator. For a folder name of 20 characters
    // that makes 27 bytes, and the helper is told 26. It must then leave the buffer as it was,
    // because a shortened pattern could match the wrong files.
    Pkcs11DeleteTempFiles(folder.data(), folder.size() - 1);
    EXPECT_EQ(std::string(folder.data()), m_temp);
    EXPECT_EQ(Names().size(), before);

    char empty[260] = "";
    Pkcs11DeleteTempFiles(empty, sizeof empty);
    Pkcs11DeleteTempFiles(nullptr, 260);
    EXPECT_EQ(Names().size(), before);
}

TEST_F(ModuleHelpersTempTest, ResetRunsOncePerBoot)
{
    const long now = static_cast<long>(std::time(nullptr));
    const long uptime = Uptime();
    // The cases are placed 5 seconds inside either end of this boot, so the machine must have been
    // up for longer than both margins together.
    ASSERT_GT(uptime, 10);
    // With an uptime of 100 seconds the boot was at now - 100. The values now - 5 and now - 95 lie
    // in this boot and block the reset; now - 3700 lies before it and lets the reset run. A value
    // in the future cannot be a real reset, so it does not block one either.
    const struct
    {
        const char* name;
        std::string lastReset; // "" = none
        bool deletes;
    } cases[] = {
        {"never reset", "", true},
        {"reset in this boot", std::to_string(now - 5), false},
        {"reset just after boot", std::to_string(now - uptime + 5), false},
        {"reset before this boot", std::to_string(now - uptime - 3600), true},
        {"reset in the future", std::to_string(now + 3600), true},
    };
    for (const auto& c : cases)
    {
        // The configuration is written anew for each case, so the value stored by the previous
        // reset cannot influence the next one.
        m_files.Local(c.lastReset.empty() ? "[Pkcs11]\r\n" : "[Pkcs11]\r\nLastReset=" + c.lastReset + "\r\n");
        MakeLeftOvers();
        // The two clock readings enclose the call, so the time it stores can be checked without
        // knowing the exact second.
        const long before = static_cast<long>(std::time(nullptr));
        Pkcs11ResetTempFiles();
        const long after = static_cast<long>(std::time(nullptr));
        const bool deleted = !fs::exists(m_temp + "/~uvnAPDU.bin");
        EXPECT_EQ(deleted, c.deletes) << c.name;
        EXPECT_TRUE(fs::exists(m_temp + "/~uvx.bin")) << c.name;
        if (c.deletes)
        {
            // A reset that ran must also store its own time, or the next process of the same boot
            // would delete the files again.
            const long written = std::stol(LastReset());
            EXPECT_GE(written, before) << c.name;
            EXPECT_LE(written, after) << c.name;
        }
        else
            EXPECT_EQ(LastReset(), c.lastReset) << c.name;
    }

    // A second process of this boot finds the value the first one wrote.
    m_files.Local("");
    // Without a stored value this call runs the reset and writes the time; the second call reads
    // it back and leaves the new files alone.
    Pkcs11ResetTempFiles();
    MakeLeftOvers();
    Pkcs11ResetTempFiles();
    EXPECT_TRUE(fs::exists(m_temp + "/~uvnAPDU.bin"));
}

TEST_F(ModuleHelpersTempTest, WriteLastResetUsesTheFixedKey)
{
    // The section and key passed in are not used: the value ends up under LastReset, and the name
    // "Other" appears nowhere in the file.
    EXPECT_EQ(Pkcs11WriteLastReset("Other", "Key", "12345"), CKR_OK);
    EXPECT_EQ(LastReset(), "12345");
    EXPECT_EQ(ReadText(m_files.LocalPath()).find("Other"), std::string::npos);

    // A local configuration that cannot be written is reported.
    m_files.Environment().Set("uvnconfiglocal", m_files / "missing/folder/local.cfg");
    EXPECT_NE(Pkcs11WriteLastReset("Pkcs11", "LastReset", "1"), CKR_OK);
}

// ---- Data folders of all users --------------------------------------------

std::vector<std::string> Listed(char** list)
{
    std::vector<std::string> out;
    // The list is an array of strings closed by a null pointer. A null list counts as empty, which
    // is how it looks before the first entry.
    for (char** p = list; p && *p; ++p)
        out.emplace_back(*p);
    return out;
}

TEST(ModuleHelpersUsersTest, ListsTheDataFolderOfEveryUserThatHasOne)
{
    ScopedTempFolder root;
    const std::string& r = root.Path();
    fs::create_directories(r + "/home/alice/.config/uvn");
    fs::create_directories(r + "/home/bob/.config");       // no product folder
    fs::create_directories(r + "/home/carol/.config/uvn"); // home given with "/"
    fs::create_directories(r + "/home/dave/.config");
    Touch(r + "/home/dave/.config/uvn");                   // a file, not a folder
    fs::create_directories(r + "/home/erin/.config/uvnx"); // another product
    // The last three users add nothing: alias shares the home of alice, whose folder is listed
    // only once, rel has a relative home, and nohome has none at all. Together with bob, dave and
    // erin, who lack the product folder, that leaves two results.
    std::ofstream(r + "/passwd") << "alice:x:1001:1001:Alice:" << r << "/home/alice:/bin/sh\n"
                                 << "bob:x:1002:1002::" << r << "/home/bob:/bin/sh\n"
                                 << "carol:x:1003:1003::" << r << "/home/carol/:/bin/sh\n"
                                 << "dave:x:1004:1004::" << r << "/home/dave:/bin/sh\n"
                                 << "erin:x:1005:1005::" << r << "/home/erin:/bin/sh\n"
                                 << "alias:x:1006:1001::" << r << "/home/alice:/bin/sh\n"
                                 << "rel:x:1007:1007::home/alice:/bin/sh\n"
                                 << "nohome:x:1008:1008:::/bin/sh\n";
    Pkcs11SetPasswordFile((r + "/passwd").c_str());
    char** list = nullptr;
    // An entry that is already there must survive: the helper appends to the list, and its return
    // value counts only the folders it added.
    StrListAdd(&list, "kept");
    EXPECT_EQ(EnumerateSystemTokenFiles(&list), 2u);
    // The home of carol ends in "/" in the password file, yet the listed path has a single slash
    // there. Each path ends in "/", ready for a file name.
    EXPECT_EQ(Listed(list), (std::vector<std::string>{"kept", r + "/home/alice/.config/uvn/",
                                                      r + "/home/carol/.config/uvn/"}));
    StrListFree(&list);

    Pkcs11SetPasswordFile((r + "/missing").c_str());
    EXPECT_EQ(EnumerateSystemTokenFiles(&list), 0u);
    // Freeing has set the pointer back to null, and a password file that cannot be read adds
    // nothing to it.
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(EnumerateSystemTokenFiles(nullptr), 0u);
    // Null goes back to the system's own database, which the next test needs.
    Pkcs11SetPasswordFile(nullptr);
}

// The system's own database, compared with what getent lists.
TEST(ModuleHelpersUsersTest, SystemDatabaseAgreesWithGetent)
{
    FILE* pipe = popen("getent passwd", "r");
    ASSERT_NE(pipe, nullptr);
    // A set, because several users can share a home and the helper lists such a folder once.
    std::set<std::string> expected;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe))
    {
        std::vector<std::string> fields;
        std::string field;
        for (const char* p = line; *p && *p != '\n'; ++p)
            if (*p == ':')
                fields.push_back(field), field.clear();
            else
                field += *p;
        // The last field has no colon after it, so it is added here. Empty fields are kept, which
        // keeps the home folder at index 5.
        fields.push_back(field);
        if (fields.size() < 6 || fields[5].empty() || fields[5][0] != '/')
            continue;
        std::string home = fields[5];
        // Trailing slashes are dropped before the folder is appended. A home of "/" becomes empty,
        // which gives "/.config/uvn/" without a double slash.
        while (!home.empty() && home.back() == '/')
            home.pop_back();
        const std::string folder = home + "/.config/uvn/";
        if (fs::is_directory(folder))
            expected.insert(folder);
    }
    pclose(pipe);

    char** list = nullptr;
    const size_t count = EnumerateSystemTokenFiles(&list);
    const std::vector<std::string> listed = Listed(list);
    StrListFree(&list);
    // The count is compared on its own, because turning the list into a set below would hide an
    // entry listed twice.
    EXPECT_EQ(count, expected.size());
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), expected);
}

} // namespace

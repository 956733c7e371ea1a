// The console tool's parts that need no token: the profile and SO PIN of
// "init", the update counter of "expired", and the names "-decrypt" writes.
#include "agent/AdminTests.h"
#include "agent/CommandTool.h"
#include "agent/ConsoleInput.h"
#include "support/GlobalSettings.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace
{

// The text fields of a CK_TOKEN_INFO have a fixed width, are padded with blanks and carry no
// terminator. The copies below are not checked, so a manufacturer must fit 32 bytes and a model
// 16, which "A very long mode" fills exactly.
CK_TOKEN_INFO TokenInfo(const char* manufacturer, const char* model, CK_BYTE major, CK_BYTE minor,
                        CK_ULONG maxPin = 0)
{
    CK_TOKEN_INFO info;
    // This also puts blanks into the numeric fields, so a number the tested code reads has to be
    // set afterwards, as the version and the maximum PIN length are.
    std::memset(&info, ' ', sizeof info);
    std::memcpy(info.manufacturerID, manufacturer, std::strlen(manufacturer));
    std::memcpy(info.model, model, std::strlen(model));
    info.hardwareVersion = {major, minor};
    info.ulMaxPinLen = maxPin;
    return info;
}

struct Parameters
{
    bool found;
    std::string profile;
    std::string soPin;
};

// Runs the lookup with zeroed buffers, so a call that writes nothing gives empty strings. The SO
// PIN buffer has room for 63 characters and the terminator, a limit the last check of the family
// default test depends on.
Parameters Read(const CK_TOKEN_INFO& info)
{
    char profile[128] = {};
    char soPin[64] = {};
    const bool found = CommandInitParameters(1, info, profile, sizeof profile, soPin, sizeof soPin);
    return {found, profile, soPin};
}

} // namespace

TEST(CommandTool, TheProfileSectionIsTheFullVersionElseAShorterOneElseDelete)
{
    const CK_TOKEN_INFO info = TokenInfo("Maker", "CardOS", 5, 3);
    struct Case
    {
        const char* section;
        const char* profile;
    };
    // Version 5.3 reads "5.0.3".
    const Case cases[] = {
        {"SmartCardProfile Maker CardOS 5.0.3", "Maker CardOS 5.0.3"},
        {"SmartCardProfile Maker CardOS 5.0", "Maker CardOS 5.0"},
        {"SmartCardProfile Maker CardOS 5", "Maker CardOS 5"},
        {"SmartCardProfile Maker CardOS", "Maker CardOS"},
    };
    // The settings live for one pass, so the token's name has a single matching section at a time.
    // In the third case the lookup must miss "5.0.3" and "5.0" before it takes "5".
    for (const Case& c : cases)
    {
        GlobalSettings settings;
        settings.Install();
        settings[(std::string(c.section) + "/DefaultSoPin").c_str()] = "s0-Pin!77";
        // A section of another version is not taken.
        settings["SmartCardProfile Maker CardOS 4.0.3/DefaultSoPin"] = "other";
        TraceCapture trace;
        const Parameters read = Read(info);
        EXPECT_TRUE(read.found) << c.section;
        EXPECT_EQ(read.profile, c.profile);
        EXPECT_EQ(read.soPin, "s0-Pin!77") << c.section;
        EXPECT_TRUE(trace.Contains("Command - Initialize profile: '" + std::string(c.profile) + "'"));
        EXPECT_TRUE(trace.Contains("Command - Initialize so pin:  '********'"));
        // The mask is eight stars for a PIN of nine characters, so the trace gives away neither
        // the PIN nor its length.
        EXPECT_FALSE(trace.Contains("s0-Pin!77")) << trace.All();
    }
    GlobalSettings settings;
    settings.Install();
    settings["SmartCardProfile DELETE/DefaultSoPin"] = "for-delete";
    const Parameters none = Read(info);
    EXPECT_TRUE(none.found);
    EXPECT_EQ(none.profile, "DELETE");
    EXPECT_EQ(none.soPin, "for-delete");
}

TEST(CommandTool, WithoutAProfilePinTheFamilyDefaultIsTakenCutToThePinLength)
{
    // These settings hold no profile section while the cases run, so each case ends at the profile
    // "DELETE" without a PIN of its own, and the family default has to step in.
    GlobalSettings settings;
    settings.Install();
    settings["CommandTool/DefaultSoPinYubiKey"] = "0x00112233445566778899AABBCCDDEEFF0011223344556677";
    struct Case
    {
        CK_TOKEN_INFO info;
        size_t length;
        const char* begins;
    };
    // The expected length counts the "0x" and two digits a byte: 2 + 16 * 2 = 34 and 2 + 24 * 2 =
    // 50. The maximum PIN length counts bytes too: 8 gives 2 + 8 * 2 = 18, while 31 would allow 64
    // characters and so leaves the 34 alone.
    const Case cases[] = {
        // "0x" and 16 bytes; the configured 24-byte key of the family.
        {TokenInfo("Maker", "CardOS", 5, 0), 34, "0x3132"},
        {TokenInfo("Yubico", "YubiKey PIV", 5, 0), 50, "0x0011"},
        {TokenInfo("Maker", "Card .NET", 2, 0), 50, "0x0000"},
        {TokenInfo("Maker", "Virtual TPM", 2, 0), 50, "0x0000"},
        {TokenInfo("Maker", "Other", 1, 0), 34, "0x0000"},
        // A maximum PIN length of 8 cuts the default after "0x" and 16 digits.
        {TokenInfo("Maker", "CardOS", 5, 0, 8), 18, "0x3132"},
        {TokenInfo("Yubico", "YubiKey", 5, 0, 8), 18, "0x0011"},
        // The model's own length does not matter.
        {TokenInfo("Maker", "A very long mode", 1, 0, 31), 34, "0x0000"},
    };
    for (const Case& c : cases)
    {
        const Parameters read = Read(c.info);
        EXPECT_TRUE(read.found);
        EXPECT_EQ(read.profile, "DELETE");
        EXPECT_EQ(read.soPin.size(), c.length) << read.soPin;
        // Compares the "0x" and the first two bytes, enough to tell which default was taken; the
        // length is checked above.
        EXPECT_EQ(read.soPin.compare(0, 6, c.begins), 0) << read.soPin;
    }
    // A profile PIN of 64 characters or more is not copied out.
    settings["SmartCardProfile DELETE/DefaultSoPin"] = std::string(64, '7');
    // With its terminator the PIN needs 65 bytes, one more than the buffer in Read. The call must
    // report failure, since a shortened PIN would be a different one.
    EXPECT_FALSE(Read(TokenInfo("Maker", "CardOS", 5, 0)).found);
}

TEST(CommandTool, TheUpdateCounterIsIncrementedInEitherLayout)
{
    // 12 bytes: big-endian counter in bytes 2 to 5 (with carry), 8 to 11 cleared.
    unsigned char twelve[12] = {0xA1, 0xA2, 0x00, 0x00, 0x01, 0xFF, 0xB6, 0xB7, 0xC8, 0xC9, 0xCA, 0xCB};
    // The counter 0x000001FF becomes 0x00000200, so the carry moves from byte 5 into byte 4. Bytes
    // 0, 1, 6 and 7 lie outside the counter and must stay as they are.
    ASSERT_TRUE(CommandNextUpdateCount(twelve, sizeof twelve));
    const unsigned char twelveAfter[12] = {0xA1, 0xA2, 0x00, 0x00, 0x02, 0x00, 0xB6, 0xB7, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(twelve, twelveAfter, sizeof twelve));
    // 6 bytes: little-endian counter in bytes 4 and 5.
    unsigned char six[6] = {0x10, 0x11, 0x12, 0x13, 0xFF, 0x00};
    // Low byte first, FF 00 is 0x00FF; one more is 0x0100, stored as 00 01.
    ASSERT_TRUE(CommandNextUpdateCount(six, sizeof six));
    const unsigned char sixAfter[6] = {0x10, 0x11, 0x12, 0x13, 0x00, 0x01};
    EXPECT_EQ(0, std::memcmp(six, sixAfter, sizeof six));
    unsigned char seven[7] = {1, 2, 3, 4, 5, 6, 7};
    // A length of neither layout is refused. Byte 5 would be the lowest byte of the big-endian
    // counter, so an increment there would have turned its 6 into 7.
    EXPECT_FALSE(CommandNextUpdateCount(seven, sizeof seven));
    EXPECT_EQ(seven[5], 6);
}

// An empty result means refusal. For "/tmp/.p7m" the cut would leave a folder without a file name,
// and in "dir.v2/file" the last dot belongs to the folder.
TEST(CommandTool, TheDecryptedFileIsTheNameCutAtTheLastDotOfItsFileName)
{
    struct Case
    {
        const char* input;
        const char* output;
    };
    const Case cases[] = {
        {"letter.txt.p7m", "letter.txt"},
        {"dir.v2/file.p7m", "dir.v2/file"},
        // No extension in the file name: refused, never "dir".
        {"dir.v2/file", ""},
        {"/tmp/.p7m", ""},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AdminDecryptOutputName(c.input), c.output) << c.input;
}

namespace
{

struct ListenerCall
{
    std::string address;
    std::string port;
    std::string target;
    bool stopped = false;
};
// The listener is installed as a plain function pointer and has no context argument, so what it
// saw goes through this global. The test clears it before the command and reads it after the
// command has returned.
ListenerCall g_listener;

// Stands in for the real listener: it records its arguments, reports that it is listening and then
// blocks until told to stop. The arguments are stored before the flag is raised, so they are
// complete for whoever sees it.
void RecordingListener(const char* address, const char* port, const char* target,
                       std::atomic<bool>* listening, std::atomic<bool>* stop)
{
    g_listener.address = address;
    g_listener.port = port;
    g_listener.target = target;
    listening->store(true);
    while (!stop->load())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Set as the last step, so the test's final check holds if the tool waits for the listener to
    // return before it returns itself.
    g_listener.stopped = true;
}

} // namespace

// The trace action serves through the installed listener until Enter, with
// the command's address, port and target over the configured ones.
TEST(CommandTool, TheTraceActionListensUntilEnter)
{
    GlobalSettings settings;
    settings.Install();
    settings["Trace Server/Address"] = "trace.example";
    settings["Trace Server/Port"] = "9999";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The Enter waits in the pipe before the tool starts, so the test needs no second thread to
    // type it.
    ASSERT_EQ(write(fds[1], "\n", 1), 1);
    close(fds[1]);
    FILE* sink = std::tmpfile();
    CommandSetConsole(fds[0], sink, sink);
    CommandSetTraceListener(&RecordingListener);
    g_listener = ListenerCall{};
    // The command names a port and a target but no address: 7777 replaces the configured 9999, and
    // the address still comes from the configuration.
    EXPECT_EQ(CommandTool("-command trace -port 7777 -trace /tmp/shown.txt"), CKR_OK);
    CommandSetTraceListener(nullptr);
    // The console must let go of the sink and the pipe before they are closed below.
    CommandSetConsole(-1, nullptr, nullptr);
    std::fclose(sink);
    close(fds[0]);
    EXPECT_EQ(g_listener.address, "trace.example");
    EXPECT_EQ(g_listener.port, "7777");
    EXPECT_EQ(g_listener.target, "/tmp/shown.txt");
    EXPECT_TRUE(g_listener.stopped);
}

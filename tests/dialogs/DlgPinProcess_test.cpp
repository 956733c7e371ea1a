// The PIN through a helper process over a soft token of the module of this
// tree: the helper's "-getpin" in this process (its dialog is a recording
// native dialog, its key a pipe on the standard input), and the caller's
// side against launchers in a folder of the test ([Install] Directory):
// scripts that record how they were started and answer as a helper would,
// one enciphering with OpenSSL as the independent oracle of the exchange
// format, and the real launcher of this tree.
#include "client/CWrapperPkcs11.h"
#include "client/CertificateIds.h"
#include "client/LoginHelpers.h"
#include "dialogs/CDlgEnterPinEx.h"
#include "dialogs/DlgEnterPin.h"
#include "dialogs/DlgLowFolder.h"
#include "dialogs/DlgPinLogon.h"
#include "dialogs/DlgPinProcess.h"
#include "dialogs/support/PinPathSupport.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/SystemInfo.h"
#include "platform/UiDialogScript.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace pin_test;

namespace
{

// A PIN of the most characters the buffer takes.
const std::string kLongPin(63, 'q');

// One entry for each dialog shown, holding the slot it was asked for, so the size also tells how
// often a person would have been asked. It stays empty when the helper refuses before its dialog.
std::vector<CK_SLOT_ID> g_slots;
std::string g_typed;
// 1 answers OK with g_typed as the PIN, 2 cancels. SetUp puts it back to 2, so a test that sets
// nothing gets no PIN from a dialog.
int g_answer = 2;

// Installed for both EnterPin and EnterPinEx, so either choice of dialog is recorded. The PIN
// buffer is written only on answer 1, and snprintf ends it with a NUL even if g_typed were too
// long.
int RecordingDialog(int, bool, ShowDialogParams* params, uint32_t, UiWindow)
{
    g_slots.push_back(params->slotId);
    if (g_answer == 1)
        std::snprintf(params->pin, sizeof params->pin, "%s", g_typed.c_str());
    return g_answer;
}

std::string Hex(const uint8_t* bytes, size_t length)
{
    std::string text;
    // Two digits and the NUL that snprintf adds.
    char two[3];
    for (size_t i = 0; i < length; ++i)
    {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        text += two;
    }
    return text;
}

// The text on this process's standard input for one call.
class StandardInput
{
public:
    // The whole text is written before anybody reads, so it must fit into the pipe's own buffer;
    // the inputs here have at most 49 bytes.
    explicit StandardInput(const std::string& text)
    {
        int ends[2];
        if (pipe(ends) != 0)
            return;
        if (write(ends[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            ADD_FAILURE() << "pipe write";
        // With the write end closed the reader meets end of file after the text. Otherwise a read
        // for a key that is missing or too short would wait for ever.
        close(ends[1]);
        // The real standard input is duplicated first, because dup2 closes what the descriptor
        // referred to.
        m_saved = dup(STDIN_FILENO);
        dup2(ends[0], STDIN_FILENO);
        close(ends[0]);
    }
    // Gives the real standard input back at the end of the scope, so the object must live across
    // the call that reads the key and no longer.
    ~StandardInput()
    {
        if (m_saved >= 0)
        {
            dup2(m_saved, STDIN_FILENO);
            close(m_saved);
        }
    }

private:
    // -1 means that standard input was not replaced and there is nothing to restore.
    int m_saved = -1;
};

} // namespace

class PinProcess : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string failure;
        if (!m_config.Install(&failure))
            GTEST_SKIP() << failure;
        m_environment.Set("XDG_CACHE_HOME", m_folder / "cache");
        UiScriptUseHeadless(true);
        UiScriptReset();
        DlgSetNativePinDialog(DlgNativePinDialog::EnterPin, RecordingDialog);
        DlgSetNativePinDialog(DlgNativePinDialog::EnterPinEx, RecordingDialog);
        g_slots.clear();
        g_answer = 2;
        char folder[260] = {};
        ASSERT_TRUE(DlgGetLowFolder(folder, sizeof folder));
        m_private = folder;
        // Set last. GoogleTest runs TearDown after a skipped SetUp too, and this flag keeps it
        // from undoing what was not set up.
        m_configured = true;
    }
    // Runs before the members are destroyed, so the module is finalised while the test's
    // configuration, environment and folder are still in place.
    void TearDown() override
    {
        if (m_started)
        {
            WrapperPkcs11().C_Finalize(nullptr);
            WrapperPkcs11().Release();
        }
        if (!m_configured)
            return;
        DlgInstallNativePinDialogs();
        HelperSetDesktopVisibleFunction(nullptr);
        UiScriptReset();
        UiScriptUseHeadless(false);
        HelperResetFolderCaches();
    }
    void Start()
    {
        // A failing ASSERT leaves only this function. m_started then stays false, and TearDown
        // does not finalise a client that was not initialised.
        ASSERT_EQ(WrapperPkcs11().C_Initialize(nullptr), CKR_OK);
        m_started = true;
    }
    // The launcher program of the caller: a script of the test's folder.
    void UseLauncher(const std::string& folder)
    {
        m_config.global["Install/Directory"] = folder;
        // Folders are cached after they are looked up, so a new directory in the configuration
        // needs the caches dropped to take effect.
        HelperResetFolderCaches();
    }
    // A launcher script "uvn" that records its arguments and its input,
    // then runs the body (with $store the "-store" path, $key the key).
    std::string WriteLauncher(const std::string& body)
    {
        // The script writes down its arguments before the shift loop consumes them, and reads its
        // input to the end before it cuts the key out: 48 hex digits for the 24 bytes of a triple
        // DES key. A second call in the same test replaces the script, which is how a table of
        // cases runs one body after the other.
        const std::string folder = m_folder / "bin";
        std::filesystem::create_directories(folder);
        std::ofstream script(folder + "/uvn");
        script << "#!/bin/bash\nout='" << (m_folder / "launcher") << "'\nmkdir -p \"$out\"\n"
               << "for word in \"$@\"; do printf '%s\\n' \"$word\"; done > \"$out/argv.txt\"\n"
               << "cat > \"$out/stdin.txt\"\nkey=$(head -c 48 \"$out/stdin.txt\")\nstore=\n"
               << "while [ $# -gt 0 ]; do [ \"$1\" = -store ] && store=$2; shift; done\n"
               << body << "\n";
        // Closed before it is started: the text has to be flushed, and Linux refuses to execute a
        // file that is still open for writing.
        script.close();
        chmod((folder + "/uvn").c_str(), 0700);
        UseLauncher(folder);
        return folder;
    }
    std::vector<std::string> LauncherArgv() const
    {
        // One argument per line, so an id with blanks in it comes back as a single word. Without
        // the file the result is empty, which is why the caller asserts the size before it
        // indexes.
        std::ifstream in(m_folder / "launcher/argv.txt");
        std::vector<std::string> words;
        for (std::string line; std::getline(in, line);)
            words.push_back(line);
        return words;
    }
    // The record only borrows the certificate bytes of the token fixture. Everything not named
    // here, the PIN buffer included, starts as zero.
    ShowDialogParams RsaRecord() const
    {
        ShowDialogParams params{};
        params.slotId = kSlot;
        params.action = 5;
        params.certificate = Token().rsa.data();
        params.certificateLength = Token().rsa.size();
        return params;
    }
    // No exchange file of this process is left in the private folder (which
    // other programs share).
    void ExpectNoExchangeFile() const
    {
        // The process id between dashes marks the names made by this process; files of other
        // processes in the folder are passed over.
        const std::string mine = "-" + std::to_string(getpid()) + "-";
        for (const auto& entry : std::filesystem::directory_iterator(m_private))
        {
            const std::string name = entry.path().filename().string();
            // A match needs the prefix, this process id and the ending together. The size test
            // comes before the compare, whose start, size minus 4, would wrap around for a shorter
            // name.
            EXPECT_FALSE(name.rfind("~uvn", 0) == 0 && name.find(mine) != std::string::npos &&
                         name.size() > 4 && name.compare(name.size() - 4, 4, ".bin") == 0)
                << entry.path();
        }
    }

    ScopedTempFolder m_folder;
    ScopedEnvironment m_environment;
    TokenConfiguration m_config;
    TraceCapture m_trace;
    std::string m_private;
    bool m_configured = false;
    bool m_started = false;
};

TEST_F(PinProcess, TheExchangeNameIsPerCallAndTheCipherNeedsItsKey)
{
    // The same id twice: the names must still differ, so that two calls of one process for one
    // token do not share a file.
    const std::string first = DlgPinExchangeName(m_private, "0123456789ABCDEF0123 (100)");
    const std::string second = DlgPinExchangeName(m_private, "0123456789ABCDEF0123 (100)");
    const std::string pid = "-" + std::to_string(getpid()) + "-";
    EXPECT_NE(first, second);
    // Only the first 16 characters of the id go into the name, here 0123456789ABCDEF out of
    // "0123456789ABCDEF0123 (100)".
    EXPECT_EQ(first.rfind(m_private + "~uvn0123456789ABCDEF" + pid, 0), 0u) << first;
    EXPECT_EQ(DlgPinExchangeName(m_private, "7").rfind(m_private + "~uvn7" + pid, 0), 0u);
    // Characters other than letters and digits turn into underscores: the blank and the two
    // brackets of "12 (3)" give "12__3_".
    EXPECT_EQ(DlgPinExchangeName(m_private, "12 (3)").rfind(m_private + "~uvn12__3_" + pid, 0), 0u);
    EXPECT_EQ(first.substr(first.size() - 13), first.substr(first.size() - 13, 9) + ".bin");

    // DES ignores the lowest bit of each key byte, so two keys that differ only there would be the
    // same key. Byte 0 is 1 in one and 2 in the other, which changes a bit that counts.
    uint8_t key[kDlgPinKeySize], other[kDlgPinKeySize];
    for (size_t i = 0; i < sizeof key; ++i)
        key[i] = uint8_t(i * 7 + 1), other[i] = uint8_t(i * 7 + 2);
    // The 63 characters leave the last byte zero. That byte is the only terminator the deciphered
    // text has.
    uint8_t buffer[kDlgPinExchangeSize] = {};
    std::memcpy(buffer, kLongPin.data(), kLongPin.size());
    ASSERT_TRUE(DlgPinExchangeCipher(true, key, buffer));
    EXPECT_EQ(memmem(buffer, sizeof buffer, "qqqq", 4), nullptr);
    uint8_t copy[kDlgPinExchangeSize];
    // The cipher works in place, so the wrong key is tried on a copy and the enciphered buffer is
    // kept for the right one.
    std::memcpy(copy, buffer, sizeof copy);
    // A wrong key is no error for the cipher: it reports success and gives other bytes. The reader
    // of an exchange file therefore has to check the text itself.
    ASSERT_TRUE(DlgPinExchangeCipher(false, other, copy));
    EXPECT_NE(std::string(reinterpret_cast<char*>(copy), kLongPin.size()), kLongPin);
    ASSERT_TRUE(DlgPinExchangeCipher(false, key, buffer));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer)), kLongPin);
}

TEST_F(PinProcess, TheHelperLogsOutAskesAndWritesTheEncipheredPinOwnerOnly)
{
    Start();
    // This session stays open during the helper's call. A PKCS #11 login holds for all sessions of
    // the application, so the helper finds the token logged in and has to end that login itself.
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(
        WrapperPkcs11().C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
        CKR_OK);
    ASSERT_EQ(HelperPkcs11LoginText(session, CKU_USER, kPin), CKR_OK);
    ASSERT_TRUE(HelperPkcs11IsLoggedIn(kSlot));

    char idText[64] = {};
    ASSERT_TRUE(CertificateGetIdText(Token().rsa.data(), Token().rsa.size(), kSlot, idText, sizeof idText));
    // The name comes from the function the caller uses, which puts it directly in the private
    // folder; the helper refuses other places.
    const std::string store = DlgPinExchangeName(m_private, idText);
    // An old file of the name goes before the dialog.
    std::ofstream(store) << "old";
    uint8_t key[kDlgPinKeySize];
    for (size_t i = 0; i < sizeof key; ++i)
        key[i] = uint8_t(0xA0 + i);
    g_answer = 1;
    g_typed = kLongPin;
    // The id and the path are quoted, so that a blank inside them does not split the argument.
    const std::string line =
        std::string("-getpin \"") + idText + "\" -action 5 -store \"" + store + "\" -timeout 60";
    int result = 0;
    {
        // The key goes in as 48 digits and a line end, the same 49 bytes that the caller sends.
        StandardInput input(Hex(key, sizeof key) + "\n");
        result = DlgGetPin(0, line.c_str());
    }
    EXPECT_EQ(result, 1);
    // The certificate was found and its slot asked for, after the logout.
    EXPECT_EQ(g_slots, std::vector<CK_SLOT_ID>{kSlot});
    EXPECT_TRUE(m_trace.Contains("DlgGetPin - Logged out slot 100"));
    EXPECT_FALSE(HelperPkcs11IsLoggedIn(kSlot));
    EXPECT_TRUE(m_trace.Contains("DlgGetPin ... OK"));
    // Closed only after the login state was checked: closing the last session also ends a login
    // and could hide a missing logout.
    WrapperPkcs11().C_CloseSession(session);

    struct stat info
    {
    };
    ASSERT_EQ(stat(store.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The whole 64-byte buffer is enciphered, eight DES blocks without padding, so the size does
    // not depend on the length of the PIN.
    EXPECT_EQ(info.st_size, 64);
    std::ifstream in(store, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 64u);
    ASSERT_TRUE(DlgPinExchangeCipher(false, key, reinterpret_cast<uint8_t*>(bytes.data())));
    EXPECT_EQ(std::string(bytes.data()), kLongPin);
    EXPECT_FALSE(m_trace.Contains(kLongPin.c_str()));
    // The test stands in for the caller here, whose part it is to delete the file after reading
    // it.
    std::filesystem::remove(store);
}

TEST_F(PinProcess, TheHelperWritesNothingWithoutKeyOutsideThePrivateFolderOrOnCancel)
{
    Start();
    const std::string store = DlgPinExchangeName(m_private, "100");
    const std::string key(48, 'a');
    g_answer = 1;
    g_typed = "135790";
    // The refused cases have the dialog answer 1, so a dialog shown by mistake would yield a PIN
    // and be noticed. The bad keys are empty, 40 digits long, and 48 characters with one that is
    // no hex digit. "below" shows that the file must lie directly in the folder, not just
    // somewhere under it.
    const struct
    {
        const char* name;
        std::string input;
        std::string store;
        int answer;
        const char* trace;
    } cases[] = {
        {"no key", "", store, 1, "DlgGetPin - No key for the exchange file"},
        {"short key", std::string(40, 'a'), store, 1, "DlgGetPin - No key for the exchange file"},
        {"key not hex", std::string(47, 'a') + "g", store, 1, "DlgGetPin - No key for the exchange file"},
        {"outside", key, m_folder / "x.bin", 1,
         "DlgGetPin - Exchange file outside the private folder refused"},
        {"below", key, m_private + "sub/x.bin", 1,
         "DlgGetPin - Exchange file outside the private folder refused"},
        {"cancel", key, store, 2, "DlgGetPin ... CANCEL"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::ofstream(c.store) << "planted";
        g_answer = c.answer;
        g_slots.clear();
        m_trace.Clear();
        StandardInput input(c.input);
        const std::string line = "-getpin \"100\" -action 1 -store \"" + c.store + "\"";
        // Refusal and cancel both give 2; only the trace tells them apart.
        EXPECT_EQ(DlgGetPin(0, line.c_str()), 2);
        EXPECT_TRUE(m_trace.Contains(c.trace));
        // The dialog shows only for a sound exchange; its cancel leaves no file.
        EXPECT_EQ(g_slots.size(), c.answer == 2 ? 1u : 0u);
        if (c.answer == 2)
        {
            EXPECT_FALSE(std::filesystem::exists(c.store));
        }
        // A refused call may leave the planted file behind. Removing a file that does not exist is
        // no error.
        std::filesystem::remove(c.store);
    }
    // Without a token id the answer is 2 at once.
    EXPECT_EQ(DlgGetPin(0, "-action 1"), 2);
}

TEST_F(PinProcess, TheCallerHandsTheKeyOnStandardInputAndReadsWhatOpenSslEnciphered)
{
    if (std::system("command -v openssl >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "openssl missing";
    // The helper's answer made by OpenSSL: the right PIN, NUL-padded to 64
    // bytes, in triple DES CBC from a zero IV under the key of the input.
    WriteLauncher("{ printf '135790'; head -c 58 /dev/zero; } | openssl enc -des-ede3-cbc -nopad -K \"$key\" "
                  "-iv 0000000000000000 > \"$store\"");
    Start();
    // With no visible desktop the PIN is not asked for in this process, and the logon turns to the
    // launcher.
    HelperSetDesktopVisibleFunction([] { return false; });
    ShowDialogParams params = RsaRecord();
    EXPECT_EQ(DlgPinLogon(0, &params), 1);
    EXPECT_STREQ(params.pin, kPin);
    EXPECT_TRUE(HelperPkcs11IsLoggedIn(kSlot));
    EXPECT_TRUE(m_trace.Contains("DlgPin - Get from new process ... OK"));

    const std::vector<std::string> argv = LauncherArgv();
    char idText[64] = {};
    ASSERT_TRUE(CertificateGetIdText(Token().rsa.data(), Token().rsa.size(), kSlot, idText, sizeof idText));
    ASSERT_EQ(argv.size(), 10u);
    EXPECT_EQ(argv[0], "-getpin");
    EXPECT_EQ(argv[1], idText);
    EXPECT_EQ(argv[2], "-action");
    EXPECT_EQ(argv[3], "5");
    EXPECT_EQ(argv[4], "-store");
    // Only the start of the path can be compared, since the rest of the name is new for each call.
    EXPECT_EQ(argv[5].rfind(m_private + "~uvn", 0), 0u) << argv[5];
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 6, argv.end()),
              (std::vector<std::string>{"-timeout", "60", "-config", std::getenv("uvnconfiglocal")}));
    const std::string input = ReadText(m_folder / "launcher/stdin.txt");
    // 48 digits and the line end. The next check finds the first character that is no lower-case
    // hex digit at index 48, just behind the key.
    ASSERT_EQ(input.size(), 49u);
    EXPECT_EQ(input.find_first_not_of("0123456789abcdef"), 48u);
    // The first 16 digits are enough: even a part of the key must not show in the arguments, which
    // other processes can read.
    for (const std::string& word : argv)
        EXPECT_EQ(word.find(input.substr(0, 16)), std::string::npos) << "the key is on the command line";
    ExpectNoExchangeFile();
}

TEST_F(PinProcess, TheCallerFailsOnNoFileABadSizeOrAnUnterminatedPinAndDeletesTheFile)
{
    // The sizes 63 and 65 lie on both sides of the 64 that are accepted. The last body enciphers
    // 64 letters z under the key it was given, so deciphering works and yields a text that fills
    // the buffer without a NUL.
    const struct
    {
        const char* name;
        const char* body;
        const char* trace;
    } cases[] = {
        {"cancel", "exit 0", "DlgPin - Failed to read pin process data"},
        {"65 bytes", "head -c 65 /dev/urandom > \"$store\"", "DlgPin - Bad pin process data"},
        {"63 bytes", "head -c 63 /dev/urandom > \"$store\"", "DlgPin - Bad pin process data"},
        // 64 bytes under another key decipher to noise without a NUL.
        {"unterminated",
         "head -c 64 /dev/zero | tr '\\0' 'z' | openssl enc -des-ede3-cbc -nopad -K \"$key\" -iv "
         "0000000000000000 "
         "> \"$store\"",
         "DlgPin - Bad pin process data"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        WriteLauncher(c.body);
        m_trace.Clear();
        ShowDialogParams params = RsaRecord();
        // Filled beforehand, so that the zero first character checked below proves that the
        // failing call emptied the buffer.
        std::memset(params.pin, 'x', sizeof params.pin);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(DlgPinFromNewProcess(&params));
        EXPECT_TRUE(m_trace.Contains(c.trace));
        EXPECT_TRUE(m_trace.Contains("DlgPin - Get from new process ... FAILED"));
        EXPECT_EQ(params.pin[0], 0);
        if (std::strcmp(c.name, "cancel") == 0)
        {
            // The launcher exits at once, yet the call must last at least 1.1 seconds: a missing
            // file is not taken as final at the first look.
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1100));
        }
        ExpectNoExchangeFile();
    }
}

TEST_F(PinProcess, TheRealLauncherWithoutADialogCancels)
{
    UseLauncher(UVN_BIN_DIR);
    // The headless switch of SetUp is state of this process only; the launched program learns
    // through its environment that it has no user interface. Its cancel then looks to the caller
    // like any missing file.
    m_environment.Set("UVN_UI", "none");
    ShowDialogParams params = RsaRecord();
    EXPECT_FALSE(DlgPinFromNewProcess(&params));
    EXPECT_TRUE(m_trace.Contains("DlgPin - Failed to read pin process data"));
    ExpectNoExchangeFile();
}

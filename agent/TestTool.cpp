/*
 * Runs a console test tool: it picks tests from the command line or a menu, prepares a card slot
 * or a temporary soft token, runs the tests and prints a summary. A selection is a 64-bit mask in
 * which bit n stands for test n; TestToolMain gets it from TestToolSelectTests and hands it to
 * TestToolRunTests, which goes from preparation through the passes to the cleanup. The passes
 * reach the PKCS#11 families or the CSP runner through RunOne. Slots and PINs travel in the shared
 * g_context, which has to be filled before a pass starts. The temporary configuration and the
 * client's initialisation bracket the work, so their order matters.
 */
#include "agent/TestTool.h"

#include "agent/ConsoleInput.h"
#include "agent/TestPkcs11.h"
#include "agent/TestToolReport.h"
#include "client/CWrapperPkcs11.h"
#include "client/CardWrites.h"
#include "client/LoginHelpers.h"
#include "client/SlotHelpers.h"
#include "client/SoftTokens.h"
#include "client/TokenSlots.h"
#include "foundation/config/CConfig.h"
#include "foundation/helper/CommandLine.h"
#include "foundation/helper/EnvironmentList.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/SystemInfo.h"
#include "foundation/helper/Version.h"
#include "foundation/trace/Trace.h"
#include "platform/OwnerFiles.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace
{

// Shared by the whole run: TestToolRunTests resets it, the slot and PIN steps and TestToolPrepare
// fill it, and RunOne and CspTest read it. TestToolMain overwrites the PINs after each run.
TestToolContext g_context;
// While this is null, CspTest reports a single placeholder row instead of running a CSP family.
TestToolCspRunner g_cspRunner = nullptr;
// The local configuration the temporary one replaced (empty: none set).
bool g_tempSet = false;
bool g_hadLocal = false;
std::string g_previousLocal;

const char* const kMinidriverProvider = "Microsoft Base Smart Card Crypto Provider";

void Separator()
{
    CommandPrint("\n======================================================================\n");
}

// The name doubles as the selection text: TestToolSelectTests passes it to TestToolParseSelection,
// so a new entry must equal a group word or a name in kTestNames, or choosing it selects nothing.
struct MenuLine
{
    const char* name;
    const char* text;
};
// The position is the number the user types, and entry 0 must stay "quit" because
// TestToolSelectTests treats choice 0 as the end.
constexpr MenuLine kMenu[] = {
    {"quit", "Quit"},
    {"all", "All tests"},
    {"all card", "All smart card tests"},
    {"all soft", "All soft token tests"},
    {"all pkcs11", "All PKCS11 tests"},
    {"all csp", "All CSP tests"},
    {"pkcs11 derive", "Derive with PKCS11"},
    {"pkcs11 derive soft", "Derive with PKCS11 (using soft token)"},
    {"pkcs11 sign", "Sign with PKCS11"},
    {"pkcs11 sign soft", "Sign with PKCS11 (using soft token)"},
    {"pkcs11 encrypt", "Encrypt with PKCS11"},
    {"pkcs11 encrypt soft", "Encrypt with PKCS11 (using soft token)"},
    {"csp generate", "Generate keys with CSP"},
    {"csp import", "Import keys with CSP"},
    {"csp encrypt", "Encrypt with CSP"},
    {"csp derive", "Derive with CSP"},
    {"csp application", "Application with CSP"},
    {"csp generate soft", "Generate keys with CSP (using soft token)"},
    {"csp import soft", "Import keys with CSP (using soft token)"},
    {"csp encrypt soft", "Encrypt with CSP (using soft token)"},
    {"csp derive soft", "Derive with CSP (using soft token)"},
    {"csp application soft", "Application with CSP (using soft token)"},
    {"csp generate md", "Generate keys with CSP (using MD)"},
    {"csp import md", "Import keys with CSP (using MD)"},
    {"csp encrypt md", "Encrypt with CSP (using MD)"},
    {"csp derive md", "Derive with CSP (using MD)"},
};

// The tests' names by id (1 to 21).
constexpr const char* kTestNames[] = {
    nullptr,
    "csp generate",
    "csp import",
    "csp encrypt",
    "csp derive",
    "csp application",
    "csp generate soft",
    "csp import soft",
    "csp encrypt soft",
    "csp derive soft",
    "csp application soft",
    "csp generate md",
    "csp import md",
    "csp encrypt md",
    "csp derive md",
    "csp application md",
    "pkcs11 derive",
    "pkcs11 derive soft",
    "pkcs11 sign",
    "pkcs11 sign soft",
    "pkcs11 encrypt",
    "pkcs11 encrypt soft",
};

// Masks with bit n for test n of kTestNames. 0x783E holds bits 1 to 5 and 11 to 14, 0x7C0 bits 6
// to 10, 0x150000 bits 16, 18 and 20, and 0x2A0000 bits 17, 19 and 21. Bit 15 is in no group, so
// "csp application md" runs only by its own name or a hexadecimal mask.
constexpr uint64_t kCspCard = 0x783E, kCspSoft = 0x7C0, kPkcs11Card = 0x150000, kPkcs11Soft = 0x2A0000;

// One common bit is enough; the flags need not cover the whole set.
bool Selected(uint64_t flags, uint64_t set)
{
    return (flags & set) != 0;
}

// The client's initialisation for a step, finalised when it goes.
class ClientUse
{
public:
    ClientUse() : m_ok(WrapperPkcs11().C_Initialize(nullptr) == CKR_OK) {}
    // Finalises only what this object initialised: after a C_Initialize that did not return
    // CKR_OK, nothing is undone here. Scopes of this class therefore decide when the client is
    // released.
    ~ClientUse()
    {
        if (m_ok)
            WrapperPkcs11().C_Finalize(nullptr);
    }
    ClientUse(const ClientUse&) = delete;
    ClientUse& operator=(const ClientUse&) = delete;
    bool Ready() const { return m_ok; }

private:
    bool m_ok;
};

// PKCS#11 text fields have a fixed width, are padded with blanks and carry no terminator, so the
// length is passed in and the padding removed before any comparison with a C string.
std::string Trimmed(const unsigned char* text, size_t length)
{
    std::string value(reinterpret_cast<const char*>(text), length);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\0'))
        value.pop_back();
    return value;
}

// Gives an empty text when the slot cannot be read, so such a slot matches no real description.
std::string SlotDescription(CK_SLOT_ID slot)
{
    CK_SLOT_INFO info{};
    if (WrapperPkcs11().C_GetSlotInfo(slot, &info) != CKR_OK)
        return "";
    return Trimmed(info.slotDescription, sizeof info.slotDescription);
}

// The console's input without line editing or echo while the tests run,
// so that a cancel key is read at once and not shown.
class KeyMode
{
public:
    KeyMode()
    {
        m_input = CommandConsoleInput();
        // With input from a pipe or file there is no mode to change; -1 then tells the destructor
        // that there is nothing to restore.
        if (!isatty(m_input) || tcgetattr(m_input, &m_saved) != 0)
        {
            m_input = -1;
            return;
        }
        struct termios keys = m_saved;
        // Only line editing and echo are switched off. ISIG stays as it was, so the terminal's
        // interrupt key keeps its usual effect.
        keys.c_lflag &= ~(ICANON | ECHO);
        // With VMIN and VTIME both 0 a read returns at once, with no bytes if no key is waiting,
        // so polling for a cancel key cannot hold up a test.
        keys.c_cc[VMIN] = 0;
        keys.c_cc[VTIME] = 0;
        tcsetattr(m_input, TCSANOW, &keys);
    }
    ~KeyMode()
    {
        if (m_input >= 0)
            tcsetattr(m_input, TCSANOW, &m_saved);
    }
    KeyMode(const KeyMode&) = delete;
    KeyMode& operator=(const KeyMode&) = delete;

private:
    int m_input = -1;
    struct termios m_saved
    {
    };
};

// The session of the dummy key's steps, logged in as the user.
class DummySession
{
public:
    // Opens a read-write session on the first token slot with this description and makes sure the
    // user is logged in. Any failure leaves the handle at CK_INVALID_HANDLE, which callers must
    // check. The client must already be initialised.
    DummySession(const char* description, const char* pin)
    {
        CK_SLOT_ID* slots = nullptr;
        const CK_ULONG count = HelperPkcs11GetSlotList(true, &slots);
        // A slot that matches but does not open resets the handle, so the search goes on with the
        // next match.
        for (CK_ULONG i = 0; i < count && m_session == CK_INVALID_HANDLE; ++i)
            if (SlotDescription(slots[i]) == description &&
                WrapperPkcs11().C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                              &m_session) != CKR_OK)
                m_session = CK_INVALID_HANDLE;
        delete[] slots;
        if (m_session == CK_INVALID_HANDLE)
            return;
        // The login state belongs to the application and token, not to one session. If another
        // session has already logged in, this one starts in the user state and a second C_Login
        // would return an error.
        CK_SESSION_INFO info{};
        if (WrapperPkcs11().C_GetSessionInfo(m_session, &info) == CKR_OK &&
            info.state == CKS_RW_USER_FUNCTIONS)
            return;
        if (WrapperPkcs11().C_Login(m_session, CKU_USER,
                                    reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)),
                                    static_cast<CK_ULONG>(std::strlen(pin))) != CKR_OK)
        {
            WrapperPkcs11().C_CloseSession(m_session);
            m_session = CK_INVALID_HANDLE;
        }
    }
    ~DummySession()
    {
        if (m_session != CK_INVALID_HANDLE)
            WrapperPkcs11().C_CloseSession(m_session);
    }
    DummySession(const DummySession&) = delete;
    DummySession& operator=(const DummySession&) = delete;
    CK_SESSION_HANDLE Handle() const { return m_session; }

private:
    CK_SESSION_HANDLE m_session = CK_INVALID_HANDLE;
};

// The CKA_ID given to both halves of the dummy pair. TestToolDeleteDummyKey searches by it, so it
// must stay the same between creation and deletion, and no other key should carry it.
CK_BYTE g_dummyId[8] = {'D', 'u', 'm', 'm', 'y', 'K', 'e', 'y'};

// The test PIN: configured, else 16 random printable characters (no blank).
void ChooseTestPin(char* pin, size_t size)
{
    *pin = '\0';
    CConfig config;
    if (config.OpenDefault() == CKR_OK)
    {
        // A failed read may not leave a usable text, so the PIN is emptied and the random choice
        // below takes over.
        if (config.GetString("TestTool", "SoftTokenPin", pin, size, false) != CKR_OK)
            *pin = '\0';
        config.Close(true);
    }
    if (*pin)
        return;
    size_t length = 0;
    // The second condition keeps one byte for the terminator, so a buffer smaller than 17 bytes
    // gets a shorter PIN.
    while (length < 16 && length + 1 < size)
    {
        unsigned char byte = 0;
        if (getrandom(&byte, 1, 0) != 1)
            continue;
        if (byte >= 188) // 2 * 94: keeps the choice uniform
            continue;
        // Maps the byte to 0x21 to 0x7E. For example 93 gives 0x7E, 94 starts again at 0x21, and
        // 187, the highest byte accepted, gives 0x7E once more.
        pin[length++] = static_cast<char>(0x21 + byte % 94);
    }
    pin[length] = '\0';
}

// A CSP test without its family yet: one "-" row.
void CspTest(uint64_t id, const char* commandLine)
{
    static const char* const kFamilies[] = {"CSP Generate Key", "CSP Import Key", "CSP Encrypt", "CSP Derive",
                                            "CSP Application"};
    // The low 16 bits hold the test number; the layout flag lies above them and must stay in the
    // id that is passed on.
    const uint64_t test = id & 0xFFFFu;
    // Tests 1 to 5 use the card, 6 to 10 the soft token and 11 to 15 the minidriver provider. The
    // last group also takes the card's slot and PIN1.
    const bool minidriver = test >= 11;
    const bool soft = test >= 6 && test <= 10;
    char provider[101] = {};
    TestToolGetProvider(minidriver, commandLine, provider, sizeof provider);
    const char* reader = soft ? kTestToolSoftLabel : g_context.slot;
    const char* pin = soft ? g_context.testPin : g_context.pin1;
    if (*provider && g_cspRunner)
    {
        g_cspRunner(id, provider, reader, pin);
        return;
    }
    // The three groups repeat the same five families in the same order, so the remainder picks the
    // name: test 8 gives (8 - 1) % 5 = 2, "CSP Encrypt".
    const char* name = kFamilies[(test - 1) % 5];
    const char* first = *provider ? provider : "no provider";
    // The layout pass only places the row with '?' and returns. The real pass reports the same row
    // twice, first '#' and then the final sign.
    if (id & kTestToolLayout)
    {
        TestToolReport(id, name, first, "NONE", '?');
        return;
    }
    TestToolReport(id, name, first, "NONE", '#');
    TestToolReport(id, name, first, "NONE", TestToolIsCancelled() ? 'X' : '-');
}

// Maps a test number to its family and to the slot and PIN of the card or the soft token. Numbers
// without a case, 1 to 15 in kOrder, go to CspTest. The whole id is handed on so that the family
// can see the layout flag.
void RunOne(uint64_t id, const char* commandLine)
{
    const uint64_t test = id & 0xFFFFu;
    const TestToolContext& c = g_context;
    switch (test)
    {
    case 16:
        TestPkcs11Derive(id, c.cardSlot, c.pin1);
        break;
    case 17:
        TestPkcs11Derive(id, c.softSlot, c.testPin);
        break;
    case 18:
        TestPkcs11Sign(id, c.cardSlot, false, c.pin1, c.pin2);
        break;
    case 19:
        // The empty PIN2 leaves out the second signing round on the next slot, which is meant for
        // a reader's second application.
        TestPkcs11Sign(id, c.softSlot, true, c.testPin, "");
        break;
    case 20:
        TestPkcs11Encrypt(id, c.cardSlot, c.pin1);
        break;
    case 21:
        TestPkcs11Encrypt(id, c.softSlot, c.testPin);
        break;
    default:
        CspTest(id, commandLine);
    }
}

// Runs the selected tests in a fixed order, PKCS#11 before CSP, whatever order they were selected
// in. The layout pass and the real pass must visit the same tests in the same order, or results
// would not land on the rows drawn for them.
void Pass(const char* commandLine, uint64_t flags, uint64_t layout)
{
    static const unsigned kOrder[] = {16, 17, 18, 19, 20, 21, 1,  2,  3,  4, 5,
                                      6,  7,  8,  9,  10, 11, 12, 13, 14, 15};
    for (unsigned test : kOrder)
        if (flags & (uint64_t{1} << test))
            RunOne(test | layout, commandLine);
    // TestToolMain reads the counters and the start time after the last pass, so this reset must
    // leave them alone; the full reset with true comes before a run.
    TestToolResetState(false);
}

bool OutputIsTerminal()
{
    return isatty(fileno(CommandConsoleOutput())) != 0;
}

} // namespace

TestToolContext& TestToolRunContext()
{
    return g_context;
}

void TestToolSetCspRunner(TestToolCspRunner runner)
{
    g_cspRunner = runner;
}

// Returns whether any test is selected afterwards. Names add to the flags already set, while a
// hexadecimal mask replaces them; an unknown name or an empty text leaves them unchanged. Callers
// wanting a fresh selection must clear the flags first.
bool TestToolParseSelection(const char* text, uint64_t* flags)
{
    if (!text || !*text)
        return *flags != 0;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    {
        // Bit n selects test n, so "0x30000" selects tests 16 and 17. The value is cut to 32 bits
        // and then sign-extended, so a mask with bit 31 set also sets bits 32 to 63, which belong
        // to no test.
        const uint32_t value = static_cast<uint32_t>(std::strtoul(text + 2, nullptr, 16));
        *flags = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(value)));
        return *flags != 0;
    }
    const std::string name = text;
    if (name == "all")
        *flags |= kCspCard | kCspSoft | kPkcs11Card | kPkcs11Soft;
    else if (name == "all card")
        *flags |= kCspCard | kPkcs11Card;
    else if (name == "all soft")
        *flags |= kCspSoft | kPkcs11Soft;
    else if (name == "all csp")
        *flags |= kCspCard | kCspSoft;
    else if (name == "all pkcs11")
        *flags |= kPkcs11Card | kPkcs11Soft;
    else
        for (unsigned test = 1; test <= 21; ++test)
            if (name == kTestNames[test])
                *flags |= uint64_t{1} << test;
    return *flags != 0;
}

bool TestToolReadLine(const char* prompt, bool masked, char* buffer, size_t limit)
{
    bool cancel = false;
    CommandReadLine(prompt, masked, buffer, limit, &cancel);
    return !cancel;
}

bool TestToolReadNumber(unsigned max, unsigned* value)
{
    const int input = CommandConsoleInput();
    // Drops keys typed ahead, such as those pressed while tests ran, so that they do not answer
    // the menu. Piped input is kept, since it holds the intended answers.
    if (isatty(input))
        tcflush(input, TCIFLUSH);
    bool cancel = false;
    const int number = CommandSelectNumber(static_cast<int>(max), &cancel);
    if (cancel || number < 0)
        return false;
    *value = static_cast<unsigned>(number);
    return true;
}

// A usable "-test" option skips the menu and sets runOnce, which ends the loop in TestToolMain
// after one run. An option that selects nothing falls through to the menu. False means quit or
// cancel.
bool TestToolSelectTests(const char* commandLine, uint64_t* flags, bool* runOnce)
{
    *flags = 0;
    *runOnce = false;
    char test[33] = {};
    if (HelperGetOption(commandLine, "-test", test, sizeof test) && TestToolParseSelection(test, flags))
    {
        *runOnce = true;
        return true;
    }
    Separator();
    CommandPrint("\n Available tests:\n\n");
    const unsigned count = sizeof kMenu / sizeof kMenu[0];
    for (unsigned i = 0; i < count; ++i)
        CommandPrint("%s[%u] %-20s - %s\n", i < 10 ? "    " : "   ", i, kMenu[i].name, kMenu[i].text);
    CommandPrint("\n");
    unsigned choice = 0;
    if (!TestToolReadNumber(count - 1, &choice) || choice == 0)
        return false;
    *flags = 0;
    return TestToolParseSelection(kMenu[choice].name, flags);
}

std::string TestToolTimeText(uint32_t elapsed)
{
    // Rounds to the nearest second, in 64 bits so that adding 500 cannot wrap. For example 3661700
    // ms becomes 3662 s and gives " 1 hours 1 minutes 2 seconds".
    const uint64_t d = uint64_t{elapsed} + 500;
    const uint64_t s = d / 1000;
    char text[96];
    size_t at = 0;
    if (s >= 3600)
        at += std::snprintf(text + at, sizeof text - at, " %u hours", static_cast<unsigned>(d / 3600000));
    if (s >= 60)
        at +=
            std::snprintf(text + at, sizeof text - at, " %u minutes", static_cast<unsigned>((s % 3600) / 60));
    std::snprintf(text + at, sizeof text - at, " %u seconds", static_cast<unsigned>(s % 60));
    return text;
}

// Returns a slot description rather than a number; TestToolGetPins and TestToolPrepare look the
// slot up again from it. A "-slot" value is taken as given, without a check here that such a slot
// exists.
bool TestToolSelectSlot(const char* commandLine, char* description, size_t size)
{
    *description = '\0';
    if (HelperGetOption(commandLine, "-slot", description, size) && *description)
    {
        CommandPrint("\n   %s\n", description);
        return true;
    }
    *description = '\0';
    ClientUse use;
    if (!use.Ready())
        return false;
    CK_SLOT_ID* slots = nullptr;
    const CK_ULONG count = HelperPkcs11GetSlotList(true, &slots);
    std::vector<std::string> usable;
    // Keeps card slots, which lie below 100, and of each group only the base slot, so that a
    // reader with a second application is offered once.
    for (CK_ULONG i = 0; i < count; ++i)
        if (slots[i] < 100 && HelperSlotGroupBase(slots[i]) == slots[i])
            usable.push_back(SlotDescription(slots[i]));
    delete[] slots;
    if (usable.empty())
        return false;
    // With a single usable slot the choice stays 0 and no question is asked.
    unsigned choice = 0;
    if (usable.size() > 1)
    {
        CommandPrint("\n Available:\n\n");
        for (size_t i = 0; i < usable.size(); ++i)
            CommandPrint("    [%u] %s\n", static_cast<unsigned>(i), usable[i].c_str());
        CommandPrint("\n");
        if (!TestToolReadNumber(static_cast<unsigned>(usable.size() - 1), &choice))
            return false;
    }
    std::snprintf(description, size, "%s", usable[choice].c_str());
    CommandPrint("\n   %s\n", description);
    return true;
}

// Both buffers must hold 101 bytes. PINs from the command line are returned without being
// verified, while typed ones are checked against the card. PIN2 stays empty if the reader has no
// second slot.
bool TestToolGetPins(const char* commandLine, const char* description, char* pin1, char* pin2)
{
    *pin1 = *pin2 = '\0';
    if (HelperGetOption(commandLine, "-pin1", pin1, 101))
    {
        if (!HelperGetOption(commandLine, "-pin2", pin2, 101))
            *pin2 = '\0';
        return true;
    }
    ClientUse use;
    if (!use.Ready())
        return false;
    const CK_SLOT_ID slot = HelperPkcs11FindSlotByDescription(description);
    const bool second = HelperPkcs11IsSlotKnown(slot + 1);
    if (second)
    {
        if (!TestToolReadLine("\n   Enter PIN1:", true, pin1, 101) ||
            !TestToolReadLine("\n   Enter PIN2:", true, pin2, 101))
            return false;
    }
    else if (!TestToolReadLine("\n   Enter PIN:", true, pin1, 101))
        return false;
    // PIN1 is checked first, so a wrong one returns before a try is spent on PIN2. An empty PIN2
    // is accepted and not verified.
    if (HelperPkcs11VerifyPin(slot, nullptr, pin1) != CKR_OK)
        return false;
    return !*pin2 || HelperPkcs11VerifyPin(slot + 1, nullptr, pin2) == CKR_OK;
}

bool TestToolGetProvider(bool minidriver, const char* commandLine, char* name, size_t size)
{
    *name = '\0';
    if (minidriver)
        std::snprintf(name, size, "%s", kMinidriverProvider);
    else if (!HelperGetOption(commandLine, "-csp", name, size))
        *name = '\0';
    return *name != '\0';
}

// The process id makes the name differ between tools running at once: id 4660 gives "00001234" in
// the name. The path is worked out anew for setting and removing, so both calls must see the same
// folder. Empty when no folder is available.
std::string TestToolTempConfigPath()
{
    char folder[244] = {};
    if (!TestToolBuildPath(0, nullptr, nullptr, nullptr, folder, sizeof folder))
        return "";
    char name[64];
    std::snprintf(name, sizeof name, "~%s%.8X.cfg", ProductIdentityPrefix(), static_cast<unsigned>(getpid()));
    return std::string(folder) + name;
}

// Puts an empty temporary configuration in place of the local one, or takes it away again.
// Removing without an earlier successful set does nothing and succeeds, so the cleanup can call it
// after any outcome.
bool TestToolSetTempConfig(bool set)
{
    const std::string variable = std::string(ProductIdentityPrefix()) + "configlocal";
    const std::string path = TestToolTempConfigPath();
    if (!set)
    {
        if (!g_tempSet)
            return true;
        g_tempSet = false;
        unlink(path.c_str());
        // The local configuration of before comes back, for the process and
        // the module.
        const std::string previous = g_hadLocal ? g_previousLocal : "";
        HelperSetEnvironment(variable.c_str(), previous.c_str());
        WrapperPkcs11().C_SetVariable(variable.c_str(), previous.c_str());
        return true;
    }
    char folder[244] = {};
    if (path.empty() || !TestToolBuildPath(0, nullptr, nullptr, nullptr, folder, sizeof folder) ||
        !OwnerFolderMake(folder))
        return false;
    // A fresh, owner-only file; whatever lay at the name (a link too) goes.
    unlink(path.c_str());
    // O_EXCL makes the open fail if the name appears again after the unlink, so an existing file
    // is not reused. Mode 0600 limits access to the owner.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    close(fd);
    // Only the first set saves the previous value. A repeated set would otherwise save the
    // temporary path itself and lose the user's configuration. The text is copied because the
    // pointer from getenv may not outlive the change of the variable below.
    if (!g_tempSet)
    {
        const char* previous = std::getenv(variable.c_str());
        g_hadLocal = previous != nullptr;
        g_previousLocal = previous ? previous : "";
    }
    g_tempSet = true;
    HelperSetEnvironment(variable.c_str(), path.c_str());
    WrapperPkcs11().C_SetVariable(variable.c_str(), path.c_str());
    return true;
}

// Succeeds at once if the token already has a visible private key, whatever its CKA_ID, so a pair
// is generated only on a token without one. The caller must hold the client initialised.
bool TestToolCreateDummyKey(const char* description, const char* pin)
{
    DummySession session(description, pin);
    if (session.Handle() == CK_INVALID_HANDLE)
        return false;
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_TOKEN, &yes, sizeof yes}};
    CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
    CK_ULONG count = 0;
    if (WrapperPkcs11().C_FindObjectsInit(session.Handle(), search, 2) == CKR_OK)
    {
        if (WrapperPkcs11().C_FindObjects(session.Handle(), &found, 1, &count) != CKR_OK)
            count = 0;
        // Also called after a failed C_FindObjects, because a session allows one search at a time
        // and an open one would block the next.
        WrapperPkcs11().C_FindObjectsFinal(session.Handle());
    }
    if (count > 0)
        return true;
    CK_ULONG bits = 2048;
    // The public exponent 65537, most significant byte first as PKCS#11 expects for big integers.
    CK_BYTE exponent[] = {0x01, 0x00, 0x01};
    CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &yes, sizeof yes},
                                     {CKA_ID, g_dummyId, sizeof g_dummyId},
                                     {CKA_MODULUS_BITS, &bits, sizeof bits},
                                     {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
    CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &yes, sizeof yes}, {CKA_ID, g_dummyId, sizeof g_dummyId}};
    CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE, privateKey = CK_INVALID_HANDLE;
    return WrapperPkcs11().C_GenerateKeyPair(session.Handle(), &mechanism, publicTemplate, 4, privateTemplate,
                                             2, &publicKey, &privateKey) == CKR_OK;
}

// Removes at most one private and one public key, and only with the dummy id, so keys that were on
// the card before are left in place. A client or login failure shows up as an invalid session and
// ends the call quietly.
void TestToolDeleteDummyKey(const char* description, const char* pin)
{
    ClientUse use;
    DummySession session(description, pin);
    if (session.Handle() == CK_INVALID_HANDLE)
        return;
    for (CK_OBJECT_CLASS keyClass : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY})
    {
        CK_ATTRIBUTE search[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                                 {CKA_ID, g_dummyId, sizeof g_dummyId}};
        CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
        CK_ULONG count = 0;
        if (WrapperPkcs11().C_FindObjectsInit(session.Handle(), search, 2) != CKR_OK)
            continue;
        if (WrapperPkcs11().C_FindObjects(session.Handle(), &found, 1, &count) != CKR_OK)
            count = 0;
        // The search is closed before the object is destroyed; the handle found remains usable for
        // C_DestroyObject.
        WrapperPkcs11().C_FindObjectsFinal(session.Handle());
        if (count > 0)
            WrapperPkcs11().C_DestroyObject(session.Handle(), found);
    }
}

// Finds the token by its label instead of using g_context.softSlot, so it also removes one left by
// a preparation that stopped before that slot was stored. Soft token slots start at 100, which
// lets 0 stand for "not found".
void TestToolDeleteSoftToken()
{
    CK_SLOT_ID* slots = nullptr;
    const CK_ULONG count = HelperPkcs11GetSlotList(true, &slots);
    CK_SLOT_ID target = 0;
    for (CK_ULONG i = 0; i < count && !target; ++i)
    {
        CK_TOKEN_INFO info{};
        if (slots[i] >= 100 && WrapperPkcs11().C_GetTokenInfo(slots[i], &info) == CKR_OK &&
            Trimmed(info.label, sizeof info.label) == kTestToolSoftLabel)
            target = slots[i];
    }
    delete[] slots;
    if (target)
        HelperPkcs11DeleteSoftToken(target);
}

// Gives the soft token one 1024-bit and one 2048-bit RSA pair. The first failure, login included,
// skips the remaining sizes, but the session is closed in every case once it was opened.
bool TestToolSeedSoftToken(CK_SLOT_ID slot, const char* pin)
{
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    if (WrapperPkcs11().C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                      &session) != CKR_OK)
        return false;
    bool made =
        WrapperPkcs11().C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)),
                                static_cast<CK_ULONG>(std::strlen(pin))) == CKR_OK;
    for (CK_ULONG bits : {1024ul, 2048ul})
    {
        if (!made)
            break;
        CK_BBOOL yes = CK_TRUE;
        CK_BYTE exponent[] = {0x01, 0x00, 0x01};
        // The families look for keys by their public halves, so CKA_VERIFY and CKA_ENCRYPT must be
        // set here for both signing and encryption tests to find the pair.
        CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &yes, sizeof yes},
                                         {CKA_MODULUS_BITS, &bits, sizeof bits},
                                         {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                                         {CKA_VERIFY, &yes, sizeof yes},
                                         {CKA_ENCRYPT, &yes, sizeof yes}};
        CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &yes, sizeof yes},
                                          {CKA_PRIVATE, &yes, sizeof yes},
                                          {CKA_SIGN, &yes, sizeof yes},
                                          {CKA_DECRYPT, &yes, sizeof yes}};
        CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE, privateKey = CK_INVALID_HANDLE;
        // Neither template sets a CKA_ID, yet the families go from a public key to its private
        // partner by that attribute. A failed id update therefore counts as a failed seed.
        made = WrapperPkcs11().C_GenerateKeyPair(session, &mechanism, publicTemplate, 5, privateTemplate, 4,
                                                 &publicKey, &privateKey) == CKR_OK &&
               HelperPkcs11UpdateKeyId(session, CKK_RSA, publicKey, privateKey, nullptr, 0);
    }
    WrapperPkcs11().C_CloseSession(session);
    return made;
}

// Sets up what the selected tests need and stores the slots in g_context. A failure returns with
// the earlier steps still in place; TestToolRunTests cleans up whether or not this succeeded.
bool TestToolPrepare(const char* commandLine, uint64_t flags)
{
    if (HelperGetOption(commandLine, "-noprepare", nullptr, 0))
        return true;
    if (!TestToolSetTempConfig(true))
        return false;
    ClientUse use;
    if (!use.Ready())
        return false;
    // The token has to exist before its slot can be looked up and seeded below. An older one with
    // this label is replaced.
    if (Selected(flags, kTestToolSoftTests))
    {
        CK_SLOT_ID slot = 0;
        if (HelperPkcs11CreateSoftToken(SOFT_TOKEN_MODE_REPLACE, kTestToolSoftLabel,
                                        static_cast<uint32_t>(std::strlen(g_context.testPin)), 32, 0,
                                        &slot) != CKR_OK)
            return false;
    }
    // Slot 0 counts as "not found" in both lookups, so the assignment doubles as the check.
    if (*g_context.slot && !(g_context.cardSlot = HelperPkcs11FindSlotByDescription(g_context.slot)))
        return false;
    if (Selected(flags, kTestToolSoftTests) &&
        (!(g_context.softSlot = HelperPkcs11FindSlotByDescription(kTestToolSoftLabel)) ||
         !TestToolSeedSoftToken(g_context.softSlot, g_context.testPin)))
        return false;
    if (Selected(flags, kTestToolMinidriverTests))
        return TestToolCreateDummyKey(g_context.slot, g_context.pin1);
    return true;
}

void TestToolRunTests(const char* commandLine, uint64_t flags)
{
    Separator();
    TestToolContext& c = g_context;
    // The test PIN was chosen by TestToolMain before this call, so it is carried over the reset
    // that clears slots and PINs of the previous run.
    const std::string keep(c.testPin);
    c = TestToolContext();
    std::snprintf(c.testPin, sizeof c.testPin, "%s", keep.c_str());
    c.flags = flags;
    if (Selected(flags, kTestToolCardTests) && (!TestToolSelectSlot(commandLine, c.slot, sizeof c.slot) ||
                                                !TestToolGetPins(commandLine, c.slot, c.pin1, c.pin2)))
    {
        CommandPrint("\n");
        return;
    }
    const bool prepared = TestToolPrepare(commandLine, flags);
    if (prepared)
    {
        // Starts only after the slot and PIN questions, which need normal line input, and ends
        // with this block, before the menu can ask again.
        KeyMode keys;
        const bool terminal = OutputIsTerminal();
        // The layout pass draws the grid only where the cursor can go back.
        if (terminal)
        {
            // An octal escape takes at most three digits, so this is ESC followed by '7', which
            // saves the cursor; ESC '8' below restores it. The real pass then writes over the
            // grid.
            CommandPrint("\0337");
            Pass(commandLine, flags, kTestToolLayout);
            CommandPrint("\0338");
        }
        Pass(commandLine, flags, 0);
    }
    {
        // The block finalises the client before the temporary configuration is taken away below.
        ClientUse use;
        if (use.Ready())
        {
            if (Selected(flags, kTestToolSoftTests))
                TestToolDeleteSoftToken();
            if (Selected(flags, kTestToolMinidriverTests))
                TestToolDeleteDummyKey(c.slot, c.pin1);
        }
    }
    TestToolSetTempConfig(false);
    CommandPrint("\n");
}

// Loops over selection, run and summary until the user quits, or stops after one run when "-test"
// selected the tests. The returned code becomes 1 only in that single-run case with a failed test;
// unsupported variants do not affect it.
int TestToolMain(const char* commandLine)
{
    Separator();
    char version[64] = {};
    HelperGetFileVersion(nullptr, 3, false, true, false, version, sizeof version);
    CommandPrint("\n %s v%s Test Tool\n", ProductIdentityAgentName(), version);
    int code = 0;
    for (;;)
    {
        uint64_t flags = 0;
        bool runOnce = false;
        if (!TestToolSelectTests(commandLine, &flags, &runOnce))
            break;
        // Clears the counters of the previous round, so each summary covers one run.
        TestToolResetState(true);
        ChooseTestPin(g_context.testPin, sizeof g_context.testPin);
        TestToolRunTests(commandLine, flags);
        std::memset(g_context.testPin, 0, sizeof g_context.testPin);
        std::memset(g_context.pin1, 0, sizeof g_context.pin1);
        std::memset(g_context.pin2, 0, sizeof g_context.pin2);
        TestToolWriteJUnit();
        const TestToolStateRecord& state = TestToolState();
        Separator();
        CommandPrint("\n Status: %u success %u failed %u unsupported\n", static_cast<unsigned>(state.success),
                     static_cast<unsigned>(state.failed), static_cast<unsigned>(state.unsupported));
        CommandPrint("\n Time:%s", TestToolTimeText(HelperMillisecondsSince(state.start)).c_str());
        // Unsupported variants are left out: 30 successes, 10 failures and 5 unsupported give 3000
        // / 40 = 75. The division rounds down, and testing for a success first avoids dividing by
        // zero when nothing ran.
        const unsigned percent =
            state.success ? static_cast<unsigned>(state.success * 100 / (state.success + state.failed)) : 0;
        CommandPrint("\n\n Result %u%% success\n", percent);
        if (runOnce)
        {
            code = state.failed ? 1 : 0;
            break;
        }
    }
    return code;
}

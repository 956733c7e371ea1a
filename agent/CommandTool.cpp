/*
 * Drives a console tool that shows and changes smart card tokens: it takes an action from the
 * command line or a menu, lets the user pick a token where one is needed, and runs the action
 * through the process-wide PKCS#11 client. A named action runs once, while the menu comes back
 * after each action. A single cancel flag passes from the main loop down to the prompts, and the
 * loop ends when it returns set. Sessions and typed secrets live in objects that close or wipe
 * them on destruction, so an action may return at any step. The trace action calls a listener that
 * must have been registered first.
 */
#include "agent/CommandTool.h"

#include "agent/ConsoleInput.h"
#include "client/CWrapperPkcs11.h"
#include "client/CertificateIds.h"
#include "client/CertificateMoverTexts.h"
#include "client/SlotHelpers.h"
#include "client/TokenHelpers.h"
#include "client/TokenSlots.h"
#include "client/TokenTexts.h"
#include "der/x509/CCertificate.h"
#include "der/x509/CertificateQueries.h"
#include "foundation/config/CConfig.h"
#include "foundation/config/CSettingsReader.h"
#include "foundation/config/SettingRow.h"
#include "foundation/helper/CommandLine.h"
#include "foundation/helper/DigitGroups.h"
#include "foundation/helper/Encoding.h"
#include "foundation/helper/MachineId.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/Programs.h"
#include "foundation/helper/Version.h"
#include "foundation/language/Language.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "foundation/util/StringUtil.h"
#include "pkcs11/types/Pkcs11Names.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr const char* kSeparator =
    "\n======================================================================\n";
// Stands for "nothing was run", so it is also the tool's result when the user quits at the first
// menu. Its value is that of CKR_FUNCTION_FAILED, so a caller cannot tell the two apart.
constexpr CK_RV kNoAction = CKR_FUNCTION_FAILED;
// SelectToken applies its slot-group test below this number only.
constexpr CK_SLOT_ID kFirstSoftTokenSlot = 100;
constexpr size_t kSecretRoom = 256;
// Room for the shorter PIN prompts and for the SO PIN, in text form as well as decoded, in
// InitToken.
constexpr size_t kShortPinRoom = 64;

// The built-in SO PINs and management keys of the card families: settings,
// so that an installation sets the real ones of its cards.  The defaults are
// placeholders.
constexpr SettingRow kSoPinCardOs =
    SettingText("CommandTool", "DefaultSoPinCardOS", "0x31323334353637383132333435363738", 100);
constexpr SettingRow kSoPinYubiKey = SettingText("CommandTool", "DefaultSoPinYubiKey",
                                                 "0x010203040506070801020304050607080102030405060708", 100);
constexpr SettingRow kSoPinNet =
    SettingText("CommandTool", "DefaultSoPinNet", "0x000000000000000000000000000000000000000000000000", 100);
constexpr SettingRow kSoPinOther =
    SettingText("CommandTool", "DefaultSoPin", "0x00000000000000000000000000000000", 100);
// These three rows are TraceListen's starting values; "-address", "-port" and "-trace" override
// them.
constexpr SettingRow kTraceAddress = SettingText("Trace Server", "Address", "localhost", 260);
constexpr SettingRow kTracePort = SettingText("Trace Server", "Port", "8888", 32);
constexpr SettingRow kTraceTarget = SettingText("Trace", "File", "server", 260);

// Null until CommandSetTraceListener is called; TraceListen reports an error while it is.
CommandTraceListener g_traceListener = nullptr;

// A secret typed at the console, wiped when it goes.
struct Secret
{
    char text[kSecretRoom] = {};
    size_t length = 0;
    ~Secret() { SecureWipe(text, sizeof text); }
    bool Read(const char* prompt, size_t room, bool* cancel)
    {
        // The minimum keeps a larger room from reaching past the buffer.
        length = CommandReadLine(prompt, true, text, std::min(room, sizeof text), cancel);
        // False means cancelled and nothing else: an empty entry counts as read and goes to the
        // token with length 0.
        return !*cancel;
    }
    CK_UTF8CHAR_PTR Bytes() { return reinterpret_cast<CK_UTF8CHAR_PTR>(text); }
};

CWrapperPkcs11& Client()
{
    return WrapperPkcs11();
}

// A session of the client, closed when it goes.
class Session
{
public:
    Session(CK_SLOT_ID slot, CK_FLAGS flags)
    {
        // The serial flag is added here for all callers, because PKCS#11 refuses to open a session
        // without it.
        m_rv = Client().C_OpenSession(slot, flags | CKF_SERIAL_SESSION, nullptr, nullptr, &m_handle);
    }
    ~Session()
    {
        // Only a session that was really opened may be closed.
        if (m_rv == CKR_OK)
            Client().C_CloseSession(m_handle);
    }
    // A copy would close the same handle twice.
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    bool Open() const { return m_rv == CKR_OK; }
    CK_RV Result() const { return m_rv; }
    CK_SESSION_HANDLE Handle() const { return m_handle; }

private:
    CK_SESSION_HANDLE m_handle = 0;
    CK_RV m_rv = CKR_FUNCTION_FAILED;
};

// Declared ahead of its definition because PinSession prints a label through it.
std::string Field(const CK_UTF8CHAR* field, size_t length);

// The read-write session of a PIN action, opened once the token
// information is read; its header "<title> <label>" is printed then.
class PinSession : public Session
{
public:
    PinSession(CK_SLOT_ID slot, const char* title) : Session(slot, CKF_RW_SESSION)
    {
        CK_TOKEN_INFO info{};
        // Ready needs both steps, and the token is not asked when the open failed. In that case no
        // header is printed, and the PIN actions return kNoAction.
        m_ready = Open() && Client().C_GetTokenInfo(slot, &info) == CKR_OK;
        if (m_ready)
            CommandPrint("%s\n %s %s\n\n", kSeparator, title, Field(info.label, sizeof info.label).c_str());
    }
    bool Ready() const { return m_ready; }

private:
    bool m_ready = false;
};

// The extra byte leaves room for a terminator. The result ends at the first zero byte of the
// converted text.
std::string Padded(const CK_UTF8CHAR* field, size_t length)
{
    std::vector<char> text(length + 1);
    HelperPkcs11PaddedText(field, length, text.data());
    return text.data();
}

// Takes exactly length bytes, padding included, because PKCS#11 fields carry no terminator.
std::string Field(const CK_UTF8CHAR* field, size_t length)
{
    return std::string(reinterpret_cast<const char*>(field), length);
}

// "major%10.minor/10.minor%10", five characters.
std::string VersionText(const CK_VERSION& version)
{
    // Major 4 with minor 12 gives "4.1.2", and major 5 with minor 4 gives "5.0.4". Each part is
    // cut to one digit, and CommandInitParameters relies on that when it takes the first 3 or the
    // first 1 characters.
    char text[8];
    std::snprintf(text, sizeof text, "%u.%u.%u", version.major % 10u, (version.minor / 10u) % 10u,
                  version.minor % 10u);
    return text;
}

void PrintError(const char* message, CK_RV rv = CKR_OK, CK_SLOT_ID slot = 0, bool pinState = false)
{
    std::string text = std::string("\n ERROR - ") + message;
    if (rv != CKR_OK)
        text += std::string(": ") + Pkcs11ReturnCodeName(rv);
    if (slot != 0 && pinState)
    {
        // The token is asked again, since the failed attempt may itself have changed the PIN
        // flags.
        CK_TOKEN_INFO info{};
        if (Client().C_GetTokenInfo(slot, &info) == CKR_OK)
        {
            // Tested from the gravest state down, so only the gravest is named when several flags
            // are set.
            if (info.flags & CKF_USER_PIN_LOCKED)
                text += " (PIN LOCKED)";
            else if (info.flags & CKF_USER_PIN_FINAL_TRY)
                text += " (PIN FINAL TRY)";
            else if (info.flags & CKF_USER_PIN_COUNT_LOW)
                text += " (PIN COUNT LOW)";
        }
    }
    text += "\n";
    if (rv != CKR_OK)
        text += "\n";
    CommandPrintToError("%s", text.c_str());
}

void PrintInfo(const char* message)
{
    CommandPrint("%s\n INFO - %s\n", kSeparator, message);
}

// The order must follow the COMMAND_ values from 1 upwards, because NamedAction returns the index
// plus one: "view" gives 1 and "trace" gives 9.
const char* const kActionWords[] = {"view", "change",  "unlock", "list", "keys",
                                    "init", "expired", "system", "trace"};

// The named action, COMMAND_QUIT for none; -1 for an unknown word.
int NamedAction(const char* commandLine)
{
    char word[32] = {};
    // With no word given, the quit code stands for "nothing named", and CommandTool then shows the
    // menu.
    if (!HelperGetOption(commandLine, "-command", word, sizeof word) || !*word)
        return COMMAND_QUIT;
    for (size_t i = 0; i < sizeof kActionWords / sizeof kActionWords[0]; ++i)
        if (std::strcmp(word, kActionWords[i]) == 0)
            return static_cast<int>(i) + 1;
    // Built from the same table as the lookup, so the message cannot fall out of step with the
    // accepted words.
    std::string words;
    for (const char* known : kActionWords)
        words += std::string(words.empty() ? "" : ", ") + known;
    CommandPrintToError("\n ERROR - Unknown command '%s'\n Commands: %s\n", word, words.c_str());
    return -1;
}

int SelectAction(bool* cancel)
{
    CommandPrint("%s\n Available commands:\n\n", kSeparator);
    CommandPrint("    [0] quit    - Quit with no action\n"
                 "    [1] system  - View system information\n"
                 "    [2] view    - View token information\n"
                 "    [3] change  - Change PIN for your token\n"
                 "    [4] unlock  - Unlock PIN for your token\n"
                 "    [5] list    - List certificates for your token\n"
                 "    [6] keys    - List private keys for your token\n"
                 "    [7] init    - Reinitialize your token (with default SO PIN)\n"
                 "    [8] expired - Set PIN expired for your token\n\n");
    // The menu has an order of its own, so the typed number is mapped: 1 gives COMMAND_SYSTEM and
    // 2 gives COMMAND_VIEW. A new entry needs the printed text, this array and the limit 8 below
    // changed together. The trace action is not in the menu and runs only when named.
    static const int kMenu[] = {COMMAND_QUIT, COMMAND_SYSTEM, COMMAND_VIEW, COMMAND_CHANGE, COMMAND_UNLOCK,
                                COMMAND_LIST, COMMAND_KEYS,   COMMAND_INIT, COMMAND_EXPIRED};
    const int number = CommandSelectNumber(8, cancel);
    // A negative number means no choice and must not be used as an index.
    return number < 0 ? COMMAND_QUIT : kMenu[number];
}

// Returns the chosen slot, or 0 when there is nothing to choose or nothing was chosen; the caller
// skips the action on 0. The numbers shown to the user are positions in the filtered list, not
// slot IDs.
CK_SLOT_ID SelectToken(const char* commandLine, int action, bool* cancel)
{
    char text[8] = {};
    if (HelperGetOption(commandLine, "-slotid", text, sizeof text))
    {
        // A slot other than 0 is returned at once, without the list and its filters. A 0, or text
        // that is no number, falls through to the selection.
        const CK_SLOT_ID given = std::strtoul(text, nullptr, 10);
        if (given != 0)
            return given;
    }
    CK_SLOT_ID* list = nullptr;
    const CK_ULONG count = HelperPkcs11GetSlotList(true, &list);
    // Copied into a vector so that the helper's array can be released at once, ahead of all the
    // returns below.
    const std::vector<CK_SLOT_ID> slots(list, list + count);
    delete[] list;
    const bool ownTokens = action == COMMAND_INIT || action == COMMAND_EXPIRED;
    struct Entry
    {
        CK_SLOT_ID slot;
        bool known;
        std::string label;
        std::string description;
    };
    std::vector<Entry> entries;
    for (CK_SLOT_ID slot : slots)
    {
        // For init and expired, a slot below 100 stays only when it is the base of its group, so a
        // group is offered once: if the base of slot 2 is slot 1, only 1 is listed.
        if (ownTokens && slot < kFirstSoftTokenSlot && HelperSlotGroupBase(slot) != slot)
            continue;
        CK_SLOT_INFO slotInfo{};
        CK_TOKEN_INFO tokenInfo{};
        // A slot whose information cannot be read passes the next two filters, is shown as UNKNOWN
        // and can still be chosen.
        const bool known = Client().C_GetSlotInfo(slot, &slotInfo) == CKR_OK &&
                           Client().C_GetTokenInfo(slot, &tokenInfo) == CKR_OK;
        // Unlocking is offered for hardware slots only.
        if (known && action == COMMAND_UNLOCK && !(slotInfo.flags & CKF_HW_SLOT))
            continue;
        // Applies to all actions, so a write-protected token is not offered for viewing either.
        if (known && (tokenInfo.flags & CKF_WRITE_PROTECTED))
            continue;
        Entry entry{slot, known, {}, {}};
        if (known)
        {
            char label[sizeof tokenInfo.label + 1];
            HelperPkcs11PaddedText(tokenInfo.label, sizeof tokenInfo.label, label);
            CertificateMoverTrimLabel(label, ownTokens);
            entry.label = label;
            entry.description = Padded(slotInfo.slotDescription, sizeof slotInfo.slotDescription);
        }
        entries.push_back(entry);
    }
    CommandPrint("%s", kSeparator);
    if (entries.empty())
    {
        PrintError("No tokens available");
        return 0;
    }
    // The widest label sets the column width that "%-*s" takes below, so the descriptions line up.
    size_t width = 0;
    for (const Entry& entry : entries)
        width = std::max(width, entry.label.size());
    CommandPrint("\n Available tokens:\n\n");
    for (size_t i = 0; i < entries.size(); ++i)
    {
        if (!entries[i].known)
            CommandPrint("    [%d] UNKNOWN\n", static_cast<int>(i));
        else
            CommandPrint("    [%d] %-*s - %s\n", static_cast<int>(i), static_cast<int>(width),
                         entries[i].label.c_str(), entries[i].description.c_str());
    }
    CommandPrint("\n");
    // A single token is printed and then taken without a question.
    if (entries.size() == 1)
        return entries[0].slot;
    // The highest valid number is the count less one, since the list starts at 0.
    const int number = CommandSelectNumber(static_cast<int>(entries.size()) - 1, cancel);
    return number < 0 ? 0 : entries[static_cast<size_t>(number)].slot;
}

int SelectUnlockMode(const char* commandLine, bool* cancel)
{
    char mode[32] = {};
    // A word other than the two known ones is not an error; the question below is asked instead.
    if (HelperGetOption(commandLine, "-mode", mode, sizeof mode))
    {
        if (std::strcmp(mode, "normal") == 0)
            return 0;
        if (std::strcmp(mode, "challenge") == 0)
            return 1;
    }
    CommandPrint("%s\n Available modes:\n\n"
                 "    [0] normal    - Use normal PUK to unlock PIN\n"
                 "    [1] challenge - Use challenge/response to unlock PIN\n\n",
                 kSeparator);
    // 0 and 1 are also what the words above give, and RunAction takes 1 as challenge.
    return CommandSelectNumber(1, cancel);
}

// Logs the session in with a PIN typed at the console until the token takes
// it; CKR_PIN_LOCKED or a cancel gives up.  The login's result; the PIN
// typed stays in pin.
CK_RV LoginLoop(const Session& session, CK_SLOT_ID slot, const char* prompt, size_t room, Secret& pin,
                bool* cancel)
{
    for (;;)
    {
        if (!pin.Read(prompt, room, cancel))
            return CKR_FUNCTION_CANCELED;
        const CK_RV rv = Client().C_Login(session.Handle(), CKU_USER, pin.Bytes(), pin.length);
        // Being logged in already counts as success, because PKCS#11 shares the login state among
        // the application's sessions on a token.
        if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN)
            return CKR_OK;
        PrintError("Login failed", rv, slot, true);
        // More typing cannot help on a locked PIN. Setting cancel ends the main loop as well and
        // not just this action.
        if (rv == CKR_PIN_LOCKED)
        {
            *cancel = true;
            return rv;
        }
    }
}

// The new PIN, typed twice until both agree.
bool NewPinStep(Secret& pin, bool* cancel)
{
    for (;;)
    {
        // Made anew in each round, so an entry that did not match is wiped before the next
        // question.
        Secret confirm;
        if (!pin.Read("   Enter new PIN:  ", kSecretRoom, cancel) ||
            !confirm.Read("   Confirm new PIN:", kSecretRoom, cancel))
            return false;
        // Lengths are compared first, so that memcmp runs over a length both entries have. Without
        // that test "1234" would match "12345".
        if (pin.length == confirm.length && std::memcmp(pin.text, confirm.text, pin.length) == 0)
            return true;
        PrintError("New and confirm PIN not equal");
    }
}

CK_RV ViewToken(CK_SLOT_ID slot)
{
    CK_SLOT_INFO slotInfo{};
    CK_TOKEN_INFO info{};
    CK_RV rv = Client().C_GetSlotInfo(slot, &slotInfo);
    if (rv == CKR_OK)
        rv = Client().C_GetTokenInfo(slot, &info);
    // Covers both calls: the token is asked only when the slot answered, and rv holds the first
    // failure.
    if (rv != CKR_OK)
    {
        PrintError("Get token info failed", rv);
        return rv;
    }
    CommandPrint("%s\n Token Information\n\n", kSeparator);
    // Reader, model and manufacturer are shown for hardware slots only.
    if (slotInfo.flags & CKF_HW_SLOT)
    {
        // Prints the first 32 of the field's 64 bytes.
        CommandPrint("    Reader:       %s\n", Field(slotInfo.slotDescription, 32).c_str());
        CommandPrint("    Model:        %s %s\n", Field(info.model, sizeof info.model).c_str(),
                     VersionText(info.hardwareVersion).c_str());
        CommandPrint("    Manufacturer: %s\n\n",
                     Field(info.manufacturerID, sizeof info.manufacturerID).c_str());
    }
    CommandPrint("    Slot ID:      %d\n", static_cast<int>(slot));
    CommandPrint("    Label:        %s\n", Field(info.label, sizeof info.label).c_str());
    char serial[64] = {};
    // The helper's serial number is preferred; the token's own field, printed without grouping, is
    // the fallback.
    if (HelperGetSerialNumber(slot, serial, sizeof serial))
    {
        // Groups the digits within the buffer, so it is given the full size and not the text's
        // length.
        HelperGroupDigits(serial, sizeof serial);
        CommandPrint("    Number:       %s\n", serial);
    }
    else
        CommandPrint("    Number:       %s\n", Field(info.serialNumber, sizeof info.serialNumber).c_str());
    // The four tests are independent, so more than one status line can appear, unlike in
    // PrintError.
    if (info.flags & CKF_USER_PIN_LOCKED)
        CommandPrint("    Status:       PIN LOCKED\n");
    if (info.flags & CKF_USER_PIN_FINAL_TRY)
        CommandPrint("    Status:       PIN FINAL TRY\n");
    if (info.flags & CKF_USER_PIN_COUNT_LOW)
        CommandPrint("    Status:       PIN COUNT LOW\n");
    if (info.flags & CKF_USER_PIN_TO_BE_CHANGED)
        CommandPrint("    Status:       PIN TO BE CHANGED\n");
    return CKR_OK;
}

CK_RV ChangePin(CK_SLOT_ID slot, bool* cancel)
{
    PinSession session(slot, "Change PIN for");
    if (!session.Ready())
        return kNoAction;
    Secret old;
    // The login proves the old PIN before a new one is asked for. The text is kept because
    // C_SetPIN needs it again.
    CK_RV rv = LoginLoop(session, slot, "   Enter old PIN:", kSecretRoom, old, cancel);
    if (rv != CKR_OK)
        return rv;
    CommandPrint("\n");
    // If the token refuses the new PIN, only the new one is asked for again. The loop ends on
    // success or cancel.
    for (;;)
    {
        Secret pin;
        if (!NewPinStep(pin, cancel))
            return CKR_FUNCTION_CANCELED;
        rv = Client().C_SetPIN(session.Handle(), old.Bytes(), old.length, pin.Bytes(), pin.length);
        if (rv == CKR_OK)
        {
            PrintInfo("Pin changed");
            return rv;
        }
        PrintError("Set pin failed", rv, slot, true);
    }
}

CK_RV UnlockNormal(CK_SLOT_ID slot, bool* cancel)
{
    PinSession session(slot, "Unlock PIN for");
    if (!session.Ready())
        return kNoAction;
    for (;;)
    {
        // Both secrets belong to one round: after a failure they are wiped, and the PUK has to be
        // typed again.
        Secret puk;
        Secret pin;
        if (!puk.Read("   Enter PUK:", kSecretRoom, cancel) || !NewPinStep(pin, cancel))
            return CKR_FUNCTION_CANCELED;
        // C_UnlockPIN is not among the standard PKCS#11 functions, so the loaded module has to
        // offer it as an extension. No login comes before it; the PUK is sent with the call.
        const CK_RV rv =
            Client().C_UnlockPIN(session.Handle(), puk.Bytes(), puk.length, pin.Bytes(), pin.length);
        if (rv == CKR_OK)
        {
            PrintInfo("Pin unlocked");
            return rv;
        }
        PrintError("Unlock pin failed", rv, slot, true);
    }
}

CK_RV UnlockChallenge(CK_SLOT_ID slot, bool* cancel)
{
    PinSession session(slot, "Unlock PIN for");
    if (!session.Ready())
        return kNoAction;
    constexpr CK_ULONG kUnlockSeconds = 180;
    for (;;)
    {
        // The timeout has to span the challenge, the typed response and the new PIN. Once it is
        // set, each path, the next round included, first puts it back to 0.
        CK_RV rv = Client().C_SetTokenTimeout(slot, kUnlockSeconds);
        if (rv != CKR_OK)
        {
            PrintError("Unable to initiate unlock pin", rv);
            return rv;
        }
        unsigned char challenge[8] = {};
        CK_ULONG challengeLength = sizeof challenge;
        // Each round asks for a new challenge, so a response to an earlier one is of no use after
        // a failure.
        rv = Client().C_GenerateChallenge(session.Handle(), challenge, &challengeLength);
        if (rv != CKR_OK)
        {
            Client().C_SetTokenTimeout(slot, 0);
            PrintError("Unable to initiate unlock pin", rv);
            return rv;
        }
        char hex[64] = {};
        // 8 bytes give 16 hex digits, which are then grouped for reading. The minimum guards
        // against a reported length beyond the buffer.
        HexEncode(challenge, std::min<CK_ULONG>(challengeLength, sizeof challenge), hex, sizeof hex);
        HelperGroupDigits(hex, sizeof hex);
        CommandPrint("    Challenge:       %s\n\n", hex);
        char response[kSecretRoom] = {};
        Secret pin;
        CommandReadLine("   Enter response: ", false, response, sizeof response, cancel);
        if (*cancel || !NewPinStep(pin, cancel))
        {
            Client().C_SetTokenTimeout(slot, 0);
            return CKR_FUNCTION_CANCELED;
        }
        unsigned char answer[8] = {};
        // Reads at most 16 hex digits, the 8 bytes that answer holds. When decoding gives no
        // bytes, the length passed on is 0 and the token decides.
        const int64_t answerLength =
            HexDecode(response, std::min<size_t>(std::strlen(response), 16), answer, sizeof answer);
        // The decoded response takes the place that the PUK has in UnlockNormal.
        rv = Client().C_UnlockPIN(session.Handle(), answer, answerLength > 0 ? CK_ULONG(answerLength) : 0,
                                  pin.Bytes(), pin.length);
        // Wiped before the result is looked at, so success and failure are both covered.
        SecureWipe(answer, sizeof answer);
        Client().C_SetTokenTimeout(slot, 0);
        if (rv == CKR_OK)
        {
            PrintInfo("Pin unlocked");
            return rv;
        }
        PrintError("Unlock pin failed", rv, slot, true);
    }
}

// The attribute values of an object: their lengths first, then the values.
bool ReadAttributes(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, std::vector<CK_ATTRIBUTE>& attributes,
                    std::vector<std::vector<unsigned char>>& values)
{
    // Cleared on entry because a caller may come back with the same list, as ListKeys does, and
    // old pointers would turn the length query into a read.
    for (CK_ATTRIBUTE& attribute : attributes)
    {
        attribute.pValue = nullptr;
        attribute.ulValueLen = 0;
    }
    // One attribute the token does not know makes the whole call fail, so false does not mean that
    // the object is unreadable.
    if (Client().C_GetAttributeValue(session, object, attributes.data(), attributes.size()) != CKR_OK)
        return false;
    values.assign(attributes.size(), {});
    for (size_t i = 0; i < attributes.size(); ++i)
    {
        // The marker for "unavailable" has all bits set, and adding 1 below would wrap it to 0, so
        // it is turned into an empty value first.
        if (attributes[i].ulValueLen == CK_UNAVAILABLE_INFORMATION)
            attributes[i].ulValueLen = 0;
        // The extra byte keeps the pointer from being null for an empty value.
        values[i].resize(attributes[i].ulValueLen + 1);
        attributes[i].pValue = values[i].data();
    }
    if (Client().C_GetAttributeValue(session, object, attributes.data(), attributes.size()) != CKR_OK)
        return false;
    // Drops the extra byte and keeps the lengths that the second call reported.
    for (size_t i = 0; i < attributes.size(); ++i)
        values[i].resize(attributes[i].ulValueLen);
    return true;
}

std::vector<CK_OBJECT_HANDLE> FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass)
{
    // Handles are gathered and the search is ended before anything is returned, so the caller may
    // start a new search in the same session. A search that cannot start gives an empty list.
    std::vector<CK_OBJECT_HANDLE> found;
    CK_ATTRIBUTE search = {CKA_CLASS, &objectClass, sizeof objectClass};
    if (Client().C_FindObjectsInit(session, &search, 1) != CKR_OK)
        return found;
    CK_OBJECT_HANDLE object = 0;
    CK_ULONG count = 0;
    while (Client().C_FindObjects(session, &object, 1, &count) == CKR_OK && count == 1)
        found.push_back(object);
    Client().C_FindObjectsFinal(session);
    return found;
}

std::string Text(const std::vector<unsigned char>& value)
{
    return Padded(value.data(), value.size());
}

std::string IdText(const std::vector<unsigned char>& value)
{
    char text[256] = {};
    CertificateMoverFormatId(value.data(), value.size(), text, sizeof text);
    return text;
}

// An empty value reads as false, which is how flags that a token does not answer are shown.
const char* Truth(const std::vector<unsigned char>& value)
{
    return !value.empty() && value[0] ? "true" : "false";
}

CK_RV ListCertificates(CK_SLOT_ID slot)
{
    Session session(slot, 0);
    if (!session.Open())
        return CKR_OK;
    LanguageRelease();
    char first[64];
    // The text is not used; asking for it after the release brings the language module back before
    // the listing begins.
    LanguageGetString(1, first, sizeof first);
    CommandPrint("%s\n Certificates\n", kSeparator);
    int number = 0;
    for (CK_OBJECT_HANDLE object : FindObjects(session.Handle(), CKO_CERTIFICATE))
    {
        // values keeps this order, so the indexes below depend on it: 0 is the certificate, 1 the
        // label, 2 the ID and 3 the modifiable flag.
        std::vector<CK_ATTRIBUTE> attributes = {{CKA_VALUE, nullptr, 0},
                                                {CKA_LABEL, nullptr, 0},
                                                {CKA_ID, nullptr, 0},
                                                {CKA_MODIFIABLE, nullptr, 0}};
        std::vector<std::vector<unsigned char>> values;
        // Skipped without using up a number, so the printed numbers have no gaps.
        if (!ReadAttributes(session.Handle(), object, attributes, values))
            continue;
        CommandPrint("\n    [%d] Label:      %s\n", number++,
                     CommandWrapText(Text(values[1]).c_str(), 20).c_str());
        CommandPrint("        Key ID:     %s\n", IdText(values[2]).c_str());
        CommandPrint("        Modifiable: %s\n", Truth(values[3]));
        CCertificate* record = CertificateCreate(values[0].data(), values[0].size());
        // For bytes that cannot be parsed, the three lines above remain as the whole entry.
        if (!record)
            continue;
        char name[256] = {};
        CertificateGetName(record, name, sizeof name);
        char notBefore[64] = {};
        char notAfter[64] = {};
        record->GetValidityText(notBefore, sizeof notBefore, notAfter, sizeof notAfter, true);
        // Freed as soon as name and validity are in local buffers; the ID text below works from
        // the raw bytes.
        CertificateFree(record);
        char id[kCertificateKeyIdTextSize * 2] = {};
        CertificateGetIdText(values[0].data(), values[0].size(), 0, id, sizeof id);
        // Keeps the part before the first blank only.
        if (char* blank = std::strchr(id, ' '))
            *blank = '\0';
        CommandPrint("        Name:       %s\n", CommandWrapText(name, 20).c_str());
        CommandPrint("        Validity:   %s > %s\n", notBefore, notAfter);
        CommandPrint("        Thumbprint: %s\n", CommandWrapText(id, 20).c_str());
    }
    // Also reached when certificates exist but the attributes of none could be read.
    if (number == 0)
        PrintError("No certificates available");
    return CKR_OK;
}

CK_RV ListKeys(CK_SLOT_ID slot, bool* cancel)
{
    Session session(slot, 0);
    if (!session.Open())
        return CKR_OK;
    CommandPrint("\n");
    Secret pin;
    // The login has to come before the search, because PKCS#11 hides private objects from a
    // session that is not logged in.
    const CK_RV rv = LoginLoop(session, slot, "   Enter PIN:", kShortPinRoom, pin, cancel);
    if (rv != CKR_OK)
        return rv;
    CommandPrint("%s\n Private Keys\n", kSeparator);
    int number = 0;
    for (CK_OBJECT_HANDLE object : FindObjects(session.Handle(), CKO_PRIVATE_KEY))
    {
        // The indexes below follow this order and not the printed one: unwrap is 3 and decrypt is
        // 4, though Decrypt is printed first.
        std::vector<CK_ATTRIBUTE> attributes = {
            {CKA_ID, nullptr, 0},         {CKA_LABEL, nullptr, 0},
            {CKA_SIGN, nullptr, 0},       {CKA_UNWRAP, nullptr, 0},
            {CKA_DECRYPT, nullptr, 0},    {CKA_DERIVE, nullptr, 0},
            {CKA_MODIFIABLE, nullptr, 0}, {CKA_ALWAYS_AUTHENTICATE, nullptr, 0}};
        std::vector<std::vector<unsigned char>> values;
        if (!ReadAttributes(session.Handle(), object, attributes, values))
        {
            // A token that lacks one of the flags answers the id and label alone.
            attributes.resize(2);
            if (!ReadAttributes(session.Handle(), object, attributes, values))
                continue;
            // Adds six empty values, so that indexes 2 to 7 exist and print as false.
            values.resize(8);
        }
        CommandPrint("\n    [%d] Label:      %s\n", number++,
                     CommandWrapText(Text(values[1]).c_str(), 18).c_str());
        CommandPrint("        Key ID:     %s\n", IdText(values[0]).c_str());
        CommandPrint("        Sign:       %s\n", Truth(values[2]));
        CommandPrint("        Decrypt:    %s\n", Truth(values[4]));
        CommandPrint("        Unwrap:     %s\n", Truth(values[3]));
        CommandPrint("        Derive:     %s\n", Truth(values[5]));
        CommandPrint("        Modifiable: %s\n", Truth(values[6]));
        CommandPrint("        Single-Use: %s\n", Truth(values[7]));
    }
    if (number == 0)
        PrintError("No private keys available");
    return CKR_OK;
}

CK_RV InitToken(CK_SLOT_ID slot, bool* cancel)
{
    CK_TOKEN_INFO info{};
    CK_RV rv = Client().C_GetTokenInfo(slot, &info);
    if (rv != CKR_OK)
    {
        PrintError("Get token failed", rv);
        return rv;
    }
    char profile[128] = {};
    // CommandInitParameters writes straight into text, so length stays 0 here and the PIN is
    // measured with strlen below. The destructor still wipes it.
    Secret soPin;
    if (!CommandInitParameters(slot, info, profile, sizeof profile, soPin.text, kShortPinRoom))
    {
        PrintError("Card profile information missing");
        return CKR_OK;
    }
    CommandPrint("%s\n Initialize token parameters:\n", kSeparator);
    CommandPrint("\n    Profile - %s", profile);
    // Prints a fixed run of stars, so not even the PIN's length shows.
    CommandPrint("\n    SO PIN  - %s\n", "********");
    CommandPrint("\n Continue?\n\n    [0] NO\n    [1] YES\n\n");
    // Every answer but 1 means no, a cancel included. Declining is no failure, hence CKR_OK.
    if (CommandSelectNumber(1, cancel) != 1)
        return CKR_OK;
    Session session(slot, CKF_RW_SESSION);
    if (!session.Open())
    {
        PrintError("Unable to open session", session.Result());
        return session.Result();
    }
    CK_SESSION_INFO sessionInfo{};
    rv = Client().C_GetSessionInfo(session.Handle(), &sessionInfo);
    if (rv != CKR_OK)
    {
        PrintError("Unable to get session info", rv);
        return rv;
    }
    // In a read-write session, a state other than public means that a user or the SO is logged in,
    // and that login is ended first.
    if (sessionInfo.state != CKS_RW_PUBLIC_SESSION)
        Client().C_Logout(session.Handle());
    unsigned char pin[kShortPinRoom] = {};
    size_t pinLength = std::strlen(soPin.text);
    // A text starting with "0x" is decoded and its byte count becomes the PIN length; another text
    // is copied as it stands. The copy fits, because CommandInitParameters hands out only texts
    // shorter than the 64 bytes of room.
    if (pinLength >= 2 && std::strncmp(soPin.text, "0x", 2) == 0)
    {
        const int64_t decoded = HexDecode(soPin.text, pinLength, pin, sizeof pin);
        pinLength = decoded > 0 ? size_t(decoded) : 0;
    }
    else
        std::memcpy(pin, soPin.text, pinLength);
    CK_UTF8CHAR label[32];
    // C_InitToken takes a label of exactly 32 bytes, filled up with blanks and without a
    // terminator. A longer profile name is cut to 32.
    std::memset(label, ' ', sizeof label);
    std::memcpy(label, profile, std::min(sizeof label, std::strlen(profile)));
    rv = Client().C_InitToken(slot, pin, pinLength, label);
    SecureWipe(pin, sizeof pin);
    if (rv != CKR_OK)
        PrintError("Initialize token failed", rv, slot, true);
    else
        PrintInfo("Token initialized");
    // Done after a failed initialisation too.
    HelperRefresh(0);
    return rv;
}

CK_RV SetExpired(CK_SLOT_ID slot, bool* cancel)
{
    Session session(slot, 0);
    if (!session.Open())
        return session.Result();
    Secret pin;
    // The user has to log in before the counter is read or written.
    CK_RV rv = LoginLoop(session, slot, "   Enter PIN:", kShortPinRoom, pin, cancel);
    if (rv != CKR_OK)
        return rv;
    unsigned char value[32] = {};
    CK_ULONG length = sizeof value;
    rv = HelperGetUpdateCount(slot, value, &length);
    if (rv != CKR_OK)
    {
        PrintError("Get update counter failed", rv);
        return rv;
    }
    // These are the two lengths that CommandNextUpdateCount can advance.
    if (length != 12 && length != 6)
    {
        PrintError("Unknown update counter format");
        return CKR_OK;
    }
    // The short form is written as zeros first and then with the next count. If the zero write
    // fails, rv keeps that error and the second write is skipped.
    if (length == 6)
    {
        const unsigned char zero[6] = {};
        rv = HelperSetUpdateCount(slot, zero, sizeof zero);
    }
    // Advances the count read from the token, not the zeros just written.
    CommandNextUpdateCount(value, length);
    if (rv == CKR_OK)
        rv = HelperSetUpdateCount(slot, value, length);
    if (rv != CKR_OK)
        PrintError("Set update counter failed", rv);
    else
        PrintInfo("Pin update counter successfully reset");
    return rv;
}

CK_RV SystemInfo()
{
    char system[256] = {};
    char id[64] = {};
    if (!HelperGetSystemId(system, sizeof system, id, sizeof id))
    {
        PrintError("Get machine info failed");
        return CKR_FUNCTION_FAILED;
    }
    CommandPrint("%s\n Machine information:\n", kSeparator);
    CommandPrint("\n    System   - %s", system);
    CommandPrint("\n    UniqueId - %s\n", id);
    return CKR_OK;
}

CK_RV TraceListen(const char* commandLine)
{
    CommandPrint("%s", kSeparator);
    // Tested before anything else, since starting a thread on a null function would end in a
    // crash.
    if (!g_traceListener)
    {
        PrintError("Trace listen not available");
        return CKR_FUNCTION_FAILED;
    }
    CConfig config;
    const bool open = config.OpenGlobal(0) == CKR_OK;
    // The configuration gives the starting values, copied into strings so that it can be closed
    // before the options are looked at.
    const CSettingsReader settings(open ? &config : nullptr);
    std::string address = settings.Text(kTraceAddress);
    std::string port = settings.Text(kTracePort);
    std::string target = settings.Text(kTraceTarget);
    if (open)
        config.Close(true);
    char value[260] = {};
    // An option counts only when it has a value; an empty one leaves the configured setting.
    if (HelperGetOption(commandLine, "-address", value, sizeof value) && *value)
        address = value;
    if (HelperGetOption(commandLine, "-port", value, sizeof value) && *value)
        port = value;
    if (HelperGetOption(commandLine, "-trace", value, sizeof value) && *value)
        target = value;
    std::atomic<bool> listening{false};
    std::atomic<bool> stop{false};
    // The thread gets raw pointers to the three strings and the two flags, all locals here. They
    // must stay unchanged, and this function must not return, until the thread is joined.
    std::thread listener(g_traceListener, address.c_str(), port.c_str(), target.c_str(), &listening, &stop);
    // Waits for the listener to report itself ready, at most 10 times 333 ms or about 3.3 seconds.
    for (int i = 0; i < 10 && !listening.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(333));
    CK_RV rv = CKR_OK;
    if (!listening.load())
    {
        PrintError("Trace listen not available");
        rv = CKR_FUNCTION_FAILED;
    }
    else
    {
        bool cancel = false;
        char key[2] = {};
        // Only holds the tool here until the user enters something; the input and the cancel flag
        // are ignored.
        CommandReadLine("", false, key, sizeof key, &cancel);
    }
    // Set on both paths, also when the listener never reported ready, because join waits until the
    // thread's function returns.
    stop.store(true);
    listener.join();
    return rv;
}

// The slot matters to the token actions only; CommandTool passes 0 for system and trace. The
// unlock mode is looked at for COMMAND_UNLOCK alone.
CK_RV RunAction(int action, CK_SLOT_ID slot, int unlockMode, const char* commandLine, bool* cancel)
{
    switch (action)
    {
    case COMMAND_VIEW:
        return ViewToken(slot);
    case COMMAND_CHANGE:
        return ChangePin(slot, cancel);
    case COMMAND_UNLOCK:
        // Every mode but 1 takes the PUK path.
        return unlockMode == 1 ? UnlockChallenge(slot, cancel) : UnlockNormal(slot, cancel);
    case COMMAND_LIST:
        return ListCertificates(slot);
    case COMMAND_KEYS:
        return ListKeys(slot, cancel);
    case COMMAND_INIT:
        return InitToken(slot, cancel);
    case COMMAND_EXPIRED:
        return SetExpired(slot, cancel);
    case COMMAND_SYSTEM:
        return SystemInfo();
    case COMMAND_TRACE:
        return TraceListen(commandLine);
    default:
        return kNoAction;
    }
}

} // namespace

CK_RV CommandTool(const char* commandLine)
{
    char version[64] = {};
    HelperGetFileVersion(nullptr, 3, true, true, false, version, sizeof version);
    CommandPrint("%s\n %s v%s\n", kSeparator, ProductIdentityAgentName(), version);
    // Settled once before the loop, so an unknown word ends the tool before a token is touched.
    const int named = NamedAction(commandLine);
    if (named < 0)
        return kNoAction;
    // Holds the result of the last action that ran. Quitting from the menu returns it, or
    // kNoAction if none ran.
    CK_RV rv = kNoAction;
    for (;;)
    {
        // Starts out false in each round, so a cancel is never carried over.
        bool cancel = false;
        const int action = named != COMMAND_QUIT ? named : SelectAction(&cancel);
        if (cancel || action == COMMAND_QUIT)
            break;
        CK_SLOT_ID slot = 0;
        int unlockMode = 0;
        bool skip = false;
        if (action != COMMAND_SYSTEM && action != COMMAND_TRACE)
        {
            slot = SelectToken(commandLine, action, &cancel);
            // Slot 0 means that no token was available or chosen. The action is left out and rv
            // keeps its value; in menu mode the menu is shown again.
            skip = slot == 0;
        }
        if (!skip && !cancel && action == COMMAND_UNLOCK)
            unlockMode = SelectUnlockMode(commandLine, &cancel);
        if (!skip && !cancel)
            rv = RunAction(action, slot, unlockMode, commandLine, &cancel);
        // A named action gets a single round, whether it worked or not.
        if (named != COMMAND_QUIT || cancel)
            break;
    }
    return rv;
}

// Finds the most specific profile section for the card and an SO PIN to go with it. Once the
// arguments pass the first test, the outputs are either both filled, with true, or both empty,
// with false, so a caller never gets half a pair.
bool CommandInitParameters(CK_SLOT_ID slot, const CK_TOKEN_INFO& info, char* profile, size_t profileSize,
                           char* soPin, size_t soPinSize)
{
    (void)slot;
    if (!profile || !soPin || profileSize == 0 || soPinSize == 0)
        return false;
    *profile = '\0';
    *soPin = '\0';
    const std::string model = Padded(info.model, sizeof info.model);
    const std::string base = Padded(info.manufacturerID, sizeof info.manufacturerID) + " " + model;
    const std::string version = VersionText(info.hardwareVersion);
    CConfig config;
    const bool open = config.OpenGlobal(0) == CKR_OK;
    TraceWrite("Command - Initialize token:   '%s'", (base + " " + version).c_str());
    // Stays when no section matches. It is then both the section name searched for a PIN and the
    // profile name handed back.
    std::string name = "DELETE";
    // Goes from the exact version to none: for version "4.1.2" the name is tried with "4.1.2",
    // "4.1" and "4" and then alone, and the first section found wins.
    for (const std::string& candidate :
         {base + " " + version, base + " " + version.substr(0, 3), base + " " + version.substr(0, 1), base})
        if (open && config.HasSection(("SmartCardProfile " + candidate).c_str()))
        {
            name = candidate;
            break;
        }
    TraceWrite("Command - Initialize profile: '%s'", name.c_str());
    const std::string section = "SmartCardProfile " + name;
    // Section names of up to 80 characters are accepted. The prefix takes 17 of them, which leaves
    // 63 for the card's name. This return bypasses the common close further down, so the
    // configuration is closed here.
    if (section.size() >= 81)
    {
        if (open)
            config.Close(true);
        return false;
    }
    char pin[100] = {};
    // A PIN from the card's own section wins when it is not empty, and it is not shortened as the
    // defaults are.
    const bool own =
        open && config.GetString(section.c_str(), "DefaultSoPin", pin, sizeof pin, false) == CKR_OK && *pin;
    if (!own)
    {
        const CSettingsReader settings(open ? &config : nullptr);
        // The general row applies unless the model starts with one of the two family names or
        // contains one of the two other markers anywhere.
        const SettingRow* row = &kSoPinOther;
        if (model.compare(0, 6, "CardOS") == 0)
            row = &kSoPinCardOs;
        else if (model.compare(0, 7, "YubiKey") == 0)
            row = &kSoPinYubiKey;
        else if (model.find(".NET") != std::string::npos || model.find("TPM") != std::string::npos)
            row = &kSoPinNet;
        settings.Text(*row, pin, sizeof pin);
        // A default is a key of the family's length: "0x" and two digits a
        // byte, cut to what the token's PIN may hold.
        const size_t longest = 2 * size_t(info.ulMaxPinLen) + 2;
        // A reported maximum of 0 gives no limit to cut to, so the key stays whole.
        if (info.ulMaxPinLen > 0 && std::strlen(pin) > longest)
            pin[longest] = '\0';
    }
    if (open)
        config.Close(true);
    TraceWrite("Command - Initialize so pin:  '%s'", "********");
    const size_t pinLength = std::strlen(pin);
    // A PIN that does not fit is not copied at all. soPin then stays empty and the call fails,
    // where a cut copy would be a different PIN.
    if (pinLength < 64 && pinLength < soPinSize)
        std::memcpy(soPin, pin, pinLength + 1);
    SecureWipe(pin, sizeof pin);
    if (name.size() < profileSize)
        std::memcpy(profile, name.c_str(), name.size() + 1);
    const bool complete = *profile && *soPin;
    if (!complete)
    {
        *profile = '\0';
        // Reached when one of the two is missing, so a PIN without its profile name does not stay
        // in the caller's buffer.
        SecureWipe(soPin, soPinSize);
    }
    return complete;
}

// Advances the counter inside the token's record, whose layout is told by its length alone. A null
// pointer or another length gives false and changes nothing.
bool CommandNextUpdateCount(unsigned char* value, size_t length)
{
    if (!value)
        return false;
    if (length == 12)
    {
        // The long form also has its last four bytes, 8 to 11, set to zero; bytes 0, 1, 6 and 7
        // are kept.
        std::memset(value + 8, 0, 4);
        // The counter lies in bytes 2 to 5, highest byte first: 00 00 01 FF becomes 00 00 02 00.
        // After FF FF FF FF it starts again at zero, since unsigned arithmetic wraps.
        uint32_t counter =
            (uint32_t(value[2]) << 24) | (uint32_t(value[3]) << 16) | (uint32_t(value[4]) << 8) | value[5];
        ++counter;
        value[2] = uint8_t(counter >> 24);
        value[3] = uint8_t(counter >> 16);
        value[4] = uint8_t(counter >> 8);
        value[5] = uint8_t(counter);
        return true;
    }
    if (length == 6)
    {
        // Here the counter is 16 bits in bytes 4 and 5, lowest byte first: FF 00 is 255 and
        // becomes 00 01, which is 256. After 65535 it starts again at 0.
        uint16_t counter = uint16_t(value[4] | (value[5] << 8));
        ++counter;
        value[4] = uint8_t(counter);
        value[5] = uint8_t(counter >> 8);
        return true;
    }
    return false;
}

// Stores the pointer without a lock, so it should be set before the tool runs. Null takes the
// listener away again.
void CommandSetTraceListener(CommandTraceListener listener)
{
    g_traceListener = listener;
}

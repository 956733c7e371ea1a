/*
 * Moves logon credentials between an option text, the cached-card server and a configured logon
 * library. The set path splits the text into items and sends them to the server under the card
 * number, while the push path sends the whole text as one item. The send path works in the other
 * direction: it fetches the items back from the server, turns them into UTF-16 and calls the
 * library's function in this process. A card number is needed before a credential can be stored or
 * fetched, so it is taken from the text or, failing that, read from a card through PKCS#11.
 * Buffers that hold credentials are wiped by their destructors, on early returns as well.
 */
#include "client/CardLogon.h"

#include "client/CWrapperPkcs11.h"
#include "client/SlotHelpers.h"
#include "client/TokenHelpers.h"
#include "client/TokenSlots.h"
#include "der/crypto/CachedCardClient.h"
#include "foundation/helper/CLibrary.h"
#include "foundation/helper/CodePage.h"
#include "foundation/helper/CommandLine.h"
#include "foundation/helper/Pattern.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "foundation/util/StringUtil.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace
{

constexpr size_t kItemRoom = 100;
constexpr size_t kLibraryRoom = 260;
constexpr size_t kFunctionRoom = 64;
constexpr size_t kParametersRoom = 100;
constexpr size_t kNumberFieldRoom = 16;

// A text buffer that held a secret is wiped before it goes.
struct WipedBuffer
{
    // Starts zeroed, so an option or card item that is not found reads as empty text.
    char text[kItemRoom] = {};
    ~WipedBuffer() { SecureWipe(text, sizeof text); }
};

// The n-th comma field of the parameters as a 32-bit number (0 when
// missing).
uint32_t Parameter(const char* parameters, size_t n)
{
    // Sixteen characters hold any 32-bit decimal number, which has at most 10 digits. With the
    // parameters "1,0,30", n = 0 gives 1 and n = 2 gives 30. Text that does not start with a
    // decimal number gives 0, the same as a missing field.
    char field[kNumberFieldRoom] = {};
    if (!parameters || !StrGetField(parameters, ',', n, field, sizeof field))
        return 0;
    return static_cast<uint32_t>(std::strtoul(field, nullptr, 10));
}

// A text as a counted UTF-16 string; its buffer is wiped and freed by the
// owner.
struct WideText
{
    char16_t* text = nullptr;
    int64_t units = 0;
    explicit WideText(const char* value)
    {
        // Null and empty texts are not converted; text stays null, and Counted then gives the
        // empty record.
        if (value && *value)
            units = MultiByteToWide(CP_UTF8, value, &text);
    }
    ~WideText()
    {
        if (text)
            SecureWipe(text, static_cast<size_t>(units) * sizeof(char16_t));
        std::free(text);
    }
    // The destructor frees the buffer, so a copy would free it a second time.
    WideText(const WideText&) = delete;
    WideText& operator=(const WideText&) = delete;
    // The result points into this object's buffer, so the object must outlive every use of it.
    LogonNotifyString Counted() const
    {
        if (!text || units <= 0)
            return {0, 0, nullptr};
        // The length fields have 16 bits. The limit is the largest even value, so a long text is
        // cut between two units and never inside one: 5 units give 10 bytes, 40000 units give
        // 65534 instead of 80000.
        const size_t bytes = std::min<size_t>(static_cast<size_t>(units) * sizeof(char16_t), 0xFFFEu);
        return {static_cast<uint16_t>(bytes), static_cast<uint16_t>(bytes), text};
    }
};

// The library's export, or null with the failure traced; module holds the
// library for the caller.
void* FindExport(const char* library, const char* function, void** module)
{
    // The environment strings are expanded in place, which needs a writable copy of the name. A
    // name longer than 259 characters is cut.
    char expanded[kLibraryRoom] = {};
    std::snprintf(expanded, sizeof expanded, "%s", library ? library : "");
    StrExpandEnvironment(expanded, sizeof expanded);
    TraceWrite("Helper - Library '%s' (%s)", expanded, function ? function : "");
    *module = HelperLoadLibrary(expanded);
    if (!*module)
    {
        TraceWrite("Helper - Failed to load");
        return nullptr;
    }
    // When only the function is missing, the library stays loaded and *module stays set. The
    // caller therefore has to free the module even after a null answer.
    void* address = function && *function ? HelperGetProcAddress(*module, function) : nullptr;
    if (!address)
        TraceWrite("Helper - Failed to get function");
    return address;
}

// The answer of a library function; an exception thrown in it ends here.
template <typename Call> uint32_t Guarded(const char* kind, Call call)
{
    try
    {
        // A non-zero answer is traced and passed on unchanged, so the caller sees the library's
        // own error code.
        const uint32_t result = call();
        if (result != 0)
            TraceWrite("Helper - Failed to call %s notify (0x%.4X)", kind, result);
        return result;
    }
    catch (...)
    {
        TraceWrite("Helper - Exception");
        return LOGON_NOTIFY_FAILED;
    }
}

// Reads an item of the card as text (empty when none).
void CachedText(const char* number, uint32_t item, char* buffer, size_t size)
{
    // A failed read leaves an empty text, so HelperSendCommand has to look only at the first
    // character.
    if (!HelperCachedCardGetText(number, item, buffer, size))
        *buffer = 0;
}

// The card serial number of a slot, empty on failure.
void SerialOfSlot(CK_SLOT_ID slot, char number[LOGON_CARD_NUMBER_ROOM])
{
    if (HelperGetCardSerialNumber(slot, number, LOGON_CARD_NUMBER_ROOM, nullptr, 0, nullptr, 0) != CKR_OK)
        *number = 0;
}

// The card of the first reader group's main slot whose token has a user
// logged in.
void SerialOfLoggedInSlot(char number[LOGON_CARD_NUMBER_ROOM])
{
    CK_SLOT_ID* slots = nullptr;
    const CK_ULONG count = HelperPkcs11GetSlotList(true, &slots);
    // Takes over the array before the loop, so it is released however the function ends.
    std::unique_ptr<CK_SLOT_ID[]> owned(slots);
    // The loop ends with the first number found. A logged-in card whose serial number cannot be
    // read leaves the text empty, and the search goes on with the next slot.
    for (CK_ULONG i = 0; i < count && !*number; ++i)
    {
        // Passes over slots that are not the base of their own group, so one reader group is asked
        // once.
        if (HelperSlotGroupBase(slots[i]) != slots[i])
            continue;
        CK_SESSION_HANDLE session = 0;
        // PKCS#11 shares the login state between an application's sessions with a token, so a
        // fresh session shows whether the user is logged in. It must be read-write, because a
        // read-only one would report CKS_RO_USER_FUNCTIONS and miss the comparison below.
        if (WrapperPkcs11().C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                          &session) != CKR_OK)
            continue;
        CK_SESSION_INFO info{};
        const bool user =
            WrapperPkcs11().C_GetSessionInfo(session, &info) == CKR_OK && info.state == CKS_RW_USER_FUNCTIONS;
        WrapperPkcs11().C_CloseSession(session);
        if (user)
            SerialOfSlot(slots[i], number);
    }
}

} // namespace

bool HelperSetLogonCommand(const char* options)
{
    char number[LOGON_CARD_NUMBER_ROOM] = {};
    // These three are wiped when the function returns; the card number is not treated as a secret.
    WipedBuffer domain, user, password;
    HelperGetOption(options, "-number", number, sizeof number);
    HelperGetOption(options, "-domain", domain.text, sizeof domain.text);
    HelperGetOption(options, "-user", user.text, sizeof user.text);
    HelperGetOption(options, "-password", password.text, sizeof password.text);
    return HelperSetCardInformation(number, domain.text, user.text, password.text);
}

bool HelperSetCardInformation(const char* number, const char* domain, const char* user, const char* password)
{
    // Without a card number there is nothing to store the items under, so nothing is sent.
    if (!number || !*number)
        return false;
    TraceWrite("Helper - Set card information: '%s'", number);
    const size_t length = std::strlen(number);
    // Empty items are skipped and count as success, so a call with only a card number returns
    // true.
    bool result = true;
    if (domain && *domain)
    {
        result = HelperCachedCardSend(number, length, CACHED_CARD_DOMAIN, domain, std::strlen(domain));
        TraceWrite(result ? "Helper - Successful set of domain information"
                          : "Helper - Failed to set domain information");
    }
    if (result && user && *user)
    {
        result = HelperCachedCardSend(number, length, CACHED_CARD_USER, user, std::strlen(user));
        TraceWrite(result ? "Helper - Successful set of user information"
                          : "Helper - Failed to set user information");
    }
    // The PIN goes last and only when the earlier sends succeeded. Items sent before a failure are
    // not taken back.
    if (result && password && *password)
    {
        result = HelperCachedCardSend(number, length, CACHED_CARD_PIN, password, std::strlen(password));
        TraceWrite(result ? "Helper - Successful set of pin information"
                          : "Helper - Failed to set pin information");
    }
    return result;
}

bool HelperGetCardNumberOption(const char* options, char number[LOGON_CARD_NUMBER_ROOM])
{
    *number = 0;
    // A number in the text wins, and no card is touched then.
    if (HelperGetOption(options, "-number", number, LOGON_CARD_NUMBER_ROOM) && *number)
        return true;
    char slotText[kNumberFieldRoom] = {};
    CWrapperPkcs11& client = WrapperPkcs11();
    // C_Finalize runs only after a C_Initialize that answered CKR_OK, which keeps the two calls
    // paired here and in the next step.
    if (HelperGetOption(options, "-slot", slotText, sizeof slotText) && *slotText &&
        client.C_Initialize(nullptr) == CKR_OK)
    {
        SerialOfSlot(static_cast<CK_SLOT_ID>(std::strtoul(slotText, nullptr, 10)), number);
        client.C_Finalize(nullptr);
    }
    // Also reached when "-slot" was given but its card gave no number; the logged-in card is then
    // used instead.
    if (!*number && client.C_Initialize(nullptr) == CKR_OK)
    {
        SerialOfLoggedInSlot(number);
        client.C_Finalize(nullptr);
    }
    return *number != 0;
}

bool HelperPushLogonCommand(const char* options)
{
    char number[LOGON_CARD_NUMBER_ROOM];
    // The number buffer is not initialised here; HelperGetCardNumberOption empties it before
    // anything else, and it is read only after that call succeeded.
    if (!options || !HelperGetCardNumberOption(options, number))
        return false;
    TraceWrite("Helper - Push card information: '%s'", number);
    return HelperCachedCardSend(number, std::strlen(number), CACHED_CARD_LOGON, options,
                                std::strlen(options));
}

bool HelperSendCommand(const char* line)
{
    char mode[kNumberFieldRoom] = {};
    char library[kLibraryRoom] = {};
    char function[kFunctionRoom] = {};
    char parameters[kParametersRoom] = {};
    HelperGetOption(line, "-send", mode, sizeof mode);
    HelperGetOption(line, "-library", library, sizeof library);
    HelperGetOption(line, "-function", function, sizeof function);
    HelperGetOption(line, "-parameters", parameters, sizeof parameters);
    if (!*library || !*function)
        return false;
    // Every mode other than "logon", a missing one included, ends here as a logoff, which needs
    // neither a card number nor credentials.
    if (StrCompareNoCase(mode, "logon") != 0)
        return HelperSendLogoffInfo(library, function, parameters) == 0;
    char number[LOGON_CARD_NUMBER_ROOM];
    if (!HelperGetCardNumberOption(line, number))
        return false;
    WipedBuffer password, user, domain;
    CachedText(number, CACHED_CARD_PIN, password.text, sizeof password.text);
    CachedText(number, CACHED_CARD_USER, user.text, sizeof user.text);
    CachedText(number, CACHED_CARD_DOMAIN, domain.text, sizeof domain.text);
    // A card without a cached PIN gives false before the library is loaded. A missing user or
    // domain does not stop the call and is passed on as empty text.
    return *password.text &&
           HelperSendLogonInfo(domain.text, user.text, password.text, library, function, parameters) == 0;
}

bool HelperDumpCachedCards()
{
    TraceWrite("Helper - Dump card information ...");
    const uint8_t zero[4] = {};
    // The command concerns no single card, so the number is null with length 0.
    const bool sent = HelperCachedCardSend(nullptr, 0, CACHED_CARD_ALL, zero, sizeof zero);
    TraceWrite("Helper - Dump card information ... %s", sent ? "OK" : "FAILED");
    return sent;
}

uint32_t HelperSendLogonInfo(const char* domain, const char* user, const char* password, const char* library,
                             const char* function, const char* parameters)
{
    TraceWrite("Helper - Send logon information ...");
    if (domain && *domain)
        TraceWrite("Helper - Domain: '%s'", domain);
    if (user && *user)
        TraceWrite("Helper - User: '%s'", user);
    TraceWrite("Helper - Password: %d bytes", static_cast<int>(password ? std::strlen(password) : 0));
    const uint32_t shutdown = Parameter(parameters, 0);
    const uint32_t launch = Parameter(parameters, 1);
    const uint32_t timeout = Parameter(parameters, 2);
    // Stays the answer when the library or its function cannot be found.
    uint32_t result = LOGON_NOTIFY_FAILED;
    void* module = nullptr;
    auto* call = reinterpret_cast<LogonNotifyFunction>(FindExport(library, function, &module));
    TraceWrite("Helper - Shutdown flag: 0x%.2X", shutdown);
    TraceWrite("Helper - Launch flag: 0x%.2X", launch);
    TraceWrite("Helper - Timeout: %d", static_cast<int>(timeout));
    if (call)
    {
        // These objects live until the end of the block, so the pointers in info stay valid during
        // the call and the UTF-16 copies are wiped before the library is released.
        const WideText wideDomain(domain), wideUser(user), widePassword(password);
        const LogonNotifyInfo info = {LOGON_NOTIFY_INTERACTIVE, wideDomain.Counted(), wideUser.Counted(),
                                      widePassword.Counted()};
        result = Guarded("logon", [&] { return call(&info, shutdown, launch, timeout); });
    }
    // Comes after the call because the function's code lives in the module.
    HelperFreeLibrary(module);
    TraceWrite("Helper - Send logon information ... %s", result == 0 ? "OK" : "FAILED");
    return result;
}

uint32_t HelperSendLogoffInfo(const char* library, const char* function, const char* parameters)
{
    TraceWrite("Helper - Send logoff information ...");
    const uint32_t shutdown = Parameter(parameters, 0);
    // The time-out is the second field here but the third for a logon: "1,30" means shutdown 1 and
    // time-out 30, while a logon would read the 30 as its launch flag.
    const uint32_t timeout = Parameter(parameters, 1);
    uint32_t result = LOGON_NOTIFY_FAILED;
    void* module = nullptr;
    auto* call = reinterpret_cast<LogoffNotifyFunction>(FindExport(library, function, &module));
    TraceWrite("Helper - Shutdown flag: 0x%.2X", shutdown);
    TraceWrite("Helper - Timeout: %d", static_cast<int>(timeout));
    if (call)
    {
        result = Guarded("logoff", [&] { return call(shutdown, timeout); });
    }
    HelperFreeLibrary(module);
    TraceWrite("Helper - Send logoff information ... %s", result == 0 ? "OK" : "FAILED");
    return result;
}

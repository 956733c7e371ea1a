/*
 * Runs a card terminal through the driver functions CT_init, CT_data and CT_close. The constructor
 * parses the entry, Initialize loads the library and looks up the functions, and StartTerminal
 * opens the terminal, resets it and reads its names and units. After that, Open, IsCardPresent and
 * Transmit go through CtData, the one place that calls the driver's CT_data, traces the bytes and
 * bounds the answer length. m_ready and m_ctInit together gate the card calls: a failed start
 * clears the first, Finalize the second. Lengths are in and out throughout: room on entry, bytes
 * received on return.
 */
#include "pkcs11/readers/CReaderCTAPI.h"

#include "foundation/helper/CLibrary.h"
#include "foundation/helper/Encoding.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/CCardTlvReader.h"
#include "pkcs11/readers/PinPadWords.h"
#include "pkcs11/readers/ReaderSettings.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

// CT_data addresses.
constexpr uint8_t kCard = 0;
constexpr uint8_t kTerminal = 1;
constexpr uint8_t kHost = 2;

// The manufacturer data object a terminal that answers badly stands in with:
// tag 46, length 15, a 5-character manufacturer, type and version, 90 00.
constexpr uint8_t kDummyInfo[] = {0x46, 0x0F, 'K', 'R', 'U', 'V', 'N', 'D',  'U', 'M',
                                  'M',  'Y',  'V', '1', '.', '0', '0', 0x90, 0x00};

bool EndsWith9000(const uint8_t* answer, uint64_t length)
{
    // The length test comes first because length - 2 would wrap around for an answer of 0 or 1
    // bytes.
    return length >= 2 && answer[length - 2] == 0x90 && answer[length - 1] == 0x00;
}

// A card APDU whose data is a PIN: VERIFY, CHANGE REFERENCE DATA, RESET
// RETRY COUNTER.  Its data never reaches the trace.
bool CarriesPin(uint8_t destination, const uint8_t* command, uint16_t length)
{
    // Five bytes are the header and Lc, so anything shorter has no data to hide. Commands to the
    // terminal are not matched here and are traced whole, including the template inside a keypad
    // command.
    if (destination != kCard || length < 5)
        return false;
    const uint8_t ins = command[1];
    return ins == 0x20 || ins == 0x21 || ins == 0x24 || ins == 0x2C;
}

std::string Hex(const uint8_t* bytes, uint64_t count)
{
    // The string is sized for two digits a byte. The room passed on is one larger, which covers
    // the terminating NUL that the string already owns.
    std::string text(static_cast<size_t>(count) * 2, '0');
    if (count)
        HexEncode(bytes, static_cast<size_t>(count), text.data(), text.size() + 1);
    return text;
}

} // namespace

CReaderCTAPI::CReaderCTAPI(const char* entry)
{
    SetKind(READER_KIND_CTAPI);
    SetNames("", "");
    maxTransfer = ReaderGlobalSettings().maxTransfer.load();
    // An entry that does not parse leaves the object constructed but not ready, so Initialize,
    // Open and Transmit refuse at their first test.
    m_ready = CtapiParseReaderEntry(entry, m_library, sizeof m_library, &m_terminal, &m_port) ? 1 : 0;
}

CReaderCTAPI::~CReaderCTAPI()
{
    // The base class's thread is stopped before the driver goes, since Finalize unloads the
    // library and clears the function pointers.
    StopDelayThread();
    CReaderCTAPI::Finalize();
}

// The driver's int8_t result is widened to int, so its codes keep their sign and lie in -128 to
// 127. The 255 for a missing function therefore cannot be mistaken for a driver's own code.
int8_t CReaderCTAPI::CtInit(uint16_t terminal, uint16_t port)
{
    // A missing function counts as the result 255.
    const int result = m_ctInit ? m_ctInit(terminal, port) : 255;
    if (result != 0)
    {
        char name[48];
        TraceWrite("CTAPI - Function CT_init failed (%s)", CtapiErrorName(result, name, sizeof name));
        return -1;
    }
    return 0;
}

int8_t CReaderCTAPI::CtClose(uint16_t terminal)
{
    const int result = m_ctClose ? m_ctClose(terminal) : 255;
    if (result != 0)
    {
        char name[48];
        TraceWrite("CTAPI - Function CT_close failed (%s)", CtapiErrorName(result, name, sizeof name));
        return -1;
    }
    return 0;
}

int8_t CReaderCTAPI::CtData(uint16_t terminal, uint8_t destination, uint8_t source, uint16_t commandLength,
                            const uint8_t* command, uint16_t* responseLength, uint8_t* response)
{
    const bool trace = (m_debug & CTAPI_DEBUG_TRACE) != 0;
    if (trace)
    {
        // A PIN-carrying APDU shows its header and Lc only.
        const uint16_t shown = CarriesPin(destination, command, commandLength) ? 5 : commandLength;
        // For example, a card command 00 20 00 81 08 followed by eight data bytes is traced as
        // 0020008108 and then the dots.
        std::string text = Hex(command, shown);
        if (shown < commandLength)
            text += " ...";
        TraceWrite("CTAPI - Send: %.2X %.2X %.2X  %s", terminal, destination, source, text.c_str());
    }
    int result = 255;
    if (m_ctData)
    {
        // The driver takes the command as a writable buffer.
        std::vector<uint8_t> copy(command, command + commandLength);
        // The driver gets both addresses by pointer and may write to them. Local copies keep such
        // writes away from the caller and from the trace.
        uint8_t dad = destination;
        uint8_t sad = source;
        // The room must be saved before the call because the driver overwrites the same variable
        // with its count. With room for 64 bytes and a reported 300, the length becomes 64, so
        // callers can index their buffers by it.
        const uint16_t room = *responseLength;
        result = m_ctData(terminal, &dad, &sad, commandLength, copy.data(), responseLength, response);
        // A driver never reports more than the room it was given.
        if (*responseLength > room)
            *responseLength = room;
    }
    if (result != 0)
    {
        char name[48];
        TraceWrite("CTAPI - Function CT_data failed (%s)", CtapiErrorName(result, name, sizeof name));
        *responseLength = 0;
        // Callers see only -1, with a length of 0; the driver's code survives in the trace alone.
        // A missing CT_data ends here too, as result 255.
        return -1;
    }
    if (trace)
        TraceWrite("CTAPI - Receive: %s", Hex(response, *responseLength).c_str());
    return 0;
}

void CReaderCTAPI::ResetTerminal()
{
    static const uint8_t kReset[] = {0x20, 0x11, 0x00, 0x00, 0x00};
    uint8_t answer[64];
    uint16_t length = sizeof answer;
    // A failed or odd reset is only traced. StartTerminal goes on to the status queries, and their
    // answers decide whether the terminal is usable.
    if (CtData(m_terminal, kTerminal, kHost, sizeof kReset, kReset, &length, answer) != 0)
        TraceWrite("CTAPI - Failed to send reset card terminal command");
    else if (length != 2 || answer[0] != 0x90 || answer[1] != 0x00)
        TraceWrite("CTAPI - Bad reset response");
}

bool CReaderCTAPI::RequestIcc(uint8_t* buffer, uint64_t* length)
{
    static const uint8_t kRequest[] = {0x20, 0x12, 0x01, 0xF1, 0x00};
    static const uint8_t kResetIcc[] = {0x20, 0x11, 0x01, 0x01, 0x00};
    uint8_t answer[256];
    uint16_t answered = sizeof answer;
    if (CtData(m_terminal, kTerminal, kHost, sizeof kRequest, kRequest, &answered, answer) != 0)
    {
        TraceWrite("CTAPI - Failed to send request icc command");
        return false;
    }
    // Two bytes can only be the status word, so there is no answer-to-reset in it yet. The room
    // has to be set again, because the first call replaced it with the received length.
    if (answered <= 2)
    {
        // Only a status came (the card was already there): reset it for its
        // answer-to-reset.
        answered = sizeof answer;
        if (CtData(m_terminal, kTerminal, kHost, sizeof kResetIcc, kResetIcc, &answered, answer) != 0)
        {
            TraceWrite("CTAPI - Failed to send reset icc command");
            return false;
        }
    }
    // The caller's room must hold the two status bytes as well: a 20-byte answer-to-reset needs
    // 22, although Open reports 20 in the end. On failure neither the buffer nor *length is
    // changed.
    if (answered > *length)
    {
        TraceWrite("CTAPI - Buffer too small (%d needed)", static_cast<int>(answered));
        return false;
    }
    std::memcpy(buffer, answer, answered);
    *length = answered;
    return true;
}

bool CReaderCTAPI::GetStatus(uint8_t p1, uint8_t p2, uint8_t* buffer, uint64_t* length)
{
    const uint8_t command[] = {0x20, 0x13, p1, p2, 0x00};
    const uint64_t room = *length;
    // CT_data counts in 16 bits. Without the cap, a room of 0x10000 would be cut to 0.
    uint16_t answered = static_cast<uint16_t>(std::min<uint64_t>(room, 0xFFFF));
    if (CtData(m_terminal, kTerminal, kHost, sizeof command, command, &answered, buffer) != 0)
    {
        TraceWrite("CTAPI - Failed to send get status command");
        *length = 0;
        return false;
    }
    *length = answered;
    // Only the name query is checked and, if need be, replaced. Other answers are returned as they
    // came, and their callers check them.
    if (p2 == 0x46)
    {
        bool good = answered > 18 && EndsWith9000(buffer, answered);
        if (good)
        {
            CCardTlvReader cursor(buffer, answered);
            const uint8_t* head = nullptr;
            good = cursor.Take(2, &head) && head[1] + 4u == answered;
        }
        if (!good && room >= sizeof kDummyInfo)
        {
            TraceWrite("CTAPI - Bad reader info response, will use dummy response instead");
            std::memcpy(buffer, kDummyInfo, sizeof kDummyInfo);
            *length = sizeof kDummyInfo;
        }
    }
    return true;
}

// Takes the data in fixed fields of five characters: manufacturer, type, version. If the early
// checks fail it returns with the names and version untouched.
void CReaderCTAPI::ReadNames(const uint8_t* info, uint64_t infoLength)
{
    CCardTlvReader cursor(info, infoLength);
    const uint8_t* head = nullptr;
    const uint8_t* maker = nullptr;
    const uint8_t* type = nullptr;
    const uint8_t* version = nullptr;
    if (infoLength < 17 || !cursor.Take(2, &head) || head[1] + 4u != infoLength || !cursor.Take(5, &maker) ||
        !cursor.Take(5, &type))
        return;
    // Holds 5 + 1 + 5 characters and the NUL.
    char name[12];
    std::memcpy(name, maker, 5);
    name[5] = ' ';
    std::memcpy(name + 6, type, 5);
    // Drops the padding of a short type before the port is appended: manufacturer ABCDE and type X
    // with four spaces on port 2 give "ABCDE X 2". Padding inside the manufacturer field stays.
    size_t length = 11;
    while (length && name[length - 1] == ' ')
        --length;
    name[length] = 0;
    std::snprintf(m_nameBuffer, sizeof m_nameBuffer, "%s %u", name, static_cast<unsigned>(m_port));
    std::memcpy(m_manufacturerBuffer, maker, 5);
    m_manufacturerBuffer[5] = 0;
    SetNames(m_nameBuffer, m_manufacturerBuffer);
    NoteConnectionChange();
    versionMajor = 0;
    versionMinor = 0;
    if (!cursor.Take(5, &version))
    {
        TraceWrite("CTAPI - Info: '%s' '%s'", m_nameBuffer, m_manufacturerBuffer);
        return;
    }
    // The bytes are unsigned, as isdigit requires; a negative char would be undefined behaviour.
    auto digit = [&](int i) { return std::isdigit(version[i]) != 0; };
    auto value = [&](int i) { return static_cast<unsigned>(version[i] - '0'); };
    if ((version[0] == 'V' || version[0] == 'v') && digit(1) && version[2] == '.' && digit(3) && digit(4))
    {
        // V1.23 gives major 1 and minor 10 * 2 + 3 = 23.
        versionMajor = static_cast<uint8_t>(value(1));
        versionMinor = static_cast<uint8_t>(10 * value(3) + value(4));
        TraceWrite("CTAPI - Info: '%s' '%s' %u.%u", m_nameBuffer, m_manufacturerBuffer, versionMajor,
                   versionMinor);
    }
    else if (digit(0) && version[1] == '.' && digit(2) && version[3] == '.' && digit(4))
    {
        // The three-part form folds its last two digits into the minor number: 1.2.3 gives major 1
        // and minor 23, while the trace shows all three parts.
        versionMajor = static_cast<uint8_t>(value(0));
        versionMinor = static_cast<uint8_t>(10 * value(2) + value(4));
        TraceWrite("CTAPI - Info: '%s' '%s' %u.%u.%u", m_nameBuffer, m_manufacturerBuffer, value(0), value(2),
                   value(4));
    }
    else
        TraceWrite("CTAPI - Info: '%s' '%s'", m_nameBuffer, m_manufacturerBuffer);
}

bool CReaderCTAPI::InitializeDriver()
{
    const char* logSwitch = (m_debug & CTAPI_DEBUG_DRIVER) ? "CT_enable_logs" : "CT_disable_logs";
    // The log switch is optional: a driver that does not export it is used without it. It is
    // called before CT_init, so the setting is in force when the terminal is opened.
    if (void* function = HelperGetProcAddress(m_module, logSwitch))
    {
        TraceWrite("CTAPI - %s driver trace", (m_debug & CTAPI_DEBUG_DRIVER) ? "Enable" : "Disable");
        reinterpret_cast<void (*)()>(function)();
    }
    m_ctInit = reinterpret_cast<CtInitFunction>(HelperGetProcAddress(m_module, "CT_init"));
    m_ctClose = reinterpret_cast<CtCloseFunction>(HelperGetProcAddress(m_module, "CT_close"));
    m_ctData = reinterpret_cast<CtDataFunction>(HelperGetProcAddress(m_module, "CT_data"));
    // Only CT_init is tested here. The other two wrappers turn a missing function into result 255,
    // and without CT_data the start then fails at the first status query.
    if (!m_ctInit)
    {
        TraceWrite("CTAPI - Failed to get function addresses for library '%s'", m_library);
        return false;
    }
    return StartTerminal();
}

bool CReaderCTAPI::StartTerminal()
{
    // CT_init comes first because the later commands address the terminal it opens. When a later
    // step fails, this method does not close the terminal again; Initialize does so through
    // Finalize.
    if (CtInit(m_terminal, m_port) != 0)
    {
        TraceWrite("CTAPI - Failed to initialize library");
        return false;
    }
    ResetTerminal();
    uint8_t info[64];
    uint64_t infoLength = sizeof info;
    if (!GetStatus(0, 0x46, info, &infoLength))
    {
        TraceWrite("CTAPI - Failed to get status");
        return false;
    }
    if (infoLength < 19 || !EndsWith9000(info, infoLength))
    {
        TraceWrite("CTAPI - Bad name status response (%d, 0x%.2X%.2X)", static_cast<int>(infoLength),
                   infoLength >= 2 ? info[infoLength - 2] : 0, infoLength >= 1 ? info[infoLength - 1] : 0);
        return false;
    }
    uint8_t units[16];
    uint64_t unitsLength = sizeof units;
    if (!GetStatus(0, 0x81, units, &unitsLength))
    {
        TraceWrite("CTAPI - Failed to get status");
        return false;
    }
    if (unitsLength <= 1 || !EndsWith9000(units, unitsLength))
    {
        TraceWrite("CTAPI - Bad data status response");
        return false;
    }
    // Names are set only after both queries have passed, so a failed start leaves them as they
    // were.
    ReadNames(info, infoLength);
    pinPadPresent = 0;
    if (ReaderGlobalSettings().checkPinPad.load())
    {
        CCardTlvReader cursor(units, unitsLength);
        const uint8_t* head = nullptr;
        const uint8_t* list = nullptr;
        // The list must fill the answer exactly. For 81 02 40 50 90 00 the length byte 2 plus 4
        // equals the 6 bytes received, and the 0x50 in the list sets the flag. A malformed list
        // leaves it at 0 without failing the start.
        if (cursor.Take(2, &head) && head[1] + 4u == unitsLength && cursor.Take(head[1], &list))
            pinPadPresent = std::find(list, list + head[1], 0x50) != list + head[1] ? 1 : 0;
    }
    return true;
}

bool CReaderCTAPI::Initialize()
{
    if (!m_ready)
        return false;
    // The library handle doubles as the mark of a finished start, so a repeated call neither
    // reloads the driver nor resets the terminal.
    if (m_module)
        return true;
    // Read as a decimal bit mask: "1" turns on the trace of commands, "2" the driver's own logs,
    // "3" both. If the variable is unset, the previous value stays.
    if (const char* debug = std::getenv("CTAPI_DEBUG"))
        m_debug = std::strtoull(debug, nullptr, 10);
    if (!CReader::Initialize())
    {
        // Clearing m_ready makes a failure final for this object: later calls return at once
        // instead of trying the library again.
        m_ready = 0;
        return false;
    }
    m_module = HelperLoadLibrary(m_library);
    if (!m_module)
    {
        TraceWrite("CTAPI - Failed to load library '%s' (%s)", m_library, HelperLoadLibraryError());
        m_ready = 0;
        return false;
    }
    if (!InitializeDriver())
    {
        // Finalize must run while m_module and m_ctClose are still set, so that CT_close is sent
        // if CT_init was found and the library is released.
        Finalize();
        m_ready = 0;
        return false;
    }
    return true;
}

bool CReaderCTAPI::InitializeWithDriverForTests(CtInitFunction init, CtCloseFunction close,
                                                CtDataFunction data)
{
    // m_ctInit stands in for the library handle here: with no module loaded, it alone shows that
    // driver functions are already in place.
    if (!m_ready || m_module || m_ctInit || !CReader::Initialize())
        return false;
    m_ctInit = init;
    m_ctClose = close;
    m_ctData = data;
    if (StartTerminal())
        return true;
    m_ctInit = nullptr;
    m_ctClose = nullptr;
    m_ctData = nullptr;
    m_ready = 0;
    return false;
}

bool CReaderCTAPI::Finalize()
{
    // CT_close has to run before the library is freed, because its code lives there. The pointers
    // are cleared afterwards so that nothing calls into unloaded code. A second call finds no
    // module and sends nothing, which the destructor relies on; m_ready is kept, so Initialize can
    // load the driver again.
    if (m_module)
    {
        if (m_ctInit)
            CtClose(m_terminal);
        HelperFreeLibrary(m_module);
        m_module = nullptr;
    }
    m_ctInit = nullptr;
    m_ctClose = nullptr;
    m_ctData = nullptr;
    return true;
}

CK_RV CReaderCTAPI::Open(uint8_t* atr, uint64_t* atrLength, char*, uint64_t)
{
    if (!m_ready || !m_ctInit)
        return CKR_FUNCTION_FAILED;
    if (!atr || !atrLength || !RequestIcc(atr, atrLength))
        return CKR_DEVICE_ERROR;
    // The terminal's status bytes end the answer: the card layer gets the
    // answer-to-reset alone, as from any other reader.
    if (*atrLength <= 2 || atr[*atrLength - 2] != 0x90)
    {
        TraceWrite("CTAPI - No answer-to-reset (%d bytes)", static_cast<int>(*atrLength));
        *atrLength = 0;
        return CKR_DEVICE_ERROR;
    }
    *atrLength -= 2;
    // Only the first status byte was tested, so 90 01 is accepted like 90 00: 22 bytes ending in
    // 90 01 leave an answer-to-reset of 20.
    return CKR_OK;
}

bool CReaderCTAPI::IsCardPresent()
{
    if (!m_ready || !m_ctInit)
        return false;
    uint8_t status[16];
    uint64_t length = sizeof status;
    // Five bytes are tag, length, one status byte and the two-byte status word. In 80 01 05 90 00
    // the byte at index 2 is 05, whose bit 0 is set, so a card is present. A failed query counts
    // as no card.
    if (!GetStatus(1, 0x80, status, &length) || length < 5)
        return false;
    return (status[2] & 0x01) != 0;
}

CK_RV CReaderCTAPI::Close()
{
    // Nothing is sent: the terminal stays open between cards, and CT_close is left to Finalize.
    return CKR_OK;
}

CK_RV CReaderCTAPI::Transmit(const uint8_t* command, uint64_t commandLength, uint8_t* response,
                             uint64_t* responseLength, uint32_t)
{
    // pinPadFlags is cleared after every call, whichever way it ends.
    struct ClearFlags
    {
        uint8_t& flags;
        ~ClearFlags() { flags = 0; }
    } clear{pinPadFlags};
    // The copy only selects the branch. KeypadCommand reads pinPadFlags itself for the format bit,
    // which works because the guard clears the member only when this method returns.
    const uint8_t flags = pinPadFlags;
    if (!m_ready || !m_ctInit)
        return CKR_FUNCTION_FAILED;
    // A null response is allowed only with a room of 0. The command length is limited to 16 bits
    // because it is cast to that width for CT_data.
    if (!responseLength || (!response && *responseLength) || !command || commandLength > 0xFFFF)
    {
        TraceWrite("CTAPI - Bad transmit arguments");
        return CKR_ARGUMENTS_BAD;
    }
    // If several flags are set, verify wins over change, and change over unblock.
    if (flags & READER_PINPAD_VERIFY)
        return VerifyPinPad(command, commandLength, response, responseLength);
    if (flags & READER_PINPAD_CHANGE)
        return ChangePinPad(command, commandLength, response, responseLength);
    if (flags & READER_PINPAD_UNBLOCK)
        return UnlockPinPad();
    uint16_t length = static_cast<uint16_t>(std::min<uint64_t>(*responseLength, 0xFFFF));
    if (CtData(m_terminal, kCard, kHost, static_cast<uint16_t>(commandLength), command, &length, response) !=
        0)
    {
        TraceWrite("CTAPI - Failed to request icc");
        *responseLength = 0;
        return CKR_DEVICE_ERROR;
    }
    *responseLength = length;
    return CKR_OK;
}

CK_RV CReaderCTAPI::KeypadCommand(bool modify, const uint8_t* apdu, uint64_t n, uint8_t* response,
                                  uint64_t* responseLength)
{
    // The terminal command's length byte counts n + 7 (n + 8) bytes.
    if (n < 4 || n + (modify ? 8 : 7) > 0xFF)
    {
        TraceWrite("CTAPI - Bad keypad command (%d bytes)", static_cast<int>(n));
        return CKR_ARGUMENTS_BAD;
    }
    // The length nibble of a format-2 PIN block template (2L FF ...).
    unsigned k = 0;
    // The sizes are the 5-byte header plus one or two 8-byte blocks. A first data byte of 24
    // followed by FF gives k = 4; two equal bytes, such as FF FF, are plain filler and leave k at
    // 0.
    if (n >= (modify ? 21u : 13u) && apdu[5] != apdu[6])
        k = apdu[5] & 0x0F;
    // The length goes into the high nibble and the format into bit 0: k = 4 gives 0x40 with the
    // format-2 flag and 0x41 without it.
    const uint8_t control = static_cast<uint8_t>(k * 16 + ((pinPadFlags & READER_PINPAD_FORMAT2) ? 0 : 1));
    std::vector<uint8_t> command = {0x20,
                                    static_cast<uint8_t>(modify ? 0x19 : 0x18),
                                    0x01,
                                    0x00,
                                    static_cast<uint8_t>(n + (modify ? 8 : 7)),
                                    0x52,
                                    static_cast<uint8_t>(n + (modify ? 3 : 2)),
                                    control,
                                    static_cast<uint8_t>(k ? 7 : 6)};
    if (modify)
    {
        // The new PIN's block follows the old one's: (n - 5) / 2 data bytes
        // on from the first, past its 2L byte in format 2.
        // A template of the header alone leaves both PINs to the terminal.
        const uint64_t half = n > 5 ? (n - 5) / 2 : 0;
        // Positions count from 1 at the start of the card command, so its first data byte is 6.
        // With n = 21, half is 8 and the new PIN starts at 14, or at 15 when k is set.
        command.push_back(static_cast<uint8_t>(half + (k ? 7 : 6)));
    }
    command.insert(command.end(), apdu, apdu + n);
    // These three bytes follow the 0x52 object: the outer length counts them, the inner one does
    // not.
    command.insert(command.end(), {0x80, 0x01, 0x0A});
    uint8_t answer[258];
    uint16_t answered = sizeof answer;
    if (CtData(m_terminal, kTerminal, kHost, static_cast<uint16_t>(command.size()), command.data(), &answered,
               answer) != 0 ||
        answered != 2)
    {
        TraceWrite(modify ? "CTAPI - Failed to change pin" : "CTAPI - Failed to perform verification");
        *responseLength = 0;
        return CKR_DEVICE_ERROR;
    }
    // A caller with less than two bytes of room gets a shortened status word, but the result below
    // is still worked out from the whole one.
    const uint64_t copied = std::min<uint64_t>(2, *responseLength);
    if (copied)
        std::memcpy(response, answer, static_cast<size_t>(copied));
    *responseLength = copied;
    const PinPadWordRow* row = PinPadFindWord(static_cast<uint16_t>(answer[0] << 8 | answer[1]));
    if (row && row->text)
        TraceWrite("CTAPI - Keypad: '%s'", row->text);
    // CKR_OK means only that the terminal answered, not that the PIN was right. A word such as 63
    // C2 also returns CKR_OK, so the caller must read the response.
    return row && row->terminalCancel ? CKR_CANCEL : CKR_OK;
}

CK_RV CReaderCTAPI::VerifyPinPad(const uint8_t* apdu, uint64_t apduLength, uint8_t* response,
                                 uint64_t* responseLength)
{
    return KeypadCommand(false, apdu, apduLength, response, responseLength);
}

CK_RV CReaderCTAPI::ChangePinPad(const uint8_t* apdu, uint64_t apduLength, uint8_t* response,
                                 uint64_t* responseLength)
{
    return KeypadCommand(true, apdu, apduLength, response, responseLength);
}

CK_RV CReaderCTAPI::UnlockPinPad()
{
    // The response length is not passed in and stays as the caller set it, so only the result code
    // tells that nothing was done.
    TraceWrite("CTAPI - Unlock pin not supported");
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// The trace texts of PC/SC results.
#include "pkcs11/readers/PcscInternal.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace
{

// Turns a PC/SC result code into one line of trace text: the code in hex, then its symbolic name
// from a fixed table, then the PC/SC library's own message in brackets. The last two parts appear
// only when known. PcscErrorName writes the line into the caller's buffer and gets the message
// through LibraryMessage, which calls the function bound in the shared PC/SC state.
struct ErrorName
{
    uint32_t code;
    const char* name;
};

// The names of the system's smart-card API for these values.
const ErrorName kErrorNames[] = {
    {0x00000000, "SCARD_S_SUCCESS"},
    {0x80100001, "SCARD_F_INTERNAL_ERROR"},
    {0x80100002, "SCARD_E_CANCELLED"},
    {0x80100003, "SCARD_E_INVALID_HANDLE"},
    {0x80100004, "SCARD_E_INVALID_PARAMETER"},
    {0x80100005, "SCARD_E_INVALID_TARGET"},
    {0x80100006, "SCARD_E_NO_MEMORY"},
    {0x80100007, "SCARD_F_WAITED_TOO_LONG"},
    {0x80100008, "SCARD_E_INSUFFICIENT_BUFFER"},
    {0x80100009, "SCARD_E_UNKNOWN_READER"},
    {0x8010000A, "SCARD_E_TIMEOUT"},
    {0x8010000B, "SCARD_E_SHARING_VIOLATION"},
    {0x8010000C, "SCARD_E_NO_SMARTCARD"},
    {0x8010000D, "SCARD_E_UNKNOWN_CARD"},
    {0x8010000E, "SCARD_E_CANT_DISPOSE"},
    {0x8010000F, "SCARD_E_PROTO_MISMATCH"},
    {0x80100010, "SCARD_E_NOT_READY"},
    {0x80100011, "SCARD_E_INVALID_VALUE"},
    {0x80100012, "SCARD_E_SYSTEM_CANCELLED"},
    {0x80100013, "SCARD_F_COMM_ERROR"},
    {0x80100014, "SCARD_F_UNKNOWN_ERROR"},
    {0x80100015, "SCARD_E_INVALID_ATR"},
    {0x80100016, "SCARD_E_NOT_TRANSACTED"},
    {0x80100017, "SCARD_E_READER_UNAVAILABLE"},
    {0x80100019, "SCARD_E_PCI_TOO_SMALL"},
    {0x8010001A, "SCARD_E_READER_UNSUPPORTED"},
    {0x8010001B, "SCARD_E_DUPLICATE_READER"},
    {0x8010001C, "SCARD_E_CARD_UNSUPPORTED"},
    {0x8010001D, "SCARD_E_NO_SERVICE"},
    {0x8010001E, "SCARD_E_SERVICE_STOPPED"},
    {0x80100022, "SCARD_E_UNSUPPORTED_FEATURE"},
    {0x8010002E, "SCARD_E_NO_READERS_AVAILABLE"},
    {0x80100065, "SCARD_W_UNSUPPORTED_CARD"},
    {0x80100066, "SCARD_W_UNRESPONSIVE_CARD"},
    {0x80100067, "SCARD_W_UNPOWERED_CARD"},
    {0x80100068, "SCARD_W_RESET_CARD"},
    {0x80100069, "SCARD_W_REMOVED_CARD"},
};

typedef const char* (*ErrorTextFunction)(LONG);

// pcsc-lite's message for a code, without a final line break; empty when
// it has none (its text for a code it does not know only repeats the
// number).
void LibraryMessage(LONG code, char* message, size_t size)
{
    // Set first, so that the early returns below leave an empty string, which PcscErrorName takes
    // as no message.
    message[0] = 0;
    const ErrorTextFunction text = reinterpret_cast<ErrorTextFunction>(Pcsc().errorText.load());
    if (!text)
        return;
    // pcsc-lite may answer from one buffer of its own: one caller at a time
    // copies it out.
    static std::mutex lock;
    std::lock_guard<std::mutex> hold(lock);
    const char* answer = text(code);
    if (!answer)
        return;
    std::snprintf(message, size, "%s", answer);
    size_t length = std::strlen(message);
    while (length > 0 && (message[length - 1] == '\n' || message[length - 1] == '\r'))
        message[--length] = 0;
    // The text is dropped when it contains the code itself as eight hex digits: for 0x8010006A it
    // is searched for 8010006A, in either letter case.
    char digits[16];
    std::snprintf(digits, sizeof digits, "%08X", static_cast<uint32_t>(code));
    for (const char* p = message; *p; ++p)
        if (strncasecmp(p, digits, 8) == 0)
        {
            message[0] = 0;
            return;
        }
}

} // namespace

const char* PcscErrorName(LONG code, char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return "";
    // Keeps the low 32 bits, so that a code sign-extended in a wider LONG still matches the table:
    // 0xFFFFFFFF80100009 becomes 0x80100009.
    const uint32_t value = static_cast<uint32_t>(code);
    const char* name = nullptr;
    for (const ErrorName& entry : kErrorNames)
        if (entry.code == value)
            name = entry.name;
    char message[256];
    LibraryMessage(code, message, sizeof message);
    int n = std::snprintf(buffer, size, "0x%.8X", value);
    // snprintf returns the length the full text needs, so n can pass size once a part was cut, and
    // size - n would then wrap. With size 20 and code 0x80100009, the hex part gives n = 10 and
    // the name part n = 34: the name is cut and the message left out.
    if (n >= 0 && static_cast<size_t>(n) < size && name)
        n += std::snprintf(buffer + n, size - n, ", %s", name);
    if (n >= 0 && static_cast<size_t>(n) < size && message[0])
        std::snprintf(buffer + n, size - n, " (%s)", message);
    return buffer;
}

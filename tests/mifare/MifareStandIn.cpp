// The MIFARE access library of the tests, standing in for the outside
// component (prefix + "x" + "mifare") that has no Linux build.  It has the
// component's two exports and reaches the card only through the PC/SC
// connection it is handed: SetReaderContext checks the connection with
// SCardStatus, and ConfigProc speaks the reader's storage-card commands
// (PC/SC part 3: GET DATA of the UID, LOAD KEYS, GENERAL AUTHENTICATE,
// READ and UPDATE BINARY) to the card.
//
// Its own conventions, which the component leaves open: an address is a
// decimal block number; a key is 12 hexadecimal digits (key A of the
// sector); a value occupies the data blocks from its address on (sector
// trailers skipped), ends at its first zero byte and is padded with zeros
// to whole blocks.  "Number" reads the card's UID as upper-case
// hexadecimal.  Every bind, read and write is appended as one line to the
// file UVN_TEST_MIFARE_LOG names (never a key).
#include <PCSC/winscard.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

constexpr size_t kBlockBytes = 16;
constexpr unsigned kBlocks = 256;
// A value takes at most 8 data blocks, 128 bytes. WriteValue adds a closing zero byte, so the
// longest value it accepts is 127 bytes.
constexpr unsigned kLongestValueBlocks = 8;

SCARDCONTEXT g_context = 0;
// Borrowed from the caller of SetReaderContext: Exchange sends on it, and nothing here connects or
// disconnects it.
SCARDHANDLE g_card = 0;
bool g_bound = false;
DWORD g_protocol = SCARD_PROTOCOL_T1;
// Sector whose authentication last succeeded, -1 for none. Each call of SetReaderContext resets
// it, because the state belongs to one card connection.
int g_authenticatedSector = -1;

// The variable is looked up for each line, so a test can set or change it between calls. The file
// is opened for appending and closed again each time, so a line can be read as soon as the call
// that caused it returns.
void Record(const std::string& line)
{
    const char* path = std::getenv("UVN_TEST_MIFARE_LOG");
    if (path == nullptr || *path == '\0')
        return;
    if (FILE* file = std::fopen(path, "a"))
    {
        std::fprintf(file, "%s\n", line.c_str());
        std::fclose(file);
    }
}

// The first 128 blocks form 32 sectors of 4 blocks, the others sectors of 16. Block 127 gives 127
// / 4 = 31, block 128 gives 32 and block 255 gives 32 + 127 / 16 = 39.
unsigned SectorOf(unsigned block)
{
    return block < 128 ? block / 4 : 32 + (block - 128) / 16;
}

// The last block of a sector: 3, 7 and so on up to 127, then 143, 159 and so on up to 255. It
// holds the sector's keys and access bits, so value data written there could lock the sector.
bool IsTrailer(unsigned block)
{
    return block < 128 ? block % 4 == 3 : (block - 128) % 16 == 15;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Refuses an odd length and any character that is no hexadecimal digit. An empty text succeeds
// with no bytes, so a caller that needs a certain length, such as the 6 bytes of a key, checks the
// size itself.
bool FromHex(const char* text, std::vector<unsigned char>* out)
{
    out->clear();
    const size_t length = std::strlen(text);
    if (length % 2 != 0)
        return false;
    for (size_t i = 0; i < length; i += 2)
    {
        const int high = HexDigit(text[i]), low = HexDigit(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        out->push_back(static_cast<unsigned char>(high << 4 | low));
    }
    return true;
}

std::string ToHex(const unsigned char* bytes, size_t length)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < length; ++i)
    {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0x0F];
    }
    return out;
}

// One command; the answer's data in out, true for 9000.
bool Exchange(const std::vector<unsigned char>& command, std::vector<unsigned char>* out = nullptr)
{
    // Room for 256 data bytes and the two status bytes.
    unsigned char answer[258];
    DWORD length = sizeof answer;
    const LONG rv =
        SCardTransmit(g_card, g_protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1, command.data(),
                      static_cast<DWORD>(command.size()), nullptr, answer, &length);
    // The length test must come before the status bytes are read: they are indexed from the end,
    // and length - 2 would wrap for a shorter answer.
    if (rv != SCARD_S_SUCCESS || length < 2 || answer[length - 2] != 0x90 || answer[length - 1] != 0x00)
        return false;
    if (out != nullptr)
        out->assign(answer, answer + length - 2);
    return true;
}

// Loads the key into the reader and then authenticates the block with it. One success counts for
// the whole sector, so a value in blocks 4, 5, 6 and 8 needs two rounds, one for sector 1 and one
// for sector 2.
bool Authenticate(unsigned block, const std::vector<unsigned char>& key)
{
    if (g_authenticatedSector == static_cast<int>(SectorOf(block)))
        return true;
    // The last byte announces six key bytes, so callers must have checked the key's size before.
    std::vector<unsigned char> load = {0xFF, 0x82, 0x00, 0x00, 0x06};
    load.insert(load.end(), key.begin(), key.end());
    const std::vector<unsigned char> authenticate = {0xFF,
                                                     0x86,
                                                     0x00,
                                                     0x00,
                                                     0x05,
                                                     0x01,
                                                     static_cast<unsigned char>(block >> 8),
                                                     static_cast<unsigned char>(block),
                                                     0x60,
                                                     0x00};
    if (!Exchange(load) || !Exchange(authenticate))
        return false;
    g_authenticatedSector = static_cast<int>(SectorOf(block));
    return true;
}

// Accepts a decimal number from 1 to 254 that is no sector trailer, and sets the block only on
// success. Block 0 is refused because it holds the manufacturer's data.
bool ParseAddress(const char* address, unsigned* block)
{
    if (address == nullptr || *address == '\0')
        return false;
    char* end = nullptr;
    const unsigned long value = std::strtoul(address, &end, 10);
    // The range is tested before the cast, so a large number cannot be cut down to a valid block.
    if (*end != '\0' || value == 0 || value >= kBlocks || IsTrailer(static_cast<unsigned>(value)))
        return false;
    *block = static_cast<unsigned>(value);
    return true;
}

long ReadNumber(char* out, unsigned long size)
{
    std::vector<unsigned char> uid;
    if (!Exchange({0xFF, 0xCA, 0x00, 0x00, 0x00}, &uid) || uid.empty())
        return 1;
    const std::string text = ToHex(uid.data(), uid.size());
    // Two characters for each byte and the closing zero: a UID of 4 bytes needs room for 9. The
    // test precedes the copy, so a buffer that is too small stays untouched.
    if (text.size() + 1 > size)
        return 1;
    std::memcpy(out, text.c_str(), text.size() + 1);
    Record("read Number");
    return 0;
}

long ReadValue(const char* address, const char* keyText, char* out, unsigned long size)
{
    unsigned block = 0;
    std::vector<unsigned char> key;
    if (!ParseAddress(address, &block) || keyText == nullptr || !FromHex(keyText, &key) || key.size() != 6)
        return 1;
    std::vector<unsigned char> value;
    // Only data blocks count towards the limit, while the block number also steps over trailers.
    // From address 4 the longest value lies in blocks 4, 5, 6, 8, 9, 10, 12 and 13.
    for (unsigned count = 0; count < kLongestValueBlocks && block < kBlocks; ++block)
    {
        if (IsTrailer(block))
            continue;
        std::vector<unsigned char> bytes;
        if (!Authenticate(block, key) ||
            !Exchange(
                {0xFF, 0xB0, static_cast<unsigned char>(block >> 8), static_cast<unsigned char>(block), 0x10},
                &bytes) ||
            bytes.size() != kBlockBytes)
            return 1;
        ++count;
        const auto zero = std::find(bytes.begin(), bytes.end(), 0);
        value.insert(value.end(), bytes.begin(), zero);
        if (zero != bytes.end())
            break;
    }
    // The same "0x" form that WriteValue takes; a value whose first byte is zero reads as "0x"
    // alone.
    const std::string text = "0x" + ToHex(value.data(), value.size());
    if (text.size() + 1 > size)
        return 1;
    std::memcpy(out, text.c_str(), text.size() + 1);
    Record(std::string("read ") + address);
    return 0;
}

long WriteValue(const char* address, const char* keyText, const char* text)
{
    unsigned block = 0;
    std::vector<unsigned char> key, value;
    if (!ParseAddress(address, &block) || keyText == nullptr || !FromHex(keyText, &key) || key.size() != 6 ||
        text == nullptr || std::strncmp(text, "0x", 2) != 0 || !FromHex(text + 2, &value))
        return 1;
    // ReadValue stops at the first zero byte, so zeros at the end carry nothing and would only
    // take up blocks.
    while (!value.empty() && value.back() == 0)
        value.pop_back();
    if (value.size() >= kLongestValueBlocks * kBlockBytes)
        return 1;
    value.push_back(0);
    // Rounds up to whole blocks after the closing zero is added. 3 bytes become 4 and fill one
    // block of 16; 16 bytes become 17 and take 32, so the second block is all zeros and ends the
    // value.
    value.resize((value.size() + kBlockBytes - 1) / kBlockBytes * kBlockBytes, 0);
    // The offset moves on only after a block was written, the block number on every pass, so
    // skipping a trailer loses no data.
    for (size_t at = 0; at < value.size(); ++block)
    {
        if (block >= kBlocks)
            return 1;
        if (IsTrailer(block))
            continue;
        std::vector<unsigned char> command = {0xFF, 0xD6, static_cast<unsigned char>(block >> 8),
                                              static_cast<unsigned char>(block), 0x10};
        command.insert(command.end(), value.begin() + static_cast<long>(at),
                       value.begin() + static_cast<long>(at + kBlockBytes));
        if (!Authenticate(block, key) || !Exchange(command))
            return 1;
        at += kBlockBytes;
    }
    Record(std::string("write ") + address + " " + text);
    return 0;
}

} // namespace

// Binds the library to a card connection, or releases it when the reader name is null. Returns 0
// on success and 1 when the connection is refused; ConfigProc fails until a bind has succeeded.
extern "C" __attribute__((visibility("default"))) long SetReaderContext(const char* readerName, long context,
                                                                        long card)
{
    g_authenticatedSector = -1;
    if (readerName == nullptr)
    {
        g_bound = false;
        g_context = 0;
        g_card = 0;
        Record("unbind");
        return 0;
    }
    // The handle must be a live connection of that context.
    char name[256];
    DWORD nameLength = sizeof name, state = 0, protocol = 0, atrLength = 36;
    unsigned char atr[36];
    if (SCardIsValidContext(context) != SCARD_S_SUCCESS ||
        SCardStatus(card, name, &nameLength, &state, &protocol, atr, &atrLength) != SCARD_S_SUCCESS)
    {
        Record(std::string("bind refused ") + readerName);
        return 1;
    }
    g_context = context;
    g_card = card;
    // Exchange picks the protocol header for SCardTransmit from this, so it must be the protocol
    // the connection really uses.
    g_protocol = protocol;
    g_bound = true;
    Record(std::string("bind ") + readerName);
    return 0;
}

// The operation decides which arguments are read: 1 takes address, key, output buffer and its
// size, 2 takes address, key and value. The types must match exactly, the size being an unsigned
// long, because va_arg converts nothing. Any other operation returns 1.
extern "C" __attribute__((visibility("default"))) long ConfigProc(long operation, ...)
{
    if (!g_bound)
        return 1;
    va_list arguments;
    va_start(arguments, operation);
    long result = 1;
    if (operation == 1)
    {
        // Each argument is fetched in a statement of its own, since the order in which call
        // arguments are evaluated is not fixed.
        const char* address = va_arg(arguments, const char*);
        const char* key = va_arg(arguments, const char*);
        char* out = va_arg(arguments, char*);
        const unsigned long size = va_arg(arguments, unsigned long);
        if (address != nullptr && out != nullptr && size != 0)
            result = std::strcmp(address, "Number") == 0 ? ReadNumber(out, size)
                                                         : ReadValue(address, key, out, size);
    }
    else if (operation == 2)
    {
        const char* address = va_arg(arguments, const char*);
        const char* key = va_arg(arguments, const char*);
        const char* value = va_arg(arguments, const char*);
        result = WriteValue(address, key, value);
    }
    va_end(arguments);
    return result;
}

// The virtual-card token's binding: the reader found by the card's friendly
// name, the minidriver registered for the card's ATR, the PC/SC connection
// and the minidriver's card context, the token information and the serial
// number.  The card files are in CTokenCNGFiles.cpp.
#include "pkcs11/tokens/CTokenCNG.h"

#include "foundation/config/CConfig.h"
#include "foundation/helper/CodePage.h"
#include "foundation/helper/Encoding.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/CriticalHold.h"
#include "foundation/util/SecureWipe.h"
#include "foundation/util/StringUtil.h"
#include "pkcs11/readers/PcscService.h"

#include <cstdlib>
#include <cstring>

namespace
{

constexpr char kNoReaderDescription[] = "Virtual Smart Card";
// Matches the size of m_minidriverPath, and bounds the module text read from the registry.
constexpr size_t kMinidriverPathSize = 260;
// The reader attributes SCARD_ATTR_VENDOR_NAME and SCARD_ATTR_VENDOR_IFD_VERSION.
constexpr DWORD kVendorName = 0x10100;
constexpr DWORD kVendorVersion = 0x10102;

// The three heap functions are handed to the minidriver in AcquireMinidriver. They must stay on
// one heap, because a buffer allocated through one of them is resized or released through the
// others.
void* HeapAlloc(size_t size)
{
    return std::malloc(size);
}

void* HeapReAlloc(void* address, size_t size)
{
    return std::realloc(address, size);
}

void HeapFree(void* address)
{
    std::free(address);
}

SCARDCONTEXT ToContext(uintptr_t value)
{
    return static_cast<SCARDCONTEXT>(value);
}

} // namespace

CTokenCNG::CTokenCNG(const char* configName) : CTokenCSP(configName) {}

CTokenCNG::~CTokenCNG()
{
    SecureWipe(m_minidriverPath, sizeof m_minidriverPath);
    // Must come before PcscUnload, since it still closes the card handle and the context through
    // PC/SC.
    Disconnect();
    // Set by FindReader when it loads the PC/SC configuration, so an object that never got that
    // far unloads nothing.
    if (m_pcscUser)
        PcscUnload();
}

bool CTokenCNG::IsMinidriverToken(int)
{
    return true;
}

// The pointer may lead into m_readerName, so it holds only until that string changes or Disconnect
// clears it.
const char* CTokenCNG::GetSlotDescription()
{
    return m_readerName.empty() ? kNoReaderDescription : m_readerName.c_str();
}

CK_RV CTokenCNG::ConnectProvider()
{
    return CKR_OK;
}

// The length decides, not a terminator: zero bytes inside the range are kept. Null gives an empty
// name.
std::string CTokenCNG::NameFromBytes(const uint8_t* bytes, size_t length)
{
    return bytes ? std::string(reinterpret_cast<const char*>(bytes), length) : std::string();
}

CK_RV CTokenCNG::LoadDefinition(const char* definition, CK_ULONG flags)
{
    CriticalHold hold(m_lock);
    const CK_RV rv = CTokenCSP::LoadDefinition(definition, flags);
    if (rv != CKR_OK)
        return rv;
    // The results of this call and the next are ignored: a card that cannot be reached does not
    // make the definition fail to load.
    UpdateManufacturer();
    CheckCacheFile();
    // Set after the base class has loaded, so these limits replace whatever it left in m_info.
    m_info.ulMinPinLen = 8;
    m_info.ulMaxPinLen = 64;
    return CKR_OK;
}

CK_RV CTokenCNG::UpdateManufacturer()
{
    // Connect does not search for a reader. While m_readerName is empty, m_info is left as it is
    // and the call still succeeds.
    if (!Connect())
        return CKR_OK;
    uint8_t name[256] = {};
    uint64_t length = sizeof name;
    if (PcscCardGetAttrib(static_cast<SCARDHANDLE>(m_cardHandle), kVendorName, name, &length) ==
            SCARD_S_SUCCESS &&
        length <= sizeof name)
    {
        TraceWrite("TokenCNG - Vendor name '%.*s'", static_cast<int>(length), reinterpret_cast<char*>(name));
        // A vendor name longer than the field is traced but not stored, and the previous
        // manufacturer stays.
        if (length <= sizeof m_info.manufacturerID)
        {
            std::memset(m_info.manufacturerID, ' ', sizeof m_info.manufacturerID);
            // The field is padded with blanks and has no terminator, so the copy stops before the
            // first zero byte of the name.
            const size_t text = strnlen(reinterpret_cast<char*>(name), length);
            std::memcpy(m_info.manufacturerID, name, text);
        }
    }
    uint64_t version = 0;
    length = sizeof version;
    uint8_t bytes[8] = {};
    // The bytes are joined with the lowest first: 34 12 02 01 becomes 0x01021234, traced as
    // 01.02.4660 and stored as hardware version 1.2.
    if (PcscCardGetAttrib(static_cast<SCARDHANDLE>(m_cardHandle), kVendorVersion, bytes, &length) ==
            SCARD_S_SUCCESS &&
        length <= sizeof bytes)
        for (size_t i = 0; i < length; ++i)
            version |= uint64_t{bytes[i]} << (8 * i);
    TraceWrite("TokenCNG - Vendor version %.2u.%.2u.%.4u", static_cast<unsigned>((version >> 24) & 0xFF),
               static_cast<unsigned>((version >> 16) & 0xFF), static_cast<unsigned>(version & 0xFFFF));
    // Zero means the attribute could not be read or was itself zero; the minidriver interface
    // version then stands in as the major number.
    m_info.hardwareVersion = version ? CK_VERSION{CK_BYTE(version >> 24), CK_BYTE(version >> 16)}
                                     : CK_VERSION{CARD_DATA_VERSION_SEVEN, 0};
    return CKR_OK;
}

// ---- Finding the card ------------------------------------------------------------

bool CTokenCNG::FindReader()
{
    // A reader once found is kept until Disconnect clears the name; only then are the readers
    // searched again.
    if (!m_readerName.empty())
        return true;
    m_instanceId.clear();
    CConfig config;
    if (!OpenDefinitionConfig(config))
        return false;
    // Done once per object and ahead of the first PC/SC call below; the destructor pairs it with
    // PcscUnload.
    if (!m_pcscUser)
    {
        PcscLoadConfiguration(&config);
        m_pcscUser = true;
    }
    // A context for the search alone, released below. The lasting one in m_pcscContext is opened
    // by Connect.
    SCARDCONTEXT context = 0;
    if (PcscCardEstablishContext(SCARD_SCOPE_USER, &context) == SCARD_S_SUCCESS)
    {
        uint64_t size = 0;
        std::vector<char> readers;
        // The first call asks for the size and the second fetches the list. An empty list or one
        // of 1 MiB or more is not fetched.
        if (PcscCardListReaders(context, nullptr, &size) == SCARD_S_SUCCESS && size > 0 && size < 0x100000)
        {
            // The spare zero byte supplies the closing empty name if the list arrives with just
            // one terminator.
            readers.assign(size + 1, 0);
            if (PcscCardListReaders(context, readers.data(), &size) != SCARD_S_SUCCESS)
                readers.clear();
        }
        // The names lie one after another, each ended by a zero, and an empty name ends the list.
        // In "A\0BC\0\0" the walk visits offsets 0 and 2 and stops at 5.
        for (const char* reader = readers.data(); !readers.empty() && *reader;
             reader += std::strlen(reader) + 1)
        {
            if (std::strlen(reader) > kReaderNameMax)
                continue;
            char id[256] = {};
            // One byte is held back so that the zeroed buffer keeps a terminator.
            uint64_t idLength = sizeof id - 1;
            std::string instance;
            if (PcscCardGetReaderDeviceInstanceId(context, reader, id, &idLength) == SCARD_S_SUCCESS)
                instance.assign(id, strnlen(id, sizeof id - 1));
            // pcsc-lite has no device instance ids: the platform's list.
            else if (!SmartCardReaderInstanceId(reader, instance))
                continue;
            // The name is compared first, so cards in other readers are not connected to.
            // IdentifyCard also stores the minidriver path and card data, which is why the loop
            // must end at the first success: a further match would overwrite them.
            if (!MatchDeviceName(instance.c_str()) || !IdentifyCard(context, reader))
                continue;
            m_readerName = reader;
            const std::string prefix = "\\\\.\\" + m_readerName + "\\";
            StrCopyN(m_containerPrefix, prefix.c_str(), sizeof m_containerPrefix - 1);
            m_instanceId = instance;
            TraceWrite("TokenCNG - Found '%s' '%s'", m_instanceId.c_str(), m_readerName.c_str());
            break;
        }
        PcscCardReleaseContext(context, false);
    }
    CloseDefinitionConfig(config);
    return !m_readerName.empty();
}

// Looks up the device's FriendlyName in the registry by its instance id; it must equal the token
// name exactly, including case.
bool CTokenCNG::MatchDeviceName(const char* instanceId)
{
    std::string friendly;
    return instanceId && instanceId[0] &&
           SmartCardRegistryText(std::string(kDeviceEnumKey) + "\\" + instanceId, "FriendlyName", friendly) &&
           friendly == m_tokenName;
}

// Opens a short shared connection just to read the ATR, then lets LookupMinidriver turn that into
// a module path. Connect makes its own connection later.
bool CTokenCNG::IdentifyCard(uintptr_t context, const char* reader)
{
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (PcscCardConnect(ToContext(context), reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                        &card, &protocol) != SCARD_S_SUCCESS)
        return false;
    uint8_t atr[32] = {};
    uint64_t atrLength = sizeof atr;
    DWORD state = 0;
    bool found = false;
    if (PcscCardStatus(card, nullptr, nullptr, &state, &protocol, atr, &atrLength) == SCARD_S_SUCCESS &&
        atrLength <= sizeof atr)
        found = LookupMinidriver(context, atr, atrLength, m_minidriverPath, sizeof m_minidriverPath);
    // The card is left as it is, without a reset, so other programs sharing it are not disturbed.
    PcscCardDisconnect(card, SCARD_LEAVE_CARD);
    return found;
}

// Goes from the ATR to a card name and from that name to the module registered for it. On success
// the path, ATR and name are also stored in the object through SetMinidriver.
bool CTokenCNG::LookupMinidriver(uintptr_t context, const uint8_t* atr, size_t atrLength, char* path,
                                 size_t size)
{
    char cards[256] = {};
    uint64_t length = sizeof cards - 1;
    std::string name;
    // Several cards may be listed for one ATR; strnlen stops at the first zero, so the first name
    // is taken.
    if (PcscCardListCards(ToContext(context), atr, cards, &length) == SCARD_S_SUCCESS && cards[0])
        name.assign(cards, strnlen(cards, sizeof cards - 1));
    // pcsc-lite keeps no card database: the platform's.
    else if (!SmartCardNameByAtr(atr, atrLength, name))
        return false;
    std::string module;
    // A path that does not fit is refused rather than cut, as a cut path would name a different
    // file. With 260 bytes, 259 characters still pass.
    if (!SmartCardRegistryText(std::string(kSmartCardsKey) + "\\" + name, kCardModuleValue, module,
                               kMinidriverPathSize) ||
        module.empty() || module.size() >= size)
        return false;
    StrCopyN(path, module.c_str(), size - 1);
    SetMinidriver(path, atr, atrLength, name.c_str());
    return true;
}

void CTokenCNG::SetMinidriver(const char* path, const uint8_t* atr, size_t atrLength, const char* cardName)
{
    // IdentifyCard passes m_minidriverPath itself as the target, and then the path is already in
    // place.
    if (path != m_minidriverPath)
        StrCopyN(m_minidriverPath, path, sizeof m_minidriverPath - 1);
    m_atr.assign(atr, atr + atrLength);
    char16_t* wide = nullptr;
    const int64_t count = MultiByteToWide(CP_UTF8, cardName, &wide);
    m_cardName = wide ? std::u16string(wide, static_cast<size_t>(count)) : std::u16string();
    std::free(wide);
    // m_card holds bare pointers into m_atr and m_cardName. Whoever changes either of them must
    // set these pointers again.
    m_card.pbAtr = m_atr.data();
    m_card.cbAtr = static_cast<uint32_t>(m_atr.size());
    m_card.pwszCardName = m_cardName.data();
}

// ---- Connecting --------------------------------------------------------------------

bool CTokenCNG::Connect()
{
    // Each step is skipped once it has succeeded, so Connect can be called before any card
    // operation and resumes where an earlier call failed.
    if (!m_pcscContext)
    {
        SCARDCONTEXT context = 0;
        if (PcscCardEstablishContext(SCARD_SCOPE_USER, &context) == SCARD_S_SUCCESS)
            m_pcscContext = static_cast<uintptr_t>(context);
    }
    if (m_pcscContext && !m_cardHandle && !m_readerName.empty())
    {
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        if (PcscCardConnect(ToContext(m_pcscContext), m_readerName.c_str(), SCARD_SHARE_SHARED,
                            SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol) == SCARD_S_SUCCESS)
            m_cardHandle = static_cast<uintptr_t>(card);
    }
    // The result is read from m_module below, which AcquireMinidriver leaves null on failure.
    if (!m_module && m_minidriverPath[0] && m_cardHandle)
        AcquireMinidriver();
    return m_pcscContext && m_cardHandle && m_module;
}

bool CTokenCNG::AcquireMinidriver()
{
    m_module = MinidriverLoad(m_minidriverPath);
    // The path is kept here, so the next Connect tries to load the module again, unlike after a
    // failed acquire.
    if (!m_module)
        return false;
    const std::vector<uint8_t> atr = m_atr;
    const std::u16string name = m_cardName;
    // The table starts from zero so that no function pointer of an earlier context survives.
    // Version, ATR, name, heap functions and handles must all be filled in before the acquire
    // call, which reads them and adds the card functions.
    std::memset(&m_card, 0, sizeof m_card);
    m_atr = atr;
    m_cardName = name;
    m_card.dwVersion = CARD_DATA_VERSION_SEVEN;
    m_card.pbAtr = m_atr.data();
    m_card.cbAtr = static_cast<uint32_t>(m_atr.size());
    m_card.pwszCardName = m_cardName.data();
    m_card.pfnCspAlloc = HeapAlloc;
    m_card.pfnCspReAlloc = HeapReAlloc;
    m_card.pfnCspFree = HeapFree;
    m_card.hSCardCtx = m_pcscContext;
    m_card.hScard = m_cardHandle;
    const PFN_CARD_ACQUIRE_CONTEXT acquire = MinidriverAcquireFunction(m_module);
    // A module without the entry point takes the same failure path as one that refuses the card.
    const uint32_t status = acquire ? acquire(&m_card, 0) : SCARD_MD_E_UNSUPPORTED_FEATURE;
    if (status != SCARD_MD_OK)
    {
        // Not tried again until the reader is found again.
        TraceWrite("TokenCNG - Unable to acquire the card context of '%s'", m_minidriverPath);
        // Called for its trace message; the mapped code is not used.
        MapCardError(status);
        // An empty path keeps Connect from coming back here. LookupMinidriver can fill it again,
        // but FindReader gets there only after Disconnect has cleared the reader name.
        m_minidriverPath[0] = 0;
        MinidriverFree(m_module);
        m_module = nullptr;
        std::memset(&m_card, 0, sizeof m_card);
        return false;
    }
    return true;
}

void CTokenCNG::Disconnect()
{
    // The order matters: the minidriver's context goes first, while its card handle, PC/SC context
    // and code are still there, and the module is freed last.
    if (m_module && m_card.pfnCardDeleteContext)
        m_card.pfnCardDeleteContext(&m_card);
    if (m_cardHandle)
        PcscCardDisconnect(static_cast<SCARDHANDLE>(m_cardHandle), SCARD_LEAVE_CARD);
    if (m_pcscContext)
        PcscCardReleaseContext(ToContext(m_pcscContext), false);
    // Zeroed so that a later call, such as the destructor's, does not close the same handles
    // twice.
    m_cardHandle = 0;
    m_pcscContext = 0;
    m_atr.clear();
    m_cardName.clear();
    std::memset(&m_card, 0, sizeof m_card);
    MinidriverFree(m_module);
    m_module = nullptr;
    m_instanceId.clear();
    m_readerName.clear();
}

CK_RV CTokenCNG::MapCardError(uint32_t status)
{
    if (status == SCARD_MD_OK)
        return CKR_OK;
    char name[160];
    TraceWrite("TokenCNG - Error %s", PcscErrorName(static_cast<LONG>(status), name, sizeof name));
    switch (status)
    {
    case SCARD_MD_W_WRONG_CHV:
        return CKR_PIN_INCORRECT;
    case SCARD_MD_W_CHV_BLOCKED:
        return CKR_PIN_LOCKED;
    default:
        return CKR_FUNCTION_FAILED;
    }
}

// ---- Serial number -------------------------------------------------------------------

bool CTokenCNG::LoadSerialNumber(bool)
{
    // Blanked first, so a failure further down leaves an empty serial number and not the previous
    // one.
    std::memset(m_info.serialNumber, ' ', sizeof m_info.serialNumber);
    if (!FindReader())
    {
        m_info.serialNumber[0] = '0';
        return true;
    }
    uint8_t identifier[16] = {};
    uint32_t length = 0;
    // Connect must run first, because the acquire call fills in the function pointer tested next.
    if (!Connect() || !m_card.pfnCardGetProperty ||
        m_card.pfnCardGetProperty(&m_card, CP_CARD_GUID, identifier, sizeof identifier, &length, 0) !=
            SCARD_MD_OK ||
        length != sizeof identifier)
        return false;
    const std::string text = CardIdentifierToSerial(identifier);
    if (text.size() > 2)
        m_serialText = text;
    // This object carries the whole text, while the token information has room for its last 16
    // characters only.
    const std::string label = "Card Serial Number";
    if (!AddInfoObject(label.c_str(), reinterpret_cast<const uint8_t*>(text.data()), text.size(), nullptr))
        return false;
    // The end of the text is kept: of the 19 digits 1234567890123456789 the field gets
    // 4567890123456789. A shorter text stands at the left with blanks after it.
    const std::string last = text.size() > sizeof m_info.serialNumber
                                 ? text.substr(text.size() - sizeof m_info.serialNumber)
                                 : text;
    std::memcpy(m_info.serialNumber, last.data(), last.size());
    return true;
}

namespace
{

// The GUID's three first fields between little- and big-endian order.
void SwapIdentifierFields(uint8_t* bytes)
{
    // Bytes 00 01 02 03 04 05 06 07 become 03 02 01 00 05 04 07 06; the last eight bytes stay put.
    // A second swap restores the first order, so both conversions below use it.
    std::swap(bytes[0], bytes[3]);
    std::swap(bytes[1], bytes[2]);
    std::swap(bytes[4], bytes[5]);
    std::swap(bytes[6], bytes[7]);
}

} // namespace

std::string CTokenCNG::CardIdentifierToSerial(const uint8_t identifier[16])
{
    uint8_t bytes[16];
    std::memcpy(bytes, identifier, sizeof bytes);
    SwapIdentifierFields(bytes);
    char hex[33] = {};
    HexEncode(bytes, sizeof bytes, hex, sizeof hex);
    // Leading zeros go only when no more than 19 digits remain after them.
    size_t zeros = 0;
    // Stopping at 28 leaves at least four digits, so an identifier of zeros gives "0000" and not
    // an empty text.
    while (zeros < 28 && hex[zeros] == '0')
        ++zeros;
    // With 13 leading zeros 19 digits remain and the zeros are dropped; with 12, 20 would remain
    // and all 32 digits are kept.
    const size_t skip = 32 - zeros <= 19 ? zeros : 0;
    return std::string(hex + skip);
}

// The reverse of CardIdentifierToSerial. Zeros dropped there are put back on the left, so a
// shortened text yields the same identifier again.
bool CTokenCNG::SerialToCardIdentifier(const char* text, size_t length, uint8_t identifier[16])
{
    if (!text || length > 32)
        return false;
    char hex[33];
    std::memset(hex, '0', 32);
    hex[32] = 0;
    for (size_t i = 0; i < length; ++i)
    {
        const char c = text[i];
        // Lower-case hex digits are refused as well.
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
        // Aligned to the right: for "1234" the digits go to positions 28 to 31, and the last two
        // bytes become 12 34.
        hex[32 - length + i] = c;
    }
    if (HexDecodeStrict(hex, 32, identifier, 16) != 16)
        return false;
    SwapIdentifierFields(identifier);
    return true;
}

/*
 * Drives a card through an external library: the operations are forwarded to functions that the
 * library lists in a table. Initialize loads the library if needed, checks the mandatory entries
 * and obtains the handle that the forwarders pass with each call, so it must succeed before they
 * are used. The library reaches the card in the other direction, through the CardLibraryTransmit
 * callback. Lengths that the library reports for output spans are compared with the room the
 * caller gave. Terminate ends the library's session, unloads the module and clears the table, and
 * the destructor calls it too.
 */
#include "pkcs11/cards/library/CCardLibrary.h"

#include "foundation/helper/CLibrary.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/cards/CardTypes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace
{

// Static text, so the manufacturer and model pointers stay valid after Terminate has wiped the
// buffers they pointed to.
const char kUnknown[] = "<Unknown>";

// A field of the card information as a terminated text of at most its width.
void CopyField(char* text, const char* field, size_t width)
{
    // The field may fill its whole width without a terminator. With width 4, "ABCD" gives length 4
    // and the zero goes to index 4, so text needs width + 1 bytes.
    const size_t length = strnlen(field, width);
    std::memcpy(text, field, length);
    text[length] = 0;
}

} // namespace

CCardLibrary::CCardLibrary(CReader* reader, const char* path) : CCard(reader), m_path{}
{
    typeCode = CARD_TYPE_LIBRARY;
    // A null path becomes an empty text, and a path longer than the member is cut but still
    // terminated.
    std::snprintf(m_path, sizeof m_path, "%s", path ? path : "");
}

CCardLibrary::~CCardLibrary()
{
    // Runs before the CCard part is destroyed, so the library's terminate function is called while
    // the base object still exists. Without a loaded module it does nothing.
    Terminate();
}

bool CCardLibrary::Load()
{
    // The module is kept in the member at once. When a later step here fails it stays loaded, and
    // Initialize releases it through Terminate.
    m_module = HelperLoadLibrary(m_path);
    if (m_module == nullptr)
    {
        TraceWrite("CardLibrary - Failed to load '%s'", m_path);
        return false;
    }
    const auto getFunctions =
        reinterpret_cast<CardLibraryGetFunctions>(HelperGetProcAddress(m_module, "GetFunctions"));
    if (getFunctions == nullptr)
    {
        TraceWrite("CardLibrary - Failed to get function entry 'GetFunctions', in '%s'", m_path);
        return false;
    }
    // Entries that the library does not fill must read as null, because a null entry is how the
    // rest of the class recognises a missing function.
    std::memset(&m_table, 0, sizeof m_table);
    if (getFunctions(&m_table) != CKR_OK || m_table.entries[CARD_LIBRARY_GET_ATR_LIST] == nullptr)
    {
        TraceWrite("CardLibrary - Failed to get function list from '%s'", m_path);
        return false;
    }
    return true;
}

CK_RV CCardLibrary::Initialize(const uint8_t* atrBytes, uint64_t atrLength)
{
    // The base goes first: the context below takes the ATR from the atr member, not from the
    // arguments.
    CK_RV rv = CCard::Initialize(atrBytes, atrLength);
    if (rv != CKR_OK)
        return rv;
    CardLibraryContext context{};
    context.atrLength = atr.length;
    context.atr = atr.data;
    // Limited before the narrowing cast, since a reader value of 256 would otherwise turn into 0.
    // Without a reader 255 is assumed.
    context.reader.maxTransfer =
        static_cast<uint8_t>(reader != nullptr ? std::min<uint64_t>(reader->maxTransfer, 255) : 255);
    context.reader.protocol = reader != nullptr && reader->protocol == 1 ? 1 : 0;
    context.reader.transmit = &CardLibraryTransmit;
    // The cast to CCard matters: the pointer travels as void* and CardLibraryTransmit casts it
    // back to exactly this type. Both ends must be changed together.
    context.reader.card = static_cast<CCard*>(this);

    // A module that is already loaded is used again. The loop demands every table index from
    // CARD_LIBRARY_INITIALIZE to CARD_LIBRARY_SIGN, so an index inserted between these two becomes
    // mandatory for all libraries.
    bool loaded = m_module != nullptr || Load();
    for (int index = CARD_LIBRARY_INITIALIZE; loaded && index <= CARD_LIBRARY_SIGN; ++index)
        loaded = m_table.entries[index] != nullptr;
    if (!loaded)
    {
        TraceWrite("CardLibrary - Failed to get mandatory function entries from '%s'", m_path);
        // Releases the module whether Load stopped halfway or an entry is missing; with m_module
        // null again, a later Initialize starts from a fresh load.
        Terminate();
        return CKR_DEVICE_ERROR;
    }
    std::memset(&m_info, 0, sizeof m_info);
    m_handle = nullptr;
    rv = Get<CardLibraryInitialize>(CARD_LIBRARY_INITIALIZE)(&context, &context.reader, &m_info, &m_handle);
    // The module stays loaded after this failure, until Terminate or the destructor runs.
    if (rv != CKR_OK)
    {
        TraceWrite("CardLibrary - Failed to initialize library '%s'", m_path);
        return rv;
    }
    // The public manufacturer and model pointers refer to these terminated copies, not to the
    // fixed-width fields in m_info.
    CopyField(m_manufacturer, m_info.manufacturer, sizeof m_info.manufacturer);
    CopyField(m_model, m_info.model, sizeof m_info.model);
    manufacturer = m_manufacturer;
    model = m_model;
    versionMajor = m_info.versionMajor;
    versionMinor = m_info.versionMinor;
    return CKR_OK;
}

CK_RV CCardLibrary::Terminate()
{
    if (m_module == nullptr)
        return CKR_OK;
    // Fetched before the table is cleared and called before the module is freed, since the
    // function's code lies in that module. If the entry is missing the result is
    // CKR_GENERAL_ERROR, but the unloading goes on.
    const auto terminate = Get<CardLibraryTerminate>(CARD_LIBRARY_TERMINATE);
    const CK_RV rv = terminate != nullptr ? terminate(m_handle) : CKR_GENERAL_ERROR;
    std::memset(&m_table, 0, sizeof m_table);
    m_handle = nullptr;
    HelperFreeLibrary(m_module);
    m_module = nullptr;
    // The pointers move to the constant text before the buffers behind them are wiped.
    manufacturer = kUnknown;
    model = kUnknown;
    SecureWipe(m_manufacturer, sizeof m_manufacturer);
    SecureWipe(m_model, sizeof m_model);
    return rv;
}

CK_RV CCardLibrary::CheckLength(CK_RV rv, CardSpan* buffer, uint64_t room, const char* what)
{
    // The caller must note room before the library call, because the library overwrites the
    // length. Errors pass unchanged, so a needed size reported along with an error still reaches
    // the caller. With room 256 and a reported 300, the 256 bytes are wiped, the length becomes 0
    // and the result is CKR_DEVICE_ERROR.
    if (rv != CKR_OK || buffer == nullptr || buffer->length <= room)
        return rv;
    TraceWrite("CardLibrary - %s of %u bytes from '%s' exceeds the buffer of %u bytes", what, buffer->length,
               m_path, room);
    if (buffer->data != nullptr)
        SecureWipe(buffer->data, room);
    buffer->length = 0;
    return CKR_DEVICE_ERROR;
}

// ---- Forwarders ---------------------------------------------------------------

CK_RV CCardLibrary::GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count)
{
    if (count == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (const auto entry = Get<CardLibraryGetMechanismList>(CARD_LIBRARY_GET_MECHANISM_LIST))
    {
        const CK_ULONG room = *count;
        const CK_RV rv = entry(m_handle, list, count);
        // Only a filled list is checked. With a null list the count is the answer to a size query
        // and may exceed the value passed in.
        if (rv == CKR_OK && list != nullptr && *count > room)
        {
            TraceWrite("CardLibrary - Mechanism list of %u entries from '%s' exceeds the room of %u", *count,
                       m_path, room);
            // Clears just the entries the caller has room for, not the larger count the library
            // claims.
            std::fill(list, list + room, CK_MECHANISM_TYPE(0));
            *count = 0;
            return CKR_DEVICE_ERROR;
        }
        return rv;
    }
    // Without a library entry the driver offers CKM_RSA_PKCS alone, following the usual PKCS #11
    // pattern: a null list asks for the count, and a count of 0 with a list gives
    // CKR_BUFFER_TOO_SMALL and the needed 1.
    if (list == nullptr)
    {
        *count = 1;
        return CKR_OK;
    }
    if (*count < 1)
    {
        *count = 1;
        return CKR_BUFFER_TOO_SMALL;
    }
    list[0] = CKM_RSA_PKCS;
    *count = 1;
    return CKR_OK;
}

CK_RV CCardLibrary::GetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info)
{
    if (const auto entry = Get<CardLibraryGetMechanismInfo>(CARD_LIBRARY_GET_MECHANISM_INFO))
        return entry(m_handle, mechanism, info);
    // A missing entry is no error here; the base class answers instead.
    return CCard::GetMechanismInfo(mechanism, info);
}

CK_RV CCardLibrary::SelectAID(const uint8_t* aid, uint64_t length, CardSpan* response)
{
    const auto entry = Get<CardLibrarySelectAID>(CARD_LIBRARY_SELECT_AID);
    if (entry == nullptr)
        return CKR_GENERAL_ERROR;
    // The cast is needed because CardSpan holds a non-const pointer. Without an AID the library
    // gets a null span and length 0, whatever length the caller gave.
    const CardSpan given{aid != nullptr ? length : 0, const_cast<uint8_t*>(aid)};
    const uint64_t room = response != nullptr ? response->length : 0;
    return CheckLength(entry(m_handle, aid != nullptr ? &given : nullptr, given.length, response), response,
                       room, "SELECT answer");
}

CK_RV CCardLibrary::SelectFile(CardPath* path, CardSpan* response, CardSpan* fci)
{
    const auto entry = Get<CardLibrarySelectFile>(CARD_LIBRARY_SELECT_FILE);
    if (entry == nullptr)
        return CKR_GENERAL_ERROR;
    const uint64_t responseRoom = response != nullptr ? response->length : 0;
    const uint64_t fciRoom = fci != nullptr ? fci->length : 0;
    const CK_RV rv = entry(m_handle, path, response, fci);
    // The inner check covers the SELECT answer and its result feeds the outer one. An error from
    // the library or from the first check is therefore what the caller sees.
    return CheckLength(CheckLength(rv, response, responseRoom, "SELECT answer"), fci, fciRoom, "FCI");
}

CK_RV CCardLibrary::VerifyPin(PinRecord* pin)
{
    const auto entry = Get<CardLibraryVerifyPin>(CARD_LIBRARY_VERIFY_PIN);
    // The PIN record goes to the library as it is; presenting it to the card is left to the
    // library.
    return entry != nullptr ? entry(m_handle, pin) : CKR_GENERAL_ERROR;
}

CK_RV CCardLibrary::ChangePin(PinRecord* oldPin, PinRecord* newPin)
{
    const auto entry = Get<CardLibraryChangePin>(CARD_LIBRARY_CHANGE_PIN);
    return entry != nullptr ? entry(m_handle, oldPin, newPin) : CKR_GENERAL_ERROR;
}

CK_RV CCardLibrary::UnlockPin(PinRecord* unblock, PinRecord* newPin)
{
    const auto entry = Get<CardLibraryUnlockPin>(CARD_LIBRARY_UNLOCK_PIN);
    return entry != nullptr ? entry(m_handle, unblock, newPin) : CKR_GENERAL_ERROR;
}

CK_RV CCardLibrary::ReadFile(CardPath* path, CardSpan* output, PinRecord* pin, uint8_t tlvCount)
{
    const auto entry = Get<CardLibraryReadFile>(CARD_LIBRARY_READ_FILE);
    if (entry == nullptr)
        return CKR_GENERAL_ERROR;
    const uint64_t room = output != nullptr ? output->length : 0;
    // The TLV count is only passed on, so stopping after that many objects is the library's work.
    return CheckLength(entry(m_handle, path, output, pin, tlvCount), output, room, "File content");
}

CK_RV CCardLibrary::WriteFile(CardPath* path, const CardSpan* data, PinRecord* pin)
{
    const auto entry = Get<CardLibraryWriteFile>(CARD_LIBRARY_WRITE_FILE);
    return entry != nullptr ? entry(m_handle, path, data, pin) : CKR_GENERAL_ERROR;
}

CK_RV CCardLibrary::Decrypt(CK_MECHANISM_TYPE mechanism, uint64_t, CardPath* key, PinRecord* pin,
                            const CardSpan* input, CardSpan* output)
{
    // Decrypt and Sign share one function type, so the table index alone tells them apart and a
    // wrong index would still compile. The unnamed word argument is not forwarded.
    const auto entry = Get<CardLibraryKeyOperation>(CARD_LIBRARY_DECRYPT);
    if (entry == nullptr)
        return CKR_GENERAL_ERROR;
    const uint64_t room = output != nullptr ? output->length : 0;
    return CheckLength(entry(m_handle, mechanism, key, pin, input, output), output, room, "Plain text");
}

CK_RV CCardLibrary::Sign(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
                         CardSpan* output)
{
    const auto entry = Get<CardLibraryKeyOperation>(CARD_LIBRARY_SIGN);
    if (entry == nullptr)
        return CKR_GENERAL_ERROR;
    const uint64_t room = output != nullptr ? output->length : 0;
    return CheckLength(entry(m_handle, mechanism, key, pin, input, output), output, room, "Signature");
}

CK_RV CCardLibrary::SeedRandom(uint8_t, const uint8_t* seed, uint64_t length)
{
    const auto entry = Get<CardLibraryRandom>(CARD_LIBRARY_SEED_RANDOM);
    if (entry == nullptr)
        return CKR_GENERAL_ERROR;
    // A null seed is handed over as an empty span. Seeding and generating share one function type:
    // here the span is input, in GenerateRandom it receives the output.
    CardSpan data{seed != nullptr ? length : 0, const_cast<uint8_t*>(seed)};
    return entry(m_handle, &data);
}

CK_RV CCardLibrary::GenerateRandom(uint8_t, CardSpan* output)
{
    const auto entry = Get<CardLibraryRandom>(CARD_LIBRARY_GENERATE_RANDOM);
    if (entry == nullptr)
        return CKR_GENERAL_ERROR;
    const uint64_t room = output != nullptr ? output->length : 0;
    return CheckLength(entry(m_handle, output), output, room, "Random data");
}

// ---- Construction and the transmit callback -------------------------------------

std::unique_ptr<CCard> CreateCardLibrary(CReader* reader, const char* path, const uint8_t* atrBytes,
                                         uint64_t atrLength)
{
    char resolved[260];
    if (!HelperResolveLibraryPath(path, resolved, sizeof resolved))
    {
        TraceWrite("CardLibrary - Library missing (%s)", resolved[0] != 0 ? resolved : (path ? path : ""));
        return nullptr;
    }
    // The nothrow form reports lack of memory as null, which the test below turns into a trace
    // line and a null result.
    std::unique_ptr<CCardLibrary> card(new (std::nothrow) CCardLibrary(reader, resolved));
    if (card == nullptr)
    {
        TraceWrite("CardLibrary - Failed to create card object");
        return nullptr;
    }
    // Returning null destroys the card object, and its destructor unloads whatever Initialize had
    // loaded.
    if (card->Initialize(atrBytes, atrLength) != CKR_OK)
    {
        TraceWrite("CardLibrary - Failed to initialize card object");
        return nullptr;
    }
    return card;
}

CK_RV CardLibraryTransmit(void* card, const CardSpan* command, CardSpan* response, uint32_t timeout)
{
    // The response needs a buffer even if the library expects only a status word.
    if (card == nullptr || command == nullptr || response == nullptr || response->data == nullptr)
        return CKR_ARGUMENTS_BAD;
    // The length goes by address: it enters as the room of the library's buffer, and Transmit can
    // replace it with the size of the answer.
    return static_cast<CCard*>(card)->Transmit(command->data, command->length, response->data,
                                               &response->length, timeout);
}

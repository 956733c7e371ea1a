// An external card library of the tests, written against the card-library
// interface alone (CardLibraryApi.h and the records it names): it serves
// ISO 7816-4 cards through the transmit callback the module hands it
// (SELECT, READ and UPDATE BINARY, VERIFY, CHANGE REFERENCE DATA, RESET
// RETRY COUNTER, MSE SET with PSO COMPUTE DIGITAL SIGNATURE and DECIPHER,
// GET CHALLENGE; GET RESPONSE and command chaining of its own).
//
// Its ATR list names the generic ISO card of the simulator (T=1 and T=0)
// and two masks of no card here; UVNCARDLIB_ATRS adds a mask list.  Its
// card information: version 1.0, manufacturer "UVN Card Library", model the
// build's mark (CARDLIB_MARK, by default "ISO test card"), so that a test
// sees which copy served a card.
//
// UVNCARDLIB_FAIL makes one step misbehave: "table" (GetFunctions fails),
// "list" (GetAtrList fails), "length" (GetAtrList claims the whole room),
// "sign" (no Sign entry), "init" (Initialize fails), "optional" (no entries
// 12 to 16), "overlong" (answers, contents, signatures, random data and
// mechanism lists claim one more than the room they were given, writing
// nothing beyond it).  UVNCARDLIB_LOG names a file that gets one line per
// entry called: the mark and the entry's name.
#include "pkcs11/cards/library/CardLibraryApi.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#ifndef CARDLIB_MARK
#define CARDLIB_MARK "ISO test card"
#endif

namespace
{

using Bytes = std::vector<uint8_t>;

bool Fails(const char* step)
{
    const char* fail = std::getenv("UVNCARDLIB_FAIL");
    return fail && std::strcmp(fail, step) == 0;
}

void Log(const char* entry)
{
    const char* file = std::getenv("UVNCARDLIB_LOG");
    if (file == nullptr || *file == 0)
        return;
    if (FILE* log = std::fopen(file, "a"))
    {
        std::fprintf(log, "%s %s\n", CARDLIB_MARK, entry);
        std::fclose(log);
    }
}

// One card: what the module handed Initialize.
struct Session
{
    CardLibraryTransmitFunction transmit;
    void* card;
    uint8_t maxTransfer;
};

// The status word of an answer, and its data.
struct Answer
{
    uint16_t sw = 0;
    Bytes data;
};

CK_RV MapStatus(uint16_t sw)
{
    if (sw == 0x9000)
        return CKR_OK;
    if ((sw & 0xFFF0) == 0x63C0 || sw == 0x6300)
        return CKR_PIN_INCORRECT;
    if (sw == 0x6983)
        return CKR_PIN_LOCKED;
    if (sw == 0x6982)
        return CKR_USER_NOT_LOGGED_IN;
    return CKR_FUNCTION_FAILED;
}

// One APDU through the module; a 61xx answer is fetched with GET RESPONSE
// and a 6Cxx answer asked again with the length the card gives.
CK_RV Send(Session* s, const Bytes& apdu, Answer& answer)
{
    Bytes command = apdu;
    answer.data.clear();
    for (int round = 0; round < 64; ++round)
    {
        uint8_t room[258];
        CardSpan response{sizeof room, room};
        const CardSpan sent{command.size(), command.data()};
        const CK_RV rv = s->transmit(s->card, &sent, &response, 3000);
        if (rv != CKR_OK)
            return rv;
        if (response.length < 2 || response.length > sizeof room)
            return CKR_DEVICE_ERROR;
        const uint8_t sw1 = room[response.length - 2];
        const uint8_t sw2 = room[response.length - 1];
        answer.data.insert(answer.data.end(), room, room + response.length - 2);
        if (sw1 == 0x61)
        {
            command = {0x00, 0xC0, 0x00, 0x00, sw2};
            continue;
        }
        if (sw1 == 0x6C && command.size() >= 5)
        {
            command.back() = sw2;
            continue;
        }
        answer.sw = static_cast<uint16_t>(sw1 << 8 | sw2);
        return CKR_OK;
    }
    return CKR_DEVICE_ERROR;
}

// A command of short length fields, its data chained in pieces of 255
// bytes; le < 0 sends no Le.
CK_RV Command(Session* s, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, size_t length, int le,
              Answer& answer)
{
    size_t offset = 0;
    do
    {
        const size_t piece = length - offset > 255 ? 255 : length - offset;
        const bool last = offset + piece == length;
        Bytes apdu{static_cast<uint8_t>(last ? 0x00 : 0x10), ins, p1, p2};
        if (piece != 0)
        {
            apdu.push_back(static_cast<uint8_t>(piece));
            apdu.insert(apdu.end(), data + offset, data + offset + piece);
        }
        if (last && le >= 0)
            apdu.push_back(static_cast<uint8_t>(le));
        if (const CK_RV rv = Send(s, apdu, answer))
            return rv;
        if (!last && answer.sw != 0x9000)
            return MapStatus(answer.sw);
        offset += piece;
    } while (offset < length);
    return CKR_OK;
}

// Copies an answer to an output span: CKR_BUFFER_TOO_SMALL with the length
// needed when it does not fit.  With "overlong" the length claims one more
// than the room.
CK_RV Give(const Bytes& data, CardSpan* output)
{
    if (output == nullptr)
        return CKR_OK;
    if (data.empty())
    {
        output->length = Fails("overlong") ? output->length + 1 : 0;
        return CKR_OK;
    }
    if (output->data == nullptr || output->length < data.size())
    {
        output->length = data.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(output->data, data.data(), data.size());
    output->length = Fails("overlong") ? output->length + 1 : data.size();
    return CKR_OK;
}

CK_RV SelectPath(Session* s, const CardPath* path, Answer& answer, bool fcp)
{
    if (path == nullptr || path->path == nullptr || path->length < 2 || path->length % 2 != 0)
        return CKR_ARGUMENTS_BAD;
    const uint8_t* bytes = path->path;
    size_t length = path->length;
    uint8_t p1 = 0x00;
    // A path from the MF goes without 3F00 (P1 08); the MF alone by its id.
    if (length > 2 && bytes[0] == 0x3F && bytes[1] == 0x00)
    {
        bytes += 2;
        length -= 2;
        p1 = 0x08;
    }
    if (const CK_RV rv = Command(s, 0xA4, p1, fcp ? 0x04 : 0x0C, bytes, length, fcp ? 0 : -1, answer))
        return rv;
    return MapStatus(answer.sw);
}

CK_RV PinCommand(Session* s, uint8_t ins, const PinRecord* pin, const PinRecord* second)
{
    if (pin == nullptr || pin->length > sizeof pin->value ||
        (second && second->length > sizeof second->value))
        return CKR_ARGUMENTS_BAD;
    Bytes data(pin->value, pin->value + pin->length);
    if (second != nullptr)
        data.insert(data.end(), second->value, second->value + second->length);
    Answer answer;
    const CK_RV rv = Command(s, ins, 0x00, pin->reference, data.data(), data.size(), -1, answer);
    std::fill(data.begin(), data.end(), uint8_t(0));
    return rv != CKR_OK ? rv : MapStatus(answer.sw);
}

// VERIFY when the record carries a PIN.
CK_RV VerifyGiven(Session* s, const PinRecord* pin)
{
    return pin != nullptr && pin->length != 0 ? PinCommand(s, 0x20, pin, nullptr) : CKR_OK;
}

// MSE SET of a template with the key and the generic card's algorithm
// reference (01 raw RSA, 02 PKCS #1 v1.5), then the PSO.
CK_RV KeyOperation(Session* s, uint8_t templateTag, CK_MECHANISM_TYPE mechanism, const CardPath* key,
                   const PinRecord* pin, const CardSpan* input, Answer& answer, uint8_t p1, uint8_t p2,
                   const Bytes& prefix)
{
    if (mechanism != CKM_RSA_PKCS && mechanism != CKM_RSA_X_509)
        return CKR_MECHANISM_INVALID;
    if (key == nullptr || input == nullptr || (input->data == nullptr && input->length != 0))
        return CKR_ARGUMENTS_BAD;
    if (const CK_RV rv = VerifyGiven(s, pin))
        return rv;
    const uint8_t algorithm = mechanism == CKM_RSA_X_509 ? 0x01 : 0x02;
    const uint8_t environment[] = {0x80, 0x01, algorithm, 0x84, 0x01, static_cast<uint8_t>(key->reference)};
    if (const CK_RV rv = Command(s, 0x22, 0x41, templateTag, environment, sizeof environment, -1, answer))
        return rv;
    if (answer.sw != 0x9000)
        return MapStatus(answer.sw);
    Bytes data = prefix;
    data.insert(data.end(), input->data, input->data + input->length);
    if (const CK_RV rv = Command(s, 0x2A, p1, p2, data.data(), data.size(), 0, answer))
        return rv;
    return MapStatus(answer.sw);
}

// ---- The entries ------------------------------------------------------------------

CK_RV GetAtrList(char* buffer, uint64_t* length)
{
    Log("GetAtrList");
    std::string list = "3B85018073E60180--;3B058073E60180;3B8C800150D1;3BDD18008131FE45;";
    if (const char* more = std::getenv("UVNCARDLIB_ATRS"))
        list += more;
    if (Fails("list") || *length < list.size())
        return CKR_FUNCTION_FAILED;
    std::memcpy(buffer, list.data(), list.size());
    *length = Fails("length") ? *length : list.size();
    return CKR_OK;
}

CK_RV Initialize(const CardLibraryContext* context, const CardLibraryReaderInfo* reader,
                 CardLibraryCardInfo* card, void** handle)
{
    Log("Initialize");
    if (Fails("init"))
        return CKR_FUNCTION_FAILED;
    // The reader information is the context's tail.
    if (context == nullptr || context->atr == nullptr || context->atrLength == 0 || card == nullptr ||
        handle == nullptr ||
        reinterpret_cast<const uint8_t*>(reader) != reinterpret_cast<const uint8_t*>(context) + 16 ||
        reader->transmit == nullptr)
        return CKR_ARGUMENTS_BAD;
    Session* session = new (std::nothrow) Session{reader->transmit, reader->card, reader->maxTransfer};
    if (session == nullptr)
        return CKR_HOST_MEMORY;
    card->versionMajor = 1;
    card->versionMinor = 0;
    std::memcpy(card->manufacturer, "UVN Card Library", 16);
    std::strncpy(card->model, CARDLIB_MARK, sizeof card->model);
    *handle = session;
    return CKR_OK;
}

CK_RV Terminate(void* handle)
{
    Log("Terminate");
    delete static_cast<Session*>(handle);
    return CKR_OK;
}

CK_RV SelectAID(void* handle, const CardSpan* aid, uint64_t, CardSpan* response)
{
    Log("SelectAID");
    auto* s = static_cast<Session*>(handle);
    Answer answer;
    // The current application of an ISO card: its MF.
    static const uint8_t kMf[] = {0x3F, 0x00};
    const CK_RV rv = aid == nullptr ? Command(s, 0xA4, 0x00, 0x0C, kMf, sizeof kMf, -1, answer)
                                    : Command(s, 0xA4, 0x04, 0x00, aid->data, aid->length, 0, answer);
    if (rv != CKR_OK)
        return rv;
    if (answer.sw != 0x9000)
        return MapStatus(answer.sw);
    return Give(answer.data, response);
}

CK_RV SelectFile(void* handle, CardPath* path, CardSpan* response, CardSpan* fci)
{
    Log("SelectFile");
    Answer answer;
    if (const CK_RV rv = SelectPath(static_cast<Session*>(handle), path, answer, fci != nullptr))
        return rv;
    if (const CK_RV rv = Give(answer.data, fci))
        return rv;
    return Give({}, response);
}

CK_RV VerifyPin(void* handle, PinRecord* pin)
{
    Log("VerifyPin");
    return PinCommand(static_cast<Session*>(handle), 0x20, pin, nullptr);
}

CK_RV ChangePin(void* handle, PinRecord* oldPin, PinRecord* newPin)
{
    Log("ChangePin");
    return newPin == nullptr ? CKR_ARGUMENTS_BAD
                             : PinCommand(static_cast<Session*>(handle), 0x24, oldPin, newPin);
}

CK_RV UnlockPin(void* handle, PinRecord* unblock, PinRecord* newPin)
{
    Log("UnlockPin");
    if (unblock == nullptr || newPin == nullptr)
        return CKR_ARGUMENTS_BAD;
    // The PIN reset is the one the new PIN names.
    PinRecord puk = *unblock;
    puk.reference = newPin->reference;
    return PinCommand(static_cast<Session*>(handle), 0x2C, &puk, newPin);
}

// READ BINARY of the whole file (as far as the output holds), pieces of the
// reader's transfer size.
CK_RV ReadFile(void* handle, CardPath* path, CardSpan* output, PinRecord* pin, uint8_t)
{
    Log("ReadFile");
    auto* s = static_cast<Session*>(handle);
    if (output == nullptr)
        return CKR_ARGUMENTS_BAD;
    Answer answer;
    if (const CK_RV rv = SelectPath(s, path, answer, false))
        return rv;
    if (const CK_RV rv = VerifyGiven(s, pin))
        return rv;
    Bytes content;
    const size_t piece = s->maxTransfer != 0 && s->maxTransfer < 0xFF ? s->maxTransfer : 0xFF;
    while (content.size() < output->length && content.size() <= 0x7FFF)
    {
        const size_t asked = std::min<size_t>(piece, output->length - content.size());
        if (const CK_RV rv =
                Command(s, 0xB0, static_cast<uint8_t>(content.size() >> 8),
                        static_cast<uint8_t>(content.size()), nullptr, 0, static_cast<int>(asked), answer))
            return rv;
        // 6282: the end came before the length asked; 6B00: past the end.
        if (answer.sw == 0x6B00 && !content.empty())
            break;
        if (answer.sw != 0x9000 && answer.sw != 0x6282)
            return MapStatus(answer.sw);
        content.insert(content.end(), answer.data.begin(), answer.data.end());
        if (answer.sw == 0x6282 || answer.data.size() < asked)
            break;
    }
    return Give(content, output);
}

CK_RV WriteFile(void* handle, CardPath* path, const CardSpan* data, PinRecord* pin)
{
    Log("WriteFile");
    auto* s = static_cast<Session*>(handle);
    if (data == nullptr || (data->data == nullptr && data->length != 0) || data->length > 0x7FFF)
        return CKR_ARGUMENTS_BAD;
    Answer answer;
    if (const CK_RV rv = SelectPath(s, path, answer, false))
        return rv;
    if (const CK_RV rv = VerifyGiven(s, pin))
        return rv;
    for (size_t offset = 0; offset < data->length;)
    {
        const size_t piece = std::min<size_t>(0xFF, data->length - offset);
        if (const CK_RV rv = Command(s, 0xD6, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset),
                                     data->data + offset, piece, -1, answer))
            return rv;
        if (answer.sw != 0x9000)
            return MapStatus(answer.sw);
        offset += piece;
    }
    return CKR_OK;
}

CK_RV Sign(void* handle, CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
           CardSpan* output)
{
    Log("Sign");
    Answer answer;
    if (const CK_RV rv = KeyOperation(static_cast<Session*>(handle), 0xB6, mechanism, key, pin, input, answer,
                                      0x9E, 0x9A, {}))
        return rv;
    return Give(answer.data, output);
}

CK_RV Decrypt(void* handle, CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
              CardSpan* output)
{
    Log("Decrypt");
    Answer answer;
    // The padding indicator 00 before the cryptogram.
    if (const CK_RV rv = KeyOperation(static_cast<Session*>(handle), 0xB8, mechanism, key, pin, input, answer,
                                      0x80, 0x86, {0x00}))
        return rv;
    const CK_RV rv = Give(answer.data, output);
    std::fill(answer.data.begin(), answer.data.end(), uint8_t(0));
    return rv;
}

CK_RV GenerateRandom(void* handle, CardSpan* data)
{
    Log("GenerateRandom");
    auto* s = static_cast<Session*>(handle);
    if (data == nullptr || (data->data == nullptr && data->length != 0))
        return CKR_ARGUMENTS_BAD;
    Bytes random;
    while (random.size() < data->length)
    {
        const size_t asked = std::min<size_t>(8, data->length - random.size());
        Answer answer;
        if (const CK_RV rv = Command(s, 0x84, 0x00, 0x00, nullptr, 0, static_cast<int>(asked), answer))
            return rv;
        if (answer.sw != 0x9000 || answer.data.empty())
            return MapStatus(answer.sw == 0x9000 ? 0x6F00 : answer.sw);
        random.insert(random.end(), answer.data.begin(),
                      answer.data.begin() + std::min(answer.data.size(), asked));
    }
    return Give(random, data);
}

CK_RV GetMechanismList(void*, CK_MECHANISM_TYPE* list, CK_ULONG* count)
{
    Log("GetMechanismList");
    static const CK_MECHANISM_TYPE kMechanisms[] = {CKM_RSA_PKCS, CKM_RSA_X_509};
    const CK_ULONG total = sizeof kMechanisms / sizeof kMechanisms[0];
    if (list == nullptr)
    {
        *count = total;
        return CKR_OK;
    }
    if (*count < total)
    {
        *count = total;
        return CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(list, kMechanisms, sizeof kMechanisms);
    *count = Fails("overlong") ? *count + 1 : total;
    return CKR_OK;
}

CK_RV GetMechanismInfo(void*, CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info)
{
    Log("GetMechanismInfo");
    if (mechanism != CKM_RSA_PKCS && mechanism != CKM_RSA_X_509)
        return CKR_MECHANISM_INVALID;
    info->ulMinKeySize = 1024;
    info->ulMaxKeySize = 4096;
    info->flags = CKF_HW | CKF_SIGN | CKF_DECRYPT;
    return CKR_OK;
}

} // namespace

extern "C" __attribute__((visibility("default"))) CK_RV GetFunctions(CardLibraryFunctions* table)
{
    Log("GetFunctions");
    if (Fails("table"))
        return CKR_FUNCTION_FAILED;
    void** e = table->entries;
    e[CARD_LIBRARY_GET_ATR_LIST] = reinterpret_cast<void*>(&GetAtrList);
    e[CARD_LIBRARY_INITIALIZE] = reinterpret_cast<void*>(&Initialize);
    e[CARD_LIBRARY_TERMINATE] = reinterpret_cast<void*>(&Terminate);
    e[CARD_LIBRARY_SELECT_AID] = reinterpret_cast<void*>(&SelectAID);
    e[CARD_LIBRARY_VERIFY_PIN] = reinterpret_cast<void*>(&VerifyPin);
    e[CARD_LIBRARY_CHANGE_PIN] = reinterpret_cast<void*>(&ChangePin);
    e[CARD_LIBRARY_UNLOCK_PIN] = reinterpret_cast<void*>(&UnlockPin);
    e[CARD_LIBRARY_READ_FILE] = reinterpret_cast<void*>(&ReadFile);
    e[CARD_LIBRARY_WRITE_FILE] = reinterpret_cast<void*>(&WriteFile);
    e[CARD_LIBRARY_DECRYPT] = reinterpret_cast<void*>(&Decrypt);
    if (!Fails("sign"))
        e[CARD_LIBRARY_SIGN] = reinterpret_cast<void*>(&Sign);
    if (!Fails("optional"))
    {
        // No SeedRandom: the card has no command for it.
        e[CARD_LIBRARY_GENERATE_RANDOM] = reinterpret_cast<void*>(&GenerateRandom);
        e[CARD_LIBRARY_SELECT_FILE] = reinterpret_cast<void*>(&SelectFile);
        e[CARD_LIBRARY_GET_MECHANISM_LIST] = reinterpret_cast<void*>(&GetMechanismList);
        e[CARD_LIBRARY_GET_MECHANISM_INFO] = reinterpret_cast<void*>(&GetMechanismInfo);
    }
    return CKR_OK;
}

// An application's reader for C_AddExternalSlot kind 2: the function table
// of the descriptor, serving a simulated card (or none) in process.
#pragma once

#include "cardsim/Card.h"
#include "pkcs11/readers/ExternTableDescriptor.h"
#include "pkcs11/types/Pkcs11.h"
#include "pkcs11/types/Pkcs11Vendor.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

namespace app_reader
{

// One application reader: its card (null: empty; a test may pull it while
// the module uses the reader) and what was asked.
struct AppReader
{
    std::string name;
    std::atomic<cardsim::Card*> card{nullptr};
    std::atomic<int> removes{0};
    std::atomic<int> opens{0};
    // APDUs sent through the table.
    std::atomic<int> sends{0};
};

inline AppReader* Of(CK_ULONG user)
{
    return reinterpret_cast<AppReader*>(user);
}

inline CK_RV Initialize(CK_ULONG user, char* name, CK_ULONG nameSize, char* manufacturer,
                        CK_ULONG manufacturerSize, CK_ULONG* version, CK_ULONG* transfer)
{
    std::snprintf(name, nameSize, "%s", Of(user)->name.c_str());
    std::snprintf(manufacturer, manufacturerSize, "UVN Tests");
    *version = 0x0100;
    *transfer = 255;
    return CKR_OK;
}

inline void Remove(CK_ULONG user)
{
    ++Of(user)->removes;
}

inline CK_BBOOL Present(CK_ULONG user)
{
    return Of(user)->card ? CK_TRUE : CK_FALSE;
}

inline CK_RV Open(CK_ULONG user, uint8_t* atr, CK_ULONG* atrLength, CK_ULONG* protocol)
{
    cardsim::Card* card = Of(user)->card;
    ++Of(user)->opens;
    if (!card)
        return CKR_TOKEN_NOT_PRESENT;
    card->PowerOn();
    const cardsim::Bytes answer = card->Atr();
    if (*atrLength < answer.size())
        return CKR_BUFFER_TOO_SMALL;
    std::memcpy(atr, answer.data(), answer.size());
    *atrLength = answer.size();
    *protocol = static_cast<CK_ULONG>(card->Protocol());
    return CKR_OK;
}

inline void Close(CK_ULONG) {}

inline CK_RV Send(CK_ULONG user, const uint8_t* command, CK_ULONG commandLength, uint8_t* response,
                  CK_ULONG* responseLength)
{
    cardsim::Card* card = Of(user)->card;
    if (!card)
        return CKR_DEVICE_REMOVED;
    ++Of(user)->sends;
    const cardsim::Bytes answer = card->Transmit(cardsim::Bytes(command, command + commandLength));
    if (answer.empty())
        return CKR_DEVICE_ERROR;
    if (*responseLength < answer.size())
        return CKR_BUFFER_TOO_SMALL;
    std::memcpy(response, answer.data(), answer.size());
    *responseLength = answer.size();
    return CKR_OK;
}

inline ExternalSlotDescriptor Descriptor(AppReader& reader)
{
    return ExternTableDescriptor(&reader, {&Initialize, &Remove, &Present, &Open, &Close, &Send});
}

} // namespace app_reader

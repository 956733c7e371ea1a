// The driver of a card served by an external card library
// (CardLibraryApi.h): it loads the library for this card alone, hands it
// the transmit callback over this card's reader and forwards the card
// operations the library's table covers; every other operation is the card
// base's.  The library is terminated and unloaded with the driver.
//
// What a library hands back is checked before use: answers, file contents,
// signatures and mechanism lists longer than the buffer they were given
// are refused (CKR_DEVICE_ERROR, the buffer wiped).
//
// Trace lines begin "CardLibrary - ".
#pragma once

#include "pkcs11/cards/CCard.h"
#include "pkcs11/cards/library/CardLibraryApi.h"

#include <cstdint>
#include <memory>

class CCardLibrary : public CCard
{
public:
    // The path is the resolved one (HelperResolveLibraryPath): the library
    // is loaded from exactly that file.
    CCardLibrary(CReader* reader, const char* path);
    // Terminate, then the card base.
    ~CCardLibrary() override;

    // Loads the library when it is not loaded, checks entries 2 to 11 and
    // calls its Initialize with this card's context; the card information
    // it fills becomes version, manufacturer and model.
    CK_RV Initialize(const uint8_t* atr, uint64_t atrLength) override;
    // The library's Terminate (CKR_GENERAL_ERROR without one), then the
    // table zeroed and the library unloaded; 0 when none is loaded.
    CK_RV Terminate() override;

    // Entry 15; without it CKM_RSA_PKCS alone.
    CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) override;
    // Entry 16; without it the card base's answer.
    CK_RV GetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info) override;
    CK_RV SelectAID(const uint8_t* aid, uint64_t length, CardSpan* response) override;
    // Entry 14; CKR_GENERAL_ERROR without it.
    CK_RV SelectFile(CardPath* path, CardSpan* response, CardSpan* fci) override;
    CK_RV VerifyPin(PinRecord* pin) override;
    CK_RV ChangePin(PinRecord* oldPin, PinRecord* newPin) override;
    CK_RV UnlockPin(PinRecord* unblock, PinRecord* newPin) override;
    CK_RV ReadFile(CardPath* path, CardSpan* output, PinRecord* pin, uint8_t tlvCount) override;
    CK_RV WriteFile(CardPath* path, const CardSpan* data, PinRecord* pin) override;
    // The word argument is not handed to the library.
    CK_RV Decrypt(CK_MECHANISM_TYPE mechanism, uint64_t word, CardPath* key, PinRecord* pin,
                  const CardSpan* input, CardSpan* output) override;
    CK_RV Sign(CK_MECHANISM_TYPE mechanism, CardPath* key, PinRecord* pin, const CardSpan* input,
               CardSpan* output) override;
    // Entries 12 and 13 without the flag byte; CKR_GENERAL_ERROR without
    // them.
    CK_RV SeedRandom(uint8_t flag, const uint8_t* seed, uint64_t length) override;
    CK_RV GenerateRandom(uint8_t flag, CardSpan* output) override;

    const char* LibraryPath() const { return m_path; }
    bool IsLibraryLoaded() const { return m_module != nullptr; }

private:
    // The entry at the index, as its type; null when absent.
    template <typename Entry> Entry Get(int index) const
    {
        return reinterpret_cast<Entry>(m_table.entries[index]);
    }
    // Loads the library and fills the table; false (traced) when it cannot.
    bool Load();
    // Refuses a length the library gave beyond the room it had: the buffer
    // is wiped and the result CKR_DEVICE_ERROR.
    CK_RV CheckLength(CK_RV rv, CardSpan* buffer, uint64_t room, const char* what);

    char m_path[260];
    void* m_module = nullptr;
    CardLibraryCardInfo m_info{};
    CardLibraryFunctions m_table{};
    void* m_handle = nullptr;
    char m_manufacturer[sizeof(CardLibraryCardInfo::manufacturer) + 1] = {};
    char m_model[sizeof(CardLibraryCardInfo::model) + 1] = {};
};

// The driver of a card for the library (the configured name or path): the
// path resolved, checked and loaded as that same file, the driver
// initialised; null (traced) when the file is missing or the library
// refuses the card.
std::unique_ptr<CCard> CreateCardLibrary(CReader* reader, const char* path, const uint8_t* atr,
                                         uint64_t atrLength);

// The transmit callback handed to the libraries: CCard::Transmit of the card
// object (reader lock, trace, timing).
CK_RV CardLibraryTransmit(void* card, const CardSpan* command, CardSpan* response, uint32_t timeout);

// The interface between the module and an external card library: a shared
// object named in [SmartCard Libraries] that exports GetFunctions, which
// fills a table of 17 entries.  The records here cross that boundary and
// keep the layout the interface fixes (checked below); the PIN, path and
// span records the entries take are those of CardRecords.h, handed on as
// the card operation got them.
//
// Calling order a library sees: GetFunctions and GetAtrList once at start
// (then the library is unloaded); for each card whose ATR matches its list:
// load, GetFunctions, Initialize; any number of operations with the
// library's handle, during which the library sends APDUs through the
// context's transmit callback; Terminate when the card is released; unload.
// Every entry answers a CK_RV (0 = success).
#pragma once

#include "pkcs11/cards/CardRecords.h"
#include "pkcs11/types/Pkcs11.h"

#include <cstddef>
#include <cstdint>

#define CARD_LIBRARY_FUNCTION_COUNT 17
// Room of the ATR mask list a library gives: its text is shorter.
#define CARD_LIBRARY_ATR_SIZE 2048

// Table indexes.  0 is not used; 1 to 11 must be there for a card to be
// served, 12 to 16 are optional.
enum CardLibraryEntry
{
    CARD_LIBRARY_GET_ATR_LIST = 1,
    CARD_LIBRARY_INITIALIZE = 2,
    CARD_LIBRARY_TERMINATE = 3,
    CARD_LIBRARY_SELECT_AID = 4,
    CARD_LIBRARY_VERIFY_PIN = 5,
    CARD_LIBRARY_CHANGE_PIN = 6,
    CARD_LIBRARY_UNLOCK_PIN = 7,
    CARD_LIBRARY_READ_FILE = 8,
    CARD_LIBRARY_WRITE_FILE = 9,
    CARD_LIBRARY_DECRYPT = 10,
    CARD_LIBRARY_SIGN = 11,
    CARD_LIBRARY_SEED_RANDOM = 12,
    CARD_LIBRARY_GENERATE_RANDOM = 13,
    CARD_LIBRARY_SELECT_FILE = 14,
    CARD_LIBRARY_GET_MECHANISM_LIST = 15,
    CARD_LIBRARY_GET_MECHANISM_INFO = 16,
};

// The table GetFunctions fills; the caller zeroes it first.
struct CardLibraryFunctions
{
    void* entries[CARD_LIBRARY_FUNCTION_COUNT];
};

// The transmit callback: (card object, command {length, APDU}, response
// {room on entry / bytes received on return, data} ending with SW1 SW2,
// time-out in ms).  0, CKR_TOKEN_NOT_PRESENT when the reader cannot be
// locked, or the reader's error.
typedef CK_RV (*CardLibraryTransmitFunction)(void* card, const CardSpan* command, CardSpan* response,
                                             uint32_t timeout);

// The reader information: what a library keeps of the context beyond
// Initialize.  It is the tail of CardLibraryContext.
struct CardLibraryReaderInfo
{
    // At most 255.
    uint8_t maxTransfer;
    // 0 T=0, 1 T=1.
    uint8_t protocol;
    uint8_t reserved[6];
    CardLibraryTransmitFunction transmit;
    // The first argument of every transmit.
    void* card;
};

// Built for each Initialize and valid only during it.
struct CardLibraryContext
{
    uint64_t atrLength;
    const uint8_t* atr;
    CardLibraryReaderInfo reader;
};

// Filled by the library's Initialize (zeroed before); the texts need not be
// terminated.
struct CardLibraryCardInfo
{
    uint8_t versionMajor;
    uint8_t versionMinor;
    char manufacturer[32];
    char model[16];
};

// The entries.  Every entry but GetAtrList and Initialize takes the
// library's handle first.
typedef CK_RV (*CardLibraryGetFunctions)(CardLibraryFunctions* table);
// (text buffer of CARD_LIBRARY_ATR_SIZE bytes, length: in the room, out
// the list's length, which must stay below the room; no terminator needed).
typedef CK_RV (*CardLibraryGetAtrList)(char* buffer, uint64_t* length);
typedef CK_RV (*CardLibraryInitialize)(const CardLibraryContext* context, const CardLibraryReaderInfo* reader,
                                       CardLibraryCardInfo* card, void** handle);
typedef CK_RV (*CardLibraryTerminate)(void* handle);
// (handle, {AID length, AID} or none for the current application, AID
// length, optional response).
typedef CK_RV (*CardLibrarySelectAID)(void* handle, const CardSpan* aid, uint64_t length, CardSpan* response);
typedef CK_RV (*CardLibraryVerifyPin)(void* handle, PinRecord* pin);
typedef CK_RV (*CardLibraryChangePin)(void* handle, PinRecord* oldPin, PinRecord* newPin);
typedef CK_RV (*CardLibraryUnlockPin)(void* handle, PinRecord* unblock, PinRecord* newPin);
typedef CK_RV (*CardLibraryReadFile)(void* handle, CardPath* path, CardSpan* output, PinRecord* pin,
                                     uint8_t tlvCount);
typedef CK_RV (*CardLibraryWriteFile)(void* handle, CardPath* path, const CardSpan* data, PinRecord* pin);
typedef CK_RV (*CardLibraryKeyOperation)(void* handle, CK_MECHANISM_TYPE mechanism, CardPath* key,
                                         PinRecord* pin, const CardSpan* input, CardSpan* output);
typedef CK_RV (*CardLibraryRandom)(void* handle, CardSpan* data);
typedef CK_RV (*CardLibrarySelectFile)(void* handle, CardPath* path, CardSpan* response, CardSpan* fci);
typedef CK_RV (*CardLibraryGetMechanismList)(void* handle, CK_MECHANISM_TYPE* list, CK_ULONG* count);
typedef CK_RV (*CardLibraryGetMechanismInfo)(void* handle, CK_MECHANISM_TYPE mechanism,
                                             CK_MECHANISM_INFO* info);

// The layouts a library is built against.
static_assert(sizeof(void*) == 8, "the card library records are laid out for 64-bit pointers");
static_assert(sizeof(CardLibraryFunctions) == 136, "17 entries of 8 bytes");
static_assert(sizeof(CardLibraryContext) == 40, "the context is 40 bytes");
static_assert(offsetof(CardLibraryContext, atrLength) == 0 && offsetof(CardLibraryContext, atr) == 8 &&
                  offsetof(CardLibraryContext, reader) == 16,
              "ATR length, ATR, then the reader information");
static_assert(offsetof(CardLibraryContext, reader.maxTransfer) == 16 &&
                  offsetof(CardLibraryContext, reader.protocol) == 17 &&
                  offsetof(CardLibraryContext, reader.reserved) == 18 &&
                  offsetof(CardLibraryContext, reader.transmit) == 24 &&
                  offsetof(CardLibraryContext, reader.card) == 32,
              "maximum transfer 16, protocol 17, zero 18-23, callback 24, card object 32");
static_assert(sizeof(CardLibraryCardInfo) == 50, "the card information is 50 bytes");
static_assert(offsetof(CardLibraryCardInfo, manufacturer) == 2 && offsetof(CardLibraryCardInfo, model) == 34,
              "version 0-1, manufacturer 2-33, model 34-49");
static_assert(sizeof(CardSpan) == 16 && offsetof(CardSpan, data) == 8, "a buffer is {length, pointer}");

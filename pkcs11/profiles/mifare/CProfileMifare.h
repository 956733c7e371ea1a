// A contactless MIFARE memory card as a token of named values.  The card
// has no keys and no file system: [SmartCard Mifare] "1" to "16" describe
// values kept in the card's blocks (name, public or private, block address,
// reading key, writing key), and the outside MIFARE library (component
// "mifare") reads and writes them over the reader's own PC/SC connection,
// bound to it for the length of one load or store.  The token shows three
// data objects: the card number, the list of the public values and the
// list of the private values.
//
// Private values are kept on the card as the hexadecimal of their triple
// DES (CBC, zero IV) cipher under a key derived from the PIN and the card
// number (PKCS#12 derivation, purpose 17, 2000 iterations, 24 bytes).  The
// card holds nothing to check a PIN against: a login only derives the key,
// so a wrong PIN shows as private values that do not decipher.  Private
// values are therefore written only after a login, and a PIN change must
// be given the PIN of that login.
//
// Trace lines begin "ProfileMifare - "; the sector keys are never traced.
#pragma once

#include "pkcs11/profiles/CProfile.h"

#include <cstddef>
#include <cstdint>

#define MIFARE_VALUE_COUNT 16u
#define MIFARE_NAME_ROOM 100u
#define MIFARE_ADDRESS_ROOM 4u
#define MIFARE_KEY_ROOM 24u
#define MIFARE_VALUE_ROOM 256u
#define MIFARE_FIELD_ROOM 32u
#define MIFARE_VALUE_KEY_BYTES 24u

// The library's operations of ConfigProc.
#define MIFARE_OPERATION_READ 1
#define MIFARE_OPERATION_WRITE 2

// The library's exports.  SetReaderContext(reader name, PC/SC context, card
// handle) binds the library to a connection (null and zeros unbind);
// ConfigProc(operation, ...): read (const char* name or address, const
// char* key, char* out, unsigned long size), write (const char* address,
// const char* key, const char* "0x" + hexadecimal).  0 is success.
typedef long (*MifareSetReaderContextProc)(const char* readerName, long context, long card);
typedef long (*MifareConfigProc)(long operation, ...);

struct MifareValue
{
    char name[MIFARE_NAME_ROOM + 1] = {};
    char address[MIFARE_ADDRESS_ROOM + 1] = {};
    char readKey[MIFARE_KEY_ROOM + 1] = {};
    char writeKey[MIFARE_KEY_ROOM + 1] = {};
    bool isPrivate = false;
    // Zero-terminated; a private value as the hexadecimal of its cipher.
    char value[MIFARE_VALUE_ROOM + 1] = {};
};

class CProfileMifare : public CProfile
{
public:
    CProfileMifare(CCard* card, CCache* cache);
    ~CProfileMifare() override;

    // ---- CProfile operations ---------------------------------------------------
    // Once: the base, the library, the card number and the values.
    CK_RV Initialize() override;
    // The card type name by ATR byte 14, blank-filled.
    CK_RV GetTokenLabel(uint8_t pinType, char* out, uint64_t size, bool suffix) override;
    // The card number, blank-filled.
    CK_RV GetSerialNumberPadded(char* field, uint64_t width) override;
    // 4 to 8 characters unless [SmartCard] PinMinLen / PinMaxLen say
    // otherwise (kept within 2 and 64); initialised, no unblocking.
    CK_RV GetPinInfo(uint8_t pinType, PinInfo* info) override;
    // Derives the value key; the card is not asked.
    CK_RV VerifyPin(PinRecord* pin, bool select) override;
    // Re-encrypts every private value under the new PIN's key and writes
    // them; CKR_PIN_INCORRECT when the old PIN is not the one of the
    // current login, CKR_USER_NOT_LOGGED_IN without a login.
    CK_RV ChangePin(PinRecord* oldPin, PinRecord* newPin) override;
    CK_RV ReadObjectData(CardPath* path, CardSpan* output, PinRecord* pin, uint8_t mode) override;
    CK_RV WriteObjectData(CardPath* path, const CardSpan* data, PinRecord* pin) override;
    CK_RV LoadDataObjects(uint64_t* cardId, CardPath* path, ProfileBytes* label, ProfileBytes* application,
                          ProfileBytes* objectId, uint64_t* flags, uint64_t* counter,
                          PinRecord* pin) override;
    CK_RV SetValue(CK_OBJECT_CLASS objectClass, CardPath* path, const ProfileBytes* value,
                   PinRecord* pin) override;

    // ---- The profile's own operations -----------------------------------------
    // The value list of the public or the private values (private ones
    // deciphered); *length: room in, length out.  CKR_BUFFER_TOO_SMALL.
    virtual CK_RV GetValueList(bool isPrivate, uint8_t* out, uint64_t* length);
    // Takes the values of a list into the records; the whole list is
    // checked before any record changes.  CKR_ATTRIBUTE_VALUE_INVALID.
    virtual CK_RV SetValueList(bool isPrivate, const uint8_t* list, uint64_t length);
    virtual CK_RV LoadValues(bool connect);
    virtual CK_RV StoreValues(bool connect, bool isPrivate);
    // Definition n (1 to 16) of [SmartCard Mifare] into record; false when
    // it is missing or invalid.
    virtual bool ReadValueDefinition(void* config, uint32_t n, MifareValue* record);
    virtual CK_RV DeriveValueKey(const PinRecord* pin, uint8_t* key, size_t keyLength);
    // Enciphers or deciphers hexadecimal text in place (capacity: room of
    // text, terminator included).
    virtual CK_RV CryptValue(bool encrypt, char* text, size_t capacity, const uint8_t* key);
    virtual CK_RV ConnectReader(bool lock);
    virtual void ReleaseReader(bool release);
    virtual CK_RV LoadLibrary();
    virtual void UnloadLibrary();
    virtual CK_RV LibraryRead(const char* address, const char* key, char* out, size_t size);
    virtual CK_RV LibraryWrite(const char* address, const char* key, const char* value);

    // ---- Data -----------------------------------------------------------------
    char cardTypeName[MIFARE_FIELD_ROOM + 1] = {};
    char cardNumber[MIFARE_FIELD_ROOM + 1] = {};
    char applicationName[MIFARE_FIELD_ROOM + 1] = {};
    uint8_t valueKey[MIFARE_VALUE_KEY_BYTES] = {};
    // A login derived valueKey.
    bool loggedIn = false;
    MifareValue values[MIFARE_VALUE_COUNT];

private:
    bool m_initialized = false;
    bool m_bound = false;
    void* m_module = nullptr;
    MifareSetReaderContextProc m_setReaderContext = nullptr;
    MifareConfigProc m_configProc = nullptr;
};

// The card type name of an ATR: by byte 14 when there are at least 15.
const char* MifareCardTypeName(const uint8_t* atr, uint64_t length);
// A value the library read: text beginning "0x" is decoded from
// hexadecimal in place (pairs of digits up to the first that is not one),
// zero-terminated; any other text stays.  capacity: room of value.
void MifareDecodeValue(char* value, size_t capacity);

// A new profile for a MIFARE card, initialised; null when that fails.
CProfile* CreateProfileMifare(CCard* card, CCache* cache);
// The factory's maker.
CProfile* MakeProfileMifare(CCard* card, CCache* cache, const uint8_t* record, uint64_t recordLength,
                            uint32_t variant);

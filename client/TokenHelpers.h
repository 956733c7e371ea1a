// The texts of a token, read through the process-wide PKCS#11 client: its
// label, serial number, card serial number and update counter (from the
// data objects a card shows, else from the token information), the texts
// shown for a token, and the file of a soft token.  Each helper opens and
// closes its own session; the texts are made by the helpers of
// TokenTexts.h.
//
// The data objects read here (all CKO_DATA, found by their label):
// "Card Token Label" (the card's label, preferred over the token
// information's), "Card Serial Number" (CKA_VALUE the serial number,
// CKA_APPLICATION the name of the card family) and "UpdateCount" (a token
// object that can be modified; CKA_VALUE the counter of the card's data).
#pragma once

#include "pkcs11/types/Pkcs11.h"

#include <cstddef>
#include <cstdint>

inline constexpr char kHelperCardTokenLabel[] = "Card Token Label";
inline constexpr char kHelperCardSerialLabel[] = "Card Serial Number";
inline constexpr char kHelperUpdateCountLabel[] = "UpdateCount";

// The token's label into buffer (size bytes, NUL-terminated): the value of
// its "Card Token Label" object when there is one that fits; else, for a
// buffer of more than 32 bytes, the token information's label without its
// trailing blanks.  The token flags go to flags when it is given (the token
// information is then read in any case).  True when the buffer holds a
// label.
bool HelperGetTokenLabel(CK_SLOT_ID slot, char* buffer, size_t size, CK_FLAGS* flags);

// The token's serial number into buffer: for slots below 100 and above 199
// the card serial number when there is a non-empty one; else (and always
// for the soft tokens, 100 to 199) the token information's serialNumber up
// to its first blank.  True when the buffer is not empty.
bool HelperGetSerialNumber(CK_SLOT_ID slot, char* buffer, size_t size);

// The value and the application (card family) of the "Card Serial Number"
// object, and, first, the slot description (trailing blanks cut, at most 64
// characters); every buffer may be null.  0; the C_GetSlotInfo error; 6
// (CKR_FUNCTION_FAILED) when the object is not found or cannot be read;
// 0x150 (CKR_BUFFER_TOO_SMALL, that buffer emptied) when a requested text
// with its NUL does not fit (or is longer than 32 bytes).
CK_RV HelperGetCardSerialNumber(CK_SLOT_ID slot, char* value, size_t valueSize, char* description,
                                size_t descriptionSize, char* application, size_t applicationSize);

// Writes a new card serial number, 15 random digits and their Luhn check
// digit (16 bytes, no NUL), into the "Card Serial Number" object, logged in
// as the security officer with the given PIN unless the session already is
// (logged out again afterwards).  True only when the value was written.
bool HelperSetCardSerialNumber(CK_SLOT_ID slot, const char* soPin, size_t soPinLength);

// The value of the "UpdateCount" object into buffer (*length bytes in, the
// value's length out; a null buffer asks for the length).  0, 6 when the
// object is not found, or the C_GetAttributeValue error.
CK_RV HelperGetUpdateCount(CK_SLOT_ID slot, uint8_t* buffer, CK_ULONG* length);
// The update counter (HelperUpdateCounterFromValue of a value of at most 16
// bytes): 0, the read's error, or 6 when the value is no counter or counter
// is null.
CK_RV HelperGetUpdateCounter(CK_SLOT_ID slot, uint64_t* counter);
// Replaces the value of the "UpdateCount" object by data, which must be as
// long as the value is ("Helper - Bad size of update counter" otherwise).
// 0, or 6 on any failure.
CK_RV HelperSetUpdateCount(CK_SLOT_ID slot, const uint8_t* data, CK_ULONG length);

// The texts of a token and its PIN settings; every output may be null.
// The label (HelperGetTokenLabel, else the token information's),
// manufacturer and model (with its hardware version) are shown through the
// language module (HelperPkcs11TokenLabelText); the serial number is the
// token information's field.  PIN type and policy are the configured ones
// (HelperPkcs11PinSettings).  The C_GetTokenInfo result: any error but
// CKR_TOKEN_NOT_RECOGNIZED ("HelperPkcs11 - Failed to get token info for
// slot %d") fills nothing; that one fills the outputs and is returned.
CK_RV HelperPkcs11GetTokenTexts(CK_SLOT_ID slot, char* label, size_t labelSize, char* serial,
                                size_t serialSize, char* manufacturer, size_t manufacturerSize, char* model,
                                size_t modelSize, CK_ULONG* minPinLength, CK_ULONG* maxPinLength,
                                CK_FLAGS* flags, CK_ULONG* pinType, CK_ULONG* pinPolicy);

// As HelperPkcs11GetTokenTexts; on success the serial number is that of
// HelperGetSerialNumber (at most serialSize - 5 characters, 59 for buffers
// of more than 64 bytes), grouped for display (HelperGroupDigits), and for a
// soft token (slot 100 and up) softTokenFile receives the token's file
// (empty for other slots, or when it is not known).
CK_RV HelperPkcs11GetTokenDisplay(CK_SLOT_ID slot, char* label, size_t labelSize, char* serial,
                                  size_t serialSize, char* manufacturer, size_t manufacturerSize, char* model,
                                  size_t modelSize, char* softTokenFile, size_t softTokenFileSize,
                                  CK_ULONG* minPinLength, CK_ULONG* maxPinLength, CK_FLAGS* flags,
                                  CK_ULONG* pinType, CK_ULONG* pinPolicy);

// The file of a soft token, as its "Soft Token Info" object holds it
// (VscGetTokenInfo): 0 when it is shorter than size, 6 otherwise (the buffer
// then empty).
CK_RV HelperPkcs11GetSoftTokenFile(CK_SLOT_ID slot, char* path, size_t size);

// The texts shown for a token, made from the values the module gave: the
// fixed-length, blank-padded fields of the token and slot information, the
// model with its hardware version, the serial number, the value of a card's
// update counter, and the PIN settings shown beside them.  The helpers that
// ask the module call these.
#pragma once

#include "pkcs11/types/Pkcs11.h"

#include <cstddef>
#include <cstdint>

// Room of a new card serial number: 16 digits, no terminator.
constexpr size_t kHelperCardSerialDigits = 16;

// A fixed-length PKCS#11 text field into out without its trailing blanks,
// converted from UTF-8 to the ANSI code page (empty when the field is all
// blanks); out holds at least length + 1 bytes.
void HelperPkcs11PaddedText(const CK_UTF8CHAR* field, size_t length, char* out);

// A blank-padded UTF-8 field (a label, a manufacturer, a model) as the text
// shown for it: the field without its trailing blanks in the ANSI code page,
// at most size - 1 bytes; when that is not empty and the language module has
// a non-empty string of that name, the string instead.
void HelperPkcs11TokenLabelText(const CK_UTF8CHAR* field, size_t fieldLength, char* out, size_t size);

// The model field as shown: its text (as HelperPkcs11TokenLabelText, in at
// most size - 8 bytes) followed by the hardware version, " major.minor" with
// two minor digits for models beginning "CardOS" or "GemXpr" (any case),
// else " major.minor/10.minor%10" (version 1.25 is shown as 1.2.5).
void HelperPkcs11ModelText(const CK_UTF8CHAR* model, size_t modelLength, CK_VERSION hardwareVersion,
                           char* out, size_t size);

// A text as a token stores it: converted to UTF-8, at most size - 1 bytes
// (never ending inside a character), NUL-terminated; empty on failure.
void HelperPkcs11ApplicationText(const char* text, char* buffer, size_t size);

// True for the slots whose serial number is first looked for in the card's
// "Card Serial Number" object: every slot below 100 and above 199 (100 to
// 199 are soft tokens, whose serial number is that of their token
// information).
bool HelperSlotHasCardSerialObject(CK_SLOT_ID slot);

// The 16-byte serialNumber field of the token information up to its first
// blank, at most size - 1 bytes; true when not empty.
bool HelperPkcs11TokenSerial(const CK_UTF8CHAR* serialField, char* buffer, size_t size);

// An attribute value of length bytes as a NUL-terminated text in buffer:
// 0, also when no buffer is given (nothing requested); CKR_BUFFER_TOO_SMALL
// (buffer emptied) when the text with its terminator does not fit.
CK_RV HelperPkcs11CopyValueText(const void* value, CK_ULONG length, char* buffer, size_t size);

// A new card serial number: 15 random decimal digits and their Luhn check
// digit, as 16 ASCII bytes without terminator; false when the random source
// fails.
bool HelperNewCardSerialNumber(char* digits);

// The counter of an "UpdateCount" value: a value longer than 11 bytes that
// begins 02 04 holds it in the next 4 bytes, big-endian; a value of exactly 6
// bytes holds it in byte 4 plus 256 times byte 5.  False, counter untouched,
// for any other value.
bool HelperUpdateCounterFromValue(const uint8_t* value, size_t length, uint64_t* counter);

// The configured PIN type and PIN policy shown for a slot's token, of the
// global configuration: [SoftToken] for slots of 100 and up, else
// [SmartCard]; 0xFFFFFFFF when a key is not set.  Either output may be null.
void HelperPkcs11PinSettings(CK_SLOT_ID slot, CK_ULONG* pinType, CK_ULONG* pinPolicy);

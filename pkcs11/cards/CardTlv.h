// BER-TLV helpers of the card drivers: one-byte tags, lengths of one byte
// below 0x80, 0x81 nn or 0x82 nn nn, read through CCardTlvReader.  Also the
// fields of a select answer, the tagged-record lists of some cards
// ({4-byte tag, 1-byte length, value}) and a case-blind prefix test.
#pragma once

#include "pkcs11/cards/CCardTlvReader.h"
#include "pkcs11/types/Pkcs11.h"

#include <cstdint>

// The length in bytes of the first count TLV objects of the buffer; 0 for
// erased memory (FF FF) or a length form this layer does not read.
uint64_t CardTlvTotalLength(const uint8_t* buffer, uint64_t length, uint64_t count);
// Puts tag and length in front of the *length value bytes.
// CKR_DATA_LEN_RANGE above 0xFFFF bytes, CKR_BUFFER_TOO_SMALL when the
// header does not fit into capacity.
CK_RV CardTlvWrap(uint8_t tag, uint8_t* buffer, uint64_t* length, uint64_t capacity);
// Removes tag and length when they describe exactly the *length bytes;
// CKR_DATA_LEN_RANGE otherwise.
CK_RV CardTlvStrip(uint8_t* buffer, uint64_t* length);
// A reader over the data objects of a SELECT answer: the content of its
// control parameters (62) or control information (6F), or the answer
// itself when it is a bare list of them.  Fields are found by walking
// these, never by searching for their bytes (a value may hold anything).
CCardTlvReader CardControlFields(const uint8_t* answer, uint64_t length);
// Looks up a 4-byte tag (big-endian) in a list of tagged records.
bool CardFindTaggedRecord(uint32_t tag, const uint8_t* list, uint64_t listLength, const uint8_t** value,
                          uint64_t* valueLength);
// True when the text begins with the prefix, compared without regard to
// case.
bool CardTextStartsWith(const char* text, const char* prefix);

// Status words as tables.  The card base holds one table of the ISO 7816-4
// words (with the few interindustry words that the card families share)
// and their results; a driver lists only the words it answers otherwise and
// maps a status word through its list first, then the base table.  A word
// that neither knows is CKR_DEVICE_ERROR.
//
// The plain card (CCard::CheckStatusWord) maps no word through these
// tables: it answers CKR_FUNCTION_FAILED for every word.
#pragma once

#include "pkcs11/types/Pkcs11.h"

#include <cstdint>
#include <span>

// The card's answer that the object to be created is already there (a
// driver result; the callers that create directories ignore it).
#define CARD_RV_OBJECT_EXISTS (CKR_VENDOR_DEFINED + 0x6661)

// One row: the status words w with (w & mask) == word give the result; the
// text says what the card means by them.
struct CardStatusWordRow
{
    uint16_t word;
    uint16_t mask;
    CK_RV result;
    const char* text;
};

// The rows of the base table, in the order they are tried.
std::span<const CardStatusWordRow> CardIsoStatusWords();
// The rows the Proton and passport chips answer otherwise than the base
// table: 6981 the object exists, 6984 the reference data unusable (locked).
std::span<const CardStatusWordRow> CardProtonStatusWords();
// The first row of the driver's rows that matches the word, else the first
// of the base table; null when none does.
const CardStatusWordRow* CardFindStatusWord(std::span<const CardStatusWordRow> driverRows, uint16_t word);
// The result of that row; CKR_DEVICE_ERROR when there is none.
CK_RV CardMapStatusWord(std::span<const CardStatusWordRow> driverRows, uint16_t word);
// The text of that row; "Unknown status word" when there is none.
const char* CardStatusWordText(std::span<const CardStatusWordRow> driverRows, uint16_t word);

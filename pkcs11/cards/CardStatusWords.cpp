/*
 * Translates a card's status word into a PKCS #11 result and a text by searching tables of masked
 * rows. A driver passes its own rows, which are tried before the shared ISO table, so it can
 * override single words and inherit the rest. The result and text lookups use the same search and
 * therefore agree on the row.
 */
#include "pkcs11/cards/CardStatusWords.h"

namespace
{

// The words of ISO 7816-4, and those of the GSM-derived command sets that
// the card families share (9Fxx, 92xx, 98xx).  No two rows overlap.
constexpr CardStatusWordRow kIsoStatusWords[] = {
    {0x9000, 0xFFFF, CKR_OK, "Success"},
    {0x6100, 0xFF00, CKR_OK, "More response bytes available"},
    {0x9F00, 0xFF00, CKR_OK, "Response bytes available"},
    {0x6300, 0xFF00, CKR_PIN_INCORRECT, "Verification failed"},
    {0x6983, 0xFFFF, CKR_PIN_LOCKED, "Authentication method blocked"},
    {0x9840, 0xFFFF, CKR_PIN_LOCKED, "Secret blocked"},
    {0x9880, 0xFFFF, CKR_PIN_LOCKED, "Secret blocked"},
    {0x6A84, 0xFFFF, CKR_DEVICE_MEMORY, "Not enough memory space"},
    {0x9210, 0xFFFF, CKR_DEVICE_MEMORY, "Memory full"},
    {0x9240, 0xFFFF, CKR_DEVICE_MEMORY, "Memory problem"},
    {0x9850, 0xFFFF, CKR_DEVICE_MEMORY, "Counter at its maximum"},
};

// The ISO table has no row for either word, so without these both would end as CKR_DEVICE_ERROR.
constexpr CardStatusWordRow kProtonStatusWords[] = {
    {0x6981, 0xFFFF, CARD_RV_OBJECT_EXISTS, "Command incompatible with the file structure"},
    {0x6984, 0xFFFF, CKR_PIN_LOCKED, "Reference data not usable"},
};

// The first match wins. For 63C2 the mask FF00 leaves 6300, which gives CKR_PIN_INCORRECT; the low
// byte is ignored.
const CardStatusWordRow* FindIn(std::span<const CardStatusWordRow> rows, uint16_t word)
{
    for (const CardStatusWordRow& row : rows)
        if ((word & row.mask) == row.word)
            return &row;
    return nullptr;
}

} // namespace

std::span<const CardStatusWordRow> CardIsoStatusWords()
{
    return kIsoStatusWords;
}

std::span<const CardStatusWordRow> CardProtonStatusWords()
{
    return kProtonStatusWords;
}

// An empty span goes straight to the ISO table. The returned pointer may point into driverRows, so
// those rows must outlive its use.
const CardStatusWordRow* CardFindStatusWord(std::span<const CardStatusWordRow> driverRows, uint16_t word)
{
    if (const CardStatusWordRow* row = FindIn(driverRows, word))
        return row;
    return FindIn(kIsoStatusWords, word);
}

CK_RV CardMapStatusWord(std::span<const CardStatusWordRow> driverRows, uint16_t word)
{
    const CardStatusWordRow* row = CardFindStatusWord(driverRows, word);
    return row != nullptr ? row->result : CKR_DEVICE_ERROR;
}

const char* CardStatusWordText(std::span<const CardStatusWordRow> driverRows, uint16_t word)
{
    const CardStatusWordRow* row = CardFindStatusWord(driverRows, word);
    return row != nullptr ? row->text : "Unknown status word";
}

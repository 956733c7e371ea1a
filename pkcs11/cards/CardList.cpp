// C_ListCards and the family list it writes.
#include "pkcs11/cards/CardList.h"

#include "foundation/config/CConfig.h"
#include "foundation/config/CSettingsReader.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/LengthRule.h"
#include "pkcs11/cards/SmartCardSettingRows.h"
#include "pkcs11/types/Pkcs11Vendor.h"

#include <cstring>

namespace
{

constexpr size_t kDenySize = 256;

} // namespace

// Measures and writes in one pass, so a null buffer, a short one and a sufficient one all run the
// same loop.
CK_RV CardListWrite(const CardFamily* families, const int* order, size_t count, bool withNames,
                    const char* deny, char* buffer, CK_ULONG* length)
{
    if (!length)
        return CKR_ARGUMENTS_BAD;
    const CK_ULONG capacity = buffer ? *length : 0;
    CK_ULONG used = 0;
    auto put = [&](const char* text, size_t size)
    {
        // A piece is copied whole or not at all, while used grows either way. Once one piece does
        // not fit, used exceeds capacity, so no later, shorter piece can land behind a gap.
        if (buffer && used + size <= capacity)
            std::memcpy(buffer + used, text, size);
        used += size;
    };
    for (size_t i = 0; i < count; ++i)
    {
        const CardFamily& family = families[order ? order[i] : static_cast<int>(i)];
        // The name is looked for inside deny, not the reverse: a deny text of "JCOP;ACS" drops
        // both families.
        if (deny && *deny && std::strstr(deny, family.name))
            continue;
        if (withNames)
        {
            put(family.name, std::strlen(family.name));
            put(";", 1);
        }
        for (const CardAtrEntry* row = family.table; row && row->masks; ++row)
        {
            put(row->masks, std::strlen(row->masks));
            put(";", 1);
        }
        // A family GPK with masks A and B gives "GPK;A;B;:" with names and "A;B;;" without.
        put(withNames ? ":" : ";", 1);
    }
    put("", 1);
    const CK_RV rv = LengthRule(buffer, length, used);
    // A list that did not fit is not handed out in part.
    if (rv != CKR_OK && capacity > 0)
        buffer[0] = 0;
    return rv;
}

extern "C" UVN_EXPORT CK_RV C_ListCards(uint32_t withNames, char* buffer, CK_ULONG_PTR pulLength)
{
    // Callers may be plain C, so no C++ exception may leave this function.
    try
    {
        char deny[kDenySize];
        CConfig config;
        // A configuration that does not open is no error: the reader gets null and the listing
        // goes on.
        const bool open = config.OpenDefault() == CKR_OK;
        CSettingsReader(open ? &config : nullptr).Text(smartcard_settings::kDenyRegister, deny, sizeof deny);
        config.Close(true);
        return CardListWrite(CardBuiltInFamilies(), CardListOrder(), CARD_FAMILY_COUNT, withNames != 0, deny,
                             buffer, pulLength);
    }
    catch (...)
    {
        TraceWrite("Card - Exception");
        return CKR_GENERAL_ERROR;
    }
}

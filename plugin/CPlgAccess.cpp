// The access checks of the engine's four requests: the entry checks, the
// decision of one request from its table row and the page's mode (which
// the signer decides and keeps), the tables themselves, the value checks
// of writes, and the flag test of flag rows.
#include "plugin/CPlg.h"

#include "client/PageRequest.h"
#include "foundation/config/CConfig.h"
#include "foundation/helper/NumberParse.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/CriticalHold.h"
#include "foundation/util/StringUtil.h"

#include <cstring>
#include <memory>
#include <new>

namespace
{

// Longest request name, in characters.
constexpr uint32_t kMaxRequestName = 256;
// Highest enumeration index.
constexpr uint32_t kMaxEnumIndex = 100;
// Room of an override text, terminator included.
constexpr size_t kOverrideRoom = 0x28100;

// Indexed by request kind together with kBuiltInTables below, so both arrays must keep the same
// order: get, set, enumerate, invoke.
const char* const kOverrideKeys[4] = {"AccessGetProperty", "AccessSetProperty", "AccessEnumProperty",
                                      "AccessInvoke"};
const PlgAccessRule* const kBuiltInTables[4] = {kPlgAccessGet, kPlgAccessSet, kPlgAccessEnum,
                                                kPlgAccessInvoke};

// Only the text before the first '*' is compared, so whatever follows the star in a pattern has no
// effect. "CKA_*" compares four characters and matches "cka_label"; a pattern without a star must
// equal the whole name. Case is ignored in both forms.
bool RowMatches(const char* pattern, const char* name)
{
    if (const char* star = std::strchr(pattern, '*'))
        return StrCompareNoCaseN(name, pattern, static_cast<size_t>(star - pattern)) == 0;
    return StrCompareNoCase(name, pattern) == 0;
}

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsBase64Char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

// Both bounds are inclusive: with 1 and 16, lengths 1 and 16 pass, 0 and 17 do not.
bool LengthInRange(size_t length, uint32_t minimum, uint32_t maximum)
{
    return length >= minimum && length <= maximum;
}

} // namespace

// ---- Entry checks -------------------------------------------------------------------

bool CPlg::CheckSetProperty(const char* name, const char* value)
{
    // IsPrintableText reads a null name as an empty one, which the minimum of 1 refuses. The later
    // steps compare the name without a null test, so this check has to come first. A name refused
    // here returns before the tables, the audit and the fail mode are touched.
    if (!IsPrintableText(name, 1, kMaxRequestName))
        return false;
    if (IsAccessAllowed(PLG_ACCESS_SET, name, value))
        return true;
    TraceWrite("Plg - SetProperty '%s' BLOCKED", name);
    return false;
}

bool CPlg::CheckGetProperty(const char* name)
{
    if (!IsPrintableText(name, 1, kMaxRequestName))
        return false;
    if (IsAccessAllowed(PLG_ACCESS_GET, name, nullptr))
        return true;
    TraceWrite("Plg - GetProperty '%s' BLOCKED", name);
    return false;
}

bool CPlg::CheckEnumProperty(const char* name, const char* index)
{
    // The index is judged here alone, with 0 and 100 both accepted; IsAccessAllowed sees only the
    // name.
    if (!IsPrintableText(name, 1, kMaxRequestName) || !IsNumberInRange(index, 0, kMaxEnumIndex))
        return false;
    if (IsAccessAllowed(PLG_ACCESS_ENUM, name, nullptr))
        return true;
    TraceWrite("Plg - EnumProperty '%s' BLOCKED", name);
    return false;
}

bool CPlg::CheckInvoke(const char* name)
{
    if (!IsPrintableText(name, 1, kMaxRequestName))
        return false;
    if (IsAccessAllowed(PLG_ACCESS_INVOKE, name, nullptr))
        return true;
    TraceWrite("Plg - Invoke '%s' BLOCKED", name);
    // The page that asked learns it was refused, not that a person cancelled.
    if (const std::shared_ptr<CPageRequest> request = PageRequestCurrent())
        request->NoteRefused();
    return false;
}

// ---- The decision -----------------------------------------------------------------------

bool CPlg::IsPrivateKeyMethod(const char* name)
{
    return StrCompareNoCase(name, "Sign") == 0 || StrCompareNoCase(name, "Decrypt") == 0 ||
           StrCompareNoCase(name, "DeriveKey") == 0;
}

// Takes a request through its stages in a fixed order: the cached page mode, the table level, the
// two special cases (private key methods and switching the PIN dialog off), then the plain levels.
// The special cases must come before the PLG_LEVEL_ANY branch, because their rows can carry that
// level and would otherwise pass without a look at the page's mode.
bool CPlg::IsAccessAllowed(int kind, const char* name, const char* value)
{
    // Held to the end of the method, so loading the tables, deciding, caching the mode and writing
    // the audit line form one step for concurrent requests.
    CriticalHold hold(m_accessLock);
    bool allowed = false;
    // A page already cached as blocked is refused without reading a table; the refusal still
    // reaches the audit below.
    if (AccessCachedMode() != PLG_MODE_BLOCKED)
    {
        const uint32_t level = GetAccessLevel(kind, name, value);
        int mode = PLG_MODE_UNDECIDED;
        uint32_t bit = 0;
        bool on = false;
        if (level == PLG_LEVEL_BLOCKED)
            allowed = false;
        else if (kind == PLG_ACCESS_INVOKE && IsPrivateKeyMethod(name))
        {
            // Whatever the row says, a method that uses a private key is
            // judged by the page's mode first: a blocked page gets none, and
            // any page but one of "all" has its PIN asked (a session that
            // another program logged in is not the page's to use).
            const bool pageAllowed = IsPageAllowed(&mode);
            // A PLG_LEVEL_ANY row passes in every mode but the blocked one, even when
            // IsPageAllowed returned false. A PLG_LEVEL_USE row also needs that call to succeed,
            // and a stricter row needs the mode "all" on top.
            allowed =
                mode != PLG_MODE_BLOCKED &&
                (level == PLG_LEVEL_ANY || (pageAllowed && (level == PLG_LEVEL_USE || mode == PLG_MODE_ALL)));
        }
        else if (kind == PLG_ACCESS_SET && GetFlagByName(name, value, &bit, &on) && bit == kPlgFlagDialog &&
                 !on)
        {
            // Only a page of the mode "all" may do without the PIN dialog.
            IsPageAllowed(&mode);
            // The result of IsPageAllowed is left aside on purpose of this test: only the mode it
            // stores decides.
            allowed = mode == PLG_MODE_ALL;
            if (!allowed)
                TraceWrite("Plg - Parameter value BLOCKED");
        }
        else if (level == PLG_LEVEL_ANY)
            allowed = true;
        else if (level == PLG_LEVEL_USE)
            allowed = IsPageAllowed(&mode);
        else
            allowed = IsPageAllowed(&mode) && mode == PLG_MODE_ALL;
    }
    // With fail mode 0 a single refusal is lasting: the blocked mode is cached, and later requests
    // stop at the test at the top. With another value a refusal concerns its own request only.
    if (!allowed && m_accessFailMode == 0)
        AccessCacheMode(PLG_MODE_BLOCKED);
    WriteAudit(kind, name, value, !allowed);
    return allowed;
}

// Finds the level a request needs, or PLG_LEVEL_BLOCKED for an unknown kind, tables that fail to
// load, a name without a row, a blocked row or a value that fails its check. The page's mode plays
// no part here; IsAccessAllowed applies it to the level returned.
uint32_t CPlg::GetAccessLevel(int kind, const char* name, const char* value)
{
    if (kind < PLG_ACCESS_GET || kind > PLG_ACCESS_INVOKE)
        return PLG_LEVEL_BLOCKED;
    // Tables are loaded on first use, all four at once, and again after FreeAccessTables has reset
    // the pointers to null.
    if (!m_accessTables[kind] && !LoadAccessTables())
        return PLG_LEVEL_BLOCKED;
    const PlgAccessRule* row = m_accessTables[kind];
    // The first matching row ends the search, so a write of "ConfigLocal:Temp:x" stops at
    // "ConfigLocal:Temp:*" and never gets to the stricter "ConfigLocal:*" further down. The null
    // pattern of the last row stops the loop.
    while (row->pattern && !RowMatches(row->pattern, name))
        ++row;
    if (!row->pattern)
    {
        TraceWrite("Plg - Parameter type BLOCKED (unknown)");
        return PLG_LEVEL_BLOCKED;
    }
    if (row->level == PLG_LEVEL_BLOCKED)
    {
        TraceWrite("Plg - Parameter type BLOCKED");
        return PLG_LEVEL_BLOCKED;
    }
    // Runs for reads, enumerations and methods as well, where the value is null. Their built-in
    // rows have type 0, which accepts that; an override giving such a row type 2 would refuse
    // every request for it.
    if (!CheckValue(row->setType, row->minimum, row->maximum, value))
    {
        TraceWrite("Plg - Parameter value BLOCKED");
        return PLG_LEVEL_BLOCKED;
    }
    // A write that IsFlagRowAllowed accepts is lowered to PLG_LEVEL_ANY, so the page's mode is not
    // asked. Switching the dialog off remains an exception, since IsAccessAllowed tests it before
    // that level.
    if (kind == PLG_ACCESS_SET && (row->level == PLG_LEVEL_USE || row->level == PLG_LEVEL_ALL) &&
        IsFlagRowAllowed(*row, name, value))
    {
        TraceWrite("Plg - Parameter value DEFAULT");
        return PLG_LEVEL_ANY;
    }
    return row->level;
}

// ---- The tables -----------------------------------------------------------------------------

bool CPlg::LoadAccessTables()
{
    // The old tables go first, so an early return below leaves null pointers, and GetAccessLevel
    // answers with the blocked level until a later load succeeds.
    FreeAccessTables();
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kOverrideRoom]);
    CConfig config;
    if (!buffer || config.OpenGlobal(0) != CKR_OK)
        return false;
    for (int kind = PLG_ACCESS_GET; kind <= PLG_ACCESS_INVOKE; ++kind)
    {
        buffer[0] = 0;
        // A failed read may leave something in the buffer, so it is emptied again. The merge then
        // yields a plain copy of the built-in table.
        if (config.GetString("Plugin", kOverrideKeys[kind], buffer.get(), kOverrideRoom, false) != CKR_OK)
            buffer[0] = 0;
        m_accessTables[kind] = PlgMergeAccessTable(buffer.get(), kBuiltInTables[kind]);
    }
    // Without a configured value the mode is 1, under which a refusal does not block the page's
    // later requests.
    uint64_t failMode = 1;
    if (config.GetUInt("Plugin", "AccessFailMode", &failMode) != CKR_OK)
        failMode = 1;
    m_accessFailMode = static_cast<uint32_t>(failMode);
    config.Close(true);
    // The merge returns null when memory runs out; one such table makes the load report failure.
    for (PlgAccessRule* table : m_accessTables)
        if (!table)
            return false;
    return true;
}

// Takes the pointer by reference so that the member itself becomes null, which is what
// GetAccessLevel tests before it loads again.
void CPlg::FreeAccessTable(PlgAccessRule*& table)
{
    PlgFreeAccessTable(table);
    table = nullptr;
}

void CPlg::FreeAccessTables()
{
    for (PlgAccessRule*& table : m_accessTables)
        FreeAccessTable(table);
}

// ---- Value checks ---------------------------------------------------------------------------

bool CPlg::CheckValue(uint32_t type, uint32_t minimum, uint32_t maximum, const char* value)
{
    // A request without a value passes for no check and for the two text types, whatever their
    // minimum; the other types need a value to look at.
    if (!value)
        return type == 0 || type == 6 || type == 7;
    switch (type)
    {
    case 0:
        return true;
    case 1:
        return IsBooleanText(value);
    case 2:
        return IsNumberInRange(value, minimum, maximum);
    case 3:
        return IsHexText(value, minimum, maximum);
    case 4:
        return IsBase64Text(value, minimum, maximum);
    case 5:
        return IsVersionText(value);
    case 6:
        return IsPrintableText(value, minimum, maximum);
    case 7:
        return IsWordText(value, minimum, maximum);
    // An override may name any number, and a type unknown here refuses the value.
    default:
        return false;
    }
}

bool CPlg::IsBooleanText(const char* value)
{
    for (const char* word : {"true", "false", "yes", "no", "1", "0"})
        if (StrCompareNoCase(value, word) == 0)
            return true;
    return false;
}

bool CPlg::IsNumberInRange(const char* value, uint32_t minimum, uint32_t maximum)
{
    if (!value || std::strlen(value) > 15)
        return false;
    // Two zero bounds mean "no bounds": a text of up to 15 characters then passes without being
    // converted.
    if (minimum == 0 && maximum == 0)
        return true;
    // Sign-extended: a negative value is beyond every bound.
    const uint64_t number = static_cast<uint64_t>(static_cast<int64_t>(StrToInt(value)));
    return number >= minimum && number <= maximum;
}

// The bounds count bytes while the text has two digits for each. With bounds 1 and 2, "0xA1B2"
// loses its prefix and passes with four digits. Unlike in the other checks, two zero bounds are
// real limits here and admit only an empty text.
bool CPlg::IsHexText(const char* value, uint32_t minimum, uint32_t maximum)
{
    if (!value)
        return false;
    size_t length = std::strlen(value);
    if (length > 2 && value[0] == '0' && value[1] == 'x')
    {
        value += 2;
        length -= 2;
    }
    for (size_t i = 0; i < length; ++i)
        if (!IsHexDigit(value[i]))
            return false;
    // Doubled in 64 bits, because a large 32-bit bound from an override would wrap.
    return length >= 2 * uint64_t{minimum} && length <= 2 * uint64_t{maximum};
}

bool CPlg::IsBase64Text(const char* value, uint32_t minimum, uint32_t maximum)
{
    if (!value)
        return false;
    const size_t length = std::strlen(value);
    // A value with the "0x" prefix is judged as hex, which changes the unit of the bounds. For the
    // row "Signature" with its minimum of 256, Base64 needs 256 characters, but hex needs 256
    // bytes, which is 512 digits.
    if (length > 2 && value[0] == '0' && value[1] == 'x')
        return IsHexText(value, minimum, maximum);
    if (length % 4 != 0)
        return false;
    for (size_t i = 0; i < length; ++i)
        if (!IsBase64Char(value[i]))
            return false;
    return (minimum == 0 && maximum == 0) || LengthInRange(length, minimum, maximum);
}

// Accepts digits, '.' and ';' in any arrangement; an empty text passes.
bool CPlg::IsVersionText(const char* value)
{
    if (!value)
        return false;
    for (const char* p = value; *p; ++p)
        if (!((*p >= '0' && *p <= '9') || *p == '.' || *p == ';'))
            return false;
    return true;
}

bool CPlg::IsPrintableText(const char* value, uint32_t minimum, uint32_t maximum)
{
    if (!value)
        value = "";
    size_t length = 0;
    // Read as unsigned bytes, because with a signed char every byte from 0x80 up would be negative
    // and fail the test, refusing UTF-8 text. The length counts bytes, not characters.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(value); *p; ++p, ++length)
        if (*p < 0x20)
            return false;
    return (minimum == 0 && maximum == 0) || LengthInRange(length, minimum, maximum);
}

bool CPlg::IsWordText(const char* value, uint32_t minimum, uint32_t maximum)
{
    if (!value)
        value = "";
    return !std::strchr(value, ' ') && IsPrintableText(value, minimum, maximum);
}

// ---- Flags ------------------------------------------------------------------------------------

bool CPlg::IsFlagUnchanged(const char* name, const char* value)
{
    uint32_t bit = 0;
    bool on = false;
    if (!GetFlagByName(name, value, &bit, &on))
        return false;
    return ((m_flags & bit) != 0) == on && ((m_regFlags & bit) != 0) == on;
}

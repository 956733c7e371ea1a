// The search loop, entry descriptions, filter templates and the key digest
// (agent/Ldap.h).
#include "agent/Ldap.h"

#include "agent/LdapInternal.h"
#include "der/asn1/CDerKeyPair.h"
#include "der/asn1/Der.h"
#include "der/crypto/Sha1.h"
#include "der/x509/CCertificate.h"
#include "foundation/helper/Encoding.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/StringUtil.h"

#include <cstring>
#include <string>

namespace
{

// Seconds ldap_result waits for one message.
constexpr long kResultWaitSeconds = 60;
constexpr const char* kOidSubjectKeyIdentifier = "2.5.29.14";

// Compares the full name, not a prefix. The check keeps this attribute out of both the
// descriptions and the values handed over, even when the caller asks for it by name.
bool IsObjectClass(const char* name)
{
    return StrCompareNoCase(name, "objectClass") == 0;
}

// Walks the attributes of an entry: visit(name, values) for each name that
// has a value list.  The walk stops when visit answers false.
template <typename Visit>
void ForEachAttribute(const LdapEntries& ldap, LdapConnection* connection, LdapMessage* entry, Visit visit)
{
    // The walk's state is set by the first call and passed to each later one, so it can be freed
    // only after the last name. It may be set even when no name came back, which is why the free
    // at the end tests it separately.
    LdapBerElement* walk = nullptr;
    char* name = ldap.firstAttribute(connection, entry, &walk);
    if (!name)
        TraceWrite("Ldap - Failed to get first attribute");
    bool more = true;
    while (name)
    {
        if (more)
        {
            LdapValue** values = ldap.getValuesLen(connection, entry, name);
            if (!values)
                TraceWrite("Ldap - Failed to get attribute value lengths");
            else
            {
                // The values are freed as soon as visit returns, so a visitor must copy what it
                // wants to keep.
                more = visit(name, values);
                ldap.valueFreeLen(values);
            }
        }
        if (ldap.memFree)
            ldap.memFree(name);
        // Reached also when visit has ended the walk, so the current name is freed before the loop
        // stops.
        name = more ? ldap.nextAttribute(connection, entry, walk) : nullptr;
    }
    // The 0 tells the library to free only the walk's state and not the buffer behind it, which
    // belongs to the message and is still in use.
    if (walk && ldap.berFree)
        ldap.berFree(walk, 0);
}

// State of one LdapSearch call, passed down by reference through messages, entries and attributes,
// so that a stop deep inside ends all the loops above it.
struct Handing
{
    LdapSearchCallback callback;
    void* data;
    // Includes the value at which the callback stopped: a callback that answers false on its
    // second value leaves 2 here.
    uint32_t count = 0;
    bool stopped = false;
};

// Both passes over one entry: its description, then every value of the
// wanted attributes to the callback.
void HandEntry(const LdapEntries& ldap, LdapConnection* connection, LdapMessage* entry, const char* attribute,
               Handing& handing)
{
    char description[kLdapDescriptionRoom] = {};
    // The description needs a complete pass of its own: the callback gets it with the first value,
    // and attributes after the wanted one must already be in it.
    ForEachAttribute(ldap, connection, entry,
                     [&](const char* name, LdapValue** values)
                     {
                         for (LdapValue** value = values; *value; ++value)
                             LdapDescribeValue(description, name,
                                               reinterpret_cast<const uint8_t*>((*value)->bytes),
                                               (*value)->length);
                         return true;
                     });
    const size_t wanted = std::strlen(attribute);
    ForEachAttribute(ldap, connection, entry,
                     [&](const char* name, LdapValue** values)
                     {
                         // Only the first wanted characters are compared, so that options after
                         // the name, such as ";binary", still match.
                         if (IsObjectClass(name) || StrCompareNoCaseN(name, attribute, wanted) != 0)
                             return true;
                         for (LdapValue** value = values; *value && !handing.stopped; ++value)
                         {
                             ++handing.count;
                             handing.stopped = !handing.callback(
                                 handing.data, description, reinterpret_cast<const uint8_t*>((*value)->bytes),
                                 (*value)->length);
                         }
                         return !handing.stopped;
                     });
}

// The messages of a started search until the last entry.
void HandMessages(const LdapEntries& ldap, LdapConnection* connection, int messageId, const char* attribute,
                  Handing& handing)
{
    while (!handing.stopped)
    {
        LdapMessage* message = nullptr;
        // The limit applies to each message and not to the whole search, so a search that keeps
        // delivering entries may run far longer.
        timeval wait{kResultWaitSeconds, 0};
        const int type = ldap.result(connection, messageId, kLdapMessageOne, &wait, &message);
        if (type == -1)
            TraceWrite("Ldap - Failed to get result");
        if (type != kLdapSearchEntry)
        {
            // The final result, a time-out or an error; a message that came
            // is still the caller's to free.
            if (message)
                ldap.msgFree(message);
            break;
        }
        int entries = ldap.countEntries(connection, message);
        if (entries == -1)
        {
            TraceWrite("Ldap - Failed to get number of entries");
            // With 0 the entry loop is skipped, but the message is still freed below and the next
            // one is fetched.
            entries = 0;
        }
        if (entries > 0)
        {
            LdapMessage* entry = ldap.firstEntry(connection, message);
            if (!entry)
                TraceWrite("Ldap - Failed to first entry");
            // Entries point into the message, so the message is freed only after this loop.
            for (; entry && !handing.stopped; entry = ldap.nextEntry(connection, entry))
                HandEntry(ldap, connection, entry, attribute, handing);
        }
        if (ldap.msgFree(message) == -1)
            TraceWrite("Ldap - Failed to free message");
    }
}

// Each byte as two upper-case hex digits, or as '\' and two digits.
void AppendHex(std::string& out, const uint8_t* bytes, uint64_t length, bool escaped)
{
    char digits[3];
    for (uint64_t i = 0; i < length; ++i)
    {
        HexEncode(bytes + i, 1, digits, sizeof digits);
        if (escaped)
            out += '\\';
        out += digits;
    }
}

} // namespace

uint32_t LdapSearch(LdapConnection* connection, const char* base, const char* filter, int scope,
                    const char* attribute, LdapSearchCallback callback, void* data)
{
    Handing handing{callback, data};
    // One copy serves the whole search, so the binding's lock is not held while waiting for the
    // server or running the callback. The connection's own reference keeps the library bound
    // meanwhile.
    const LdapEntries ldap = LdapBoundEntries();
    if (connection && filter && filter[0] && callback && attribute && ldap.search)
    {
        if (!base)
            base = "";
        TraceWrite("Ldap - Search base:   '%s'", base);
        TraceWrite("Ldap - Search filter: '%s'", filter);
        // No attribute list asks for all user attributes, and the 0 asks for their values too; the
        // description is built from them.
        const int messageId = ldap.search(connection, base, scope, filter, nullptr, 0);
        if (messageId == -1)
            TraceWrite("Ldap - Failed to search");
        else
            HandMessages(ldap, connection, messageId, attribute, handing);
        TraceWrite("Ldap - Found %d entries", static_cast<int>(handing.count));
    }
    // Sent on every path, also after a failed search or after the callback has answered false, so
    // a callback can finish its work here. Its answer is ignored.
    if (callback)
        callback(data, nullptr, nullptr, 0);
    return handing.count;
}

void LdapDescribeValue(char description[kLdapDescriptionRoom], const char* name, const uint8_t* value,
                       uint64_t length)
{
    if (!description || !name || IsObjectClass(name) || std::strstr(name, "binary"))
        return;
    const size_t used = std::strlen(description);
    const size_t nameLength = std::strlen(name);
    // The 3 stands for ", " and "=". With 200 characters used and the name "cn", a value of 50
    // bytes fits (2 + 200 + 50 + 3 = 255), one of 51 does not. Testing length alone first keeps a
    // huge length from overflowing the sum.
    if (length >= kLdapDescriptionRoom || nameLength + used + length + 3 >= kLdapDescriptionRoom)
        return;
    // The value up to its first zero byte, never beyond the room left.
    size_t copied = value ? static_cast<size_t>(length) : 0;
    // The room check above used the stated length, while only the part before a zero byte is
    // copied: "ab", zero, "cd" counts as 5 and adds 2.
    if (const void* zero = copied ? std::memchr(value, 0, copied) : nullptr)
        copied = static_cast<size_t>(static_cast<const uint8_t*>(zero) - value);
    char* at = description + used;
    char* const end = description + kLdapDescriptionRoom - 1;
    auto put = [&](const char* bytes, size_t count)
    {
        const size_t room = static_cast<size_t>(end - at);
        if (count > room)
            count = room;
        std::memcpy(at, bytes, count);
        at += count;
    };
    if (used)
        put(", ", 2);
    put(name, nameLength);
    put("=", 1);
    put(reinterpret_cast<const char*>(value), copied);
    *at = 0;
}

std::unique_ptr<char[]> LdapExpandFilter(CCertificate* certificate, const char* filterTemplate)
{
    if (!filterTemplate)
        return nullptr;
    try
    {
        const char* open = std::strchr(filterTemplate, '<');
        std::string filter;
        // A template without a parameter needs no certificate, so this case comes before the null
        // check.
        if (!open)
            filter = filterTemplate;
        else
        {
            if (LdapBeginsNoCase(open, "<cardserialnumber>"))
            {
                TraceWrite("Ldap - Parameter '<cardserialnumber>' not supported");
                return nullptr;
            }
            if (!certificate)
                return nullptr;
            const uint8_t* value = nullptr;
            uint64_t length = 0;
            uint8_t digest[kLdapDigestSize] = {};
            const char* parameter = nullptr;
            if (LdapBeginsNoCase(open, "<subjectkeyidentifier>"))
            {
                parameter = "<subjectkeyidentifier>";
                if (certificate->cert.GetExtension(kOidSubjectKeyIdentifier, &value, &length) != kDerOk)
                    return nullptr;
            }
            else if (LdapBeginsNoCase(open, "<publickeydigest>"))
            {
                parameter = "<publickeydigest>";
                LdapGetKeyDigest(certificate, digest);
                value = digest;
                length = sizeof digest;
            }
            else
                return nullptr;
            if (!value || length == 0)
                return nullptr;
            filter.assign(filterTemplate, static_cast<size_t>(open - filterTemplate));
            // The byte 0x0A becomes "0A", or "\0A" when escaped, the form in which LDAP filters
            // write raw bytes.
            AppendHex(filter, value, length, std::strstr(filterTemplate, ";binary") != nullptr);
            // The rest is copied as it stands; a second parameter in it is not filled in.
            filter += open + std::strlen(parameter);
        }
        std::unique_ptr<char[]> text(new char[filter.size() + 1]);
        std::memcpy(text.get(), filter.c_str(), filter.size() + 1);
        return text;
    }
    catch (...)
    {
        TraceWrite("Ldap - Out of memory");
        return nullptr;
    }
}

void LdapGetKeyDigest(CCertificate* certificate, uint8_t out[kLdapDigestSize])
{
    if (!certificate || !out)
        return;
    const DerValue& info = certificate->cert.PublicKeyInfo();
    CDerKeyPair key;
    // The decoded key is not used further; decoding only decides whether a digest is made.
    if (info.Empty() || key.Decode(info.data, info.length) != kDerOk)
        return;
    // SEQUENCE { algorithm, BIT STRING { unused bits, key } }
    uint64_t remaining = info.length;
    uint64_t length = 0;
    const uint8_t* contents = DerSkipHead(info.data, &remaining, &length);
    if (!contents)
        return;
    uint64_t left = length;
    uint64_t algorithmLength = 0;
    if (!DerSkipHead(contents, &left, &algorithmLength))
        return;
    DerValue bits;
    // The offset length - left is the size of the algorithm element just passed. For an RSA key
    // with the usual 15-byte algorithm, the BIT STRING starts at contents + 15. At least one byte
    // is required, since the unused-bits byte is subtracted below.
    if (DerGetTaggedValue(contents + (length - left), left, &bits, kDerTagBitString) != kDerOk ||
        bits.length < 1)
        return;
    Sha1Context context;
    Sha1Init(context);
    Sha1Update(context, bits.data + 1, static_cast<size_t>(bits.length - 1));
    Sha1Final(context, out);
}

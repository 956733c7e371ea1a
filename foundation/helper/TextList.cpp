/*
 * Handles lists and distinguished names kept as text. String lists grow one element at a time in a
 * null-ended array, and StrListSplit is built on StrListAdd and StrListFree. Pairs are read
 * through PairReader, which hands out views into the caller's text instead of copies.
 * DnGetAttributeValues walks a name field by field and joins the matching values, asking
 * DnOidToNameKey for the short key of a dotted OID. The lookup set by DnSetOidKeyLookup is the
 * only state kept between calls.
 */
#include "foundation/helper/TextList.h"

#include "foundation/util/StringUtil.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace
{

constexpr size_t kFieldSize = 256; // fields of up to 255 characters
constexpr size_t kDefaultMaximum = 65535;

const char* BuiltInOidKey(const char* oid)
{
    static const struct
    {
        const char* oid;
        const char* key;
    } kKeys[] = {
        {"2.5.4.6", "C"},  {"2.5.4.3", "CN"},
        {"2.5.4.10", "O"}, {"2.5.4.11", "OU"},
        {"2.5.4.12", "T"}, {"2.5.4.4", "SN"},
        {"2.5.4.42", "G"}, {"1.2.840.113549.1.9.1", "E"},
        {"2.5.4.7", "L"},  {"0.9.2342.19200300.100.1.25", "DC"},
    };
    for (const auto& entry : kKeys)
        if (StrCompareNoCase(oid, entry.oid) == 0)
            return entry.key;
    return nullptr;
}

DnOidKeyLookup g_oidKeyLookup = nullptr;

bool IsDottedOid(const char* text)
{
    if (!text || *text < '0' || *text > '9')
        return false;
    bool dot = false;
    for (const char* p = text; *p; ++p)
    {
        if (*p == '.')
            dot = true;
        else if (*p < '0' || *p > '9')
            return false;
    }
    return dot;
}

// One ";"-field of a pair list, split at its first comma.
struct Pair
{
    // These are views into the list text and hold only as long as that text does.
    std::string_view field;
    std::string_view first;
    std::string_view second;
    bool hasComma = false;
};

// Hands out the pairs of a list in order, ending at the first empty field.
class PairReader
{
public:
    explicit PairReader(const char* list) : m_rest(list ? list : "") {}

    bool Next(Pair& pair)
    {
        const size_t end = m_rest.find(';');
        pair.field = m_rest.substr(0, end);
        // Returning before m_rest moves on keeps the reader at the empty field, so later calls
        // return false too: "A,x;;B,y" gives only "A,x".
        if (pair.field.empty())
            return false;
        m_rest = end == std::string_view::npos ? std::string_view() : m_rest.substr(end + 1);
        const size_t comma = pair.field.find(',');
        pair.hasComma = comma != std::string_view::npos;
        pair.first = pair.field.substr(0, comma);
        pair.second = pair.hasComma ? pair.field.substr(comma + 1) : std::string_view();
        return true;
    }

private:
    std::string_view m_rest;
};

char* CopyToMalloc(const std::string& text)
{
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy)
        std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// Appends one attribute value to the joined result when it fits.
bool AppendValue(char* buffer, size_t size, size_t& length, bool first, const char* value)
{
    const size_t separator = first ? 0 : 2;
    const size_t valueLength = std::strlen(value);
    // Equality is refused because the terminating zero needs a byte. With "abc" in the buffer,
    // adding "def" takes 3 + 2 + 3 = 8 characters, so size must be at least 9.
    if (length + separator + valueLength >= size)
        return false;
    if (!first)
        std::memcpy(buffer + length, ", ", 2);
    std::memcpy(buffer + length + separator, value, valueLength);
    length += separator + valueLength;
    buffer[length] = 0;
    return true;
}

} // namespace

char* StrListAdd(char*** list, const char* text)
{
    if (!list || !text)
        return nullptr;
    size_t count = 0;
    if (*list)
        while ((*list)[count])
            ++count;
    const size_t length = std::strlen(text);
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (!copy)
        return nullptr;
    std::memcpy(copy, text, length + 1);
    // Two extra slots hold the new element and the closing null. The text is copied first and
    // *list is replaced only after success, so a failure at either step leaves the old list valid.
    char** grown = static_cast<char**>(std::realloc(*list, (count + 2) * sizeof(char*)));
    if (!grown)
    {
        std::free(copy);
        return nullptr;
    }
    grown[count] = copy;
    grown[count + 1] = nullptr;
    *list = grown;
    return copy;
}

void StrListFree(char*** list)
{
    if (!list || !*list)
        return;
    for (char** p = *list; *p; ++p)
        std::free(*p);
    std::free(*list);
    *list = nullptr;
}

char** StrListSplit(const char* text)
{
    char** list = nullptr;
    char field[kFieldSize];
    for (size_t n = 0; StrGetField(text, ';', n, field, sizeof(field)) > 0; ++n)
    {
        if (!StrListAdd(&list, field))
        {
            // Drops the fields collected so far, so a caller never gets a shortened list when
            // memory runs out.
            StrListFree(&list);
            return nullptr;
        }
    }
    return list;
}

size_t StrPairListLookup(const char* list, const char* key, char* buffer, size_t size, bool* found)
{
    if (found)
        *found = false;
    if (!list)
        return 0;
    const std::string_view name(key ? key : "");
    std::string_view value;
    bool have = false;
    if (!std::strchr(list, ','))
    {
        value = list;
        have = true;
    }
    else
    {
        PairReader reader(list);
        Pair pair;
        while (!have && reader.Next(pair))
        {
            if (!pair.hasComma)
                continue;
            // Works in both directions. In "A,app;B,*" the key "apple" gives "A" through the
            // prefix, the key "A" gives "app" through the equal first part, and another key such
            // as "web" gives "B". An empty second part is a prefix of every key.
            if (pair.second == "*" || name.starts_with(pair.second))
                value = pair.first, have = true;
            else if (pair.first == name)
                value = pair.second, have = true;
        }
    }
    // On this path the buffer is left as it was, so callers must go by the result or by found, not
    // by its content.
    if (!have || !buffer || value.size() >= size)
        return 0;
    std::memcpy(buffer, value.data(), value.size());
    buffer[value.size()] = 0;
    if (found)
        *found = true;
    return value.size();
}

char* StrPairListSet(const char* list, const char* value, const char* key, size_t maximum)
{
    const size_t limit = maximum ? maximum : kDefaultMaximum;
    const std::string_view name(value ? value : "");
    try
    {
        std::string result;
        size_t count = 0;
        // The new pair counts towards the limit, so old pairs at the end fall away first. Setting
        // value "apple" with key "C" in "A,app;B,web" gives "C,apple;B,web"; without a key the
        // call only removes, here leaving "B,web".
        if (key)
        {
            result.append(key).append(",").append(name);
            ++count;
        }
        PairReader reader(list);
        Pair pair;
        while (count < limit && reader.Next(pair))
        {
            // A pair for the same value (its second part a prefix of it) is
            // replaced by the new one; a field without a comma has an empty
            // second part and goes too.
            if (name.starts_with(pair.second))
                continue;
            if (count)
                result.append(";");
            result.append(pair.field);
            ++count;
        }
        return CopyToMalloc(result);
    }
    catch (const std::bad_alloc&)
    {
        return nullptr;
    }
}

char* DnGetAttributeValues(const char* dn, const char* attribute, char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return nullptr;
    buffer[0] = 0;
    if (!dn || !attribute)
        return nullptr;
    // The short key is looked up only for a dotted OID; an attribute given as "CN" is not matched
    // against fields named by its OID.
    const char* key = IsDottedOid(attribute) ? DnOidToNameKey(attribute) : nullptr;
    size_t length = 0;
    bool any = false;
    const char* p = dn;
    for (;;)
    {
        const char* end = std::strchr(p, ',');
        const size_t fieldLength = end ? static_cast<size_t>(end - p) : std::strlen(p);
        char field[kFieldSize];
        // Only the copy is cut; the walk goes on from end in the full text, so a long field does
        // not shift the ones after it.
        StrCopyN(field, p, fieldLength < kFieldSize ? fieldLength : kFieldSize - 1);
        char* name = field;
        while (*name == ' ')
            ++name;
        char* equals = std::strchr(name, '=');
        if (equals)
        {
            *equals = 0;
            const bool match =
                StrCompareNoCase(name, attribute) == 0 || (key && StrCompareNoCase(name, key) == 0);
            if (match)
            {
                // The first value that does not fit ends the search. AppendValue changes nothing
                // when it refuses, so the values joined before stay terminated and are still
                // returned.
                if (!AppendValue(buffer, size, length, !any, equals + 1))
                    break;
                any = true;
            }
        }
        if (!end)
            break;
        p = end + 1;
    }
    return any ? buffer : nullptr;
}

void DnSetOidKeyLookup(DnOidKeyLookup lookup)
{
    g_oidKeyLookup = lookup;
}

const char* DnOidToNameKey(const char* oid)
{
    if (!oid)
        return nullptr;
    // An installed lookup replaces the built-in table entirely; when it returns null, the table is
    // not asked.
    return g_oidKeyLookup ? g_oidKeyLookup(oid) : BuiltInOidKey(oid);
}

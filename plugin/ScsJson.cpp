/*
 * Turns name and value pairs into the JSON text of answers and picks wanted fields out of a
 * request's JSON. For a nested array, the array writer makes the text first and the object writer
 * then takes it as a value, leaving it unquoted because it begins with '['. Reading moves one
 * pointer forward through the text and copies matches into the caller's field array. The text of
 * an array field can then be split with ScsJsonReadStrings. Nothing is kept between calls.
 */
#include "plugin/ScsJson.h"

#include "foundation/util/StringUtil.h"

#include <cstdio>
#include <cstring>

namespace
{

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsBare(const std::string& value)
{
    if (!value.empty() && value[0] == '[')
        return true;
    if (value == "true" || value == "false")
        return true;
    // An empty value would leave the pair without a value: it is quoted.
    return !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
}

} // namespace

std::string ScsJsonQuote(const std::string& value)
{
    std::string text = "\"";
    for (const char c : value)
    {
        // Bytes from 0x80 up, as in UTF-8 text, must compare as unsigned: as negative chars they
        // would fall below 0x20 and be escaped.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\')
        {
            text += '\\';
            text += c;
        }
        else if (c == '\n')
            text += "\\n";
        else if (c == '\r')
            text += "\\r";
        else if (c == '\t')
            text += "\\t";
        else if (byte < 0x20 || byte == 0x7F)
        {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%.4x", byte);
            text += escape;
        }
        else
            text += c;
    }
    return text + "\"";
}

std::string ScsJsonWriteObject(const ScsJsonPairs& pairs)
{
    std::string text = "{\r\n";
    for (size_t i = 0; i < pairs.size(); ++i)
    {
        text += "  " + ScsJsonQuote(pairs[i].first) + ": ";
        text += IsBare(pairs[i].second) ? pairs[i].second : ScsJsonQuote(pairs[i].second);
        if (i + 1 < pairs.size())
            text += ',';
        text += "\r\n";
    }
    return text + "}";
}

std::string ScsJsonWriteArray(const std::vector<std::string>& items)
{
    // The object writer turns this empty text into a pair of double quotes, since an empty value
    // is not bare.
    if (items.empty())
        return std::string();
    std::string text = "[\r\n";
    for (size_t i = 0; i < items.size(); ++i)
    {
        text += "    " + ScsJsonQuote(items[i]);
        if (i + 1 < items.size())
            text += ',';
        text += "\r\n";
    }
    return text + "  ]";
}

bool ScsJsonReadObject(const char* text, size_t length, ScsJsonField* fields, size_t count)
{
    if (!text)
        return false;
    // An object without any double quote, such as {}, ends here as invalid.
    const char* p = static_cast<const char*>(std::memchr(text, '"', length));
    const char* const end = text + length;
    if (!p)
        return false;
    for (;;)
    {
        // The name.
        const char* nameEnd =
            static_cast<const char*>(std::memchr(p + 1, '"', static_cast<size_t>(end - p - 1)));
        if (!nameEnd || static_cast<size_t>(nameEnd - p - 1) > kScsJsonNameMost)
            return false;
        const std::string name(p + 1, nameEnd);
        p = nameEnd + 1;
        while (p < end && IsBlank(*p))
            ++p;
        if (p >= end || *p != ':')
            return false;
        ++p;
        while (p < end && IsBlank(*p))
            ++p;
        if (p >= end)
            return false;
        // The value.
        const char* valueStart = p;
        const char* valueEnd = nullptr;
        if (*p == '"' || *p == '[' || *p == '{')
        {
            const char close = *p == '"' ? '"' : *p == '[' ? ']' : '}';
            const char* found =
                static_cast<const char*>(std::memchr(p + 1, close, static_cast<size_t>(end - p - 1)));
            if (!found)
                return false;
            // A string's value is its text; an array or object keeps its
            // brackets.
            if (close == '"')
                valueStart = p + 1, valueEnd = found;
            else
                valueEnd = found + 1;
            p = found + 1;
        }
        else
        {
            // The stop character stays unread, so that the end check below still sees the '}' of
            // {"n": 5}; the value is 5.
            while (p < end && !IsBlank(*p) && *p != ',' && *p != '}')
                ++p;
            valueEnd = p;
        }
        // The caller must pass the fields with found false: a flag already set counts as a second
        // appearance of the name and fails the read.
        for (size_t i = 0; i < count; ++i)
        {
            if (StrCompareNoCase(fields[i].name, name.c_str()) != 0)
                continue;
            if (fields[i].found)
                return false;
            fields[i].value.assign(valueStart, valueEnd);
            fields[i].found = true;
        }
        while (p < end && (IsBlank(*p) || *p == ','))
            ++p;
        if (p >= end)
            return false;
        if (*p == '}')
            return true;
        p = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
        if (!p)
            return false;
    }
}

std::vector<std::string> ScsJsonReadStrings(const std::string& text)
{
    std::vector<std::string> items;
    size_t at = 0;
    for (;;)
    {
        // ["a", "b"] gives a and b. A last quote without a partner ends the search, and the text
        // after it is dropped.
        const size_t open = text.find('"', at);
        if (open == std::string::npos)
            break;
        const size_t close = text.find('"', open + 1);
        if (close == std::string::npos)
            break;
        items.push_back(text.substr(open + 1, close - open - 1));
        at = close + 1;
    }
    return items;
}

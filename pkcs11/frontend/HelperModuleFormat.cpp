// Wide formatting in the system's wide printf dialect, where "%s" and "%c"
// take wide texts and characters.  The C library's wide functions use
// wchar_t (32 bits here), so each conversion is done on its own: texts and
// characters are copied as UTF-16 with their width and precision, numbers
// are formatted by snprintf and widened.
#include "pkcs11/frontend/HelperModule.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace
{

constexpr size_t kMaxCharacters = 0x7FFFFFFF;

struct Conversion
{
    std::string flags;
    int width = -1;      // -1: none
    int precision = -1;  // -1: none
    std::string length;  // C length modifier
    bool narrow = false; // "h" on a text or character
    bool wide = false;   // "l" or "w" on a text or character
    char type = 0;
};

void Widen(std::u16string& out, const char* text)
{
    for (; *text; ++text)
        out.push_back(static_cast<unsigned char>(*text));
}

// UTF-8 to UTF-16; broken sequences become U+FFFD.
std::u16string FromUtf8(const char* text)
{
    std::u16string out;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p)
    {
        uint32_t c = *p++;
        int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        if (c >= 0x80 && more == 0)
            c = 0xFFFD;
        else if (more)
        {
            c &= 0x3F >> more;
            for (; more && (*p & 0xC0) == 0x80; --more)
                c = (c << 6) | (*p++ & 0x3F);
            if (more)
                c = 0xFFFD;
        }
        if (c >= 0x10000 && c <= 0x10FFFF)
        {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        }
        else
            out.push_back(static_cast<char16_t>(c > 0x10FFFF ? 0xFFFD : c));
    }
    return out;
}

void Pad(std::u16string& out, const std::u16string& text, const Conversion& conversion)
{
    const size_t width = conversion.width > 0 ? static_cast<size_t>(conversion.width) : 0;
    const bool left = conversion.flags.find('-') != std::string::npos;
    if (!left && text.size() < width)
        out.append(width - text.size(), u' ');
    out += text;
    if (left && text.size() < width)
        out.append(width - text.size(), u' ');
}

// Reads the part of a conversion after "%" up to its type; false when the
// format ends first.
bool ParseConversion(const char16_t*& p, Conversion& conversion, va_list& arguments)
{
    while (*p && *p < 0x80 && std::strchr("-+ #0", static_cast<char>(*p)))
        conversion.flags.push_back(static_cast<char>(*p++));
    if (*p == u'*')
    {
        conversion.width = va_arg(arguments, int);
        if (conversion.width < 0)
        {
            conversion.flags.push_back('-');
            conversion.width = -conversion.width;
        }
        ++p;
    }
    else if (*p >= u'0' && *p <= u'9')
    {
        conversion.width = 0;
        for (; *p >= u'0' && *p <= u'9'; ++p)
            conversion.width = conversion.width * 10 + (*p - u'0');
    }
    if (*p == u'.')
    {
        ++p;
        conversion.precision = 0;
        if (*p == u'*')
        {
            conversion.precision = va_arg(arguments, int);
            ++p;
        }
        else
            for (; *p >= u'0' && *p <= u'9'; ++p)
                conversion.precision = conversion.precision * 10 + (*p - u'0');
    }
    for (;;)
    {
        if (*p == u'h')
            conversion.narrow = true, conversion.length.push_back('h');
        else if (*p == u'l')
            conversion.wide = true, conversion.length.push_back('l');
        else if (*p == u'w')
            conversion.wide = true;
        else if (*p == u'L' || *p == u'z' || *p == u'j' || *p == u't')
            conversion.length.push_back(static_cast<char>(*p));
        else if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4')
            conversion.length = "ll", p += 2;
        else
            break;
        ++p;
    }
    if (!*p)
        return false;
    conversion.type = *p < 0x80 ? static_cast<char>(*p) : '?';
    ++p;
    return true;
}

std::string NarrowSpec(const Conversion& conversion)
{
    std::string spec = "%" + conversion.flags;
    if (conversion.width >= 0)
        spec += std::to_string(conversion.width);
    if (conversion.precision >= 0)
        spec += "." + std::to_string(conversion.precision);
    return spec + conversion.length + conversion.type;
}

template <typename T> void FormatNumber(std::u16string& out, const Conversion& conversion, T value)
{
    char text[512];
    const int written = std::snprintf(text, sizeof text, NarrowSpec(conversion).c_str(), value);
    if (written > 0)
        Widen(out, text);
}

void FormatInteger(std::u16string& out, const Conversion& conversion, va_list& arguments)
{
    const std::string& length = conversion.length;
    const bool isSigned = conversion.type == 'd' || conversion.type == 'i';
    if (length == "ll")
        isSigned ? FormatNumber(out, conversion, va_arg(arguments, long long))
                 : FormatNumber(out, conversion, va_arg(arguments, unsigned long long));
    else if (length == "l")
        isSigned ? FormatNumber(out, conversion, va_arg(arguments, long))
                 : FormatNumber(out, conversion, va_arg(arguments, unsigned long));
    else if (length == "z" || length == "j" || length == "t")
        FormatNumber(out, conversion, va_arg(arguments, size_t));
    else
        isSigned ? FormatNumber(out, conversion, va_arg(arguments, int))
                 : FormatNumber(out, conversion, va_arg(arguments, unsigned));
}

// Formats the whole text; the conversions the system knows, others copied
// as they stand (nothing is ever written through an argument).
std::u16string Format(const char16_t* format, va_list& arguments)
{
    std::u16string out;
    for (const char16_t* p = format; *p;)
    {
        if (*p != u'%')
        {
            out.push_back(*p++);
            continue;
        }
        const char16_t* start = p++;
        if (*p == u'%')
        {
            out.push_back(u'%');
            ++p;
            continue;
        }
        Conversion conversion;
        if (!ParseConversion(p, conversion, arguments))
        {
            out.append(start);
            break;
        }
        switch (conversion.type)
        {
        case 's':
        case 'S':
        {
            // "%s" is wide, "%S" narrow; "h" makes it narrow, "l"/"w" wide.
            const bool narrow = conversion.narrow || (conversion.type == 'S' && !conversion.wide);
            std::u16string text;
            if (narrow)
            {
                const char* value = va_arg(arguments, const char*);
                text = FromUtf8(value ? value : "(null)");
            }
            else
            {
                const char16_t* value = va_arg(arguments, const char16_t*);
                text = value ? value : u"(null)";
            }
            if (conversion.precision >= 0 && text.size() > static_cast<size_t>(conversion.precision))
                text.resize(conversion.precision);
            Pad(out, text, conversion);
            break;
        }
        case 'c':
        case 'C':
        {
            const int value = va_arg(arguments, int);
            const bool narrow = conversion.narrow || (conversion.type == 'C' && !conversion.wide);
            Pad(out,
                std::u16string(1, narrow ? static_cast<unsigned char>(value) : static_cast<char16_t>(value)),
                conversion);
            break;
        }
        case 'd':
        case 'i':
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            FormatInteger(out, conversion, arguments);
            break;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            if (conversion.length == "L")
                FormatNumber(out, conversion, va_arg(arguments, long double));
            else
            {
                conversion.length.clear();
                FormatNumber(out, conversion, va_arg(arguments, double));
            }
            break;
        case 'p':
            conversion.length.clear();
            FormatNumber(out, conversion, va_arg(arguments, void*));
            break;
        default:
            out.append(start, p);
            break;
        }
    }
    return out;
}

} // namespace

HRESULT StringFormatWArgs(char16_t* buffer, size_t size, const char16_t* format, va_list arguments)
{
    if (!buffer || size == 0 || size > kMaxCharacters)
        return E_INVALIDARG;
    if (!format)
    {
        *buffer = 0;
        return E_INVALIDARG;
    }
    va_list copy;
    va_copy(copy, arguments);
    std::u16string text;
    try
    {
        text = Format(format, copy);
    }
    catch (...)
    {
        va_end(copy);
        *buffer = 0;
        return E_OUTOFMEMORY;
    }
    va_end(copy);
    const bool cut = text.size() > size - 1;
    const size_t count = cut ? size - 1 : text.size();
    std::memcpy(buffer, text.data(), count * sizeof(char16_t));
    buffer[count] = 0;
    return cut ? STRSAFE_E_INSUFFICIENT_BUFFER : S_OK;
}

HRESULT StringFormatW(char16_t* buffer, size_t size, const char16_t* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const HRESULT result = StringFormatWArgs(buffer, size, format, arguments);
    va_end(arguments);
    return result;
}

/*
 * Builds and reads a single MIME part as text in memory. Encoding makes the body first, as Base64
 * lines or as the bytes themselves, then puts the header lines before it and copies the whole into
 * a new text block. Decoding splits the part at its first empty line, finds the file name and the
 * transfer encoding through one shared parameter search, and decodes the body. That search passes
 * over quoted strings, and the value reader undoes the backslash escapes that encoding puts into
 * file names. No state is kept between calls.
 */
#include "foundation/helper/Mime.h"

#include "foundation/helper/Encoding.h"
#include "foundation/helper/TextBlock.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>

namespace
{
// The file name as the inside of a quoted string: a name from outside must
// neither close the quotes nor break the header line.
std::string QuotedStringBody(const char* name)
{
    std::string body;
    for (const char* p = name; *p; ++p)
    {
        if (*p == '\r' || *p == '\n')
            continue;
        // The name a"b.txt is written as a\"b.txt, and MimeGetHeaderValue drops the backslash
        // again when it reads the name back.
        if (*p == '"' || *p == '\\')
            body += '\\';
        body += *p;
    }
    return body;
}

// The hyphen counts as part of a name, so "filename=" is not found within "x-filename=".
bool IsNamePart(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// Where the parameter starts as a word of its own, outside quoted strings
// (so a "filename=" inside some quoted name is not taken for the parameter).
size_t FindParameter(std::string_view text, std::string_view word)
{
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (quoted)
        {
            // The character after a backslash is passed over unseen, so an escaped quote does not
            // end the quoted string.
            if (text[i] == '\\')
                ++i;
            else if (text[i] == '"')
                quoted = false;
            continue;
        }
        if (text[i] == '"')
        {
            quoted = true;
            continue;
        }
        // The length test comes first because a view has no terminator that would stop the
        // comparison at its end.
        if ((i == 0 || !IsNamePart(text[i - 1])) && text.size() - i >= word.size() &&
            strncasecmp(text.data() + i, word.data(), word.size()) == 0)
            return i;
    }
    return std::string_view::npos;
}
} // namespace

int64_t MimeEncodePart(const char* contentType, const char* transferEncoding, const char* fileName,
                       const void* bytes, size_t count, char** out)
{
    *out = nullptr;
    if (!contentType || !transferEncoding || (count && !bytes))
        return 0;
    std::string body;
    if (strcasecmp(transferEncoding, "base64") == 0)
    {
        char* lines;
        int64_t length = Base64EncodeLines(&lines, bytes, count);
        if (length < 0)
            return 0;
        // The lines are copied, so the encoder's block can be released at once.
        body.assign(lines, static_cast<size_t>(length));
        free(lines);
    }
    else if (strcasecmp(transferEncoding, "7bit") == 0 || strcasecmp(transferEncoding, "8bit") == 0)
        body.assign(static_cast<const char*>(bytes), count);
    else
        return 0;

    bool named = fileName && *fileName;
    std::string name = named ? QuotedStringBody(fileName) : std::string();
    std::string part = "MIME-Version: 1.0\r\n";
    part += "Content-Type: " + std::string(contentType) + ";\r\n";
    if (named)
        part += "\tname=\"" + name + "\"\r\n";
    part += "Content-Transfer-Encoding: " + std::string(transferEncoding) + "\r\n";
    if (named)
        part += "Content-Disposition: attachment;\r\n\tfilename=\"" + name + "\"\r\n";
    part += "\r\n";
    part += body;
    part += "\r\n";
    *out = TextBlockNew(part.data(), part.size());
    return *out ? static_cast<int64_t>(part.size()) : 0;
}

int64_t MimeEncodePart(const char* contentType, const char* fileName, const void* bytes, size_t count,
                       char** out)
{
    return MimeEncodePart(contentType, "base64", fileName, bytes, count, out);
}

int64_t MimeDecodePart(const char* text, size_t length, char** fileName, void* out, size_t size)
{
    if (fileName)
        *fileName = nullptr;
    if (!text)
        return 0;
    std::string_view part(text, length);
    size_t end = part.find("\r\n\r\n");
    if (end == std::string_view::npos || end + 4 >= length)
        return 0;
    // MimeGetHeaderValue needs terminated text, and cutting the copy at the header's end keeps it
    // from finding a parameter in the body.
    std::string header(part.substr(0, end));
    if (fileName)
        MimeGetHeaderValue(header.c_str(), "filename=", fileName);
    char* encoding;
    // The call sets encoding to null when the header line is absent, which the test below and
    // free() both accept.
    MimeGetHeaderValue(header.c_str(), "Content-Transfer-Encoding:", &encoding);
    int64_t count = 0;
    if (encoding && strcasecmp(encoding, "base64") == 0)
        count = Base64Decode(out, size, text + end + 4, length - end - 4);
    free(encoding);
    // The file name was read before the body was decoded, so it is released here: the caller gets
    // a name only together with data.
    if (count <= 0)
    {
        if (fileName)
        {
            free(*fileName);
            *fileName = nullptr;
        }
        return 0;
    }
    return count;
}

int64_t MimeGetHeaderValue(const char* header, const char* parameter, char** out)
{
    *out = nullptr;
    if (!header || !parameter)
        return 0;
    std::string_view text(header);
    // An empty parameter would match at the first position, so it counts as absent.
    size_t at = *parameter ? FindParameter(text, parameter) : std::string_view::npos;
    if (at == std::string_view::npos)
        return 0;
    size_t i = at + strlen(parameter);
    if (i < text.size() && text[i] == ' ')
        ++i;
    std::string value;
    if (i < text.size() && text[i] == '"')
    {
        // Without a closing quote the value runs to the end of the text.
        for (++i; i < text.size() && text[i] != '"'; ++i)
        {
            if (text[i] == '\\' && i + 1 < text.size())
                ++i;
            value += text[i];
        }
    }
    else
    {
        size_t stop = text.find_first_of(";\r\n", i);
        value = text.substr(i, stop == std::string_view::npos ? std::string_view::npos : stop - i);
    }
    if (value.empty())
        return 0;
    *out = TextBlockNew(value.data(), value.size());
    return *out ? static_cast<int64_t>(value.size()) : 0;
}

// The text-level XML document (see the header for its byte rules).
#include "client/update/Xml.h"

#include "foundation/helper/Encoding.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/trace/Trace.h"

#include <cstdlib>
#include <cstring>

namespace
{

// The name of a tag whose "<" is at position at: up to a blank or ">",
// which must follow it.  False when the text ends first.
bool TagNameAt(const std::string& text, size_t at, std::string& name)
{
    const size_t begin = at + 1;
    const size_t end = text.find_first_of(" >", begin);
    if (end == std::string::npos)
        return false;
    // A slash does not end a name, so "<a/>" yields the name "a/".
    name.assign(text, begin, end - begin);
    return true;
}

} // namespace

// Two passes are needed: dropping instructions and line breaks can bring blanks next to a tag, as
// with an indented line after ">", and the second pass must see them there.
void XML::Normalize(std::string& text)
{
    std::string out;
    out.reserve(text.size());
    // Processing instructions first (an unterminated one runs to the end),
    // then line ends.
    for (size_t at = 0; at < text.size();)
    {
        if (text.compare(at, 2, "<?") == 0)
        {
            const size_t end = text.find("?>", at + 2);
            at = end == std::string::npos ? text.size() : end + 2;
            continue;
        }
        // A line break is dropped, not turned into a blank, so the words around it join: "a", CR,
        // LF, "b" becomes "ab".
        if (text[at] != '\r' && text[at] != '\n')
            out.push_back(text[at]);
        ++at;
    }
    // A run of blanks goes when a tag ends before it or begins after it:
    // what replacing "> " and " <" until none is left gives.
    text.clear();
    for (size_t at = 0; at < out.size();)
    {
        if (out[at] != ' ')
        {
            text.push_back(out[at++]);
            continue;
        }
        size_t end = at;
        while (end < out.size() && out[end] == ' ')
            ++end;
        const bool afterTag = !text.empty() && text.back() == '>';
        const bool beforeTag = end < out.size() && out[end] == '<';
        // "<a>  x  y  </a>" becomes "<a>x  y</a>": the inner run touches no tag and is kept at its
        // full length.
        if (!afterTag && !beforeTag)
            text.append(out, at, end - at);
        at = end;
    }
}

int XML::ReadFile(const char* path)
{
    m_text.clear();
    m_fileName = path ? path : "";
    char* bytes = nullptr;
    const size_t length = path ? HelperReadFile(&bytes, path) : 0;
    if (bytes)
    {
        m_text.assign(bytes, length);
        // The text holds its own copy by now, so the buffer that HelperReadFile handed over is
        // freed here.
        std::free(bytes);
    }
    Normalize(m_text);
    return 1;
}

int XML::SetText(const char* text, size_t length)
{
    if (!text)
        length = 0;
    if (TraceIsOn() && length)
        TraceWriteDataFile("data.xml", text, length);
    m_text.assign(text ? text : "", length);
    Normalize(m_text);
    return 1;
}

int XML::Flush(bool declaration)
{
    int result = 1;
    if (!m_fileName.empty())
    {
        const std::string content = declaration ? kDeclaration + m_text : m_text;
        result = HelperWriteFile(content.data(), content.size(), m_fileName.c_str());
        // With the name cleared, a second Flush finds nothing to write and returns 1, even when
        // this write failed.
        m_fileName.clear();
    }
    m_text.clear();
    m_text.shrink_to_fit();
    return result;
}

int XML::SelectElement(bool outer)
{
    size_t start = 0;
    size_t length = 0;
    if (!Find(kProductElement, &start, &length, outer))
        return 0;
    m_text = m_text.substr(start, length);
    return 1;
}

int XML::GetText(char* buffer, size_t size) const
{
    // A text of exactly size characters is refused, since the terminator needs a place of its own.
    if (!buffer || size == 0 || m_text.size() >= size)
        return 0;
    std::memcpy(buffer, m_text.data(), m_text.size());
    buffer[m_text.size()] = 0;
    return 1;
}

int XML::Wrap(const char* name)
{
    const std::string tag = name ? name : "";
    m_text = "<" + tag + ">" + m_text + "</" + tag + ">";
    return 1;
}

// The value goes in as it stands, without escaping.
int XML::Append(const char* name, const char* value)
{
    const char* content = value ? value : "";
    if (name)
        m_text += std::string("<") + name + ">" + content + "</" + name + ">";
    else
        m_text += content;
    return 1;
}

// With "<Vexlo xmlns="">ab</Vexlo>" as the text, the content has start 16 and length 2, and the
// outer form has start 0 and length 26. The outputs are written on success only, and either may be
// null.
bool XML::Find(const char* name, size_t* start, size_t* length, bool outer) const
{
    if (!name || !name[0])
        return false;
    const std::string open = std::string("<") + name;
    const size_t begin = m_text.find(open);
    if (begin == std::string::npos)
        return false;
    size_t contentStart = begin + open.size();
    if (contentStart >= m_text.size())
        return false;
    if (m_text[contentStart] == ' ')
    {
        contentStart = m_text.find('>', contentStart);
        if (contentStart == std::string::npos)
            return false;
    }
    else if (m_text[contentStart] != '>')
        return false;
    ++contentStart;
    const std::string close = std::string("</") + name + ">";
    const size_t contentEnd = m_text.find(close, contentStart);
    if (contentEnd == std::string::npos)
        return false;
    if (start)
        *start = outer ? begin : contentStart;
    if (length)
        *length = outer ? contentEnd + close.size() - begin : contentEnd - contentStart;
    return true;
}

// Since Find also demands the end tag, an element without one has no start tag here, and the
// attribute methods treat it as absent.
bool XML::FindStartTag(const char* name, size_t* start, size_t* end) const
{
    size_t begin = 0;
    if (!Find(name, &begin, nullptr, true))
        return false;
    // Find saw a ">" after the name, so the start tag is closed.
    *start = begin;
    *end = m_text.find('>', begin);
    return true;
}

int XML::GetElementOuter(const char* name, char* buffer, size_t* size) const
{
    size_t start = 0;
    size_t length = 0;
    if (!size || !Find(name, &start, &length, true))
        return 0;
    if (!buffer)
    {
        *size = length + 1;
        return 1;
    }
    // For an element of 10 characters the call without a buffer gives 11 and the copying call
    // leaves 10, because the terminator counts as room but not as length.
    if (length >= *size)
        return 0;
    std::memcpy(buffer, m_text.data() + start, length);
    buffer[length] = 0;
    *size = length;
    return 1;
}

int XML::GetElement(const char* name, char* buffer, size_t size) const
{
    size_t start = 0;
    size_t length = 0;
    if (!Find(name, &start, &length, false))
        return 0;
    if (!buffer)
        return 1;
    if (length >= size)
        return 0;
    std::memcpy(buffer, m_text.data() + start, length);
    buffer[length] = 0;
    return 1;
}

int XML::GetElementBase64(const char* name, uint8_t* buffer, size_t* size) const
{
    size_t start = 0;
    size_t length = 0;
    if (!size || !Find(name, &start, &length, false))
        return 0;
    // Each started group of four characters counts as three bytes: length 8 gives 11 / 4 * 3 = 6,
    // and length 10 gives 13 / 4 * 3 = 9. Padding is not subtracted, so the decoded length can be
    // smaller.
    const size_t estimate = (length + 3) / 4 * 3;
    if (!buffer)
    {
        *size = estimate;
        return 1;
    }
    if (*size > estimate)
        return 0;
    const int64_t decoded = Base64Decode(buffer, *size, m_text.data() + start, length);
    if (decoded < 0)
        return 0;
    *size = static_cast<size_t>(decoded);
    return 1;
}

int XML::GetAttribute(const char* element, const char* attribute, char* buffer, size_t size) const
{
    size_t tagStart = 0;
    size_t tagEnd = 0;
    if (!attribute || !attribute[0] || !FindStartTag(element, &tagStart, &tagEnd))
        return 0;
    const std::string tag = m_text.substr(tagStart, tagEnd - tagStart);
    // The leading blank keeps a search for Id from matching the end of a longer attribute name
    // such as ObjectId.
    const size_t at = tag.find(std::string(" ") + attribute + "=\"");
    if (at == std::string::npos)
        return 0;
    // The 3 covers the blank, the equals sign and the opening quote: for URI the value starts 6
    // characters after the position of the blank.
    const size_t valueStart = at + std::strlen(attribute) + 3;
    // The start tag ends at the first ">", so an unclosed value reaches it.
    const size_t valueEnd = tag.find('"', valueStart);
    if (valueEnd == std::string::npos)
        return 0;
    const size_t length = valueEnd - valueStart;
    if (!buffer)
        return 1;
    if (length >= size)
        return 0;
    std::memcpy(buffer, tag.data() + valueStart, length);
    buffer[length] = 0;
    return 1;
}

int XML::SetAttribute(const char* element, const char* attribute, const char* value)
{
    size_t tagStart = 0;
    size_t tagEnd = 0;
    // Find refuses a null or empty element name, so the strlen below gets a real one.
    if (!attribute || !FindStartTag(element, &tagStart, &tagEnd))
        return 0;
    const size_t after = tagStart + 1 + std::strlen(element);
    // An attribute that is already there is not replaced: the new one stands in front of it, and
    // GetAttribute then reads the new one because it takes the first match.
    m_text.insert(after, std::string(" ") + attribute + "=\"" + (value ? value : "") + "\"");
    return 1;
}

int XML::RemoveXmlns(const char* element)
{
    size_t tagStart = 0;
    size_t tagEnd = 0;
    if (!FindStartTag(element, &tagStart, &tagEnd))
        return 1;
    static constexpr char kXmlns[] = " xmlns=\"";
    const size_t at = m_text.find(kXmlns, tagStart);
    // The search runs on through the whole text, so a hit behind the start tag belongs to
    // something later and is left alone.
    if (at == std::string::npos || at > tagEnd)
        return 1;
    const size_t valueEnd = m_text.find('"', at + sizeof kXmlns - 1);
    if (valueEnd == std::string::npos || valueEnd > tagEnd)
        return 0;
    // The erased range runs from the blank before xmlns through the closing quote, so "<a
    // xmlns="x" b="c">" becomes "<a b="c">" with a single blank left.
    m_text.erase(at, valueEnd + 1 - at);
    return 1;
}

// In "<a>1</a><b>2</b>" the first call gives a and sets the cursor to 1. The second finds the end
// tag at 4 to 7, sets the cursor to 9 and gives b. The third finds no tag behind the last end tag,
// leaves the cursor at 17 and returns 0, as do later calls.
int XML::NextTag(char* buffer, size_t size, size_t* index) const
{
    if (!buffer || size == 0 || !index)
        return 0;
    std::string name;
    // A tag at position at that is no end tag and whose name fits.
    const auto take = [&](size_t at)
    {
        if (at >= m_text.size() || m_text[at] != '<' || m_text.compare(at, 2, "</") == 0 ||
            !TagNameAt(m_text, at, name) || name.size() >= size)
            return false;
        std::memcpy(buffer, name.data(), name.size() + 1);
        return true;
    };
    if (*index == 0)
    {
        const size_t first = m_text.find('<');
        if (first == std::string::npos)
            return 0;
        *index = first + 1;
        // If the first name does not fit, the walk goes on with the tags behind end tags.
        if (take(first))
            return 1;
    }
    // The cursor is one past the position where the search for the next
    // end tag starts, so a whole walk reads the text once.
    while (*index - 1 < m_text.size())
    {
        const size_t end = m_text.find("</", *index - 1);
        const size_t close = end == std::string::npos ? end : m_text.find('>', end);
        if (close == std::string::npos)
            break;
        *index = close + 2;
        if (take(close + 1))
            return 1;
    }
    *index = m_text.size() + 1;
    return 0;
}

// The search resumes behind each hit and does not scan the replacement, so a replacement that
// contains the searched text cannot loop: "a" to "aa" turns "aba" into "aabaa".
void XML::ReplaceAll(const char* text, const char* replacement)
{
    if (!text || !text[0])
        return;
    const std::string with = replacement ? replacement : "";
    const size_t length = std::strlen(text);
    std::string out;
    out.reserve(m_text.size());
    size_t at = 0;
    for (size_t found = m_text.find(text); found != std::string::npos; found = m_text.find(text, at))
    {
        out.append(m_text, at, found - at);
        out += with;
        at = found + length;
    }
    out.append(m_text, at, std::string::npos);
    m_text = std::move(out);
}

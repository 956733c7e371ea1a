// CConfigFile: the line reader, value lookups, setting and deleting
// entries, enumerations and data blocks.
#include "foundation/config/CConfigFile.h"

#include "foundation/helper/CodePage.h"
#include "foundation/helper/Encoding.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/StringUtil.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace
{

// Calls free() because the blocks come from malloc; the default deleter of unique_ptr would use
// delete on them.
struct FreeDeleter
{
    void operator()(void* block) const { free(block); }
};
using Scratch = std::unique_ptr<char, FreeDeleter>;

// The block is uninitialised, and the pointer is null when malloc fails, so callers test the
// result before they write through it.
Scratch NewScratch(size_t size)
{
    return Scratch(static_cast<char*>(malloc(size)));
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool IsLineEnd(char c)
{
    return c == '\r' || c == '\n';
}

bool HasLineEnd(const char* text)
{
    return strpbrk(text, "\r\n") != nullptr;
}

// Copies at most size - 1 characters and terminates.
void CopyCut(char* out, size_t size, const char* text, size_t length)
{
    if (!out || !size)
        return;
    // The cut is silent: size 4 with the six characters "abcdef" gives "abc". Only length decides
    // how much is read, so the source may be a slice in the middle of a longer text.
    if (length > size - 1)
        length = size - 1;
    memcpy(out, text, length);
    out[length] = 0;
}

// A section name is written as "[name]": no line end, and no bracket that
// would end the header early or make it read as another section.
bool ValidSectionName(const char* section)
{
    return section && *section && !strpbrk(section, "\r\n[]");
}

// A key is written at the start of an entry line, "key=value": it holds no
// line end and no "=", and it does not begin like a line that readers take
// for something else (header, data block, comment, indented line).
bool ValidKey(const char* key)
{
    if (!key || !*key || strpbrk(key, "\r\n="))
        return false;
    const char first = key[0];
    if (first == '[' || first == '<' || first == ';' || first == '#' || IsBlank(first))
        return false;
    // A single "/" may begin a key; only "//" is refused, because FindInTree skips such a line as
    // a comment.
    return strncmp(key, "//", 2) != 0;
}

// A data name stands in "<name = ": no blank, "=", angle bracket or line end.
bool ValidDataName(const char* name)
{
    return name && *name && !strpbrk(name, " \t\r\n=<>");
}

// The value of an entry line: the text behind "=" without trailing blanks.
size_t ValueLength(const char* value)
{
    size_t length = strlen(value);
    // Only trailing blanks go. Leading ones belong to the value, so " a  " has length 2.
    while (length && IsBlank(value[length - 1]))
        --length;
    return length;
}

// The line "prefix key=value suffix" in a new block; null when memory runs out.
Scratch FormatLine(const char* format, const char* a, const char* b, const char* c, size_t* length)
{
    // The first snprintf only measures. A null c selects the two-argument form, so the format must
    // hold three %s when c is given and two when it is null; an empty string still counts as
    // given.
    const int needed = c ? snprintf(nullptr, 0, format, a, b, c) : snprintf(nullptr, 0, format, a, b);
    if (needed < 0)
        return nullptr;
    // The extra byte is for the terminator, which the reported length leaves out, so that Splice
    // inserts only the characters.
    Scratch line = NewScratch(static_cast<size_t>(needed) + 1);
    if (!line)
        return nullptr;
    if (c)
        snprintf(line.get(), static_cast<size_t>(needed) + 1, format, a, b, c);
    else
        snprintf(line.get(), static_cast<size_t>(needed) + 1, format, a, b);
    *length = static_cast<size_t>(needed);
    return line;
}

} // namespace

// ---- Line reader and lookups ----------------------------------------------

size_t CConfigFile::ReadLine(char* destination, size_t size)
{
    if (destination && size)
        *destination = 0;
    if (!m_text)
    {
        m_lastLineLength = 0;
        return 0;
    }
    // Empty lines and indentation are passed over before the line starts. A line therefore has at
    // least one character, and with a buffer of two bytes or more a result of 0 means the end of
    // the text.
    while (m_cursor < m_length && (IsLineEnd(m_text[m_cursor]) || IsBlank(m_text[m_cursor])))
        ++m_cursor;
    const size_t start = m_cursor;
    size_t copied = 0;
    while (m_cursor < m_length && !IsLineEnd(m_text[m_cursor]))
    {
        // A line too long for the buffer is cut, but the cursor still runs to its real end;
        // otherwise the remainder would be read as a line of its own.
        if (destination && copied + 1 < size)
            destination[copied++] = m_text[m_cursor];
        ++m_cursor;
    }
    if (destination && size)
        destination[copied] = 0;
    // One line end character is consumed. Of a CRLF the LF stays behind; the next call skips it,
    // and Delete removes it explicitly.
    if (m_cursor < m_length)
        ++m_cursor;
    // Measured in the text, not in the buffer, from the first non-blank character through the
    // consumed line end. Callers get back to the start of the line with m_cursor -
    // m_lastLineLength; for "  x=1\n" the length is 4.
    m_lastLineLength = m_cursor - start;
    return copied;
}

// The first section of the name and the first entry of the key win. The result is also a position:
// m_cursor ends behind the found line on success, at the insertion point when the key is missing
// or null, and at the end of the text when the section is missing. Callers must use it before
// another read moves the cursor.
CK_RV CConfigFile::FindLinear(const char* section, const char* key, char* out, size_t size)
{
    if (out && size)
        *out = 0;
    m_cursor = 0;
    if (!section)
        return CONFIG_SECTION_MISSING;
    Scratch line = NewScratch(CONFIG_LINE_SIZE);
    if (!line)
        return CKR_HOST_MEMORY;
    const size_t sectionLength = strlen(section);
    const size_t keyLength = key ? strlen(key) : 0;
    bool inSection = false;
    while (m_cursor < m_length)
    {
        if (ReadLine(line.get(), CONFIG_LINE_SIZE) == 0)
            break;
        const char* text = line.get();
        if (!inSection)
        {
            // The order of the tests matters: only when the name matches is the text known to
            // reach the place of the "]". That last test keeps "[Ab]" from matching the section
            // "A".
            inSection = text[0] == '[' && StrCompareNoCaseN(text + 1, section, sectionLength) == 0 &&
                        text[1 + sectionLength] == ']';
            continue;
        }
        if (text[0] == '[' || text[0] == '<')
        {
            // Steps back to the start of the header or block, so that the insertion point is
            // searched from the end of this section and not from inside the next one.
            m_cursor -= m_lastLineLength;
            break;
        }
        // The "=" must follow the key directly, so neither "keys=1" nor "key =1" is an entry of
        // "key".
        if (key && StrCompareNoCaseN(text, key, keyLength) == 0 && text[keyLength] == '=')
        {
            const char* value = text + keyLength + 1;
            CopyCut(out, size, value, ValueLength(value));
            return CKR_OK;
        }
    }
    if (!inSection)
    {
        m_cursor = m_length;
        return CONFIG_SECTION_MISSING;
    }
    // The insertion point: behind the line end of the section's last
    // non-empty line (an LF is added when that line ends the text).
    size_t at = m_cursor;
    // Empty lines at the end of the section stay behind the insertion point. In "[A]\nx=1\n\n[B]"
    // the cursor is at 9, goes back to 7 behind the "1", and ends at 8 after the LF, so a new
    // entry directly follows x.
    while (at > 0 && (IsLineEnd(m_text[at - 1]) || IsBlank(m_text[at - 1])))
        --at;
    while (at < m_length && IsBlank(m_text[at]))
        ++at;
    if (at == m_length)
    {
        // Without this LF a new entry would be joined to the last line. It means that even a
        // lookup that misses can lengthen the text by one character.
        if (EnsureRoom(1, nullptr, 0) != CKR_OK)
            return CKR_HOST_MEMORY;
        m_text[m_length++] = '\n';
        m_text[m_length] = 0;
        at = m_length;
    }
    else if (m_text[at] == '\r' && at + 1 < m_length && m_text[at + 1] == '\n')
        at += 2;
    else
        ++at;
    m_cursor = at;
    // With a null key the caller asked only for the end of the section, so reaching it is the
    // success.
    return key ? CONFIG_KEY_MISSING : CKR_OK;
}

// Does not move m_cursor, so it gives no position for editing. Every miss is reported as
// CKR_FUNCTION_FAILED, without telling a missing section from a missing key.
CK_RV CConfigFile::FindInTree(const char* section, const char* key, char* out, size_t size)
{
    if (out && size)
        *out = 0;
    if (!section || !key)
        return CKR_FUNCTION_FAILED;
    const ConfigTreeCache* cache = m_cacheNode ? ConfigFileGetTreeCache() : nullptr;
    // The answer of the cache is final: a miss there does not fall back to scanning the text.
    if (cache)
        return cache->find(m_cacheNode, section, key, out, size) == CKR_OK ? CKR_OK : CKR_FUNCTION_FAILED;
    if (!m_text)
        return CKR_FUNCTION_FAILED;
    // The parse-tree rules over the text: lines beginning with a blank, ";"
    // or "//" are skipped, "[" names a section (up to "]"), "<" skips a data
    // block through its first ">" and the rest of that line, and a line
    // holding "=" behind a section header is an entry.  The last section of
    // the name decides, and in it the last entry of the key.
    const size_t sectionLength = strlen(section);
    const size_t keyLength = strlen(key);
    bool haveSection = false;
    bool inSection = false;
    bool sectionSeen = false;
    const char* value = nullptr;
    size_t valueLength = 0;
    const char* p = m_text;
    const char* end = m_text + m_length;
    while (p < end)
    {
        while (p < end && IsLineEnd(*p))
            ++p;
        if (p >= end)
            break;
        const char* lineEnd = p;
        while (lineEnd < end && !IsLineEnd(*lineEnd))
            ++lineEnd;
        if (IsBlank(*p) || *p == ';' || (p[0] == '/' && p + 1 < end && p[1] == '/'))
        {
        }
        else if (*p == '[')
        {
            const char* close = static_cast<const char*>(memchr(p, ']', lineEnd - p));
            // A header without "]" takes the rest of its line as the name. Length and letters must
            // both match, so "[Ab]" is not "A".
            const char* nameEnd = close ? close : lineEnd;
            haveSection = true;
            inSection = static_cast<size_t>(nameEnd - p - 1) == sectionLength &&
                        StrCompareNoCaseN(p + 1, section, sectionLength) == 0;
            if (inSection)
            {
                sectionSeen = true;
                // A later section of the same name discards what an earlier one gave. In
                // "[A]\nk=1\n[A]\nj=2" a lookup of k fails, while FindLinear would return 1.
                value = nullptr;
            }
        }
        else if (*p == '<')
        {
            const char* close = static_cast<const char*>(memchr(p, '>', end - p));
            // The ">" may be many lines further on, so the search runs to the end of the text. A
            // block that has none swallows everything behind it.
            lineEnd = close ? close : end;
            while (lineEnd < end && !IsLineEnd(*lineEnd))
                ++lineEnd;
        }
        else if (haveSection && inSection)
        {
            const char* equals = static_cast<const char*>(memchr(p, '=', lineEnd - p));
            if (equals && static_cast<size_t>(equals - p) == keyLength &&
                StrCompareNoCaseN(p, key, keyLength) == 0)
            {
                // The scan goes on after a match, so that a later entry of the same key replaces
                // this one.
                value = equals + 1;
                valueLength = static_cast<size_t>(lineEnd - value);
                while (valueLength && IsBlank(value[valueLength - 1]))
                    --valueLength;
            }
        }
        p = lineEnd;
    }
    if (!sectionSeen || !value)
        return CKR_FUNCTION_FAILED;
    CopyCut(out, size, value, valueLength);
    return CKR_OK;
}

// The two searches differ for duplicates and indented lines: the tree rules take the last match
// and skip indented lines, the linear search takes the first and ignores indentation. Code that
// edits the text calls FindLinear directly because it needs m_cursor.
CK_RV CConfigFile::Find(const char* section, const char* key, char* out, size_t size)
{
    if (m_cacheNode || m_treeLookups)
        return FindInTree(section, key, out, size);
    return FindLinear(section, key, out, size);
}

CK_RV CConfigFile::GetValue(const char* section, const char* key, char* out, size_t size, bool toAnsi)
{
    if (!out || !size)
        return CKR_ARGUMENTS_BAD;
    const CK_RV rc = Find(section, key, out, size);
    if (rc != CKR_OK)
    {
        *out = 0;
        return rc;
    }
    if (toAnsi && *out)
    {
        char* converted = nullptr;
        const int64_t length = Utf8ToAnsi(out, &converted);
        // When the ANSI text with its terminator does not fit, the UTF-8 text stays in the buffer
        // and the call still succeeds. A negative length becomes a huge size_t and fails this test
        // too.
        if (converted && static_cast<size_t>(length) < size)
            memcpy(out, converted, static_cast<size_t>(length) + 1);
        free(converted);
    }
    return CKR_OK;
}

// ---- Setting, adding and deleting -----------------------------------------

// Sets the value without checking the names (they come from the text).
CK_RV CConfigFile::SetValueUnchecked(const char* section, const char* key, const char* value)
{
    // One byte has room for the terminator only; the call is made for the position, not for the
    // old value.
    char found[1];
    const CK_RV rc = FindLinear(section, key, found, sizeof(found));
    size_t length = 0;
    Scratch line;
    size_t at = m_cursor;
    size_t remove = 0;
    if (rc == CKR_OK)
    {
        line = FormatLine("%s=%s\n", key, value, nullptr, &length);
        // The whole line is replaced with its line end. Setting x to 5 in "[A]\nx=1\ny=2\n" finds
        // m_cursor 8 and a line length of 4, so four characters at offset 4 make way for "x=5\n".
        at = m_cursor - m_lastLineLength;
        remove = m_lastLineLength;
    }
    else if (rc == CONFIG_SECTION_MISSING)
    {
        line = FormatLine("\n[%s]\n%s=%s\n", section, key, value, &length);
        // A new section goes to the end of the text; AddEntry puts it at the front instead.
        at = m_length;
    }
    else if (rc == CONFIG_KEY_MISSING)
        line = FormatLine("%s=%s\n", key, value, nullptr, &length);
    else
        return rc;
    if (!line)
        return CKR_HOST_MEMORY;
    const CK_RV spliced = Splice(at, remove, line.get(), length, "Config - Increase for set (%d)");
    if (spliced != CKR_OK)
        return spliced;
    // Set only after the splice succeeded, so a failed call does not mark the text as changed.
    m_changed = 1;
    return CKR_OK;
}

CK_RV CConfigFile::SetValue(const char* section, const char* key, const char* value, bool fromAnsi)
{
    if (!value)
        value = "";
    if (!ValidSectionName(section) || !ValidKey(key) || HasLineEnd(value))
    {
        TraceWrite("Config - Refused to set an entry that would break the file");
        return CKR_ARGUMENTS_BAD;
    }
    char* converted = nullptr;
    if (fromAnsi && *value)
    {
        AnsiToUtf8(value, &converted);
        if (!converted)
            return CKR_HOST_MEMORY;
        // Checked again because the text that is written is the converted one, and a line end in
        // it would split the entry.
        if (HasLineEnd(converted))
        {
            free(converted);
            return CKR_ARGUMENTS_BAD;
        }
        value = converted;
    }
    const CK_RV rc = SetValueUnchecked(section, key, value);
    free(converted);
    return rc;
}

// Does not look for the key, so an entry that already exists stays and a second one is added.
// SetValue is the call that replaces.
CK_RV CConfigFile::AddEntry(const char* section, const char* key, const char* value)
{
    if (!value)
        value = "";
    if (!ValidSectionName(section) || !ValidKey(key) || HasLineEnd(value))
    {
        TraceWrite("Config - Refused to add an entry that would break the file");
        return CKR_ARGUMENTS_BAD;
    }
    // The null key makes FindLinear run through to the end of the section and leave the insertion
    // point in m_cursor.
    const CK_RV rc = FindLinear(section, nullptr, nullptr, 0);
    size_t length = 0;
    Scratch line;
    size_t at = 0;
    if (rc == CONFIG_SECTION_MISSING)
        line = FormatLine("\n[%s]\n%s=%s\n", section, key, value, &length);
    else if (rc == CKR_OK)
    {
        line = FormatLine("\n%s=%s\n", key, value, nullptr, &length);
        at = m_cursor;
    }
    else
        return rc;
    if (!line)
        return CKR_HOST_MEMORY;
    const CK_RV spliced = Splice(at, 0, line.get(), length, "Config - Increase for add (%d)");
    if (spliced != CKR_OK)
        return spliced;
    m_changed = 1;
    return CKR_OK;
}

// Finds the first line (leading blanks aside) that begins with "[" section
// "]" (exact: is nothing else); *lineStart is the offset of its first
// character.
bool CConfigFile::FindHeaderLine(const char* section, bool exact, size_t* lineStart) const
{
    if (!m_text || !section)
        return false;
    const size_t sectionLength = strlen(section);
    size_t at = 0;
    while (at < m_length)
    {
        size_t start = at;
        while (start < m_length && IsBlank(m_text[start]))
            ++start;
        size_t end = start;
        while (end < m_length && !IsLineEnd(m_text[end]))
            ++end;
        const size_t length = end - start;
        // The length test comes first and keeps the access to the "]" inside the line. Without
        // exact, "[A] text" matches "A" as well; with it, even a trailing blank prevents the
        // match.
        if (length >= sectionLength + 2 && m_text[start] == '[' && m_text[start + 1 + sectionLength] == ']' &&
            StrCompareNoCaseN(m_text + start + 1, section, sectionLength) == 0 &&
            (!exact || length == sectionLength + 2))
        {
            if (lineStart)
                *lineStart = start;
            return true;
        }
        // Steps over one line end character. The LF of a CRLF then looks like an empty line, which
        // cannot match.
        at = end < m_length ? end + 1 : end;
    }
    return false;
}

bool CConfigFile::HasSection(const char* section)
{
    return FindHeaderLine(section, true, nullptr);
}

// A section or key that is not there counts as success. A caller that must know whether something
// went away has to compare m_length, as UpgradePictures does.
CK_RV CConfigFile::Delete(const char* section, const char* key)
{
    if (!m_text || !m_length)
        return CKR_OK;
    if (!key)
    {
        // The section from its header to the next line that begins with "["
        // or "<": data blocks behind the section are not part of it.
        size_t start = 0;
        if (FindHeaderLine(section, false, &start))
        {
            size_t from = start;
            while (from > 0 && IsBlank(m_text[from - 1]))
                --from;
            // The LF before the header is removed in place of the one behind the last entry. From
            // "x=1\n[A]\nk=1\n[B]" offsets 3 to 10 go, which leaves "x=1\n[B]" with its lines
            // intact.
            if (from > 0 && m_text[from - 1] == '\n')
                --from;
            size_t end = start;
            while (end < m_length)
            {
                while (end < m_length && !IsLineEnd(m_text[end]))
                    ++end;
                if (end >= m_length)
                    break;
                size_t next = end + 1;
                while (next < m_length && IsBlank(m_text[next]))
                    ++next;
                // end still points at the line end before the next header, which is therefore
                // kept. Blanks before the bracket are passed over, so an indented header ends the
                // section too.
                if (next < m_length && (m_text[next] == '[' || m_text[next] == '<'))
                    break;
                end = end + 1;
            }
            Splice(from, end - from, nullptr, 0, nullptr);
        }
        m_changed = 1;
        return CKR_OK;
    }
    char found[1];
    const CK_RV rc = FindLinear(section, key, found, sizeof(found));
    if (rc == CKR_HOST_MEMORY)
        return rc;
    if (rc == CKR_OK)
    {
        const size_t at = m_cursor - m_lastLineLength;
        size_t end = m_cursor;
        // ReadLine consumed only the CR of a CRLF, so the LF is taken here. After a line that
        // ended in LF, the same steps remove one empty line that follows.
        if (end < m_length && m_text[end] == '\r')
            ++end;
        if (end < m_length && m_text[end] == '\n')
            ++end;
        Splice(at, end - at, nullptr, 0, nullptr);
        // Puts the cursor where the line was, so that reading would go on with the line that moved
        // up.
        m_cursor = at;
    }
    m_changed = 1;
    return CKR_OK;
}

// ---- Enumerations ---------------------------------------------------------

CK_RV CConfigFile::EnumAll(char* section, size_t sectionSize, char* key, size_t keySize, uint32_t* index)
{
    if (!section || !sectionSize || !key || !keySize || !index)
        return CKR_ARGUMENTS_BAD;
    *section = 0;
    *key = 0;
    // The index advances even when the call fails. Every call counts again from the start of the
    // text, so the number is valid only while the entries before it stay the same.
    const uint32_t wanted = (*index)++;
    Scratch line = NewScratch(CONFIG_LINE_SIZE);
    if (!line)
        return CKR_HOST_MEMORY;
    m_cursor = 0;
    bool haveSection = false;
    bool inData = false;
    uint32_t count = 0;
    while (ReadLine(line.get(), CONFIG_LINE_SIZE) > 0)
    {
        const char* text = line.get();
        if (inData)
        {
            // Lines inside a data block are passed over up to the one that holds ">", so that data
            // is not counted as entries or taken for a header.
            inData = strchr(text, '>') == nullptr;
            continue;
        }
        if (text[0] == '<')
        {
            inData = strchr(text, '>') == nullptr;
            continue;
        }
        if (text[0] == '[')
        {
            const char* close = strchr(text + 1, ']');
            CopyCut(section, sectionSize, text + 1,
                    close ? static_cast<size_t>(close - text - 1) : strlen(text + 1));
            haveSection = true;
            continue;
        }
        if (!haveSection || text[0] == ';' || text[0] == '#')
            continue;
        // Entries are counted across all sections, while section holds the name of the latest
        // header met. A line without "=" is returned whole as the key.
        if (count++ == wanted)
        {
            const char* equals = strchr(text, '=');
            CopyCut(key, keySize, text, equals ? static_cast<size_t>(equals - text) : strlen(text));
            return CKR_OK;
        }
    }
    if (wanted == 0 && haveSection && count == 0)
        return CKR_OK; // the last section's name and an empty key
    *section = 0;
    return CKR_FUNCTION_FAILED;
}

CK_RV CConfigFile::EnumEntries(const char* section, char* key, size_t keySize, uint32_t* index)
{
    if (!section || !key || !keySize || !index)
        return CKR_ARGUMENTS_BAD;
    *key = 0;
    size_t start = 0;
    // Only the first section whose header line holds nothing but "[name]" is listed; a second one
    // of the same name is not reached.
    if (!FindHeaderLine(section, true, &start))
        return CKR_FUNCTION_FAILED;
    Scratch line = NewScratch(CONFIG_LINE_SIZE);
    if (!line)
        return CKR_HOST_MEMORY;
    m_cursor = start;
    ReadLine(line.get(), CONFIG_LINE_SIZE); // the header
    uint32_t count = 0;
    while (ReadLine(line.get(), CONFIG_LINE_SIZE) > 0)
    {
        const char* text = line.get();
        if (text[0] == '[' || text[0] == '<')
            break;
        if (text[0] == ';' || text[0] == '#')
            continue;
        if (count++ == *index)
        {
            const char* equals = strchr(text, '=');
            CopyCut(key, keySize, text, equals ? static_cast<size_t>(equals - text) : strlen(text));
            // Unlike in EnumAll, the index advances only when an entry was returned.
            ++*index;
            return CKR_OK;
        }
    }
    return CKR_FUNCTION_FAILED;
}

CK_RV CConfigFile::EnumDataNames(char* name, size_t size, uint32_t* index)
{
    if (!name || !size || !index)
        return CKR_ARGUMENTS_BAD;
    *name = 0;
    if (!m_text)
        return CKR_FUNCTION_FAILED;
    uint32_t count = 0;
    const char* p = m_text;
    while ((p = strstr(p, "\n<")) != nullptr)
    {
        p += 2;
        while (IsBlank(*p))
            ++p;
        const char* end = p;
        // The terminator of m_text stops this loop when a name runs to the end of the text.
        while (*end && *end != '=' && !IsBlank(*end) && !IsLineEnd(*end))
            ++end;
        if (count++ == *index)
        {
            CopyCut(name, size, p, static_cast<size_t>(end - p));
            ++*index;
            return CKR_OK;
        }
        // Goes on behind the end of this block, so that nothing inside its data is taken for the
        // start of another one.
        p = strstr(end, "/>");
        if (!p)
            break;
        p += 2;
    }
    return CKR_FUNCTION_FAILED;
}

// ---- Data blocks ----------------------------------------------------------

// A block "<name = data/>" whose "<" begins a line.  Offsets of the "<", the
// data behind "=" and the "/>".
bool CConfigFile::FindDataBlock(const char* name, size_t* blockStart, size_t* dataStart,
                                size_t* dataEnd) const
{
    if (!m_text || !name || !*name)
        return false;
    const size_t nameLength = strlen(name);
    for (const char* p = strchr(m_text, '<'); p; p = strchr(p + 1, '<'))
    {
        // A "<" in the middle of a line, such as in a value, does not open a block. Testing for
        // the start of the text first keeps p[-1] inside it.
        if (p != m_text && !IsLineEnd(p[-1]))
            continue;
        const char* q = p + 1;
        while (IsBlank(*q))
            ++q;
        if (StrCompareNoCaseN(q, name, nameLength) != 0)
            continue;
        q += nameLength;
        while (IsBlank(*q))
            ++q;
        // Only "=" may follow the name and its blanks, so a search for "Log" passes over "<Logo =
        // ".
        if (*q != '=')
            continue;
        const char* close = strstr(q + 1, "/>");
        if (!close)
            return false;
        *blockStart = static_cast<size_t>(p - m_text);
        *dataStart = static_cast<size_t>(q + 1 - m_text);
        *dataEnd = static_cast<size_t>(close - m_text);
        return true;
    }
    return false;
}

// On success the caller owns *bytes and releases it with free(). On failure *bytes is null and
// *count is 0.
CK_RV CConfigFile::GetData(const char* name, uint8_t** bytes, size_t* count)
{
    if (!bytes || !count)
        return CKR_ARGUMENTS_BAD;
    *bytes = nullptr;
    *count = 0;
    size_t block = 0, from = 0, to = 0;
    if (!FindDataBlock(name, &block, &from, &to))
        return CKR_FUNCTION_FAILED;
    const size_t length = to - from;
    // Base64 text is longer than the bytes it stands for, so its own length is room enough. The
    // range still includes the line ends that SetData writes.
    uint8_t* data = static_cast<uint8_t*>(malloc(length + 1));
    if (!data)
        return CKR_HOST_MEMORY;
    const int64_t decoded = Base64Decode(data, length + 1, m_text + from, length);
    // A block that decodes to no bytes is reported as a failure, not as empty data.
    if (decoded <= 0)
    {
        free(data);
        return CKR_FUNCTION_FAILED;
    }
    *bytes = data;
    *count = static_cast<size_t>(decoded);
    return CKR_OK;
}

CK_RV CConfigFile::DeleteData(const char* name)
{
    size_t block = 0, from = 0, to = 0;
    if (!FindDataBlock(name, &block, &from, &to))
        return CKR_OK;
    // Behind the "/>". The line end that follows is removed with the block, while the one before
    // the "<" stays.
    size_t end = to + 2;
    if (end + 1 < m_length && m_text[end] == '\r' && m_text[end + 1] == '\n')
        end += 2;
    else if (end < m_length && m_text[end] == '\n')
        ++end;
    Splice(block, end - block, nullptr, 0, nullptr);
    m_changed = 1;
    return CKR_OK;
}

CK_RV CConfigFile::SetData(const char* name, const void* bytes, size_t count)
{
    if (!bytes && count)
        return CKR_ARGUMENTS_BAD;
    // Without a name the whole text is replaced by the given bytes, up to the first zero byte or
    // count, whichever comes first.
    if (!name)
    {
        const char* text = static_cast<const char*>(bytes);
        const CK_RV rc = ReplaceText(text ? text : "", text ? strnlen(text, count) : 0, CONFIG_LINE_SIZE);
        if (rc == CKR_OK)
            m_changed = 1;
        return rc;
    }
    if (!ValidDataName(name))
    {
        TraceWrite("Config - Refused to set a data entry that would break the file");
        return CKR_ARGUMENTS_BAD;
    }
    if (!count)
        return DeleteData(name);
    // The Base64 text in lines of 64 characters, each followed by LF.
    const size_t encodedLength = Base64EncodedLength(count);
    const size_t lines = (encodedLength + 63) / 64;
    const size_t headLength = strlen(name) + 6; // "\n<" name " = \n"
    // For the name "Logo" and an encoded length of 136, the head takes 10, the lines are (136 +
    // 63) / 64 = 3 with one LF each, and "/>" adds 2: 10 + 136 + 3 + 2 = 151.
    const size_t blockLength = headLength + encodedLength + lines + 2;
    Scratch encoded = NewScratch(encodedLength + 1);
    Scratch block = NewScratch(blockLength + 1);
    if (!encoded || !block)
        return CKR_HOST_MEMORY;
    Base64Encode(encoded.get(), encodedLength + 1, bytes, count);
    char* out = block.get();
    size_t at = static_cast<size_t>(snprintf(out, headLength + 1, "\n<%s = \n", name));
    for (size_t i = 0; i < encodedLength; i += 64)
    {
        const size_t n = encodedLength - i < 64 ? encodedLength - i : 64;
        memcpy(out + at, encoded.get() + i, n);
        at += n;
        out[at++] = '\n';
    }
    out[at++] = '/';
    out[at++] = '>';
    // Room first, so that running out of memory leaves the old block.
    const CK_RV room = EnsureRoom(blockLength, "Config - Increase for set (%d)", blockLength);
    if (room != CKR_OK)
        return room;
    DeleteData(name);
    // m_length is read after the deletion, so the block lands at the new end. The deletion can
    // only shorten the text, so the room reserved above is still enough.
    Splice(m_length, 0, out, at, nullptr);
    m_changed = 1;
    return CKR_OK;
}

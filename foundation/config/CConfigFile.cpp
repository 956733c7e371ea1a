// CConfigFile: opening, reading, the encoding clean-up, the text block and
// writing back.  Lookups and edits are in CConfigFileEdit.cpp, the section
// upgrade, renaming and sorting in CConfigFileUpgrade.cpp.
#include "foundation/config/CConfigFile.h"

#include "foundation/config/ConfigFileLock.h"
#include "foundation/config/ConfigLocation.h"
#include "foundation/helper/CodePage.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/HelperSeams.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/LengthRule.h"
#include "foundation/util/SecureWipe.h"
#include "foundation/util/StringUtil.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

std::atomic<ConfigFileProtector> g_protector{nullptr};

// The installed parse cache; the functions are read together under no lock,
// so they are installed at start (or by tests) before items use them.
ConfigTreeCache g_treeCache{};
std::atomic<bool> g_treeCacheSet{false};

// The user's local configuration holds the user's own settings (simulated
// PINs among them): the system creates it readable by the user alone.
bool IsLocalConfiguration(const char* path)
{
    char local[CONFIG_PATH_MAX + 1];
    return ConfigLocationLocalPath(local, sizeof local) == CKR_OK && std::strcmp(local, path) == 0;
}

} // namespace

const ConfigTreeCache* ConfigFileGetTreeCache()
{
    return g_treeCacheSet.load() ? &g_treeCache : nullptr;
}

void ConfigFileSetProtector(ConfigFileProtector protector)
{
    g_protector.store(protector);
}

void ConfigFileSetTreeCache(const ConfigTreeCache* cache)
{
    g_treeCacheSet.store(false);
    if (cache && cache->acquire && cache->release && cache->find)
    {
        g_treeCache = *cache;
        g_treeCacheSet.store(true);
    }
}

CConfigFile::CConfigFile()
    : m_file(-1), m_writable(0), m_openedTime(0), m_text(nullptr), m_length(0), m_capacity(0), m_cursor(0),
      m_lastLineLength(0), m_cacheNode(nullptr), m_changed(0), m_filePath(nullptr), m_locked(0),
      m_unreadable(0), m_treeLookups(0)
{
}

CConfigFile::~CConfigFile()
{
    Close(true);
    free(m_filePath);
}

uint32_t CConfigFile::GetKind()
{
    return CONFIG_KIND_FILE;
}

bool CConfigFile::IsFileOpen()
{
    return m_file >= 0;
}

bool CConfigFile::IsForeignName()
{
    const char* prefix = HelperProductPrefix();
    const char* path = m_filePath ? m_filePath : GetPath();
    if (!prefix || !*prefix || !path)
        return false;
    const char* slash = StrFindLastChar(path, '/');
    const char* backslash = StrFindLastChar(path, '\\');
    const char* separator = slash > backslash ? slash : backslash;
    if (!separator)
        return false;
    return StrCompareNoCaseN(separator + 1, prefix, strlen(prefix)) != 0;
}

// ---- The text block -------------------------------------------------------

void CConfigFile::ResetText()
{
    free(m_text);
    m_text = nullptr;
    m_length = 0;
    m_capacity = 0;
    m_cursor = 0;
    m_lastLineLength = 0;
}

CK_RV CConfigFile::Grow(size_t n)
{
    const size_t step = n > CONFIG_LINE_SIZE ? n : CONFIG_LINE_SIZE;
    if (m_capacity > SIZE_MAX - step - 2)
        return CKR_HOST_MEMORY;
    const size_t capacity = m_capacity + step;
    char* block = static_cast<char*>(malloc(capacity + 2));
    if (!block)
        return CKR_HOST_MEMORY;
    if (m_length)
        memcpy(block, m_text, m_length);
    memset(block + m_length, 0, capacity + 2 - m_length);
    free(m_text);
    m_text = block;
    m_capacity = capacity;
    return CKR_OK;
}

CK_RV CConfigFile::EnsureRoom(size_t needed, const char* growTrace, size_t traceValue)
{
    if (m_text && m_capacity - m_length >= needed)
        return CKR_OK;
    if (growTrace && m_text)
        TraceWrite(growTrace, static_cast<int>(traceValue));
    return Grow(needed);
}

// Replaces removeCount characters at the offset by the insertion.  The text
// is unchanged when memory runs out.
CK_RV CConfigFile::Splice(size_t at, size_t removeCount, const char* insert, size_t insertLength,
                          const char* growTrace)
{
    if (at > m_length || removeCount > m_length - at)
        return CKR_FUNCTION_FAILED;
    if (insertLength > removeCount)
    {
        const CK_RV rc = EnsureRoom(insertLength - removeCount, growTrace, insertLength);
        if (rc != CKR_OK)
            return rc;
    }
    if (!m_text)
        return CKR_OK; // nothing to remove, nothing to insert
    const size_t tail = m_length - at - removeCount;
    memmove(m_text + at + insertLength, m_text + at + removeCount, tail);
    if (insertLength)
        memcpy(m_text + at, insert, insertLength);
    const size_t length = m_length - removeCount + insertLength;
    if (length < m_length)
        memset(m_text + length, 0, m_length - length);
    m_text[length] = 0;
    m_length = length;
    return CKR_OK;
}

// Makes the given characters the whole text, with extra bytes of room.
CK_RV CConfigFile::ReplaceText(const char* text, size_t length, size_t extra)
{
    const size_t capacity = length + extra;
    char* block = static_cast<char*>(malloc(capacity + 2));
    if (!block)
        return CKR_HOST_MEMORY;
    if (length)
        memcpy(block, text, length);
    memset(block + length, 0, capacity + 2 - length);
    free(m_text);
    m_text = block;
    m_length = length;
    m_capacity = capacity;
    m_cursor = 0;
    m_lastLineLength = 0;
    return CKR_OK;
}

// ---- Reading --------------------------------------------------------------

// Reads the open file to its end, growing the text in steps of one line
// scratch.  2 when memory runs out, 6 on a read error.
CK_RV CConfigFile::ReadStream()
{
    while (true)
    {
        if (!m_text || m_length == m_capacity)
        {
            const CK_RV rc = Grow(CONFIG_LINE_SIZE);
            if (rc != CKR_OK)
                return rc;
        }
        const ssize_t got = read(m_file, m_text + m_length, m_capacity - m_length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return CKR_FUNCTION_FAILED;
        if (got == 0)
            return CKR_OK;
        m_length += static_cast<size_t>(got);
    }
}

namespace
{

// The UTF-16 test of the reader: after the leading bytes of 0x80 and above,
// a zero byte followed by a non-zero byte.
bool LooksUtf16(const char* text, size_t length)
{
    size_t at = 0;
    while (at < length && static_cast<uint8_t>(text[at]) >= 0x80)
        ++at;
    for (; at + 1 < length; ++at)
        if (text[at] == 0 && text[at + 1] != 0)
            return true;
    return false;
}

} // namespace

// The file is read as text: CR LF pairs become LF and a byte 0x1A ends the
// text.  UTF-16 content is left alone here, since its bytes carry no such
// meaning (0x1A is, for one, the low byte of common letters).
void CConfigFile::TextModeTranslate()
{
    if (!m_text || LooksUtf16(m_text, m_length))
        return;
    size_t out = 0;
    for (size_t in = 0; in < m_length; ++in)
    {
        const char c = m_text[in];
        if (c == 0x1A)
            break;
        if (c == '\r' && in + 1 < m_length && m_text[in + 1] == '\n')
            continue;
        m_text[out++] = c;
    }
    memset(m_text + out, 0, m_length - out);
    m_length = out;
}

// Converts UTF-16 little-endian text (leading bytes of 0x80 and above
// already dropped) to UTF-8; zero units padding the end are cut, other zero
// units become ".".  False when memory runs out.
bool CConfigFile::ConvertUtf16()
{
    size_t units = m_length / 2;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(m_text);
    while (units && bytes[2 * units - 2] == 0 && bytes[2 * units - 1] == 0)
        --units;
    char16_t* wide = static_cast<char16_t*>(malloc((units + 1) * sizeof(char16_t)));
    if (!wide)
        return false;
    for (size_t i = 0; i < units; ++i)
    {
        const char16_t unit = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        wide[i] = unit ? unit : u'.';
    }
    wide[units] = 0;
    char* utf8 = nullptr;
    const int64_t length = units ? WideToMultiByte(CP_UTF8, wide, &utf8) : 0;
    free(wide);
    if (units && !utf8)
        return false;
    const CK_RV rc = ReplaceText(utf8 ? utf8 : "", static_cast<size_t>(length), CONFIG_LINE_SIZE);
    free(utf8);
    return rc == CKR_OK;
}

void CConfigFile::Normalize()
{
    if (m_text)
    {
        size_t skip = 0;
        while (skip < m_length && static_cast<uint8_t>(m_text[skip]) >= 0x80)
            ++skip;
        if (skip)
        {
            memmove(m_text, m_text + skip, m_length - skip);
            memset(m_text + m_length - skip, 0, skip);
            m_length -= skip;
        }
        if (LooksUtf16(m_text, m_length))
        {
            if (!ConvertUtf16())
            {
                TraceWrite("Config - Out of memory converting '%s'", GetPath());
                ResetText();
                return;
            }
            // Now the text reads like the same file in UTF-8.
            TextModeTranslate();
        }
        else
        {
            // Only trailing zero bytes can be left: cut them.
            m_length = strnlen(m_text, m_length);
        }
    }
    UpgradeSections(false);
}

bool CConfigFile::IsProtectedName() const
{
    const char* path = m_filePath;
    const size_t length = path ? strlen(path) : 0;
    return length >= 4 && StrCompareNoCase(path + length - 4, ".edb") == 0;
}

bool CConfigFile::Protect(bool protect)
{
    if (!IsProtectedName())
        return true;
    if (!protect && m_length == 0)
        return true; // a new or empty file holds nothing to unprotect
    const ConfigFileProtector protector = g_protector.load();
    if (!protector)
    {
        TraceWrite(protect ? "Config - Cannot protect '%s' (no data protection)"
                           : "Config - Cannot unprotect '%s' (no data protection)",
                   m_filePath);
        return false;
    }
    const size_t room = m_length + ((m_length + 2) / 3 * 4 + 64);
    if (EnsureRoom(room, nullptr, 0) != CKR_OK)
        return false;
    if (!protector(protect, ".edb", m_text, m_capacity + 1))
        return false;
    m_text[m_capacity] = 0;
    const size_t length = strlen(m_text);
    memset(m_text + length, 0, m_capacity + 2 - length);
    m_length = length;
    return true;
}

CK_RV CConfigFile::Open(bool writable, const char* path, bool quiet)
{
    if (m_text || m_file >= 0)
        Close(true);
    free(m_filePath);
    m_filePath = nullptr;
    m_unreadable = 0;
    m_treeLookups = 0;
    m_writable = writable ? 1 : 0;
    m_openedTime = 0;
    if (!quiet)
        TraceWrite("Config - Open '%s' (%s)", path ? path : "", writable ? "w" : "r");
    StorePath(path);
    if (path && *path)
    {
        if (StrDup(path, &m_filePath) <= 0)
            return CKR_HOST_MEMORY;
        bool locked = false;
        if (writable)
            m_file = ConfigFileLockOpen(path, &locked, IsLocalConfiguration(path));
        else
            for (int attempt = 0; attempt < 2 && m_file < 0; ++attempt)
                m_file = open(path, O_RDONLY | O_CLOEXEC);
        m_locked = locked ? 1 : 0;
    }
    if (m_file < 0)
        TraceWrite("Config - Failed to open");
    else
    {
        // The time is taken under the lock, after any writer we waited for.
        struct stat status
        {
        };
        if (fstat(m_file, &status) == 0 && status.st_mtime > 0)
            m_openedTime = static_cast<uint32_t>(status.st_mtime);
        CK_RV rc = ReadStream();
        if (rc == CKR_HOST_MEMORY)
        {
            Close(true);
            return rc;
        }
        if (rc != CKR_OK)
        {
            TraceWrite("Config - Failed to read '%s'", path);
            ResetText();
            m_unreadable = 1;
        }
        TextModeTranslate();
        if (rc == CKR_OK && !Protect(false))
        {
            ResetText();
            m_unreadable = 1;
        }
    }
    if (m_text && m_length)
    {
        Normalize();
        m_cursor = 0;
        m_lastLineLength = 0;
    }
    if (!writable)
    {
        m_treeLookups = 1;
        const ConfigTreeCache* cache = ConfigFileGetTreeCache();
        if (cache && m_text && m_length && m_filePath)
            m_cacheNode = cache->acquire(m_filePath, m_text, m_length);
        Close(false);
    }
    return CKR_OK;
}

void CConfigFile::NarrowToOwner()
{
    struct stat status
    {
    };
    if (m_file < 0 || !m_writable || fstat(m_file, &status) != 0 || !S_ISREG(status.st_mode) ||
        (status.st_mode & 077) == 0)
        return;
    // A rewrite keeps the mode of the file it replaces, so the value never
    // reaches a file that others may read.
    if (fchmod(m_file, status.st_mode & 0700) == 0)
        TraceWrite("Config - File '%s' made readable by its owner alone (protected value)", m_filePath);
    else
        TraceWrite("Config - File '%s' cannot be made readable by its owner alone", m_filePath);
}

CK_RV CConfigFile::SetContent(const void* bytes, size_t count)
{
    if (!bytes || count > CONFIG_CONTENT_MAX)
        return CKR_FUNCTION_FAILED;
    Close(true);
    free(m_filePath);
    m_filePath = nullptr;
    ClearPath();
    m_treeLookups = 0;
    m_unreadable = 0;
    const char* text = static_cast<const char*>(bytes);
    return ReplaceText(text, strnlen(text, count), 1024);
}

CK_RV CConfigFile::GetContent(void* buffer, size_t* size)
{
    if (!size)
        return CKR_ARGUMENTS_BAD;
    const CK_RV rv = LengthRule(buffer, size, m_length);
    if (rv == CKR_OK && buffer && m_length)
        memcpy(buffer, m_text, m_length);
    return rv;
}

// ---- Writing back ---------------------------------------------------------

// Every CR LF pair and every CR alone becomes LF; runs of three or more LF
// are shortened to two (at most ten passes).
void CConfigFile::NormalizeLineEnds()
{
    size_t out = 0;
    for (size_t in = 0; in < m_length; ++in)
    {
        const char c = m_text[in];
        if (c == '\r')
        {
            if (in + 1 < m_length && m_text[in + 1] == '\n')
                continue;
            m_text[out++] = '\n';
        }
        else
            m_text[out++] = c;
    }
    for (int pass = 0; pass < 10; ++pass)
    {
        bool found = false;
        size_t kept = 0;
        for (size_t in = 0; in < out; ++in)
        {
            if (in + 2 < out && m_text[in] == '\n' && m_text[in + 1] == '\n' && m_text[in + 2] == '\n')
            {
                // Replace this run of three by two and go on behind it.
                m_text[kept++] = '\n';
                m_text[kept++] = '\n';
                in += 2;
                found = true;
                continue;
            }
            m_text[kept++] = m_text[in];
        }
        out = kept;
        if (!found)
            break;
    }
    memset(m_text + out, 0, m_length - out);
    m_length = out;
}

// Writes the text (each LF as CR LF) over the file; 0 or 6.
CK_RV CConfigFile::WriteBack()
{
    NormalizeLineEnds();
    m_length = strlen(m_text);
    // A protected file is written protected, while the item keeps its plain
    // text for further reads.
    char* plain = nullptr;
    if (IsProtectedName())
    {
        plain = static_cast<char*>(malloc(m_length + 1));
        if (!plain)
            return CKR_HOST_MEMORY;
        memcpy(plain, m_text, m_length + 1);
    }
    CK_RV rc = CKR_OK;
    if (!Protect(true))
    {
        TraceWrite("Config - File '%s' not written", m_filePath);
        rc = CKR_FUNCTION_FAILED;
    }
    else
    {
        if (m_openedTime && HelperGetFileModifiedTime(m_filePath) != m_openedTime)
            TraceWrite("Config - WARNING: File '%s' modified", m_filePath);
        size_t lineFeeds = 0;
        for (size_t i = 0; i < m_length; ++i)
            lineFeeds += m_text[i] == '\n';
        char* out = static_cast<char*>(malloc(m_length + lineFeeds + 1));
        if (!out)
            rc = CKR_HOST_MEMORY;
        else
        {
            size_t at = 0;
            for (size_t i = 0; i < m_length; ++i)
            {
                if (m_text[i] == '\n')
                    out[at++] = '\r';
                out[at++] = m_text[i];
            }
            if (!HelperWriteFile(out, at, m_filePath))
            {
                TraceWrite("Config - Failed to write '%s'", m_filePath);
                rc = CKR_FUNCTION_FAILED;
            }
            free(out);
        }
    }
    if (plain)
    {
        const size_t plainLength = strlen(plain);
        ReplaceText(plain, plainLength, CONFIG_LINE_SIZE);
        // The plain copy of a protected file may hold secrets.
        SecureWipe(plain, plainLength);
        free(plain);
    }
    return rc;
}

void CConfigFile::ReleaseCacheNode()
{
    if (!m_cacheNode)
        return;
    const ConfigTreeCache* cache = ConfigFileGetTreeCache();
    if (cache)
        cache->release(m_cacheNode);
    m_cacheNode = nullptr;
}

CK_RV CConfigFile::Close(bool release)
{
    CK_RV rc = CKR_OK;
    if (m_text && m_changed && m_writable)
    {
        if (m_file < 0 || m_unreadable)
        {
            // The file could not be opened, or its content not be read: the
            // change stays in memory and the file as it is.
            TraceWrite("Config - File '%s' not written", m_filePath ? m_filePath : "");
            rc = CKR_FUNCTION_FAILED;
        }
        else
            rc = WriteBack();
    }
    if (release)
    {
        ResetText();
        ReleaseCacheNode();
    }
    if (m_file >= 0)
    {
        if (m_writable)
            ConfigFileLockClose(m_file, m_locked != 0);
        else
            close(m_file);
    }
    m_file = -1;
    m_locked = 0;
    m_writable = 0;
    m_openedTime = 0;
    m_cursor = 0;
    m_lastLineLength = 0;
    m_changed = 0;
    return rc;
}

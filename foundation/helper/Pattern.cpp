/*
 * Decides whether a name or the calling program is covered by a pattern or ";"-list, and expands
 * environment references inside a text buffer. The three list matchers hand their comparison to
 * one shared item walker, which also settles whether an empty item ends the list or is skipped.
 * The two program matchers obtain the calling program's path through a replaceable function
 * pointer that all threads share. A per-thread flag keeps the expansion of a full-path item from
 * starting another one.
 */
#include "foundation/helper/Pattern.h"

#include "foundation/helper/ApplicationPath.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/PathText.h"
#include "foundation/util/StringUtil.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

// Longest variable name of a reference.
constexpr size_t kMaxVariableName = 97;

// Atomic because the function may be replaced while another thread is matching. It never holds
// null, so ProgramPath calls it without a test.
std::atomic<HelperProgramPathFunction> g_programPath{HelperGetApplicationPath};

// Set while a full-path item is being expanded on this thread.  Expanding
// "%InstallLocation%" reads the global configuration, whose value may be
// conditional on a program path again; such a nested item does not match
// instead of expanding for ever.
thread_local bool t_expanding = false;

// The buffer is emptied first, so a function that reports success without writing a path still
// counts as a failure. The size must be at least 1.
bool ProgramPath(char* buffer, size_t size)
{
    buffer[0] = 0;
    return g_programPath.load()(buffer, size) && buffer[0];
}

// Works on A-Z alone and does not depend on the locale; bytes of UTF-8 sequences pass through
// unchanged.
char FoldAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldAscii(a[i]) != FoldAscii(b[i]))
            return false;
    return true;
}

// The length test comes first because substr would cut a shorter text silently.
bool StartsWithNoCase(std::string_view text, std::string_view start)
{
    return text.size() >= start.size() && EqualNoCase(text.substr(0, start.size()), start);
}

// Calls visit for each ";"-item of the list until it returns true; stops at
// the first empty item when stopAtEmpty, else skips empty items.
template <typename Visit> bool AnyItem(const char* list, bool stopAtEmpty, Visit visit)
{
    if (!list)
        return false;
    std::string_view rest(list);
    for (;;)
    {
        // Without a further ";" end is npos, and substr then yields the whole remaining text as
        // the last item.
        const size_t end = rest.find(';');
        const std::string_view item = rest.substr(0, end);
        if (item.empty())
        {
            // For "a;;b" a scan with stopAtEmpty ends after "a", while the other kind goes on to
            // "b". A trailing ";" leaves an empty rest without a separator, which ends both kinds.
            if (stopAtEmpty || end == std::string_view::npos)
                return false;
        }
        else if (visit(item))
            return true;
        if (end == std::string_view::npos)
            return false;
        rest.remove_prefix(end + 1);
    }
}

} // namespace

bool StrMatchPattern(const char* text, const char* pattern)
{
    if (!text || !*text || !pattern || !*pattern)
        return false;
    const size_t textLength = std::strlen(text);
    const size_t patternLength = std::strlen(pattern);
    if (pattern[0] == '*')
    {
        // For "*.exe" the suffix length is 4, so the last four bytes of "app.exe" are compared. A
        // lone "*" gives length 0 and matches every text that got past the empty check.
        const size_t suffixLength = patternLength - 1;
        return textLength >= suffixLength &&
               std::memcmp(text + textLength - suffixLength, pattern + 1, suffixLength) == 0;
    }
    // "abc*" gives length 3 and compares "abc" with the start of the text; the last pattern
    // character is dropped without being looked at.
    const size_t startLength = patternLength - 1;
    return textLength >= startLength && std::memcmp(text, pattern, startLength) == 0;
}

// Works in place: text is both input and output, and size is its full capacity. The result is
// built aside and copied back at the end, so a false return, also after an exception, leaves the
// text as it was.
bool StrExpandEnvironment(char* text, size_t size)
{
    if (!text || size == 0)
        return false;
    try
    {
        const std::string source(text);
        std::string result;
        bool replaced = false;
        size_t at = 0;
        while (at < source.size())
        {
            const size_t open = source.find('%', at);
            if (open == std::string::npos)
                break;
            const size_t close = source.find('%', open + 1);
            if (close == std::string::npos)
                break;
            const size_t nameLength = close - open - 1;
            if (nameLength == 0 || nameLength > kMaxVariableName)
            {
                // Not a reference: keep the text up to the second "%", which
                // may open the next one.
                result.append(source, at, close - at);
                // In "100%%HOME%" the first pair is empty: "100%" is kept and the scan resumes at
                // the second "%", which then opens "%HOME%".
                at = close;
                continue;
            }
            const std::string name = source.substr(open + 1, nameLength);
            const char* value = std::getenv(name.c_str());
            const size_t valueLength = value ? std::strlen(value) : 0;
            // Result so far, the text before the reference, the value and
            // everything after it must fit with the terminator.
            const size_t total = result.size() + (open - at) + valueLength + (source.size() - close - 1);
            // Example: "a%X%b" with X set to "yz" needs 1 + 2 + 1 = 4 bytes, so size must be at
            // least 5. Since the unexpanded rest is counted too, stopping at any later reference
            // still leaves a result that fits.
            if (total >= size)
                break;
            result.append(source, at, open - at);
            if (value)
                result.append(value, valueLength);
            at = close + 1;
            replaced = true;
        }
        if (!replaced)
            return false;
        // Takes over whatever the loop did not consume: the tail after the last reference, or
        // everything from the reference at which it stopped.
        result.append(source, at, std::string::npos);
        std::memcpy(text, result.c_str(), result.size() + 1);
        return true;
    }
    catch (...)
    {
        return false;
    }
}

bool StrMatchListPrefix(const char* text, const char* list)
{
    if (!text)
        return false;
    const std::string_view name(text);
    // substr shortens itself to the text's length, so an item longer than the text compares
    // unequal instead of reading past the end.
    return AnyItem(list, true, [&](std::string_view item) { return name.substr(0, item.size()) == item; });
}

bool HelperMatchProgramList(const char* list)
{
    char program[kHelperMaxPath];
    if (!list || !*list || !ProgramPath(program, sizeof program))
        return false;
    try
    {
        const std::string_view path(program);
        const std::string_view fileName = PathFileNameOf(path);
        const size_t dot = fileName.rfind('.');
        // Only the last extension is cut: "tool.v2.exe" has the stem "tool.v2".
        const std::string_view stem = dot == std::string_view::npos ? fileName : fileName.substr(0, dot);
        return AnyItem(list, false,
                       [&](std::string_view item)
                       {
                           if (item.find('\\') != std::string_view::npos ||
                               item.find('/') != std::string_view::npos)
                           {
                               char expanded[kHelperMaxPath];
                               // During an expansion on this thread a nested call skips its
                               // full-path items but still tests plain file names. An item that
                               // would leave no room for the terminator cannot match either.
                               if (t_expanding || item.size() >= sizeof expanded)
                                   return false;
                               // The item is a view into the list without a terminator of its own,
                               // and the expansion writes in place, so it needs a terminated copy.
                               std::memcpy(expanded, item.data(), item.size());
                               expanded[item.size()] = 0;
                               t_expanding = true;
                               HelperExpandPath(expanded, sizeof expanded, false);
                               t_expanding = false;
                               return EqualNoCase(expanded, path);
                           }
                           return EqualNoCase(item, fileName) || EqualNoCase(item, stem);
                       });
    }
    catch (...)
    {
        return false;
    }
}

bool HelperMatchProcessList(const char* programPath, const char* list)
{
    // Declared outside the block below because programPath may point into it until the function
    // returns.
    char program[kHelperMaxPath];
    if (!programPath || !*programPath)
    {
        if (!ProgramPath(program, sizeof program))
            return false;
        programPath = program;
    }
    const std::string_view fileName = PathFileNameOf(programPath);
    // An item "fire" covers "firefox" and "Firefox.bin"; the folder part of the path plays no
    // role.
    return AnyItem(list, true, [&](std::string_view item) { return StartsWithNoCase(fileName, item); });
}

void HelperSetProgramPathFunction(HelperProgramPathFunction function)
{
    // The setting is process-wide and reaches both program matchers from their next call on.
    g_programPath.store(function ? function : HelperGetApplicationPath);
}

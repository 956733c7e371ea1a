/*
 * Runs the text commands that convert, merge, compare and recode files of string tables. The
 * dispatcher matches a prefix and hands the rest of the text to one handler, which takes it either
 * as a single path or as a list of options. A handler reads all its input before it writes, and
 * ends without writing when an option is missing or a read fails. Recoding overwrites its input
 * file, and a merge writes back to the path of its target.
 */
#include "foundation/language/StringTableCommands.h"

#include "foundation/helper/CodePage.h"
#include "foundation/helper/CommandLine.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/language/StringTableFile.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/StringUtil.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

// Option values and paths are at most this long.
constexpr size_t kOptionSize = 260;

// The path of a command: the rest of its text, one pair of enclosing double
// quotes removed.
std::string PathOf(const char* text)
{
    std::string path = text ? text : "";
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    if (path.size() >= 2 && path.front() == '"' && path.back() == '"')
        path = path.substr(1, path.size() - 2);
    // Cut after the quotes are gone, so they don't count towards the 259 characters that remain.
    return path.substr(0, kOptionSize - 1);
}

bool Option(const char* options, const char* name, std::string& value)
{
    char buffer[kOptionSize] = {};
    // An option given with an empty value counts as missing, and value is then left as it was.
    if (!HelperGetOption(options, name, buffer, sizeof buffer) || !buffer[0])
        return false;
    value = buffer;
    return true;
}

void WriteList(const StringTableList& list, StringTableKind kind, const std::string& path)
{
    const std::string text =
        kind == STRING_TABLE_JSON ? StringTableWriteJson(list) : StringTableWriteCsv(list);
    // A failed write is only traced; the callers get no result and carry on.
    if (!HelperWriteFile(text.data(), text.size(), path.c_str()))
        TraceWrite("Language - Cannot write '%s'", path.c_str());
}

bool EndsWithNoCase(const std::string& text, const char* ending)
{
    const size_t length = std::strlen(ending);
    // The length test comes first, since a text shorter than the ending would put the pointer
    // before its start.
    return text.size() >= length && StrCompareNoCase(text.c_str() + text.size() - length, ending) == 0;
}

struct SubCommand
{
    // Ends in a space, so only the whole word matches: "strings encode a.csv" matches 15
    // characters and leaves "a.csv" as the rest.
    const char* prefix;
    void (*run)(const char* rest);
};

const SubCommand kSubCommands[] = {
    {"strings encode ", [](const char* rest) { StringTableEncodeCommand(rest); }},
    {"strings merge ", [](const char* rest) { StringTableMergeCommand(rest); }},
    {"strings diff ", [](const char* rest) { StringTableDiffCommand(rest); }},
    {"strings utf8 ", [](const char* rest) { StringTableRecodeCommand(rest, true); }},
    {"strings latin1 ", [](const char* rest) { StringTableRecodeCommand(rest, false); }},
};

} // namespace

int LanguageStringsCommand(const char* text)
{
    if (!text)
        return 0;
    for (const SubCommand& command : kSubCommands)
    {
        const size_t length = std::strlen(command.prefix);
        if (StrCompareNoCaseN(text, command.prefix, length) == 0)
        {
            command.run(text + length);
            break;
        }
    }
    // The result is 0 whether or not a command matched, so it tells the caller nothing about
    // success.
    return 0;
}

void StringTableEncodeCommand(const char* text)
{
    std::string path = PathOf(text);
    StringTableList list;
    StringTableKind kind = STRING_TABLE_NONE;
    if (!StringTableReadFile(path, list, kind))
        return;
    // The kind found by the read decides the output: JSON becomes CSV, and any other kind becomes
    // JSON.
    WriteList(list, kind == STRING_TABLE_JSON ? STRING_TABLE_CSV : STRING_TABLE_JSON, path);
}

void StringTableMergeCommand(const char* options)
{
    std::string sourcePath, targetPath;
    if (!Option(options, "-read", sourcePath) || !Option(options, "-write", targetPath))
        return;
    StringTableList source, target;
    StringTableKind sourceKind = STRING_TABLE_NONE, targetKind = STRING_TABLE_NONE;
    // The read gets a copy, so the result goes to the path named by the option whatever the read
    // does to its argument.
    std::string targetRead = targetPath;
    if (!StringTableReadFile(sourcePath, source, sourceKind) ||
        !StringTableReadFile(targetRead, target, targetKind))
        return;
    // Only values change: the target keeps its keys and their order, source keys it lacks are
    // dropped, and entries without a translation stay as they are. The first match wins when the
    // source repeats a key.
    for (StringTableFileEntry& entry : target)
        for (const StringTableFileEntry& translated : source)
            if (translated.key == entry.key)
            {
                entry.value = translated.value;
                break;
            }
    WriteList(target, targetKind, targetPath);
}

void StringTableDiffCommand(const char* options)
{
    std::string basePath, readPath, writePath;
    if (!Option(options, "-base", basePath) || !Option(options, "-read", readPath) ||
        !Option(options, "-write", writePath))
        return;
    // A switch without a value, so no buffer is passed and only the result counts.
    const bool keep = HelperGetOption(options, "-keep", nullptr, 0) != 0;
    StringTableList base, list;
    StringTableKind baseKind = STRING_TABLE_NONE, kind = STRING_TABLE_NONE;
    if (!StringTableReadFile(basePath, base, baseKind) || !StringTableReadFile(readPath, list, kind))
        return;
    StringTableDiff(base, list, keep);
    // The ending of the output path picks the format, whatever the kinds of the two inputs;
    // anything but ".json" gives CSV.
    WriteList(list, EndsWithNoCase(writePath, ".json") ? STRING_TABLE_JSON : STRING_TABLE_CSV, writePath);
}

void StringTableRecodeCommand(const char* text, bool toUtf8)
{
    const std::string path = PathOf(text);
    char* data = nullptr;
    const size_t size = HelperReadFile(&data, path.c_str());
    if (!data)
        return;
    char16_t* wide = nullptr;
    char* converted = nullptr;
    // Recoding goes through UTF-16, and the file is written only after both conversions gave text,
    // so an empty or unconvertible file stays untouched.
    if (size > 0 && MultiByteToWide(toUtf8 ? STRING_TABLE_8BIT_CODE_PAGE : CP_UTF8, data, &wide) > 0 && wide)
    {
        const int64_t length =
            WideToMultiByte(toUtf8 ? CP_UTF8 : STRING_TABLE_8BIT_CODE_PAGE, wide, &converted);
        if (length > 0 && converted)
            HelperWriteFile(converted, static_cast<size_t>(length), path.c_str());
    }
    // Reached on failed conversions too; freeing a pointer that is still null does nothing.
    std::free(converted);
    std::free(wide);
    std::free(data);
}

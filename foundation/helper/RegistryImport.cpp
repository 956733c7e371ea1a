/*
 * Turns a registry export file into a list of steps and then carries them out in order. The parser
 * first decodes the content to UTF-8, joins continued lines, and reads sections and entries into
 * RegistryFileStep records, where an entry takes its key path from the step before it. Nothing is
 * written until the whole file has parsed. Applying goes through the registry helpers, and there
 * is no rollback: when a step fails, the changes of earlier steps remain.
 */
#include "foundation/helper/RegistryImport.h"

#include "foundation/helper/CodePage.h"
#include "foundation/helper/Encoding.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/RegistryHelper.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/StringUtil.h"
#include "platform/Environment.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace
{
// Room for an expanded text value.
constexpr uint32_t kExpandRoom = 0x28100;

constexpr char kHeader5[] = "Windows Registry Editor Version 5.00";
constexpr char kHeader4[] = "REGEDIT4";

// Gives the C-style blocks from WideToMultiByte and HelperReadFile an owner, so that early returns
// and exceptions release them too.
struct FreeBlock
{
    void operator()(void* block) const { std::free(block); }
};

// UTF-16 LE units to UTF-8; zero units are kept as zero bytes.
bool WideToText(const char* bytes, size_t size, std::string& text)
{
    if (size % 2)
        return false;
    text.clear();
    std::u16string piece;
    // WideToMultiByte gets a terminated string and so cannot see past a zero unit. The text is
    // therefore converted in pieces between the zeros, and the loop puts the zeros back. The units
    // "a", 0, "b", 0, 0 become the 5 bytes "a\0b\0\0", which keeps the structure of a REG_MULTI_SZ
    // list.
    auto flush = [&]
    {
        if (piece.empty())
            return true;
        char* converted = nullptr;
        const int64_t length = WideToMultiByte(CP_UTF8, piece.c_str(), &converted);
        std::unique_ptr<char, FreeBlock> owner(converted);
        if (!converted)
            return false;
        text.append(converted, static_cast<size_t>(length));
        piece.clear();
        return true;
    };
    for (size_t i = 0; i < size; i += 2)
    {
        // Low byte first. Without the unsigned casts a byte such as 0xE9 would be sign-extended
        // and spoil the upper half of the unit.
        const char16_t unit = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                                    static_cast<unsigned char>(bytes[i + 1]) << 8);
        if (unit)
            piece.push_back(unit);
        else if (!flush())
            return false;
        else
            text.push_back('\0');
    }
    // Converts what follows the last zero, or the whole text when it has none.
    return flush();
}

// The file content as UTF-8 text; wide tells whether it was UTF-16.
bool DecodeContent(const char* bytes, size_t size, std::string& text, bool& wide)
{
    wide = false;
    // A byte order mark decides first. Without one, a zero byte followed by a non-zero byte means
    // UTF-16: "RE" is stored as 52 00 45 00, and the pair 00 45 gives it away. Zeros that merely
    // pad the end of a narrow file have no non-zero byte after them and do not count.
    if (size >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE)
        wide = true, bytes += 2, size -= 2;
    else if (size >= 3 && std::memcmp(bytes, "\xEF\xBB\xBF", 3) == 0)
        bytes += 3, size -= 3;
    else
        for (size_t i = 0; i + 1 < size && !wide; ++i)
            wide = bytes[i] == '\0' && bytes[i + 1] != '\0';
    if (!wide)
    {
        text.assign(bytes, size);
        return true;
    }
    // WideToText rejects an odd size, so a stray last byte is dropped here rather than failing the
    // whole file.
    if (!WideToText(bytes, size & ~static_cast<size_t>(1), text))
        return false;
    // Padding zeros at the end go; none may be left inside the text.
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    // Later steps pass names and paths on as C strings, which a zero inside the text would cut
    // short.
    return text.find('\0') == std::string::npos;
}

std::string_view TrimLeft(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    return text;
}

std::string_view Trim(std::string_view text)
{
    text = TrimLeft(text);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

bool StartsNoCase(std::string_view text, const char* prefix)
{
    const size_t n = std::strlen(prefix);
    // The view need not be terminated, so the part to compare is copied into a string first.
    return text.size() >= n && StrCompareNoCaseN(std::string(text.substr(0, n)).c_str(), prefix, n) == 0;
}

// A quoted text from its opening quote; "\" takes the next character as it
// is.  rest receives what follows the closing quote.
bool Unquote(std::string_view text, std::string& out, std::string_view& rest)
{
    out.clear();
    // Starts behind the opening quote, which the caller has already seen.
    for (size_t i = 1; i < text.size(); ++i)
    {
        if (text[i] == '"')
        {
            rest = text.substr(i + 1);
            return true;
        }
        if (text[i] == '\\' && i + 1 < text.size())
            ++i;
        out.push_back(text[i]);
    }
    return false;
}

// The same escape rule as Unquote for text without quotes; a single "\" at the very end is kept.
std::string Unescape(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '\\' && i + 1 < text.size())
            ++i;
        out.push_back(text[i]);
    }
    return out;
}

bool ParseHexNumber(std::string_view digits, size_t maxDigits, uint32_t& number)
{
    // Both callers allow at most 8 digits, which fill 32 bits exactly, so the shift below loses
    // nothing.
    if (digits.empty() || digits.size() > maxDigits)
        return false;
    number = 0;
    for (char c : digits)
    {
        const int value = HexDigitValue(c);
        if (value < 0)
            return false;
        number = number << 4 | static_cast<uint32_t>(value);
    }
    return true;
}

// "01,02, ff" into bytes; items of one or two hex digits.
bool ParseBytes(std::string_view list, std::string& bytes)
{
    bytes.clear();
    while (!list.empty())
    {
        const size_t comma = list.find(',');
        const std::string_view item = Trim(list.substr(0, comma));
        uint32_t value = 0;
        // Empty items are passed over, so "01,,02," gives two bytes and a trailing comma does no
        // harm. An item of three digits fails the whole list.
        if (!item.empty())
        {
            if (!ParseHexNumber(item, 2, value))
                return false;
            bytes.push_back(static_cast<char>(value));
        }
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return true;
}

// Types whose bytes a version 5 file lists as UTF-16, while the registry here holds UTF-8 text.
bool IsWideTextType(uint32_t type)
{
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// The value part of an entry line into the step.
bool ParseValue(std::string_view value, bool version5, RegistryFileStep& step)
{
    value = Trim(value);
    // A deletion is a bare "-" and nothing else: "-5" falls through to plain text, and a quoted
    // "-" is stored as text.
    if (value == "-")
    {
        step.kind = RegistryFileStep::Kind::DeleteValue;
        return true;
    }
    if (!value.empty() && value.front() == '"')
    {
        std::string_view rest;
        step.kind = RegistryFileStep::Kind::SetText;
        step.type = REG_SZ;
        // Only blanks may follow the closing quote; "a" b is a syntax error, not a longer text.
        return Unquote(value, step.data, rest) && Trim(rest).empty();
    }
    if (StartsNoCase(value, "dword:"))
    {
        uint32_t number = 0;
        if (!ParseHexNumber(Trim(value.substr(6)), 8, number))
            return false;
        step.kind = RegistryFileStep::Kind::SetValue;
        step.type = REG_DWORD;
        step.data.clear();
        // The number is stored as registry bytes, lowest first: dword:00000102 becomes 02 01 00
        // 00. ApplyStep puts it together again.
        for (int i = 0; i < 4; ++i)
            step.data.push_back(static_cast<char>(number >> (8 * i)));
        return true;
    }
    if (StartsNoCase(value, "hex"))
    {
        std::string_view rest = value.substr(3);
        uint32_t type = REG_BINARY;
        // The type in brackets is itself hex: "hex(2):" is type 2, REG_EXPAND_SZ. Without brackets
        // the bytes are REG_BINARY.
        if (!rest.empty() && rest.front() == '(')
        {
            const size_t close = rest.find(')');
            if (close == std::string_view::npos || !ParseHexNumber(rest.substr(1, close - 1), 8, type))
                return false;
            rest.remove_prefix(close + 1);
        }
        // A value that begins with "hex" but does not go on to ":" is an error; it does not fall
        // back to plain text.
        if (rest.empty() || rest.front() != ':')
            return false;
        std::string bytes;
        if (!ParseBytes(rest.substr(1), bytes))
            return false;
        step.kind = RegistryFileStep::Kind::SetValue;
        step.type = type;
        // Version 5 text bytes are turned into UTF-8, and an odd number of them is a syntax error.
        // In a REGEDIT4 file the bytes already are narrow text and are stored unchanged.
        if (version5 && IsWideTextType(type))
            return WideToText(bytes.data(), bytes.size(), step.data);
        step.data = std::move(bytes);
        return true;
    }
    // Anything else is text as it stands.
    step.kind = RegistryFileStep::Kind::SetText;
    step.type = REG_SZ;
    step.data = Unescape(value);
    return true;
}

// One entry line: name, "=", value.
bool ParseEntry(std::string_view line, bool version5, RegistryFileStep& step)
{
    std::string_view rest;
    // The line must not be empty; the parser skips empty lines before it calls. A quoted name may
    // contain "=", an unquoted one, such as "@", ends at the first "=".
    if (line.front() == '"')
    {
        if (!Unquote(line, step.name, rest))
            return false;
    }
    else
    {
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            return false;
        step.name = Unescape(Trim(line.substr(0, equals)));
        rest = line.substr(equals);
    }
    rest = TrimLeft(rest);
    if (rest.empty() || rest.front() != '=')
        return false;
    return ParseValue(rest.substr(1), version5, step);
}

// Splits the text into lines, joining lines that end in "\" with the next.
std::vector<std::pair<size_t, std::string>> LogicalLines(const std::string& text)
{
    std::vector<std::pair<size_t, std::string>> lines;
    std::string pending;
    size_t pendingLine = 0;
    size_t number = 0;
    size_t at = 0;
    // Ctrl+Z is the old end-of-file mark of text files; what follows it is ignored. Without one,
    // find gives npos and the minimum is the full size.
    const size_t end = std::min(text.size(), text.find('\x1A'));
    while (at < end)
    {
        size_t stop = text.find_first_of("\r\n", at);
        if (stop == std::string::npos || stop > end)
            stop = end;
        std::string_view line(text.data() + at, stop - at);
        at = stop;
        // CR LF counts as one line end, so that the numbers match those of an editor.
        if (at < end && text[at] == '\r' && at + 1 < end && text[at + 1] == '\n')
            ++at;
        if (at < end)
            ++at;
        ++number;
        if (pending.empty())
            pendingLine = number;
        else
            line = TrimLeft(line);
        const std::string_view trimmed = Trim(line);
        if (!trimmed.empty() && trimmed.back() == '\\' && trimmed.front() != ';' && trimmed.front() != '[')
        {
            pending.append(trimmed.substr(0, trimmed.size() - 1));
            continue;
        }
        pending.append(line);
        lines.emplace_back(pendingLine, std::move(pending));
        // A moved-from string has no guaranteed content, and the test for a new logical line
        // relies on an empty one.
        pending.clear();
    }
    // The file ended on a continued line; what was gathered still counts as a line.
    if (!pending.empty())
        lines.emplace_back(pendingLine, std::move(pending));
    return lines;
}

// A section header "[...]" or "[-...]"; the key path must hold a key after
// the root name.
bool ParseSection(std::string_view line, RegistryFileStep& step)
{
    // The last "]" closes the header, so a key name may contain "]" itself: [HKCU\a]b] names the
    // key "a]b".
    const size_t close = line.rfind(']');
    if (close == std::string_view::npos)
        return false;
    std::string_view path = Trim(line.substr(1, close - 1));
    step.kind = RegistryFileStep::Kind::CreateKey;
    if (!path.empty() && path.front() == '-')
    {
        step.kind = RegistryFileStep::Kind::DeleteKey;
        path.remove_prefix(1);
    }
    // Trailing "\" are cut so that the path ends in a key name; the deleting step adds back the
    // single one it needs.
    while (!path.empty() && path.back() == '\\')
        path.remove_suffix(1);
    step.keyPath = path;
    const char* keyPath = RegistrySkipRootName(step.keyPath.c_str());
    // A root name alone, as in [HKLM], is a syntax error, so no section can create or delete a
    // whole hive. ApplyStep relies on this check for a key path that is not null.
    return keyPath && *keyPath && *keyPath != '\\';
}

// The text with "%NAME%" references expanded, when the result fits.
std::string Expanded(const std::string& text)
{
    // Most of the cost is the large buffer, so text without "%" skips it.
    if (text.find('%') == std::string::npos)
        return text;
    std::vector<char> out(kExpandRoom);
    const uint32_t needed = ExpandEnvironmentStrings(text.c_str(), out.data(), kExpandRoom);
    return needed && needed <= kExpandRoom ? std::string(out.data()) : text;
}

int32_t ApplyStep(const RegistryFileStep& step)
{
    const HKEY root = RegistryRootFromPath(step.keyPath.c_str());
    const char* keyPath = RegistrySkipRootName(step.keyPath.c_str());
    switch (step.kind)
    {
    case RegistryFileStep::Kind::CreateKey:
    {
        HKEY key = nullptr;
        const int32_t rc = RegCreateKeyExA(root, keyPath, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                           nullptr, &key, nullptr);
        if (rc == 0)
            RegCloseKey(key);
        return rc;
    }
    case RegistryFileStep::Kind::DeleteKey:
    {
        // What is not there counts as deleted.
        const int32_t rc = RegistryDeletePath((step.keyPath + "\\").c_str());
        // The added "\" makes RegistryDeletePath take the last component as a key. Without it,
        // that component would be read as a value name.
        return rc == ERROR_FILE_NOT_FOUND ? 0 : rc;
    }
    case RegistryFileStep::Kind::DeleteValue:
    {
        const bool isDefault = StrCompareNoCase(step.name.c_str(), "@") == 0;
        // The name passed is never null, which matters because null would make RegistryDelete
        // remove the whole key.
        const int32_t rc = RegistryDelete(root, keyPath, isDefault ? "" : step.name.c_str());
        return rc == ERROR_FILE_NOT_FOUND ? 0 : rc;
    }
    case RegistryFileStep::Kind::SetText:
        // References are expanded now, with the environment of the importing process, and the
        // result is stored as plain REG_SZ. With the name "@" and an empty text, RegistrySetString
        // removes the default value.
        return RegistrySetString(root, keyPath, step.name.c_str(), Expanded(step.data).c_str());
    case RegistryFileStep::Kind::SetValue:
    default:
    {
        const char* name = StrCompareNoCase(step.name.c_str(), "@") == 0 ? "" : step.name.c_str();
        // A complete DWORD goes through RegistrySetDword so that the trace shows its number. Bytes
        // 02 01 00 00 are read from the top down and give 258. A REG_DWORD of another length,
        // possible through "hex(4):", is written byte for byte below.
        if (step.type == REG_DWORD && step.data.size() == 4)
        {
            uint32_t number = 0;
            for (int i = 3; i >= 0; --i)
                number = number << 8 | static_cast<unsigned char>(step.data[static_cast<size_t>(i)]);
            return RegistrySetDword(root, keyPath, name, number);
        }
        TraceWrite("Registry - Set '%s\\%s' %d bytes of data", keyPath, name, step.data.size());
        return RegistryWrite(root, keyPath, name, step.type, step.data.data(),
                             static_cast<uint32_t>(step.data.size()));
    }
    }
}
} // namespace

bool RegistryParseExportFile(const char* bytes, size_t size, std::vector<RegistryFileStep>& steps,
                             size_t* errorLine)
{
    steps.clear();
    if (errorLine)
        *errorLine = 0;
    try
    {
        std::string text;
        bool wide = false;
        if (!bytes || !DecodeContent(bytes, size, text, wide))
            return false;
        // UTF-16 content counts as version 5 until a header line says otherwise.
        bool version5 = wide;
        bool sawContent = false;
        bool inKey = false; // false before the first key and inside a deleted key
        for (const auto& [number, content] : LogicalLines(text))
        {
            const std::string_view line = Trim(content);
            if (line.empty() || line.front() == ';')
                continue;
            // Only the first line that is neither empty nor a comment can be the header, and it
            // must match exactly. Another first line changes nothing and is skipped further down
            // if it is no section.
            if (!sawContent)
            {
                sawContent = true;
                if (line == kHeader5)
                    version5 = true;
                else if (line == kHeader4)
                    version5 = false;
            }
            RegistryFileStep step;
            step.line = number;
            if (line.front() == '[')
            {
                if (!ParseSection(line, step))
                {
                    if (errorLine)
                        *errorLine = number;
                    return false;
                }
                inKey = step.kind == RegistryFileStep::Kind::CreateKey;
                steps.push_back(std::move(step));
                continue;
            }
            if (steps.empty())
                continue; // the header, and anything else before the first key
            // Entries under a deleted key are parsed as well, so a syntax error among them still
            // rejects the file before anything is changed.
            if (!ParseEntry(line, version5, step))
            {
                if (errorLine)
                    *errorLine = number;
                return false;
            }
            if (!inKey)
                continue; // values listed under a deleted key have no key to go to
            // The last step is either the section itself or an earlier entry of it, and both hold
            // the key path.
            step.keyPath = steps.back().keyPath;
            steps.push_back(std::move(step));
        }
        return true;
    }
    catch (...)
    {
        steps.clear();
        return false;
    }
}

bool RegistryImportFile(const char* path)
{
    char* content = nullptr;
    const size_t size = HelperReadFile(&content, path);
    std::unique_ptr<char, FreeBlock> owner(content);
    if (!content)
    {
        TraceWrite("Registry - Import failed to read '%s'", path ? path : "");
        return false;
    }
    std::vector<RegistryFileStep> steps;
    size_t errorLine = 0;
    if (!RegistryParseExportFile(content, size, steps, &errorLine))
    {
        TraceWrite("Registry - Import failed '%s' line %d", path, errorLine);
        return false;
    }
    for (const RegistryFileStep& step : steps)
    {
        int32_t rc = 0;
        // ApplyStep builds strings and an expansion buffer that can throw; the exception becomes
        // an error code, so it is traced with its line like other failures.
        try
        {
            rc = ApplyStep(step);
        }
        catch (...)
        {
            rc = ERROR_OUTOFMEMORY;
        }
        if (rc != 0)
        {
            TraceWrite("Registry - Import failed '%s' line %d (0x%.8X)", path, step.line, rc);
            return false;
        }
    }
    return true;
}

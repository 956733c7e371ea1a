/*
 * Converts whole files in place, picked by a command text or called directly. EncodingCommand
 * matches the start of the text against a table and passes the remaining path to a file function.
 * Each of those hands ConvertFile a lambda that builds the new content in memory; ConvertFile does
 * the reading, the checks and the writing back. Because the write comes last, an error in reading
 * or converting leaves the file untouched. Failures of file access are turned from errno into
 * Windows error codes.
 */
#include "foundation/helper/EncodingCommands.h"

#include "foundation/helper/Encoding.h"
#include "foundation/helper/FileUtil.h"
#include "foundation/helper/HtmlInline.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace
{
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidData = 13;
constexpr uint32_t kErrorWriteFault = 29;
constexpr uint32_t kErrorReadFault = 30;
constexpr uint32_t kErrorInvalidParameter = 87;

// Maps the errno values with a matching Windows code; any other value, 0 included, gives the
// caller's own read or write fault.
uint32_t ErrorOfErrno(int error, uint32_t otherwise)
{
    if (error == ENOENT || error == ENOTDIR)
        return kErrorFileNotFound;
    if (error == EACCES || error == EPERM || error == EISDIR)
        return kErrorAccessDenied;
    return otherwise;
}

// Whole-file reading and writing in binary; 0 or the error code.
uint32_t ReadWholeFile(const std::string& path, std::string& content)
{
    content.clear();
    char* block;
    // Cleared first so that a value left by an earlier call is not taken for the cause of this
    // failure.
    errno = 0;
    size_t size = HelperReadFile(&block, path.c_str());
    if (!block)
        return ErrorOfErrno(errno, kErrorReadFault);
    content.assign(block, size);
    free(block);
    return 0;
}

// Fits ReadWholeFile to the yes-or-no callback that the HTML inliners take; the error code is
// dropped.
bool ReadReference(const std::string& path, std::string& content)
{
    return ReadWholeFile(path, content) == 0;
}

uint32_t WriteWholeFile(const std::string& path, std::string_view content)
{
    errno = 0;
    if (HelperWriteFile(content.data(), content.size(), path.c_str()))
        return 0;
    return ErrorOfErrno(errno, kErrorWriteFault);
}

// Reads the file, converts a non-empty content and writes the result back.
// convert returns 0 or an error that leaves the file alone.
template <typename Convert> uint32_t ConvertFile(const char* path, Convert convert)
{
    if (!path || !*path)
        return kErrorInvalidParameter;
    std::string content;
    if (uint32_t error = ReadWholeFile(path, content))
        return error;
    // An empty file is a success without conversion or writing, so the decoders never report it as
    // invalid data.
    if (content.empty())
        return 0;
    std::string result;
    if (uint32_t error = convert(content, result))
        return error;
    // Reached only when convert returned 0, with the old content fully read, so the same path can
    // be overwritten.
    return WriteWholeFile(path, result);
}

// The path after a command word: the rest, without enclosing quotes.
std::string CommandPath(std::string_view rest)
{
    // The size test keeps a lone quote from being taken as both the opening and the closing one.
    if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"')
        rest = rest.substr(1, rest.size() - 2);
    return std::string(rest);
}
} // namespace

uint32_t Base64File(const char* path, bool encode)
{
    return ConvertFile(path,
                       [encode](const std::string& content, std::string& result) -> uint32_t
                       {
                           if (encode)
                           {
                               // Base64Encode insists on room for a terminator; the second resize
                               // cuts it off so it does not get into the file. A 3-byte file needs
                               // 5 bytes here and ends up with 4.
                               result.resize(Base64EncodedLength(content.size()) + 1);
                               int64_t length =
                                   Base64Encode(result.data(), result.size(), content.data(), content.size());
                               result.resize(static_cast<size_t>(length));
                               return 0;
                           }
                           // Decoding never gives more bytes than there are characters, so the
                           // size suffices and a count of 0, no complete byte found, is what leads
                           // to the error.
                           result.resize(content.size());
                           int64_t count =
                               Base64Decode(result.data(), result.size(), content.data(), content.size());
                           if (count <= 0)
                               return kErrorInvalidData;
                           result.resize(static_cast<size_t>(count));
                           return 0;
                       });
}

uint32_t HexFile(const char* path, bool encode)
{
    return ConvertFile(path,
                       [encode](const std::string& content, std::string& result) -> uint32_t
                       {
                           if (encode)
                           {
                               // Exactly two characters per byte, which makes HexEncode leave out
                               // its terminator.
                               result.resize(2 * content.size());
                               HexEncode(content.data(), content.size(), result.data(), result.size());
                               return 0;
                           }
                           // Separators and a prefix only lower the number of digits, so half the
                           // characters is the upper limit for the bytes.
                           result.resize(content.size() / 2);
                           int64_t count =
                               HexDecode(content.data(), content.size(), result.data(), result.size());
                           if (count <= 0)
                               return kErrorInvalidData;
                           result.resize(static_cast<size_t>(count));
                           return 0;
                       });
}

uint32_t HtmlCompactFile(const char* path)
{
    // The folder is worked out before ConvertFile checks the path, so null is replaced by an empty
    // text here; ConvertFile then returns the parameter error.
    std::string folder = HtmlFolderOf(path ? path : "");
    return ConvertFile(path,
                       [&folder](const std::string& content, std::string& result) -> uint32_t
                       {
                           result = content;
                           // Both steps change the same result, so the scripts are looked for in
                           // the text that already holds the inlined stylesheets.
                           HtmlInlineStyles(result, folder, ReadReference);
                           HtmlInlineScripts(result, folder, ReadReference);
                           return 0;
                       });
}

uint32_t HtmlImagesFile(const char* path)
{
    std::string folder = HtmlFolderOf(path ? path : "");
    return ConvertFile(path,
                       [&folder](const std::string& content, std::string& result) -> uint32_t
                       {
                           result = content;
                           HtmlInlineImages(result, folder, ReadReference);
                           return 0;
                       });
}

uint32_t EncodingCommand(const char* text)
{
    // A command word with its trailing blank, and the function that gets the path behind it. The
    // blank is part of the match, so "-hex encode" alone is an unknown command.
    struct Command
    {
        std::string_view word;
        uint32_t (*run)(const char* path);
    };
    static const Command kCommands[] = {
        {"-base64 encode ", [](const char* path) { return Base64File(path, true); }},
        {"-base64 decode ", [](const char* path) { return Base64File(path, false); }},
        {"-hex encode ", [](const char* path) { return HexFile(path, true); }},
        {"-hex decode ", [](const char* path) { return HexFile(path, false); }},
        {"-html compact ", HtmlCompactFile},
        {"-html images ", HtmlImagesFile},
    };
    std::string_view line = text ? text : "";
    // No word is the start of another, so the table order does not matter. The temporary path
    // string lives until run returns. For example, -hex encode "my file.bin" calls HexFile with my
    // file.bin and true.
    for (const Command& command : kCommands)
        if (line.substr(0, command.word.size()) == command.word)
            return command.run(CommandPath(line.substr(command.word.size())).c_str());
    return kErrorInvalidParameter;
}

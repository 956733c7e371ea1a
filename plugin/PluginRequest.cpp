// Request texts of the stdio host: unwrapping, decoding, the commands and
// the reply.
#include "plugin/PluginRequest.h"

#include "foundation/helper/Encoding.h"
#include "foundation/util/SecureWipe.h"
#include "foundation/util/StringUtil.h"
#include "plugin/PlgApi.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

// The JSON wrapping: {"text":"...."} with nothing between its parts.
const char kJsonOpen[] = "{\"text\":\"";
const char kJsonClose[] = "\"}";
// sizeof counts the terminating zero, so one is taken off: the opening is 9 characters long and
// the close 2.
constexpr size_t kJsonOpenLength = sizeof kJsonOpen - 1;
constexpr size_t kJsonCloseLength = sizeof kJsonClose - 1;

// Clears a text that may carry secrets (passwords written through
// "setproperty") before its memory is given back.
struct WipeOnExit
{
    // A reference, so the text has to outlive the guard: declare the guard after its string, since
    // locals are destroyed in reverse order. The wipe covers what the string holds at that moment.
    std::string& text;
    ~WipeOnExit() { SecureWipe(text.data(), text.size()); }
};

enum class Coding
{
    None,
    Base64,
    Hex
};

bool IsBase64Letter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Base64 as a writer makes it: letters of the alphabet, at most two '=' at
// the end, and no single letter left over in the last group.
bool IsValidBase64(const std::string& text)
{
    // Padding is stripped first and may be missing: "TWE=" and "TWE" both leave 3 letters and
    // pass. Five letters leave one over, whose 6 bits cannot make a byte, so they are refused. An
    // empty text is valid.
    size_t end = text.size();
    for (int pad = 0; pad < 2 && end > 0 && text[end - 1] == '='; ++pad)
        --end;
    for (size_t i = 0; i < end; ++i)
        if (!IsBase64Letter(text[i]))
            return false;
    return end % 4 != 1;
}

// Decodes Base64 into bytes; false for text that is not valid Base64.
bool DecodeBase64(const std::string& text, std::string& bytes)
{
    if (!IsValidBase64(text))
        return false;
    // Room for 3 bytes per full group and 3 more for an unpadded last group: 7 letters give 7 / 4
    // * 3 + 3 = 6 for 5 decoded bytes.
    bytes.assign(text.size() / 4 * 3 + 3, 0);
    const int64_t count = Base64Decode(bytes.data(), bytes.size(), text.data(), text.size());
    if (count < 0)
        return false;
    bytes.resize(static_cast<size_t>(count));
    return true;
}

std::string EncodeBase64(const void* bytes, size_t count)
{
    std::string text(Base64EncodedLength(count) + 1, 0);
    const int64_t length = Base64Encode(text.data(), text.size(), bytes, count);
    text.resize(length < 0 ? 0 : static_cast<size_t>(length));
    return text;
}

std::string EncodeHex(const void* bytes, size_t count)
{
    std::string text(2 * count + 1, 0);
    const int64_t length = HexEncode(bytes, count, text.data(), text.size());
    text.resize(length < 0 ? 0 : static_cast<size_t>(length));
    return text;
}

// Removes a JSON or quote wrapping; true when there was one.
bool Unwrap(std::string& request)
{
    const size_t size = request.size();
    // The length is tested first so that the opening and the close cannot overlap and the
    // subtraction cannot wrap below zero. An empty text in the JSON wrapping, 11 characters,
    // leaves an empty request.
    if (size >= kJsonOpenLength + kJsonCloseLength && request.compare(0, kJsonOpenLength, kJsonOpen) == 0 &&
        request.compare(size - kJsonCloseLength, kJsonCloseLength, kJsonClose) == 0)
    {
        request = request.substr(kJsonOpenLength, size - kJsonOpenLength - kJsonCloseLength);
        return true;
    }
    if (size > 2 && request.front() == '"' && request.back() == '"')
    {
        request = request.substr(1, size - 2);
        return true;
    }
    return false;
}

// Removes an encoding prefix and decodes the rest; the mode and the
// separator are noted for the reply.  Base64 that cannot be decoded stays as
// it is.
Coding Decode(std::string& request, char& separator)
{
    // Three letters, the separator and at least one character of content are needed; anything
    // shorter is read as plain commands.
    if (request.size() < 5)
        return Coding::None;
    Coding coding = Coding::None;
    if (request.compare(0, 3, "B64") == 0)
        coding = Coding::Base64;
    else if (request.compare(0, 3, "HEX") == 0)
        coding = Coding::Hex;
    else
        return Coding::None;
    separator = request[3];
    std::string rest = request.substr(4);
    WipeOnExit wipeRest{rest};
    std::string bytes;
    if (coding == Coding::Base64)
    {
        // Text kept undecoded is run as commands, yet the coding stays Base64, so the reply is
        // still encoded.
        if (!DecodeBase64(rest, bytes))
            bytes = rest;
    }
    else
    {
        bytes.assign(rest.size() / 2 + 1, 0);
        const int64_t count = HexDecode(rest.data(), rest.size(), bytes.data(), bytes.size());
        bytes.resize(count < 0 ? 0 : static_cast<size_t>(count));
    }
    // Wiped before the move, which gives up the old buffer without clearing it.
    SecureWipe(request.data(), request.size());
    request = std::move(bytes);
    return coding;
}

// The name as the engine gets it: "%20" read as a blank.
std::string EngineName(const std::string& name)
{
    std::string text = name;
    // One pass is enough, as an inserted blank cannot begin another "%20": "a%20b" becomes "a b".
    for (size_t at = text.find("%20"); at != std::string::npos; at = text.find("%20", at + 1))
        text.replace(at, 3, " ");
    return text;
}

bool VerbIs(const std::string& verb, const char* name)
{
    return StrCompareNoCase(verb.c_str(), name) == 0;
}

bool AppendPart(CBuffer& reply, std::string& part)
{
    // Append gives 0 on success. The part is wiped either way, since it may carry a property's
    // value.
    const bool added = reply.Append(part.data(), part.size()) == 0;
    SecureWipe(part.data(), part.size());
    return added;
}

} // namespace

// The reply part repeats the name as it was sent, "%20" included, so that the reply still splits
// at its blanks; the engine gets the decoded name. A verb that no branch knows is echoed with its
// name and value and makes no engine call.
bool PluginProcessCommand(void* handle, const std::string& verb, const std::string& name,
                          const std::string* value, CBuffer& reply)
{
    const std::string engineName = EngineName(name);
    std::string part;
    if (VerbIs(verb, "getproperty"))
    {
        const char* text = PlgGetProperty(handle, engineName.c_str());
        if (!text || !*text)
            return false;
        part = "getproperty " + name + " " + EncodeBase64(text, std::strlen(text)) + ";";
    }
    else if (VerbIs(verb, "setproperty"))
    {
        std::string bytes;
        // Stands before the decoding so that the early return wipes the bytes too. Without a value
        // the property is set to an empty text.
        WipeOnExit wipeBytes{bytes};
        if (value && !DecodeBase64(*value, bytes))
            return false;
        PlgSetProperty(handle, engineName.c_str(), bytes.c_str());
        part = "setproperty " + name + " 0;";
    }
    else if (VerbIs(verb, "enumproperty"))
    {
        part = "enumproperty " + name;
        // Items are asked for by their index as text until the first null or empty one, 1000 at
        // most. With none, the part is just the verb, the name and ';'.
        for (int index = 0; index <= 999; ++index)
        {
            const char* item = PlgEnumProperty(handle, engineName.c_str(), std::to_string(index).c_str());
            if (!item || !*item)
                break;
            part += " " + EncodeBase64(item, std::strlen(item));
        }
        part += ";";
    }
    else if (VerbIs(verb, "invoke"))
        part = "invoke " + name + " " + std::to_string(PlgInvoke(handle, engineName.c_str())) + ";";
    else
        part = verb + " " + name + (value ? " " + *value : std::string()) + ";";
    return AppendPart(reply, part);
}

// The wrapping comes off before the encoding, as the prefix stands inside the quotes, and the
// reply is rebuilt in the opposite order. A command that adds no part does not stop the ones
// behind it.
std::optional<std::string> PluginProcessRequest(void* handle, std::string request)
{
    WipeOnExit wipeRequest{request};
    if (request.empty())
        return std::nullopt;
    const bool quoted = Unwrap(request);
    char separator = 0;
    const Coding coding = Decode(request, separator);

    CBuffer reply;
    size_t start = 0;
    while (start < request.size())
    {
        size_t end = request.find(';', start);
        if (end == std::string::npos)
            end = request.size();
        std::string command = request.substr(start, end - start);
        WipeOnExit wipeCommand{command};
        start = end + 1;
        const size_t verbEnd = command.find(' ');
        // Without a blank there is no name, so the piece is skipped without a reply; this also
        // covers the empty piece behind a final ';'.
        if (verbEnd == std::string::npos)
            continue;
        const size_t nameEnd = command.find(' ', verbEnd + 1);
        const std::string verb = command.substr(0, verbEnd);
        // For "invoke Sign 1 2" verbEnd is 6 and nameEnd is 11, so the name is the 4 characters
        // "Sign" and the value is "1 2", blanks kept.
        const std::string name = command.substr(
            verbEnd + 1, nameEnd == std::string::npos ? std::string::npos : nameEnd - verbEnd - 1);
        if (nameEnd == std::string::npos)
            PluginProcessCommand(handle, verb, name, nullptr, reply);
        else
        {
            std::string value = command.substr(nameEnd + 1);
            WipeOnExit wipeValue{value};
            PluginProcessCommand(handle, verb, name, &value, reply);
        }
    }

    const char* bytes = reinterpret_cast<const char*>(reply.data);
    const size_t length = static_cast<size_t>(reply.length);
    std::string text;
    if (coding == Coding::None)
        text.assign(bytes ? bytes : "", length);
    else
        text = std::string(coding == Coding::Base64 ? "B64" : "HEX") + separator +
               (coding == Coding::Base64 ? EncodeBase64(bytes, length) : EncodeHex(bytes, length));
    if (quoted)
        text = '"' + text + '"';
    // The stdio host takes the frame's length with strlen but writes the whole string, so a NUL
    // inside would make the prefix and the bytes sent disagree.
    if (text.find('\0') != std::string::npos)
        return std::nullopt;
    return text;
}

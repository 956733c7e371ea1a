// The reset values that derived profiles use when they reset a token: the
// items of the process variable <prefix>reset ("name=value,name=value"),
// else the section [Reset] of the configuration; file contents by path and
// the list of files to delete.
#include "pkcs11/profiles/CProfile.h"

#include "foundation/config/CConfig.h"
#include "foundation/helper/Encoding.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "foundation/util/StringUtil.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

// The text of a reset value; false when there is none.
bool FindResetText(const char* name, std::string* text)
{
    // The variable is looked up again on each call, so nothing is cached between two reset values.
    const std::string variableName = std::string(ProductIdentityPrefix()) + "reset";
    const char* variable = std::getenv(variableName.c_str());
    if (variable != nullptr && *variable != '\0')
    {
        const std::string items = variable;
        size_t start = 0;
        // The bound includes the size because the last item leaves start one past it: "a=1,b=2"
        // has 7 characters and start goes 0, 4, 8.
        while (start <= items.size())
        {
            size_t end = items.find(',', start);
            if (end == std::string::npos)
                end = items.size();
            const std::string item = items.substr(start, end - start);
            const size_t equals = item.find('=');
            // The first '=' splits the item, so a value may itself contain '=', but not a comma.
            // Names match without regard to case, and the first match wins.
            if (equals != std::string::npos && StrCompareNoCase(item.substr(0, equals).c_str(), name) == 0)
            {
                *text = item.substr(equals + 1);
                return true;
            }
            start = end + 1;
        }
        // A non-empty variable replaces the configuration altogether: a name it lacks has no
        // value, even if [Reset] holds one.
        return false;
    }
    CConfig config;
    if (config.OpenLocalGlobal(0) != CKR_OK && !config.IsOpen())
        return false;
    std::string value(CONFIG_VALUE_SIZE, '\0');
    if (config.GetString("Reset", name, value.data(), value.size(), false) != CKR_OK)
        return false;
    // The buffer was filled with zeros to its full size, so the text is cut at its first zero
    // byte.
    value.resize(std::strlen(value.c_str()));
    *text = value;
    return true;
}

} // namespace

// On entry output->length is the room, on success the length of the content. A false return leaves
// the length as it was, so callers can keep their own default.
bool CProfile::GetResetValue(const char* name, CBuffer* output, uint8_t fill, bool decodeHex)
{
    if (name == nullptr || output == nullptr)
        return false;
    std::string text;
    if (!FindResetText(name, &text))
        return false;
    const uint64_t room = std::min(output->length, output->capacity);
    if (!decodeHex)
    {
        // Plain text longer than the room is cut without an error, and no terminator is added.
        const uint64_t copied = std::min<uint64_t>(text.size(), room);
        if (copied != 0)
            std::memcpy(output->data, text.data(), copied);
        output->length = copied;
        return true;
    }
    // Hex digits past the room are not read; a value that is not hexadecimal
    // (or ends in half a byte) gives no content at all.
    const int64_t decoded =
        HexDecodeStrict(text.data(), std::min<uint64_t>(text.size(), 2 * room), output->data, room);
    if (decoded < 0)
    {
        TraceWrite("Profile - Bad reset value '%s'", name);
        return false;
    }
    // An empty value counts as no value, rather than as a block made of fill bytes alone.
    if (decoded == 0)
        return false;
    // The content is brought to the full room: with room 8 and the text "0102", two bytes are
    // decoded, six fill bytes follow and the length becomes 8.
    std::memset(output->data + decoded, fill, room - decoded);
    output->length = room;
    return true;
}

// The value's name is the path itself in hex digits, two for each byte, and its text is decoded as
// hex.
bool CProfile::GetResetContent(const ProfileBytes* path, CBuffer* output, uint8_t fill)
{
    if (path == nullptr || (path->length != 0 && path->data == nullptr))
        return false;
    std::string name(2 * path->length, '\0');
    HexEncode(path->data, path->length, name.data(), name.size());
    return GetResetValue(name.c_str(), output, fill, true);
}

bool CProfile::GetResetContentById(uint16_t fileId, CBuffer* output, uint8_t fill)
{
    // High byte first, so the file id 0x5015 looks up the name "5015".
    const uint8_t bytes[2] = {static_cast<uint8_t>(fileId >> 8), static_cast<uint8_t>(fileId)};
    const ProfileBytes path{sizeof bytes, bytes};
    return GetResetContent(&path, output, fill);
}

// Deleting is done as far as possible: a missing list, a bad item or a failed deletion still ends
// in CKR_OK.
CK_RV CProfile::DeleteResetFiles(PinRecord*)
{
    CBuffer list;
    // The 256 bytes are the room given to GetResetValue, so a longer list is cut there.
    if (list.Resize(256) != CKR_OK || !GetResetValue("delete", &list, 0, false))
        return CKR_OK;
    const std::string text(reinterpret_cast<const char*>(list.data), list.length);
    size_t start = 0;
    while (start <= text.size())
    {
        size_t end = text.find('|', start);
        if (end == std::string::npos)
            end = text.size();
        // An item is cut to 16 hex digits, which is a path of 8 bytes.
        const std::string item = text.substr(start, std::min<size_t>(end - start, 16));
        // Moved on before the checks below, so that their continue cannot meet the same item
        // again.
        start = end + 1;
        if (item.empty())
            continue;
        TraceWrite("Profile - Delete file '%s'", item.c_str());
        uint8_t bytes[32];
        const int64_t length = HexDecodeStrict(item.data(), item.size(), bytes, sizeof bytes);
        if (length <= 0)
            continue;
        CardPath path;
        path.SetPath(bytes, length);
        PinRecord noPin;
        card->DeleteFile(&path, &noPin);
    }
    return CKR_OK;
}

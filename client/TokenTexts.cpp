/*
 * Turns raw token fields and attribute values into terminated texts and numbers, written into
 * memory the caller owns. The model text builds on the label text, which may itself be swapped for
 * a string of the language module; the other functions stand alone. Only the PIN settings read the
 * configuration, which is opened anew for each call.
 */
#include "client/TokenTexts.h"

#include "client/ClientSettingRows.h"
#include "foundation/config/CConfig.h"
#include "foundation/config/CSettingsReader.h"
#include "foundation/helper/CodePage.h"
#include "foundation/helper/DigitGroups.h"
#include "foundation/language/Language.h"
#include "foundation/util/StringUtil.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace
{
constexpr CK_SLOT_ID kFirstSoftTokenSlot = 100;
constexpr CK_SLOT_ID kLastSoftTokenSlot = 199;
constexpr size_t kSerialFieldLength = 16;
// Room the model text leaves for the version appended to it.
constexpr size_t kVersionRoom = 8;
// Models whose version is shown with two minor digits.
constexpr const char* kTwoDigitMinorModels[] = {"CardOS", "GemXpr"};
// Both model prefixes above have exactly this length; a prefix of another length would need a
// count of its own.
constexpr size_t kModelPrefixLength = 6;

const char* FieldText(const CK_UTF8CHAR* field)
{
    return reinterpret_cast<const char*>(field);
}

bool HasTwoDigitMinor(const char* model)
{
    for (const char* prefix : kTwoDigitMinorModels)
        if (StrCompareNoCaseN(model, prefix, kModelPrefixLength) == 0)
            return true;
    return false;
}
} // namespace

void HelperPkcs11PaddedText(const CK_UTF8CHAR* field, size_t length, char* out)
{
    if (!out)
        return;
    // The ANSI code page is UTF-8 here: the converted field is never longer.
    PaddedUtf8ToAnsi(FieldText(field), length, out, length + 1);
}

void HelperPkcs11TokenLabelText(const CK_UTF8CHAR* field, size_t fieldLength, char* out, size_t size)
{
    if (!out || size == 0)
        return;
    PaddedUtf8ToAnsi(FieldText(field), fieldLength, out, size);
    if (!out[0])
        return;
    // As large as out, so the string found always fits back with its terminator.
    std::vector<char> replaced(size);
    if (LanguageGetStringByName(out, replaced.data(), replaced.size()))
        std::memcpy(out, replaced.data(), std::strlen(replaced.data()) + 1);
}

void HelperPkcs11ModelText(const CK_UTF8CHAR* model, size_t modelLength, CK_VERSION hardwareVersion,
                           char* out, size_t size)
{
    if (!out || size == 0)
        return;
    out[0] = 0;
    // A long model is cut so that the version still has room behind it. With 8 bytes or fewer the
    // model is left out and the version starts at the front.
    if (size > kVersionRoom)
        HelperPkcs11TokenLabelText(model, modelLength, out, size - kVersionRoom);
    const size_t length = std::strlen(out);
    const unsigned major = hardwareVersion.major;
    const unsigned minor = hardwareVersion.minor;
    // The test reads the text just written, so a language string that replaced the model decides
    // the form. Version 5.3 becomes " 5.03" for a CardOS model, else " 5.0.3".
    if (HasTwoDigitMinor(out))
        std::snprintf(out + length, size - length, " %u.%.2u", major, minor);
    else
        std::snprintf(out + length, size - length, " %u.%u.%u", major, minor / 10, minor % 10);
}

void HelperPkcs11ApplicationText(const char* text, char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return;
    buffer[0] = 0;
    if (!text)
        return;
    // The ANSI code page is UTF-8 here: the conversion is a copy, cut before
    // a character that no longer fits whole.
    size_t length = std::strlen(text);
    if (length > size - 1)
    {
        length = size - 1;
        // text[length] is the first byte left out. While it is a UTF-8 continuation byte
        // (10xxxxxx), the cut lies inside a character and moves back. With size 4, "ab" and a
        // two-byte character start at length 3 and end at 2, leaving "ab".
        while (length && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
            --length;
    }
    std::memcpy(buffer, text, length);
    buffer[length] = 0;
}

bool HelperSlotHasCardSerialObject(CK_SLOT_ID slot)
{
    return slot < kFirstSoftTokenSlot || slot > kLastSoftTokenSlot;
}

bool HelperPkcs11TokenSerial(const CK_UTF8CHAR* serialField, char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return false;
    size_t length = 0;
    // A NUL ends the serial number as a blank does, and a null field gives an empty text and
    // false.
    while (serialField && length < kSerialFieldLength && length < size - 1 && serialField[length] != ' ' &&
           serialField[length] != 0)
    {
        buffer[length] = static_cast<char>(serialField[length]);
        ++length;
    }
    buffer[length] = 0;
    return length != 0;
}

CK_RV HelperPkcs11CopyValueText(const void* value, CK_ULONG length, char* buffer, size_t size)
{
    if (!buffer)
        return CKR_OK;
    if (size)
        buffer[0] = 0;
    // A length equal to size is refused too, since the terminator needs a byte. This also covers
    // size 0, so the write to buffer[length] below stays in range.
    if (length >= size || (length && !value))
        return CKR_BUFFER_TOO_SMALL;
    if (length)
        std::memcpy(buffer, value, length);
    buffer[length] = 0;
    return CKR_OK;
}

bool HelperNewCardSerialNumber(char* digits)
{
    return digits && GenerateRandomLuhnNumber(digits);
}

bool HelperUpdateCounterFromValue(const uint8_t* value, size_t length, uint64_t* counter)
{
    if (!value || !counter)
        return false;
    // 02 04 is the DER header of a four-byte INTEGER. A 12-byte value beginning 02 04 00 00 01 02
    // gives 258.
    if (length > 11 && value[0] == 0x02 && value[1] == 0x04)
    {
        *counter =
            (uint64_t{value[2]} << 24) | (uint64_t{value[3]} << 16) | (uint64_t{value[4]} << 8) | value[5];
        return true;
    }
    // Here the low byte comes first: 02 01 in bytes 4 and 5 gives 2 + 256 * 1 = 258.
    if (length == 6)
    {
        *counter = value[4] + 256u * value[5];
        return true;
    }
    return false;
}

void HelperPkcs11PinSettings(CK_SLOT_ID slot, CK_ULONG* pinType, CK_ULONG* pinPolicy)
{
    using namespace client_settings;
    // Every slot from 100 up counts as soft here, without the upper bound of 199 that
    // HelperSlotHasCardSerialObject applies.
    const bool soft = slot >= kFirstSoftTokenSlot;
    CConfig config;
    const CSettingsReader settings(config.OpenGlobal(0) == CKR_OK ? &config : nullptr);
    // Numbers are read as 32-bit values ("0xFFFFFFFF" reads as -1).
    if (pinType)
        *pinType = static_cast<uint32_t>(settings.Number(soft ? kSoftTokenPinType : kSmartCardPinType));
    if (pinPolicy)
        *pinPolicy = static_cast<uint32_t>(settings.Number(soft ? kSoftTokenPinPolicy : kSmartCardPinPolicy));
}

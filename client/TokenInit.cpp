#include "client/TokenInit.h"

#include "client/CHelperSession.h"
#include "client/CWrapperPkcs11.h"
#include "client/SlotHelpers.h"
#include "client/TokenHelpers.h"
#include "foundation/config/CConfig.h"
#include "foundation/helper/CommandLine.h"
#include "foundation/helper/Encoding.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/helper/Programs.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/CBuffer.h"
#include "foundation/util/StringUtil.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
constexpr char kSectionPrefix[] = "SmartCardProfile ";
constexpr char kPukKey[] = "Puk";
constexpr char kLabelKey[] = "Label";
// The room of each option's value, its terminator included.
constexpr size_t kSlotRoom = 16;
constexpr size_t kInitTextRoom = 256;
constexpr size_t kResetPinRoom = 64;
// C_InitToken's label field.
constexpr size_t kLabelField = 32;

// Where the option stands as a word of its own (so "-pin" is not read out
// of "-sopin"): the line from there, or null.
const char* OptionWord(const char* line, const char* option)
{
    const size_t length = std::strlen(option);
    for (const char* hit = line ? StrFind(line, option) : nullptr; hit; hit = StrFind(hit + 1, option))
        if ((hit == line || hit[-1] == ' ') && (hit[length] == ' ' || hit[length] == 0))
            return hit;
    return nullptr;
}

// A text of a command-line option in a buffer wiped when it goes; empty
// when the option is missing.
class COptionText
{
public:
    COptionText(const char* line, const char* option, size_t room)
    {
        if (m_buffer.Reserve(room) != CKR_OK)
            return;
        const char* word = OptionWord(line, option);
        m_present = word && HelperGetOption(word, option, Text(), room) == 1;
    }
    // Null when the buffer could not be made.
    char* Text() { return reinterpret_cast<char*>(m_buffer.data); }
    bool Present() const { return m_present; }
    // The text, or null when the option is missing.
    const char* ValueOrNull() { return m_present ? Text() : nullptr; }

private:
    CBuffer m_buffer;
    bool m_present = false;
};

// Writes the PUK and the label into the profile section (set) or removes
// them again, with a data block of the section's name (clear).
void ProfileSideChannel(const std::string& section, const char* puk, const char* label, bool set)
{
    CConfig config;
    if (config.OpenLocal(1, false) != CKR_OK)
    {
        TraceWrite("HelperPkcs11 - Failed to open local configuration");
        return;
    }
    if (set)
    {
        config.SetString(section.c_str(), kPukKey, puk ? puk : "", false);
        config.SetString(section.c_str(), kLabelKey, label ? label : "", false);
    }
    else
    {
        config.Delete(section.c_str(), kPukKey);
        config.Delete(section.c_str(), kLabelKey);
        config.DeleteData(section.c_str());
    }
    if (config.Close(true) != CKR_OK)
        TraceWrite("HelperPkcs11 - Failed to write local configuration");
}

// The SO PIN's bytes into pin: "0x" and hex digits decoded (an odd last
// digit ignored), any other text as it is.
CK_RV SoPinBytes(const char* text, CBuffer* pin)
{
    if (!text)
        return CKR_OK;
    const size_t length = std::strlen(text);
    if (pin->Reserve(length + 1) != CKR_OK)
        return CKR_HOST_MEMORY;
    if (length < 2 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
        return pin->Assign(text, length);
    const size_t digits = (length - 2) & ~static_cast<size_t>(1);
    const char* hex = text + 2;
    // A character that is no hex digit is a typing mistake, not a byte.
    for (size_t i = 0; i < length - 2; ++i)
        if (HexDigitValue(hex[i]) < 0)
            return CKR_ATTRIBUTE_VALUE_INVALID;
    const int64_t count = HexDecodeStrict(hex, digits, pin->data, pin->capacity);
    if (count < 0)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    pin->length = static_cast<uint64_t>(count);
    return CKR_OK;
}

// The first slot with a token, or the slot as it is when there is none.
CK_SLOT_ID FirstTokenSlot(CK_SLOT_ID slot)
{
    if (slot != 0)
        return slot;
    CK_SLOT_ID* slots = nullptr;
    if (HelperPkcs11GetSlotList(true, &slots) != 0)
        slot = slots[0];
    delete[] slots;
    return slot;
}

// A card without a serial number (the token information cannot be read, or
// its serial number begins with a blank) gets a new card serial number.
void GiveSerialNumber(CK_SLOT_ID slot, const CBuffer& soPin)
{
    CK_TOKEN_INFO info{};
    if (WrapperPkcs11().C_GetTokenInfo(slot, &info) == CKR_OK && info.serialNumber[0] != ' ')
        return;
    if (!HelperSetCardSerialNumber(slot, reinterpret_cast<const char*>(soPin.data), soPin.length))
        TraceWrite("HelperPkcs11 - Failed to set card serial number");
}

CK_SLOT_ID SlotNumber(const char* text)
{
    return text ? static_cast<CK_SLOT_ID>(std::strtoul(text, nullptr, 10)) : 0;
}

// The SO login on a session of the slot, then the reset without a PIN.
CK_RV ResetAsSecurityOfficer(CK_SLOT_ID slot, const char* soPin)
{
    CHelperSession session(slot);
    if (!session.IsOpen())
        return CKR_FUNCTION_FAILED;
    const CK_RV login = WrapperPkcs11().C_Login(session.Handle(), CKU_SO,
                                                reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(soPin)),
                                                std::strlen(soPin));
    if (login != CKR_OK)
    {
        TraceWrite("HelperPkcs11 - Login as security officer failed");
        return CKR_FUNCTION_FAILED;
    }
    return HelperPkcs11ResetToken(slot, nullptr);
}
} // namespace

CK_RV HelperPkcs11InitToken(CK_SLOT_ID slot, const char* profile, const char* soPin, const char* puk,
                            const char* label)
{
    if (!profile)
        profile = "";
    slot = FirstTokenSlot(slot);
    const std::string section = std::string(kSectionPrefix) + profile;
    ProfileSideChannel(section, puk, label, true);

    CBuffer pin;
    CK_RV rv = SoPinBytes(soPin, &pin);
    if (rv == CKR_OK)
    {
        // The profile's name is the label of the call, blank-padded.
        CK_UTF8CHAR field[kLabelField];
        std::memset(field, ' ', sizeof field);
        const size_t length = std::strlen(profile);
        std::memcpy(field, profile, length < sizeof field ? length : sizeof field);
        rv = WrapperPkcs11().C_InitToken(slot, pin.data, pin.length, field);
    }
    ProfileSideChannel(section, nullptr, nullptr, false);
    if (rv == CKR_OK)
        GiveSerialNumber(slot, pin);
    else
        TraceWrite("HelperPkcs11 - InitToken failed for profile '%s'", profile);
    HelperRefresh(0);
    return rv;
}

CK_RV HelperPkcs11ResetToken(CK_SLOT_ID slot, const char* pin)
{
    const CK_RV rv = WrapperPkcs11().C_ResetToken(
        slot, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)), pin ? std::strlen(pin) : 0);
    if (rv != CKR_OK)
        TraceWrite("HelperPkcs11 - Reset token failed");
    HelperRefresh(0);
    return rv;
}

CK_RV HelperPkcs11CommandInitToken(const char* commandLine)
{
    // The ANSI code page is UTF-8 here: the values are used as they are.
    COptionText slot(commandLine, "-slotid", kSlotRoom);
    COptionText profile(commandLine, "-profile", kInitTextRoom);
    COptionText soPin(commandLine, "-sopin", kInitTextRoom);
    COptionText puk(commandLine, "-puk", kInitTextRoom);
    COptionText label(commandLine, "-label", kInitTextRoom);
    if (!slot.Text() || !profile.Text() || !soPin.Text() || !puk.Text() || !label.Text())
        return CKR_HOST_MEMORY;
    return HelperPkcs11InitToken(SlotNumber(slot.ValueOrNull()), profile.Text(), soPin.Text(),
                                 puk.ValueOrNull(), label.ValueOrNull());
}

CK_RV HelperPkcs11CommandResetToken(const char* commandLine)
{
    if (!commandLine)
        return CKR_FUNCTION_FAILED;
    // The reset data: -blob decoded from Base64 into a text.
    const size_t room = std::strlen(commandLine) + 1;
    COptionText blob(commandLine, "-blob", room);
    CBuffer data;
    char variable[32] = {};
    if (blob.Present() && blob.Text()[0] && data.Reserve(room + 1) == CKR_OK)
    {
        const int64_t count = Base64Decode(data.data, room, blob.Text(), std::strlen(blob.Text()));
        if (count > 0)
            MakePrefixedName("reset", variable);
    }
    COptionText slotText(commandLine, "-slotid", kSlotRoom);
    if (!slotText.Present())
        return CKR_FUNCTION_FAILED;
    const CK_SLOT_ID slot = SlotNumber(slotText.Text());
    COptionText pin(commandLine, "-pin", kResetPinRoom);
    COptionText soPin(commandLine, "-sopin", kResetPinRoom);

    CWrapperPkcs11& p11 = WrapperPkcs11();
    if (variable[0])
        p11.C_SetVariable(variable, reinterpret_cast<const char*>(data.data));
    CK_RV rv = CKR_FUNCTION_FAILED;
    if (pin.Present())
        rv = HelperPkcs11ResetToken(slot, pin.Text());
    else if (soPin.Present())
        rv = ResetAsSecurityOfficer(slot, soPin.Text());
    if (variable[0])
        p11.C_SetVariable(variable, nullptr);
    return rv;
}

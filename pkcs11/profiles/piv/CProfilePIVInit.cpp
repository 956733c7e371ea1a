// Token initialisation of PIV cards: the vendor reset with the new
// management key, the management-key login, then the entries of the
// profile configuration: "APDU..." entries send their command, entries
// named by a data object's tag put that object's content (a capability
// container gets a card number); the update counter starts again and the
// card is loaded anew.
#include "der/crypto/Random.h"
#include "foundation/config/CConfig.h"
#include "foundation/helper/Encoding.h"
#include "foundation/helper/NumberParse.h"
#include "foundation/trace/Trace.h"
#include "pkcs11/profiles/piv/CProfilePIV.h"

#include <cstring>
#include <strings.h>

namespace
{

constexpr uint64_t kValueRoom = 262144;
constexpr uint64_t kNameRoom = 256;
const uint8_t kPivAid[] = {0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00};

// One random decimal digit (bytes of 250 and up are drawn again, so that
// every digit is as likely).
bool RandomDigit(uint8_t* digit)
{
    for (int attempt = 0; attempt < 64; ++attempt)
    {
        uint8_t byte = 0;
        if (RandomGenerate(&byte, 1) != CKR_OK)
            return false;
        if (byte < 250)
        {
            *digit = byte % 10;
            return true;
        }
    }
    return false;
}

// "0609", nine random digits and their Luhn check digit.
bool RandomCardNumber(std::string* text)
{
    uint8_t digits[9];
    for (uint8_t& digit : digits)
        if (!RandomDigit(&digit))
            return false;
    int sum = 0;
    for (int i = 8, position = 0; i >= 0; --i, ++position)
    {
        int value = digits[i];
        if (position % 2 == 0)
        {
            value *= 2;
            if (value > 9)
                value -= 9;
        }
        sum += value;
    }
    *text = "0609";
    for (uint8_t digit : digits)
        *text += static_cast<char>('0' + digit);
    *text += static_cast<char>('0' + (10 - sum % 10) % 10);
    return true;
}

// The instruction byte of a command given as hex text (blanks allowed).
int CommandIns(const char* text)
{
    uint8_t header[2];
    int count = 0;
    int high = -1;
    for (const char* p = text; *p != 0 && count < 2; ++p)
    {
        const int value = HexDigitValue(*p);
        if (value < 0)
            continue;
        if (high < 0)
            high = value;
        else
        {
            header[count++] = static_cast<uint8_t>(high << 4 | value);
            high = -1;
        }
    }
    return count == 2 ? header[1] : -1;
}

} // namespace

bool CProfilePIV::PrepareInitialObject(uint32_t tag, CBuffer* value)
{
    if (tag != PIV_TAG_CCC)
        return true;
    std::string text;
    if (m_options.keepCardNumber && m_serial.size() >= 4 && m_serial.size() <= 32)
        text = m_serial;
    else
    {
        char serial[33] = {};
        uint64_t length = 32;
        if (m_piv->GetSerialNumber(serial, &length) == CKR_OK)
            text.assign(serial, length);
        card->SelectAID(kPivAid, sizeof kPivAid, nullptr);
    }
    if (text.size() < 3 && !RandomCardNumber(&text))
        return false;
    if (text.size() == 3)
        return false;
    uint8_t number[PIV_CARD_NUMBER];
    if (!ParseCardNumber(text.data(), text.size(), number) ||
        !PatchCardNumber(tag, value->data, value->length, number))
        return false;
    SetSerial(text);
    return true;
}

CK_RV CProfilePIV::InitToken(PinRecord* soPin, const ProfileBytes* label)
{
    const uint64_t labelLength = label != nullptr ? label->length : 0;
    CBuffer value;
    CBuffer entryValue;
    CBuffer section;
    if (value.Resize(kValueRoom) != CKR_OK || entryValue.Resize(kValueRoom + 2) != CKR_OK ||
        section.Resize(labelLength + 32) != CKR_OK)
        return CKR_HOST_MEMORY;
    char entry[kNameRoom] = {};

    CK_RV rv = FormatPin(PROFILE_PIN_VERIFY, soPin);
    if (rv == CKR_OK)
        rv = card->InitializeCard(soPin);
    if (rv != CKR_OK)
    {
        TraceWrite("ProfilePIV - Failed reset token");
        return rv;
    }
    rv = card->VerifyPinWithStatus(soPin);
    if (rv != CKR_OK)
    {
        TraceWrite("ProfilePIV - Failed to verify management key");
        return rv;
    }
    // What the cache holds of this card is stale once the card is reset.
    ClearCache();
    CConfig config;
    char* sectionName = reinterpret_cast<char*>(section.data);
    // A token label comes blank-padded to its field: the configuration's
    // name is the label without the padding.
    ProfileBytes name{labelLength, label != nullptr ? label->data : nullptr};
    while (name.length != 0 && name.data[name.length - 1] == ' ')
        --name.length;
    rv = OpenProfileConfiguration(&name, sectionName, section.length, &config);
    if (rv != CKR_OK)
    {
        TraceWrite("ProfilePIV - Failed open profile configuration");
        return rv;
    }

    // A failing selection is the result of the whole operation; the entries
    // are written all the same.
    if (m_options.updateByUser)
        rv = LoginCardHolderForInit();

    uint32_t index = 0;
    while (config.EnumEntries(true, sectionName, entry, sizeof entry, &index) == CKR_OK)
    {
        char* text = reinterpret_cast<char*>(entryValue.data);
        std::memset(text, 0, entryValue.length);
        const bool read =
            config.GetValueFrom(true, sectionName, entry, text, entryValue.length, false) == CKR_OK;
        if (strncasecmp(entry, "APDU", 4) == 0)
            SendInitCommand(entry, text, read);
        else
            PutInitialObject(entry, text, read, &value);
    }
    config.Close(true);
    UpdateCardHolderGuid(soPin);
    if (rv != CKR_OK)
        return rv;
    RestartUpdateCount();
    ClearCache();
    LoadInformation(m_options.checkFips);
    return CKR_OK;
}

CK_RV CProfilePIV::LoginCardHolderForInit()
{
    const CK_RV rv = card->SelectAID(kPivAid, sizeof kPivAid, nullptr);
    // No initial PIN of the card holder is built in: without the setting
    // there is no such login.
    if (rv == CKR_OK && !m_options.initialUserPin.empty())
    {
        PinRecord user;
        user.pinType = CARD_PIN_USER1;
        user.reference = 0x00;
        uint8_t pin[8];
        std::memset(pin, 0xFF, sizeof pin);
        std::memcpy(pin, m_options.initialUserPin.data(),
                    std::min<size_t>(m_options.initialUserPin.size(), 8));
        user.SetValue(pin, sizeof pin);
        SecureWipe(pin, sizeof pin);
        user.formatted = 1;
        card->VerifyPin(&user);
    }
    return rv;
}

void CProfilePIV::SendInitCommand(const char* entry, const char* text, bool read)
{
    // The command's data stays out of the trace for the PIN commands, as
    // the card's own PIN operations do.
    const int ins = CommandIns(text);
    const uint8_t old = card->sensitiveCommand;
    if (ins == 0x20 || ins == 0x24 || ins == 0x2C)
        card->sensitiveCommand = 1;
    const CK_RV sent = read ? card->SendHexCommand(text) : CKR_FUNCTION_FAILED;
    card->sensitiveCommand = old;
    TraceWrite(sent == CKR_OK ? "ProfilePIV - Custom APDU command '%s' OK"
                              : "ProfilePIV - Custom APDU command '%s' FAILED",
               entry);
}

void CProfilePIV::PutInitialObject(const char* entry, const char* text, bool read, CBuffer* value)
{
    const uint32_t tag = static_cast<uint32_t>(StrToInt(entry));
    const int64_t row = tag != 0 ? DataObjectRowOfTag(tag) : -1;
    if (row < 0)
        return;
    const PivDataObjectRow* rows = PivDataObjectTable();
    const size_t textLength = std::strlen(text);
    if (!read || textLength > kValueRoom)
    {
        TraceWrite("ProfilePIV - Data too big (%u bytes)", static_cast<uint64_t>(textLength));
        return;
    }
    value->Resize(kValueRoom);
    const int64_t decoded = HexDecode(text, textLength, value->data, value->length);
    value->Resize(decoded > 0 ? static_cast<uint64_t>(decoded) : 0);
    if (!PrepareInitialObject(tag, value))
    {
        TraceWrite("ProfilePIV - Put data '%s' SKIPPED", rows[row].name);
        return;
    }
    const CardSpan content{value->length, value->data};
    const CK_RV put = m_piv->PutData(tag, &content);
    TraceWrite(put == CKR_OK ? "ProfilePIV - Put data '%s' OK" : "ProfilePIV - Put data '%s' FAILED",
               rows[row].name);
}

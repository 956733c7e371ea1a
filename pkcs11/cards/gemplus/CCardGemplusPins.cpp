// The PIN operations of the Gemplus family: the tries left by GET DATA of
// the PIN's data objects (Java-card types), VERIFY, CHANGE REFERENCE DATA
// and RESET RETRY COUNTER, in the extended form (class 80, the first
// value's length in front) on applets that have it.
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/cards/gemplus/CCardGemplus.h"

#include <cstring>
#include <new>

namespace
{

constexpr uint64_t kUnknownTries = 255;
constexpr uint64_t kDefaultTries = 3;

} // namespace

bool CCardGemplus::HasExtendedPinCommands()
{
    return versionMajor >= 4 && (versionMinor / 10) % 2 == 1;
}

uint64_t CCardGemplus::GetPinStatus(const PinRecord* pin, bool askCard)
{
    if (pin == nullptr)
        return kUnknownTries;
    if (reader != nullptr && reader->pinPadPresent != 0)
        return kDefaultTries;
    uint64_t tries = CCard::GetPinStatus(pin, false);
    if (tries != kUnknownTries && !askCard)
        return tries;
    if (tries == kUnknownTries && IsChallengeValid() && !askCard)
        return kDefaultTries;
    tries = kUnknownTries;
    if (IsJavaCard())
    {
        SelectApplet(nullptr);
        if (rootPath.length != 0)
            SelectRoot();
        else if (currentAid.length != 0)
        {
            CBuffer aid;
            if (aid.Assign(currentAid.data, currentAid.length) == CKR_OK)
                SelectAID(aid.data, aid.length, nullptr);
        }
        const uint8_t list[] = {0xA0, 0x0E, 0x83, 0x01, pin->reference, 0x8C, 0x80, 0xDF,
                                0x21, 0x80, 0xDF, 0x27, 0x80,           0xDF, 0x28, 0x80};
        uint8_t answer[258] = {};
        uint64_t got = 0;
        if (GetDataList(list, sizeof list, answer, 256, &got) != CKR_OK)
            got = 0;
        if (got > 14 && answer[11] == 0xDF && answer[12] == 0x21 && answer[13] == 0x04)
            tries = answer[14];
    }
    if (tries == kUnknownTries)
        tries = kDefaultTries;
    SetPinStatus(pin, tries);
    return tries;
}

CK_RV CCardGemplus::VerifyPin(PinRecord* pin)
{
    if (pin == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (pin->pinType == CARD_PIN_NONE)
        return CKR_OK;
    CK_RV rv = SendSensitive(0x00, 0x20, pin->reference, pin->value, pin->length);
    if (lastStatusWord == 0x6D00 && typeCode == CARD_TYPE_GEMXPRESSO && currentAid.length != 0)
    {
        // The applet lost its selection (another application was chosen in
        // between): choose it again and verify once more.
        CBuffer aid;
        if (aid.Assign(currentAid.data, currentAid.length) == CKR_OK &&
            SelectAID(aid.data, aid.length, nullptr) == CKR_OK)
            rv = SendSensitive(0x00, 0x20, pin->reference, pin->value, pin->length);
    }
    return rv;
}

CK_RV CCardGemplus::SendPinPair(uint8_t ins, bool extended, const PinRecord* first, const PinRecord* second)
{
    // The first value (after its length byte in the extended form) and the
    // second, in a block wiped afterwards.
    const uint64_t head = extended ? 1 : 0;
    const uint64_t length = head + first->length + second->length;
    uint8_t* block = new (std::nothrow) uint8_t[length + 1];
    if (block == nullptr)
        return CKR_HOST_MEMORY;
    block[0] = static_cast<uint8_t>(first->length);
    std::memcpy(block + head, first->value, first->length);
    std::memcpy(block + head + first->length, second->value, second->length);
    const CK_RV rv = SendSensitive(extended ? 0x80 : 0x00, ins, second->reference, block, length);
    SecureWipe(block, length + 1);
    delete[] block;
    return rv;
}

CK_RV CCardGemplus::ChangePin(PinRecord* oldPin, PinRecord* newPin)
{
    if (oldPin == nullptr || newPin == nullptr)
        return CKR_ARGUMENTS_BAD;
    return SendPinPair(0x24, IsJavaCard() && HasExtendedPinCommands(), oldPin, newPin);
}

CK_RV CCardGemplus::UnlockPin(PinRecord* unblock, PinRecord* newPin)
{
    if (unblock == nullptr || newPin == nullptr)
        return CKR_ARGUMENTS_BAD;
    bool extended = false;
    if (typeCode == CARD_TYPE_GEMXPRESSO)
    {
        CBuffer aid;
        if (currentAid.length != 0 && aid.Assign(currentAid.data, currentAid.length) == CKR_OK)
            SelectAID(aid.data, aid.length, nullptr);
        extended = HasExtendedPinCommands();
    }
    return SendPinPair(0x2C, extended, unblock, newPin);
}

// The ISO/IEC 7816-15 profile: access control rules for new keys on IAS ECC
// cards, and directory files written to the size of their file.
#include "pkcs11/profiles/pkcs15/CProfile7816_15.h"

#include "foundation/trace/Trace.h"
#include "pkcs11/cards/CCard.h"
#include "pkcs11/cards/CardTlv.h"

#include <algorithm>
#include <cstring>

namespace
{

// One access control rule of a new key: the accessMode bits (bit 0 the
// most significant bit of the first octet) and whether the key's authId
// or always grants it.
struct KeyRule
{
    uint32_t mode;
    bool always;
};

const KeyRule kPrivateKeyRules[] = {
    {0x40000000, false}, // update
    {0x10000000, false}, // delete
    {0x01000000, false}, // pso-decipher
    {0x00400000, false}, // int-auth
};

const KeyRule kPublicKeyRules[] = {
    {0x40000000, false}, // update
    {0x10000000, false}, // delete
    {0x00800000, true},  // pso-encipher
    {0x00200000, true},  // ext-auth
    {0x80000000, true},  // read
};

// The rule sets of EncodeAccessRules.
constexpr uint32_t kRuleSetPublicKey = CProfilePKCS15::kAccessRulesPublicKey;
constexpr uint32_t kRuleSetPrivateKey = CProfilePKCS15::kAccessRulesPrivateKey;

} // namespace

CProfile7816_15::CProfile7816_15(CCard* cardDriver, CCache* dataCache, const uint8_t* efDir,
                                 uint64_t efDirLength)
    : CProfilePKCS15(cardDriver, dataCache, efDir, efDirLength)
{
    profileId = PROFILE_ID_7816_15;
}

uint64_t CProfile7816_15::FileSizeOfSelectAnswer(const uint8_t* answer, uint64_t length)
{
    // The control parameters (62) or the control information (6F) around
    // the data objects; a bare list of them is taken too.
    CCardTlvReader fields = CardControlFields(answer, length);
    CardTlvElement field;
    uint64_t total = 0;
    while (fields.Next(&field))
    {
        if ((field.tag == 0x80 || field.tag == 0x81) && field.length >= 1 && field.length <= 4)
        {
            uint64_t value = 0;
            for (uint64_t i = 0; i < field.length; ++i)
                value = value << 8 | field.value[i];
            if (field.tag == 0x80)
                return value;
            total = value;
        }
    }
    return total;
}

CK_RV CProfile7816_15::PrepareDirectoryContent(const CardPath& file, std::vector<uint8_t>* content)
{
    CardPath path = file;
    path.reference = 0;
    uint8_t answer[256] = {};
    CardSpan response{sizeof answer, answer};
    CK_RV rv = card->SelectFile(&path, &response, nullptr);
    if (rv != CKR_OK)
    {
        TraceWrite("PKCS15 - Failed to select file");
        return rv;
    }
    uint64_t size = FileSizeOfSelectAnswer(answer, std::min<uint64_t>(response.length, sizeof answer));
    if (size == 0)
    {
        // No size in the answer: what a whole read of the file gives.
        std::vector<uint8_t> buffer(PKCS15_DIRECTORY_MAX);
        CardSpan read{buffer.size(), buffer.data()};
        PinRecord noPin;
        path = file;
        path.reference = 0;
        if (card->ReadFile(&path, &read, &noPin, 0) == CKR_OK)
            size = read.length;
    }
    if (size == 0)
    {
        TraceWrite("PKCS15 - Unknown file size, DF written as it is");
        return CKR_OK;
    }
    // The content ends with the two-byte end mark; a file that holds the
    // objects but not the mark is filled by the objects alone.
    if (content->size() > size + 2)
    {
        TraceWrite("PKCS15 - DF too small (%u < %u)", static_cast<unsigned>(size),
                   static_cast<unsigned>(content->size() - 2));
        return CKR_DEVICE_MEMORY;
    }
    content->resize(size, GetEraseByte());
    return CKR_OK;
}

bool CProfile7816_15::EncodeAccessRules(uint32_t ruleSet, const DerValue& authId, uint8_t* out,
                                        uint64_t* length)
{
    if (card == nullptr || card->typeCode != CARD_TYPE_IASECC || out == nullptr || length == nullptr)
        return false;
    const KeyRule* table = nullptr;
    uint64_t count = 0;
    if (ruleSet == kRuleSetPrivateKey)
    {
        table = kPrivateKeyRules;
        count = sizeof kPrivateKeyRules / sizeof kPrivateKeyRules[0];
    }
    else if (ruleSet == kRuleSetPublicKey)
    {
        table = kPublicKeyRules;
        count = sizeof kPublicKeyRules / sizeof kPublicKeyRules[0];
    }
    else
        return false;
    uint8_t modes[kPkcs15MaxRules][4] = {};
    Pkcs15AccessControlRules rules;
    rules.count = count;
    for (uint64_t i = 0; i < count; ++i)
    {
        for (int b = 0; b < 4; ++b)
            modes[i][b] = static_cast<uint8_t>(table[i].mode >> (24 - 8 * b));
        rules.rules[i].accessMode = DerValue{modes[i], 4};
        rules.rules[i].condition.kind = table[i].always ? kPkcs15ConditionAlways : kPkcs15ConditionAuthId;
        if (!table[i].always)
            rules.rules[i].condition.authId = authId;
    }
    uint8_t encoded[512];
    uint64_t encodedLength = sizeof encoded;
    if (CDerPkcs15::EncodeAccessControlRule(rules, encoded, &encodedLength) != kDerOk)
    {
        TraceWrite("PKCS15 - Failed to encode access control rules");
        return false;
    }
    // The outer SEQUENCE goes: the caller stores the contents.
    CCardTlvReader reader(encoded, encodedLength);
    CardTlvElement sequence;
    if (!reader.Next(&sequence) || sequence.tag != 0x30)
        return false;
    if (sequence.length > *length)
    {
        TraceWrite("PKCS15 - Access control rules too long (%u)", static_cast<unsigned>(sequence.length));
        return false;
    }
    std::memcpy(out, sequence.value, sequence.length);
    *length = sequence.length;
    return true;
}

// The single-sign-on channel's wire format: templates and mechanisms as the
// argument blocks carry them, and the time-outs of one exchange.
#include "client/CWrapperPkcs11.h"
#include "client/SsoRequest.h"

#include "foundation/trace/Trace.h"

#include <algorithm>
#include <cstring>

namespace
{

// Three 8-byte words: the mechanism type, the parameter length and a word of 0xFF bytes that the
// reader skips. The parameter follows directly.
constexpr size_t kMechanismHead = 24;
constexpr size_t kOaepSize = sizeof(CK_RSA_PKCS_OAEP_PARAMS);
constexpr size_t kPbkd2Size = sizeof(CK_PKCS5_PBKD2_PARAMS);
static_assert(kOaepSize == 40 && kPbkd2Size == 72, "the parameter structures as the blocks carry them");

// Adds without wrapping; false when the sum leaves 64 bits.
bool Add(uint64_t a, uint64_t b, uint64_t* sum)
{
    return !__builtin_add_overflow(a, b, sum);
}

// ulPasswordLen has a pointer type, but nothing is dereferenced: callers must store the count
// itself there, not the address of one.
uint64_t PasswordLength(const CK_PKCS5_PBKD2_PARAMS& params)
{
    // The length field travels as the length itself.
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(params.ulPasswordLen));
}

} // namespace

// The result is the larger of a floor and a multiple of base, so a small base still leaves enough
// time. With base 1000 a default command gets 6000, with base 5000 it gets 10000.
uint64_t SsoExchangeTimeOut(uint64_t command, uint64_t base, bool inServer)
{
    switch (command)
    {
    case kSsoInitialize:
    case kSsoFinalize:
        // inServer matters for these two commands alone: base 1000 gives 6000 in the server and
        // the floor of 3000 outside it.
        return std::max<uint64_t>(3000, inServer ? 6 * base : base);
    case kSsoInitToken:
    case kSsoResetToken:
        return std::max<uint64_t>(15000, 5 * base);
    case kSsoGenerateKeyPair:
        return std::max<uint64_t>(30000, 5 * base);
    default:
        return std::max<uint64_t>(6000, 2 * base);
    }
}

// Packs attributes back to back: a type word, a length word, then the value bytes without padding,
// so after a 3-byte value the next head starts at offset 19. On failure *written is not set,
// though room may already hold earlier attributes.
CK_RV CWrapperPkcs11::SsoTemplateToBlock(const CK_ATTRIBUTE* pTemplate, CK_ULONG count, uint8_t* room,
                                         size_t roomSize, size_t* written)
{
    size_t at = 0;
    for (CK_ULONG i = 0; i < count; ++i)
    {
        const CK_ATTRIBUTE& attribute = pTemplate[i];
        const bool hasValue = attribute.pValue != nullptr;
        const uint64_t length = attribute.ulValueLen;
        // A value the module could not give is passed on as such, without
        // bytes.
        const bool withBytes = hasValue && length != CK_UNAVAILABLE_INFORMATION;
        // at never passes roomSize, so the subtraction cannot wrap, and the head is checked before
        // 16 is taken off. With 20 bytes left a 4-byte value fits and a 5-byte value is refused.
        if (roomSize - at < 16 || (withBytes && length > roomSize - at - 16))
        {
            TraceWrite("WrapperPkcs11 - Failed to convert from template");
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        SsoPutWord(room + at, attribute.type);
        // A null pValue is marked with kSsoNoBuffer on top of its length.
        // CK_UNAVAILABLE_INFORMATION has all bits set, so it carries that mark by itself, and
        // SsoTemplateFromBlock turns both into a null pointer with length 0.
        SsoPutWord(room + at + 8, withBytes ? length : (hasValue ? length : length | kSsoNoBuffer));
        at += 16;
        if (withBytes)
        {
            if (length)
                std::memmove(room + at, attribute.pValue, length);
            at += length;
        }
    }
    if (written)
        *written = at;
    return CKR_OK;
}

// Values are not copied: pValue points into block, so block must outlive the attributes.
// attributes needs space for kSsoTemplateMost entries; decoding stops there with CKR_OK even when
// bytes remain. *count is set on success only.
CK_RV CWrapperPkcs11::SsoTemplateFromBlock(uint8_t* block, size_t size, CK_ATTRIBUTE* attributes,
                                           CK_ULONG* count)
{
    size_t at = 0;
    CK_ULONG made = 0;
    while (at < size && made < kSsoTemplateMost)
    {
        if (size - at < 16)
        {
            TraceWrite("WrapperPkcs11 - Failed to convert to template");
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        CK_ATTRIBUTE& attribute = attributes[made++];
        attribute.type = SsoGetWord(block + at);
        const uint64_t length = SsoGetWord(block + at + 8);
        at += 16;
        // Tested before the bounds check, since a marked length announces no bytes and may exceed
        // the block.
        if (length & kSsoNoBuffer)
        {
            attribute.pValue = nullptr;
            attribute.ulValueLen = 0;
            continue;
        }
        // Compared with what is left, because at + length could wrap for a huge length.
        if (length > size - at)
        {
            TraceWrite("WrapperPkcs11 - Failed to convert to template");
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        attribute.pValue = block + at;
        attribute.ulValueLen = length;
        at += length;
    }
    *count = made;
    return CKR_OK;
}

// ulParameterLen must count the structure and the pieces behind its pointers. A PBKD2 parameter
// with an 8-byte salt, no PRF data and a 6-byte password needs 72 + 8 + 0 + 6 = 86, and the block
// takes 110. Parameters of mechanisms other than PBKD2 and OAEP go as flat bytes; pointers inside
// them are not followed.
CK_RV CWrapperPkcs11::SsoMechanismToBlock(const CK_MECHANISM* mechanism, uint8_t* room, size_t roomSize,
                                          size_t* written)
{
    if (!mechanism)
        return CKR_ARGUMENTS_BAD;
    const uint64_t length = mechanism->pParameter ? mechanism->ulParameterLen : 0;
    if (roomSize < kMechanismHead || length > roomSize - kMechanismHead)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    uint8_t* parameter = room + kMechanismHead;
    if (mechanism->mechanism == CKM_PKCS5_PBKD2)
    {
        CK_PKCS5_PBKD2_PARAMS params{};
        uint64_t expected = kPbkd2Size;
        if (length >= kPbkd2Size)
            std::memcpy(&params, mechanism->pParameter, kPbkd2Size);
        // length already fits room, so pieces that sum to exactly length cannot run past the end.
        // Add keeps huge lengths from wrapping round to a matching sum.
        if (length < kPbkd2Size || !Add(expected, params.ulSaltSourceDataLen, &expected) ||
            !Add(expected, params.ulPrfDataLen, &expected) ||
            !Add(expected, PasswordLength(params), &expected) || expected != length)
        {
            TraceWrite("WrapperPkcs11 - Bad CK_PKCS5_PBKD2_PARAMS structure");
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        std::memcpy(parameter, &params, kPbkd2Size);
        size_t at = kPbkd2Size;
        // SsoMechanismFromBlock rebuilds its pointers from this order of salt, PRF data and
        // password, so both must change together.
        const struct
        {
            const void* data;
            uint64_t length;
        } pieces[] = {{params.pSaltSourceData, params.ulSaltSourceDataLen},
                      {params.pPrfData, params.ulPrfDataLen},
                      {params.pPassword, PasswordLength(params)}};
        for (const auto& piece : pieces)
        {
            if (piece.length)
            {
                if (!piece.data)
                    return CKR_ATTRIBUTE_VALUE_INVALID;
                std::memcpy(parameter + at, piece.data, piece.length);
            }
            at += piece.length;
        }
    }
    else if (mechanism->mechanism == CKM_RSA_PKCS_OAEP)
    {
        CK_RSA_PKCS_OAEP_PARAMS params{};
        if (length >= kOaepSize)
            std::memcpy(&params, mechanism->pParameter, kOaepSize);
        if (length < kOaepSize || params.ulSourceDataLen != length - kOaepSize ||
            (params.ulSourceDataLen && !params.pSourceData))
        {
            TraceWrite("WrapperPkcs11 - Bad CK_RSA_PKCS_OAEP_PARAMS structure");
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        std::memcpy(parameter, &params, kOaepSize);
        if (params.ulSourceDataLen)
            std::memcpy(parameter + kOaepSize, params.pSourceData, params.ulSourceDataLen);
    }
    else if (length)
        std::memcpy(parameter, mechanism->pParameter, length);
    SsoPutWord(room, mechanism->mechanism);
    SsoPutWord(room + 8, length);
    std::memset(room + 16, 0xFF, 8);
    if (written)
        *written = kMechanismHead + length;
    return CKR_OK;
}

// For PBKD2 and OAEP the mechanism ends up pointing at params, whose pointers lead into block;
// otherwise it points straight into block. Both must therefore outlive the mechanism.
CK_RV CWrapperPkcs11::SsoMechanismFromBlock(uint8_t* block, size_t roomSize, CK_MECHANISM* mechanism,
                                            SsoMechanismParams* params, size_t* consumed)
{
    if (roomSize < kMechanismHead)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    const uint64_t type = SsoGetWord(block);
    const uint64_t length = SsoGetWord(block + 8);
    if (length > roomSize - kMechanismHead)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    uint8_t* parameter = block + kMechanismHead;
    mechanism->mechanism = type;
    mechanism->pParameter = length ? parameter : nullptr;
    mechanism->ulParameterLen = length;
    if (type == CKM_PKCS5_PBKD2)
    {
        CK_PKCS5_PBKD2_PARAMS& pbkd2 = params->pbkd2;
        uint64_t expected = kPbkd2Size;
        if (length >= kPbkd2Size)
            std::memcpy(&pbkd2, parameter, kPbkd2Size);
        if (length < kPbkd2Size || !Add(expected, pbkd2.ulSaltSourceDataLen, &expected) ||
            !Add(expected, pbkd2.ulPrfDataLen, &expected) ||
            !Add(expected, PasswordLength(pbkd2), &expected) || expected != length)
        {
            TraceWrite("WrapperPkcs11 - Bad CK_PKCS5_PBKD2_PARAMS structure");
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        uint8_t* at = parameter + kPbkd2Size;
        // The pointers copied from the block are the sender's addresses and mean nothing here, so
        // all three are replaced, with null for an empty piece.
        pbkd2.pSaltSourceData = pbkd2.ulSaltSourceDataLen ? at : nullptr;
        at += pbkd2.ulSaltSourceDataLen;
        pbkd2.pPrfData = pbkd2.ulPrfDataLen ? at : nullptr;
        at += pbkd2.ulPrfDataLen;
        pbkd2.pPassword = PasswordLength(pbkd2) ? at : nullptr;
        // The module sees the structure alone, its pieces behind the pointers.
        mechanism->pParameter = &pbkd2;
        mechanism->ulParameterLen = kPbkd2Size;
    }
    else if (type == CKM_RSA_PKCS_OAEP)
    {
        CK_RSA_PKCS_OAEP_PARAMS& oaep = params->oaep;
        if (length >= kOaepSize)
            std::memcpy(&oaep, parameter, kOaepSize);
        if (length < kOaepSize || oaep.ulSourceDataLen != length - kOaepSize)
        {
            TraceWrite("WrapperPkcs11 - Bad CK_RSA_PKCS_OAEP_PARAMS structure");
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        oaep.pSourceData = oaep.ulSourceDataLen ? parameter + kOaepSize : nullptr;
        mechanism->pParameter = &oaep;
        mechanism->ulParameterLen = kOaepSize;
    }
    // Counts the whole parameter, not the shortened ulParameterLen: for a PBKD2 parameter of 86
    // bytes consumed is 110 while ulParameterLen is 72.
    if (consumed)
        *consumed = kMechanismHead + length;
    return CKR_OK;
}

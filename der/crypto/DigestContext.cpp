/*
 * Runs a digest or MAC, chosen by mechanism number, through DigestInit, DigestUpdate and
 * DigestFinal on one DigestContext. Plain digests accumulate in the hash state of their family. A
 * MAC is instead computed whole by ComputeMac at each update, and its result waits in that state's
 * block buffer, or in cmac for AES-CMAC, until DigestFinal copies it out. DigestInit must come
 * first because it sets the mechanism the other two switch on. DigestFinal wipes the states, so
 * another message needs a new DigestInit.
 */
#include "der/crypto/DigestContext.h"

#include "der/crypto/Cmac.h"
#include "der/crypto/Hmac.h"
#include "foundation/util/SecureWipe.h"

#include <cstring>

namespace
{
// Leaves mechanism, outputLength, key and keyLength as they are; callers reset those themselves.
// The key bytes belong to the caller and are not wiped here.
void WipeStates(DigestContext& context)
{
    SecureWipe(&context.md5, sizeof(context.md5));
    SecureWipe(&context.sha1, sizeof(context.sha1));
    SecureWipe(&context.sha256, sizeof(context.sha256));
    SecureWipe(&context.sha512, sizeof(context.sha512));
    SecureWipe(context.cmac, sizeof(context.cmac));
}

// The MAC of data under the context's key into the mechanism's result area.
CK_RV ComputeMac(DigestContext& c, const void* data, size_t length)
{
    // Each result must land where DigestFinal looks for it: the SHA-224 and SHA-256 forms share
    // sha256.buffer, the SHA-384 and SHA-512 forms share sha512.buffer.
    switch (c.mechanism)
    {
    case CKM_SHA_1_HMAC:
        HmacSha1(data, length, c.key, c.keyLength, c.sha1.buffer);
        return CKR_OK;
    case CKM_SHA224_HMAC:
        HmacSha224(data, length, c.key, c.keyLength, c.sha256.buffer);
        return CKR_OK;
    case CKM_SHA256_HMAC:
        HmacSha256(data, length, c.key, c.keyLength, c.sha256.buffer);
        return CKR_OK;
    case CKM_SHA384_HMAC:
        HmacSha384(data, length, c.key, c.keyLength, c.sha512.buffer);
        return CKR_OK;
    case CKM_SHA512_HMAC:
        HmacSha512(data, length, c.key, c.keyLength, c.sha512.buffer);
        return CKR_OK;
    case CKM_AES_CMAC:
        // DigestInit took only a 16-, 24- or 32-byte key; a context that
        // failed there has no key, and nothing is computed.
        AesCmac(data, length, c.key, c.keyLength, c.cmac);
        return CKR_OK;
    // DigestInit accepts this mechanism, since DigestLength gives it 16 bytes; the refusal comes
    // only from DigestUpdate and DigestFinal.
    case CKM_MD5_HMAC:
        return CKR_FUNCTION_NOT_SUPPORTED;
    default:
        return CKR_MECHANISM_INVALID;
    }
}

bool IsMac(uint32_t mechanism)
{
    switch (mechanism)
    {
    case CKM_MD5_HMAC:
    case CKM_SHA_1_HMAC:
    case CKM_SHA224_HMAC:
    case CKM_SHA256_HMAC:
    case CKM_SHA384_HMAC:
    case CKM_SHA512_HMAC:
    case CKM_AES_CMAC:
        return true;
    default:
        return false;
    }
}
} // namespace

DigestContext::~DigestContext()
{
    WipeStates(*this);
}

uint32_t DigestLength(CK_MECHANISM_TYPE mechanism)
{
    switch (mechanism)
    {
    case CKM_MD5:
    case CKM_MD5_HMAC:
    case CKM_AES_CMAC:
        return 16;
    case CKM_SHA_1:
    case CKM_SHA_1_HMAC:
        return 20;
    case CKM_SHA224:
    case CKM_SHA224_HMAC:
        return 28;
    case CKM_SHA256:
    case CKM_SHA256_HMAC:
        return 32;
    case CKM_SHA384:
    case CKM_SHA384_HMAC:
        return 48;
    case CKM_SHA512:
    case CKM_SHA512_HMAC:
        return 64;
    default:
        return 0;
    }
}

// The larger length of each pair is the hash plus its DER DigestInfo prefix: 18 bytes for MD5 (18
// + 16 = 34), 15 for SHA-1 (15 + 20 = 35) and 19 for the SHA-2 digests (19 + 32 = 51).
CK_MECHANISM_TYPE DigestMechanismFromLength(size_t length)
{
    switch (length)
    {
    case 16:
    case 34:
        return CKM_MD5;
    case 20:
    case 35:
        return CKM_SHA_1;
    case 28:
    case 47:
        return CKM_SHA224;
    case 32:
    case 51:
        return CKM_SHA256;
    case 48:
    case 67:
        return CKM_SHA384;
    case 64:
    case 83:
        return CKM_SHA512;
    default:
        return 0;
    }
}

CK_RV DigestInit(DigestContext& context, CK_MECHANISM_TYPE mechanism, const uint8_t* key, size_t keyLength)
{
    // Wiping comes before the checks, so a reused context keeps nothing of its previous message
    // even when this call fails.
    WipeStates(context);
    context.mechanism = 0;
    context.outputLength = 0;
    context.key = nullptr;
    context.keyLength = 0;

    const uint32_t length = DigestLength(mechanism);
    if (!length)
        return CKR_MECHANISM_INVALID;
    // Stored before the key check: a rejected AES-CMAC context keeps its mechanism but has no key
    // and an outputLength of 0, so DigestFinal copies nothing for it.
    context.mechanism = static_cast<uint32_t>(mechanism);
    if (mechanism == CKM_AES_CMAC && (!key || !AesCmacKeyLengthValid(keyLength)))
        return CKR_MECHANISM_INVALID;
    // With a zero length the pointer is dropped, so key stays null whenever keyLength is 0.
    if (keyLength)
    {
        context.key = key;
        context.keyLength = keyLength;
    }
    switch (mechanism)
    {
    case CKM_MD5:
    case CKM_MD5_HMAC:
        Md5Init(context.md5);
        break;
    case CKM_SHA_1:
    case CKM_SHA_1_HMAC:
        Sha1Init(context.sha1);
        break;
    case CKM_SHA224:
    case CKM_SHA224_HMAC:
        Sha224Init(context.sha256);
        break;
    case CKM_SHA256:
    case CKM_SHA256_HMAC:
        Sha256Init(context.sha256);
        break;
    case CKM_SHA384:
    case CKM_SHA384_HMAC:
        Sha384Init(context.sha512);
        break;
    case CKM_SHA512:
    case CKM_SHA512_HMAC:
        Sha512Init(context.sha512);
        break;
    default:
        break;
    }
    // The hash state is initialised by now, so the MAC computed next into its block buffer is not
    // overwritten by an Init call.
    context.outputLength = static_cast<int32_t>(length);
    // Until an update says otherwise, a MAC is that of the empty message.
    if (IsMac(context.mechanism) && context.mechanism != CKM_MD5_HMAC)
        ComputeMac(context, nullptr, 0);
    return CKR_OK;
}

CK_RV DigestUpdate(DigestContext& context, const void* data, size_t length)
{
    switch (context.mechanism)
    {
    case CKM_MD5:
        Md5Update(context.md5, data, length);
        return CKR_OK;
    case CKM_SHA_1:
        Sha1Update(context.sha1, data, length);
        return CKR_OK;
    case CKM_SHA224:
    case CKM_SHA256:
        Sha256Update(context.sha256, data, length);
        return CKR_OK;
    case CKM_SHA384:
    case CKM_SHA512:
        Sha512Update(context.sha512, data, length);
        return CKR_OK;
    // Takes the MAC mechanisms, and also mechanism 0 from a failed DigestInit, which ComputeMac
    // answers with CKR_MECHANISM_INVALID.
    default:
        return ComputeMac(context, data, length);
    }
}

CK_RV DigestFinal(DigestContext& context, uint8_t* out, CK_ULONG& outLength)
{
    // Set before the switch because the MAC cases use it as their copy size.
    outLength = context.outputLength > 0 ? static_cast<CK_ULONG>(context.outputLength) : 0;
    CK_RV rv = CKR_OK;
    switch (context.mechanism)
    {
    case CKM_MD5:
        Md5Final(context.md5, out);
        break;
    case CKM_SHA_1:
        Sha1Final(context.sha1, out);
        break;
    case CKM_SHA224:
        Sha224Final(context.sha256, out);
        break;
    case CKM_SHA256:
        Sha256Final(context.sha256, out);
        break;
    case CKM_SHA384:
        Sha384Final(context.sha512, out);
        break;
    case CKM_SHA512:
        Sha512Final(context.sha512, out);
        break;
    case CKM_SHA_1_HMAC:
        std::memcpy(out, context.sha1.buffer, 20);
        break;
    // One copy serves both forms: outLength is 28 for SHA-224 and 32 for SHA-256.
    case CKM_SHA224_HMAC:
    case CKM_SHA256_HMAC:
        std::memcpy(out, context.sha256.buffer, outLength);
        break;
    case CKM_SHA384_HMAC:
    case CKM_SHA512_HMAC:
        std::memcpy(out, context.sha512.buffer, outLength);
        break;
    case CKM_AES_CMAC:
        if (outLength)
            std::memcpy(out, context.cmac, outLength);
        break;
    case CKM_MD5_HMAC:
        rv = CKR_FUNCTION_NOT_SUPPORTED;
        break;
    default:
        rv = CKR_MECHANISM_INVALID;
        break;
    }
    context.key = nullptr;
    context.keyLength = 0;
    // Must follow the switch, since the MAC results are copied out of the states wiped here.
    WipeStates(context);
    return rv;
}

// On entry length is the room in out, on return the bytes written: 8 gives the first 8 digest
// bytes, 20 gives all 16. The digest goes through a local array because DigestFinal writes its
// full output whatever the caller's room.
bool DigestMd5Of12(const uint8_t data[12], uint8_t* out, CK_ULONG& length)
{
    DigestContext context;
    if (DigestInit(context, CKM_MD5, nullptr, 0) != CKR_OK)
        return false;
    DigestUpdate(context, data, 12);
    uint8_t digest[16];
    CK_ULONG digestLength = 0;
    DigestFinal(context, digest, digestLength);
    const CK_ULONG take = length < digestLength ? length : digestLength;
    std::memcpy(out, digest, take);
    length = take;
    return true;
}

/*
 * Computes an HMAC or an AES-CMAC over a message that arrives in parts. Start derives the key
 * states and records the mechanism, Update absorbs bytes, and Final writes the MAC and wipes the
 * object, so another MAC needs another Start. The recorded mechanism steers each later call: while
 * it is 0, Update and Final produce nothing. SHA-224 shares the contexts of SHA-256, and SHA-384
 * those of SHA-512, which works because one object runs one mechanism at a time.
 */
#include "pkcs11/frontend/MacStream.h"

#include "der/crypto/Cmac.h"
#include "der/crypto/HmacState.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/types/Pkcs11Mechanisms.h"

#include <cstring>

namespace
{

constexpr size_t kCmacBlock = 16;

// The inner and outer states of an HMAC key, taken from the one-shot HMAC's
// key set-up (the temporary wipes itself).
template <typename Hash>
void PrepareHmac(const uint8_t* key, size_t keyLength, typename Hash::Context& inner,
                 typename Hash::Context& outer)
{
    const HmacState<Hash> prepared(key, keyLength);
    inner = prepared.Inner();
    outer = prepared.Outer();
}

// Computes the outer hash over the inner digest. Hash::kLength decides how many digest bytes go
// in: 28 for SHA-224 and 32 for SHA-256, although both use Sha256State, so the Hash type must be
// the one given to PrepareHmac.
template <typename Hash>
void FinishHmac(typename Hash::Context& inner, typename Hash::Context& outer, uint8_t* out)
{
    uint8_t innerHash[Hash::kLength];
    Hash::Final(inner, innerHash);
    Hash::Update(outer, innerHash, Hash::kLength);
    Hash::Final(outer, out);
    SecureWipe(innerHash, sizeof innerHash);
}

} // namespace

MacStream::~MacStream()
{
    Wipe();
}

// Clears the members of all mechanisms, whichever ran. The zero in m_mechanism is what makes
// Running() false.
void MacStream::Wipe()
{
    SecureWipe(&m_inner1, sizeof m_inner1);
    SecureWipe(&m_outer1, sizeof m_outer1);
    SecureWipe(&m_inner256, sizeof m_inner256);
    SecureWipe(&m_outer256, sizeof m_outer256);
    SecureWipe(&m_inner512, sizeof m_inner512);
    SecureWipe(&m_outer512, sizeof m_outer512);
    SecureWipe(&m_aes, sizeof m_aes);
    SecureWipe(m_chain, sizeof m_chain);
    SecureWipe(m_k1, sizeof m_k1);
    SecureWipe(m_k2, sizeof m_k2);
    SecureWipe(m_pending, sizeof m_pending);
    m_pendingCount = 0;
    m_mechanism = 0;
}

bool MacStream::Start(CK_MECHANISM_TYPE mechanism, const uint8_t* key, size_t keyLength)
{
    // A restart drops the earlier stream first, so no chaining value or pending byte leaks into
    // the new MAC.
    Wipe();
    switch (mechanism)
    {
    case CKM_SHA_1_HMAC:
        PrepareHmac<HmacHashSha1>(key, keyLength, m_inner1, m_outer1);
        break;
    case CKM_SHA224_HMAC:
        PrepareHmac<HmacHashSha224>(key, keyLength, m_inner256, m_outer256);
        break;
    case CKM_SHA256_HMAC:
        PrepareHmac<HmacHashSha256>(key, keyLength, m_inner256, m_outer256);
        break;
    case CKM_SHA384_HMAC:
        PrepareHmac<HmacHashSha384>(key, keyLength, m_inner512, m_outer512);
        break;
    case CKM_SHA512_HMAC:
        PrepareHmac<HmacHashSha512>(key, keyLength, m_inner512, m_outer512);
        break;
    case CKM_AES_CMAC:
        // The subkey derivation also judges the key, so a refused key never reaches AesSetKey.
        if (!AesCmacSubkeys(key, keyLength, m_k1, m_k2))
            return false;
        AesSetKey(m_aes, key, keyLength);
        break;
    default:
        return false;
    }
    // Set last: each failing path above leaves the 0 from Wipe, and the stream stays not running.
    m_mechanism = mechanism;
    return true;
}

size_t MacStream::Length() const
{
    switch (m_mechanism)
    {
    case CKM_SHA_1_HMAC:
        return HmacHashSha1::kLength;
    case CKM_SHA224_HMAC:
        return HmacHashSha224::kLength;
    case CKM_SHA256_HMAC:
        return HmacHashSha256::kLength;
    case CKM_SHA384_HMAC:
        return HmacHashSha384::kLength;
    case CKM_SHA512_HMAC:
        return HmacHashSha512::kLength;
    case CKM_AES_CMAC:
        return kCmacBlock;
    default:
        return 0;
    }
}

void MacStream::Update(const uint8_t* data, size_t length)
{
    // An empty part changes nothing, and its data pointer is not touched.
    if (!length)
        return;
    switch (m_mechanism)
    {
    case CKM_SHA_1_HMAC:
        Sha1Update(m_inner1, data, length);
        break;
    case CKM_SHA224_HMAC:
    case CKM_SHA256_HMAC:
        Sha256Update(m_inner256, data, length);
        break;
    case CKM_SHA384_HMAC:
    case CKM_SHA512_HMAC:
        Sha512Update(m_inner512, data, length);
        break;
    case CKM_AES_CMAC:
        CmacUpdate(data, length);
        break;
    default:
        break;
    }
}

// Twenty bytes in one call fill m_pending with 16, chain that block on the next round and leave 4
// pending. Exactly 16 bytes stay pending, unchained, for CmacFinal.
void MacStream::CmacUpdate(const uint8_t* data, size_t length)
{
    while (length)
    {
        // A full block is chained only once more data shows it is not the
        // last one.
        if (m_pendingCount == kCmacBlock)
        {
            for (size_t i = 0; i < kCmacBlock; ++i)
                m_chain[i] ^= m_pending[i];
            AesEncryptBlock(m_aes, m_chain, m_chain);
            m_pendingCount = 0;
        }
        // At least 1, because a full buffer was emptied just above; the loop therefore ends.
        const size_t take = kCmacBlock - m_pendingCount < length ? kCmacBlock - m_pendingCount : length;
        std::memcpy(m_pending + m_pendingCount, data, take);
        m_pendingCount += take;
        data += take;
        length -= take;
    }
}

void MacStream::CmacFinal(uint8_t* out)
{
    // The last block: whole, XOR K1; partial or empty, padded with 0x80 and
    // zeros, XOR K2.
    uint8_t last[kCmacBlock] = {};
    std::memcpy(last, m_pending, m_pendingCount);
    const uint8_t* subkey = m_k1;
    // With 4 bytes pending, last[4] becomes 0x80 and bytes 5 to 15 stay zero. An empty message
    // puts 0x80 in last[0]. With 16 pending there is no room for padding, and K1 stays selected.
    if (m_pendingCount < kCmacBlock)
    {
        last[m_pendingCount] = 0x80;
        subkey = m_k2;
    }
    for (size_t i = 0; i < kCmacBlock; ++i)
        m_chain[i] ^= last[i] ^ subkey[i];
    AesEncryptBlock(m_aes, out, m_chain);
    SecureWipe(last, sizeof last);
}

void MacStream::Final(uint8_t* out)
{
    switch (m_mechanism)
    {
    case CKM_SHA_1_HMAC:
        FinishHmac<HmacHashSha1>(m_inner1, m_outer1, out);
        break;
    case CKM_SHA224_HMAC:
        FinishHmac<HmacHashSha224>(m_inner256, m_outer256, out);
        break;
    case CKM_SHA256_HMAC:
        FinishHmac<HmacHashSha256>(m_inner256, m_outer256, out);
        break;
    case CKM_SHA384_HMAC:
        FinishHmac<HmacHashSha384>(m_inner512, m_outer512, out);
        break;
    case CKM_SHA512_HMAC:
        FinishHmac<HmacHashSha512>(m_inner512, m_outer512, out);
        break;
    case CKM_AES_CMAC:
        CmacFinal(out);
        break;
    default:
        break;
    }
    // Also ends a stream that was not running; in that case out was left unwritten.
    Wipe();
}

/*
 * Deterministic random generator on HMAC-SHA-256, whose whole state is the key K (m_key) and the
 * chaining value V (m_value). Instantiate must come first; it and Reseed feed their input through
 * Update, which rewrites both. Generate chains V through HMAC for output, then calls Update again,
 * so a later state does not reveal earlier output.
 */
#include "der/crypto/CHmacDrbg.h"

#include "der/crypto/HmacState.h"
#include "foundation/util/SecureWipe.h"

#include <cstring>

CHmacDrbg::~CHmacDrbg()
{
    Clear();
}

void CHmacDrbg::Clear()
{
    SecureWipe(m_key, sizeof(m_key));
    SecureWipe(m_value, sizeof(m_value));
    m_reseedCounter = 0;
    m_instantiated = false;
}

void CHmacDrbg::Update(const Piece* pieces, size_t count)
{
    size_t provided = 0;
    for (size_t i = 0; i < count; ++i)
        provided += pieces[i].length;
    // The round byte, 0 then 1, keeps the two passes distinct; with no input bytes, only round 0
    // runs.
    for (uint8_t round = 0; round < 2; ++round)
    {
        // K = HMAC(K, V || round || provided); V = HMAC(K, V).
        HmacState<HmacHashSha256> hmac(m_key, sizeof(m_key));
        Sha256State c = hmac.Inner();
        Sha256Update(c, m_value, sizeof(m_value));
        Sha256Update(c, &round, 1);
        for (size_t i = 0; i < count; ++i)
            Sha256Update(c, pieces[i].data, pieces[i].length);
        uint8_t inner[32];
        Sha256Final(c, inner);
        c = hmac.Outer();
        Sha256Update(c, inner, sizeof(inner));
        Sha256Final(c, m_key);
        SecureWipe(inner, sizeof(inner));

        // hmac was keyed with the old K, and V must be computed under the new one.
        hmac.SetKey(m_key, sizeof(m_key));
        hmac.Compute(m_value, sizeof(m_value), m_value);
        if (!provided)
            break;
    }
}

void CHmacDrbg::Instantiate(const uint8_t* entropy, size_t entropyLength, const uint8_t* nonce,
                            size_t nonceLength, const uint8_t* personalization, size_t personalizationLength)
{
    std::memset(m_key, 0x00, sizeof(m_key));
    std::memset(m_value, 0x01, sizeof(m_value));
    const Piece pieces[3] = {
        {entropy, entropyLength}, {nonce, nonceLength}, {personalization, personalizationLength}};
    Update(pieces, 3);
    m_reseedCounter = 1;
    m_instantiated = true;
}

void CHmacDrbg::Reseed(const uint8_t* entropy, size_t entropyLength, const uint8_t* additional,
                       size_t additionalLength)
{
    // K and V are not reset here, so the new entropy adds to the old state.
    const Piece pieces[2] = {{entropy, entropyLength}, {additional, additionalLength}};
    Update(pieces, 2);
    m_reseedCounter = 1;
}

bool CHmacDrbg::Generate(uint8_t* out, size_t length, const uint8_t* additional, size_t additionalLength)
{
    if (!m_instantiated || length > kMaxRequest)
        return false;
    const Piece extra = {additional, additionalLength};
    if (additionalLength)
        Update(&extra, 1);
    // Keyed only now, since the Update above may have replaced m_key.
    HmacState<HmacHashSha256> hmac(m_key, sizeof(m_key));
    for (size_t done = 0; done < length; done += sizeof(m_value))
    {
        hmac.Compute(m_value, sizeof(m_value), m_value);
        // The last block may be cut: 40 bytes take 32 from the first V and 8 from the second.
        const size_t take = length - done < sizeof(m_value) ? length - done : sizeof(m_value);
        std::memcpy(out + done, m_value, take);
    }
    Update(&extra, additionalLength ? 1 : 0);
    ++m_reseedCounter;
    return true;
}

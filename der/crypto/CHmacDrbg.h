// HMAC_DRBG with SHA-256 (NIST SP 800-90A rev. 1, 10.1.2), without the
// entropy source: callers supply entropy, nonce and additional input.  The
// process-wide random generator (Random.h) runs one of these, fed from the
// operating system.  K and V are wiped with the object.
#pragma once

#include <cstddef>
#include <cstdint>

class CHmacDrbg
{
public:
    // Largest output of one Generate call (2^19 bits).
    static constexpr size_t kMaxRequest = 65536;

    CHmacDrbg() = default;
    ~CHmacDrbg();
    CHmacDrbg(const CHmacDrbg&) = delete;
    CHmacDrbg& operator=(const CHmacDrbg&) = delete;

    void Instantiate(const uint8_t* entropy, size_t entropyLength, const uint8_t* nonce, size_t nonceLength,
                     const uint8_t* personalization, size_t personalizationLength);
    void Reseed(const uint8_t* entropy, size_t entropyLength, const uint8_t* additional,
                size_t additionalLength);
    // Fills length bytes (at most kMaxRequest); false, with nothing written,
    // for a longer request or before Instantiate.
    bool Generate(uint8_t* out, size_t length, const uint8_t* additional = nullptr,
                  size_t additionalLength = 0);

    bool Instantiated() const { return m_instantiated; }
    // Generate calls since the last (re)seeding.
    uint64_t ReseedCounter() const { return m_reseedCounter; }
    // Forgets the state; Instantiate must be called again.
    void Clear();

private:
    struct Piece
    {
        const uint8_t* data;
        size_t length;
    };
    // The HMAC_DRBG_Update function over the concatenation of the pieces.
    void Update(const Piece* pieces, size_t count);

    uint8_t m_key[32] = {};
    uint8_t m_value[32] = {};
    uint64_t m_reseedCounter = 0;
    bool m_instantiated = false;
};
